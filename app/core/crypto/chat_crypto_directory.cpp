// The device directory of a chat: which devices of which users this device trusts. The server only lists;
// every device must prove its place in its account through a chain of signatures that ends at the
// account key or at the management system, and what was learned once (account keys, device keys,
// revocations) is pinned and never given up because a later listing says otherwise.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"

#include <QRegularExpression>

#include <algorithm>

namespace veko {

using crypto_detail::enrolledWithRoot;
using crypto_detail::noteRevocation;
using crypto_detail::revokedWithin;

namespace {

const QString kRevoked = QStringLiteral("revoked");
const QString kApproved = QStringLiteral("approved");
const QString kManagementPrefix = QStringLiteral("management-v1/");
const QString kRootIssuer = QStringLiteral("root");
const QString kRevokeKind = QStringLiteral("revoke");

[[noreturn]] void refuse(const QString& text) { throw ApiException(text, 0); }

bool isLowerUuid(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{8}(-[a-f0-9]{4}){3}-[a-f0-9]{12}")));
  return pattern.match(text).hasMatch();
}

QString text(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

QJsonObject pinOf(const QString& userId, const QString& id, const QJsonObject& device) {
  QJsonObject pin;
  pin.insert(QStringLiteral("identity"), userId + QLatin1Char(':') + id);
  pin.insert(QStringLiteral("publicKey"), device.value(QStringLiteral("publicKey")));
  pin.insert(QStringLiteral("userId"), userId);
  pin.insert(QStringLiteral("status"), device.value(QStringLiteral("status")));
  return pin;
}

QString chatPath(const QString& chatId) { return QStringLiteral("/e2ee/chats/") + encodePathSegment(chatId); }

}  // namespace

// One directory entry while it is walked: its user, its account key, its listed devices, the devices
// already verified in it, and the maps the walk updates.
struct ChatCrypto::DirectoryWalk {
  QString userId;
  QString accountKey;
  QList<QJsonObject> devices;
  QSet<QString> verified;
  QJsonObject pins;
  QJsonObject revocations;
  QJsonObject revokedIn;
  // Set to learn the key of a device that waits for a new approval (it is trusted for nothing new).
  bool pastRevokedApprovers = false;
  // Devices found to need a new approval, and those whose key was learned past a revoked approver: each
  // walks its chain once per listing, however long the chain below it and in whatever order it is listed.
  QSet<QString> needsApproval;
  QSet<QString> keyedVerified;

  std::optional<QJsonObject> device(const QJsonValue& id) const {
    if (!id.isString()) return std::nullopt;
    for (const QJsonObject& candidate : devices) {
      if (candidate.value(QLatin1String("id")) == id) return candidate;
    }
    return std::nullopt;
  }
};

QCoro::Task<QJsonObject> ChatCrypto::_directory(QString chatId) {
  const QJsonObject reply = co_await _raw(chatPath(chatId));
  QList<QJsonObject> entries;
  try {
    entries = rows(reply.value(QLatin1String("directory")));
  } catch (const std::invalid_argument&) {
    refuse(kDeviceVerificationText);
  }
  const QString ownAccountKey = _stateRef().value(QLatin1String("accountKey")).toString();
  QJsonObject accountPins = _stateMap(QLatin1String("accountPins"));
  QJsonObject pins = _stateMap(QLatin1String("pins"));
  QJsonObject revocations = _stateMap(QLatin1String("revocations"));
  QJsonObject revokedIn = _stateMap(QLatin1String("revokedIn"));
  QJsonObject rosterPins = _stateMap(QLatin1String("rosterPins"));
  QJsonObject unvouched = _stateMap(QLatin1String("unvouched"));
  const QSet<QString> freshChain;

  for (const QJsonObject& entry : entries) {
    const QJsonValue accountKey = entry.value(QLatin1String("accountKey"));
    // A user without an encryption identity yet: none of its devices is looked at.
    if (!accountKey.isString()) continue;
    const QJsonValue userValue = entry.value(QLatin1String("userId"));
    if (!userValue.isString()) refuse(kDeviceVerificationText);
    const QString userId = userValue.toString();
    if (userId == _accountId && accountKey.toString() != ownAccountKey) refuse(kOwnIdentityReplacedText);
    const QJsonValue pinned = accountPins.value(userId);
    if (pinned.isString() && pinned != accountKey) refuse(kPeerIdentityChangedText);
    // Pinned already: the map is left as it is, not copied to write the same key again.
    if (!pinned.isString()) accountPins.insert(userId, accountKey);

    DirectoryWalk walk;
    walk.userId = userId;
    walk.accountKey = accountKey.toString();
    try {
      walk.devices = rows(entry.value(QLatin1String("devices")));
    } catch (const std::invalid_argument&) {
      refuse(kDeviceVerificationText);
    }
    walk.pins = pins;
    walk.revocations = revocations;
    walk.revokedIn = revokedIn;

    // Revocations first, so that no device approved by a revoked one slips through in the same listing.
    for (const QJsonObject& device : walk.devices) {
      if (device.value(QLatin1String("status")) != QJsonValue(kRevoked)) continue;
      const auto revoker = walk.device(device.value(QLatin1String("revokedBy")));
      const QJsonValue proof = device.value(QLatin1String("revocationSignature"));
      if (!revoker || !proof.isString()) refuse(kRevocationProofMissingText);
      co_await _verifyDevice(walk, *revoker, freshChain);
      const QString revokedId = text(device, "id");
      const QString statement = signedPacketPayload(kRevokeKind, userId, text(*revoker, "id"), revokedId);
      const bool valid = co_await _verify(text(*revoker, "publicKey"), statement, proof.toString());
      if (!valid) refuse(kRevocationSignatureText);
      // The statement says that the device is revoked, never where: what it signed is judged by the
      // group's own log (_removedFromGroup), not by a place the server gives.
      noteRevocation(walk.revocations, walk.revokedIn, revokedId, userId);
    }
    // A device revoked before this device met it may still be in a group roster that an admin fixed while
    // it was trusted; the engine needs its key to check that roster. Its certificate must verify as any
    // other device's would (an approver revoked meanwhile does not vouch for it), and the key is kept apart
    // from the pins: it signs nothing this device accepts.
    for (const QJsonObject& device : walk.devices) {
      const QString revokedId = text(device, "id");
      if (device.value(QLatin1String("status")) != QJsonValue(kRevoked) || walk.pins.contains(revokedId) ||
          rosterPins.contains(revokedId)) {
        continue;
      }
      DirectoryWalk trial = walk;
      try {
        co_await _verifyDevice(trial, device, freshChain);
      } catch (const ApiException& e) {
        if (e.status() != 0 || e.message() == kAccountChangedText) throw;
        walk.needsApproval = trial.needsApproval;
        continue;
      }
      QJsonObject pin = trial.pins.value(revokedId).toObject();
      pin.insert(QStringLiteral("status"), kRevoked);
      rosterPins.insert(revokedId, pin);
    }
    for (const QJsonObject& device : walk.devices) {
      if (device.value(QLatin1String("status")) != QJsonValue(kApproved)) continue;
      const QString deviceId = text(device, "id");
      if (revokedWithin(walk.revocations, walk.revokedIn, deviceId, userId)) refuse(kRevokedRelistedText);
      // A device whose approval came from a device revoked since needs a new approval, on every device
      // alike, whether or not it was trusted here before: it alone is left out of the listing until a
      // trusted device (or the account root, restored by a recovery) approves it again.
      DirectoryWalk trial = walk;
      bool needsApproval = false;
      try {
        co_await _verifyDevice(trial, device, freshChain);
      } catch (const ApiException& e) {
        if (e.status() != 0 || e.message() != kReapprovalText) throw;
        needsApproval = true;
        walk.needsApproval = trial.needsApproval;
      }
      if (needsApproval) {
        if (!unvouched.contains(deviceId)) unvouched.insert(deviceId, true);
        // Its key still checks what it signed before that revocation, as a revoked device's does; its
        // certificate must hold as any other's, the revocation aside.
        DirectoryWalk keyed = walk;
        keyed.pastRevokedApprovers = true;
        keyed.verified.unite(walk.keyedVerified);
        co_await _verifyDevice(keyed, device, freshChain);
        walk.pins = keyed.pins;
        walk.keyedVerified = keyed.verified;
        continue;
      }
      walk = trial;
      unvouched.remove(deviceId);
    }
    pins = walk.pins;
    revocations = walk.revocations;
    revokedIn = walk.revokedIn;
  }

  QJsonObject& state = _stateRef();
  // A map the listing left as it was stays in place: writing it back would copy the whole state whenever
  // the copy kept for the page's save shares it, once for every event.
  const auto keep = [&state](QLatin1String key, const QJsonObject& map) {
    if (state.contains(key) && state.value(key) == QJsonValue(map)) return;
    state.insert(key, map);
  };
  keep(QLatin1String("accountPins"), accountPins);
  keep(QLatin1String("pins"), pins);
  keep(QLatin1String("revocations"), revocations);
  if (!revokedIn.isEmpty()) keep(QLatin1String("revokedIn"), revokedIn);
  if (!rosterPins.isEmpty()) keep(QLatin1String("rosterPins"), rosterPins);
  if (!unvouched.isEmpty() || state.contains(QLatin1String("unvouched"))) keep(QLatin1String("unvouched"), unvouched);
  co_return reply;
}

QCoro::Task<void> ChatCrypto::_verifyDevice(DirectoryWalk& walk, QJsonObject device, QSet<QString> chain) {
  const QJsonValue idValue = device.value(QLatin1String("id"));
  if (!idValue.isString()) refuse(kDeviceVerificationText);
  const QString id = idValue.toString();
  ++_certificateSteps;
  if (walk.verified.contains(id)) co_return;
  if (chain.contains(id) || !device.value(QLatin1String("signature")).isString() ||
      !device.value(QLatin1String("publicKey")).isString()) {
    refuse(kDeviceVerificationText);
  }
  chain.insert(id);

  const QJsonValue issuerValue = device.value(QLatin1String("issuer"));
  const QString issuer = issuerValue.toString();
  QString key;
  if (issuerValue.isString() && issuer.startsWith(kManagementPrefix)) {
    const QStringList parts = issuer.split(QLatin1Char('/'));
    if (parts.size() != 3 || parts.at(1) != sha256Hex(walk.accountKey) || !isLowerUuid(parts.at(2))) {
      refuse(kManagementMismatchText);
    }
    key = _managementKey;
  } else if (issuerValue.isString() && issuer == kRootIssuer) {
    key = walk.accountKey;
  } else {
    const auto approver = walk.device(issuerValue);
    if (!approver) refuse(kChainIncompleteText);
    // Found already: an approver that needs a new approval vouches for nothing new down its chain.
    if (!walk.pastRevokedApprovers && walk.needsApproval.contains(issuer)) {
      walk.needsApproval.insert(id);
      refuse(kReapprovalText);
    }
    try {
      co_await _verifyDevice(walk, *approver, chain);
    } catch (const ApiException& e) {
      if (!walk.pastRevokedApprovers && e.status() == 0 && e.message() == kReapprovalText)
        walk.needsApproval.insert(id);
      throw;
    }
    const bool approverRevoked = (approver->value(QLatin1String("status")) == QJsonValue(kRevoked) ||
                                  revokedWithin(walk.revocations, walk.revokedIn, issuer, walk.userId)) &&
                                 !enrolledWithRoot(*approver);
    // Judged alike on every device, whatever each pinned before: trust given by a device since revoked
    // needs renewing by a trusted one, unless the approver held the root (its certificate, checked above,
    // says so).
    if (approverRevoked && !walk.pastRevokedApprovers) {
      walk.needsApproval.insert(id);
      refuse(kReapprovalText);
    }
    key = text(*approver, "publicKey");
  }

  const QString publicKey = text(device, "publicKey");
  const QString certificate = deviceCertificatePayload(walk.userId, id, publicKey, text(device, "nonce"), issuer);
  const bool valid = co_await _verify(key, certificate, text(device, "signature"));
  if (!valid) refuse(kApprovalSignatureText);
  const QJsonValue pinnedKey = walk.pins.value(id).toObject().value(QLatin1String("publicKey"));
  if (walk.pins.contains(id) && pinnedKey != QJsonValue(publicKey)) refuse(kDeviceKeyChangedText);
  // The same pin again leaves the map unchanged, so it is not copied for each device of each listing.
  const QJsonObject pin = pinOf(walk.userId, id, device);
  if (walk.pins.value(id) != QJsonValue(pin)) walk.pins.insert(id, pin);
  walk.verified.insert(id);
}

std::optional<QJsonObject> ChatCrypto::_signerPin(const QString& deviceId) {
  const QJsonValue pin = _stateMap(QStringLiteral("pins")).value(deviceId);
  if (pin.isObject()) return pin.toObject();
  // A device revoked before this device met it: the key its verified certificate names still checks
  // what it signed while it was trusted.
  const QJsonValue rosterPin = _stateMap(QStringLiteral("rosterPins")).value(deviceId);
  if (rosterPin.isObject() && _revoked(deviceId)) return rosterPin.toObject();
  return std::nullopt;
}

bool ChatCrypto::_removedFromGroup(const QString& chatId, const QString& deviceId) {
  if (!_revoked(deviceId) && !_stateMap(QStringLiteral("unvouched")).contains(deviceId)) {
    return false;
  }
  // Without a group here the engine's chain decides: a welcome is made only by a member of its epoch.
  const QJsonValue group = _groups().value(chatId);
  if (!group.isObject()) return false;
  return !group.toObject().value(QLatin1String("devices")).toArray().contains(QJsonValue(deviceId));
}

std::optional<QJsonObject> ChatCrypto::_trustedPin(const QString& deviceId) {
  if (_revoked(deviceId)) return std::nullopt;
  if (_stateMap(QStringLiteral("unvouched")).contains(deviceId)) return std::nullopt;
  const QJsonValue pin = _stateMap(QStringLiteral("pins")).value(deviceId);
  if (!pin.isObject()) return std::nullopt;
  return pin.toObject();
}

bool ChatCrypto::_revoked(const QString& deviceId) {
  const QJsonObject revocations = _stateMap(QStringLiteral("revocations"));
  if (!revocations.contains(deviceId)) return false;
  QJsonValue pin = _stateMap(QStringLiteral("pins")).value(deviceId);
  if (!pin.isObject()) pin = _stateMap(QStringLiteral("rosterPins")).value(deviceId);
  if (!pin.isObject()) return true;
  return revokedWithin(revocations, _stateMap(QStringLiteral("revokedIn")), deviceId,
                       pin.toObject().value(QLatin1String("userId")).toString());
}

QList<QJsonObject> ChatCrypto::_trusted(const QStringList& deviceIds, bool roster, QStringList* unpinned) {
  const QJsonObject pins = _stateMap(QStringLiteral("pins"));
  const QJsonObject rosterPins = roster ? _stateMap(QStringLiteral("rosterPins")) : QJsonObject();
  const QJsonObject unvouched = _stateMap(QStringLiteral("unvouched"));
  QList<QJsonObject> out;
  for (const QString& id : deviceIds) {
    // A received commit's roster may still name a revoked device: the server logs no commit naming a
    // device it holds revoked, so the commit was logged before the revocation, and every member takes it
    // alike whenever it learns of the revocation. Judged by how far each device had read, the members
    // would part ways for good. The device signs nothing accepted here, and the next commit of an admin
    // takes it out; a roster this device makes itself never names one.
    if (_revoked(id) && !roster) refuse(kRevokedDeviceText);
    // A device waiting for a new approval counts in a roster made while it was trusted, as a revoked one
    // does; this device adds it to none.
    if (unvouched.contains(id) && !roster) refuse(kReapprovalText);
    const QJsonValue pin = pins.contains(id) ? pins.value(id) : rosterPins.value(id);
    if (!pin.isObject() && unpinned && !_revoked(id)) {
      unpinned->append(id);
      continue;
    }
    if (!pin.isObject()) refuse(roster && _revoked(id) ? kRevokedDeviceText : kNotVerifiedText);
    out.append(pin.toObject());
  }
  return out;
}

}  // namespace veko
