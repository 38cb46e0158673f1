/*
 * Tells the server whether this client is active and remembers which peers are online. bind
 * chooses the backend, reports at once and repeats the report by heartbeat while active. Peer
 * states come in through snapshot for whole chat lists and event for single changes, and online
 * judges their age when asked. The revision counter ties these together: it lets snapshot drop
 * outdated lists and changedSince name the peers that changed.
 */
#include "app/core/session/presence.h"

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/platform/clock.h"

#include <QDateTime>
#include <QPointer>
#include <QRandomGenerator>
#include <chrono>

namespace veko {

namespace {
QString makeClientId() {
  const qint64 micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const quint32 random = QRandomGenerator::system()->generate();
  return QString::number(micros) + QLatin1Char('-') + QString::number(random);
}

// Null is accepted as a state of its own: the peer is stored without a value, so available answers
// false for it.
bool isFlag(const QJsonValue& value) { return value.isNull() || value.isBool(); }

std::optional<bool> flagOf(const QJsonValue& value) {
  if (value.isBool()) return value.toBool();
  return std::nullopt;
}
}  // namespace

Presence::Presence(std::function<void()> onChanged, Clock* clock)
    : clientId(makeClientId()), _onChanged(std::move(onChanged)), _clock(clock ? clock : &Clock::system()) {
  _startedMs = _clock->elapsedMs();
}

Presence::~Presence() {
  if (!_disposed) dispose();
}

void Presence::bind(std::shared_ptr<Backend> backend, bool active) {
  if (_disposed) return;
  if (backend != _backend) {
    // The old backend must hear of the departure before _backend is replaced, since _report sends
    // to whatever _backend holds.
    if (_backend) _report(false);
    _backend = std::move(backend);
    clear();
  }
  _active = active;
  // Dropped ahead of the early return, so no heartbeat outlives a missing backend or an inactive
  // state.
  _heartbeat.reset();
  if (!_backend) return;
  _report(active);
  if (active) {
    // Held weakly, so the timer does not keep a replaced backend alive.
    std::weak_ptr<Backend> bound = _backend;
    _heartbeat = _clock->periodic(std::chrono::milliseconds(kHeartbeatMs), [this, bound] {
      if (_disposed || !_active || _backend != bound.lock()) return;
      _report(true);
    });
  } else {
    clear();
  }
}

void Presence::_report(bool active) {
  std::shared_ptr<Backend> target = _backend;
  if (!target) return;
  ++_sequence;
  const QJsonObject body{{QStringLiteral("clientId"), clientId},
                         {QStringLiteral("sequence"), _sequence},
                         {QStringLiteral("active"), active}};
  // Fire and forget: a lost report is made good by the next heartbeat. We stop waiting after 10 s on
  // our own clock; the request itself keeps what it needs and ends on the backend's own time-out.
  auto flight = std::make_shared<Flight>();
  // The flight owns its timer, whose callback holds settle; a strong pointer here would be a cycle
  // that keeps both alive. With a weak one, whichever of answer and time-out comes second finds
  // nothing to remove.
  std::weak_ptr<Flight> watched = flight;
  auto settle = [this, watched] {
    if (auto ended = watched.lock()) _flights.removeOne(ended);
  };
  flight->timeout = _clock->singleShot(std::chrono::milliseconds(kReportTimeoutMs), settle);
  // Listed before the send starts, so even an answer that comes at once finds its entry.
  _flights.append(flight);
  auto send = [](std::shared_ptr<Backend> to, QJsonObject data, std::function<void()> done) -> QCoro::Task<void> {
    try {
      auto reporting = to->call(QStringLiteral("/presence"), QStringLiteral("POST"), data);
      co_await reporting;
    } catch (...) {
    }
    done();
  };
  // `settle` only touches this object through a flight it still owns, so a late answer after the
  // reporter is gone finds an expired flight and does nothing.
  spawn(send(std::move(target), body, settle));
}

// Milliseconds since construction on a clock that a wall-clock correction cannot move, so a peer's
// 65 s neither stretches nor vanishes when the system time is set.
qint64 Presence::_elapsed() const { return _clock->elapsedMs() - _startedMs; }

void Presence::clear() {
  ++revision;
  _peers.clear();
  _recent.clear();
  // The history starts anew here, so a caller holding an earlier revision gets none from
  // changedSince and cannot mistake a cleared table for no change.
  _recentFrom = revision;
}

std::optional<QStringList> Presence::changedSince(int atRevision) const {
  if (atRevision < _recentFrom) return std::nullopt;
  QStringList ids;
  for (const auto& [at, id] : _recent)
    if (at > atRevision) ids.append(id);
  return ids;
}

void Presence::snapshot(const QList<QJsonObject>& chats, int atRevision) {
  // An event or a clear since the list was requested makes it older than what is held; applying it
  // would undo the newer state.
  if (atRevision != revision) return;
  const qint64 now = _elapsed();
  _peers.clear();
  for (const QJsonObject& chat : chats) {
    if (chat.value(QLatin1String("kind")).toString() != QLatin1String("direct")) continue;
    for (const QJsonValue& value : chat.value(QLatin1String("members")).toArray()) {
      const QJsonObject member = value.toObject();
      const QJsonValue id = member.value(QLatin1String("id"));
      if (!id.isString() || !member.contains(QLatin1String("online"))) continue;
      const QJsonValue online = member.value(QLatin1String("online"));
      if (!isFlag(online)) continue;
      _peers.insert(id.toString(), Peer{now, flagOf(online)});
    }
  }
}

void Presence::event(const QJsonObject& event) {
  const QJsonValue id = event.value(QLatin1String("userId"));
  if (!id.isString() || !event.contains(QLatin1String("online"))) return;
  const QJsonValue online = event.value(QLatin1String("online"));
  if (!isFlag(online)) return;
  ++revision;
  _peers.insert(id.toString(), Peer{_elapsed(), flagOf(online)});
  _recent.append({revision, id.toString()});
  // When the oldest entry goes, its revision becomes the earliest one that can be answered in
  // full. If revision 5 is dropped, a caller at 5 has already seen it and gets a complete list,
  // while a caller at 4 gets none.
  if (_recent.size() > kRecentEvents) _recentFrom = _recent.takeFirst().first;
  if (_onChanged) _onChanged();
}

bool Presence::online(const QString& userId) const {
  if (!_active) return false;
  const auto found = _peers.constFind(userId);
  if (found == _peers.constEnd() || found->online != std::optional<bool>(true)) return false;
  // Age is tested on reading: a peer lapses at exactly kOnlineForMs without any event, revision
  // change or call to _onChanged.
  return _elapsed() - found->at < kOnlineForMs;
}

bool Presence::available(const QString& userId) const {
  if (!_active) return false;
  const auto found = _peers.constFind(userId);
  // Age does not count here, so a peer whose online state has lapsed is still known, just no
  // longer online.
  return found != _peers.constEnd() && found->online.has_value();
}

void Presence::dispose() {
  if (_disposed) return;
  // The last report needs _backend, so it goes out before the reset. Setting _disposed afterwards
  // turns later bind calls into no-ops.
  if (_backend) _report(false);
  _backend.reset();
  _disposed = true;
  _heartbeat.reset();
  clear();
}

}  // namespace veko
