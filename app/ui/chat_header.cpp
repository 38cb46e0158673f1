#include "app/ui/chat_header.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

namespace {

QString surfaceCss(const QWidget* w) {
  return ui::buildVekoTheme(VekoPalette::of(w).dark()).surface.name(QColor::HexArgb);
}

void raiseWithShadow(QWidget* w) {
  auto* shadow = new QGraphicsDropShadowEffect(w);
  shadow->setBlurRadius(10);
  shadow->setOffset(0, 1);
  shadow->setColor(QColor(0, 0, 0, 50));
  w->setGraphicsEffect(shadow);
}

QToolButton* roundButton(QWidget* parent, const QString& key) {
  auto* button = new QToolButton(parent);
  button->setObjectName(key);
  button->setFixedSize(48, 48);
  button->setIconSize(QSize(22, 22));
  raiseWithShadow(button);
  return button;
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
  raiseWithShadow(_card);
  _cardRow = new QHBoxLayout(_card);
  _cardRow->setContentsMargins(9, 6, 18, 6);
  _cardRow->setSpacing(10);
  row->addWidget(_card, 1);
  _trailing = roundButton(this, QStringLiteral("chat-header-trailing"));
  connect(_trailing, &QToolButton::clicked, this, [this] {
    const bool actions = _trailing->property("actions").toBool();
    const auto& run = actions ? _actions.onActions : _actions.onVoiceCall;
    if (run) run();
  });
  row->addWidget(_trailing, 0, Qt::AlignVCenter);
  if (_input) connect(_input, &QTextDocument::contentsChanged, this, &FloatingChatHeader::followInput);
  rebuildCard();
}

void FloatingChatHeader::setChat(const QVariantMap& chat, const QVariantMap& person, ChatHeaderActions actions) {
  const bool same = chat == _chat && person == _person;
  _chat = chat;
  _person = person;
  _actions = std::move(actions);
  if (!same) {
    rebuildCard();
  } else {
    followInput();
  }
}

QString FloatingChatHeader::subtitle(const QObject* context, const QVariantMap& chat, const QVariantMap& person) {
  if (chat.value(QStringLiteral("kind")).toString() == QLatin1String("group")) {
    int count = 0;
    if (chat.contains(QStringLiteral("memberCount"))) {
      count = chat.value(QStringLiteral("memberCount")).toInt();
    } else {
      count = static_cast<int>(chat.value(QStringLiteral("members")).toList().size());
    }
    QString type = chat.value(QStringLiteral("typeLabel")).toString();
    if (type.isEmpty()) type = QStringLiteral("基础群组");
    return veko::tr(context, QStringLiteral("{0} 人 · {1}"), {count, veko::tr(context, type)});
  }
  const QString status = person.value(QStringLiteral("statusText")).toString().trimmed();
  return status.isEmpty() ? veko::tr(context, QStringLiteral("未设置状态")) : status;
}

void FloatingChatHeader::rebuildCard() {
  // The card's content is made anew as one piece, nested rows included.
  while (QLayoutItem* item = _cardRow->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  auto* inner = new QWidget(_card);
  inner->setObjectName(QStringLiteral("chat-header-content"));
  _cardRow->addWidget(inner);
  auto* innerRow = new QHBoxLayout(inner);
  innerRow->setContentsMargins(0, 0, 0, 0);
  innerRow->setSpacing(10);
  _dot = nullptr;
  const VekoPalette palette = VekoPalette::of(this);
  _card->setStyleSheet(QStringLiteral("#chat-header-card{background:%1;border-radius:30px;}").arg(surfaceCss(this)));
  const QString kind = _chat.value(QStringLiteral("kind")).toString();
  const bool group = kind == QLatin1String("group");
  _card->setToolTip(group ? veko::tr(this, QStringLiteral("群组资料")) : veko::tr(this, QStringLiteral("聊天资料")));
  _card->setAccessibleName(_card->toolTip());
  QWidget* avatar = group ? static_cast<QWidget*>(new GroupAvatar(_chat, _facts, 21, inner))
                          : new PersonAvatar(_person.isEmpty() ? _chat : _person, 21, _facts, inner);
  innerRow->addWidget(avatar, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(1);
  auto* nameRow = new QHBoxLayout();
  nameRow->setSpacing(6);
  auto* name = new QLabel(inner);
  name->setObjectName(QStringLiteral("chat-header-name"));
  // Chat names and status lines come from people, servers and models: shown as written, never as markup.
  name->setTextFormat(Qt::PlainText);
  QFont bold = name->font();
  bold.setBold(true);
  bold.setPixelSize(16);
  name->setFont(bold);
  const QString title = _chat.value(QStringLiteral("name")).toString();
  name->setText(name->fontMetrics().elidedText(title, Qt::ElideRight, 420));
  name->setAccessibleName(title);
  nameRow->addWidget(name, 0);
  if (!group && kind != QLatin1String("ai")) {
    auto* dot = new PeerOnlineIndicator(_facts, _person.value(QStringLiteral("id")).toString(), inner);
    _dot = dot;
    nameRow->addWidget(dot, 0, Qt::AlignVCenter);
  }
  nameRow->addStretch(1);
  texts->addLayout(nameRow);
  auto* sub = new QLabel(subtitle(this, _chat, _person), inner);
  sub->setObjectName(QStringLiteral("chat-header-subtitle"));
  sub->setTextFormat(Qt::PlainText);
  sub->setStyleSheet(QStringLiteral("font-size:12px;color:%1;").arg(palette.mutedText().name(QColor::HexArgb)));
  texts->addWidget(sub);
  innerRow->addLayout(texts, 1);
  if (_chat.value(QStringLiteral("muted")).toBool()) {
    auto* muted = new QLabel(inner);
    muted->setObjectName(QStringLiteral("chat-header-muted"));
    muted->setPixmap(chatIcon(ChatIcon::bellOff, 18, palette.mutedText()).pixmap(18, 18));
    muted->setAccessibleName(veko::tr(this, QStringLiteral("消息免打扰")));
    innerRow->addWidget(muted, 0, Qt::AlignVCenter);
  }
  const QString surface = surfaceCss(this);
  for (QToolButton* button : {_back, _trailing}) {
    button->setStyleSheet(QStringLiteral("QToolButton{background:%1;border:1px solid %2;border-radius:24px;}")
                              .arg(surface, palette.line().name(QColor::HexArgb)));
  }
  _back->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 22, palette.text()));
  _back->setToolTip(veko::tr(this, QStringLiteral("返回")));
  _back->setAccessibleName(_back->toolTip());
  followInput();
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
  _trailing->setEnabled(static_cast<bool>(run));
  const QColor colour = run ? palette.text() : palette.mutedText();
  _trailing->setIcon(actions ? chatIcon(ChatIcon::plus, 22, colour) : chatIcon(ChatIcon::phone, 22, colour));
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
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) rebuildCard();
}

}  // namespace veko
