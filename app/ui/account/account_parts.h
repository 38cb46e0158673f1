#pragma once
// Pieces the sign-in and account pages share: their line icons, the app bar with its back button, and
// the colour of error lines.
//
//   auto* bar = accountAppBar(this, veko::tr(this, "切换账号"));   // back runs the navigator's back action
//   button->setIcon(accountIcon(AccountIcon::check, 20, palette.accent()));

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QString>

class QWidget;
class QLabel;

class QVBoxLayout;
class QMargins;

namespace veko {

enum class AccountIcon { back, eye, eyeOff, check, lock, switchAccount, server, addPerson };

QIcon accountIcon(AccountIcon icon, int size, const QColor& colour);

// A bar with a back button (accessible name "返回") and `title`; the button asks the navigator's back
// action, so a page's own BackHandler decides.
QWidget* accountAppBar(QWidget* page, const QString& title);

// Error text colour of the theme nearest above `widget`.
QColor accountErrorColour(const QWidget* widget);

// A label for text that comes from outside (server messages, names, reasons): never read as markup.
// A scrolling canvas added to `outer` that centres one page at most `maxWidth` wide; returns the page.
QWidget* centredScrollPage(QWidget* owner, QVBoxLayout* outer, const QMargins& margins, int maxWidth);

QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);

// The on/off switch of a settings row (checkable; paints its track and thumb in the theme's colours).
class SettingSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SettingSwitch(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace veko
