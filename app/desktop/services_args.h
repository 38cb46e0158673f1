/*
 * Turns the loosely typed QVariant arguments of a channel call into the C++ values a handler works
 * with, and throws when a type does not fit. A handler takes its map from argumentMap, then reads
 * single values by key. A missing key gives an invalid QVariant, which fails the type tests just
 * as a wrong type does; optionalInteger alone takes it as "not given". Ranges are left to the
 * caller.
 */
#pragma once
// Argument checks shared by the in-process handlers: values arrive as the method codec decodes them.

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

#include "app/core/backend/api.h"
#include "app/platform/method_channel.h"

namespace veko::services_args {

inline bool isText(const QVariant& value) { return value.typeId() == QMetaType::QString; }
inline bool isBytes(const QVariant& value) { return value.typeId() == QMetaType::QByteArray; }

inline bool isInteger(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

[[noreturn]] inline void typeError(const QString& what) { throw platform::ChannelTypeError(what.toStdString()); }

// Null gives an empty map; anything but a map is a type error.
inline QVariantMap argumentMap(const QVariant& argument) {
  if (argument.isNull()) return {};
  if (argument.typeId() == QMetaType::QVariantMap) return argument.toMap();
  if (argument.typeId() == QMetaType::QVariantHash) {
    QVariantMap map;
    const QVariantHash hash = argument.toHash();
    for (auto it = hash.begin(); it != hash.end(); ++it) map.insert(it.key(), it.value());
    return map;
  }
  typeError(QStringLiteral("argument is not a map"));
}

// Matches the whole text: 32 characters from 0-9 and a-f, the form newHandle makes. No slash or
// dot can pass, so a path built from a handle stays in its folder.
inline bool isHandle(const QVariant& value) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{32}")));
  return isText(value) && pattern.match(value.toString()).hasMatch();
}

inline QByteArray bytes(const QVariantMap& args, const QString& key) {
  const QVariant value = args.value(key);
  if (!isBytes(value)) typeError(key + QStringLiteral(" is not bytes"));
  return value.toByteArray();
}

inline qint64 integer(const QVariantMap& args, const QString& key) {
  const QVariant value = args.value(key);
  if (!isInteger(value)) typeError(key + QStringLiteral(" is not an integer"));
  return value.toLongLong();
}

// A missing or null value gives nullopt, so the caller picks the default; a value of another type
// still throws.
inline std::optional<qint64> optionalInteger(const QVariantMap& args, const QString& key) {
  if (args.value(key).isNull()) return std::nullopt;
  return integer(args, key);
}

}  // namespace veko::services_args
