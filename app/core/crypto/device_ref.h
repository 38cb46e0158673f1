#pragma once
// Who an encryption device is: its account and its id. A device chooses its own id, so another account may
// list a device of its own under the same id (and key): only the pair names one device, as the engine's
// identity "account:device" does. The maps of the encryption state that say something of a device (pins,
// roster pins, marks, revocations) are read and written through this pair alone, so that what one account
// lists, signs or revokes under an id never decides anything about another account's device of that id.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>

namespace veko {

struct DeviceRef {
  QString userId;
  QString deviceId;

  // The engine's identity of the device as a group member.
  QString identity() const { return userId + QLatin1Char(':') + deviceId; }
  // The device a pin names (its `userId` and `identity`); empty parts where it names none.
  static DeviceRef ofPin(const QJsonObject& pin) {
    const QString userId = pin.value(QLatin1String("userId")).toString();
    const QString identity = pin.value(QLatin1String("identity")).toString();
    const QString prefix = userId + QLatin1Char(':');
    if (userId.isEmpty() || !identity.startsWith(prefix)) return {};
    return {userId, identity.mid(prefix.size())};
  }
  bool isNull() const { return userId.isEmpty() || deviceId.isEmpty(); }
  friend bool operator==(const DeviceRef&, const DeviceRef&) = default;
};

inline size_t qHash(const DeviceRef& device, size_t seed = 0) noexcept {
  return qHashMulti(seed, device.userId, device.deviceId);
}

// A map of the state that says something of devices, stored as device id -> account -> value (pins,
// rosterPins, unvouched). The stored layout is kept so that state and backups of earlier builds read alike.
class DeviceMap {
 public:
  DeviceMap() = default;
  explicit DeviceMap(QJsonObject stored) : _map(std::move(stored)) {}

  QJsonValue value(const DeviceRef& device) const {
    return _map.value(device.deviceId).toObject().value(device.userId);
  }
  bool contains(const DeviceRef& device) const {
    return _map.value(device.deviceId).toObject().contains(device.userId);
  }
  void insert(const DeviceRef& device, const QJsonValue& value) {
    QJsonObject accounts = _map.value(device.deviceId).toObject();
    accounts.insert(device.userId, value);
    _map.insert(device.deviceId, accounts);
  }
  void remove(const DeviceRef& device) {
    if (!contains(device)) return;
    QJsonObject accounts = _map.value(device.deviceId).toObject();
    accounts.remove(device.userId);
    if (accounts.isEmpty()) {
      _map.remove(device.deviceId);
    } else {
      _map.insert(device.deviceId, accounts);
    }
  }
  // Every device the map holds an entry for under the id, one per account, in account order: where a
  // message or roster names an id alone, each is judged on its own.
  QList<DeviceRef> listedUnder(const QString& deviceId) const {
    QList<DeviceRef> out;
    const QJsonObject accounts = _map.value(deviceId).toObject();
    for (auto it = accounts.begin(); it != accounts.end(); ++it) out.append({it.key(), deviceId});
    return out;
  }
  bool isEmpty() const { return _map.isEmpty(); }
  const QJsonObject& json() const { return _map; }

 private:
  QJsonObject _map;
};

// The revocations this device holds, each of a device by a statement its own account's device signed.
// Stored as `revocations` (device id -> true, what earlier builds and the devices page read) and beside it
// `revokedIn` (device id -> the account, or the accounts, whose revocations named it). A record of an id
// that names no account (earlier builds kept them so, and backups carried them so) judges no device: it
// cannot tell whose device it spoke of, and the next signed listing of the revoked device places it.
class Revocations {
 public:
  Revocations() = default;
  Revocations(QJsonObject ids, QJsonObject accounts) : _ids(std::move(ids)), _accounts(std::move(accounts)) {}

  bool contains(const DeviceRef& device) const {
    if (!_ids.contains(device.deviceId)) return false;
    const QJsonValue noted = _accounts.value(device.deviceId);
    if (noted.isString()) return noted.toString() == device.userId;
    return noted.toArray().contains(QJsonValue(device.userId));
  }
  // The accounts whose revocation named the id, in the order they were noted.
  QStringList accountsOf(const QString& deviceId) const {
    const QJsonValue noted = _accounts.value(deviceId);
    if (noted.isString()) return {noted.toString()};
    QStringList out;
    for (const QJsonValue& account : noted.toArray()) out << account.toString();
    return out;
  }
  // Whether any account's revocation named the id (a hint to look further, never a decision).
  bool namesId(const QString& deviceId) const { return !accountsOf(deviceId).isEmpty(); }
  void insert(const DeviceRef& device) {
    if (contains(device)) return;
    _ids.insert(device.deviceId, true);
    QStringList accounts = accountsOf(device.deviceId);
    accounts << device.userId;
    _accounts.insert(device.deviceId, accounts.size() == 1 ? QJsonValue(accounts.first())
                                                           : QJsonValue(QJsonArray::fromStringList(accounts)));
  }
  // Every device revoked, one per account, in the stored order of ids.
  QList<DeviceRef> devices() const {
    QList<DeviceRef> out;
    for (auto it = _ids.begin(); it != _ids.end(); ++it) {
      for (const QString& userId : accountsOf(it.key())) out.append({userId, it.key()});
    }
    return out;
  }
  const QJsonObject& ids() const { return _ids; }
  const QJsonObject& accounts() const { return _accounts; }

 private:
  QJsonObject _ids;
  QJsonObject _accounts;
};

}  // namespace veko
