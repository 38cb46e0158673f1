#include "app/core/calls/calls.h"
#include "app/core/session/session.h"
#include "app/ui/calls/call_coordinator.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"

namespace veko {

namespace {

QCoro::Task<void> startCall(QPointer<Session> session, QString chatId, bool video) {
  if (!session) co_return;
  co_await session->calls()->start(chatId, video);
}

}  // namespace

void wireCallLinks(SessionRootAdapter* root, SocialLinks& links) {
  if (!root || links.startCall) return;
  QPointer<Session> session(root->session());
  links.startCall = [session](QString chatId, bool video) { return startCall(session, std::move(chatId), video); };
}

void wireCalls(SessionRootAdapter* root, RootScreens& screens) {
  if (!root || screens.aboveRoutes) return;
  QPointer<Session> session(root->session());
  // Above every route, so that a call shows over whatever page or dialog is open; the desktop lock
  // covers the routes and therefore the call page too.
  screens.aboveRoutes = [session](RootSession*, ui::Navigator* navigator, QWidget* rootWidget) {
    if (session) new CallCoordinator(session, navigator, rootWidget);
  };
}

}  // namespace veko
