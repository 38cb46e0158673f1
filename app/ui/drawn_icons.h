#pragma once
// Icons drawn as vector paths: the feather of the compose button and the paper plane of the send
// button. Both scale their grid to the widget's box, also unevenly.
//
//   auto* feather = new FeatherComposeIcon(32);           // on-primary colour of the theme
//   feather->setColor(Qt::white);                         // the button's icon colour, when it sets one
//   QIcon send = PaperPlaneSendIcon::icon(20, Qt::white); // for a QPushButton

#include <QColor>
#include <QIcon>
#include <QWidget>
#include <optional>

class QPainter;

namespace veko {

class FeatherComposeIcon : public QWidget {
  Q_OBJECT
 public:
  explicit FeatherComposeIcon(qreal size = 32, QWidget* parent = nullptr);
  // The icon colour of the surrounding button; unset falls back to the theme's on-primary colour.
  void setColor(std::optional<QColor> colour);
  QColor effectiveColor() const;
  static void paint(QPainter& painter, const QRectF& box, const QColor& colour);
  static QIcon icon(int size, const QColor& colour);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal _size;
  std::optional<QColor> _colour;
};

class PaperPlaneSendIcon : public QWidget {
  Q_OBJECT
 public:
  explicit PaperPlaneSendIcon(qreal size = 20, QWidget* parent = nullptr);
  // The icon colour of the surrounding button; unset falls back to white.
  void setColor(std::optional<QColor> colour);
  QColor effectiveColor() const;
  static void paint(QPainter& painter, const QRectF& box, const QColor& colour);
  static QIcon icon(int size, const QColor& colour);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal _size;
  std::optional<QColor> _colour;
};

}  // namespace veko
