#include "app/core/social_inbox.h"

#include "app/core/api.h"

namespace veko {

SocialInbox::SocialInbox(std::function<std::shared_ptr<Backend>()> backend,
                         std::function<std::optional<QString>()> userId, QObject* parent)
    : QObject(parent), _backend(std::move(backend)), _userId(std::move(userId)) {}

QCoro::Task<void> SocialInbox::refresh() {
  const std::shared_ptr<Backend> from = _backend();
  const std::optional<QString> forUser = _userId();
  const int revision = ++_revision;
  if (!from || !forUser) co_return;
  try {
    const QJsonObject reply = co_await from->call(QStringLiteral("/social/notifications/unread"));
    if (_disposed || _revision != revision || _backend() != from || _userId() != forUser) co_return;
    QHash<QString, int> next;
    const QJsonObject values = reply.value(QLatin1String("counts")).toObject();
    for (auto it = values.begin(); it != values.end(); ++it) {
      // One malformed category makes the whole reply suspect: keep the counts we have.
      if (!it.value().isDouble()) co_return;
      next.insert(it.key(), static_cast<int>(it.value().toDouble()));
    }
    counts = std::move(next);
    emit changed();
  } catch (...) {
  }
}

int SocialInbox::total() const {
  int sum = 0;
  for (int count : counts) sum += count;
  return sum;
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
