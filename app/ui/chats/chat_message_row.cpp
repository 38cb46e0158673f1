#include "app/ui/chats/chat_message_row.h"

#include <QJsonArray>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/core/services/translation.h"
#include "app/ui/chat_bubble.h"
#include "app/ui/chat_panels.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

namespace {

constexpr int kAvatarBox = 48;
constexpr int kGap = 10;
constexpr int kBelow = 18;
// Letters of a quoted message looked at: its two lines hold far fewer.
constexpr int kQuoteLetters = 200;

// A label that runs an action when clicked.
class TapLabel : public QLabel {
 public:
  TapLabel(const QString& text, std::function<void()> onTap, QWidget* parent)
      : QLabel(parent), _onTap(std::move(onTap)) {
    setCursor(Qt::PointingHandCursor);
    // What a click follows the keyboard follows too; pressable before the text, whose setting reads it.
    if (_onTap) ui::makePressable(this, _onTap);
    setText(text);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _onTap) {
      _onTap();
      return;
    }
    QLabel::mouseReleaseEvent(event);
  }

 private:
  std::function<void()> _onTap;
};

}  // namespace

MessageRow::MessageRow(MessageRowParts parts, ShellFacts* facts, QWidget* parent)
    : QWidget(parent), _parts(std::move(parts)) {
  const QJsonObject& m = _parts.message;
  const QString id = m.value(QLatin1String("id")).toString();
  setObjectName(QStringLiteral("message-row-") + id);
  const VekoPalette palette = VekoPalette::of(parent ? parent : this);
  // The bubble's own sizes follow the font size setting like the rest of the window.
  const double scale = facts ? facts->textScale() : 1.0;
  const auto px = [scale](int size) { return QString::number(std::lround(size * scale)); };
  if (m.value(QLatin1String("decrypted")) == QJsonValue(false)) {
    _placeholder = new QLabel(veko::tr(this, QStringLiteral("加密消息 · 本机暂时无法读取")), this);
    _placeholder->setObjectName(QStringLiteral("message-unreadable"));
    _placeholder->setAlignment(Qt::AlignCenter);
    _placeholder->setStyleSheet(QStringLiteral("font-size:%1px;color:%2;").arg(px(12), css(palette.mutedText())));
    ensurePolished();
    return;
  }
  if (_parts.time) {
    _time = new QLabel(_parts.timeText, this);
    _time->setObjectName(QStringLiteral("message-time"));
    _time->setAlignment(Qt::AlignCenter);
    _time->setStyleSheet(QStringLiteral("font-size:%1px;color:%2;").arg(px(10), css(palette.mutedText())));
  }
  const QVariantMap sender = m.value(QLatin1String("sender")).toObject().toVariantMap();
  _avatarBox = new QWidget(this);
  auto* avatarLayout = new QVBoxLayout(_avatarBox);
  avatarLayout->setContentsMargins(0, 0, 0, 0);
  auto* avatar = new PersonAvatar(_parts.mine ? _parts.user : sender, 10, facts, _avatarBox);
  avatarLayout->addWidget(avatar, 0, Qt::AlignCenter);
  if (!_parts.mine && _parts.onSender) {
    avatar->setCursor(Qt::PointingHandCursor);
    auto* tap = new TapLabel(QString(), _parts.onSender, _avatarBox);
    tap->setGeometry(0, 0, kAvatarBox, kAvatarBox);
    tap->setAccessibleName(PersonAvatar::nameOf(sender));
    tap->raise();
    // The sender's profile is open to the keyboard and a screen reader as to the mouse.
    ui::makePressable(tap, _parts.onSender);
  }
  if (_parts.group && !_parts.mine) {
    _name = new QLabel(shownName(sender.value(QStringLiteral("name")).toString()), this);
    _name->setObjectName(QStringLiteral("message-sender"));
    // Names and quoted bodies are people's own text: shown as written, never as markup.
    _name->setTextFormat(Qt::PlainText);
    _name->setStyleSheet(QStringLiteral("font-size:%1px;color:%2;").arg(px(10), css(palette.mutedText())));
  }
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const QColor textColour = _parts.mine ? palette.onAccent() : palette.text();
  if (_parts.mentionsMe) {
    auto* mention = new QLabel(veko::tr(this, QStringLiteral("@提到我")), content);
    mention->setObjectName(QStringLiteral("message-mentions-me"));
    mention->setStyleSheet(QStringLiteral("font-weight:bold;color:%1;").arg(css(textColour)));
    column->addWidget(mention);
  }
  if (!_parts.quote.isEmpty()) {
    // Two lines of the quoted message show: more letters than those could hold are never laid out.
    auto* quote =
        new TapLabel(QStringLiteral("↪ ") + excerptText(_parts.quote, kQuoteLetters, 2), _parts.onQuote, content);
    quote->setObjectName(QStringLiteral("message-quote"));
    quote->setTextFormat(Qt::PlainText);
    quote->setWordWrap(true);
    ui::capLines(quote, 2, 2);
    quote->setAccessibleName(quote->text());
    QColor accent = _parts.mine ? palette.onAccentMuted() : palette.accent();
    quote->setStyleSheet(QStringLiteral("color:%1;").arg(css(accent)));
    column->addWidget(quote);
  }
  if (m.value(QLatin1String("isSharedPost")).toBool()) {
    std::function<void()> openPost;
    if (m.value(QLatin1String("sharedPost")).isObject()) openPost = _parts.onOpenPost;
    column->addWidget(new SharedPostCard(m.toVariantMap(), _parts.mine, openPost, content));
  }
  const QString imageId = m.value(QLatin1String("imageId")).toString();
  if (!imageId.isEmpty()) {
    auto* photo =
        new RemotePhoto(facts, imageId, _parts.chatId, 180, RemotePhoto::Fit::cover, _parts.onOpenImage, content);
    photo->setObjectName(QStringLiteral("message-image"));
    photo->setAccessibleName(_parts.chatName);
    photo->setFixedSize(210, 180);
    column->addWidget(photo);
  }
  if (m.value(QLatin1String("file")).isObject()) {
    const QJsonObject file = m.value(QLatin1String("file")).toObject();
    auto download = _parts.onDownload;
    auto* card = new ChatFileCard(
        file, _parts.mine, false,
        [download, file] {
          if (download) download(file);
        },
        {}, content);
    card->setFixedWidth(240);
    column->addWidget(card);
  }
  if (!m.value(QLatin1String("isSharedPost")).toBool() && !MessageRow::text().isEmpty()) {
    // What is laid out has every letter bounded (one letter of joined emoji would hold up the chat); the
    // text as sent is what is copied. A screen reader reads what is shown (showBlocks names the label).
    const QString body = m.value(QLatin1String("body")).toString();
    const bool hidden = body == QStringLiteral("[图片]") ||
                        (m.value(QLatin1String("file")).isObject() &&
                         body == QStringLiteral("[文件] ") +
                                     m.value(QLatin1String("file")).toObject().value(QLatin1String("name")).toString());
    if (!hidden) {
      auto* label = new QLabel(content);
      label->setObjectName(QStringLiteral("message-body"));
      label->setTextFormat(Qt::RichText);
      label->setWordWrap(true);
      label->setStyleSheet(QStringLiteral("font-size:%1px;color:%2;").arg(px(15), css(textColour)));
      column->addWidget(label);
      _body = label;
      // A long message shows its first block; the rest comes a block at a time when asked for, so what
      // another account sends costs what its shown part costs.
      _more = new TapLabel(
          veko::tr(this, QStringLiteral("展开更多")), [this] { showBlocks(_blocks + 1); }, content);
      _more->setObjectName(QStringLiteral("message-more"));
      _more->setAccessibleName(_more->text());
      _more->setStyleSheet(QStringLiteral("font-size:%1px;color:%2;text-decoration:underline;")
                               .arg(px(13), css(_parts.mine ? palette.onAccentMuted() : palette.accent())));
      column->addWidget(_more);
      showBlocks(1);
    }
  }
  _bubble = new TailedBubble(_parts.mine, content, _parts.onMenu, this);
  // A screen reader meets the message as a sighted reader does: who, what, when.
  const QString name = (_parts.mine ? _parts.user : sender).value(QStringLiteral("name")).toString();
  const QString who = name.isEmpty() ? QString() : isolatedName(name);
  QStringList spoken;
  // The words as the bubble first shows them: a screen reader is handed what a reader sees, never a text
  // of any length another account sent.
  const QString said = excerptText(m.value(QLatin1String("body")).toString(), kBlockLetters, kBlockLines);
  for (const QString& part : {who, said, _parts.timeText})
    if (!part.isEmpty()) spoken << part;
  _bubble->setAccessibleName(spoken.join(spokenComma(this)));
  // Style sheet fonts apply when polished; measure with them, since the result is kept.
  ensurePolished();
}

void MessageRow::showBlocks(int blocks) {
  if (!_body) return;
  const QString body = text();
  bool cut = false;
  const QString shown = excerptText(body, kBlockLetters * blocks, kBlockLines * blocks, &cut);
  _blocks = blocks;
  // What the bubble measures its width by: the part shown, never the text as sent.
  _body->setProperty("plainText", shown);
  _body->setAccessibleName(shown);
  _body->setText(lineSpacedHtml(shown, 160));
  _more->setVisible(cut);
  _laidOutWidth = -1;
  updateGeometry();
}

QString MessageRow::text() const { return _parts.message.value(QLatin1String("body")).toString(); }

MessageRow::Geometry MessageRow::layoutFor(int width) const {
  if (width == _laidOutWidth) return _laidOut;
  Geometry g;
  if (_placeholder) {
    const int h = _placeholder->sizeHint().height();
    g.time = QRect(0, 0, width, h);
    g.height = h + 12;
    _laidOutWidth = width;
    _laidOut = g;
    return g;
  }
  int y = 0;
  if (_time) {
    y += 5;
    g.time = QRect(0, y, width, _time->sizeHint().height());
    y += g.time.height() + 18;
  }
  const int top = y;
  const int maxBubble = std::max(kAvatarBox, static_cast<int>(width * kBubbleShare));
  const int room = std::max(kAvatarBox, width - kAvatarBox - kGap - 8);
  const int bubbleWidth = _bubble->widthFor(std::min(maxBubble, room));
  const int bubbleHeight = _bubble->heightForWidth(bubbleWidth);
  int contentTop = top;
  int nameHeight = 0;
  if (_name) {
    nameHeight = _name->sizeHint().height();
    contentTop += nameHeight + 5;
  }
  if (_parts.mine) {
    g.avatar = QRect(width - 8 - kAvatarBox, top, kAvatarBox, kAvatarBox);
    g.bubble = QRect(g.avatar.left() - kGap - bubbleWidth, contentTop, bubbleWidth, bubbleHeight);
  } else {
    g.avatar = QRect(8, top, kAvatarBox, kAvatarBox);
    const int left = g.avatar.right() + 1 + kGap;
    if (_name) g.name = QRect(left + TailedBubble::kTailOutside, top, bubbleWidth + 60, nameHeight);
    g.bubble = QRect(left, contentTop, bubbleWidth, bubbleHeight);
  }
  g.height = std::max(g.avatar.bottom(), g.bubble.bottom()) + 1 + kBelow;
  _laidOutWidth = width;
  _laidOut = g;
  return g;
}

int MessageRow::heightForWidth(int width) const { return layoutFor(width).height; }

void MessageRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

bool MessageRow::event(QEvent* event) {
  const QEvent::Type type = event->type();
  // The places were measured with the parts' fonts of then: a new font or style, or a part whose size
  // changed (it asks its parent, which has no layout, to lay it out again), measures them anew, and the
  // list holding the row hears of its new height.
  if (type == QEvent::FontChange || type == QEvent::StyleChange) {
    // The parts take the new font after the row: they are measured when asked next.
    _laidOutWidth = -1;
    updateGeometry();
  } else if (type == QEvent::LayoutRequest) {
    const int before = _laidOutWidth >= 0 ? _laidOut.height : -1;
    _laidOutWidth = -1;
    place();
    if (_laidOut.height != before) updateGeometry();
  }
  return QWidget::event(event);
}

void MessageRow::place() {
  const Geometry g = layoutFor(width());
  if (_placeholder) {
    _placeholder->setGeometry(g.time);
    return;
  }
  if (_time) _time->setGeometry(g.time);
  _avatarBox->setGeometry(g.avatar);
  if (_name) _name->setGeometry(g.name);
  _bubble->setGeometry(g.bubble);
}

}  // namespace veko
