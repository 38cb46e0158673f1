#include "app/ui/feed/feed_screen.h"
#include "app/ui/shell/shell_links.h"

namespace veko {

void wireFeed(ShellWiring& wiring, ShellScreens& screens, ShellRoutes&) {
  Session* session = wiring.session;
  ShellFacts* facts = wiring.facts;
  const SocialLinks social = wiring.social;
  screens.feed = [session, facts, social](const ShellScreenContext& context) -> QWidget* {
    return new FeedScreen(session, facts, social, &context);
  };
}

}  // namespace veko
