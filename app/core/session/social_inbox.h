#pragma once
// Unread counters of the social notification categories, for the badge and the notification center.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class Backend;

class SocialInbox : public QObject {
  Q_OBJECT
 public:
  SocialInbox(std::function<std::shared_ptr<Backend>()> backend, std::function<std::optional<QString>()> userId,
              QObject* parent = nullptr);

  QHash<QString, int> counts;

  // "GET /social/notifications/unread"; never fails; only the latest refresh applies.
  QCoro::Task<void> refresh();
  int total() const;
  void reset();
  void dispose();

 signals:
  void changed();

 private:
  std::function<std::shared_ptr<Backend>()> _backend;
  std::function<std::optional<QString>()> _userId;
  bool _disposed = false;
  int _revision = 0;
};

}  // namespace veko
