/*
 * Assembles the full set of links that pages use to reach social features. socialLinks starts from
 * a copy of the root's hooks, so an entry set there wins, and fills the gaps with community and
 * follow defaults before the people, report, post and call wiring does the same. Each caller
 * receives its own set by value. With a null root nothing is filled and the set stays empty.
 */
#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_screen.h"
#include "app/ui/community/join_community.h"
#include "app/ui/feed/follow_controls.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"

namespace veko {

// The feed, profile, report, community and call families fill their links here as they are built;
// until then each stays empty and the controls that would use it are not shown.
SocialLinks socialLinks(SessionRootAdapter* root) {
  SocialLinks links = root ? root->hooks().social : SocialLinks{};
  if (root && !links.followButton) {
    Session* session = root->session();
    links.followButton = [session](const QVariantMap& person, std::function<void()> changed) -> QWidget* {
      return new FollowButton(session, person, std::move(changed));
    };
  }
  if (root && !links.openCommunity) {
    QPointer<SessionRootAdapter> owner(root);
    links.openCommunity = [owner](QWidget* from, const QVariantMap& chat) {
      auto* nav = from ? ui::Navigator::of(from) : nullptr;
      if (!owner || !nav) return;
      spawn(nav->push(new CommunityScreen(owner->session(), chat)));
    };
  }
  if (root && !links.openCommunityMembers) {
    QPointer<SessionRootAdapter> owner(root);
    links.openCommunityMembers = [owner](QWidget* from, const QVariantMap& chat) {
      if (!owner) return;
      spawn(openCommunityMembers(from, owner->session(), chat));
    };
  }
  if (root && !links.requestJoinCommunity) {
    QPointer<SessionRootAdapter> owner(root);
    links.requestJoinCommunity = [owner](QWidget* from) {
      if (!owner) return;
      spawn(requestJoinCommunity(from, owner->session()));
    };
  }
  // These calls only store lambdas. The ones that need a complete set call socialLinks again when
  // they run, not while it is being built; calling it directly from one of these functions would
  // recurse without end.
  wirePeopleLinks(root, links);
  wireReportLinks(root, links);
  wirePostLinks(root, links);
  wireCallLinks(root, links);
  return links;
}

}  // namespace veko
