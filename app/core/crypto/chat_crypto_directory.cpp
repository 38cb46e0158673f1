// The device directory of a chat: which devices of which users this device trusts. The server only lists;
// every device must prove its place in its account through a chain of signatures that ends at the
// account key or at the management system, and what was learned once (account keys, device keys,
// revocations) is pinned and never given up because a later listing says otherwise.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"

#include <QRegularExpression>

#include <algorithm>

namespace veko {

using crypto_detail::deviceAccounts;
using crypto_detail::deviceEntry;
using crypto_detail::enrolledWithRoot;
using crypto_detail::noteRevocation;
using crypto_detail::putDeviceEntry;
using crypto_detail::removeDeviceEntry;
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
  // Where each id is listed first, so that finding an approver costs one look-up whatever the length of
  // the account's listing (every device of a chain looks up the one above it).
  QHash<QString, qsizetype> listedAt;
  // Counts the listed devices looked at (ChatCrypto::_deviceLookups).
  qint64* lookups = nullptr;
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
        crypto_detail::putDeviceEntry(pins, it->first, userId, it->second);
      } else {
        crypto_detail::removeDeviceEntry(pins, it->first, userId);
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
    walk.lookups = &_deviceLookups;
    walk.written = &_walkEntriesWritten;
    try {
      walk.list(rows(entry.value(QLatin1String("devices"))));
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
      noteRevocation(walk.revocations, walk.revokedIn, revokedId, userId);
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
          deviceEntry(walk.pins, revokedId, userId).isObject() ||
          deviceEntry(rosterPins, revokedId, userId).isObject()) {
        continue;
      }
      // Only the key goes to the roster pins; a refusal is remembered for the rest of the listing.
      if (co_await _verifyPastRevokedApprovers(walk, device)) continue;
      QJsonObject pin = walk.keyedPins.value(revokedId);
      pin.insert(QStringLiteral("status"), kRevoked);
      putDeviceEntry(rosterPins, revokedId, userId, pin);
    }
    for (const QJsonObject& device : walk.devices) {
      if (device.value(QLatin1String("status")) != QJsonValue(kApproved)) continue;
      const QString deviceId = text(device, "id");
      if (revokedWithin(walk.revocations, walk.revokedIn, deviceId, userId)) refuse(kRevokedRelistedText);
      // A device whose approval came from a device revoked since needs a new approval, on every device
      // alike, whether or not it was trusted here before: it alone is left out of the listing until a
      // trusted device (or the account root, restored by a recovery) approves it again.
      if (co_await _tryDevice(walk, device)) {
        if (!deviceEntry(unvouched, deviceId, userId).isBool()) putDeviceEntry(unvouched, deviceId, userId, true);
        // Its key still checks what it signed before that revocation, as a revoked device's does; its
        // certificate must hold as any other's, the revocation aside.
        if (const auto refused = co_await _verifyPastRevokedApprovers(walk, device)) refuse(*refused);
        if (!deviceEntry(walk.pins, deviceId, userId).isObject())
          putDeviceEntry(walk.pins, deviceId, userId, walk.keyedPins.value(deviceId));
        continue;
      }
      removeDeviceEntry(unvouched, deviceId, userId);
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
                                  revokedWithin(walk.revocations, walk.revokedIn, issuer, walk.userId)) &&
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
  const QJsonValue pinned = deviceEntry(walk.pins, id, walk.userId);
  if (pinned.isObject() && pinned.toObject().value(QLatin1String("publicKey")) != QJsonValue(publicKey)) {
    refuse(kDeviceKeyChangedText);
  }
  // The same pin again leaves the map unchanged, so it is not copied for each device of each listing.
  const QJsonObject pin = pinOf(walk.userId, id, device);
  if (pinned != QJsonValue(pin)) {
    if (walk.trial) walk.trial->pins.append({id, pinned});
    putDeviceEntry(walk.pins, id, walk.userId, pin);
    walk.note();
  }
  if (walk.pastRevokedApprovers) walk.keyedPins.insert(id, pin);
  walk.verified.insert(id);
  if (walk.trial) walk.trial->verified.append(id);
  walk.note();
}

QList<QJsonObject> ChatCrypto::_signerPins(const QString& deviceId) {
  const QJsonObject pins = _stateMap(QStringLiteral("pins"));
  const QJsonObject rosterPins = _stateMap(QStringLiteral("rosterPins"));
  QStringList accounts = deviceAccounts(pins, deviceId);
  for (const QString& userId : deviceAccounts(rosterPins, deviceId)) {
    if (!accounts.contains(userId)) accounts << userId;
  }
  accounts.sort();
  QList<QJsonObject> out;
  for (const QString& userId : accounts) {
    const QJsonValue pin = deviceEntry(pins, deviceId, userId);
    if (pin.isObject()) {
      out << pin.toObject();
      continue;
    }
    // A device revoked before this device met it: the key its verified certificate names still checks
    // what it signed while it was trusted.
    const QJsonValue rosterPin = deviceEntry(rosterPins, deviceId, userId);
    if (rosterPin.isObject() && _revoked(deviceId, userId)) out << rosterPin.toObject();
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
        const QString userId = pin.value(QLatin1String("userId")).toString();
        const QString deviceId = pin.value(QLatin1String("identity")).toString().mid(userId.size() + 1);
        if (_revoked(deviceId, userId) ||
            deviceEntry(_stateMap(QStringLiteral("unvouched")), deviceId, userId).isBool()) {
          co_return pin;
        }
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

QCoro::Task<bool> ChatCrypto::_removedFromGroup(QString chatId, QString deviceId, QString userId) {
  if (!_revoked(deviceId, userId) && !deviceEntry(_stateMap(QStringLiteral("unvouched")), deviceId, userId).isBool()) {
    co_return false;
  }
  // Without a group here the engine's chain decides: a welcome is made only by a member of its epoch.
  if (!_groups().value(chatId).isObject()) co_return false;
  if (!_inRoster(chatId, deviceId)) co_return true;
  // The roster names devices by id alone: where another account lists a device under the same id, the
  // engine's identity of the member tells whether this account's device is still in the group.
  if (_signerPins(deviceId).size() <= 1) co_return false;
  const QSet<QString> members = co_await _memberIdentities(chatId);
  co_return !members.contains(userId + QLatin1Char(':') + deviceId);
}

bool ChatCrypto::_inRoster(const QString& chatId, const QString& deviceId) {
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
  return kept.devices.contains(deviceId);
}

std::optional<QJsonObject> ChatCrypto::_trustedPin(const QString& deviceId, const QString& userId) {
  if (_revoked(deviceId, userId)) return std::nullopt;
  if (deviceEntry(_stateMap(QStringLiteral("unvouched")), deviceId, userId).isBool()) return std::nullopt;
  const QJsonValue pin = deviceEntry(_stateMap(QStringLiteral("pins")), deviceId, userId);
  if (!pin.isObject()) return std::nullopt;
  return pin.toObject();
}

bool ChatCrypto::_revoked(const QString& deviceId, const QString& userId) {
  const QJsonObject revocations = _stateMap(QStringLiteral("revocations"));
  if (!revocations.contains(deviceId)) return false;
  return revokedWithin(revocations, _stateMap(QStringLiteral("revokedIn")), deviceId, userId);
}

bool ChatCrypto::_revoked(const QString& deviceId) {
  if (!_stateMap(QStringLiteral("revocations")).contains(deviceId)) return false;
  QStringList accounts = deviceAccounts(_stateMap(QStringLiteral("pins")), deviceId);
  accounts << deviceAccounts(_stateMap(QStringLiteral("rosterPins")), deviceId);
  // A revocation speaks for the accounts whose devices signed it, and none of them is known to hold a device
  // under the id: the id may as well be another account's device not listed yet, which another account's
  // statement does not revoke. A record that names no account counts for every one.
  if (accounts.isEmpty()) {
    const QJsonValue noted = _stateMap(QStringLiteral("revokedIn")).value(deviceId);
    return !noted.isString() && !noted.isArray();
  }
  return std::all_of(accounts.begin(), accounts.end(),
                     [&](const QString& userId) { return _revoked(deviceId, userId); });
}

QList<QJsonObject> ChatCrypto::_trusted(const QStringList& deviceIds, bool roster, QStringList* unpinned,
                                        const QSet<QString>& members, QHash<QString, QList<QJsonObject>>* shared) {
  const QJsonObject pins = _stateMap(QStringLiteral("pins"));
  const QJsonObject rosterPins = roster ? _stateMap(QStringLiteral("rosterPins")) : QJsonObject();
  const QJsonObject unvouched = _stateMap(QStringLiteral("unvouched"));
  QList<QJsonObject> out;
  for (const QString& id : deviceIds) {
    // Every account that lists a device under the id has its own pin: the engine holds each to the identity
    // and key it names, so none stands in for another.
    QStringList accounts = deviceAccounts(pins, id);
    for (const QString& userId : deviceAccounts(rosterPins, id)) {
      if (!accounts.contains(userId)) accounts << userId;
    }
    accounts.sort();
    bool revoked = accounts.isEmpty() && _revoked(id);
    bool waiting = false;
    QList<QJsonObject> found;
    for (const QString& userId : accounts) {
      // A received commit's roster may still name a revoked device: the server logs no commit naming a
      // device it holds revoked, so the commit was logged before the revocation, and every member takes it
      // alike whenever it learns of the revocation. Judged by how far each device had read, the members
      // would part ways for good. The device signs nothing accepted here, and the next commit of an admin
      // takes it out; a roster this device makes itself never names one.
      if (!roster && _revoked(id, userId)) {
        revoked = true;
        continue;
      }
      // A device waiting for a new approval counts in a roster made while it was trusted, as a revoked one
      // does; this device adds it to none.
      if (!roster && deviceEntry(unvouched, id, userId).isBool()) {
        waiting = true;
        continue;
      }
      const QJsonValue pin = deviceEntry(pins, id, userId).isObject() ? deviceEntry(pins, id, userId)
                                                                      : deviceEntry(rosterPins, id, userId);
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
          const QString userId = pin.value(QLatin1String("userId")).toString();
          if (!_revoked(id, userId) && !deviceEntry(unvouched, id, userId).isBool()) narrowed << pin;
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
    if (unpinned && !_revoked(id)) {
      unpinned->append(id);
      continue;
    }
    refuse(roster && _revoked(id) ? kRevokedDeviceText : kNotVerifiedText);
  }
  return out;
}

}  // namespace veko
