#include "app/ui/feed/feed_text.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyle>
#include <QStyleHints>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTimer>
#include <algorithm>

#include "app/core/services/translation.h"
#include "app/ui/kit/text_scale.h"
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

// ---- the post's text on its own page ----

namespace {

// Lines stand 1.5 times their height apart, the text at the top of its line's box, positions kept in
// 64ths of a pixel: as the text documents that showed this text before placed them.
constexpr int kPostBodyLinePercent = 150;

int postBodyLineBox(const QTextLine& line) {
  return int(std::lround(line.height() * kPostBodyLinePercent / 100.0 * 64));
}

}  // namespace

PostBodyText::PostBodyText(const QString& text, int pixelSize, QWidget* parent) : QLabel(parent), _text(text) {
  // A label that takes the keyboard (as a selectable label does); the text is drawn here, not by QLabel.
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::IBeamCursor);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  ui::setScaledStyleSheet(this, QStringLiteral("font-size:%1px;").arg(pixelSize));
  setAccessibleName(text);
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

PostBodyText::~PostBodyText() = default;

void PostBodyText::layOut(int width) const {
  width = std::max(width, 1);
  if (_layout && width == _laidWidth) return;
  _laidWidth = width;
  // Line feeds are line separators (one letter each, so positions stay the text's); a selection across
  // one is drawn as it was.
  QString shown = _text;
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  _layout = std::make_unique<QTextLayout>(shown, font(), const_cast<PostBodyText*>(this));
  const Qt::LayoutDirection direction = _text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  option.setTextDirection(direction);
  option.setAlignment(QStyle::visualAlignment(direction, Qt::AlignLeft));
  _layout->setTextOption(option);
  _layout->setCacheEnabled(true);
  int y = 0;
  _layout->beginLayout();
  for (QTextLine line = _layout->createLine(); line.isValid(); line = _layout->createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y / 64.0));
    y += postBodyLineBox(line);
  }
  _layout->endLayout();
  _height = (y + 32) / 64;
}

int PostBodyText::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  layOut(width - margins.left() - margins.right());
  return _height + margins.top() + margins.bottom();
}

int PostBodyText::positionAt(const QPointF& point) const {
  layOut(contentsRect().width());
  const QPointF at = point - contentsRect().topLeft();
  const int lines = _layout->lineCount();
  int i = 0;
  while (i + 1 < lines && at.y() >= _layout->lineAt(i + 1).y()) ++i;
  const QTextLine line = _layout->lineAt(i);
  if (!line.isValid()) return 0;
  int position = line.xToCursor(at.x());
  // After a line's separator is the next line's start, not a place on this line.
  const int end = line.textStart() + line.textLength();
  if (position >= end && end > line.textStart() && _text.at(end - 1) == QLatin1Char('\n')) position = end - 1;
  return position;
}

QString PostBodyText::selection() const {
  const int from = std::min(_anchor, _cursor), to = std::max(_anchor, _cursor);
  return _text.mid(from, to - from);
}

void PostBodyText::select(int start, int length) {
  const int size = int(_text.size());
  _anchor = std::clamp(start, 0, size);
  _cursor = std::clamp(start + length, 0, size);
  update();
}

void PostBodyText::paintEvent(QPaintEvent* event) {
  const QRect contents = contentsRect();
  layOut(contents.width());
  QPainter painter(this);
  const QPalette shown = palette();
  painter.setPen(shown.color(isEnabled() ? foregroundRole() : QPalette::Text));
  const int from = std::min(_anchor, _cursor), to = std::max(_anchor, _cursor);
  QList<QTextLayout::FormatRange> selections;
  if (from < to) {
    QTextCharFormat selected;
    const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
    selected.setBackground(shown.brush(group, QPalette::Highlight));
    selected.setForeground(shown.brush(group, QPalette::HighlightedText));
    selections.append({from, to - from, selected});
  }
  // The layout draws only the lines that meet the clip.
  _layout->draw(&painter, contents.topLeft(), selections, QRectF(event->rect()).translated(-contents.topLeft()));
  // A label that takes the keyboard shows a still cursor while it has it.
  if (hasFocus())
    _layout->drawCursor(&painter, contents.topLeft(), _cursor,
                        style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, this));
}

// The position `lines` lines above (negative) or below the one of `position`, at the same x.
int PostBodyText::lineStep(int position, int lines) const {
  const QTextLine line = _layout->lineForTextPosition(position);
  if (!line.isValid()) return position;
  const int next = line.lineNumber() + (lines < 0 ? -1 : 1);
  if (next < 0) return 0;
  if (next >= _layout->lineCount()) return int(_text.size());
  const QTextLine target = _layout->lineAt(next);
  return positionAt(QPointF(line.cursorToX(position), target.y() + 1) + contentsRect().topLeft());
}

// The start or the end of the line that holds `position`.
int PostBodyText::lineEdge(int position, bool end) const {
  const QTextLine line = _layout->lineForTextPosition(position);
  if (!line.isValid()) return position;
  if (!end) return line.textStart();
  int edge = line.textStart() + line.textLength();
  if (edge > line.textStart() && _text.at(edge - 1) == QLatin1Char('\n')) --edge;
  return edge;
}

void PostBodyText::moveCursor(int position, bool keepAnchor) {
  _cursor = std::clamp(position, 0, int(_text.size()));
  if (!keepAnchor) _anchor = _cursor;
  update();
}

void PostBodyText::copySelection() const {
  if (_anchor != _cursor) QGuiApplication::clipboard()->setText(selection());
}

void PostBodyText::offerPrimarySelection() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (_anchor != _cursor && clipboard->supportsSelection()) clipboard->setText(selection(), QClipboard::Selection);
}

bool PostBodyText::event(QEvent* event) {
  // The standard copy and select-all keys belong to this text while it has the keyboard.
  if (event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
      event->accept();
      return true;
    }
  }
  return QLabel::event(event);
}

void PostBodyText::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
  const int interval = QApplication::styleHints()->mouseDoubleClickInterval();
  const int distance = QApplication::styleHints()->startDragDistance();
  // The press after a double click selects the whole text.
  if (_lastDoubleClick.isValid() && _lastDoubleClick.elapsed() <= interval &&
      (event->position() - _doubleClickAt).manhattanLength() <= distance) {
    _lastDoubleClick.invalidate();
    select(0, int(_text.size()));
    offerPrimarySelection();
    event->accept();
    return;
  }
  _dragging = true;
  moveCursor(positionAt(event->position()), event->modifiers() & Qt::ShiftModifier);
  event->accept();
}

void PostBodyText::mouseMoveEvent(QMouseEvent* event) {
  if (!_dragging || !(event->buttons() & Qt::LeftButton)) return QLabel::mouseMoveEvent(event);
  moveCursor(positionAt(event->position()), true);
  event->accept();
}

void PostBodyText::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QLabel::mouseReleaseEvent(event);
  _dragging = false;
  offerPrimarySelection();
  event->accept();
}

void PostBodyText::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QLabel::mouseDoubleClickEvent(event);
  _lastDoubleClick.start();
  _doubleClickAt = event->position();
  // The word under the pointer.
  const int position = positionAt(event->position());
  QTextBoundaryFinder words(QTextBoundaryFinder::Word, _text);
  words.setPosition(position);
  const qsizetype start = words.isAtBoundary() ? words.position() : words.toPreviousBoundary();
  words.setPosition(position);
  const qsizetype end = words.toNextBoundary();
  _anchor = start < 0 ? 0 : int(start);
  moveCursor(end < 0 ? int(_text.size()) : int(end), true);
  _dragging = false;
  offerPrimarySelection();
  event->accept();
}

void PostBodyText::keyPressEvent(QKeyEvent* event) {
  layOut(contentsRect().width());
  if (event->matches(QKeySequence::Copy)) return copySelection();
  if (event->matches(QKeySequence::SelectAll)) {
    _anchor = 0;
    return moveCursor(int(_text.size()), true);
  }
  struct Move {
    QKeySequence::StandardKey plain, extend;
    std::function<int(int)> to;
  };
  const auto word = [this](int at, bool forward) {
    return forward ? _layout->nextCursorPosition(at, QTextLayout::SkipWords)
                   : _layout->previousCursorPosition(at, QTextLayout::SkipWords);
  };
  const Move moves[] = {
      {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar,
       [this](int at) { return _layout->nextCursorPosition(at); }},
      {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar,
       [this](int at) { return _layout->previousCursorPosition(at); }},
      {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, [&](int at) { return word(at, true); }},
      {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, [&](int at) { return word(at, false); }},
      {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, [this](int at) { return lineStep(at, 1); }},
      {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, [this](int at) { return lineStep(at, -1); }},
      {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine,
       [this](int at) { return lineEdge(at, false); }},
      {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, [this](int at) { return lineEdge(at, true); }},
      {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, [](int) { return 0; }},
      {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [this](int) { return int(_text.size()); }},
  };
  for (const Move& move : moves) {
    const bool extend = event->matches(move.extend);
    if (!extend && !event->matches(move.plain)) continue;
    moveCursor(move.to(_cursor), extend);
    offerPrimarySelection();
    return;
  }
  QLabel::keyPressEvent(event);
}

void PostBodyText::contextMenuEvent(QContextMenuEvent* event) {
  // The menu a selectable label offers, in Qt's own words.
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const auto keys = [](QKeySequence::StandardKey key) {
    return QGuiApplication::styleHints()->showShortcutsInContextMenus()
               ? QLatin1Char('\t') + QKeySequence(key).toString(QKeySequence::NativeText)
               : QString();
  };
  QAction* copy = menu->addAction(QCoreApplication::translate("QWidgetTextControl", "&Copy") + keys(QKeySequence::Copy),
                                  this, [this] { copySelection(); });
  copy->setEnabled(_anchor != _cursor);
  copy->setObjectName(QStringLiteral("edit-copy"));
  copy->setIcon(QIcon::fromTheme(QStringLiteral("edit-copy")));
  menu->addSeparator();
  QAction* all = menu->addAction(
      QCoreApplication::translate("QWidgetTextControl", "Select All") + keys(QKeySequence::SelectAll), this, [this] {
        _anchor = 0;
        moveCursor(int(_text.size()), true);
      });
  all->setEnabled(!_text.isEmpty());
  all->setObjectName(QStringLiteral("select-all"));
  all->setIcon(QIcon::fromTheme(QStringLiteral("edit-select-all")));
  menu->popup(event->globalPos());
  event->accept();
}

// The cursor shows and the selection takes its active colours while the text has the keyboard; the
// selection stays when it goes, as a label's did.
void PostBodyText::focusInEvent(QFocusEvent* event) {
  QLabel::focusInEvent(event);
  update();
}

void PostBodyText::focusOutEvent(QFocusEvent* event) {
  QLabel::focusOutEvent(event);
  update();
}

void PostBodyText::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  const QEvent::Type type = event->type();
  if (type == QEvent::FontChange || type == QEvent::StyleChange || type == QEvent::LayoutDirectionChange) {
    _laidWidth = -1;
    updateGeometry();
    update();
  }
}

}  // namespace veko
