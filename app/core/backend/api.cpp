#include "app/core/backend/api.h"

#include <QCryptographicHash>

#include <stdexcept>

namespace veko {

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QList<QJsonObject> rows(const QJsonValue& value) {
  QList<QJsonObject> out;
  if (value.isUndefined() || value.isNull()) return out;
  if (!value.isArray()) throw std::invalid_argument("rows: not a list");
  const QJsonArray list = value.toArray();
  out.reserve(list.size());
  for (const QJsonValue& element : list) {
    if (!element.isObject()) throw std::invalid_argument("rows: element is not a map");
    out.append(element.toObject());
  }
  return out;
}

}  // namespace veko
