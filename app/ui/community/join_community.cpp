/*
 * Asks for an invite code in a dialog and sends it as a request to join a group. The coroutine
 * builds the form, waits for the dialog's answer, then posts the trimmed code through the session
 * and confirms with a toast. The page and the session are held through QPointers, since either may
 * be gone by the time the user answers.
 */
#include "app/ui/community/join_community.h"

#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"

namespace veko {

QCoro::Task<void> requestJoinCommunity(QWidget* context, Session* session) {
  QPointer<QWidget> page(context);
  QPointer<Session> owner(session);
  // A null context ends the same way as a page without a navigator: nothing is shown.
  auto* nav = context ? ui::Navigator::of(context) : nullptr;
  if (!nav) co_return;

  auto* form = new QWidget();
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  const QString label = veko::tr(context, QStringLiteral("管理员提供的邀请码"));
  auto* caption = new QLabel(label, form);
  caption->setProperty("role", "label");
  column->addWidget(caption);
  auto* row = new QHBoxLayout();
  auto* field = new QLineEdit(form);
  field->setObjectName(QStringLiteral("join-code"));
  // The field cuts longer input, pasted text included, at this length.
  field->setMaxLength(kInviteCodeLimit);
  field->setAccessibleName(label);
  caption->setBuddy(field);
  row->addWidget(field, 1);
  auto* counter = new QLabel(QStringLiteral("0/%1").arg(kInviteCodeLimit), form);
  counter->setObjectName(QStringLiteral("join-code-counter"));
  counter->setProperty("role", "muted");
  row->addWidget(counter);
  column->addLayout(row);
  // The counter shows the text as typed, spaces included, while the trimmed text is sent: "  abc
  // " counts as 7/43 and goes out as "abc". With the label as context object the connection ends
  // when the label is destroyed.
  QObject::connect(field, &QLineEdit::textChanged, counter, [counter](const QString& text) {
    counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kInviteCodeLimit));
  });

  auto* card = new ui::DialogCard(veko::tr(context, QStringLiteral("申请加入群组")), form);
  card->setObjectName(QStringLiteral("join-community-dialog"));
  card->setMinimumWidth(420);
  card->addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), QVariant(false));
  card->addAction(veko::tr(context, QStringLiteral("申请")), QStringLiteral("filled"), QVariant(true));
  field->setFocus();
  QPointer<QLineEdit> typed(field);
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  // The field lives inside the dialog's card, which may already be deleted when the coroutine
  // resumes, hence the QPointer.
  const QString code = typed ? typed->text().trimmed() : QString();
  // Cancelling, closing without an answer, or losing the page or the session all end here, before
  // anything is sent.
  if (!answer || !answer->toBool() || !page || !owner) co_return;

  std::function<QCoro::Task<void>()> action = [page, owner, code]() -> QCoro::Task<void> {
    if (!owner) co_return;
    // A QPointer only notices that the session is gone; the shared pointer keeps it alive until
    // the request has been answered.
    auto keep = owner->shared_from_this();
    // The body is a named local: the compiler cannot take a braced list inside a co_await expression.
    const QJsonObject body{{"code", code}};
    co_await keep->api(QStringLiteral("/communities/join"), QStringLiteral("POST"), body);
    if (page) toast(page, QStringLiteral("申请已提交，等待管理员批准"));
  };
  co_await guarded(page, action);
}

}  // namespace veko
