#pragma once
// A count or cursor the server sent as a JSON number, as a whole number the program can show and add
// to. A double outside the 64-bit range has no integer value (converting it is undefined), so numbers
// are held below 2^53, where every whole number is exact and a sum of two still fits. Nothing counted
// is below zero: a negative number is no count.
//
//   const qint64 likes = jsonCount(post.value("likes"));   // 1e300 -> 9007199254740992, -5 and "x" -> 0
#include <QJsonValue>
#include <QVariant>
#include <algorithm>
#include <cmath>

namespace veko {

inline constexpr double kJsonCountLimit = 9007199254740992.0;  // 2^53

// `fallback` for anything but a number of zero or more (NaN included); else the number without its
// fraction, clamped.
inline qint64 jsonCount(const QJsonValue& value, qint64 fallback = 0) {
  if (!value.isDouble()) return fallback;
  const double number = std::trunc(value.toDouble());
  if (std::isnan(number) || number < 0) return fallback;
  return static_cast<qint64>(std::min(number, kJsonCountLimit));
}

// The same of a record already read into variants (a QVariantMap of the server's JSON).
inline qint64 jsonCount(const QVariant& value, qint64 fallback = 0) {
  return jsonCount(QJsonValue::fromVariant(value), fallback);
}

}  // namespace veko
