#pragma once
// The message bubble with its painted tail, shared by the conversation, the AI chat and the agent
// transcript. Own messages sit on the accent colour with the tail on the right; others on the surface
// colour with a soft shadow and the tail on the left. The tail lies outside the box, so the widget
// keeps a 6 px strip free on the sender's side for it.
//
//   auto* bubble = new TailedBubble(mine, content, [this] { openMenu(); });
//   int width = bubble->widthFor(maxWidth);     // the content's natural width, capped, tail included
#include <QColor>
#include <QPixmap>
#include <QWidget>
#include <functional>

class QTimer;
class QPainter;

namespace veko {

// Draws the 7 x 11 triangle of one bubble; repainted only when its colour or side changed.
class BubbleTail {
 public:
  BubbleTail(bool mine, QColor colour) : _mine(mine), _colour(colour) {}
  void paint(QPainter& painter, const QRectF& box) const;
  bool shouldRepaint(const BubbleTail& previous) const {
    return previous._colour != _colour || previous._mine != _mine;
  }
  bool mine() const { return _mine; }
  QColor colour() const { return _colour; }

 private:
  bool _mine;
  QColor _colour;
};

class TailedBubble : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTailWidth = 7;
  static constexpr int kTailHeight = 11;
  static constexpr int kTailOutside = 6;
  static constexpr int kMinSide = 48;

  TailedBubble(bool mine, QWidget* child, std::function<void()> onLongPress = {}, QWidget* parent = nullptr);

  bool mine() const { return _mine; }
  QWidget* child() const { return _child; }
  // Whether the message has actions (a menu), and opening them as a long press does.
  bool hasMenu() const { return static_cast<bool>(_onLongPress); }
  void openMenu();
  QColor fill() const;
  const BubbleTail& tail() const { return _tail; }
  // How many times the tail was painted anew (its colour or side changed).
  int tailPaints() const { return _tailPaints; }
  // The width the bubble takes when it may use at most `maxWidth` (tail strip included).
  int widthFor(int maxWidth) const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

  // The natural one-line width of `widget`'s content below `maxWidth` (labels wrap beyond it).
  static int naturalWidth(const QWidget* widget, int maxWidth);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QRect box() const;
  void restyle();
  void paintShape(QPainter& painter, bool dark, QSize size) const;
  // Taller than this, the kept picture holds the top (tail and corners) and the bottom (corners and
  // shadow) with one row between them.
  static constexpr int kTallBubble = 256;
  static constexpr int kShapeTop = 40;
  static constexpr int kShapeBottom = 20;
  bool _mine;
  QWidget* _child;
  std::function<void()> _onLongPress;
  QTimer* _press;
  BubbleTail _tail;
  int _tailPaints = 0;
  // The painted box, shadow and tail, and what they were painted for.
  QPixmap _shape;
  QSize _shapeSize;
  qreal _shapeRatio = 0;
  QColor _shapeColour;
  bool _shapeDark = false;
};

}  // namespace veko
