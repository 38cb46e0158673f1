#pragma once
// Pieces shared by the look settings pages (theme, desktop background): the app bar with its back
// button, the centred column of at most 760, and the few icons these pages draw themselves.

#include <QColor>
#include <QIcon>
#include <QString>

class QWidget;
class QVBoxLayout;
class QLabel;

namespace veko::look {

enum class LookIcon { back, check, checkCircle, lightMode, darkMode, chevron, search };

QIcon lookIcon(LookIcon icon, int size, const QColor& colour);

// An app bar 64 high: a back button that pops the page's route, and `title` (a source text; shown
// through tr and kept current on a change of language). Returns the bar; its title label is named
// "look-app-bar-title".
QWidget* makeAppBar(QWidget* page, const QString& title);

// A scroll area filling `page` below `bar`, holding a column centred and at most 760 wide; returns
// the column's layout (margins as given).
QVBoxLayout* makeCentredColumn(QWidget* page, QWidget* bar, int left, int top, int right, int bottom);

}  // namespace veko::look
