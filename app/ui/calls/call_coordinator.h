#pragma once
// Makes a call visible wherever the user is: above every route of the root's navigator it pushes the
// call page as soon as the session's call controller holds a call, and removes it once the call is
// forgotten. While it exists it keeps the controller's 1 s poll running.

#include <QObject>
#include <QPointer>

#include "app/ui/calls/call_screen.h"

namespace veko {

class Session;
namespace ui {
class Navigator;
}

class CallCoordinator : public QObject {
  Q_OBJECT
 public:
  // Lives as long as `root` (its parent).
  CallCoordinator(Session* session, ui::Navigator* navigator, QWidget* root);
  ~CallCoordinator() override;

  CallScreen* page() const { return _route; }

 private:
  void callsChanged();
  void push();

  QPointer<Session> _session;
  QPointer<ui::Navigator> _navigator;
  QPointer<CallScreen> _route;
  // Which page the route shown is, compared only: the page may be gone when its route ends.
  const void* _routeKey = nullptr;
  bool _scheduled = false;
};

}  // namespace veko
