// Round trips of every value kind and every reply envelope, and refusal of malformed bytes.
#include <gtest/gtest.h>

#include <QPoint>
#include <limits>

#include "app/platform/common/method_codec.h"

using namespace veko::platform;

namespace {

// One row of the round trip table. The expected type stands apart from the value because a value
// can keep its number and still change its integer width.
struct ValueCase {
  const char* name;
  QVariant value;
  QMetaType::Type decodedType;
};

TEST(MethodCodec, EveryValueKindRoundTrips) {
  // The byte count is passed explicitly, since a plain literal would end at its first zero byte.
  // The null inside the list checks that an empty element keeps its place.
  QVariantMap nested{{"list", QVariantList{1, "two", QVariant()}}, {"bytes", QByteArray("\x00\xff", 2)}};
  // Each of these characters takes three bytes in UTF-8, so the encoded text is 210000 bytes long.
  const QString longText(70000, QChar(0x4E2D));  // past both short size forms
  // The values sit at the edges of the encoding: 2147483647 is the last number that fits 32 bits
  // and the next row is one above it; 253 and 254 bytes lie on either side of a change in the size
  // form, and 65536 is one more than 16 bits can hold.
  const ValueCase cases[] = {
      {"null", QVariant(), QMetaType::UnknownType},
      {"true", true, QMetaType::Bool},
      {"false", false, QMetaType::Bool},
      {"int32 min", std::numeric_limits<qint32>::min(), QMetaType::Int},
      {"int32 max", std::numeric_limits<qint32>::max(), QMetaType::Int},
      {"int64 above int32", qlonglong(std::numeric_limits<qint32>::max()) + 1, QMetaType::LongLong},
      {"int64 min", std::numeric_limits<qlonglong>::min(), QMetaType::LongLong},
      {"float64", 3.25, QMetaType::Double},
      {"float64 negative zero", -0.0, QMetaType::Double},
      {"empty string", QString(""), QMetaType::QString},
      {"chinese string", QStringLiteral("无法访问此设备的加密存储"), QMetaType::QString},
      {"string of 253 bytes", QString(253, 'a'), QMetaType::QString},
      {"string of 254 bytes", QString(254, 'a'), QMetaType::QString},
      {"string of 65536 bytes", QString(65536, 'a'), QMetaType::QString},
      {"long string", longText, QMetaType::QString},
      {"bytes", QByteArray("\x01\x02\x00\x03", 4), QMetaType::QByteArray},
      {"empty bytes", QByteArray(), QMetaType::QByteArray},
      {"list", QVariantList{true, 7, 2.5, "x", QVariantList{}}, QMetaType::QVariantList},
      {"map", QVariantMap{{"enabled", true}, {"width", 8192}, {"nested", nested}}, QMetaType::QVariantMap},
      {"empty map", QVariantMap{}, QMetaType::QVariantMap},
  };
  for (const auto& c : cases) {
    const QVariant back = MethodCodec::decodeValue(MethodCodec::encodeValue(c.value));
    // QVariant compares numbers across types, so an int and a 64-bit integer of the same value are
    // equal. The type needs its own check.
    EXPECT_EQ(back.typeId(), int(c.decodedType)) << c.name;
    EXPECT_EQ(back, c.value) << c.name;
  }
}

TEST(MethodCodec, IntegersTravelBySizeAndOtherContainersAsListsAndMaps) {
  // A small 64-bit number arrives as a 32-bit integer, the form the host requires for sizes.
  EXPECT_EQ(MethodCodec::decodeValue(MethodCodec::encodeValue(qlonglong(28))).typeId(), int(QMetaType::Int));
  // 4000000000 is above 2147483647, so it must widen to 64 bits. Squeezed into a signed 32-bit
  // integer it would arrive as -294967296.
  EXPECT_EQ(MethodCodec::decodeValue(MethodCodec::encodeValue(quint32(4000000000u))),
            QVariant(qlonglong(4000000000LL)));
  // The receiver gets one list type and one map type, whatever container was sent, so code that
  // reads decoded values must not expect a QStringList or a QVariantHash.
  EXPECT_EQ(MethodCodec::decodeValue(MethodCodec::encodeValue(QStringList{"a", "b"})),
            QVariant(QVariantList{"a", "b"}));
  EXPECT_EQ(MethodCodec::decodeValue(MethodCodec::encodeValue(QVariantHash{{"k", 1}})),
            QVariant(QVariantMap{{"k", 1}}));
  // 1.5 has an exact binary form, so widening float to double leaves it equal.
  EXPECT_EQ(MethodCodec::decodeValue(MethodCodec::encodeValue(1.5f)), QVariant(1.5));
}

TEST(MethodCodec, MethodCallsRoundTrip) {
  const QVariantMap args{{"scope", "chat"}, {"context", "42"}, {"value", "secret"}};
  const MethodCall call = MethodCodec::decodeMethodCall(MethodCodec::encodeMethodCall("seal", args));
  EXPECT_EQ(call.method, "seal");
  EXPECT_EQ(call.arguments, QVariant(args));
  // A call without arguments decodes to an invalid QVariant, not to an empty map, so a handler can
  // tell the two apart.
  const MethodCall bare = MethodCodec::decodeMethodCall(MethodCodec::encodeMethodCall("appInfo"));
  EXPECT_EQ(bare.method, "appInfo");
  EXPECT_FALSE(bare.arguments.isValid());
}

TEST(MethodCodec, EnvelopesRoundTrip) {
  // Fields that do not belong to a row's kind are left empty. Since every field is compared for
  // every row, decoding must also leave those empty.
  struct Case {
    const char* name;
    QByteArray bytes;
    Envelope::Kind kind;
    QVariant value;
    QString code;
    QString message;
    QVariant details;
  } cases[] = {
      {"success with map",
       MethodCodec::encodeSuccess(QVariantMap{{"versionCode", 28}}),
       Envelope::Kind::Success,
       QVariantMap{{"versionCode", 28}},
       {},
       {},
       {}},
      {"success with null", MethodCodec::encodeSuccess(), Envelope::Kind::Success, {}, {}, {}, {}},
      {"error",
       MethodCodec::encodeError("invalid_image", "Invalid image"),
       Envelope::Kind::Error,
       {},
       "invalid_image",
       "Invalid image",
       {}},
      {"error with details",
       MethodCodec::encodeError("x", "y", QVariantList{1}),
       Envelope::Kind::Error,
       {},
       "x",
       "y",
       QVariantList{1}},
      {"not implemented", MethodCodec::encodeNotImplemented(), Envelope::Kind::NotImplemented, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Envelope e = MethodCodec::decodeEnvelope(c.bytes);
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.value, c.value) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.details, c.details) << c.name;
  }
}

TEST(MethodCodec, MalformedBytesAreRefused) {
  // Builds kMaxDepth + 2 lists, each holding the next, and the last zero byte is the innermost
  // element. The input is complete, so depth is the one reason to refuse it.
  QByteArray deep;
  for (int i = 0; i <= MethodCodec::kMaxDepth + 1; ++i) deep.append(char(8)).append(char(1));  // list of one ...
  deep.append(char(0));
  // The last-byte rows start from this good encoding, so one byte too many or too few is all that
  // is wrong with them.
  const QByteArray valid = MethodCodec::encodeValue(QVariantMap{{"a", "b"}});
  // Lengths are given explicitly because some rows contain zero bytes. The row with the long
  // string announces five bytes and holds two; its literal is split because "a" and "b" are hex
  // digits and would otherwise be read as part of the escape before them.
  struct Case {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"empty", QByteArray()},
      {"unknown tag", QByteArray(1, char(42))},
      {"truncated int32", QByteArray("\x03\x01\x02", 3)},
      {"string longer than input", QByteArray("\x06\x05"
                                              "ab",
                                              4)},
      {"list count beyond input", QByteArray("\x08\xff\xff\xff\xff\x7f", 6)},
      {"map with an int key", QByteArray("\x09\x01\x03\x01\x00\x00\x00\x00", 8)},
      {"trailing byte", valid + QByteArray(1, '\0')},
      {"truncated map", valid.left(valid.size() - 1)},
      {"too deep", deep},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(MethodCodec::decodeValue(c.bytes), CodecError) << c.name;
  }
  // A well-formed value is still not a method call: the decoder checks the shape as well as the
  // bytes.
  EXPECT_THROW(MethodCodec::decodeMethodCall(MethodCodec::encodeValue(5)), CodecError);
  EXPECT_THROW(MethodCodec::decodeEnvelope(QByteArray(1, char(7))), CodecError);
  // All three values decode by themselves, but the first, in the place of the error code, is a
  // number where text is required.
  EXPECT_THROW(MethodCodec::decodeEnvelope(QByteArray(1, char(1)) + MethodCodec::encodeValue(5) +
                                           MethodCodec::encodeValue("m") + MethodCodec::encodeValue({})),
               CodecError);
  // The encoder throws for a type it has no form for, so the loss shows at the sender and not as a
  // null at the receiver.
  EXPECT_THROW(MethodCodec::encodeValue(QVariant::fromValue(QPoint(1, 2))), CodecError);
}

}  // namespace
