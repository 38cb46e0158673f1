#include "app/core/message_order.h"

#include <QJsonValue>

namespace veko {

qint64 messageSequence(const QJsonObject& message) {
  const QJsonValue value = message.value(QLatin1String("sequence"));
  return value.isDouble() ? static_cast<qint64>(value.toDouble()) : 0;
}

int compareMessages(const QJsonObject& a, const QJsonObject& b) {
  const qint64 left = messageSequence(a);
  const qint64 right = messageSequence(b);
  if (left != 0 && right != 0) return left < right ? -1 : (left > right ? 1 : 0);
  // Code unit comparison, as the timestamps and ids are compared everywhere else.
  const int byTime = QString::compare(a.value(QLatin1String("createdAt")).toString(),
                                      b.value(QLatin1String("createdAt")).toString(), Qt::CaseSensitive);
  if (byTime != 0) return byTime;
  return QString::compare(a.value(QLatin1String("id")).toString(), b.value(QLatin1String("id")).toString(),
                          Qt::CaseSensitive);
}

}  // namespace veko
