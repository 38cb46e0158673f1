#include "app/core/base/spawn.h"
#include "app/core/session/session.h"
#include "app/ui/account/auth.h"
#include "app/ui/account/desktop_wallpaper_settings.h"
#include "app/ui/account/theme_settings.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell/shell_links.h"
#include "app/ui/shell_facts.h"

namespace veko {

void wireAccount(ShellWiring& wiring, AppearancePreferences* appearance, ShellRoutes& routes) {
  if (!routes.openReauthentication)
    routes.openReauthentication = [root = wiring.root, shell = wiring.shell] {
      ui::Navigator* nav = *shell ? ui::Navigator::of(*shell) : nullptr;
      if (!root || !nav) return;
      Session* session = root->session();
      const QString email = session->user ? session->user->value(QLatin1String("email")).toString() : QString();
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
    routes.openDesktopWallpaper = [wiring, store, shellFacts] {
      if (store) pushOverShell(wiring, new DesktopWallpaperSettings(store, shellFacts));
    };
  }
}

}  // namespace veko
