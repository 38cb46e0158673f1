/*
 * Shows and changes the follow relation with one person through a button, a dialog and a badge.
 * The button and the badge keep no copy of the relation: each asks the session again in its
 * follow() whenever Session::changed fires or the language changes. A click runs toggle(), which
 * first asks the user (the message dialog before following, a confirmation before unfollowing),
 * then marks the button busy, awaits the session's change and calls the owner's callback. Widgets
 * can go away during any of these waits, so toggle() checks a QPointer after each one before
 * touching the button.
 */
#include "app/ui/feed/follow_controls.h"

#include <QEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

// ---- button ----

FollowButton::FollowButton(Session* session, const QVariantMap& person, std::function<void()> changed, QWidget* parent)
    : QPushButton(parent), _session(session), _person(person), _changed(std::move(changed)) {
  setObjectName(QStringLiteral("follow-button"));
  setMinimumSize(88, 48);
  setCursor(Qt::PointingHandCursor);
  // toggle() is a coroutine that a plain slot can't await, so it is spawned here.
  connect(this, &QPushButton::clicked, this, [this] { spawn(toggle()); });
  if (_session) connect(_session, &Session::changed, this, [this] { follow(); });
  follow();
}

void FollowButton::changeEvent(QEvent* event) {
  QPushButton::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) follow();
}

// Derives label, variant and enabled state from `_busy` and the session. The order of the tests
// matters: busy comes first, so a session notification during a change can't bring back a normal
// label, and friend comes before follows, so a mutual relation isn't shown as one-sided. A null
// session gives the plain follow label.
void FollowButton::follow() {
  const QString id = _person.value(QStringLiteral("id")).toString();
  const bool follows = _session && _session->follows(id);
  QString label;
  if (_busy) {
    label = QStringLiteral("请稍候…");
  } else if (_session && _session->isFriend(id)) {
    label = QStringLiteral("互相关注");
  } else if (follows) {
    label = QStringLiteral("已关注");
  } else if (_session && _session->followedBy(id)) {
    label = QStringLiteral("回关");
  } else {
    label = QStringLiteral("关注");
  }
  setText(veko::tr(this, label));
  const QString variant = follows ? QStringLiteral("outlined") : QStringLiteral("filled");
  // This runs at every session notification, so the restyling is done only when the variant really
  // differs.
  if (property("variant").toString() != variant) {
    setProperty("variant", variant);
    ui::repolish(this);
  }
  setEnabled(!_busy);
}

QCoro::Task<void> FollowButton::toggle() {
  if (_busy || !_session) co_return;
  // The button may be deleted while a dialog or the request is pending; after each await `self` is
  // tested before any member is used.
  QPointer<FollowButton> self(this);
  Session* session = _session;
  const QString id = _person.value(QStringLiteral("id")).toString();
  const QString name = _person.value(QStringLiteral("name")).toString();
  const bool following = session->follows(id) || session->isFriend(id);
  std::optional<QString> message;
  if (!following) {
    auto asking = askFollowMessage(this, name, !session->demo());
    const std::optional<QString> answer = co_await asking;
    if (!answer || !self) co_return;
    // An empty answer means follow without a message, so `message` stays unset rather than holding
    // an empty string.
    if (!answer->isEmpty()) message = *answer;
  } else {
    const QString text =
        session->isFriend(id)
            ? veko::tr(this, QStringLiteral("取消关注后，你们将解除友人关系。聊天记录会保留，互相关注后可继续聊天。"))
            : veko::tr(this, QStringLiteral("不再关注{0}？"), {isolatedName(name)});
    auto asking = confirm(this, veko::tr(this, QStringLiteral("取消关注")), text);
    if (!co_await asking || !self) co_return;
  }
  // The button greys while the change runs; the keyboard waits for it to come back instead of moving on to
  // the next row of the list, which a screen reader would speak.
  ui::KeyboardHandover handover(this);
  // Set before follow(), which reads the flag to show the waiting label and disable the button.
  _busy = true;
  follow();
  auto changed = _changed;
  // A coroutine lambda's captures live in the lambda object, so `work` stays a named local until
  // the await below ends. The callback runs only after setFollowing has completed, and only if the
  // button still exists.
  auto work = [session, id, following, message, self, changed]() -> QCoro::Task<void> {
    auto setting = session->setFollowing(id, !following, message);
    co_await setting;
    if (self && changed) changed();
  };
  auto running = guarded(this, work);
  co_await running;
  // The callback may have rebuilt the list and deleted this button, hence another test before the
  // state is reset.
  if (!self) co_return;
  _busy = false;
  follow();
}

// ---- dialog ----

QCoro::Task<std::optional<QString>> askFollowMessage(QWidget* context, QString name, bool messageAllowed) {
  // `context` is used only before the dialog is awaited. Without a navigator the result is the
  // same as a cancel, so toggle() changes nothing.
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return std::nullopt;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(ui::DialogCard::message(
      veko::tr(context, QStringLiteral("可附一条端到端加密私信，对方会在世界页通知管理中收到。"))));
  auto* label = new QLabel(veko::tr(context, QStringLiteral("私信（可选）")), content);
  column->addWidget(label);
  auto* input = new QPlainTextEdit(content);
  input->setObjectName(QStringLiteral("follow-message-input"));
  input->setAccessibleName(label->text());
  input->setPlaceholderText(veko::tr(context, QStringLiteral("向对方打个招呼")));
  input->setTabChangesFocus(true);
  const int line = input->fontMetrics().lineSpacing();
  // Room for two to four lines: with a line spacing of 20 the height ranges from 56 to 96 pixels.
  input->setMinimumHeight(line * 2 + 16);
  input->setMaximumHeight(line * 4 + 16);
  input->setEnabled(messageAllowed);
  label->setBuddy(input);
  column->addWidget(input);
  auto* counter = new QLabel(QStringLiteral("0/%1").arg(kFollowMessageLimit), content);
  counter->setObjectName(QStringLiteral("follow-message-counter"));
  counter->setAlignment(Qt::AlignRight);
  ui::setScaledStyleSheet(
      counter,
      QStringLiteral("font-size:12px;color:%1;").arg(VekoPalette::of(context).mutedText().name(QColor::HexArgb)));
  column->addWidget(counter);
  if (!messageAllowed) {
    auto* demo = new QLabel(veko::tr(context, QStringLiteral("演示模式不发送加密私信")), content);
    demo->setObjectName(QStringLiteral("follow-demo-line"));
    ui::setScaledStyleSheet(
        demo,
        QStringLiteral("font-size:12px;color:%1;").arg(VekoPalette::of(context).mutedText().name(QColor::HexArgb)));
    column->addWidget(demo);
  }
  auto* card = new ui::DialogCard(veko::tr(context, QStringLiteral("关注{0}"), {isolatedName(name)}), content);
  card->setObjectName(QStringLiteral("follow-message-prompt"));
  card->addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  card->addAction(veko::tr(context, QStringLiteral("只关注")), QStringLiteral("text"), QVariant(QString()))
      ->setObjectName(QStringLiteral("follow-only"));
  auto* send = card->addAction(veko::tr(context, QStringLiteral("关注并发送")), QStringLiteral("filled"),
                               QVariant(QStringLiteral("send")));
  send->setObjectName(QStringLiteral("follow-and-send"));
  send->setEnabled(false);
  // Shared with the handler below, so the typed text can be read after the dialog ends without
  // going back to the input widget.
  auto text = std::make_shared<QString>();
  QObject::connect(input, &QPlainTextEdit::textChanged, input, [input, counter, send, text, messageAllowed] {
    QString value = input->toPlainText();
    if (value.size() > kFollowMessageLimit) {
      // Typed or pasted, the text stops at the limit (never inside a surrogate pair).
      int cut = kFollowMessageLimit;
      // The size counts UTF-16 units. For 305 units the cut is at 300, but if unit 299 is the
      // first half of a pair the cut moves to 299 and the whole character is dropped.
      if (value.at(cut - 1).isHighSurrogate()) --cut;
      value.truncate(cut);
      // Without the blocker setPlainText would emit textChanged and enter this handler again; the
      // counter and button are updated below from the shortened value. The cursor is then moved to
      // the end because setPlainText puts it at the start.
      const QSignalBlocker blocker(input);
      input->setPlainText(value);
      input->moveCursor(QTextCursor::End);
    }
    *text = value;
    counter->setText(QStringLiteral("%1/%2").arg(value.size()).arg(kFollowMessageLimit));
    send->setEnabled(messageAllowed && !value.trimmed().isEmpty());
  });
  auto showing = nav->showDialog(card);
  const std::optional<QVariant> result = co_await showing;
  // No result means no follow at all, unlike the empty string returned at the end, which means
  // follow without a message.
  if (!result) co_return std::nullopt;
  if (result->toString() == QLatin1String("send")) {
    const QString message = text->trimmed();
    if (messageAllowed && !message.isEmpty()) co_return message;
  }
  co_return QString();
}

// ---- badge ----

FollowBadge::FollowBadge(Session* session, const QVariantMap& author, QWidget* parent)
    : QLabel(parent), _session(session), _id(author.value(QStringLiteral("id")).toString()) {
  setObjectName(QStringLiteral("post-follow-badge"));
  if (_session) connect(_session, &Session::changed, this, [this] { follow(); });
  follow();
}

void FollowBadge::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) follow();
}

// Picks the strongest relation that holds: mutual, then followed by the user, then following the
// user. With none, or without a session, the badge is hidden.
void FollowBadge::follow() {
  QString source;
  if (_session && _session->isFriend(_id)) {
    source = QStringLiteral("互相关注");
  } else if (_session && _session->follows(_id)) {
    source = QStringLiteral("已关注");
  } else if (_session && _session->followedBy(_id)) {
    source = QStringLiteral("关注了你");
  }
  // Stored before the text and geometry updates, since sizeHint() decides by it whether the badge
  // takes any space.
  _source = source;
  const VekoPalette palette = VekoPalette::of(this);
  setText(source.isEmpty() ? QString() : veko::tr(this, source));
  ui::setScaledStyleSheet(
      this, QStringLiteral("QLabel{font-size:11px;color:%1;background:%2;border-radius:8px;padding:1px 6px;}")
                .arg(palette.accent().name(QColor::HexArgb), palette.accentContainer().name(QColor::HexArgb)));
  setVisible(!source.isEmpty());
  updateGeometry();
}

QSize FollowBadge::sizeHint() const { return _source.isEmpty() ? QSize(0, 0) : QLabel::sizeHint(); }

}  // namespace veko
