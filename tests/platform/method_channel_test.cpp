// The application's channel client against the answering side, over a messenger that can answer at
// once, later, or never.
#include <gtest/gtest.h>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QTimer>
#include <optional>

#include "app/platform/common/method_handler.h"
#include "app/platform/method_channel.h"

using namespace veko::platform;

namespace {

// Keeps one handler per channel name and runs it inside send, on the sender's stack. A reply may
// therefore arrive before send has returned, and the client has to cope with that.
class LoopMessenger : public veko::embed::BinaryMessenger {
 public:
  void send(const QString& channel, const QByteArray& message, Reply reply) override {
    auto it = handlers.constFind(channel);
    if (it == handlers.constEnd()) {
      // A channel without a handler gets an empty reply at once. The client must read those empty
      // bytes as a missing handler, as the "test/none" check expects.
      reply(QByteArray());
      return;
    }
    it.value()(message, reply);
  }
  void setMessageHandler(const QString& channel, Handler handler) override {
    // An empty handler unregisters the channel, which then answers with the empty reply again.
    if (handler)
      handlers.insert(channel, handler);
    else
      handlers.remove(channel);
  }
  QHash<QString, Handler> handlers;
};

// The call's value; a failure is a test failure (and never a hang of the waiting loop).
QVariant wait(QCoro::Task<QVariant> task) {
  // Stays an invalid QVariant when the call fails, so a comparison with a real value fails too.
  QVariant out;
  QCoro::waitFor([&]() -> QCoro::Task<void> {
    try {
      out = co_await task;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "call failed: " << e.what();
    }
  }());
  return out;
}

// Runs the call to completion and gives back what it threw, if anything.
std::exception_ptr failureOf(const MethodChannel& channel, const QString& method, const QVariant& args = {}) {
  // Holds the exception with its real type after the coroutine has ended, so that thrown can
  // rethrow it and test that type.
  std::exception_ptr failure;
  QCoro::waitFor([&]() -> QCoro::Task<void> {
    try {
      co_await channel.invokeMethod(method, args);
    } catch (...) {
      failure = std::current_exception();
    }
  }());
  return failure;
}

// The exception of type E the call ended with; nothing when it succeeded or failed otherwise.
template <typename E>
std::optional<E> thrown(const MethodChannel& channel, const QString& method, const QVariant& args = {}) {
  const std::exception_ptr failure = failureOf(channel, method, args);
  if (!failure) return std::nullopt;
  // Rethrowing lets the catch clause do the type test. The match is returned as a copy, since the
  // exception itself may be gone once the last pointer to it is released.
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    return e;
  } catch (...) {
  }
  return std::nullopt;
}

TEST(MethodChannel, SuccessErrorAndNotImplementedReachTheCaller) {
  LoopMessenger messenger;
  // One handler for all the ways a call can end; the method name picks the way.
  setMethodCallHandler(messenger, "test/echo", [](const MethodCall& call, MethodResult result) {
    if (call.method == "echo")
      result.success(call.arguments);
    else if (call.method == "fail")
      result.error("bad_thing", "Bad thing", 7);
    else if (call.method == "later")
      QTimer::singleShot(5, [result]() mutable { result.success("late"); });
    else if (call.method == "throw")
      throw std::runtime_error("boom");
    else if (call.method == "twice") {
      // The first answer settles the call and the second is ignored, so the caller sees 1.
      result.success(1);
      result.success(2);
    }
    // any other method: no reply at all, which must still answer the caller
  });
  MethodChannel channel("test/echo", &messenger);

  const QVariantMap args{{"a", 1}, {"b", QByteArray("xy")}};
  EXPECT_EQ(wait(channel.invokeMethod("echo", args)), QVariant(args));
  // The answer comes from a timer 5 ms after the handler has returned. The timer's lambda keeps
  // its own copy of the result, and the wait must keep the event loop running.
  EXPECT_EQ(wait(channel.invokeMethod("later")), QVariant("late"));
  EXPECT_EQ(wait(channel.invokeMethod("twice")), QVariant(1));

  const auto failed = thrown<PlatformError>(channel, "fail");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code(), "bad_thing");
  EXPECT_EQ(failed->message(), "Bad thing");
  EXPECT_EQ(failed->details(), QVariant(7));
  // The handler's exception must not escape through send into the caller's stack; it is turned
  // into an error reply with a fixed code.
  const auto threw = thrown<PlatformError>(channel, "throw");
  ASSERT_TRUE(threw);
  EXPECT_EQ(threw->code(), "internal_error");
  // A handler that returns without answering looks the same to the caller as a channel with no
  // handler, which the next check covers.
  EXPECT_TRUE(thrown<MissingHandlerError>(channel, "unknown"));
  EXPECT_TRUE(thrown<MissingHandlerError>(MethodChannel("test/none", &messenger), "x"));
}

TEST(MethodChannel, ADroppedReplyOrNoMessengerIsMissingNotAHang) {
  LoopMessenger messenger;
  // Registered on the messenger directly, so no MethodResult stands behind it. The client itself
  // has to notice that its reply was destroyed uncalled.
  messenger.setMessageHandler("test/drop", [](const QByteArray&, veko::embed::BinaryMessenger::Reply) {});
  EXPECT_TRUE(thrown<MissingHandlerError>(MethodChannel("test/drop", &messenger), "x"));

  // The default messenger is shared by the whole process, so this also requires that earlier tests
  // have left none set.
  ASSERT_EQ(MethodChannel::defaultMessenger(), nullptr);
  EXPECT_TRUE(thrown<MissingHandlerError>(MethodChannel("test/echo"), "x"));
  MethodChannel::setDefaultMessenger(&messenger);
  setMethodCallHandler(messenger, "test/echo", [](const MethodCall&, MethodResult result) { result.success(5); });
  EXPECT_EQ(wait(MethodChannel("test/echo").invokeMethod("x")), QVariant(5));
  // The messenger is a local of this test; the shared pointer has to be cleared before it is
  // destroyed, or later tests would reach a dead object.
  MethodChannel::setDefaultMessenger(nullptr);
}

TEST(MethodChannel, MalformedCallIsAnsweredWithAnError) {
  LoopMessenger messenger;
  setMethodCallHandler(messenger, "test/raw", [](const MethodCall&, MethodResult result) { result.success(); });
  QByteArray reply;
  // Sent past MethodChannel, which could not produce such a message. LoopMessenger answers within
  // send, so the reply is filled when the next line reads it.
  messenger.send("test/raw", QByteArray("\x63", 1), [&](const QByteArray& r) { reply = r; });
  const Envelope e = MethodCodec::decodeEnvelope(reply);
  // The handler would have answered with success, so an error shows that the message was refused
  // before reaching it.
  EXPECT_EQ(e.kind, Envelope::Kind::Error);
  EXPECT_EQ(e.code, "invalid_message");
}

}  // namespace
