#pragma once
// This device's online state reported to the server with a heartbeat, and the online flags of the
// peers of direct chats that the online dots read.

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class Backend;
class Clock;
class TimerHandle;

class Presence {
 public:
  static constexpr int kHeartbeatMs = 20000;
  static constexpr int kOnlineForMs = 65000;
  static constexpr int kReportTimeoutMs = 10000;

  Presence(std::function<void()> onChanged, Clock* clock);
  ~Presence();

  // Points the reporter at a backend (none = unbound) and sets whether this device is active.
  void bind(std::shared_ptr<Backend> backend, bool active);
  void clear();
  // Replaces the peer flags from the members of direct chats; ignored when `revision` is stale.
  void snapshot(const QList<QJsonObject>& chats, int revision);
  void event(const QJsonObject& event);
  bool online(const QString& userId) const;
  bool available(const QString& userId) const;
  void dispose();

  int revision = 0;
  // The peers an event set after `atRevision`, oldest first; none when more changed since than is
  // remembered (a clear, or many events), so that any peer may have changed.
  std::optional<QStringList> changedSince(int atRevision) const;
  const QString clientId;
  // Reports still awaited (each gives up after kReportTimeoutMs).
  int pendingReports() const { return static_cast<int>(_flights.size()); }

 private:
  struct Peer {
    qint64 at = 0;
    std::optional<bool> online;
  };
  struct Flight {
    std::unique_ptr<TimerHandle> timeout;
  };
  void _report(bool active);

  std::function<void()> _onChanged;
  Clock* _clock;
  std::shared_ptr<Backend> _backend;
  std::unique_ptr<TimerHandle> _heartbeat;
  bool _active = true;
  bool _disposed = false;
  int _sequence = 0;
  qint64 _startedMs = 0;
  qint64 _elapsed() const;
  QHash<QString, Peer> _peers;
  // The newest events' revisions and peers, and the revision before which they no longer tell.
  static constexpr int kRecentEvents = 64;
  QList<std::pair<int, QString>> _recent;
  int _recentFrom = 0;
  QList<std::shared_ptr<Flight>> _flights;
};

}  // namespace veko
