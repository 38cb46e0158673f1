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
#include <memory>

class QTextLayout;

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

// The text of a post on its own page, or one block of a long one (the page makes a row of each block of at
// most kPostTextBlock letters): plain text at a line height of 1.5, selectable as a label's text is (the
// mouse: drag, a double click for a word, a triple click for all; the keyboard: a cursor, the arrows with
// Shift, Ctrl+A, Ctrl+C; the standard copy menu), read by screen readers as a label whose name is the text.
// The rich-text label it replaces laid its text out two or three times whenever its row was made or
// painted; this one lays it out once per width in one QTextLayout, as that label's document did (so it
// looks and measures the same), and paints only the lines in the rectangle asked for.
//
//   auto* body = new PostBodyText(text, 20, box);
class PostBodyText : public QLabel {
  Q_OBJECT
 public:
  PostBodyText(const QString& text, int pixelSize, QWidget* parent = nullptr);
  ~PostBodyText() override;

  const QString& bodyText() const { return _text; }
  // The selected part of the text, line feeds and all, and selecting by the text's positions.
  QString selection() const;
  void select(int start, int length);
  // The position in the text nearest to `point` (in this widget's coordinates).
  int positionAt(const QPointF& point) const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return minimumSizeHint(); }
  QSize minimumSizeHint() const override { return QSize(0, fontMetrics().lineSpacing()); }

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void layOut(int width) const;
  int lineStep(int position, int lines) const;
  int lineEdge(int position, bool end) const;
  void moveCursor(int position, bool keepAnchor);
  void copySelection() const;
  void offerPrimarySelection() const;

  QString _text;
  mutable std::unique_ptr<QTextLayout> _layout;
  mutable int _laidWidth = -1;
  mutable int _height = 0;
  int _anchor = 0;
  int _cursor = 0;
  bool _dragging = false;
  QElapsedTimer _lastDoubleClick;
  QPointF _doubleClickAt;
};

}  // namespace veko
