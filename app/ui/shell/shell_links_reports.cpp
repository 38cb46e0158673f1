#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/reports/moderation.h"
#include "app/ui/reports/notification_center.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/social_notification_button.h"

namespace veko {

namespace {

// A free coroutine, so that nothing it uses lives in the link's closure (the link may be copied and
// dropped while the form is open).
QCoro::Task<void> reportFrom(QPointer<Session> session, QPointer<QWidget> from, QString type, QString targetId) {
  if (!session || !from) co_return;
  std::optional<QString> target;
  if (!targetId.isEmpty()) target = targetId;
  auto opening = openReport(from, session, type.isEmpty() ? QStringLiteral("user") : type, target);
  co_await opening;
}

QCoro::Task<void> warnFrom(QPointer<Session> session, QPointer<QWidget> from, QString postId) {
  if (!session || !from) co_return;
  auto warning = warnPost(from, session, postId);
  co_await warning;
}

// The bell; pressing it opens the center with the links of the moment, so that pages of families
// wired after this one (post detail, profiles) are reachable from it.
QWidget* notificationBell(QPointer<SessionRootAdapter> owner, ShellFacts* facts) {
  auto* bell = new SocialNotificationButton(owner ? owner->session() : nullptr, {});
  QPointer<SocialNotificationButton> button(bell);
  QObject::connect(bell, &QToolButton::clicked, bell, [owner, button, facts] {
    auto* nav = button ? ui::Navigator::of(button) : nullptr;
    if (!owner || !nav) return;
    spawn(nav->push(new NotificationCenterScreen(owner->session(), socialLinks(owner), facts)));
  });
  return bell;
}

}  // namespace

// The report form, the moderator's warning and the notification center, for every family that
// offers them.
void wireReportLinks(SessionRootAdapter* root, SocialLinks& links) {
  if (!root) return;
  QPointer<Session> session(root->session());
  if (!links.openReport) {
    links.openReport = [session](QWidget* from, QString type, QString targetId) {
      return reportFrom(session, from, std::move(type), std::move(targetId));
    };
  }
  if (!links.notificationButton) {
    QPointer<SessionRootAdapter> owner(root);
    links.notificationButton = [owner]() -> QWidget* { return notificationBell(owner, nullptr); };
  }
  if (!links.warnPost) {
    links.warnPost = [session](QWidget* from, QVariantMap post) {
      return warnFrom(session, from, post.value(QStringLiteral("id")).toString());
    };
  }
}

void wireReports(ShellWiring& wiring, ShellScreens& screens) {
  if (!wiring.root || screens.notificationButton) return;
  QPointer<SessionRootAdapter> owner(wiring.root);
  screens.notificationButton = [owner](ShellFacts* facts) -> QWidget* { return notificationBell(owner, facts); };
}

}  // namespace veko
