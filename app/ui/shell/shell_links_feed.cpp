/*
 * Gives the shell its feed page and the route to the post composer. The feed factory is always
 * replaced, but compose only when empty. That route keeps a copy of the wiring because it runs
 * after wireFeed has returned.
 */
#include "app/ui/feed/feed_screen.h"
#include "app/ui/feed/post_composer.h"
#include "app/ui/photo_pick.h"
#include "app/ui/shell/shell_links.h"

namespace veko {

void wireFeed(ShellWiring& wiring, ShellScreens& screens, ShellRoutes& routes) {
  Session* session = wiring.session;
  ShellFacts* facts = wiring.facts;
  const SocialLinks social = wiring.social;
  screens.feed = [session, facts, social](const ShellScreenContext& context) -> QWidget* {
    return new FeedScreen(session, facts, social, &context);
  };
  if (!routes.compose) {
    const ShellWiring shared = wiring;
    routes.compose = [shared] {
      pushOverShell(shared, new ComposeScreen(shared.session, shared.facts, filePhotoPicker()));
    };
  }
}

}  // namespace veko
