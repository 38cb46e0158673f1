#pragma once
// The program asked to quit by a signal (SIGTERM from the session manager or `kill`, SIGINT from a
// terminal, SIGHUP when the terminal goes) quits the way closing its window does: whatever the window's
// close waits for (a live call's hang-up to the other person) happens first. Without this the signal
// ended the process on the spot and the other person heard silence until the connection gave up.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

class QSocketNotifier;

namespace veko::host {

class QuitOnSignals : public QObject {
 public:
  // `quit` ends the program (QCoreApplication::quit by default). One instance at a time.
  explicit QuitOnSignals(QWidget* window, std::function<void()> quit = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(10), QObject* parent = nullptr);
  ~QuitOnSignals() override;

 private:
  void received();
  void quitNow();

  QPointer<QWidget> _window;
  std::function<void()> _quit;
  std::chrono::milliseconds _limit;
  QSocketNotifier* _notifier = nullptr;
  QTimer _watch;
  qint64 _askedAt = -1;
  bool _quitting = false;
};

}  // namespace veko::host
