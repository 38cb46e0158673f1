#include "app/core/session/session.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"

namespace veko {

void wirePostLinks(SessionRootAdapter* root, SocialLinks& links) {
  if (!root) return;
  QPointer<SessionRootAdapter> owner(root);
  if (!links.openPostDetail) {
    links.openPostDetail = [owner](QWidget* from, QVariantMap post, bool focusReply) -> QCoro::Task<void> {
      if (!owner) co_return;
      Session* session = owner->session();
      // The page's own links: the same every family gets, this one included.
      const SocialLinks all = socialLinks(owner);
      auto opening = openPostDetail(from, session, sessionFacts(session), all, post, focusReply);
      co_await opening;
    };
  }
}

}  // namespace veko
