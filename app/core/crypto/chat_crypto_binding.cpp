// Creating or loading the device identity, enrolling it, keeping key packages in stock, and the periodic
// check that the server still lists this device as approved.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/platform/clock.h"

#include <cmath>

namespace veko {

namespace {

// Gives an installation its device identity in an account and keeps that identity usable. Binding
// fetches the server's device listing, loads the stored state or builds a new one, signs an
// enrolment and posts it; only the answer "approved" makes the object ready. The periodic check
// rests on the state that binding left behind and throws once the listing no longer shows the
// device as approved. Both paths share the top-up of key packages.
QJsonObject initializeRequest(const QString& identity) {
  QJsonObject request;
  request.insert(QStringLiteral("op"), QStringLiteral("initialize"));
  request.insert(QStringLiteral("identity"), identity);
  return request;
}

// `root` must be set whenever `accountKey` is not a string, because the account key is then read
// from it. `_bind` keeps to this by making a root in just that case.
QJsonObject newState(const QString& deviceId, const QJsonObject& device, const std::optional<QJsonObject>& root,
                     const QJsonValue& accountKey) {
  QJsonObject state;
  state.insert(QStringLiteral("version"), 1);
  state.insert(QStringLiteral("deviceId"), deviceId);
  state.insert(QStringLiteral("publicKey"),
               device.value(QStringLiteral("result")).toObject().value(QStringLiteral("publicKey")));
  state.insert(QStringLiteral("accountKey"),
               accountKey.isString()
                   ? accountKey
                   : root->value(QStringLiteral("result")).toObject().value(QStringLiteral("publicKey")));
  state.insert(QStringLiteral("protocolState"), device.value(QStringLiteral("state")));
  // A null here records that this installation holds no root; `_bind` then enrols without a
  // certificate.
  state.insert(QStringLiteral("rootState"), root ? root->value(QStringLiteral("state")) : QJsonValue());
  for (const char* key : {"groups", "pins", "accountPins", "pending", "acknowledged", "pendingCommits"}) {
    state.insert(QLatin1String(key), QJsonObject());
  }
  state.insert(QStringLiteral("cursor"), 0);
  state.insert(QStringLiteral("objects"), QJsonObject());
  return state;
}

// This device's entry of a device listing, or none.
std::optional<QJsonObject> ownEntry(const QJsonObject& listing, const QString& deviceId) {
  const QJsonArray devices = listing.value(QStringLiteral("devices")).toArray();
  for (const QJsonValue& value : devices) {
    const QJsonObject device = value.toObject();
    if (device.value(QStringLiteral("id")) == QJsonValue(deviceId)) return device;
  }
  return std::nullopt;
}

// Unclaimed packages the server reports; anything but a number counts as none.
qint64 availablePackages(const QJsonObject& device) {
  const QJsonValue count = device.value(QStringLiteral("availableKeyPackages"));
  if (!count.isDouble() || !std::isfinite(count.toDouble())) return 0;
  return qint64(std::trunc(count.toDouble()));
}

QJsonObject enrolment(const QJsonObject& state, const QString& sessionSignature) {
  QJsonObject body;
  body.insert(QStringLiteral("deviceId"), state.value(QStringLiteral("deviceId")));
  body.insert(QStringLiteral("publicKey"), state.value(QStringLiteral("publicKey")));
  body.insert(QStringLiteral("accountKey"), state.value(QStringLiteral("accountKey")));
  body.insert(QStringLiteral("enrollmentVersion"), 1);
  body.insert(QStringLiteral("label"), ChatCrypto::kEnrolmentLabel);
  body.insert(QStringLiteral("sessionSignature"), sessionSignature);
  return body;
}

QJsonObject packagesPacket(const QJsonArray& packages) {
  QJsonObject packet;
  packet.insert(QStringLiteral("packages"), packages);
  return packet;
}

const QString kDevicesPath = QStringLiteral("/e2ee/devices");
const QString kKeyPackagesPath = QStringLiteral("/e2ee/key-packages");
const QString kPost = QStringLiteral("POST");
const QString kKeyPackageOp = QStringLiteral("key_package");
const QString kPackagesKind = QStringLiteral("packages");
const QString kSessionKind = QStringLiteral("session");
// Together with the issuer below, this is the pair by which `enrolledWithRoot` recognises a device
// that certified itself.
const QString kInitialNonce = QStringLiteral("initial");
const QString kRootIssuer = QStringLiteral("root");

}  // namespace

// `_control` already runs inside a `_serial` operation and therefore calls `_bind` directly
// instead of this method.
QCoro::Task<void> ChatCrypto::bind() {
  std::function<QCoro::Task<void>()> operation = [this] { return _bind(false); };
  return _serial<void>(std::move(operation));
}

// The flag matters only when no state is stored and the listing names an earlier device: it lifts
// the refusal that `bind` would meet. An identity already stored is kept, not replaced.
QCoro::Task<void> ChatCrypto::requestReplacement() {
  std::function<QCoro::Task<void>()> operation = [this] { return _bind(true); };
  return _serial<void>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::_initialize(QString identity) {
  const QJsonObject request = initializeRequest(identity);
  QJsonObject output = co_await _engine->execute(request);
  _guard();
  co_return output;
}

// Until the server approves, `_ready` stays false, so each further call enrols again with the same
// stored identity.
QCoro::Task<void> ChatCrypto::_bind(bool requestNew) {
  if (_ready) co_return;
  const QJsonObject listing = co_await _raw(kDevicesPath);
  co_await _loadStored();
  if (!_state) {
    // Refused before any key is made, so a new identity beside an earlier one needs an explicit
    // request.
    if (listing.value(QLatin1String("previousDeviceId")).isString() && !requestNew) {
      throw ApiException(kEarlierIdentityText, 0);
    }
    const QString deviceId = newId();
    // For account "a1" and device "d7" the identity is "a1:d7"; the root made below is "a1:root".
    const QJsonObject device = co_await _initialize(_accountId + QLatin1Char(':') + deviceId);
    const QJsonValue accountKey = listing.value(QLatin1String("accountKey"));
    std::optional<QJsonObject> root;
    if (!accountKey.isString()) root = co_await _initialize(_accountId + QLatin1String(":root"));
    _state = newState(deviceId, device, root, accountKey);
    _forgetKeptGroups();
    _takeOutSettled.clear();
    _revision = 0;
    // Saved before the enrolment is posted, so a failed request is repeated with this identity
    // rather than with another new one.
    co_await _save();
  }
  const QJsonValue serverKey = listing.value(QLatin1String("accountKey"));
  // A listing without an account key passes; the key held in the state is then the one sent.
  if (serverKey.isString() && serverKey != _stateRef().value(QLatin1String("accountKey"))) {
    throw ApiException(kAccountKeyMismatchText, 0);
  }

  const QString deviceId = _stateRef().value(QLatin1String("deviceId")).toString();
  const QString publicKey = _stateRef().value(QLatin1String("publicKey")).toString();
  const QString token = _backend->token().value_or(QString());
  // Signed anew at each enrolment, since it covers the hash of the current session token.
  const QString sessionSignature =
      co_await _sign(signedPacketPayload(kSessionKind, _accountId, deviceId, sha256Hex(token)));
  QJsonObject body = enrolment(_stateRef(), sessionSignature);
  const QJsonValue rootState = _stateRef().value(QLatin1String("rootState"));
  if (!rootState.isNull() && !rootState.isUndefined()) {
    const QString certificate =
        co_await _sign(deviceCertificatePayload(_accountId, deviceId, publicKey, kInitialNonce, kRootIssuer), true);
    body.insert(QLatin1String("signature"), certificate);
  }
  co_await _save();

  const QJsonObject reply = co_await _raw(kDevicesPath, kPost, body);
  if (reply.value(QLatin1String("status")) == QJsonValue(QLatin1String("approved"))) {
    const auto entry = ownEntry(listing, deviceId);
    // The listing was fetched before the enrolment, so a device enrolled for the first time has no
    // entry and gets its packages here. `_ready` is set afterwards: a failed top-up leaves it
    // false and the next bind tries again.
    if (!entry || availablePackages(*entry) < kEnrolmentPackageFloor) co_await _topUpKeyPackages();
    _ready = true;
    _status = kReadyText;
  } else {
    _status = kAwaitingApprovalText;
  }
}

// Makes a whole batch however many packages remain; the callers' floors decide only whether it
// runs.
QCoro::Task<void> ChatCrypto::_topUpKeyPackages() {
  QJsonArray packages;
  for (int i = 0; i < kKeyPackageBatch; ++i) {
    const QJsonObject result = co_await _protocol(kKeyPackageOp, QJsonObject());
    packages.append(result.value(QLatin1String("keyPackage")));
  }
  const QJsonObject envelope = co_await _signed(kPackagesKind, _accountId, packagesPacket(packages));
  // The private parts are stored before the public parts leave the device.
  co_await _save();
  co_await _raw(kKeyPackagesPath, kPost, envelope);
}

// Needs a loaded state, whose device id it looks up. With an interval of 1000 ms and a last check
// at 5000, a call at 5999 returns at once and one at 6000 asks the server.
QCoro::Task<void> ChatCrypto::_deviceCheck() {
  const qint64 startedMs = _clock->elapsedMs();
  if (_lastDeviceCheckMs && startedMs - *_lastDeviceCheckMs < kDeviceCheckIntervalMs) co_return;
  const QJsonObject listing = co_await _raw(kDevicesPath);
  const QString deviceId = _stateRef().value(QLatin1String("deviceId")).toString();
  const auto entry = ownEntry(listing, deviceId);
  // A device missing from the listing is treated like one not approved. The throw leaves the time
  // of the last check unchanged, so the next call is not held back by this one.
  if (!entry || entry->value(QLatin1String("status")) != QJsonValue(QLatin1String("approved"))) {
    throw ApiException(kDeviceNotApprovedText, 0);
  }
  // The first check tops up whatever the count; later ones do so only below the floor.
  if (!_lastDeviceCheckMs || availablePackages(*entry) < kCheckPackageFloor) co_await _topUpKeyPackages();
  // Read again rather than taken from `startedMs`, so the interval runs from the end of a
  // successful check.
  _lastDeviceCheckMs = _clock->elapsedMs();
}

}  // namespace veko
