#pragma once
// Makes a call visible wherever the user is: above every route of the root's navigator it pushes the
// call page as soon as the session's call controller holds a call, and removes it once the call is
// forgotten. While it exists it keeps the controller's 1 s poll running.
//
// A call that starts ringing while the program is in the background (minimized, hidden) also raises a
// desktop notification; clicking it brings the window, and with it the call page, to the front. Closing
// the window during a call ends the call with the server first, so that the other person is told.

#include <QObject>
#include <QPointer>
#include <QString>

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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void callsChanged();
  void push();
  void watchWindow();
  void notifyRing();

  QPointer<Session> _session;
  QPointer<ui::Navigator> _navigator;
  QPointer<QWidget> _root;
  QPointer<QWidget> _window;
  QPointer<CallScreen> _route;
  // Which page the route shown is, compared only: the page may be gone when its route ends.
  const void* _routeKey = nullptr;
  bool _scheduled = false;
  // The call whose ring was announced on the desktop (once per call).
  QString _notifiedCall;
  // The window's close waits for the call's end request; the close after it goes through.
  bool _closingAfterEnd = false;
};

}  // namespace veko
