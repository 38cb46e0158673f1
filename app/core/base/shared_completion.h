#pragma once
// The end of one running operation that several callers wait for (a snapshot load joined by a second
// refresh, a shared image load). Waiters keep the object alive with their shared_ptr.

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QObject>
#include <exception>

namespace veko {

class SharedCompletion : public QObject {
  Q_OBJECT
 public:
  bool done() const { return _done; }
  void finish(std::exception_ptr error = nullptr) {
    if (_done) return;
    _done = true;
    _error = error;
    emit finished();
  }
  // Completes when finish() has run; rethrows the operation's failure.
  QCoro::Task<void> wait() {
    if (!_done) co_await qCoro(this, &SharedCompletion::finished);
    if (_error) std::rethrow_exception(_error);
  }

 signals:
  void finished();

 private:
  bool _done = false;
  std::exception_ptr _error;
};

}  // namespace veko
