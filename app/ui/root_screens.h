#pragma once
// The screens the root shows, made by factories so that each screen family plugs its own in. The
// defaults are placeholders (startup_screens.h) until the real screens exist.
//
//   RootScreens screens = RootScreens::placeholders();
//   screens.auth = [](RootSession* s) { return new AuthScreen(s, /*addAccount=*/false); };

#include <QJsonObject>
#include <QWidget>
#include <functional>

#include "app/ui/root_session.h"

namespace veko {
namespace ui {
class Navigator;
}

struct RootScreens {
  std::function<QWidget*(RootSession*)> auth;
  std::function<QWidget*(RootSession*)> restriction;
  // The tab shell of one account; built anew for every account identity.
  std::function<QWidget*(RootSession*)> shell;
  std::function<QWidget*(RootSession*)> desktopLock;
  // The conversation page of a clicked notification (active).
  std::function<QWidget*(RootSession*, const QJsonObject& chat)> chat;

  // Optional: set up once above every route (the call coordinator, which pushes its call page
  // through the navigator); and the update check's reaction, run once after the first frame and
  // after every session change.
  std::function<void(RootSession*, ui::Navigator*, QWidget* root)> aboveRoutes;
  std::function<void(RootSession*, ui::Navigator*)> updateChanged;

  static RootScreens placeholders();
};

}  // namespace veko
