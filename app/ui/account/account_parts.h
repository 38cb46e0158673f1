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

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/layout_parts.h"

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

// A scrolling canvas added to `outer` that centres one page at most `maxWidth` wide; returns the page.
QWidget* centredScrollPage(QWidget* owner, QVBoxLayout* outer, const QMargins& margins, int maxWidth);

using ui::plainLabel;
// An empty plain label named `key`, in the type of `role` (none: body text), for a page to fill.
QLabel* pageText(QWidget* parent, const QString& key, const char* role = nullptr);

// A line in the theme's error colour, named `key`, hidden until it has a text: an error shown in place, about
// `control` (a field, or the button whose work failed). `setErrorLine` shows `text` as it is (a server's words
// are not translated) or hides the line for an empty one;
// `announceErrorLine` tells screen readers its text as an alert (after each failure, even a repeated one).
ui::InlineError* errorLine(QWidget* parent, const QString& key, QWidget* control = nullptr);
void setErrorLine(QLabel* line, const QString& text);
void announceErrorLine(QLabel* line);

// The on/off switch of a settings row (checkable; paints its track and thumb in the theme's colours).
class SettingSwitch : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SettingSwitch(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The frame of a page that holds one switch on a card: an app bar with `barTitle` (a source text), a
// scrolling column at most 680 wide, and the card with the switch's title and subtitle beside the
// switch. The caller fills the texts and adds what follows the card to `column`.
struct SwitchPage {
  QWidget* page = nullptr;  // the column's widget: parent of what the caller adds
  QVBoxLayout* column = nullptr;
  QWidget* card = nullptr;
  QLabel* title = nullptr;
  QLabel* subtitle = nullptr;
  SettingSwitch* toggle = nullptr;
};
SwitchPage switchPage(QWidget* owner, const QString& barTitle);

}  // namespace veko
