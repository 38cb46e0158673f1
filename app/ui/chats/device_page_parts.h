#pragma once
// Pieces the login-device and encryption-device pages share: their scrolling column and title bar.

#include <QString>
#include <exception>
#include <functional>

class QVBoxLayout;
class QWidget;

namespace veko {

// Fills `screen` with one scrolling column (no horizontal scrolling) and returns the column's layout;
// `spacing` below 0 keeps the style's spacing.
QVBoxLayout* deviceRowsColumn(QWidget* screen, int spacing = -1);

// Back, title and a refresh button (none without `onRefresh`); `screen` is the page that Back pops.
// The buttons are named "<prefix>-back" and "<prefix>-refresh"; the refresh tooltip is also its
// accessible name. A page whose texts are shown as written in every language keeps its title as given.
QWidget* devicePageBar(QWidget* screen, QWidget* parent, const QString& prefix, const QString& title,
                       const QString& refreshTip, bool refreshEnabled, std::function<void()> onRefresh,
                       bool translateTitle = true);

// Whether a failure of the device listing or the backup status means that the server offers no
// end-to-end encryption at all (it answers those paths with 404), and the line the pages show then.
bool encryptionMissing(std::exception_ptr failure);
QString encryptionMissingText();

}  // namespace veko
