#pragma once
// The body of a post in the feed: selectable text that opens the post when clicked. A single click
// with nothing selected opens the post on release (only the first click of a series, so a double
// click never opens it); dragging, a double click (word) and a triple click (paragraph) select; the
// right button shows the standard copy menu. Leaving the text clears its selection.
//
//   auto* text = new FeedText(body, [this] { openPost(); });
#include <QElapsedTimer>
#include <QLabel>
#include <functional>

namespace veko {

class FeedText : public QLabel {
  Q_OBJECT
 public:
  FeedText(const QString& body, std::function<void()> onTap, QWidget* parent = nullptr);
  // Takes another body; the selection goes.
  void setBody(const QString& body);

  // A card takes the list's width and the height for it. QLabel's own hints, which nothing here uses, lay
  // the wrapped text out twice more (at a guessed width and a word a line) in the frame that makes the card.
  QSize sizeHint() const override { return minimumSizeHint(); }
  QSize minimumSizeHint() const override { return QSize(0, fontMetrics().lineSpacing()); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void countPress(const QPointF& at);
  void restyle();
  std::function<void()> _onTap;
  QElapsedTimer _lastPress;
  QPointF _pressAt;
  int _presses = 0;
  bool _hadSelection = false;
};

}  // namespace veko
