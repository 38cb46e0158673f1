#pragma once
// Small pieces the person, publisher, search and account list pages share: an icon-only button with
// its tooltip as accessible name, a muted or headed plain-text label, a centred progress ring row, and
// the warning notice with a retry button, the quiet empty state of a list.
//
//   bar->layout()->addWidget(peopleIconButton(peopleIcon(PeopleIcon::flag, 22, colour), tr(this, "举报用户")));
//   column->addWidget(retryNotice(errorText, [this] { spawn(load()); }));
#include <QColor>
#include <QIcon>
#include <QString>
#include <functional>

#include "app/ui/kit/glyphs.h"

class QLabel;
class QToolButton;
class QWidget;

namespace veko {

enum class PeopleIcon { flag, block, chatBubble, search, close, bookmarkRemove, noteAdd, reset };
QIcon peopleIcon(PeopleIcon icon, int size, const QColor& colour);

// An icon button whose tooltip is also its accessible name.
QToolButton* peopleIconButton(const QIcon& icon, const QString& tooltip, QWidget* parent = nullptr);

// A plain-text label in `pointSize` points, bold when `weight` is above 400, muted when asked.
QLabel* peopleLabel(const QString& text, int pointSize, int weight, bool muted, QWidget* parent = nullptr);

// A row with a progress ring in its middle.
QWidget* progressRow(QWidget* parent = nullptr);

// A warning notice with `text` (shown as given) and a "重试" text button that runs `retry`.
QWidget* retryNotice(const QString& text, std::function<void()> retry, QWidget* parent = nullptr);

// A list row with a quiet empty state in its middle (`title` and `text` shown as given); `key` names
// the empty state itself.
QWidget* emptyStateRow(ui::Glyph icon, const QString& title, const QString& text, const QString& key,
                       QWidget* parent = nullptr);

// Lets the page's background be painted as every page above the shell does.
void paintPeoplePage(QWidget* page);

}  // namespace veko
