#include "host/quit_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace veko::host {

namespace {

// The handler may only write: the byte wakes the notifier on the Qt thread.
int g_quitSignalPipe[2] = {-1, -1};
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onQuitSignal(int number) {
  const int saved = errno;
  const char byte = static_cast<char>(number);
  if (g_quitSignalPipe[1] >= 0) {
    const ssize_t written = ::write(g_quitSignalPipe[1], &byte, 1);
    (void)written;
  }
  errno = saved;
}

}  // namespace

QuitOnSignals::QuitOnSignals(QWidget* window, std::function<void()> quit, std::chrono::milliseconds limit,
                             QObject* parent)
    : QObject(parent), _window(window), _quit(std::move(quit)), _limit(limit) {
  if (!_quit) _quit = [] { QCoreApplication::quit(); };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_quitSignalPipe) != 0) return;
  _notifier = new QSocketNotifier(g_quitSignalPipe[0], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, [this] {
    // One byte a signal: two that arrive together are two, and the second one quits at once.
    char bytes[16];
    ssize_t count = 0;
    while ((count = ::read(g_quitSignalPipe[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t i = 0; i < count; ++i) received();
    }
  });
  struct sigaction action {};
  action.sa_handler = &onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int number : kQuitSignals) sigaction(number, &action, nullptr);
  _watch.setInterval(50);
  connect(&_watch, &QTimer::timeout, this, [this] {
    // The window closed once what it waited for was done, or it waited too long.
    const bool gone = !_window || !_window->isVisible();
    if (gone || QDateTime::currentMSecsSinceEpoch() - _askedAt >= _limit.count()) quitNow();
  });
}

QuitOnSignals::~QuitOnSignals() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int number : kQuitSignals) sigaction(number, &action, nullptr);
  for (int& fd : g_quitSignalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void QuitOnSignals::received() {
  // A second signal is an insistence: no more waiting.
  if (_askedAt >= 0 || !_window) return quitNow();
  _askedAt = QDateTime::currentMSecsSinceEpoch();
  if (_window->close()) return quitNow();
  // Refused for now: what holds the close closes the window itself when it is done.
  _watch.start();
}

void QuitOnSignals::quitNow() {
  if (_quitting) return;
  _quitting = true;
  _watch.stop();
  _quit();
}

}  // namespace veko::host
