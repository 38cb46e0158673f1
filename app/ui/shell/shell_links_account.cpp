#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_security.h"
#include "app/ui/account/app_updates.h"
#include "app/ui/account/auth.h"
#include "app/ui/account/desktop_wallpaper_settings.h"
#include "app/ui/account/general_settings.h"
#include "app/ui/account/presence_privacy.h"
#include "app/ui/account/profile.h"
#include "app/ui/account/storage_maintenance.h"
#include "app/ui/account/theme_settings.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"

namespace veko {

void wireAccount(ShellWiring& wiring, AppearancePreferences* appearance, ShellScreens& screens, ShellRoutes& routes) {
  if (!routes.openReauthentication)
    routes.openReauthentication = [root = wiring.root, shell = wiring.shell] {
      ui::Navigator* nav = *shell ? ui::Navigator::of(*shell) : nullptr;
      if (!root || !nav) return;
      Session* session = root->session();
      const QString email = session->user() ? session->user()->value(QLatin1String("email")).toString() : QString();
      spawn(nav->push(new AuthScreen(session, /*addAccount=*/true, email)));
    };
  // The look settings pages open over the shell unless the owner routed them elsewhere.
  QPointer<AppearancePreferences> store(appearance);
  QPointer<ShellFacts> shellFacts(wiring.facts);
  if (!routes.openThemeSettings) {
    routes.openThemeSettings = [wiring, store] {
      if (store) pushOverShell(wiring, new ThemeSettingsScreen(store));
    };
  }
  if (!routes.openDesktopWallpaper) {
    // The desktop background page leads on to the account's profile backgrounds when they are built.
    WallpaperSettingsHooks hooks;
    if (const auto open = routes.openProfileBackground) hooks.openProfileBackground = [open](QWidget*) { open(); };
    routes.openDesktopWallpaper = [wiring, store, shellFacts, hooks] {
      if (store) pushOverShell(wiring, new DesktopWallpaperSettings(store, shellFacts, hooks));
    };
  }
  if (!routes.openGeneralSettings) {
    routes.openGeneralSettings = [wiring, store] {
      if (store) pushOverShell(wiring, new GeneralSettingsScreen(store));
    };
  }
  if (!wiring.session) return;
  QPointer<Session> session(wiring.session);
  // The settings page reads the shell's routes when it opens: by then every family has filled its own.
  if (!routes.openAccountSettings) {
    routes.openAccountSettings = [wiring, session, shellFacts] {
      auto* shell = qobject_cast<VekoShell*>(wiring.shell->data());
      if (session && shell) pushOverShell(wiring, new AccountSettingsScreen(session, shellFacts, shell->routes()));
    };
  }
  // The security hub reads the shell's routes too (login and encryption devices, recovery).
  if (!routes.openAccountSecurity) {
    routes.openAccountSecurity = [wiring, session] {
      auto* shell = qobject_cast<VekoShell*>(wiring.shell->data());
      if (session && shell) pushOverShell(wiring, new AccountSecurityScreen(session, shell->routes()));
    };
  }
  if (!routes.openPresencePrivacy) {
    routes.openPresencePrivacy = [wiring, session] {
      if (session) pushOverShell(wiring, new PresencePrivacyScreen(session));
    };
  }
  if (!routes.openStorage) {
    routes.openStorage = [wiring, session] {
      if (session) pushOverShell(wiring, new StorageMaintenanceScreen(session));
    };
  }
  if (!routes.openAppUpdate) {
    routes.openAppUpdate = [wiring, session] {
      if (session) pushOverShell(wiring, new AppUpdateScreen(session));
    };
  }
  // The me tab: every family wired before this one, and this one's own routes, are in `routes` now.
  if (!screens.me) {
    // Without the shell's chat destination, "已建立会话" opens the chat list on a page of its own.
    screens.me = [session, all = routes, chats = screens.chats](ShellFacts* facts,
                                                                std::function<void()> showChats) -> QWidget* {
      if (!session) return new QWidget();
      auto* screen = new ProfileScreen(session, facts, all, std::move(showChats));
      if (chats) {
        screen->setChatListPage([chats, facts = QPointer<ShellFacts>(facts)]() -> QWidget* {
          ShellScreenContext context;
          context.facts = facts;
          return chats(context);
        });
      }
      return screen;
    };
  }
}

}  // namespace veko
