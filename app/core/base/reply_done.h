#pragma once
// Awaits a network reply: the coroutine resumes when the reply finishes or is destroyed, directly inside
// the signal, so that the reply's state is read before anything else can run or delete it. Keep the
// awaiter in a named variable: g++ 12 may destroy a co_await temporary twice.

#include <QMetaObject>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <coroutine>
#include <memory>

namespace veko {

struct ReplyDone {
  QPointer<QNetworkReply> reply;
  QMetaObject::Connection finished;
  QMetaObject::Connection destroyed;

  explicit ReplyDone(QPointer<QNetworkReply> watched) : reply(std::move(watched)) {}
  bool await_ready() const noexcept { return !reply || reply->isFinished(); }
  void await_suspend(std::coroutine_handle<> handle) {
    auto resumed = std::make_shared<bool>(false);
    auto resume = [handle, resumed]() mutable {
      if (*resumed) return;
      *resumed = true;
      handle.resume();
    };
    finished = QObject::connect(reply.data(), &QNetworkReply::finished, resume);
    destroyed = QObject::connect(reply.data(), &QObject::destroyed, resume);
  }
  void await_resume() {
    QObject::disconnect(finished);
    QObject::disconnect(destroyed);
  }
};

}  // namespace veko
