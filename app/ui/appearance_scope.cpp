#include "app/ui/appearance_scope.h"

#include <QPointer>
#include <QWidget>

#include "app/ui/kit/theme.h"

namespace veko {
namespace {

const char* const kPrefsProperty = "vekoAppearance";
const char* const kDesktopProperty = "vekoDesktop";

const QWidget* scopeOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = w->parentWidget()) {
    if (w->property(kDesktopProperty).isValid()) return w;
  }
  return nullptr;
}

}  // namespace

void AppearanceScope::install(QWidget* scope, AppearancePreferences* preferences, bool desktop) {
  scope->setProperty(kPrefsProperty, QVariant::fromValue(static_cast<QObject*>(preferences)));
  scope->setProperty(kDesktopProperty, desktop);
}

AppearancePreferences* AppearanceScope::maybeOf(const QWidget* context) {
  const QWidget* scope = scopeOf(context);
  return scope ? qobject_cast<AppearancePreferences*>(scope->property(kPrefsProperty).value<QObject*>()) : nullptr;
}

bool AppearanceScope::isDesktop(const QWidget* context) {
  const QWidget* scope = scopeOf(context);
  return scope && scope->property(kDesktopProperty).toBool();
}

bool AppearanceScope::isWhiteRime(const QWidget* context) {
  if (isDesktop(context)) return false;
  auto* prefs = maybeOf(context);
  return prefs && prefs->themeStyle() == AppThemeStyle::whiteRime;
}

bool AppearanceScope::isGoldRain(const QWidget* context) {
  if (isDesktop(context)) return false;
  auto* prefs = maybeOf(context);
  return prefs && prefs->themeStyle() == AppThemeStyle::blackGoldRain;
}

bool AppearanceScope::hasArtwork(const QWidget* context) { return isWhiteRime(context) || isGoldRain(context); }

QColor AppearanceScope::canvas(const QWidget* context, const QColor& colour) {
  return isDesktop(context) ? QColor(Qt::transparent) : colour;
}

QColor themedMuted(const QWidget* context) {
  return AppearanceScope::isWhiteRime(context) ? QColor(0x344753) : ui::VekoPalette::of(context).mutedText();
}

QColor themedAccent(const QWidget* context) {
  return AppearanceScope::isWhiteRime(context) ? QColor(0x00517F) : ui::VekoPalette::of(context).accent();
}

}  // namespace veko
