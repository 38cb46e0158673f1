/*
 * Turns QVariant values, method calls and replies into bytes and back. Writer appends to one
 * growing buffer and Reader moves a position through its input; both handle containers by
 * recursion, counting depth from 0 at the top-level value. The encode functions put values one
 * after another with no outer length, so the decode functions must read them in the same order and
 * then check that nothing is left. Malformed input and values that cannot be carried end in
 * CodecError.
 */
#include "app/platform/common/method_codec.h"

#include <QtEndian>
#include <cstring>
#include <limits>

namespace veko::platform {

namespace {

// These numbers are the wire format shared with the host; changing one breaks the exchange unless
// both sides change.
enum Tag : quint8 {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 5,
  kString = 6,
  kBytes = 7,
  kList = 8,
  kMap = 9,
};

enum EnvelopeTag : quint8 { kSuccessEnvelope = 0, kErrorEnvelope = 1 };

class Writer {
 public:
  QByteArray out;

  void byte(quint8 b) { out.append(char(b)); }

  template <typename T>
  void little(T v) {
    // The width on the wire is sizeof(T), so callers cast to the exact type they mean to send.
    char buffer[sizeof(T)];
    qToLittleEndian(v, buffer);
    out.append(buffer, sizeof(T));
  }

  void size(qsizetype n) {
    if (n < 0 || quint64(n) > std::numeric_limits<quint32>::max()) throw CodecError("value too large to encode");
    // 254 and 255 are markers, so 253 is the largest one-byte size. 300 goes out as 254, 44, 1 and
    // 70000 as 255, 112, 17, 1, 0.
    if (n < 254) {
      byte(quint8(n));
    } else if (n <= 0xffff) {
      byte(254);
      little(quint16(n));
    } else {
      byte(255);
      little(quint32(n));
    }
  }

  void blob(const QByteArray& bytes) {
    size(bytes.size());
    out.append(bytes);
  }

  void integer(qint64 v) {
    // The value decides the width, not its C++ type: a qlonglong 5 goes out as int32 and is
    // decoded as int, while 2147483648 needs int64.
    if (v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max()) {
      byte(kInt32);
      little(qint32(v));
    } else {
      byte(kInt64);
      little(v);
    }
  }

  void value(const QVariant& v, int depth) {
    // The top value has depth 0, so depth 64 still passes and 65 throws. Reader uses the same
    // limit, so nesting accepted here is accepted there.
    if (depth > MethodCodec::kMaxDepth) throw CodecError("value nested too deeply");
    switch (v.typeId()) {
      case QMetaType::UnknownType:
      case QMetaType::Nullptr:
        byte(kNull);
        return;
      case QMetaType::Bool:
        byte(v.toBool() ? kTrue : kFalse);
        return;
      case QMetaType::Int:
      case QMetaType::Short:
      case QMetaType::Char:
      case QMetaType::SChar:
      case QMetaType::Long:
      case QMetaType::LongLong:
        integer(v.toLongLong());
        return;
      case QMetaType::UInt:
      case QMetaType::UShort:
      case QMetaType::UChar:
      case QMetaType::ULong:
      case QMetaType::ULongLong: {
        const quint64 u = v.toULongLong();
        // The format has no unsigned kind; a larger number would turn negative in the cast below.
        if (u > quint64(std::numeric_limits<qint64>::max())) throw CodecError("unsigned integer too large to encode");
        integer(qint64(u));
        return;
      }
      case QMetaType::Double:
      case QMetaType::Float:
        byte(kFloat64);
        little(v.toDouble());
        return;
      case QMetaType::QString:
        byte(kString);
        blob(v.toString().toUtf8());
        return;
      case QMetaType::QByteArray:
        byte(kBytes);
        blob(v.toByteArray());
        return;
      case QMetaType::QVariantList:
      case QMetaType::QStringList: {
        const QVariantList list = v.toList();
        byte(kList);
        size(list.size());
        for (const QVariant& element : list) value(element, depth + 1);
        return;
      }
      case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        byte(kMap);
        size(map.size());
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
          // Keys pass through value() to get their string tag, and count one level deeper like the
          // values.
          value(it.key(), depth + 1);
          value(it.value(), depth + 1);
        }
        return;
      }
      // A hash has no fixed order, so equal hashes may encode to different bytes; a QVariantMap
      // goes out sorted by key.
      case QMetaType::QVariantHash: {
        const QVariantHash map = v.toHash();
        byte(kMap);
        size(map.size());
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
          value(it.key(), depth + 1);
          value(it.value(), depth + 1);
        }
        return;
      }
      default:
        throw CodecError(std::string("cannot encode a value of type ") + v.typeName());
    }
  }
};

class Reader {
 public:
  // Keeps only a pointer, so the byte array must outlive the Reader and stay unchanged.
  explicit Reader(const QByteArray& bytes) : _data(bytes.constData()), _size(bytes.size()) {}

  bool atEnd() const { return _pos == _size; }

  quint8 byte() {
    need(1);
    return quint8(_data[_pos++]);
  }

  template <typename T>
  T little() {
    need(sizeof(T));
    T v = qFromLittleEndian<T>(_data + _pos);
    _pos += sizeof(T);
    return v;
  }

  qsizetype size() {
    const quint8 first = byte();
    if (first < 254) return first;
    if (first == 254) return little<quint16>();
    return qsizetype(little<quint32>());
  }

  QByteArray blob() {
    const qsizetype n = size();
    need(n);
    // A deep copy, so the result does not depend on the input's lifetime.
    QByteArray out(_data + _pos, n);
    _pos += n;
    return out;
  }

  QVariant value(int depth) {
    if (depth > MethodCodec::kMaxDepth) throw CodecError("value nested too deeply");
    switch (byte()) {
      case kNull:
        return {};
      case kFalse:
        return false;
      case kTrue:
        return true;
      case kInt32:
        return int(little<qint32>());
      case kInt64:
        return qlonglong(little<qint64>());
      case kFloat64:
        return little<double>();
      case kString:
        return QString::fromUtf8(blob());
      case kBytes:
        return blob();
      case kList: {
        const qsizetype n = size();
        // Every element takes at least one byte: a count beyond the rest of the input is a lie.
        need(n);
        QVariantList list;
        list.reserve(n);
        for (qsizetype i = 0; i < n; ++i) list.append(value(depth + 1));
        return list;
      }
      case kMap: {
        const qsizetype n = size();
        // A key and a value take at least one byte each, so n entries need at least 2n bytes.
        need(n * 2);
        QVariantMap map;
        for (qsizetype i = 0; i < n; ++i) {
          const QVariant key = value(depth + 1);
          if (key.typeId() != QMetaType::QString) throw CodecError("map key is not a string");
          // A repeated key replaces the earlier entry, so the map can end up smaller than n.
          map.insert(key.toString(), value(depth + 1));
        }
        return map;
      }
      default:
        throw CodecError("unknown value tag");
    }
  }

  void expectEnd() const {
    if (!atEnd()) throw CodecError("trailing bytes after the message");
  }

 private:
  void need(qsizetype n) const {
    // Compared with what is left instead of adding n to _pos, which could overflow for a huge n.
    if (n < 0 || n > _size - _pos) throw CodecError("message ends early");
  }

  const char* _data;
  qsizetype _size;
  qsizetype _pos = 0;
};

}  // namespace

namespace MethodCodec {

QByteArray encodeValue(const QVariant& value) {
  Writer w;
  w.value(value, 0);
  return w.out;
}

QVariant decodeValue(const QByteArray& bytes) {
  Reader r(bytes);
  QVariant v = r.value(0);
  r.expectEnd();
  return v;
}

QByteArray encodeMethodCall(const QString& method, const QVariant& arguments) {
  Writer w;
  w.value(method, 0);
  w.value(arguments, 0);
  return w.out;
}

MethodCall decodeMethodCall(const QByteArray& bytes) {
  Reader r(bytes);
  const QVariant method = r.value(0);
  if (method.typeId() != QMetaType::QString) throw CodecError("method name is not a string");
  MethodCall call{method.toString(), r.value(0)};
  r.expectEnd();
  return call;
}

QByteArray encodeSuccess(const QVariant& value) {
  Writer w;
  w.byte(kSuccessEnvelope);
  w.value(value, 0);
  return w.out;
}

QByteArray encodeError(const QString& code, const QString& message, const QVariant& details) {
  Writer w;
  w.byte(kErrorEnvelope);
  w.value(code, 0);
  // A null QString still has type QString, so it goes out as an empty string, not as the null tag.
  w.value(message, 0);
  w.value(details, 0);
  return w.out;
}

Envelope decodeEnvelope(const QByteArray& bytes) {
  Envelope envelope;
  // An empty reply keeps the default kind, NotImplemented.
  if (bytes.isEmpty()) return envelope;
  Reader r(bytes);
  switch (r.byte()) {
    case kSuccessEnvelope:
      envelope.kind = Envelope::Kind::Success;
      envelope.value = r.value(0);
      break;
    case kErrorEnvelope: {
      envelope.kind = Envelope::Kind::Error;
      const QVariant code = r.value(0);
      const QVariant message = r.value(0);
      if (code.typeId() != QMetaType::QString) throw CodecError("error code is not a string");
      // A null message decodes to an invalid QVariant, passes this check and becomes an empty
      // string.
      if (message.isValid() && message.typeId() != QMetaType::QString)
        throw CodecError("error message is not a string");
      envelope.code = code.toString();
      envelope.message = message.toString();
      envelope.details = r.value(0);
      break;
    }
    default:
      throw CodecError("unknown reply envelope");
  }
  r.expectEnd();
  return envelope;
}

}  // namespace MethodCodec

}  // namespace veko::platform
