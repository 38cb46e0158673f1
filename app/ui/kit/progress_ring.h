#pragma once
// A circular progress indicator in the theme's accent colour; it turns unless motion is reduced.
//
//   layout->addWidget(new ProgressRing(), 0, Qt::AlignCenter);

#include <QVariantAnimation>
#include <QWidget>

namespace veko::ui {

class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  explicit ProgressRing(int diameter = 36, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {_diameter, _diameter}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int _diameter;
  qreal _angle = 0;
  QVariantAnimation _spin;
};

}  // namespace veko::ui
