#include "app/ui/calls/call_coordinator.h"

#include <QTimer>

#include "app/core/base/spawn.h"
#include "app/core/calls/calls.h"
#include "app/core/session/session.h"
#include "app/ui/calls/call_screen.h"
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

}  // namespace

CallCoordinator::CallCoordinator(Session* session, ui::Navigator* navigator, QWidget* root)
    : QObject(root), _session(session), _navigator(navigator) {
  connect(session->calls(), &CallController::changed, this, &CallCoordinator::callsChanged);
  session->calls()->enablePolling();
  callsChanged();
}

CallCoordinator::~CallCoordinator() {
  if (_session) _session->calls()->stopPolling();
}

void CallCoordinator::callsChanged() {
  if (!_session) return;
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
