#pragma once
// Small helpers shared by the files of ChatCrypto: packets, paths and JSON texts. Not for other callers.

#include "app/core/api.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace veko::crypto_detail {

inline QString compactText(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
inline QString compactText(const QJsonArray& array) {
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// One JSON value as compact text.
inline QString jsonValueText(const QJsonValue& value) {
  if (value.isObject()) return compactText(value.toObject());
  if (value.isArray()) return compactText(value.toArray());
  QJsonArray wrapper;
  wrapper.append(value);
  const QString text = compactText(wrapper);
  return text.mid(1, text.size() - 2);
}
// A JSON object written with its keys in the given order (Qt's own objects sort them); undefined values
// are left out.
inline QString orderedText(const QList<std::pair<QString, QJsonValue>>& entries) {
  QStringList parts;
  for (const auto& [key, value] : entries) {
    if (value.isUndefined()) continue;
    parts << jsonValueText(QJsonValue(key)) + QLatin1Char(':') + jsonValueText(value);
  }
  return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// The packet of an envelope or event: Base64 of a UTF-8 JSON object; none when it is anything else.
inline std::optional<QJsonObject> decodePacket(const QJsonValue& packet) {
  if (!packet.isString()) return std::nullopt;
  const auto raw =
      QByteArray::fromBase64Encoding(packet.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!raw) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(raw.decoded, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

inline QString groupIdOf(const QString& chatId) { return QStringLiteral("veko:") + chatId; }
inline QString chatPath(const QString& chatId) { return QStringLiteral("/e2ee/chats/") + encodePathSegment(chatId); }

inline QStringList texts(const QJsonValue& value) {
  QStringList out;
  for (const QJsonValue& item : value.toArray()) {
    if (item.isString()) out << item.toString();
  }
  return out;
}
inline QJsonArray array(const QStringList& list) {
  QJsonArray out;
  for (const QString& item : list) out.append(item);
  return out;
}
inline QJsonArray array(const QList<QJsonObject>& list) {
  QJsonArray out;
  for (const QJsonObject& item : list) out.append(item);
  return out;
}
inline QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// Accounts whose role in the policy is "owner" or "admin", in the order of `roles`.
inline QStringList policyAdmins(const QJsonObject& policy) {
  QStringList out;
  const QJsonObject roles = policy.value(QLatin1String("roles")).toObject();
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    if (it.value() == QJsonValue(QLatin1String("owner")) || it.value() == QJsonValue(QLatin1String("admin"))) {
      out << it.key();
    }
  }
  return out;
}
// Accounts that hold any role in the policy (a role of null is none).
inline QStringList policyAccounts(const QJsonObject& policy) {
  QStringList out;
  const QJsonObject roles = policy.value(QLatin1String("roles")).toObject();
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    if (it.value().isString()) out << it.key();
  }
  out.sort();
  return out;
}

inline qint64 integer(const QJsonValue& value, qint64 fallback = 0) {
  return value.isDouble() ? qint64(value.toDouble()) : fallback;
}

}  // namespace veko::crypto_detail
