#pragma once
// The head of the community's pages: a column with the app bar on top, and the bar's actions, named for
// screen readers by their text or tooltip.
//
//   QWidget* bar = nullptr;
//   QVBoxLayout* column = communityPageColumn(this, QStringLiteral("入群审批"), &bar);
//   QPushButton* make = addBarText(bar, QStringLiteral("join-new-code"), veko::tr(this, "生成邀请码"));
//   QToolButton* menu = addBarIcon(bar, QStringLiteral("community-menu"), veko::tr(this, "管理工具"));
#include <QString>

class QComboBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace veko {

// Lays `page` out as a column without margins whose first row is the app bar titled `title` (translated
// by the bar); the bar is handed back through `bar` for its actions.
QVBoxLayout* communityPageColumn(QWidget* page, const QString& title, QWidget** bar = nullptr);
// A text action at the end of the bar.
QPushButton* addBarText(QWidget* bar, const QString& key, const QString& text);
// An icon action at the end of the bar; its tooltip is its name. The icon is the page's to set.
QToolButton* addBarIcon(QWidget* bar, const QString& key, const QString& tip);
// The same icon button, for places other than the bar.
QToolButton* communityIconButton(QWidget* parent, const QString& key, const QString& tip);

// Colours a list box from the theme of `context` (again when that changes): the theme leaves list boxes
// to the platform's look, which paints the dark theme's text on a light box.
void styleListBox(QComboBox* box, const QWidget* context);

}  // namespace veko
