#include "app/core/session/session.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/feed/post_forward.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"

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
      // Facts of the page's own, let go after the page.
      ShellFacts* facts = sessionFacts(session);
      auto opening = openPostDetail(from, session, facts, all, post, focusReply);
      co_await opening;
      facts->deleteLater();
    };
  }
  if (!links.forwardPost) {
    links.forwardPost = [owner](QWidget* from, QVariantMap post) -> QCoro::Task<void> {
      if (!owner) co_return;
      Session* session = owner->session();
      ShellFacts* facts = sessionFacts(session);
      auto forwarding = forwardPost(from, session, facts, post);
      co_await forwarding;
      facts->deleteLater();
    };
  }
}

}  // namespace veko
