// Session: presence and its visibility switch, world control, the social inbox.

#include "app/core/session/session.h"

#include "app/core/base/spawn.h"
#include "app/core/session/presence.h"
#include "app/core/session/social_inbox.h"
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
    // Behind the lock the inbox has no backend to ask, and a reply that comes back there is not taken.
    _socialInbox =
        new SocialInbox([this] { return _heldBehindLock() ? nullptr : _backend; }, [this] { return userId(); }, this);
  }
  return *_socialInbox;
}

bool Session::presenceEnabled() const {
  if (_presenceHidePending) return false;
  return !_user || _user->value(QLatin1String("presenceVisible")) != QJsonValue(false);
}

void Session::_bindPresence() {
  // A locked computer is nobody's presence: it reports away until the lock lifts and the profile read
  // at the unlock has said whether the account still shows it.
  const bool here = _foreground && _appActive && !_desktopLocked && !_presenceAwaitsProfile;
  presence().bind(_demo ? nullptr : _backend, here ? presenceEnabled() : false);
}

QCoro::Task<void> Session::setPresenceVisibility(bool visible) {
  auto keep = weak_from_this().lock();
  if (_presenceChanging || _demo || !_backend || !_user) co_return;
  const std::shared_ptr<Backend> from = _backend;
  const std::optional<QString> forUser = userId();
  _presenceChanging = true;
  _presenceHidePending = !visible;
  // Hiding takes effect before the server confirms: the bind itself reports inactive.
  _bindPresence();
  presence().clear();
  _notify();

  std::exception_ptr failure;
  try {
    QJsonObject fields;
    fields.insert(QLatin1String("presenceVisible"), visible);
    auto saving = updateProfile(fields);
    co_await saving;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!_disposed && _backend == from && userId() == forUser) {
    // Success or not, the saved `presenceVisible` decides from here on.
    _presenceChanging = false;
    _presenceHidePending = false;
    _bindPresence();
    presence().clear();
    _notify();
    spawn(refreshChats());
  }
  if (failure) std::rethrow_exception(failure);
}

bool Session::_acceptWorldControl(const QJsonValue& value) {
  if (!value.isObject()) return false;
  const WorldControl next = WorldControl::fromJson(value.toObject());
  if (next.revision <= _worldControl.revision) return false;
  _worldControl = next;
  ++_socialRevision;
  ++_snapshotRevision;
  _worldPosts.clear();
  _friendPosts.removeIf(
      [](const QJsonObject& post) { return post.value(QLatin1String("scope")).toString() == QLatin1String("public"); });
  _worldHasMore = false;
  if (_worldControl.paused && _worldControl.archived) _clearImages();
  return true;
}

}  // namespace veko
