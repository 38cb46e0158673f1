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
  // Where each id is listed first, so that finding an approver costs one look-up whatever the length of
  // the account's listing (every device of a chain looks up the one above it).
  QHash<QString, qsizetype> listedAt;
  // Counts the listed devices looked at (ChatCrypto::_deviceLookups).
  qint64* lookups = nullptr;
  QSet<QString> verified;
  DeviceMap pins;
  Revocations revocations;
  // Set to learn the key of a device that waits for a new approval (it is trusted for nothing new).
  bool pastRevokedApprovers = false;
  // Devices found to need a new approval, and those whose key was learned past a revoked approver: each
  // walks its chain once per listing, however long the chain below it and in whatever order it is listed.
  QSet<QString> needsApproval;
  QSet<QString> keyedVerified;
  // Devices whose certificate failed past revoked approvers, with the refusal: a revoked device that fails
  // is passed over, not the listing, so each fails once per listing however long the chain below it.
  QHash<QString, QString> keyedFailed;
  // The pin each device verified past revoked approvers earned: the walk's own pins of such a try are taken
  // back while the device stays verified, so a device met again (listed after one it approved) still has the
  // key its certificate names.
  QHash<QString, QJsonObject> keyedPins;
  // Devices a walk past revoked approvers takes as verified besides its own (the walk it set out from).
  const QSet<QString>* alsoVerified = nullptr;

  // A device tried on the walk itself: what the try verified and pinned is noted, so that taking a failed
  // try back costs what it added, where a copy of the walk for each device cost everything verified so far.
  struct Trial {
    QStringList verified;
    QList<std::pair<QString, QJsonValue>> pins;
  };
  Trial* trial = nullptr;
  // Counts the entries the walk writes into its sets (ChatCrypto::_walkEntriesWritten).
  qint64* written = nullptr;

  void note(qint64 entries = 1) const {
    if (written) *written += entries;
  }
  // Takes back what the try added; what it found to need a new approval stays.
  void takeBack(const Trial& tried) {
    for (const QString& id : tried.verified) verified.remove(id);
    for (auto it = tried.pins.crbegin(); it != tried.pins.crend(); ++it) {
      if (it->second.isObject()) {
        pins.insert({userId, it->first}, it->second);
      } else {
        pins.remove({userId, it->first});
      }
    }
    note(tried.verified.size() + tried.pins.size());
  }

  void list(QList<QJsonObject> listed) {
    devices = std::move(listed);
    listedAt.clear();
    listedAt.reserve(devices.size());
    for (qsizetype i = 0; i < devices.size(); ++i) {
      const QJsonValue id = devices.at(i).value(QLatin1String("id"));
      if (id.isString() && !listedAt.contains(id.toString())) listedAt.insert(id.toString(), i);
    }
  }

  std::optional<QJsonObject> device(const QJsonValue& id) const {
    if (lookups) ++*lookups;
    if (!id.isString()) return std::nullopt;
    const auto at = listedAt.constFind(id.toString());
    if (at == listedAt.cend()) return std::nullopt;
    return devices.at(*at);
  }
};

QCoro::Task<QJsonObject> ChatCrypto::_directory(QString chatId) {
  co_return co_await _judgeListing(co_await _raw(chatPath(chatId)));
}

QCoro::Task<void> ChatCrypto::_judgeCarriedListings(QString chatId, QJsonObject packet, QJsonObject directory,
                                                    QStringList leaving) {
  const QJsonValue carried = packet.value(QLatin1String("listings"));
  if (!carried.isArray() || leaving.isEmpty()) co_return;
  QSet<QString> listed;
  for (const QJsonValue& entry : directory.value(QLatin1String("directory")).toArray()) {
    listed.insert(entry.toObject().value(QLatin1String("userId")).toString());
  }
  // Only the accounts the group holds a leaving device for are looked at, each once.
  const QSet<QString> leavingSet(leaving.cbegin(), leaving.cend());
  QSet<QString> holders;
  for (const QString& identity : co_await _memberIdentities(chatId)) {
    const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
    if (colon > 0 && leavingSet.contains(identity.mid(colon + 1))) holders.insert(identity.left(colon));
  }
  const QJsonObject accountPins = _stateMap(QStringLiteral("accountPins"));
  for (const QJsonValue& value : carried.toArray()) {
    const QJsonObject entry = value.toObject();
    const QString userId = entry.value(QLatin1String("userId")).toString();
    if (!holders.contains(userId) || listed.contains(userId) || userId == _accountId) continue;
    // Never an account key this device has not pinned: the listing is judged under the one it holds.
    const QJsonValue pinned = accountPins.value(userId);
    if (!pinned.isString() || entry.value(QLatin1String("accountKey")) != pinned) continue;
    listed.insert(userId);
    // Each on its own: a carried listing this device cannot take (older than what it holds of the account)
    // leaves what it holds as it was, and the commit is judged on that, as it would be without it.
    QJsonObject listing;
    listing.insert(QStringLiteral("directory"), QJsonArray{entry});
    try {
      co_await _judgeListing(listing);
    } catch (const ApiException& e) {
      if (e.status() != 0 || e.message() == kAccountChangedText) throw;
    }
  }
}

QCoro::Task<QJsonObject> ChatCrypto::_judgeListing(QJsonObject reply) {
  QList<QJsonObject> entries;
  try {
    entries = rows(reply.value(QLatin1String("directory")));
  } catch (const std::invalid_argument&) {
    refuse(kDeviceVerificationText);
  }
  const QString ownAccountKey = _stateRef().value(QLatin1String("accountKey")).toString();
  QJsonObject accountPins = _stateMap(QLatin1String("accountPins"));
  DeviceMap pins = _deviceMap(QStringLiteral("pins"));
  Revocations revocations = _revocations();
  DeviceMap rosterPins = _deviceMap(QStringLiteral("rosterPins"));
  DeviceMap unvouched = _deviceMap(QStringLiteral("unvouched"));
  // Listings judged otherwise than the server gave them (a revocation that counts nowhere), by their place.
  QHash<qsizetype, QJsonArray> judged;

  for (qsizetype place = 0; place < entries.size(); ++place) {
    const QJsonObject& entry = entries.at(place);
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
    walk.lookups = &_deviceLookups;
    walk.written = &_walkEntriesWritten;
    try {
      walk.list(rows(entry.value(QLatin1String("devices"))));
    } catch (const std::invalid_argument&) {
      refuse(kDeviceVerificationText);
    }
    walk.pins = pins;
    walk.revocations = revocations;

    // A revocation signed by a device that the revoked device's approval names as revoked already was made
    // after its signer's own: it counts nowhere, and the device stands as its approval left it. One this
    // device holds revoked already stays so (it cannot tell which statement it took it from).
    bool relisted = false;
    QList<QJsonObject> listedDevices = walk.devices;
    for (QJsonObject& device : listedDevices) {
      if (device.value(QLatin1String("status")) != QJsonValue(kRevoked)) continue;
      if (walk.revocations.contains({userId, text(device, "id")})) continue;
      if (!(co_await _revokedAfterItsRevoker(walk, device))) continue;
      device.insert(QStringLiteral("status"), kApproved);
      for (const char* key : {"revokedBy", "revocationSignature", "revokedAt"}) device.remove(QLatin1String(key));
      relisted = true;
    }
    if (relisted) {
      walk.list(listedDevices);
      judged.insert(place, crypto_detail::array(listedDevices));
    }

    // Revocations first, so that no device approved by a revoked one slips through in the same listing.
    for (const QJsonObject& device : walk.devices) {
      if (device.value(QLatin1String("status")) != QJsonValue(kRevoked)) continue;
      const auto revoker = walk.device(device.value(QLatin1String("revokedBy")));
      const QJsonValue proof = device.value(QLatin1String("revocationSignature"));
      if (!revoker || !proof.isString()) refuse(kRevocationProofMissingText);
      // A revoker whose approval leads back through a revoked device (its approver revoked since, or by this
      // very revocation where it held no root) still signed with its own key: its certificate must hold as
      // any other's, the revoked approver aside, and the revocation counts. Refusing it would refuse every
      // listing of the account, on every device, until a recovery.
      if (co_await _tryDevice(walk, *revoker)) {
        if (const auto refused = co_await _verifyPastRevokedApprovers(walk, *revoker)) refuse(*refused);
      }
      const QString revokedId = text(device, "id");
      const QString statement = signedPacketPayload(kRevokeKind, userId, text(*revoker, "id"), revokedId);
      const bool valid = co_await _verify(text(*revoker, "publicKey"), statement, proof.toString());
      if (!valid) refuse(kRevocationSignatureText);
      // The statement says that the device is revoked, never where: what it signed is judged by the
      // group's own log (_removedFromGroup), not by a place the server gives.
      walk.revocations.insert({userId, revokedId});
    }
    // A device revoked before this device met it may still be in a group roster that an admin fixed while
    // it was trusted; the engine needs its key to check that roster and what it signed there. Its
    // certificate must verify as any other device's would; an approver revoked meanwhile (it may have been
    // lost with it) is passed over as for a device waiting for a new approval, since the device was
    // trusted everywhere when the roster named it. The key is kept apart from the pins: it signs nothing
    // this device accepts outside the rosters that name it.
    for (const QJsonObject& device : walk.devices) {
      const QString revokedId = text(device, "id");
      if (device.value(QLatin1String("status")) != QJsonValue(kRevoked) ||
          walk.pins.value({userId, revokedId}).isObject() || rosterPins.value({userId, revokedId}).isObject()) {
        continue;
      }
      // Only the key goes to the roster pins; a refusal is remembered for the rest of the listing.
      if (co_await _verifyPastRevokedApprovers(walk, device)) continue;
      QJsonObject pin = walk.keyedPins.value(revokedId);
      pin.insert(QStringLiteral("status"), kRevoked);
      rosterPins.insert({userId, revokedId}, pin);
    }
    for (const QJsonObject& device : walk.devices) {
      if (device.value(QLatin1String("status")) != QJsonValue(kApproved)) continue;
      const DeviceRef listed{userId, text(device, "id")};
      if (walk.revocations.contains(listed)) refuse(kRevokedRelistedText);
      // A device whose approval came from a device revoked since needs a new approval, on every device
      // alike, whether or not it was trusted here before: it alone is left out of the listing until a
      // trusted device (or the account root, restored by a recovery) approves it again.
      if (co_await _tryDevice(walk, device)) {
        if (!unvouched.value(listed).isBool()) unvouched.insert(listed, true);
        // Its key still checks what it signed before that revocation, as a revoked device's does; its
        // certificate must hold as any other's, the revocation aside.
        if (const auto refused = co_await _verifyPastRevokedApprovers(walk, device)) refuse(*refused);
        if (!walk.pins.value(listed).isObject()) walk.pins.insert(listed, walk.keyedPins.value(listed.deviceId));
        continue;
      }
      unvouched.remove(listed);
    }
    pins = walk.pins;
    revocations = walk.revocations;
  }

  QJsonObject& state = _stateRef();
  // A map the listing left as it was stays in place: writing it back would copy the whole state whenever
  // the copy kept for the page's save shares it, once for every event.
  const auto keep = [&state](QLatin1String key, const QJsonObject& map) {
    if (state.contains(key) && state.value(key) == QJsonValue(map)) return;
    state.insert(key, map);
  };
  keep(QLatin1String("accountPins"), accountPins);
  keep(QLatin1String("pins"), pins.json());
  keep(QLatin1String("revocations"), revocations.ids());
  if (!revocations.accounts().isEmpty()) keep(QLatin1String("revokedIn"), revocations.accounts());
  if (!rosterPins.isEmpty()) keep(QLatin1String("rosterPins"), rosterPins.json());
  if (!unvouched.isEmpty() || state.contains(QLatin1String("unvouched")))
    keep(QLatin1String("unvouched"), unvouched.json());
  // What the callers read of the listing (who to add to a group, who to leave out) is what was judged here.
  if (!judged.isEmpty()) {
    QJsonArray directory = reply.value(QLatin1String("directory")).toArray();
    for (auto it = judged.cbegin(); it != judged.cend(); ++it) {
      QJsonObject entry = directory.at(it.key()).toObject();
      entry.insert(QStringLiteral("devices"), it.value());
      directory.replace(it.key(), entry);
    }
    reply.insert(QStringLiteral("directory"), directory);
  }
  co_return reply;
}

QCoro::Task<bool> ChatCrypto::_revokedAfterItsRevoker(DirectoryWalk& walk, QJsonObject device) {
  const QJsonValue known = device.value(QLatin1String("knownRevocations"));
  const QJsonValue signature = device.value(QLatin1String("knownRevocationsSignature"));
  if (!known.isArray() || !signature.isString()) co_return false;
  const QStringList revoked = crypto_detail::texts(known);
  if (!revoked.contains(text(device, "revokedBy"))) co_return false;
  const QJsonValue issuerValue = device.value(QLatin1String("issuer"));
  const QString issuer = issuerValue.toString();
  QString key;
  if (issuer == kRootIssuer) {
    key = walk.accountKey;
  } else if (issuerValue.isString() && !issuer.startsWith(kManagementPrefix)) {
    // The approver's key counts only where its own certificate holds (its revocation since aside: the
    // statement was made with the approval, while it was trusted).
    const auto approver = walk.device(issuerValue);
    if (!approver || text(*approver, "id") == text(device, "id")) co_return false;
    if (co_await _verifyPastRevokedApprovers(walk, *approver)) co_return false;
    key = text(*approver, "publicKey");
  } else {
    co_return false;
  }
  const QString statement = crypto_detail::knownRevocationsPayload(
      walk.userId, text(device, "id"), text(device, "publicKey"), text(device, "nonce"), revoked);
  co_return co_await _verify(key, statement, signature.toString());
}

QCoro::Task<bool> ChatCrypto::_tryDevice(DirectoryWalk& walk, QJsonObject device) {
  DirectoryWalk::Trial tried;
  walk.trial = &tried;
  try {
    co_await _verifyDevice(walk, device, {});
  } catch (const ApiException& e) {
    walk.trial = nullptr;
    if (e.status() != 0 || e.message() != kReapprovalText) throw;
    walk.takeBack(tried);
    co_return true;
  }
  walk.trial = nullptr;
  co_return false;
}

QCoro::Task<std::optional<QString>> ChatCrypto::_verifyPastRevokedApprovers(DirectoryWalk& walk, QJsonObject device) {
  // Shares the walk's pins and takes what it verified as verified; the pins it adds are taken back either
  // way (each caller keeps the one pin it needs), what it verified is kept for the next such walk, and a
  // refusal is remembered. What the try writes to is moved, not shared with the walk, so that writing to it
  // never copies what earlier tries kept.
  DirectoryWalk keyed = walk;
  keyed.pastRevokedApprovers = true;
  keyed.pins = std::move(walk.pins);
  keyed.verified = std::move(walk.keyedVerified);
  keyed.keyedFailed = std::move(walk.keyedFailed);
  keyed.keyedPins = std::move(walk.keyedPins);
  keyed.alsoVerified = &walk.verified;
  DirectoryWalk::Trial tried;
  keyed.trial = &tried;
  std::optional<QString> refused;
  try {
    co_await _verifyDevice(keyed, device, {});
  } catch (const ApiException& e) {
    if (e.status() != 0 || e.message() == kAccountChangedText) throw;
    refused = e.message();
  }
  keyed.trial = nullptr;
  if (!refused) tried.verified.clear();
  keyed.takeBack(tried);
  walk.pins = std::move(keyed.pins);
  walk.keyedVerified = std::move(keyed.verified);
  walk.keyedFailed = std::move(keyed.keyedFailed);
  walk.keyedPins = std::move(keyed.keyedPins);
  if (refused) walk.keyedFailed.insert(text(device, "id"), *refused);
  co_return refused;
}

QCoro::Task<void> ChatCrypto::_verifyDevice(DirectoryWalk& walk, QJsonObject device, QSet<QString> chain) {
  const QJsonValue idValue = device.value(QLatin1String("id"));
  if (!idValue.isString()) refuse(kDeviceVerificationText);
  const QString id = idValue.toString();
  ++_certificateSteps;
  if (walk.verified.contains(id) || (walk.alsoVerified && walk.alsoVerified->contains(id))) co_return;
  if (walk.pastRevokedApprovers && walk.keyedFailed.contains(id)) refuse(walk.keyedFailed.value(id));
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
    // Judged alike on every device, whatever each pinned before: trust given by a device since revoked
    // needs renewing by a trusted one, unless the approver held the root (its certificate, checked below,
    // says so). Judged before the approver is verified: every caller then walks the chain past revoked
    // approvers, which verifies it, so a listing of many devices under one revoked approver does not verify
    // and take back the approver once for each.
    const bool approverRevoked = (approver->value(QLatin1String("status")) == QJsonValue(kRevoked) ||
                                  walk.revocations.contains({walk.userId, issuer})) &&
                                 !enrolledWithRoot(*approver);
    if (approverRevoked && !walk.pastRevokedApprovers) {
      walk.needsApproval.insert(id);
      refuse(kReapprovalText);
    }
    try {
      co_await _verifyDevice(walk, *approver, chain);
    } catch (const ApiException& e) {
      if (!walk.pastRevokedApprovers && e.status() == 0 && e.message() == kReapprovalText)
        walk.needsApproval.insert(id);
      if (walk.pastRevokedApprovers && e.status() == 0 && e.message() != kAccountChangedText)
        walk.keyedFailed.insert(id, e.message());
      throw;
    }
    key = text(*approver, "publicKey");
  }

  const QString publicKey = text(device, "publicKey");
  const QString certificate = deviceCertificatePayload(walk.userId, id, publicKey, text(device, "nonce"), issuer);
  const bool valid = co_await _verify(key, certificate, text(device, "signature"));
  if (!valid) refuse(kApprovalSignatureText);
  // Pinned per account: a device of another account listed under the same id neither takes this pin nor
  // is held to it.
  const DeviceRef self{walk.userId, id};
  const QJsonValue pinned = walk.pins.value(self);
  if (pinned.isObject() && pinned.toObject().value(QLatin1String("publicKey")) != QJsonValue(publicKey)) {
    refuse(kDeviceKeyChangedText);
  }
  // The same pin again leaves the map unchanged, so it is not copied for each device of each listing.
  const QJsonObject pin = pinOf(walk.userId, id, device);
  if (pinned != QJsonValue(pin)) {
    if (walk.trial) walk.trial->pins.append({id, pinned});
    walk.pins.insert(self, pin);
    walk.note();
  }
  if (walk.pastRevokedApprovers) walk.keyedPins.insert(id, pin);
  walk.verified.insert(id);
  if (walk.trial) walk.trial->verified.append(id);
  walk.note();
}

namespace {

// The devices of either map listed under the id, one per account, in account order.
QList<DeviceRef> listedUnder(const DeviceMap& pins, const DeviceMap& rosterPins, const QString& deviceId) {
  QList<DeviceRef> devices = pins.listedUnder(deviceId);
  for (const DeviceRef& device : rosterPins.listedUnder(deviceId)) {
    if (!devices.contains(device)) devices << device;
  }
  std::sort(devices.begin(), devices.end(), [](const DeviceRef& a, const DeviceRef& b) { return a.userId < b.userId; });
  return devices;
}

}  // namespace

QList<QJsonObject> ChatCrypto::_signerPins(const QString& deviceId) {
  const DeviceMap pins = _deviceMap(QStringLiteral("pins"));
  const DeviceMap rosterPins = _deviceMap(QStringLiteral("rosterPins"));
  QList<QJsonObject> out;
  for (const DeviceRef& device : listedUnder(pins, rosterPins, deviceId)) {
    const QJsonValue pin = pins.value(device);
    if (pin.isObject()) {
      out << pin.toObject();
      continue;
    }
    // A device revoked before this device met it: the key its verified certificate names still checks
    // what it signed while it was trusted.
    const QJsonValue rosterPin = rosterPins.value(device);
    if (rosterPin.isObject() && _revoked(device)) out << rosterPin.toObject();
  }
  return out;
}

QCoro::Task<std::optional<QJsonObject>> ChatCrypto::_signingPin(QString chatId, QList<QJsonObject> candidates,
                                                                QString payload, QString signature,
                                                                QList<QJsonObject>* undecided) {
  QList<QJsonObject> signing;
  for (const QJsonObject& pin : candidates) {
    if (co_await _verify(pin.value(QLatin1String("publicKey")).toString(), payload, signature)) signing << pin;
  }
  if (signing.isEmpty()) co_return std::nullopt;
  if (signing.size() == 1) co_return signing.first();
  // Several accounts list a device under this id with the key that signed (one copied another's public
  // key): the signature names the device only, so the engine's identity of the group's member decides,
  // which only the holder of the key could have made.
  if (_groups().contains(chatId)) {
    const QSet<QString> members = co_await _memberIdentities(chatId);
    QList<QJsonObject> inGroup;
    for (const QJsonObject& pin : signing) {
      if (members.contains(pin.value(QLatin1String("identity")).toString())) inGroup << pin;
    }
    if (inGroup.size() == 1) co_return inGroup.first();
    // None is a member: if one was taken out of the group, what it signs now is refused as its.
    if (inGroup.isEmpty()) {
      for (const QJsonObject& pin : signing) {
        const DeviceRef device = DeviceRef::ofPin(pin);
        if (_revoked(device) || _waiting(device)) co_return pin;
      }
      // Else no device of any account that lists the key is in the group: the engine takes the event from
      // none of them, so every device refuses it alike, whichever accounts the server lists the id under,
      // as it would where one account alone listed it. Waiting on a listing would hold the chat for good.
      co_return std::nullopt;
    }
  } else if (undecided) {
    // A welcome into a group this device does not hold yet: the engine's join names its sender.
    *undecided = signing;
    co_return signing.first();
  }
  refuse(kNotVerifiedText);
}

QCoro::Task<QSet<QString>> ChatCrypto::_memberIdentities(QString chatId) {
  const QString groupId = crypto_detail::groupIdOf(chatId);
  // Members kept for another epoch than the record's (a failed operation put the record back) are asked
  // again: an epoch's members never change, another epoch's may.
  const qint64 epoch = crypto_detail::integer(_groups().value(chatId).toObject().value(QLatin1String("epoch")), -1);
  const auto kept = _members.constFind(groupId);
  if (kept != _members.cend() && kept->epoch == epoch) co_return kept->identities;
  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupId);
  // The reply's members are kept by _protocol, under the engine's epoch.
  co_await _protocol(QStringLiteral("status"), fields);
  co_return _members.value(groupId).identities;
}

void ChatCrypto::_learnMembers(const QJsonObject& fields, const QJsonObject& result) {
  const QJsonValue groupId = fields.value(QLatin1String("groupId"));
  const QJsonValue members = result.value(QLatin1String("members"));
  if (!groupId.isString() || !members.isArray()) return;
  GroupMembers kept;
  kept.epoch = crypto_detail::integer(result.value(QLatin1String("epoch")), -2);
  const QJsonArray list = members.toArray();
  kept.identities.reserve(list.size());
  for (const QJsonValue& member : list)
    kept.identities.insert(member.toObject().value(QLatin1String("identity")).toString());
  _memberIdentitiesRead += list.size();
  _members.insert(groupId.toString(), std::move(kept));
}

QCoro::Task<bool> ChatCrypto::_removedFromGroup(QString chatId, DeviceRef device) {
  if (!_revoked(device) && !_waiting(device)) co_return false;
  // Without a group here the engine's chain decides: a welcome is made only by a member of its epoch.
  if (!_groups().value(chatId).isObject()) co_return false;
  if (!_inRoster(chatId, device.deviceId)) co_return true;
  // The roster names devices by id alone: where another account lists a device under the same id, the
  // engine's identity of the member tells whether this account's device is still in the group.
  if (_signerPins(device.deviceId).size() <= 1) co_return false;
  const QSet<QString> members = co_await _memberIdentities(chatId);
  co_return !members.contains(device.identity());
}

const QSet<QString>& ChatCrypto::_roster(const QString& chatId) {
  const QJsonObject group = _groups().value(chatId).toObject();
  const qint64 epoch = crypto_detail::integer(group.value(QLatin1String("epoch")), -1);
  // A record's roster changes only with its epoch (a commit, a merge, a welcome).
  GroupRoster& kept = _rosters[chatId];
  if (kept.epoch != epoch) {
    const QJsonArray devices = group.value(QLatin1String("devices")).toArray();
    kept.epoch = epoch;
    kept.devices.clear();
    kept.devices.reserve(devices.size());
    for (const QJsonValue& id : devices) kept.devices.insert(id.toString());
    _rosterDevicesRead += devices.size();
  }
  return kept.devices;
}

std::optional<QJsonObject> ChatCrypto::_trustedPin(const DeviceRef& device) {
  if (_revoked(device) || _waiting(device)) return std::nullopt;
  const QJsonValue pin = _deviceMap(QStringLiteral("pins")).value(device);
  if (!pin.isObject()) return std::nullopt;
  return pin.toObject();
}

Revocations ChatCrypto::_revocations() {
  return Revocations(_stateMap(QStringLiteral("revocations")), _stateMap(QStringLiteral("revokedIn")));
}

bool ChatCrypto::_revoked(const DeviceRef& device) {
  // Most devices were never revoked: the id alone answers before the accounts are read.
  if (!_stateMap(QStringLiteral("revocations")).contains(device.deviceId)) return false;
  return _revocations().contains(device);
}

bool ChatCrypto::_waiting(const DeviceRef& device) {
  return _deviceMap(QStringLiteral("unvouched")).value(device).isBool();
}

void ChatCrypto::_noteRevokedOut(QJsonObject& group, const QStringList& before) {
  const QStringList after = crypto_detail::texts(group.value(QLatin1String("devices")));
  const DeviceMap pins = _deviceMap(QStringLiteral("pins"));
  const DeviceMap rosterPins = _deviceMap(QStringLiteral("rosterPins"));
  QJsonArray out = group.value(QLatin1String("revokedOut")).toArray();
  for (const QString& id : before) {
    if (after.contains(id) || !_stateMap(QStringLiteral("revocations")).contains(id)) continue;
    for (const DeviceRef& device : listedUnder(pins, rosterPins, id)) {
      if (_revoked(device) && !out.contains(QJsonValue(device.identity()))) out.append(device.identity());
    }
  }
  if (!out.isEmpty()) group.insert(QStringLiteral("revokedOut"), out);
}

bool ChatCrypto::_revokedUnderEveryKey(const QString& deviceId) {
  if (!_stateMap(QStringLiteral("revocations")).contains(deviceId)) return false;
  // A revocation speaks for the account whose device signed it: where no account this device holds a key
  // of lists a device under the id, the id may as well be another account's device not listed yet, which
  // another account's statement does not revoke.
  const QList<DeviceRef> devices =
      listedUnder(_deviceMap(QStringLiteral("pins")), _deviceMap(QStringLiteral("rosterPins")), deviceId);
  return !devices.isEmpty() &&
         std::all_of(devices.begin(), devices.end(), [this](const DeviceRef& device) { return _revoked(device); });
}

QList<QJsonObject> ChatCrypto::_trusted(const QStringList& deviceIds, bool roster, QStringList* unpinned,
                                        const QSet<QString>& members, QHash<QString, QList<QJsonObject>>* shared,
                                        const QStringList* accounts) {
  const DeviceMap pins = _deviceMap(QStringLiteral("pins"));
  const DeviceMap rosterPins = roster ? _deviceMap(QStringLiteral("rosterPins")) : DeviceMap();
  QList<QJsonObject> out;
  for (const QString& id : deviceIds) {
    // Every account that lists a device under the id has its own pin: the engine holds each to the identity
    // and key it names, so none stands in for another.
    QList<DeviceRef> listed = listedUnder(pins, rosterPins, id);
    // Known only by the key of a device revoked before this device met it (outside a roster).
    bool revoked = !roster && listed.isEmpty() && _revokedUnderEveryKey(id);
    // A roster signed under a policy names devices of its accounts only: a device another account lists
    // under the id of a member's device (one that left, say, and is not listed any more) is not that device.
    if (accounts) {
      listed.removeIf([accounts](const DeviceRef& device) { return !accounts->contains(device.userId); });
    }
    bool waiting = false;
    QList<QJsonObject> found;
    for (const DeviceRef& device : listed) {
      // A received commit's roster may still name a revoked device: the server logs no commit naming a
      // device it holds revoked, so the commit was logged before the revocation, and every member takes it
      // alike whenever it learns of the revocation. Judged by how far each device had read, the members
      // would part ways for good. The device signs nothing accepted here, and the next commit of an admin
      // takes it out; a roster this device makes itself never names one.
      if (!roster && _revoked(device)) {
        revoked = true;
        continue;
      }
      // A device waiting for a new approval counts in a roster made while it was trusted, as a revoked one
      // does; this device adds it to none.
      if (!roster && _waiting(device)) {
        waiting = true;
        continue;
      }
      const QJsonValue pin = pins.value(device).isObject() ? pins.value(device) : rosterPins.value(device);
      if (!pin.isObject()) continue;
      found.append(pin.toObject());
    }
    if (found.size() > 1) {
      // The engine holds the group to exactly one identity per member: the one it holds under the id
      // already, else (for a roster this device makes) one trusted now; a roster received may name a device
      // revoked since, so what stays open there is left to the caller's check of the engine's reply, or
      // else the engine refuses a wrong pick.
      QList<QJsonObject> narrowed;
      for (const QJsonObject& pin : found) {
        if (members.contains(pin.value(QLatin1String("identity")).toString())) narrowed << pin;
      }
      if (narrowed.isEmpty() && !roster) {
        for (const QJsonObject& pin : found) {
          const DeviceRef device = DeviceRef::ofPin(pin);
          if (!_revoked(device) && !_waiting(device)) narrowed << pin;
        }
      }
      if (narrowed.size() == 1) {
        found = narrowed;
      } else if (shared) {
        shared->insert(id, narrowed.isEmpty() ? found : narrowed);
        continue;
      } else {
        found = {found.first()};
      }
    }
    if (!found.isEmpty()) {
      out.append(found.first());
      continue;
    }
    if (revoked) refuse(kRevokedDeviceText);
    if (waiting) refuse(kReapprovalText);
    if (unpinned) {
      unpinned->append(id);
      continue;
    }
    refuse(roster && listed.isEmpty() && _revokedUnderEveryKey(id) ? kRevokedDeviceText : kNotVerifiedText);
  }
  return out;
}

}  // namespace veko
