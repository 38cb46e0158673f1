#include "app/ui/feed/feed_text.h"

#include <QApplication>
#include <QFocusEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleHints>
#include <QTimer>

#include "app/core/services/translation.h"
#include "app/ui/kit/theme.h"

namespace veko {

FeedText::FeedText(const QString& body, std::function<void()> onTap, QWidget* parent)
    : QLabel(parent), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("feed-text"));
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setCursor(Qt::IBeamCursor);
  setFocusPolicy(Qt::ClickFocus);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setBody(body);
  restyle();
}

void FeedText::setBody(const QString& body) {
  if (body == text()) return;
  setText(body);  // a new text carries no selection
  setAccessibleName(body);
}

void FeedText::restyle() {
  QFont f = font();
  f.setPixelSize(17);
  setFont(f);
  setAccessibleDescription(veko::tr(this, QStringLiteral("打开动态详情")));
}

void FeedText::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) restyle();
}

void FeedText::countPress(const QPointF& at) {
  const int interval = QApplication::styleHints()->mouseDoubleClickInterval();
  const int distance = QApplication::styleHints()->startDragDistance();
  const bool series =
      _lastPress.isValid() && _lastPress.elapsed() <= interval && (at - _pressAt).manhattanLength() <= distance * 2;
  _presses = series ? _presses + 1 : 1;
  _pressAt = at;
  _lastPress.start();
}

void FeedText::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    countPress(event->position());
    _hadSelection = hasSelectedText();
  }
  QLabel::mousePressEvent(event);
}

void FeedText::mouseDoubleClickEvent(QMouseEvent* event) {
  // The second press of a series arrives as a double click.
  if (event->button() == Qt::LeftButton) countPress(event->position());
  QLabel::mouseDoubleClickEvent(event);
}

void FeedText::mouseReleaseEvent(QMouseEvent* event) {
  const bool moved = (event->position() - _pressAt).manhattanLength() > QApplication::styleHints()->startDragDistance();
  QLabel::mouseReleaseEvent(event);
  if (event->button() != Qt::LeftButton || moved || _presses % 3 != 1 || _hadSelection || hasSelectedText()) return;
  // Only the first click of a series, with nothing selected, opens the post (a click on a selection
  // only changes the selection); the click itself may
  // end this widget (the list is rebuilt), so the callback runs after it returns.
  clearFocus();
  auto onTap = _onTap;
  QTimer::singleShot(0, this, [onTap] {
    if (onTap) onTap();
  });
}

void FeedText::focusOutEvent(QFocusEvent* event) {
  QLabel::focusOutEvent(event);
  // The context menu takes focus for a moment; anything else clears the selection.
  if (event->reason() == Qt::PopupFocusReason) return;
  if (hasSelectedText()) setSelection(0, 0);
}

}  // namespace veko
