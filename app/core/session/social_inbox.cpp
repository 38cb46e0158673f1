#include "app/core/session/social_inbox.h"

#include "app/core/backend/api.h"

#include <QPointer>
#include <algorithm>
#include <climits>
#include <cmath>

namespace veko {

SocialInbox::SocialInbox(std::function<std::shared_ptr<Backend>()> backend,
                         std::function<std::optional<QString>()> userId, QObject* parent)
    : QObject(parent), _backend(std::move(backend)), _userId(std::move(userId)) {}

QCoro::Task<void> SocialInbox::refresh() {
  const std::shared_ptr<Backend> from = _backend();
  const std::optional<QString> forUser = _userId();
  const int revision = ++_revision;
  if (!from || !forUser) co_return;
  QPointer<SocialInbox> self(this);
  try {
    auto asking = from->call(QStringLiteral("/social/notifications/unread"));
    const QJsonObject reply = co_await asking;
    if (!self || _disposed || _revision != revision || _backend() != from || _userId() != forUser) co_return;
    QHash<QString, int> next;
    const QJsonValue listed = reply.value(QLatin1String("counts"));
    // No counts means none unread; counts of another shape are a malformed reply, not zero.
    if (!listed.isObject() && !listed.isUndefined() && !listed.isNull()) co_return;
    const QJsonObject values = listed.toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
      // One malformed category makes the whole reply suspect: keep the counts we have.
      if (!it.value().isDouble()) co_return;
      next.insert(it.key(),
                  static_cast<int>(std::clamp(std::trunc(it.value().toDouble()), double(INT_MIN), double(INT_MAX))));
    }
    counts = std::move(next);
    emit changed();
  } catch (...) {
  }
}

int SocialInbox::total() const {
  qint64 sum = 0;
  for (int count : counts) sum += count;
  return static_cast<int>(std::clamp<qint64>(sum, INT_MIN, INT_MAX));
}

void SocialInbox::reset() {
  ++_revision;
  counts.clear();
  if (!_disposed) emit changed();
}

void SocialInbox::dispose() {
  _disposed = true;
  ++_revision;
}

}  // namespace veko
