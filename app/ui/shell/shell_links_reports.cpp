#include "app/core/session/session.h"
#include "app/ui/reports/moderation.h"
#include "app/ui/reports/report_form.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"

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
  if (!links.warnPost) {
    links.warnPost = [session](QWidget* from, QVariantMap post) {
      return warnFrom(session, from, post.value(QStringLiteral("id")).toString());
    };
  }
}

}  // namespace veko
