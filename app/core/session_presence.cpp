// Session: presence and its visibility switch, world control, the social inbox.

#include "app/core/session.h"

#include "app/core/presence.h"
#include "app/core/social_inbox.h"
#include "app/platform/clock.h"

namespace veko {

Presence& Session::presence() {
  if (!_presence) {
    _presence = std::make_unique<Presence>(
        [this] {
          if (!_disposed) emit changed();
        },
        _clock);
  }
  return *_presence;
}

SocialInbox& Session::socialInbox() {
  if (!_socialInbox) {
    _socialInbox = new SocialInbox([this] { return backend; }, [this] { return userId(); }, this);
  }
  return *_socialInbox;
}

bool Session::presenceEnabled() const {
  if (_presenceHidePending) return false;
  return !user || user->value(QLatin1String("presenceVisible")) != QJsonValue(false);
}

void Session::_bindPresence() {
  presence().bind(demo ? nullptr : backend, foreground && _appActive ? presenceEnabled() : false);
}

QCoro::Task<void> Session::setPresenceVisibility(bool visible) {
  Q_UNUSED(visible);
  co_return;
}

bool Session::_acceptWorldControl(const QJsonValue& value) {
  if (!value.isObject()) return false;
  const WorldControl next = WorldControl::fromJson(value.toObject());
  if (next.revision <= worldControl.revision) return false;
  worldControl = next;
  ++socialRevision;
  ++_snapshotRevision;
  worldPosts.clear();
  friendPosts.removeIf([](const QJsonObject& post) {
    return post.value(QLatin1String("scope")).toString() == QLatin1String("public");
  });
  worldHasMore = false;
  if (worldControl.paused && worldControl.archived) _clearImages();
  return true;
}

}  // namespace veko
