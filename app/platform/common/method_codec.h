#pragma once
// The standard method codec: the one binary encoding of values, method calls and replies that the
// application and the host program speak on every method channel.
//
// Values are QVariants of these kinds:
//   null     QVariant() (or a std::nullptr_t variant)
//   bool     bool
//   int32    int (any integer type whose value fits 32 bits is sent as int32)
//   int64    qlonglong (integers that do not fit 32 bits)
//   float64  double or float
//   string   QString (UTF-8 on the wire)
//   bytes    QByteArray
//   list     QVariantList or QStringList
//   map      QVariantMap or QVariantHash; keys are strings on both sides
// Decoding gives int for int32, qlonglong for int64, QVariantList and QVariantMap.
//
// Wire form of a value: one tag byte, then the payload. Sizes (string and byte lengths, list and map
// counts) are one byte below 254, else 254 + uint16 or 255 + uint32; all numbers little-endian.
//
// Replies ("envelopes"): success = byte 0 + value; error = byte 1 + code (string) + message (string or
// null) + details (value); not-implemented = an empty reply, which is also what a channel without a
// handler answers.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <stdexcept>

namespace veko::platform {

// Malformed bytes, or a value of a kind the codec cannot carry.
class CodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MethodCall {
  QString method;
  QVariant arguments;
};

struct Envelope {
  enum class Kind { Success, Error, NotImplemented };
  Kind kind = Kind::NotImplemented;
  QVariant value;    // Success
  QString code;      // Error
  QString message;   // Error (empty when the sender gave none)
  QVariant details;  // Error
};

namespace MethodCodec {

// Nesting deeper than this is refused when decoding, so hostile input cannot exhaust the stack.
inline constexpr int kMaxDepth = 64;

QByteArray encodeValue(const QVariant& value);
QVariant decodeValue(const QByteArray& bytes);

QByteArray encodeMethodCall(const QString& method, const QVariant& arguments = {});
MethodCall decodeMethodCall(const QByteArray& bytes);

QByteArray encodeSuccess(const QVariant& value = {});
QByteArray encodeError(const QString& code, const QString& message, const QVariant& details = {});
inline QByteArray encodeNotImplemented() { return {}; }
Envelope decodeEnvelope(const QByteArray& bytes);

}  // namespace MethodCodec

}  // namespace veko::platform
