/*
 * Provides a length-bounded multi-line edit, the labelled field around it, a page title bar and a
 * filter for one-line edits. When the edit's text changes, the document first reports where text
 * was inserted, then the edit trims any excess, refits its height and emits edited(). The field
 * refreshes its counter on that signal and passes it on. Colours are written into style sheets and
 * icons as fixed values, so the field and the bar rebuild them when the palette changes.
 */
#include "app/ui/agent/agent_form_fields.h"

#include "app/core/services/translation.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

// ---- AgentBoundedEdit ----------------------------------------------------------------------------------

AgentBoundedEdit::AgentBoundedEdit(int maxLength, int minLines, int maxLines, QWidget* parent)
    : QPlainTextEdit(parent), _maxLength(maxLength), _minLines(minLines), _maxLines(maxLines) {
  // Tab moves to the next control instead of inserting a tab character.
  setTabChangesFocus(true);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // The document emits contentsChange before textChanged, so enforceBound() below already knows
  // which stretch was inserted last.
  connect(document(), &QTextDocument::contentsChange, this, [this](int position, int, int added) {
    _lastPosition = position;
    _lastAdded = added;
  });
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    // The removal in enforceBound() changes the text again. Skipping that nested call keeps it to
    // one edited() for each change by the user.
    if (_cutting) return;
    enforceBound();
    fitHeight();
    emit edited();
  });
  fitHeight();
}

void AgentBoundedEdit::setText(const QString& text) {
  // Cut before it is set, so the bound holds without enforceBound() removing anything. The change
  // is still reported through textChanged, so edited() is emitted for text set by code too.
  setPlainText(text.left(_maxLength));
  fitHeight();
}

// Removes the excess from the end of the last insertion. With a bound of 10, pasting 5 characters
// at position 3 into 8 gives 13: excess is 3, end is 8 and start is 5, so the first 2 pasted
// characters and all the old text remain. If start would split a surrogate pair it moves back by
// one, which leaves the text one unit below the bound.
void AgentBoundedEdit::enforceBound() {
  const int excess = toPlainText().size() - _maxLength;
  if (excess <= 0) return;
  // Cut from the end of what was just inserted, so the text that was there stays whole.
  const int length = document()->characterCount() - 1;
  // characterCount() includes the final paragraph separator, hence the minus one above. The clamp
  // keeps the recorded end within positions a cursor can take.
  int end = std::clamp(_lastPosition + _lastAdded, 0, length);
  int start = std::max(0, end - excess);
  // Fewer than excess characters lie before end, so the tail of the document is cut instead: with
  // end 2 and excess 3, the last three characters go.
  if (end - start < excess) {
    end = length;
    start = length - excess;
  }
  const QString plain = toPlainText();
  // Never leave half of a surrogate pair behind.
  if (start > 0 && start < plain.size() && plain.at(start).isLowSurrogate()) --start;
  _cutting = true;
  QTextCursor cursor(document());
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  _cutting = false;
  setTextCursor(QTextCursor(document()));
  // The caret lands at the cut, directly after the part of the insertion that was kept.
  QTextCursor caret = textCursor();
  caret.setPosition(start);
  setTextCursor(caret);
}

// Counts lines as wrapped on screen, not paragraphs: one paragraph wrapped into three lines plus a
// short one make 4. A block without a layout or without lines yet counts as one. The sum is then
// held between the two line limits.
QSize AgentBoundedEdit::sizeHint() const {
  int lines = 0;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
  }
  lines = std::clamp(lines, _minLines, _maxLines);
  const int frame = 2 * int(document()->documentMargin()) + 24;
  return {240, lines * fontMetrics().lineSpacing() + frame};
}

void AgentBoundedEdit::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fitHeight();
}

void AgentBoundedEdit::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  fitHeight();
}

void AgentBoundedEdit::showEvent(QShowEvent* event) {
  QPlainTextEdit::showEvent(event);
  // Showing a widget polishes its style and font, so the height worked out in the constructor may
  // no longer fit.
  fitHeight();
}

void AgentBoundedEdit::fitHeight() {
  const int height = sizeHint().height();
  // setFixedHeight() causes another resizeEvent(), which calls this again; the comparison ends
  // that loop. The minimumHeight() part catches an edit that happens to have the right height but
  // has not been fixed to it yet.
  if (height != this->height() || minimumHeight() != height) setFixedHeight(height);
}

// ---- AgentFormField ------------------------------------------------------------------------------------

AgentFormField::AgentFormField(const QString& label, int maxLength, int minLines, int maxLines, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  _label = new QLabel(label, this);
  _label->setProperty("role", "label");
  _label->setWordWrap(true);
  column->addWidget(_label);
  _edit = new AgentBoundedEdit(maxLength, minLines, maxLines, this);
  _edit->setAccessibleName(label);
  _label->setBuddy(_edit);
  column->addWidget(_edit);
  auto* under = new QHBoxLayout();
  under->setContentsMargins(4, 0, 4, 0);
  _error = new QLabel(this);
  _error->setObjectName(QStringLiteral("agent-field-error"));
  _error->setWordWrap(true);
  // Plain text shows any markup in a message literally instead of rendering it.
  _error->setTextFormat(Qt::PlainText);
  _error->hide();
  _counter = new QLabel(this);
  _counter->setObjectName(QStringLiteral("agent-field-counter"));
  _counter->setProperty("role", "muted");
  under->addWidget(_error, 1);
  // While the error label is hidden it takes no room, and this stretch keeps the counter at the
  // right edge.
  under->addStretch(0);
  under->addWidget(_counter, 0, Qt::AlignRight | Qt::AlignTop);
  column->addLayout(under);
  connect(_edit, &AgentBoundedEdit::edited, this, [this] {
    // The counter is updated first, so a listener of edited() already finds the new value in
    // counterText().
    updateCounter();
    emit edited();
  });
  updateCounter();
  restyle();
}

QString AgentFormField::label() const { return _label->text(); }

void AgentFormField::setError(const QString& error) {
  _error->setText(error);
  _error->setVisible(!error.isEmpty());
  // Links the message to the edit for assistive technology; an empty error clears the description
  // as well.
  _edit->setAccessibleDescription(error);
}

// isHidden() tells only whether the label itself was hidden, so a set error is reported even while
// the page around it is not on screen.
QString AgentFormField::error() const { return _error->isHidden() ? QString() : _error->text(); }

QString AgentFormField::counterText() const { return _counter->text(); }

void AgentFormField::updateCounter() {
  // Counts UTF-16 units, the same measure as the bound, so an emoji stored as a surrogate pair
  // adds 2.
  _counter->setText(QStringLiteral("%1/%2").arg(_edit->text().size()).arg(_edit->maxLength()));
}

void AgentFormField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
}

void AgentFormField::restyle() {
  ui::setScaledStyleSheet(_error, QStringLiteral("color:%1;font-size:12px;").arg(agentErrorColour(this).name()));
  ui::setScaledStyleSheet(_counter, QStringLiteral("font-size:12px;"));
}

// ---- AgentPageBar --------------------------------------------------------------------------------------

AgentPageBar::AgentPageBar(const QString& title, QWidget* page) : QWidget(page) {
  setObjectName(QStringLiteral("agent-page-bar"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 8, 16, 8);
  row->setSpacing(8);
  _back = new QToolButton(this);
  _back->setObjectName(QStringLiteral("agent-page-back"));
  _back->setAccessibleName(veko::tr(page, QStringLiteral("返回")));
  _back->setToolTip(veko::tr(page, QStringLiteral("返回")));
  _back->setAutoRaise(true);
  _back->setIconSize(QSize(22, 22));
  _back->setFixedSize(40, 40);
  // The page is the context object, so the connection ends with it. The navigator is looked up at
  // each click, which lets the bar be built before the page is inside one; without a navigator the
  // click does nothing.
  connect(_back, &QToolButton::clicked, page, [page] {
    if (auto* nav = ui::Navigator::of(page)) nav->maybePop();
  });
  row->addWidget(_back);
  _title = new QLabel(title, this);
  _title->setObjectName(QStringLiteral("agent-page-title"));
  _title->setProperty("role", "title-large");
  _title->setTextFormat(Qt::PlainText);
  row->addWidget(_title, 1);
  restyle();
}

void AgentPageBar::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

void AgentPageBar::restyle() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _back->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 22, palette.text()));
  // The radius of 20 is half the fixed button side of 40, which makes the hover background a
  // circle.
  _back->setStyleSheet(QStringLiteral("QToolButton{border:none;border-radius:20px;background:transparent;}"
                                      "QToolButton:hover{background:%1;}")
                           .arg(palette.line().name()));
}

void keepWholeCharacters(QLineEdit* edit) {
  QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) {
    QString whole;
    whole.reserve(text.size());
    int cursor = edit->cursorPosition();
    for (qsizetype i = 0; i < text.size(); ++i) {
      const QChar c = text.at(i);
      // A high surrogate needs a low one directly after it and a low one needs a high one before
      // it; other units pass. With a bound of 2, "a" plus an emoji leaves "a" and a lone high
      // surrogate, and the latter is dropped.
      const bool paired = c.isHighSurrogate()  ? i + 1 < text.size() && text.at(i + 1).isLowSurrogate()
                          : c.isLowSurrogate() ? i > 0 && text.at(i - 1).isHighSurrogate()
                                               : true;
      if (paired) {
        whole.append(c);
      } else if (i < cursor) {
        // Each unit dropped before the cursor shifts it left by one, so it stays beside the same
        // character.
        --cursor;
      }
    }
    if (whole.size() == text.size()) return;
    // Replacing the text calls this once more, with nothing left to drop.
    edit->setText(whole);
    // setText() moves the cursor to the end, so the corrected position has to be set afterwards.
    edit->setCursorPosition(cursor);
  });
}

// The colour is read once for the present palette; callers must ask again after a palette change,
// as AgentFormField::restyle() does.
QColor agentErrorColour(const QWidget* widget) {
  return ui::VekoPalette::of(widget).dark() ? QColor(0xF2, 0xB8, 0xB5) : QColor(0xB3, 0x26, 0x1E);
}

}  // namespace veko
