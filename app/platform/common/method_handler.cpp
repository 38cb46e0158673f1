/*
 * Turns each channel message into a decoded call and the handler's outcome into one encoded reply.
 * The lambda registered on the messenger wraps the reply function in a MethodResult, decodes the
 * message and runs the handler, and both failure paths answer through that same result. Answers
 * meet in the shared slot's send, where a flag lets the first one through; the slot's destructor
 * uses the same route for its fallback.
 */
#include "app/platform/common/method_handler.h"

#include <QLoggingCategory>

namespace veko::platform {

Q_LOGGING_CATEGORY(lcChannel, "veko.channel")

struct MethodResult::Slot {
  embed::BinaryMessenger::Reply reply;
  bool replied = false;

  void send(const QByteArray& bytes) {
    if (replied) return;
    // Set before the reply function runs, so an answer made from inside it is already ignored.
    replied = true;
    if (reply) reply(bytes);
  }

  ~Slot() { send(MethodCodec::encodeNotImplemented()); }
};

MethodResult::MethodResult(embed::BinaryMessenger::Reply reply) : _slot(std::make_shared<Slot>()) {
  _slot->reply = std::move(reply);
}

void MethodResult::success(const QVariant& value) {
  if (_slot->replied) return;
  QByteArray bytes;
  try {
    bytes = MethodCodec::encodeSuccess(value);
  } catch (const CodecError& e) {
    qCWarning(lcChannel) << "reply value cannot be encoded:" << e.what();
    bytes = MethodCodec::encodeError(QStringLiteral("internal_error"), QStringLiteral("Reply could not be encoded"));
  }
  _slot->send(bytes);
}

void MethodResult::error(const QString& code, const QString& message, const QVariant& details) {
  if (_slot->replied) return;
  QByteArray bytes;
  try {
    bytes = MethodCodec::encodeError(code, message, details);
  } catch (const CodecError&) {
    // The retry drops only the details, so the caller still gets the handler's own code and
    // message.
    bytes = MethodCodec::encodeError(code, message);
  }
  _slot->send(bytes);
}

void MethodResult::notImplemented() { _slot->send(MethodCodec::encodeNotImplemented()); }

bool MethodResult::replied() const { return _slot->replied; }

void setMethodCallHandler(embed::BinaryMessenger& messenger, const QString& channel, MethodHandler handler) {
  if (!handler) {
    messenger.setMessageHandler(channel, {});
    return;
  }
  messenger.setMessageHandler(
      channel, [channel, handler = std::move(handler)](const QByteArray& message, embed::BinaryMessenger::Reply reply) {
        MethodResult result(std::move(reply));
        MethodCall call;
        try {
          call = MethodCodec::decodeMethodCall(message);
        } catch (const CodecError& e) {
          qCWarning(lcChannel) << "malformed call on" << channel << ":" << e.what();
          result.error(QStringLiteral("invalid_message"), QStringLiteral("Malformed method call"));
          return;
        }
        try {
          // The handler gets a copy, so the catch blocks can still answer through this one; if it
          // keeps its copy for later, leaving the lambda sends nothing.
          handler(call, result);
        } catch (const std::exception& e) {
          qCWarning(lcChannel) << "handler of" << channel << call.method << "failed:" << e.what();
          result.error(QStringLiteral("internal_error"), QStringLiteral("Method call failed"));
        } catch (...) {
          result.error(QStringLiteral("internal_error"), QStringLiteral("Method call failed"));
        }
      });
}

}  // namespace veko::platform
