#pragma once
// The calling side of a method channel: the application's plain channel to the host program.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariant>
#include <stdexcept>

#include "app/platform/embedding.h"

namespace veko::platform {

// The host answered with an error reply: a snake_case code, an English message and details.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(QString code, QString message, QVariant details = {});
  const QString& code() const noexcept { return _code; }
  const QString& message() const noexcept { return _message; }
  const QVariant& details() const noexcept { return _details; }

 private:
  QString _code;
  QString _message;
  QVariant _details;
};

// Nobody answers the method: no handler for the channel, or the handler answered not-implemented.
class MissingHandlerError : public std::runtime_error {
 public:
  explicit MissingHandlerError(const QString& message);
  const QString& message() const noexcept { return _message; }

 private:
  QString _message;
};

// A reply of another type than the caller asked for.
class ChannelTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class MethodChannel {
 public:
  // Without a messenger the channel uses the process's default one (set by the application's entry).
  explicit MethodChannel(QString name, embed::BinaryMessenger* messenger = nullptr);

  const QString& name() const { return _name; }

  // Completes with the reply value; fails with PlatformError, MissingHandlerError, or CodecError when
  // the argument cannot be encoded or the reply cannot be decoded.
  QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

  // The messenger every channel made without one uses; null until the entry sets it, and then every
  // call is answered as missing.
  static void setDefaultMessenger(embed::BinaryMessenger* messenger);
  static embed::BinaryMessenger* defaultMessenger();

 private:
  QString _name;
  embed::BinaryMessenger* _messenger;
};

}  // namespace veko::platform
