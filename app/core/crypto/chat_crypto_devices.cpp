// The account's devices as the encryption devices screen manages them: listing, approving another
// device, revoking one, asking for a new identity, and the code two people compare before approving.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QMap>

namespace veko {

using namespace crypto_detail;

namespace {

const QString kDevicesPath = QStringLiteral("/e2ee/devices");
const QString kPost = QStringLiteral("POST");
const QString kDelete = QStringLiteral("DELETE");
const QString kRevokeKind = QStringLiteral("revoke");
const QString kRootIssuer = QStringLiteral("root");
const QString kInitialNonce = QStringLiteral("initial");

QJsonObject issuerBody(const QString& issuer, const QString& signature) {
  QJsonObject body;
  body.insert(QStringLiteral("issuer"), issuer);
  body.insert(QStringLiteral("signature"), signature);
  return body;
}

QString devicePath(const QString& id) { return kDevicesPath + QLatin1Char('/') + encodePathSegment(id); }

bool hasTexts(const QJsonObject& device) {
  for (const char* key : {"id", "publicKey", "nonce"}) {
    if (!device.value(QLatin1String(key)).isString()) return false;
  }
  return true;
}

// Marks `needsReapproval` on every approved device whose approval leads back to a device revoked since:
// no device of the account trusts it until a trusted device (or the account root) renews its approval, so
// the devices page names it. Read from the listing alone, so that every device shows the same.
void markReapprovalNeeded(QJsonObject& listing) {
  QJsonArray devices = listing.value(QLatin1String("devices")).toArray();
  const QSet<QString> needed = reapprovalNeeded(devices);
  for (qsizetype i = 0; i < devices.size(); ++i) {
    QJsonObject device = devices.at(i).toObject();
    if (!needed.contains(device.value(QLatin1String("id")).toString())) continue;
    device.insert(QStringLiteral("needsReapproval"), true);
    devices.replace(i, device);
  }
  listing.insert(QStringLiteral("devices"), devices);
}

}  // namespace

QString ChatCrypto::approvalCode(const QString& accountId, const QJsonObject& device) {
  const QString text = deviceCertificatePayload(
      accountId, device.value(QStringLiteral("id")).toString(), device.value(QStringLiteral("publicKey")).toString(),
      device.value(QStringLiteral("nonce")).toString(), QStringLiteral("approval-code"));
  return sha256Hex(text).left(24);
}

QCoro::Task<QJsonObject> ChatCrypto::devices() {
  std::function<QCoro::Task<QJsonObject>()> operation = [this]() -> QCoro::Task<QJsonObject> {
    co_await _bind(false);
    QJsonObject listing = co_await _raw(kDevicesPath);
    const QJsonArray listed = listing.value(QLatin1String("devices")).toArray();
    const QJsonArray borne = co_await _rootClaimsBorne(listed);
    QJsonObject judged;
    judged.insert(QStringLiteral("devices"), borne);
    markReapprovalNeeded(judged);
    // The page shows the listing as the server gave it, with the marks judged from what is signed.
    QJsonArray marked = judged.value(QLatin1String("devices")).toArray();
    for (qsizetype i = 0; i < marked.size() && i < listed.size(); ++i) {
      QJsonObject device = listed.at(i).toObject();
      const QJsonValue mark = marked.at(i).toObject().value(QLatin1String("needsReapproval"));
      if (!mark.isUndefined()) device.insert(QStringLiteral("needsReapproval"), mark);
      marked.replace(i, device);
    }
    listing.insert(QStringLiteral("devices"), marked);
    const auto own = deviceId();
    listing.insert(QLatin1String("deviceId"), own ? QJsonValue(*own) : QJsonValue());
    listing.insert(QLatin1String("statusText"), _status);
    listing.insert(QLatin1String("backupUpdatedAt"),
                   _state ? _state->value(QLatin1String("backupUpdatedAt")) : QJsonValue());
    if (listing.value(QLatin1String("backupUpdatedAt")).isUndefined()) {
      listing.insert(QLatin1String("backupUpdatedAt"), QJsonValue());
    }
    co_return listing;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<void> ChatCrypto::approveDevice(QJsonObject device) {
  std::function<QCoro::Task<void>()> operation = [this, device]() -> QCoro::Task<void> {
    co_await _bind(false);
    if (!_ready) throw ApiException(_status, 0);
    if (!hasTexts(device)) throw ApiException(kDeviceVerificationText, 0);
    // The enrolment nonce marks a device that held the root itself, and what such a device approved
    // outlives its revocation: a server that hands a waiting device that nonce must not get it that mark
    // from this device's approval.
    if (device.value(QLatin1String("nonce")) == QJsonValue(kInitialNonce))
      throw ApiException(kDeviceVerificationText, 0);
    // Nothing to commit: the engine state of the signature is stored with the next commit.
    co_await _certify(device);
  };
  return _serial<void>(std::move(operation));
}

QCoro::Task<QJsonArray> ChatCrypto::_rootClaimsBorne(QJsonArray devices) {
  const QString accountKey = _stateRef().value(QLatin1String("accountKey")).toString();
  for (qsizetype i = 0; i < devices.size(); ++i) {
    QJsonObject device = devices.at(i).toObject();
    if (!enrolledWithRoot(device)) continue;
    const QString certificate =
        deviceCertificatePayload(_accountId, device.value(QLatin1String("id")).toString(),
                                 device.value(QLatin1String("publicKey")).toString(), kInitialNonce, kRootIssuer);
    if (co_await _verify(accountKey, certificate, device.value(QLatin1String("signature")).toString())) continue;
    device.remove(QStringLiteral("nonce"));
    devices.replace(i, device);
  }
  co_return devices;
}

QCoro::Task<void> ChatCrypto::_certify(QJsonObject device) {
  const QString own = _stateRef().value(QLatin1String("deviceId")).toString();
  const QString id = device.value(QLatin1String("id")).toString();
  const QString path = devicePath(id) + QLatin1String("/approve");
  const auto certificate = [&](const QString& issuer) {
    return deviceCertificatePayload(_accountId, id, device.value(QLatin1String("publicKey")).toString(),
                                    device.value(QLatin1String("nonce")).toString(), issuer);
  };
  // The account's devices this device knows revoked go with the approval, under the same key: a revocation
  // one of them signs of the approved device can only have been made after its own, and counts nowhere.
  QStringList revoked;
  for (const DeviceRef& gone : _revocations().devices()) {
    if (gone.userId == _accountId && gone.deviceId != id) revoked << gone.deviceId;
  }
  const QString known = knownRevocationsPayload(_accountId, id, device.value(QLatin1String("publicKey")).toString(),
                                                device.value(QLatin1String("nonce")).toString(), revoked);
  const auto body = [&revoked](const QString& issuer, const QString& signature, const QString& knownSignature) {
    QJsonObject out = issuerBody(issuer, signature);
    revoked.sort();
    out.insert(QStringLiteral("knownRevocations"), QJsonArray::fromStringList(revoked));
    out.insert(QStringLiteral("knownRevocationsSignature"), knownSignature);
    return out;
  };
  // A device that holds the account root certifies with the root: what it approves then stands however
  // this device ends. Its loss gives the root away with it, so the rule that a revoked approver vouches for
  // nothing new would take nothing from a finder, only the owner's other devices their trust.
  if (_stateRef().value(QLatin1String("rootState")).isObject()) {
    const QString signature = co_await _sign(certificate(kRootIssuer), true);
    const QString knownSignature = co_await _sign(known, true);
    try {
      const QJsonObject rootBody = body(kRootIssuer, signature, knownSignature);
      co_await _raw(path, kPost, rootBody);
      co_return;
    } catch (const ApiException& e) {
      // A server that takes approvals only from a device: the device approves it as it always did.
      if (e.status() != 400 && e.status() != 403 && e.status() != 422) throw;
    }
  }
  if (id == own) throw ApiException(kReapprovalText, 0);
  const QString signature = co_await _sign(certificate(own));
  const QString knownSignature = co_await _sign(known);
  const QJsonObject deviceBody = body(own, signature, knownSignature);
  co_await _raw(path, kPost, deviceBody);
}

QCoro::Task<void> ChatCrypto::revokeDevice(QString id) {
  std::function<QCoro::Task<void>()> operation = [this, id]() -> QCoro::Task<void> {
    co_await _bind(false);
    if (!_ready) throw ApiException(_status, 0);
    const QString own = _stateRef().value(QLatin1String("deviceId")).toString();
    if (id == own) throw ApiException(kRevokeSelfText, 0);
    // This device's own approval leads back through the device it revokes: with the account root here it
    // renews its own approval first, so that the revocation leaves the account a trusted device. Without
    // the root it revokes all the same (the device is lost), and the devices page offers the recovery that
    // brings the root back.
    if (_stateRef().value(QLatin1String("rootState")).isObject()) {
      const QJsonArray listed = (co_await _raw(kDevicesPath)).value(QLatin1String("devices")).toArray();
      if (approvalChain(listed, own).contains(id)) {
        for (const QJsonValue& entry : listed) {
          if (entry.toObject().value(QLatin1String("id")) == QJsonValue(own)) co_await _certify(entry.toObject());
        }
      }
    }
    const QString signature = co_await _sign(signedPacketPayload(kRevokeKind, _accountId, own, id));
    co_await _raw(devicePath(id), kDelete, issuerBody(own, signature));
    Revocations revocations = _revocations();
    revocations.insert({_accountId, id});
    _stateRef().insert(QLatin1String("revocations"), revocations.ids());
    _stateRef().insert(QLatin1String("revokedIn"), revocations.accounts());
    co_await _save();
    // The revoked device speaks in no group of this device from now on, whatever this account's role there.
    co_await _takeOutRevoked();
  };
  return _serial<void>(std::move(operation));
}

}  // namespace veko
