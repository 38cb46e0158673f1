#include "app/core/session/message_order.h"

#include <QJsonValue>

#include <algorithm>
#include <vector>

namespace veko {

qint64 messageSequence(const QJsonObject& message) {
  const QJsonValue value = message.value(QLatin1String("sequence"));
  return value.isDouble() ? static_cast<qint64>(value.toDouble()) : 0;
}

namespace {

struct OrderKey {
  qint64 sequence;
  QString createdAt;
  QString id;
  qsizetype index;
};

OrderKey keyOf(const QJsonObject& message, qsizetype index) {
  return {messageSequence(message), message.value(QLatin1String("createdAt")).toString(),
          message.value(QLatin1String("id")).toString(), index};
}

int compareKeys(const OrderKey& a, const OrderKey& b) {
  if (a.sequence != 0 && b.sequence != 0) return a.sequence < b.sequence ? -1 : (a.sequence > b.sequence ? 1 : 0);
  // Code unit comparison, as the timestamps and ids are compared everywhere else.
  const int byTime = QString::compare(a.createdAt, b.createdAt, Qt::CaseSensitive);
  if (byTime != 0) return byTime;
  return QString::compare(a.id, b.id, Qt::CaseSensitive);
}

}  // namespace

int compareMessages(const QJsonObject& a, const QJsonObject& b) { return compareKeys(keyOf(a, 0), keyOf(b, 0)); }

void sortMessages(QList<QJsonObject>& messages) {
  std::vector<OrderKey> keys;
  keys.reserve(static_cast<size_t>(messages.size()));
  for (qsizetype i = 0; i < messages.size(); ++i) keys.push_back(keyOf(messages[i], i));
  const auto before = [](const OrderKey& a, const OrderKey& b) { return compareKeys(a, b) < 0; };
  // New messages usually arrive after the cached ones: nothing to move then.
  if (std::is_sorted(keys.begin(), keys.end(), before)) return;
  // The order is not a strict weak order when sequenced and unsequenced messages mix; a merge sort
  // stays within bounds whatever the comparisons answer.
  std::stable_sort(keys.begin(), keys.end(), before);
  QList<QJsonObject> sorted;
  sorted.reserve(messages.size());
  for (const OrderKey& key : keys) sorted.append(messages[key.index]);
  messages = std::move(sorted);
}

}  // namespace veko
