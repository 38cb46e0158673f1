/*
 * Runs the chat input bar: a pill with the text field and its buttons, above a slot where an emoji
 * grid or a list of actions slides open. Edits to the owner's text document reach followInput,
 * which chooses the trailing button and refits the field's height; setFlags goes through the same
 * function. Code that opens or closes a panel sets _panel and then calls updatePanel, which fits
 * the content and moves the slot's height. The field holds text to its limit on typing, pasting
 * and input methods, and reports sending and taps through callbacks set by the composer.
 */
#include "app/ui/chat_composer.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/services/translation.h"
#include "app/ui/chat_icons.h"
#include "app/ui/drawn_icons.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {
constexpr int kButton = 48;
// The field grows up to this many visual lines and scrolls beyond them.
constexpr int kMaxLines = 4;
// Window heights below this put the field in single-line mode, where Enter sends: 399 does, 400
// does not.
constexpr int kSingleLineBelow = 400;

// The send button: a filled accent circle with the paper plane, or a turning arc while sending.
class SendButton : public QToolButton {
 public:
  explicit SendButton(QWidget* parent) : QToolButton(parent) {}
  // A plain member, so changing it does not repaint the button; followInput calls update() after
  // setting it.
  bool busy = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const VekoPalette palette = VekoPalette::of(this);
    QColor fill = palette.accent();
    // While sending, the button is disabled too, but it keeps the full colour under the arc; only
    // an idle disabled button fades.
    if (!isEnabled() && !busy) fill.setAlphaF(0.45);
    const QRectF circle(width() / 2.0 - 18, height() / 2.0 - 18, 36, 36);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(circle);
    if (busy) {
      p.setPen(QPen(palette.onAccent(), 2, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // QPainter counts angles in sixteenths of a degree: the arc starts at twelve o'clock (90)
      // and runs 270 degrees counter-clockwise, ending at three o'clock.
      p.drawArc(QRectF(width() / 2.0 - 9, height() / 2.0 - 9, 18, 18), 90 * 16, 270 * 16);
      return;
    }
    PaperPlaneSendIcon::paint(p, QRectF(width() / 2.0 - 10, height() / 2.0 - 10, 20, 20), palette.onAccent());
  }
};

}  // namespace

// ---- ComposerEdit ----

ComposerEdit::ComposerEdit(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("chat-input"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tab moves on to the buttons instead of typing a tab character.
  setTabChangesFocus(true);
  document()->setDocumentMargin(2);
  describeKeys();
}

// Changes the wrapping and the meaning of Enter but not the text: line breaks already typed stay.
// Refitting the height is left to the caller, as followWindow does.
void ComposerEdit::setSingleLine(bool single) {
  _single = single;
  setLineWrapMode(single ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
  describeKeys();
}

void ComposerEdit::describeKeys() {
  setAccessibleDescription(_single ? veko::tr(this, QStringLiteral("按 Enter 发送"))
                                   : veko::tr(this, QStringLiteral("按 Ctrl+Enter 发送，Enter 换行")));
}

void ComposerEdit::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) describeKeys();
}

// Counts lines as laid out, not paragraphs: a short paragraph and one wrapped over three lines
// give 1 + 3 = 4. A block that has no layout lines yet counts as one.
int ComposerEdit::visualLines() const {
  int lines = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    const QTextLayout* layout = block.layout();
    lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
  }
  return std::max(1, lines);
}

// Counts UTF-16 units, as QString does, so many emojis take two. The selection is subtracted
// because the new text replaces it: with 3998 units in the field and 5 selected, the room is 4000
// - (3998 - 5) = 7. Callers tell a refusal or a cut by comparing the result's length with what
// they passed.
QString ComposerEdit::fitting(const QString& text) const {
  const qsizetype current = document()->characterCount() - 1;  // without the final paragraph mark
  const QTextCursor cursor = textCursor();
  const qsizetype room = kLimit - (current - (cursor.selectionEnd() - cursor.selectionStart()));
  // The room is negative when the document already holds more than the limit, which text set by
  // its owner can cause.
  if (room <= 0) return QString();
  if (text.size() <= room) return text;
  qsizetype cut = room;
  // Cutting after a high surrogate would leave half a character, so the whole pair goes: with room
  // for 1 unit, a two-unit emoji gives an empty result.
  if (cut > 0 && text.at(cut - 1).isHighSurrogate()) --cut;
  return text.left(cut);
}

// The order of the checks matters: sending comes first, then Shift+Enter, then the limit, and only
// what is left reaches the editor. In single-line mode Enter sends whatever the modifiers.
void ComposerEdit::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The Enter key of the number pad carries KeypadModifier; without this mask, Ctrl with that key
  // would not compare equal to ControlModifier.
  const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
  // Plain Enter breaks the line in a tall window, so Ctrl+Enter is the keyboard's way to send there.
  if (enter && (_single || modifiers == Qt::ControlModifier)) {
    if (onSubmit) onSubmit();
    // Accepted even without a callback, so the key never adds a line break here.
    event->accept();
    return;
  }
  if (enter && modifiers == Qt::ShiftModifier) {
    // The editor would put a Unicode line separator here, which the message would carry as is.
    if (fitting(QStringLiteral("\n")).size() == 1) insertPlainText(QStringLiteral("\n"));
    event->accept();
    return;
  }
  // The event's own text for Enter is a carriage return; it is measured as the single line break
  // it will become.
  const QString typed = enter ? QStringLiteral("\n") : event->text();
  // Only keys that add text are held to the limit. Backspace, Delete and the arrows have no
  // printable text and must get through, or a full field could not be shortened. Ctrl shortcuts
  // pass as well; a paste among them is limited in insertFromMimeData.
  const bool inserts =
      !typed.isEmpty() && (enter || typed.at(0).isPrint()) && !(event->modifiers() & Qt::ControlModifier);
  if (inserts) {
    if (fitting(typed).size() < typed.size()) {
      event->accept();  // beyond the limit: refused
      return;
    }
  }
  QPlainTextEdit::keyPressEvent(event);
}

// Pasted and dropped text arrives here and, unlike a typed key, is shortened to what fits instead
// of being refused whole.
void ComposerEdit::insertFromMimeData(const QMimeData* source) {
  if (!source || !source->hasText()) return;
  QString text = source->text();
  // One space for each break, so the length checked next stays the same.
  if (_single) text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  const QString fits = fitting(text);
  // When nothing fits, nothing is inserted and a selection stays as it was.
  if (!fits.isEmpty()) insertPlainText(fits);
}

// Only the committed text is limited, since the preedit text is not part of the document yet. A
// commit that is too long is sent on as a new event with the same preedit, attributes and
// replacement range, so the composition goes on as usual.
void ComposerEdit::inputMethodEvent(QInputMethodEvent* event) {
  const QString commit = event->commitString();
  if (!commit.isEmpty() && fitting(commit).size() < commit.size()) {
    QInputMethodEvent trimmed(event->preeditString(), event->attributes());
    trimmed.setCommitString(fitting(commit), event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&trimmed);
    return;
  }
  QPlainTextEdit::inputMethodEvent(event);
}

// From the first focus on, even one given by code, the caret counts as placed, and nothing clears
// that again. Until then addEmoji appends to the end, so an emoji does not land in front of a
// draft the user has not touched.
void ComposerEdit::focusInEvent(QFocusEvent* event) {
  _placed = true;
  QPlainTextEdit::focusInEvent(event);
}

void ComposerEdit::mousePressEvent(QMouseEvent* event) {
  _placed = true;
  if (onTap) onTap();
  QPlainTextEdit::mousePressEvent(event);
}

// ---- ChatComposer ----

const QStringList& ChatComposer::emojis() {
  // The heart is two units: U+2764 followed by the variation selector U+FE0F, which asks for the
  // emoji form instead of the plain text symbol.
  static const QStringList list = {
      QStringLiteral("😀"),    QStringLiteral("😂"),
      QStringLiteral("😊"),    QStringLiteral("😎"),
      QStringLiteral("🥰"), QStringLiteral("🤔"),
      QStringLiteral("👍"),    QStringLiteral("👏"),
      QStringLiteral("🙌"),    QStringLiteral("💙"),
      QStringLiteral("🎉"),    QStringLiteral("✨"),
      QStringLiteral("☕"),    QStringLiteral("🌍"),
      QStringLiteral("🌅"),    QStringLiteral("📚"),
      QStringLiteral("👋"),    QStringLiteral("🙏"),
      QStringLiteral("🌸"),    QStringLiteral("🍀"),
      QStringLiteral("💪"),    QString(QChar(0x2764)) + QChar(0xFE0F),
      QStringLiteral("😄"),    QStringLiteral("👌"),
  };
  return list;
}

// A column is a 48 px cell plus a 4 px gap, and the added 4 makes up for the gap the last column
// does not need: 360 px gives 364 / 52 = 7 columns, and 7 * 48 + 6 * 4 is exactly 360.
int ChatComposer::emojiColumns(int width) { return std::clamp((width + 4) / 52, 1, 8); }

// A window 284 px or taller gets the full 172; one of 200 gets 88, and from 160 down it stays at
// 48.
int ChatComposer::panelHeight(int windowHeight) { return std::clamp(windowHeight - 112, 48, 172); }

ChatComposer::ChatComposer(QTextDocument* input, ComposerActions actions, QWidget* parent)
    : QWidget(parent), _input(input), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("chat-composer"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 6, 12, 10);
  column->setSpacing(6);
  _pill = new QWidget(this);
  _pill->setObjectName(QStringLiteral("chat-input-pill"));
  _pill->setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(_pill);
  row->setContentsMargins(4, 4, 4, 4);
  row->setSpacing(2);
  _emoji = new QToolButton(_pill);
  _emoji->setObjectName(QStringLiteral("chat-emoji-button"));
  _emoji->setAutoRaise(true);
  _emoji->setFixedSize(kButton, kButton);
  _emoji->setIconSize(QSize(24, 24));
  connect(_emoji, &QToolButton::clicked, this, [this] { toggle(Panel::emoji); });
  row->addWidget(_emoji, 0, Qt::AlignBottom);
  _field = new ComposerEdit(_pill);
  // The field edits the owner's document itself, without a copy. Qt expects such a document to
  // have a QPlainTextDocumentLayout, and setDocument does not take ownership of it.
  if (_input) _field->setDocument(_input);
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("发消息…")));
  _field->setAccessibleName(_field->placeholderText());
  // Looks up _actions at the moment of sending, so setActions takes effect without wiring the
  // field again.
  _field->onSubmit = [this] {
    if (_actions.onSend) _actions.onSend();
  };
  // The check matters because updatePanel may start an animation each time, even with the panel
  // closed.
  _field->onTap = [this] {
    if (_panel != Panel::none) {
      _panel = Panel::none;
      updatePanel();
    }
  };
  row->addWidget(_field, 1, Qt::AlignVCenter);
  // A click on the composer's buttons would otherwise hand the keyboard to the nearest page frame that
  // takes it, outside the composer, where Escape no longer reaches an open panel and typing goes
  // nowhere; the composer keeps it and passes it on to the text (see focusInEvent). Not as a focus
  // proxy: Tab then met the composer as a stop of the text, ahead of the emoji button, and passed that by.
  setFocusPolicy(Qt::ClickFocus);
  _more = new QToolButton(_pill);
  _more->setObjectName(QStringLiteral("chat-more-button"));
  _more->setAutoRaise(true);
  _more->setFixedSize(kButton, kButton);
  _more->setIconSize(QSize(26, 26));
  connect(_more, &QToolButton::clicked, this, [this] { toggle(Panel::more); });
  row->addWidget(_more, 0, Qt::AlignBottom);
  _send = new SendButton(_pill);
  _send->setObjectName(QStringLiteral("chat-send-button"));
  _send->setFixedSize(kButton, kButton);
  connect(_send, &QToolButton::clicked, this, [this] {
    if (_actions.onSend) _actions.onSend();
  });
  row->addWidget(_send, 0, Qt::AlignBottom);
  column->addWidget(_pill);
  _slot = new QWidget(this);
  _slot->setObjectName(QStringLiteral("chat-panel-slot"));
  _slot->setMaximumHeight(0);
  auto* slotLayout = new QVBoxLayout(_slot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  _panelPieces = std::make_unique<ui::KeyedColumn>(slotLayout);
  // The slot holds the keyboard for a control disabled a moment: the composer itself would hand it to the text.
  _held = std::make_unique<ui::HeldFocus>(_slot);
  column->addWidget(_slot);
  // Connected to the document rather than the field, so text the owner sets or clears also
  // switches the trailing button.
  if (_input) connect(_input, &QTextDocument::contentsChanged, this, &ChatComposer::followInput);
  // A change of width can wrap the same text into more lines without changing the contents; this
  // signal refits the height then. It comes from the layout of the current document, so it must be
  // connected after setDocument.
  connect(_field->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          &ChatComposer::fitField);
  // A new text size keeps the count of lines but not their height.
  _field->installEventFilter(this);
  // These come last: restyle calls updatePanel, which needs the slot, _panelPieces and _held.
  restyle();
  followInput();
}

// Asks isHidden, not isVisible, so the answer also holds before the composer itself is on screen.
bool ChatComposer::sendShown() const { return !_send->isHidden(); }

void ChatComposer::setFlags(bool sending, bool uploading, bool hasAttachment) {
  // Owners may pass the same flags again; returning early keeps updatePanel from starting the
  // slot's animation anew.
  if (sending == _sending && uploading == _uploading && hasAttachment == _attachment) return;
  _sending = sending;
  _uploading = uploading;
  _attachment = hasAttachment;
  _field->setReadOnly(sending);
  // Held, not dropped: a disabled field hands the keyboard on down the window's chain (to the chat list's
  // search), and a second message would start with a long walk back.
  _held->setEnabled(_field, !sending);
  _held->setEnabled(_emoji, !sending);
  followInput();
  updatePanel();
}

void ChatComposer::setActions(ComposerActions actions) {
  // Compared before the move overwrites the old actions. Replacing one function by another needs
  // no new panel, because the entries look up _actions when they run.
  const bool calls = static_cast<bool>(_actions.chat.onVoiceCall) != static_cast<bool>(actions.chat.onVoiceCall);
  _actions = std::move(actions);
  if (calls && _panel == Panel::more) updatePanel();
}

void ChatComposer::focusField(bool toEnd) {
  if (toEnd) _field->moveCursor(QTextCursor::End);
  _field->setFocus(Qt::OtherFocusReason);
}

void ChatComposer::toggle(Panel kind) {
  // Must be read before _panel changes. Closing the emoji grid with its own button, which shows a
  // keyboard by then, puts the user back in the text.
  const bool backToTyping = _panel == Panel::emoji && kind == Panel::emoji;
  // The open panel's own button closes it; the other button switches straight to its panel.
  _panel = _panel == kind ? Panel::none : kind;
  updatePanel();
  if (backToTyping) {
    _field->setFocus(Qt::OtherFocusReason);
  } else if (_field->hasFocus()) {
    // The keyboard leaves the text but stays in the composer, where Escape closes the panel.
    QToolButton* toggleButton = kind == Panel::emoji ? _emoji : _more;
    if (toggleButton->isVisible()) {
      toggleButton->setFocus(Qt::OtherFocusReason);
    } else {
      // The more button is hidden while text waits to be sent, so it cannot take the keyboard
      // then.
      _field->clearFocus();
    }
  }
}

// During sending the field is disabled and the keyboard stays with the composer, where Escape
// still works.
void ChatComposer::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  if (_field->isEnabled()) _field->setFocus(event->reason());
}

// Qt passes a key that a child ignored to its parent, so Escape pressed on a button or in the
// panel ends up here.
void ChatComposer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && _panel != Panel::none) {
    _panel = Panel::none;
    updatePanel();
    _field->setFocus(Qt::OtherFocusReason);
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ChatComposer::addEmoji(const QString& emoji) {
  // _input is a QPointer and turns null if the owner destroys the document.
  if (_sending || !_input) return;
  const QString text = _input->toPlainText();
  QTextCursor cursor = _field->textCursor();
  qsizetype start = cursor.selectionStart();
  qsizetype end = cursor.selectionEnd();
  if (!_field->caretPlaced()) start = end = text.size();
  // An emoji goes in whole or not at all: 3999 units without a selection plus a two-unit emoji
  // would be 4001, so it is refused.
  if (text.size() - (end - start) + emoji.size() > ComposerEdit::kLimit) return;
  // Selects the range from start to end, so that insertText replaces it.
  cursor.setPosition(static_cast<int>(start));
  cursor.setPosition(static_cast<int>(end), QTextCursor::KeepAnchor);
  cursor.insertText(emoji);
  cursor.clearSelection();
  // textCursor() returns a copy; the field's own caret moves only when the copy is set back.
  _field->setTextCursor(cursor);
}

void ChatComposer::followInput() {
  const QString text = _input ? _input->toPlainText() : QString();
  // The send button also stays while sending, even if the owner clears the text meanwhile, because
  // it shows the progress arc. Text of spaces alone brings up the send button too, but leaves it
  // disabled.
  const bool more = text.isEmpty() && !_attachment && !_sending;
  _more->setVisible(more);
  _send->setVisible(!more);
  _more->setEnabled(!_sending && !_uploading);
  // The constructor always creates _send as a SendButton, so the cast holds.
  static_cast<SendButton*>(_send)->busy = _sending;
  _send->setEnabled(!_sending && !_uploading && (!text.trimmed().isEmpty() || _attachment));
  _send->update();
  fitField();
}

// With a line spacing of 20, a margin of 2 and three lines the height is 60 + 4 + 18 = 82.
// Single-line mode counts one line even when the text holds breaks.
void ChatComposer::fitField() {
  const int lineHeight = _field->fontMetrics().lineSpacing();
  const int lines = _field->singleLine() ? 1 : std::clamp(_field->visualLines(), 1, kMaxLines);
  const int height = lines * lineHeight + 2 * static_cast<int>(_field->document()->documentMargin()) + 18;
  // Skips the layout work when the height already fits, as this is called on each edit.
  if (_field->height() != height) _field->setFixedHeight(height);
}

void ChatComposer::followWindow() {
  QWidget* w = window();
  const bool single = w && w->height() < kSingleLineBelow;
  if (single != _field->singleLine()) {
    _field->setSingleLine(single);
    fitField();
  }
  // The panel's height and the number of emoji columns depend on the window's size too.
  if (_panel != Panel::none) updatePanel();
}

void ChatComposer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The composer may be shown in another window later, so the event filter moves along with it;
  // otherwise resizes of the new window would go unnoticed.
  if (window() != _watchedWindow) {
    if (_watchedWindow) _watchedWindow->removeEventFilter(this);
    _watchedWindow = window();
    _watchedWindow->installEventFilter(this);
  }
  followWindow();
}

// Only observes: the events still go on to the window and the field.
bool ChatComposer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watchedWindow && event->type() == QEvent::Resize) followWindow();
  if (watched == _field && event->type() == QEvent::FontChange) fitField();
  return QWidget::eventFilter(watched, event);
}

// Brings the emoji button, the slot's content and its height in line with _panel and the flags. It
// is called again for resizes and flag changes while a panel is open.
void ChatComposer::updatePanel() {
  // The emoji button names what it would switch to.
  const VekoPalette palette = VekoPalette::of(this);
  const bool emojiOpen = _panel == Panel::emoji;
  _emoji->setIcon(chatIcon(emojiOpen ? ChatIcon::keyboard : ChatIcon::emoji, 24, palette.mutedText()));
  _emoji->setToolTip(emojiOpen ? veko::tr(this, QStringLiteral("键盘")) : veko::tr(this, QStringLiteral("表情")));
  _emoji->setAccessibleName(_emoji->toolTip());
  const QString emojiKey = QStringLiteral("emoji");
  const QString actionsKey = QStringLiteral("actions");
  if (_panel == Panel::emoji) {
    // No facts are given, because fitEmojiPanel adjusts the kept grid in place for width, theme
    // and flags.
    _panelPieces->add(emojiKey, {}, [this] { return emojiPanel(); });
  } else if (_panel == Panel::more) {
    const ChatActions& chat = _actions.chat;
    // What the actions panel was built from; _look stands in for the theme and language, whose
    // colours and texts are fixed at building.
    const QVariantList facts{static_cast<bool>(chat.onAttach), static_cast<bool>(chat.onVoiceCall),
                             static_cast<bool>(chat.onVideoCall), _look};
    _panelPieces->add(actionsKey, facts, [this] { return actionsPanel(); });
  }
  _panelPieces->end();
  const int windowHeight = window() ? window()->height() : 800;
  const int height = panelHeight(windowHeight);
  int target = 0;
  _panelContent = nullptr;
  if (_panel == Panel::emoji) {
    auto* panel = static_cast<QScrollArea*>(_panelPieces->at(emojiKey));
    fitEmojiPanel(panel);
    _panelContent = panel;
    target = height;
  } else if (_panel == Panel::more) {
    _panelContent = _panelPieces->at(actionsKey);
    auto* grid = _panelContent->findChild<ChatActionPanel*>();
    // Without the check against _runnable, the end of an upload would enable entries that have
    // nothing to run.
    for (QToolButton* entry : grid->entries())
      _held->setEnabled(entry, !_sending && !_uploading && _runnable.contains(entry));
    // The 24 is the composer's left and right margin, 12 each. Content taller than the cap
    // scrolls.
    target = std::min(height, grid->heightForWidth(std::max(1, width() - 24)) + 30);
  }
  if (ui::Motion::reduced()) {
    _slot->setMaximumHeight(target);
    _slot->setMinimumHeight(target);
    return;
  }
  auto* grow = new QPropertyAnimation(_slot, "maximumHeight", _slot);
  grow->setDuration(180);
  grow->setEasingCurve(QEasingCurve::OutCubic);
  // Starts from the present height, so a toggle in the middle of a slide goes on from where the
  // slot is.
  grow->setStartValue(_slot->height());
  grow->setEndValue(target);
  // The minimum set by the last opening would otherwise hold the slot open while it closes; it is
  // set again once the slide is over.
  _slot->setMinimumHeight(0);
  connect(grow, &QPropertyAnimation::finished, _slot, [slot = _slot, target] { slot->setMinimumHeight(target); });
  grow->start(QAbstractAnimation::DeleteWhenStopped);
}

QScrollArea* ChatComposer::emojiPanel() {
  auto* scroll = new QScrollArea(_slot);
  scroll->setObjectName(QStringLiteral("chat-emoji-panel"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* grid = new QWidget(scroll);
  auto* layout = new QGridLayout(grid);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setHorizontalSpacing(4);
  layout->setVerticalSpacing(6);
  for (const QString& emoji : emojis()) {
    auto* button = new QToolButton(grid);
    button->setObjectName(QStringLiteral("chat-emoji-cell"));
    button->setText(emoji);
    button->setAccessibleName(emoji);
    button->setAutoRaise(true);
    connect(button, &QToolButton::clicked, this, [this, emoji] { addEmoji(emoji); });
  }
  scroll->setWidget(grid);
  // The buttons are not in the layout yet. Zero never equals a real column count, which is at
  // least 1, so fitEmojiPanel is sure to place them.
  _emojiColumns = 0;
  return scroll;
}

// The cells as the composer's width, the theme and the flags have them now.
void ChatComposer::fitEmojiPanel(QScrollArea* panel) {
  QWidget* grid = panel->widget();
  auto* layout = static_cast<QGridLayout*>(grid->layout());
  const QList<QToolButton*> cells = grid->findChildren<QToolButton*>(QString(), Qt::FindDirectChildrenOnly);
  // At a width of 360 the cells share 336 px: (336 + 4) / 52 gives 6 columns, and (336 - 5 * 4) /
  // 6 gives 52 px a cell. In wide windows the side stays at 52, and it never falls below 24.
  const int columns = emojiColumns(std::max(1, width() - 24));
  const int cell = std::max(24, (width() - 24 - (columns - 1) * 4) / columns);
  const int side = std::min(cell, 52);
  // The colour face first whatever the language: an English window draws text in a Latin face first, whose
  // black-and-white faces would otherwise be the ones offered.
  const QString style =
      QStringLiteral(
          "QToolButton{font-family:\"Noto Color Emoji\";font-size:25px;border:none;border-radius:10px;}"
          "QToolButton:hover,QToolButton:pressed{background:%1;}")
          .arg(VekoPalette::of(this).softSurface().name(QColor::HexArgb));
  if (columns != _emojiColumns) {
    // Only the places change: the cells stay, the one with the keyboard too.
    while (QLayoutItem* item = layout->takeAt(0)) delete item;
    // Fills row by row: with 6 columns, index 13 goes to row 2, column 1. Removing the old layout
    // items did not delete the buttons, which belong to the grid widget.
    for (int i = 0; i < cells.size(); ++i) layout->addWidget(cells.at(i), i / columns, i % columns);
    _emojiColumns = columns;
  }
  for (QToolButton* button : cells) {
    if (button->minimumSize() != QSize(side, side) || button->maximumSize() != QSize(side, side))
      button->setFixedSize(side, side);
    // Setting a style sheet makes Qt restyle the button even if the text is the same, and each
    // window resize with the grid open comes through here.
    if (button->styleSheet() != style) button->setStyleSheet(style);
    _held->setEnabled(button, !_sending);
  }
}

QScrollArea* ChatComposer::actionsPanel() {
  const VekoPalette palette = VekoPalette::of(this);
  auto* scroll = new QScrollArea(_slot);
  scroll->setObjectName(QStringLiteral("chat-more-panel"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* box = new QWidget(scroll);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 6, 0, 0);
  // The panel outlives changes of the owner's actions: each entry runs the one the composer holds now.
  QPointer<ChatComposer> self(this);
  const ChatActions& chat = _actions.chat;
  // A call or attachment function the owner did not give stays empty here too. The wrappers check
  // again when run, since the owner may have withdrawn it after the panel was built.
  ChatActions actions;
  if (chat.onAttach)
    actions.onAttach = [self](ImageSource source) {
      if (self && self->_actions.chat.onAttach) self->_actions.chat.onAttach(source);
    };
  if (chat.onVoiceCall)
    actions.onVoiceCall = [self] {
      if (self && self->_actions.chat.onVoiceCall) self->_actions.chat.onVoiceCall();
    };
  if (chat.onVideoCall)
    actions.onVideoCall = [self] {
      if (self && self->_actions.chat.onVideoCall) self->_actions.chat.onVideoCall();
    };
  actions.onUploadFile = [self] {
    if (!self) return;
    // Copied first, so the call at the end depends neither on the composer's actions nor on the
    // panel that closes in between.
    const std::function<void()> upload = self->_actions.chat.onUploadFile;
    // The keyboard that chose the entry goes back to the button that opened the panel: the panel closing
    // under it sent it on through the window (to the chat list's search), and a refusal left it there.
    const QWidget* focus = QApplication::focusWidget();
    if (focus && self->isAncestorOf(focus) && focus != self->_field && self->_more->isEnabled())
      self->_more->setFocus(Qt::OtherFocusReason);
    // The chooser opens over a closed panel.
    self->_panel = Panel::none;
    self->updatePanel();
    if (upload) upload();
  };
  // Made enabled first to learn which entries have something to run; the flags then apply in place.
  auto* grid = new ChatActionPanel(actions, /*busy=*/false, box);
  // The list describes the newest panel only. Its QPointers turn null when the buttons are
  // destroyed, so no entry dangles.
  _runnable.clear();
  for (QToolButton* entry : grid->entries())
    if (entry->isEnabled()) _runnable.append(entry);
  layout->addWidget(grid);
  auto* note = new QLabel(veko::tr(this, QStringLiteral("单个文件最大 1 GB（1024 MB）")), box);
  note->setObjectName(QStringLiteral("chat-file-limit-note"));
  note->setAlignment(Qt::AlignCenter);
  ui::setScaledStyleSheet(note,
                          QStringLiteral("font-size:12px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
  layout->addWidget(note);
  scroll->setWidget(box);
  return scroll;
}

void ChatComposer::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  const auto theme = ui::buildVekoTheme(palette.dark());
  _pill->setStyleSheet(QStringLiteral("#chat-input-pill{background:%1;border-radius:28px;border:1px solid %2;}")
                           .arg(theme.surface.name(QColor::HexArgb), palette.line().name(QColor::HexArgb)));
  ui::setScaledStyleSheet(
      _field, QStringLiteral("QPlainTextEdit{background:transparent;border:none;font-size:15px;padding:0;}"));
  _more->setIcon(chatIcon(ChatIcon::plus, 26, palette.text()));
  _more->setToolTip(veko::tr(this, QStringLiteral("更多功能")));
  _more->setAccessibleName(_more->toolTip());
  _send->setToolTip(veko::tr(this, QStringLiteral("发送")));
  _send->setAccessibleName(_send->toolTip());
  // Again here: a change of language reaches the field's hint too, not only at the next start.
  _field->setPlaceholderText(veko::tr(this, QStringLiteral("发消息…")));
  _field->setAccessibleName(_field->placeholderText());
  // Must precede updatePanel: the changed count is what makes an open actions panel be built again
  // in the new colours and language.
  ++_look;
  updatePanel();
}

void ChatComposer::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) restyle();
}

}  // namespace veko
