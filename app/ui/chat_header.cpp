#include "app/ui/chat_header.h"

#include <QCache>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/core/base/json_count.h"
#include "app/core/services/translation.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {

QString surfaceCss(const QWidget* w) {
  return ui::buildVekoTheme(VekoPalette::of(w).dark()).surface.name(QColor::HexArgb);
}

// The soft shadow under the header's raised parts (the two round buttons and the card, each a pill): a
// little below them, its blur reaching kHeaderShadowReach pixels beyond their edges.
constexpr int kHeaderShadowReach = 10;
constexpr double kHeaderShadowSigma = 2.4;
constexpr QPoint kHeaderShadowOffset(0, 1);
const QColor kHeaderShadowColour(0, 0, 0, 50);

// The blurred alpha of `mask`, a Gaussian of `sigma` device pixels run along its rows and then its columns.
std::vector<float> headerShadowBlur(const QImage& mask, double sigma) {
  const int w = mask.width();
  const int h = mask.height();
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel(2 * r + 1);
  float sum = 0;
  for (int i = -r; i <= r; ++i) sum += kernel[i + r] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
  for (float& k : kernel) k /= sum;
  std::vector<float> alpha(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(mask.constScanLine(y));
    for (int x = 0; x < w; ++x) alpha[static_cast<size_t>(y) * w + x] = qAlpha(line[x]) / 255.0f;
  }
  std::vector<float> across(alpha.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float v = 0;
      for (int i = std::max(-r, -x); i <= std::min(r, w - 1 - x); ++i)
        v += kernel[i + r] * alpha[static_cast<size_t>(y) * w + x + i];
      across[static_cast<size_t>(y) * w + x] = v;
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float v = 0;
      for (int i = std::max(-r, -y); i <= std::min(r, h - 1 - y); ++i)
        v += kernel[i + r] * across[static_cast<size_t>(y + i) * w + x];
      alpha[static_cast<size_t>(y) * w + x] = v;
    }
  }
  return alpha;
}

// The shadow of a pill of `size` in `colour`, kept by size, colour and pixel ratio: a shadow effect on each
// part blurred it again in every frame that painted under the header (every scrolled frame of a chat), and
// making it took about a quarter of opening one. Its top left lies kHeaderShadowReach pixels above and left
// of the part's.
QImage headerShadow(QSize size, const QColor& colour, qreal ratio) {
  static QCache<QString, QImage> kept(4096);  // kilobytes: a few window widths of cards
  const QString key = QStringLiteral("%1x%2/%3/%4").arg(size.width()).arg(size.height()).arg(colour.rgba()).arg(ratio);
  if (const QImage* found = kept.object(key)) return *found;
  const QSize room = size + QSize(2 * kHeaderShadowReach, 2 * kHeaderShadowReach);
  QImage mask(room * ratio, QImage::Format_ARGB32_Premultiplied);
  mask.fill(Qt::transparent);
  {
    QPainter p(&mask);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(ratio, ratio);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    const double round = std::min(size.width(), size.height()) / 2.0;
    p.drawRoundedRect(QRectF(QPointF(kHeaderShadowReach, kHeaderShadowReach), QSizeF(size)), round, round);
  }
  const std::vector<float> alpha = headerShadowBlur(mask, kHeaderShadowSigma * ratio);
  QImage shadow(mask.size(), QImage::Format_ARGB32_Premultiplied);
  for (int y = 0; y < shadow.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(shadow.scanLine(y));
    for (int x = 0; x < shadow.width(); ++x) {
      const int a = qRound(alpha[static_cast<size_t>(y) * shadow.width() + x] * colour.alpha());
      line[x] = qPremultiply(qRgba(colour.red(), colour.green(), colour.blue(), std::clamp(a, 0, 255)));
    }
  }
  shadow.setDevicePixelRatio(ratio);
  kept.insert(key, new QImage(shadow), std::max<qsizetype>(1, shadow.sizeInBytes() / 1024));
  return shadow;
}

QToolButton* roundButton(QWidget* parent, const QString& key) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setFixedSize(48, 48);
  button->setIconSize(QSize(22, 22));
  return button;
}

// Takes a part out of the card; it goes once the events under way are done with it.
void drop(QLayout* layout, QWidget* part) {
  if (!part) return;
  layout->removeWidget(part);
  part->hide();
  part->deleteLater();
}

}  // namespace

FloatingChatHeader::FloatingChatHeader(ShellFacts* facts, const QVariantMap& chat, const QVariantMap& person,
                                       QTextDocument* input, ChatHeaderActions actions, QWidget* parent)
    : QWidget(parent), _facts(facts), _chat(chat), _person(person), _input(input), _actions(std::move(actions)) {
  setObjectName(QStringLiteral("floating-chat-header"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _back = roundButton(this, QStringLiteral("chat-header-back"));
  connect(_back, &QToolButton::clicked, this, [this] {
    if (_actions.onBack) {
      _actions.onBack();
    } else if (auto* nav = ui::Navigator::of(this)) {
      nav->maybePop();
    }
  });
  row->addWidget(_back, 0, Qt::AlignVCenter);
  _card = new QWidget(this);
  _card->setObjectName(QStringLiteral("chat-header-card"));
  _card->setAttribute(Qt::WA_StyledBackground);
  _card->setCursor(Qt::PointingHandCursor);
  _card->setFixedHeight(60);
  _card->installEventFilter(this);
  // The details are reached from the keyboard and by a screen reader's press too, not by the mouse alone.
  ui::makePressable(_card, [this] {
    if (_actions.onDetails) _actions.onDetails();
  });
  auto* cardRow = new QHBoxLayout(_card);
  cardRow->setContentsMargins(9, 6, 18, 6);
  cardRow->setSpacing(10);
  buildCard();
  row->addWidget(_card, 1);
  _trailing = roundButton(this, QStringLiteral("chat-header-trailing"));
  connect(_trailing, &QToolButton::clicked, this, [this] {
    const bool actions = _trailing->property("actions").toBool();
    const auto& run = actions ? _actions.onActions : _actions.onVoiceCall;
    if (run) run();
  });
  row->addWidget(_trailing, 0, Qt::AlignVCenter);
  if (_input) connect(_input, &QTextDocument::contentsChanged, this, &FloatingChatHeader::followInput);
  restyle();
  showChat(true);
}

void FloatingChatHeader::setChat(const QVariantMap& chat, const QVariantMap& person, ChatHeaderActions actions) {
  _chat = chat;
  _person = person;
  _actions = std::move(actions);
  showChat(false);
}

QString FloatingChatHeader::subtitle(const QObject* context, const QVariantMap& chat, const QVariantMap& person) {
  if (chat.value(QStringLiteral("kind")).toString() == QLatin1String("group")) {
    qint64 count = 0;
    if (chat.contains(QStringLiteral("memberCount"))) {
      count = jsonCount(chat.value(QStringLiteral("memberCount")));
    } else {
      count = static_cast<int>(chat.value(QStringLiteral("members")).toList().size());
    }
    QString type = shownName(chat.value(QStringLiteral("typeLabel")).toString());
    if (type.isEmpty()) type = QStringLiteral("基础群组");
    return veko::tr(context, QStringLiteral("{0} 人 · {1}"), {count, veko::tr(context, type)});
  }
  const QString status = shownStatus(person.value(QStringLiteral("statusText")).toString().trimmed());
  return status.isEmpty() ? veko::tr(context, QStringLiteral("未设置状态")) : status;
}

void FloatingChatHeader::buildCard() {
  auto* inner = new QWidget(_card);
  inner->setObjectName(QStringLiteral("chat-header-content"));
  _card->layout()->addWidget(inner);
  _innerRow = new QHBoxLayout(inner);
  _innerRow->setContentsMargins(0, 0, 0, 0);
  _innerRow->setSpacing(10);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  _nameRow = new QHBoxLayout();
  _nameRow->setSpacing(6);
  _name = new QLabel(inner);
  _name->setObjectName(QStringLiteral("chat-header-name"));
  // Chat names and status lines come from people, servers and models: shown as written, never as markup.
  _name->setTextFormat(Qt::PlainText);
  QFont bold = _name->font();
  bold.setBold(true);
  bold.setPixelSize(16);
  _name->setFont(bold);
  _nameRow->addWidget(_name, 0);
  _nameRow->addStretch(1);
  texts->addLayout(_nameRow);
  _subtitle = new QLabel(inner);
  _subtitle->setObjectName(QStringLiteral("chat-header-subtitle"));
  _subtitle->setTextFormat(Qt::PlainText);
  texts->addWidget(_subtitle);
  _innerRow->addLayout(texts, 1);
}

void FloatingChatHeader::showChat(bool anew) {
  const QString kind = _chat.value(QStringLiteral("kind")).toString();
  const bool group = kind == QLatin1String("group");
  _card->setToolTip(group ? veko::tr(this, QStringLiteral("群组资料")) : veko::tr(this, QStringLiteral("聊天资料")));
  _card->setAccessibleName(_card->toolTip());
  if (anew) {
    // The avatar, the dot and the muted mark read the palette and the language as they are made.
    drop(_innerRow, _avatar);
    drop(_nameRow, _dot);
    drop(_innerRow, _muted);
    _avatar = _dot = _muted = nullptr;
    _peer.reset();
  }
  setAvatar(group || _person.isEmpty() ? _chat : _person, group);
  setTitle(shownName(_chat.value(QStringLiteral("name")).toString()));
  setPeer(!group && kind != QLatin1String("ai") ? std::optional<QString>(_person.value(QStringLiteral("id")).toString())
                                                : std::nullopt);
  setSubtitle(subtitle(this, _chat, _person));
  setMuted(_chat.value(QStringLiteral("muted")).toBool());
  followInput();
}

void FloatingChatHeader::setTitle(const QString& title) {
  if (title == _title) return;
  _title = title;
  _name->setText(_name->fontMetrics().elidedText(title, Qt::ElideRight, 420));
  _name->setAccessibleName(title);
}

void FloatingChatHeader::setSubtitle(const QString& subtitle) {
  if (subtitle != _subtitle->text()) _subtitle->setText(subtitle);
}

void FloatingChatHeader::setAvatar(const QVariantMap& who, bool group) {
  // The avatars read only the name and the picture (a group without a picture key shows its icon).
  QVariantMap facts;
  for (const QString& key : {QStringLiteral("name"), QStringLiteral("avatarImageId")}) {
    if (who.contains(key)) facts.insert(key, who.value(key));
  }
  if (_avatar && facts == _avatarFacts && group == _groupAvatar) return;
  _avatarFacts = facts;
  _groupAvatar = group;
  QWidget* inner = _name->parentWidget();
  drop(_innerRow, _avatar);
  _avatar = group ? static_cast<QWidget*>(new GroupAvatar(facts, _facts, 21, inner))
                  : new PersonAvatar(facts, 21, _facts, inner);
  _innerRow->insertWidget(0, _avatar, 0, Qt::AlignVCenter);
}

void FloatingChatHeader::setPeer(const std::optional<QString>& userId) {
  if (userId == _peer && (_dot != nullptr) == userId.has_value()) return;
  _peer = userId;
  drop(_nameRow, _dot);
  _dot = nullptr;
  if (!userId) return;
  _dot = new PeerOnlineIndicator(_facts, *userId, _name->parentWidget());
  _nameRow->insertWidget(1, _dot, 0, Qt::AlignVCenter);
}

void FloatingChatHeader::setMuted(bool muted) {
  if (muted == (_muted != nullptr)) return;
  if (!muted) {
    drop(_innerRow, _muted);
    _muted = nullptr;
    return;
  }
  _muted = new QLabel(_name->parentWidget());
  _muted->setObjectName(QStringLiteral("chat-header-muted"));
  _muted->setPixmap(chatIcon(ChatIcon::bellOff, 18, VekoPalette::of(this).mutedText()).pixmap(18, 18));
  _muted->setAccessibleName(veko::tr(this, QStringLiteral("消息免打扰")));
  _innerRow->addWidget(_muted, 0, Qt::AlignVCenter);
}

void FloatingChatHeader::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  const QString surface = surfaceCss(this);
  _card->setStyleSheet(QStringLiteral("#chat-header-card{background:%1;border-radius:30px;}").arg(surface));
  ui::setScaledStyleSheet(_subtitle,
                          QStringLiteral("font-size:12px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
  for (QToolButton* button : {_back, _trailing}) {
    button->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:1px solid %2;border-radius:24px;}")
                              .arg(surface, palette.line().name(QColor::HexArgb)));
  }
  _back->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 22, palette.text()));
  _back->setToolTip(veko::tr(this, QStringLiteral("返回")));
  _back->setAccessibleName(_back->toolTip());
}

void FloatingChatHeader::followInput() {
  const VekoPalette palette = VekoPalette::of(this);
  const bool group = _chat.value(QStringLiteral("kind")).toString() == QLatin1String("group");
  const bool typed = _input && !_input->isEmpty();
  // Without a way to call, the round button keeps the chat functions rather than a call that cannot start.
  const bool actions = group || typed || !_actions.onVoiceCall;
  const auto& run = actions ? _actions.onActions : _actions.onVoiceCall;
  _trailing->setProperty("actions", actions);
  _trailing->setObjectName(actions ? QStringLiteral("chat-header-actions") : QStringLiteral("chat-header-call"));
  _trailing->setToolTip(actions ? veko::tr(this, QStringLiteral("聊天功能"))
                                : veko::tr(this, QStringLiteral("语音通话")));
  _trailing->setAccessibleName(_trailing->toolTip());
  // Off while the chat is busy (a picture being chosen from its functions): the keyboard waits for it.
  _held.setEnabled(_trailing, static_cast<bool>(run));
  const QColor colour = run ? palette.text() : palette.mutedText();
  _trailing->setIcon(actions ? chatIcon(ChatIcon::plus, 22, colour) : chatIcon(ChatIcon::phone, 22, colour));
}

void FloatingChatHeader::paintEvent(QPaintEvent*) {
  // The raised parts' shadows, under the parts (they paint after their parent) and within the header's own
  // rectangle, as the parts' shadow effects were.
  QPainter p(this);
  const QPoint back(kHeaderShadowReach, kHeaderShadowReach);
  for (QWidget* part : {static_cast<QWidget*>(_back), _card, static_cast<QWidget*>(_trailing)}) {
    if (part->isHidden()) continue;
    p.drawImage(part->geometry().topLeft() + kHeaderShadowOffset - back,
                headerShadow(part->size(), kHeaderShadowColour, devicePixelRatioF()));
  }
}

bool FloatingChatHeader::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _card && event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton && _card->rect().contains(mouse->position().toPoint()) && _actions.onDetails)
      _actions.onDetails();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void FloatingChatHeader::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) {
    restyle();
    showChat(true);
  }
}

}  // namespace veko
