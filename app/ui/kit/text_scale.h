#pragma once
// The font size setting as the window's theme carries it, for sizes a widget writes in its own style sheet
// (the window's sheet sizes every other text). A page not placed yet takes the window's setting.
//
//   label->setStyleSheet(QStringLiteral("font-size:%1px;").arg(ui::scaledPx(parent, 17)));

class QWidget;

namespace veko::ui {

// The factor under the theme nearest above `widget` (the window's for a page not yet placed; 1 without a
// theme), and a pixel size of the normal-size layout scaled by it.
double textScaleOf(const QWidget* widget);
int scaledPx(const QWidget* widget, double px);

}  // namespace veko::ui
