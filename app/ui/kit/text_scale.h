#pragma once
// The font size setting as the window's theme carries it, for sizes a widget writes in its own style sheet
// (the window's sheet sizes every other text). A page not placed yet takes the window's setting.
//
//   ui::setScaledStyleSheet(label, QStringLiteral("font-size:17px;color:%1;").arg(muted));  // follows it live
//   label->setStyleSheet(QStringLiteral("font-size:%1px;").arg(ui::scaledPx(parent, 17)));  // taken once

class QString;
class QWidget;

namespace veko::ui {

// The factor under the theme nearest above `widget` (the window's for a page not yet placed; 1 without a
// theme), and a pixel size of the normal-size layout scaled by it.
double textScaleOf(const QWidget* widget);
int scaledPx(const QWidget* widget, double px);

// Sets `sheet` as `widget`'s own style sheet with every "font-size: Npx" (or pt) in it (a size of the normal-size
// layout) scaled by the setting, and sets it again whenever the setting over `widget` changes, or the
// widget moves under another theme: a size written in a widget's own sheet otherwise stays as it was
// made while the rest of the window follows a live change. A later plain setStyleSheet on the widget
// ends this. Called again, it replaces the sheet.
void setScaledStyleSheet(QWidget* widget, const QString& sheet);

}  // namespace veko::ui
