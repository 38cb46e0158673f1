#pragma once
// Themes of the application: one QPalette plus a generated style sheet, built from the colour tables
// of the light and the dark theme. Widgets opt into the shared looks with dynamic properties:
//
//   auto* ok = new QPushButton(text);  ok->setProperty("variant", "filled");   // "outlined", "text"
//   auto* title = new QLabel(text);    title->setProperty("role", "title-large");
//   applyTheme(root, buildVekoTheme(/*dark=*/true, /*desktop=*/true), PreferenceTextScaler(1.0, 1.15));
//   QColor accent = VekoPalette::of(someWidget).accent();
//
// Buttons are at least 48 high (the sheet sets min-height; set minimum widths with setMinimumWidth).
// Label roles: headline-large|medium|small, title-large, title-medium, body-large, body, label, muted.
// Label tone "error" (setProperty("tone", "error")) colours a label with the theme's error red.
// Frame roles: card, dialog, sheet, snackbar, divider, field.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>
#include <QStringList>

class QWidget;

namespace veko::ui {

// Multiplies the system text scale by the user's font-size choice. Sizes in the style sheet pass through it.
class PreferenceTextScaler {
 public:
  explicit PreferenceTextScaler(double base = 1.0, double factor = 1.0) : _base(base), _factor(factor) {}
  double base() const { return _base; }
  double factor() const { return _factor; }
  double scale(double size) const { return size * _base * _factor; }
  double textScaleFactor() const { return scale(14) / 14; }
  bool operator==(const PreferenceTextScaler& o) const { return _base == o._base && _factor == o._factor; }

 private:
  double _base;
  double _factor;
};
size_t qHash(const PreferenceTextScaler& scaler, size_t seed = 0);

// The colours every screen reads. `dark` follows the brightness of the nearest theme.
class VekoPalette {
 public:
  explicit VekoPalette(bool dark) : _dark(dark) {}
  // The palette of the theme applied nearest above `widget` (light when none was applied).
  static VekoPalette of(const QWidget* widget);

  bool dark() const { return _dark; }
  QColor text() const;
  QColor mutedText() const;
  QColor accent() const;
  // Text drawn on the accent colour (own bubbles, filled buttons), and its quieter second line.
  QColor onAccent() const;
  QColor onAccentMuted() const;
  QColor line() const;
  QColor softSurface() const;
  QColor fieldFill() const;
  QColor accentContainer() const;
  QColor scrim() const;
  QColor error() const;

 private:
  bool _dark;
};

// The key colours and shapes of one theme.
struct VekoTheme {
  bool dark = false;
  bool desktop = false;
  QColor seed, primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor background, surface, surfaceHighest, text, muted, outline, divider;
  QColor inputFill, inputBorder, focusedBorder, barrier, snackBackground, snackText, error;
  QPalette palette;
  QFont font;
  // The style sheet for a text scale (sizes are logical pixels times the scale).
  QString styleSheet(const PreferenceTextScaler& scaler = PreferenceTextScaler()) const;
};

// The faces text is drawn in, in the order they are tried for each character, for a language ("zh", "en").
QStringList fontFamilies(const QString& language);

VekoTheme buildVekoTheme(bool dark = false, bool desktop = false, const QString& language = QStringLiteral("zh"));

// Applies palette, font and style sheet to `root` and marks it as the theme scope of its children.
// `applicationWide`: also the application palette and style (the application's root does this; a preview
// doesn't); the style rings a button that has the keyboard round its whole box, padding and all.
void applyTheme(QWidget* root, const VekoTheme& theme, const PreferenceTextScaler& scaler = PreferenceTextScaler(),
                bool applicationWide = false);

// Re-evaluates the style sheet after a widget's "role"/"variant" property changed at run time.
void repolish(QWidget* widget);

}  // namespace veko::ui
