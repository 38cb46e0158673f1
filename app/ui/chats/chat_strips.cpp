/*
 * Builds the stack of strips for a chat: a pending image, a transfer, a pending file, a note on
 * the group's AI members and a quoted message. Each has a setter that stores the state it was
 * given, then asks _strips to show the strip's slot under a key with a function that builds the
 * widget, or passes an empty key and no builder to show nothing. What is not part of the key is
 * written onto the widget after that call. Button clicks go out through _actions, and restyle
 * replays the stored state after a change of look.
 */
#include "app/ui/chats/chat_strips.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/services/translation.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {

QString mutedCss(const QWidget* widget) {
  // HexArgb keeps the colour's alpha, which a plain #RRGGBB name would drop.
  return QStringLiteral("font-size:12px;color:%1;").arg(VekoPalette::of(widget).mutedText().name(QColor::HexArgb));
}

QString aiNoteText(const QObject* context, const QVariantList& aiMembers) {
  // The note shows three lines: the members stop once they are more than those can hold, however many the
  // server lists, and each member's service and model are bounded as a name is.
  constexpr int kShownLetters = kBlockLetters / 2;
  const QString comma = veko::tr(context, QStringLiteral("、"));
  QString names;
  for (const QVariant& v : aiMembers) {
    // Tested before a member is added, so no entry is cut midway: at one letter under the limit a
    // whole further member still goes in. The ellipsis appears only if yet another member follows,
    // and takes no separator before it.
    if (names.size() >= kShownLetters) {
      names += QStringLiteral("…");
      break;
    }
    const QVariantMap ai = v.toMap();
    if (!names.isEmpty()) names += comma;
    names += veko::tr(context, QStringLiteral("{0}（{1} / {2}）"),
                      {isolatedName(ai.value(QStringLiteral("name")).toString()),
                       shownName(ai.value(QStringLiteral("aiService")).toString()),
                       shownName(ai.value(QStringLiteral("aiModel")).toString())});
  }
  return veko::tr(context, QStringLiteral("本群 AI · {0}。@ 或引用时会向模型发送相关群消息。"), {names});
}

}  // namespace

// _strips is built from _column, so the header must declare _column first: members are initialised
// in declaration order, not in the order written here.
ChatStrips::ChatStrips(ShellFacts* facts, QString chatId, ChatStripActions actions, QWidget* parent)
    : QWidget(parent),
      _facts(facts),
      _chatId(std::move(chatId)),
      _actions(std::move(actions)),
      _column(new QVBoxLayout(this)),
      _strips(_column, slotCount) {
  _column->setContentsMargins(0, 0, 0, 0);
  _column->setSpacing(0);
}

void ChatStrips::setPendingImage(const std::optional<QString>& imageId, bool sending) {
  _imageId = imageId;
  _sending = sending;
  if (!imageId) {
    _strips.show(imageSlot, {}, nullptr);
    return;
  }
  // The key is the image id alone, so sending has to be applied to the button below on every call.
  // The builder captures by reference and must run before this call returns.
  _strips.show(imageSlot, *imageId, [&] { return makeImage(*imageId); });
  if (auto* remove = _strips.at(imageSlot)->findChild<QToolButton*>(QStringLiteral("chat-remove-image")))
    remove->setEnabled(!sending);
}

QWidget* ChatStrips::makeImage(const QString& imageId) {
  const VekoPalette palette = VekoPalette::of(this);
  auto* strip = new QWidget(this);
  strip->setObjectName(QStringLiteral("chat-pending-image"));
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(16, 6, 16, 0);
  auto* photo = new RemotePhoto(_facts, imageId, _chatId, 64, RemotePhoto::Fit::cover, {}, strip);
  photo->setFixedSize(85, 64);
  row->addWidget(photo);
  auto* remove = new QToolButton(strip);
  remove->setObjectName(QStringLiteral("chat-remove-image"));
  remove->setToolTip(veko::tr(this, QStringLiteral("移除图片")));
  remove->setAccessibleName(remove->toolTip());
  remove->setIcon(ui::glyphIcon(ui::Glyph::close, 20, palette.text()));
  remove->setAutoRaise(true);
  // A click only reports to the owner; the strip goes when setPendingImage is called with no id.
  // An action left empty makes the click do nothing.
  connect(remove, &QToolButton::clicked, this, [this] {
    if (_actions.removeImage) _actions.removeImage();
  });
  row->addWidget(remove);
  auto* note = new QLabel(veko::tr(this, QStringLiteral("图片将在发送后显示")), strip);
  ui::setScaledStyleSheet(note, mutedCss(this));
  row->addWidget(note, 1);
  return strip;
}

void ChatStrips::setTransfer(ChatTransfer* transfer, const QString& label) {
  _transfer = transfer;
  _transferLabel = label;
  if (!transfer) {
    _strips.show(transferSlot, {}, nullptr);
    return;
  }
  // The key pairs the transfer's identity, as a QObject pointer, with its label, so a new label
  // for the same transfer also changes it.
  const QVariantList facts{QVariant::fromValue(static_cast<QObject*>(transfer)), label};
  _strips.show(transferSlot, facts, [&] { return new ChatTransferStatus(transfer, label, this); });
}

void ChatStrips::setPendingFile(const std::optional<QJsonObject>& pending, bool removable) {
  _file = pending;
  _removable = removable;
  if (!pending) {
    _strips.show(fileSlot, {}, nullptr);
    return;
  }
  // removable belongs in the key because the card receives its remove action only on construction;
  // without it, a change of that flag alone would leave the key the same.
  const QVariantList facts{pending->toVariantMap(), removable};
  _strips.show(fileSlot, facts, [&] {
    auto* card = new ChatFileCard(*pending, false, true, {}, removable ? _actions.removeFile : nullptr, this);
    card->setContentsMargins(16, 6, 16, 0);
    return card;
  });
}

void ChatStrips::setAiMembers(const QVariantList& aiMembers) {
  _aiMembers = aiMembers;
  if (aiMembers.isEmpty()) {
    _strips.show(aiNoteSlot, {}, nullptr);
    return;
  }
  // The key is a constant, since the members affect only the text, which is set below. The label
  // from makeAiNote starts out empty.
  _strips.show(aiNoteSlot, true, [&] { return makeAiNote(); });
  // The cast relies on makeAiNote returning the QLabel itself, not a wrapper around it.
  auto* note = static_cast<QLabel*>(_strips.at(aiNoteSlot));
  const QString text = aiNoteText(this, aiMembers);
  if (note->text() != text) note->setText(text);
}

QWidget* ChatStrips::makeAiNote() {
  auto* note = new QLabel(this);
  note->setObjectName(QStringLiteral("chat-ai-note"));
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  // The cap goes with the member limit in aiNoteText, which keeps the names short enough for three
  // lines.
  ui::capLines(note, 3, 4);
  note->setContentsMargins(16, 4, 16, 0);
  ui::setScaledStyleSheet(note, mutedCss(this));
  return note;
}

void ChatStrips::setQuote(const std::optional<QString>& title, int width) {
  _quote = title;
  if (!title) {
    _strips.show(quoteSlot, {}, nullptr);
    return;
  }
  _strips.show(quoteSlot, true, [&] { return makeQuote(); });
  // Runs on every call with a title, because neither the title nor the width is in the key. It
  // needs _quote set and the tile already in its slot, as it reads both unchecked.
  showQuoteText(width);
}

QWidget* ChatStrips::makeQuote() {
  const VekoPalette palette = VekoPalette::of(this);
  auto* tile = new QWidget(this);
  tile->setObjectName(QStringLiteral("chat-quote-tile"));
  auto* row = new QHBoxLayout(tile);
  row->setContentsMargins(16, 4, 12, 0);
  auto* icon = new QLabel(tile);
  icon->setPixmap(chatIcon(ChatIcon::reply, 20, palette.accent()).pixmap(20, 20));
  row->addWidget(icon);
  auto* text = new QLabel(tile);
  text->setObjectName(QStringLiteral("chat-quote-text"));
  text->setTextFormat(Qt::PlainText);  // a person's name and words, never markup
  row->addWidget(text, 1);
  auto* close = new QToolButton(tile);
  close->setObjectName(QStringLiteral("chat-quote-cancel"));
  close->setToolTip(veko::tr(this, QStringLiteral("取消引用")));
  // The button shows only an icon, so its tooltip doubles as the name a screen reader gets.
  close->setAccessibleName(close->toolTip());
  close->setAutoRaise(true);
  close->setIcon(ui::glyphIcon(ui::Glyph::close, 20, palette.text()));
  connect(close, &QToolButton::clicked, this, [this] {
    if (_actions.cancelQuote) _actions.cancelQuote();
  });
  row->addWidget(close);
  return tile;
}

void ChatStrips::showQuoteText(int width) {
  auto* text = _strips.at(quoteSlot)->findChild<QLabel*>(QStringLiteral("chat-quote-text"));
  // One line shows: the quoted message's first line, of at most what a wide window holds, is elided.
  const QString shown =
      text->fontMetrics().elidedText(excerptText(*_quote, 400, 1), Qt::ElideRight, std::max(80, width - 120));
  if (text->text() != shown) text->setText(shown);
  // A screen reader is handed a block of the quoted words at most, as a bubble shows them.
  if (const QString said = excerptText(*_quote, kBlockLetters, kBlockLines); text->accessibleName() != said)
    text->setAccessibleName(said);
}

// Palette colours are fixed into icons, pixmaps and style sheets when a strip is built, so the
// strips are forgotten first and then shown again from the stored state. The setters receive
// references to the very fields they assign, so none may clear its field before reading its
// argument. The width is passed in because it is not stored.
void ChatStrips::restyle(int width) {
  _strips.forget();
  setPendingImage(_imageId, _sending);
  setTransfer(_transfer, _transferLabel);
  setPendingFile(_file, _removable);
  setAiMembers(_aiMembers);
  setQuote(_quote, width);
}

}  // namespace veko
