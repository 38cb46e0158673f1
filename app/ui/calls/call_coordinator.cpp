#include "app/ui/calls/call_coordinator.h"

#include <QCloseEvent>
#include <QTimer>

#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/services/push_service.h"
#include "app/core/session/session.h"
#include "app/ui/call_controls.h"
#include "app/ui/calls/call_screen.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"

namespace veko {

namespace {

// Waits for the call page's route to finish, however it went (popped, removed, the account changed).
QCoro::Task<void> followRoute(QPointer<CallCoordinator> self, QPointer<Session> session, ui::Navigator* navigator,
                              CallScreen* page, std::function<bool(CallScreen*)> forget) {
  auto showing = navigator->push(page);
  co_await showing;
  if (!self || !session) co_return;
  if (forget(page)) session->calls()->dismiss();
}

// The end request is bounded by the controller's own time-out; the window closes after it either way.
QCoro::Task<void> endThenClose(QPointer<Session> session, QPointer<QWidget> window) {
  if (session) {
    auto ending = session->calls()->end();
    co_await ending;
  }
  if (window) window->close();
}

}  // namespace

CallCoordinator::CallCoordinator(Session* session, ui::Navigator* navigator, QWidget* root)
    : QObject(root), _session(session), _navigator(navigator), _root(root) {
  connect(session->calls(), &CallController::changed, this, &CallCoordinator::callsChanged);
  session->calls()->enablePolling();
  watchWindow();
  callsChanged();
}

CallCoordinator::~CallCoordinator() {
  if (_session) _session->calls()->stopPolling();
  if (_window) _window->removeEventFilter(this);
}

// The root may be placed into the host's window after it was made: watch whichever window holds it.
void CallCoordinator::watchWindow() {
  QWidget* top = _root ? _root->window() : nullptr;
  if (top == _window) return;
  if (_window) _window->removeEventFilter(this);
  _window = top;
  if (_window) _window->installEventFilter(this);
}

bool CallCoordinator::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Close && _session && !_closingAfterEnd) {
    CallController* calls = _session->calls();
    // A call that rings here unanswered is left to the account's other computers; any other live call
    // is ended first, or the other person would sit in silence until the connection gives up.
    const bool ringingHere = calls->incoming() && calls->call() && !calls->answeredHere() &&
                             calls->call()->value(QStringLiteral("status")).toString() == QLatin1String("ringing");
    if (calls->call() && !calls->terminal() && !ringingHere) {
      event->ignore();
      _closingAfterEnd = true;
      spawn(endThenClose(_session, _window), this);
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

void CallCoordinator::callsChanged() {
  if (!_session) return;
  watchWindow();
  const bool held = _session->calls()->call().has_value();
  if (held && !_routeKey && !_scheduled) {
    _scheduled = true;
    // After the current frame: a call forgotten in the same turn is never shown.
    QTimer::singleShot(0, this, [this] {
      _scheduled = false;
      push();
    });
  } else if (!held && _routeKey) {
    QPointer<CallScreen> route = std::exchange(_route, nullptr);
    _routeKey = nullptr;
    QPointer<ui::Navigator> navigator = _navigator;
    QTimer::singleShot(0, this, [route, navigator] {
      if (route && navigator) navigator->removeRoute(route);
    });
  }
  notifyRing();
}

// A minimized or hidden window shows nobody the page: the desktop announces the ring, and clicking the
// announcement opens the call's chat, which brings the window up with the call page above it.
void CallCoordinator::notifyRing() {
  CallController* calls = _session->calls();
  const std::optional<QJsonObject>& call = calls->call();
  if (!call || calls->terminal() || !calls->incoming() || calls->answeredHere() ||
      call->value(QStringLiteral("status")).toString() != QLatin1String("ringing"))
    return;
  const QString id = call->value(QStringLiteral("id")).toString();
  if (id == _notifiedCall || calls->foreground) return;
  _notifiedCall = id;
  CallStatusFacts facts;
  facts.status = QStringLiteral("ringing");
  facts.incoming = true;
  facts.video = calls->video();
  const QString body = callStatusText(_root, facts);
  // Under the desktop lock the announcement says only that a call arrived, not who is calling.
  QString title =
      _session->desktopLocked() ? QString() : shownName(calls->peer().value(QStringLiteral("name")).toString());
  if (title.isEmpty()) title = QStringLiteral("VEKO");
  const QString chatId = call->value(QStringLiteral("chatId")).toString();
  std::weak_ptr<PushService> push = _session->push().weak_from_this();
  auto announce = [](std::weak_ptr<PushService> push, QString title, QString body,
                     QString chatId) -> QCoro::Task<void> {
    auto service = push.lock();
    if (!service) co_return;
    auto showing = service->notify(std::move(title), std::move(body), std::move(chatId));
    co_await showing;
  };
  spawn(announce(push, title, body, chatId), this);
}

void CallCoordinator::push() {
  if (!_session || !_navigator || _routeKey || !_session->calls()->call()) return;
  auto* page = new CallScreen(_session);
  _route = page;
  _routeKey = page;
  QPointer<CallCoordinator> self(this);
  auto forget = [self](CallScreen* finished) {
    if (!self || self->_routeKey != finished) return false;
    self->_route = nullptr;
    self->_routeKey = nullptr;
    return true;
  };
  spawn(followRoute(self, _session, _navigator, page, forget));
}

}  // namespace veko
