#pragma once
// The root of the application: themes, language and text scale from the appearance preferences, the
// one navigator whose first route is the home chosen by the session's state, the desktop lock over
// every route, Alt+Left as the back key, the return to the first route when the account changes,
// the chat of a clicked notification, and the application's lifecycle passed to the session.

#include <QLocale>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/ui/root_screens.h"
#include "app/ui/root_session.h"

class QTranslator;

namespace veko {
namespace ui {
class ClipboardTrace;
class Navigator;
class SnackBarHost;
}  // namespace ui

class VekoApp : public QWidget {
  Q_OBJECT
 public:
  enum class Home { loading, failure, auth, restriction, shell };

  VekoApp(RootSession* session, bool desktop, RootScreens screens = RootScreens::placeholders(),
          QWidget* parent = nullptr);
  ~VekoApp() override;

  // The languages the interface offers, in this order.
  static QList<QLocale> supportedLocales();

  ui::Navigator* navigator() const { return _navigator; }
  Home homeKind() const { return _homeKind; }
  QWidget* lockScreen() const { return _lock; }
  // Server URL, a line feed and the user id; none while signed out.
  std::optional<QString> currentAccountIdentity() const;

  void didChangeAppLifecycleState(Qt::ApplicationState state);
  // On a desktop a window behind another one is still in use: the account is in the foreground while
  // the main window is shown and not minimized, whether or not it has the keyboard.
  bool foreground() const { return _foreground; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void appearanceChanged();
  void sessionChanged();
  void updateHome();
  void updateLock();
  void closeOtherWindows();
  void openNotificationChat();
  void back();
  void followWindow();
  void updateForeground();

  RootSession* _session;
  bool _desktop;
  // The toolkit's own texts (the file chooser's buttons and "All Files") in the program's language.
  QTranslator* _toolkitTexts = nullptr;
  QString _toolkitLanguage = QStringLiteral("en");
  RootScreens _screens;
  QWidget* _routes;  // the navigator's layer, hidden while the computer is locked
  ui::Navigator* _navigator;
  QPointer<QWidget> _lock;
  ui::ClipboardTrace* _clipboard;  // what the program copied, emptied when the lock comes
  std::optional<QString> _lastIdentity;
  bool _lastRestricted = false;
  Home _homeKind = Home::loading;
  QString _homeKey;
  Qt::ApplicationState _appState = Qt::ApplicationActive;
  QPointer<QWidget> _window;  // the top-level window whose visibility decides the foreground
  bool _windowHidden = false;
  bool _foreground = true;
};

}  // namespace veko
