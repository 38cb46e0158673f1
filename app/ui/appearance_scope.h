#pragma once
// Hands the appearance store and the desktop flag down the widget tree. The root installs it on its
// own widget; screens ask from any widget below and connect to the store's changed() to follow it.
//
//   AppearanceScope::install(root, session->appearance(), /*desktop=*/true);
//   if (auto* prefs = AppearanceScope::maybeOf(this)) connect(prefs, &AppearancePreferences::changed, ...);
//   setStyleSheet(QString("background: %1").arg(AppearanceScope::canvas(this, surface).name(QColor::HexArgb)));

#include <QColor>

#include "app/core/services/appearance.h"

class QWidget;

namespace veko {

class AppearanceScope {
 public:
  static void install(QWidget* scope, AppearancePreferences* preferences, bool desktop);
  static AppearancePreferences* maybeOf(const QWidget* context);
  static bool isDesktop(const QWidget* context);
  // The artwork styles show only outside the desktop build.
  static bool isWhiteRime(const QWidget* context);
  static bool isGoldRain(const QWidget* context);
  static bool hasArtwork(const QWidget* context);
  // Transparent on the desktop (its backdrop shows through), else `colour`.
  static QColor canvas(const QWidget* context, const QColor& colour);
};

QColor themedMuted(const QWidget* context);
QColor themedAccent(const QWidget* context);

}  // namespace veko
