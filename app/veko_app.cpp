#include "app/veko_app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QShortcut>
#include <QTimer>
#include <QToolTip>
#include <QTranslator>
#include <QVBoxLayout>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/clipboard_trace.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/out_of_reach.h"
#include "app/ui/kit/plain_reading.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell/startup_screens.h"

namespace veko {

VekoApp::VekoApp(RootSession* session, bool desktop, RootScreens screens, QWidget* parent)
    : QWidget(parent), _session(session), _desktop(desktop), _screens(std::move(screens)) {
  setObjectName(QStringLiteral("VekoApp"));
  setWindowTitle(QStringLiteral("VEKO"));
  ui::installAccessibilityRules();
  ui::installPlainReading();
  setAutoFillBackground(true);
  _clipboard = new ui::ClipboardTrace(this);

  _routes = new QWidget(this);
  _routes->setObjectName(QStringLiteral("vekoRoutes"));
  auto* layout = new QVBoxLayout(_routes);
  layout->setContentsMargins(0, 0, 0, 0);
  _navigator = new ui::Navigator(_routes);
  layout->addWidget(_navigator);
  _navigator->registerScope(this);
  ui::SnackBarHost::install(_routes);

  // Above every route; the lock layer replaces the routes layer while the computer is locked, so a
  // hidden navigator neither takes the key nor the keyboard focus.
  auto* backKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Left), this);
  backKey->setAutoRepeat(true);
  connect(backKey, &QShortcut::activated, this, &VekoApp::back);

  if (AppearancePreferences* appearance = _session->appearance()) {
    AppearanceScope::install(this, appearance, _desktop);
    connect(appearance, &AppearancePreferences::changed, this, &VekoApp::appearanceChanged);
  }
  appearanceChanged();

  _appState = QGuiApplication::applicationState();
  _foreground = _appState == Qt::ApplicationActive || _appState == Qt::ApplicationInactive;
  _session->setAppActive(_foreground);
  _lastIdentity = currentAccountIdentity();
  _lastRestricted = _session->accountRestricted();
  connect(_session, &RootSession::changed, this, &VekoApp::sessionChanged);
  connect(_session, &RootSession::pendingChatChanged, this, &VekoApp::openNotificationChat);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, &VekoApp::didChangeAppLifecycleState);
  _session->loadScreenPrivacy();

  updateHome();
  updateLock();
  if (_screens.aboveRoutes) _screens.aboveRoutes(_session, _navigator, this);
  if (_screens.updateChanged) {
    QTimer::singleShot(0, this, [this] { _screens.updateChanged(_session, _navigator); });
  }
}

VekoApp::~VekoApp() = default;

QList<QLocale> VekoApp::supportedLocales() { return {QLocale(QLocale::Chinese), QLocale(QLocale::English)}; }

std::optional<QString> VekoApp::currentAccountIdentity() const {
  const QString user = _session->userId();
  if (user.isEmpty()) return std::nullopt;
  return _session->serverUrl() + u'\n' + user;
}

void VekoApp::appearanceChanged() {
  AppearancePreferences* appearance = _session->appearance();
  const QString language = appearance ? appearance->language() : QStringLiteral("zh");
  // Calls without a context follow the preference from this build on.
  setCurrentLanguage(language);
  VekoStrings::install(this, language);
  const QLocale locale = language == QLatin1String("en") ? QLocale(QLocale::English) : QLocale(QLocale::Chinese);
  setLocale(locale);
  // Windows of their own (the file chooser) take the process default, not this widget's: the machine's
  // locale would otherwise name their file types and dates.
  QLocale::setDefault(locale);
  // The toolkit speaks English by itself: in Chinese its dialogs take the system's Chinese texts of the
  // toolkit. A missing file leaves them English; nothing else depends on it.
  if (language != _toolkitLanguage) {
    _toolkitLanguage = language;
    if (_toolkitTexts) {
      QCoreApplication::removeTranslator(_toolkitTexts);
      delete _toolkitTexts;
      _toolkitTexts = nullptr;
    }
    if (language == QLatin1String("zh")) {
      auto* texts = new QTranslator(this);
      if (texts->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(texts);
        _toolkitTexts = texts;
      } else {
        delete texts;
      }
    }
  }
  const bool dark = appearance && isDarkStyle(appearance->themeStyle());
  // The faces follow the language: English in a Latin face first, so its quotes, dashes and ellipses are
  // not drawn full width; Chinese in the CJK face first.
  ui::applyTheme(this, ui::buildVekoTheme(dark, _desktop, language),
                 ui::PreferenceTextScaler(1.0, appearance ? appearance->fontSize() : 1.0), /*applicationWide=*/true);
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(this, &change);
}

void VekoApp::resizeEvent(QResizeEvent*) {
  _routes->setGeometry(rect());
  if (_lock) _lock->setGeometry(rect());
}

void VekoApp::sessionChanged() {
  const std::optional<QString> identity = currentAccountIdentity();
  const bool restricted = _session->accountRestricted();
  // Signing in from the signed-out state keeps the routes: there was no identity before.
  if ((_lastIdentity && _lastIdentity != identity) || restricted != _lastRestricted) _navigator->popToFirst();
  _lastIdentity = identity;
  _lastRestricted = restricted;
  updateHome();
  updateLock();
  openNotificationChat();
  if (_screens.updateChanged) _screens.updateChanged(_session, _navigator);
}

void VekoApp::updateHome() {
  Home kind;
  QString key;
  if (_session->loading())
    kind = Home::loading;
  else if (!_session->startupFailure().isEmpty())
    kind = Home::failure;
  else if (_session->userId().isEmpty())
    kind = Home::auth;
  else if (_session->accountRestricted())
    kind = Home::restriction;
  else {
    kind = Home::shell;
    key = currentAccountIdentity().value_or(QString());  // another account gets a fresh shell
  }
  if (_navigator->home() && kind == _homeKind && key == _homeKey) return;
  _homeKind = kind;
  _homeKey = key;
  QWidget* home = nullptr;
  switch (kind) {
    case Home::loading:
      home = new LoadingScreen();
      break;
    case Home::failure:
      home = new StartupFailureScreen(_session);
      break;
    case Home::auth:
      home = _screens.auth(_session);
      break;
    case Home::restriction:
      home = _screens.restriction(_session);
      break;
    case Home::shell:
      home = _screens.shell(_session);
      break;
  }
  _navigator->setHome(home);
}

void VekoApp::updateLock() {
  const bool locked = _session->desktopLocked();
  if (locked && !_lock) {
    _lock = _screens.desktopLock(_session);
    _lock->setParent(this);
    _lock->setObjectName(QStringLiteral("vekoDesktopLock"));
    _lock->setAutoFillBackground(true);
    ui::SnackBarHost::install(_lock);
    _lock->setGeometry(rect());
    // Routes stay alive underneath, dialogs included, but hidden, unable to take the keyboard, and
    // out of reach of accessibility clients, which would otherwise still read every hidden row.
    ui::setOutOfReach(_routes, true);
    _routes->hide();
    _routes->setEnabled(false);
    closeOtherWindows();
    // What was copied before the lock would otherwise still paste after it, here or anywhere else.
    _clipboard->clearOwn();
    _lock->show();
    _lock->raise();
    _lock->setFocus(Qt::OtherFocusReason);
  } else if (!locked && _lock) {
    _lock->hide();
    _lock->deleteLater();
    _lock = nullptr;
    platform::FileDialogs::holdAll(false);
    ui::setOutOfReach(_routes, false);
    _routes->setEnabled(true);
    _routes->show();
    _navigator->focusTopRoute();
  } else if (!_lock) {
    ui::setOutOfReach(_routes, false);  // from the start, so the parent lists its children its own way
  }
}

// Every window but the main one lies outside the routes, so hiding them covers none of it: a file
// chooser opened before the lock would stay usable above it. Each is closed as if cancelled, and the
// choosers answer nothing until the lock lifts.
void VekoApp::closeOtherWindows() {
  platform::FileDialogs::holdAll(true);
  QToolTip::hideText();
  const QWidget* main = window();
  for (QWidget* other : QApplication::topLevelWidgets()) {
    if (other == main || other == this || !other->isVisible()) continue;
    other->close();
  }
}

void VekoApp::back() {
  if (_session->desktopLocked() || !_routes->isVisible()) return;
  _navigator->maybePop();
}

void VekoApp::openNotificationChat() {
  const QString chatId = _session->pendingChatId();
  if (chatId.isEmpty()) return;
  // A clicked notification brings the program to the front (a minimized window shows nothing): a
  // ringing call's page is above every route there.
  if (QWidget* top = window(); top && (top->isMinimized() || top->isHidden() || !top->isActiveWindow())) {
    top->setWindowState((top->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    top->show();
    top->raise();
    top->activateWindow();
  }
  // Stays pending until someone is signed in without restriction and the chat is in the list, and
  // behind the desktop lock until it lifts: a conversation opened there would be read for nobody.
  if (_session->userId().isEmpty() || _session->accountRestricted() || _session->desktopLocked()) return;
  const std::optional<QJsonObject> chat = _session->chatById(chatId);
  if (!chat) return;
  const QString userId = _session->userId();
  _session->clearPendingChat();
  if (_session->openChatId() == chatId) return;  // already in front
  QPointer<VekoApp> self(this);
  QTimer::singleShot(0, this, [self, userId, chat = *chat] {
    if (!self || self->_session->userId() != userId) return;
    spawn(self->_navigator->push(self->_screens.chat(self->_session, chat)), self.data());
  });
}

void VekoApp::didChangeAppLifecycleState(Qt::ApplicationState state) {
  _appState = state;
  updateForeground();
  if (state == Qt::ApplicationActive) _session->reapplyScreenPrivacy();
}

void VekoApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  followWindow();
}

// The root may be placed into the host's window after it was made: watch whichever window holds it.
void VekoApp::followWindow() {
  QWidget* top = window();
  if (top == _window) return;
  if (_window) _window->removeEventFilter(this);
  _window = top;
  _window->installEventFilter(this);
  _windowHidden = !_window->isVisible();
  updateForeground();
}

bool VekoApp::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window) {
    switch (event->type()) {
      case QEvent::Show:
        _windowHidden = false;
        updateForeground();
        break;
      case QEvent::Hide:
        _windowHidden = true;
        updateForeground();
        break;
      case QEvent::WindowStateChange:
        updateForeground();
        break;
      default:
        break;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void VekoApp::updateForeground() {
  const bool running = _appState == Qt::ApplicationActive || _appState == Qt::ApplicationInactive;
  const bool minimized = _window && (_window->windowState() & Qt::WindowMinimized);
  const bool foreground = running && !_windowHidden && !minimized;
  if (foreground == _foreground) return;
  _foreground = foreground;
  _session->setForeground(foreground);
  _session->setCallsForeground(foreground);
}

}  // namespace veko
