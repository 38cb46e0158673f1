#include "app/ui/ai/ai_chat_rows.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QJsonArray>
#include <QPointer>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/chat_bubble.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {
constexpr int kSideMargin = 16;
constexpr int kGap = 8;
constexpr int kCopyHeight = 28;
}  // namespace

// ---- AiSelectableText ----

AiSelectableText::AiSelectableText(const QString& text, QWidget* parent, qsizetype taken) : QTextEdit(parent) {
  setReadOnly(true);
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  setTextStyle(VekoPalette::of(this).text(), 14);
  document()->setDocumentMargin(0);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  setPlainText(text);
  _shownCost = _meter.add(text);
  _length = static_cast<int>(taken >= 0 ? taken : text.size());
  // The widget always shows its whole text: it never scrolls inside itself.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (value != 0) verticalScrollBar()->setValue(0);
  });
}

void AiSelectableText::setTextStyle(const QColor& colour, int pixelSize) {
  // The size is one of the normal text size: an answer is read at the size the user chose, as a message is,
  // and takes a new one while it stands.
  ui::setScaledStyleSheet(
      this, QStringLiteral("QTextEdit{background:transparent;border:none;padding:0;margin:0;color:%1;font-size:%2px;}")
                .arg(colour.name(QColor::HexArgb))
                .arg(pixelSize));
  _measuredFont.clear();
  updateGeometry();
}

void AiSelectableText::appendText(const QString& more) {
  if (more.isEmpty()) return;
  _length += static_cast<int>(more.size());
  QTextCursor cursor(document());
  const qsizetype cost = _meter.add(more);
  if (_tailOnly && cost >= kLiveTail) {
    // A delta larger than what is shown replaces it: only its own end is ever seen.
    const QString tail = more.mid(aiTextTailFrom(more, kLiveTail));
    cursor.select(QTextCursor::Document);
    cursor.insertText(QStringLiteral("…\n") + tail);
    _shownCost = 2 + aiTextCost(tail);
    _marked = true;
  } else {
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(more);  // plain text: line feeds become paragraphs, markup stays literal
    _shownCost += cost;
    if (_tailOnly && _shownCost > 2 * kLiveTail) dropOlderHalf();
  }
  _heights.clear();
  updateGeometry();
}

void AiSelectableText::showTailOnly() {
  _tailOnly = true;
  if (_shownCost > 2 * kLiveTail) {
    dropOlderHalf();
    _heights.clear();
    updateGeometry();
  }
}

// Drops the front of the shown text down to its last kLiveTail characters, at a line start when one is
// near, so that the text shown keeps its lines whole. Each character is dropped once, so across a whole
// stream this costs what appending did.
void AiSelectableText::dropOlderHalf() {
  QTextDocument* doc = document();
  const int start = _marked ? 2 : 0;  // after "…" and its line feed
  const QString shown = doc->toPlainText();
  int cut = static_cast<int>(aiTextTailFrom(shown, kLiveTail));
  const QTextBlock block = doc->findBlock(cut);
  if (block.isValid() && block.position() > start && cut - block.position() < kLiveTail / 4) cut = block.position();
  if (cut <= start) return;
  QTextCursor cursor(doc);
  cursor.setPosition(start);
  cursor.setPosition(cut, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  _shownCost = aiTextCost(QStringView(shown).mid(cut)) + start;
  if (!_marked) {
    cursor.setPosition(0);
    cursor.insertText(QStringLiteral("…\n"));
    _shownCost += 2;
    _marked = true;
  }
}

void AiSelectableText::changeEvent(QEvent* event) {
  QTextEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _heights.clear();
}

int AiSelectableText::heightForWidth(int width) const {
  return _heights.at(document(), width, viewport()->width()) + 2;
}

QSize AiSelectableText::sizeHint() const {
  ensurePolished();
  int natural = _fixedNatural;
  if (natural <= 0) {
    // The one-line width is measured once per font, for texts that are whole when shown.
    if (_measuredFont != font().key()) {
      _measuredFont = font().key();
      QTextDocument measuring;
      measuring.setDocumentMargin(0);
      measuring.setDefaultFont(font());
      measuring.setPlainText(toPlainText());
      // Laid out no wider than any row asks: a line without a width to wrap at is laid out as one, and a
      // long word cost its square.
      measuring.setTextWidth(kWidestNatural);
      _natural = static_cast<int>(std::ceil(measuring.idealWidth())) + 4;
    }
    natural = _natural;
  }
  // Only the width is asked of the hint (the row lays its bubble out by height for width); a height
  // here would lay the whole text out again at another width on every call.
  return {natural, fontMetrics().lineSpacing()};
}

// ---- AiReasoningSection ----

AiReasoningSection::AiReasoningSection(const QString& title, const QString& reasoning, bool open,
                                       std::function<void(bool)> onToggled, QWidget* parent, qsizetype taken)
    : QWidget(parent), _open(open), _onToggled(std::move(onToggled)) {
  setObjectName(QStringLiteral("ai-reasoning"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 4);
  column->setSpacing(2);
  _toggle = new QToolButton(this);
  _toggle->setObjectName(QStringLiteral("ai-reasoning-toggle"));
  _toggle->setText(title);
  _toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _toggle->setAutoRaise(true);
  _toggle->setCheckable(true);
  const VekoPalette palette = VekoPalette::of(this);
  ui::setScaledStyleSheet(_toggle, QStringLiteral("QToolButton{color:%1;font-size:12px;border:none;padding:0;}")
                                       .arg(palette.mutedText().name(QColor::HexArgb)));
  column->addWidget(_toggle, 0, Qt::AlignLeft);
  _text = new AiSelectableText(reasoning, this, taken);
  _text->setObjectName(QStringLiteral("ai-reasoning-text"));
  _text->setTextStyle(palette.mutedText(), 12);
  column->addWidget(_text);
  connect(_toggle, &QToolButton::clicked, this, [this] {
    setOpen(!_open);
    if (_onToggled) _onToggled(_open);
  });
  setOpen(open);
}

void AiReasoningSection::setOpen(bool open) {
  _open = open;
  _toggle->setChecked(open);
  _toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
  _toggle->setAccessibleName(_toggle->text());
  _text->setVisible(open);
  if (_wholeLink) _wholeLink->setVisible(open);
  updateGeometry();
}

void AiReasoningSection::setWholeLink(QWidget* link) {
  _wholeLink = link;
  layout()->addWidget(link);
  link->setVisible(_open);
}

// ---- AiMessageRow ----

AiMessageRow::AiMessageRow(AiRowParts parts, QWidget* parent) : QWidget(parent), _mine(parts.mine) {
  setObjectName(parts.live ? QStringLiteral("ai-live-row") : QStringLiteral("ai-message-row"));
  const VekoPalette palette = VekoPalette::of(parent ? parent : this);
  const QJsonObject& m = parts.message;
  _avatar = parts.avatar ? parts.avatar : new QWidget();
  _avatar->setParent(this);
  _avatar->setFixedSize(kAvatarSide, kAvatarSide);
  _content = new QWidget();
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  for (QWidget* tile : parts.tiles) {
    tile->setMaximumWidth(kTileMax);
    column->addWidget(tile);
  }
  const QColor onBubble = _mine ? palette.onAccent() : palette.text();
  if (parts.live) {
    _status = new QLabel(parts.status, _content);
    _status->setObjectName(QStringLiteral("ai-live-status"));
    _status->setAccessibleName(parts.status);
    ui::setScaledStyleSheet(_status,
                            QStringLiteral("font-size:12px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
    column->addWidget(_status);
  }
  // Texts shown whole are laid out up to their head and tail; their whole opens in a view of its own.
  const auto showWhole = [this](const QString& title, const QString& text) {
    return [self = QPointer<AiMessageRow>(this), title, text] {
      if (self) spawn(showAiWholeText(self, title, text), self);
    };
  };
  const QString reasoning = m.value(QLatin1String("reasoning")).toString();
  if (!_mine && (parts.live || !reasoning.isEmpty())) {
    const AiTextExcerpt thought = parts.tailOnly ? AiTextExcerpt{} : aiTextExcerpt(reasoning, parent);
    _reasoning = new AiReasoningSection(parts.reasoningTitle, thought.shown, parts.reasoningOpen,
                                        parts.onReasoningToggled, _content, thought.whole);
    if (thought.cut())
      _reasoning->setWholeLink(aiWholeTextLink(_reasoning, thought.whole, showWhole(parts.reasoningTitle, reasoning)));
    _reasoning->setVisible(!reasoning.isEmpty());
    if (parts.live) _reasoning->text()->setNaturalWidth(kBubbleMax);
    if (parts.tailOnly) {
      _reasoning->text()->showTailOnly();
      _reasoning->text()->appendText(reasoning);
    }
    column->addWidget(_reasoning);
  }
  const QString body = m.value(QLatin1String("body")).toString();
  if (m.value(QLatin1String("isSharedPost")).toBool()) {
    column->addWidget(new SharedPostCard(m.toVariantMap(), _mine, parts.onOpenPost, _content));
  } else if (parts.live || !body.isEmpty()) {
    const AiTextExcerpt said = parts.tailOnly ? AiTextExcerpt{} : aiTextExcerpt(body, parent);
    _body = new AiSelectableText(said.shown, _content, said.whole);
    _body->setObjectName(QStringLiteral("ai-message-body"));
    _body->setTextStyle(onBubble, 14);
    if (parts.live) _body->setNaturalWidth(kBubbleMax);
    if (parts.tailOnly) {
      _body->showTailOnly();
      _body->appendText(body);
    }
    // Assistive technology reads what is shown, as it does while the answer streams.
    _body->setAccessibleName(parts.tailOnly ? _body->toPlainText() : said.shown);
    _body->setVisible(!body.isEmpty());
    column->addWidget(_body);
    if (said.cut()) {
      _bodyWhole = aiWholeTextLink(_content, said.whole, showWhole(parts.wholeTitle, body));
      column->addWidget(_bodyWhole);
    }
  }
  _bubble = new TailedBubble(_mine, _content, {}, this);
  _bubble->setObjectName(_mine ? QStringLiteral("ai-bubble-mine") : QStringLiteral("ai-bubble"));
  if (!_mine && parts.onCopy) {
    _copy = new QToolButton(this);
    _copy->setObjectName(QStringLiteral("ai-copy"));
    _copy->setToolTip(parts.copyLabel);
    _copy->setAccessibleName(_copy->toolTip());
    _copy->setIcon(chatIcon(ChatIcon::copy, 16, palette.mutedText()));
    _copy->setAutoRaise(true);
    connect(_copy, &QToolButton::clicked, this, parts.onCopy);
  }
}

bool AiMessageRow::updateLive(const QString& status, const QString& body, const QString& reasoning) {
  if (!_status || !_body || !_reasoning) return false;
  if (body.size() < _body->length() || reasoning.size() < _reasoning->text()->length()) return false;
  if (_status->text() != status) {
    _status->setText(status);
    _status->setAccessibleName(status);
    QAccessibleEvent announce(_status, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&announce);
  }
  _reasoning->text()->appendText(reasoning.mid(_reasoning->text()->length()));
  _reasoning->setVisible(!reasoning.isEmpty());
  if (body.size() > _body->length()) {
    _body->appendText(body.mid(_body->length()));
    // Assistive technology reads the answer as it grows, as it reads the stored ones: what is shown.
    _body->setAccessibleName(_body->tailOnly() ? _body->toPlainText() : body);
  }
  _body->setVisible(!body.isEmpty());
  _content->layout()->invalidate();
  const QRect was = _bubble->geometry();
  resizeEvent(nullptr);
  if (_bubble->geometry() == was) _bubble->update();
  return true;
}

void AiMessageRow::showTailOnly() {
  if (_reasoning) _reasoning->text()->showTailOnly();
  if (_body && !_body->tailOnly()) {
    _body->showTailOnly();
    _body->setAccessibleName(_body->toPlainText());
  }
}

int AiMessageRow::bubbleWidth(int width) const {
  const int room = std::max(TailedBubble::kMinSide, width - 2 * kSideMargin - kAvatarSide - kGap);
  return _bubble->widthFor(std::min(kBubbleMax, room));
}

int AiMessageRow::heightForWidth(int width) const {
  const int bw = bubbleWidth(width);
  const int h = std::max(kAvatarSide, _bubble->heightForWidth(bw));
  return 6 + h + (_copy ? kCopyHeight : 0) + 6;
}

void AiMessageRow::resizeEvent(QResizeEvent* event) {
  if (event) QWidget::resizeEvent(event);
  const int w = width();
  const int bw = bubbleWidth(w);
  const int bh = _bubble->heightForWidth(bw);
  if (_mine) {
    _avatar->move(w - kSideMargin - kAvatarSide, 6);
    _bubble->setGeometry(w - kSideMargin - kAvatarSide - kGap - bw, 6, bw, bh);
  } else {
    _avatar->move(kSideMargin, 6);
    _bubble->setGeometry(kSideMargin + kAvatarSide + kGap, 6, bw, bh);
    if (_copy)
      _copy->setGeometry(kSideMargin + kAvatarSide + kGap, 6 + std::max(kAvatarSide, bh), kCopyHeight, kCopyHeight);
  }
}

}  // namespace veko
