#pragma once
// The server's control state of the public world feed: a revision that only moves forward, a pause,
// an archive and one announcement post. It decides which world posts stay visible and which
// interactions each post allows.

#include <QJsonObject>
#include <QString>
#include <optional>

namespace veko {

struct WorldControl {
  int revision = 0;
  bool paused = false;
  bool archived = false;
  std::optional<QString> announcementId;

  static WorldControl fromJson(const QJsonObject& json);
  bool visible(const QJsonObject& post) const;
  bool allows(const QJsonObject& post, const QString& action) const;
  // A copy of the post whose `interactions` holds "like", "comment", "forward", "bookmark", "delete".
  QJsonObject decorate(const QJsonObject& post) const;
};

}  // namespace veko
