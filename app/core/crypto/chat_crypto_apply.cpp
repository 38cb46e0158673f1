// One event of the sync log applied to the device state: a welcome into a new group, a commit, an admin
// control replayed against the group's policy, or a chat message decrypted and stored. Nothing the server
// says is taken on its word: every event is checked against its signer's pinned key first, and the
// engine's own view of the sender must name the same device.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/crypto/group_crypto_policy.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/store/chat_store.h"

#include <algorithm>

namespace veko {

using namespace crypto_detail;

namespace {

[[noreturn]] void refuse(const QString& text) { throw ApiException(text, 0); }

// This device's entry of a commit's `welcomes`, or none.
std::optional<QJsonObject> welcomeFor(const QJsonObject& packet, const QString& deviceId) {
  for (const QJsonValue& value : packet.value(QLatin1String("welcomes")).toArray()) {
    const QJsonObject entry = value.toObject();
    if (entry.value(QLatin1String("deviceId")) == QJsonValue(deviceId)) return entry;
  }
  return std::nullopt;
}

// Whether an account holds a role both in the policy this device verified and in the one the server's
// directory gives now: then it has not left, whatever the listing beside it leaves out.
bool holdsRole(const QJsonValue& verifiedPolicy, const QJsonObject& directory, const QString& account) {
  const QJsonValue listedPolicy = directory.value(QLatin1String("policy"));
  return verifiedPolicy.isObject() && listedPolicy.isObject() && holdsPolicyRole(verifiedPolicy.toObject(), account) &&
         holdsPolicyRole(listedPolicy.toObject(), account);
}

// Roster devices of accounts that have left the chat, by device id, with their account as the engine
// reported it. An account the directory still lists has not left: its unpinned device stays unverified.
// Nor has one that the listing leaves out but that holds a role both in the verified policy and in the
// directory's (a server may leave it out of one listing): `unlisted` is set, and its device waits until
// a listing names it. With no directory (this device was removed from the chat and may list it no more),
// nothing can ever check them: they count as departed, so that what was sent while this device was a
// member can still be read.
QJsonObject departedMembers(const QStringList& unpinned, const QJsonObject& engineReply, const QJsonObject& directory,
                            const QJsonValue& verifiedPolicy, bool* unlisted) {
  QJsonObject out;
  if (unpinned.isEmpty()) return out;
  QStringList listed;
  for (const QJsonValue& entry : directory.value(QLatin1String("directory")).toArray()) {
    listed << entry.toObject().value(QLatin1String("userId")).toString();
  }
  for (const QJsonValue& value : engineReply.value(QLatin1String("members")).toArray()) {
    const QString identity = value.toObject().value(QLatin1String("identity")).toString();
    const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
    const QString device = identity.mid(colon + 1);
    if (colon <= 0 || !unpinned.contains(device)) continue;
    const QString account = identity.left(colon);
    if (listed.contains(account)) throw ApiException(ChatCrypto::kNotVerifiedText, 0);
    if (holdsRole(verifiedPolicy, directory, account)) {
      *unlisted = true;
      continue;
    }
    out.insert(device, account);
  }
  return out;
}

// Whether a control took the owner's or an admin's role from an account: the roles whose records the
// members trust (a member removed speaks in the group no more whatever the epoch).
bool lowersARole(const QJsonObject& before, const QJsonObject& after) {
  const QStringList was = policyAdmins(before);
  const QStringList is = policyAdmins(after);
  for (const QString& account : was) {
    if (!is.contains(account) && policyAccounts(after).contains(account)) return true;
  }
  return false;
}

// What a kept control costs the device state: its texts as they are stored.
qint64 earlyControlSize(const QJsonObject& kept) {
  qint64 size = 0;
  for (auto it = kept.constBegin(); it != kept.constEnd(); ++it) {
    size += it.key().size() + (it.value().isString() ? it.value().toString().size() : 16);
  }
  return size;
}

// Lowers the policy version a group's epoch claims to be opened under to the version the server's
// directory gives now: the server takes a control only at the version its policy stands at, so no signed
// control reaches beyond it, and an honest committer claims what it had verified, which the server's
// policy has reached since. Whatever a commit claims, records of its epoch then wait only for controls
// the server holds. Whether it changed anything.
bool boundEpochPolicy(QJsonObject& group, const QJsonObject& directory) {
  const QJsonValue claimed = group.value(QLatin1String("epochPolicyVersion"));
  const QJsonValue listed = directory.value(QLatin1String("policy")).toObject().value(QLatin1String("version"));
  if (!claimed.isDouble() || !listed.isDouble() || integer(claimed) <= integer(listed)) return false;
  group.insert(QStringLiteral("epochPolicyVersion"), double(integer(listed)));
  return true;
}

// Whether a failure is the engine refusing an operation (as opposed to the engine not starting, or the
// account changing).
bool isEngineRefusal(const ApiException& failure) {
  if (failure.status() != 0) return false;
  for (const char* code : {"untrusted_members", "missing_group", "authentication_failed", ""}) {
    const QJsonValue value = *code ? QJsonValue(QLatin1String(code)) : QJsonValue();
    if (failure.message() == NativeMlsEngine::errorText(value)) return true;
  }
  return false;
}

}  // namespace

QCoro::Task<void> ChatCrypto::_apply(QJsonObject event) {
  const auto decoded = decodePacket(event.value(QLatin1String("packet")));
  if (!decoded || !decoded->value(QLatin1String("clientId")).isString() ||
      decoded->value(QLatin1String("clientId")) != event.value(QLatin1String("clientId"))) {
    _eventRefused = true;
    refuse(kClientIdMismatchText);
  }
  const QJsonObject packet = *decoded;
  const QString chatId = event.value(QLatin1String("chatId")).toString();
  const QString kind = event.value(QLatin1String("kind")).toString();
  const QString signer = event.value(QLatin1String("deviceId")).toString();
  const QString ownDevice = _stateRef().value(QLatin1String("deviceId")).toString();
  const QString groupId = groupIdOf(chatId);
  const bool hasGroup = _groups().contains(chatId);
  const bool beforeRoom =
      kind == QLatin1String("control") && packet.value(QLatin1String("beforeRoom")) == QJsonValue(true);

  if (beforeRoom && hasGroup) co_return;
  if (!hasGroup && !beforeRoom && (kind != QLatin1String("commit") || !welcomeFor(packet, ownDevice))) {
    // A welcome made before this control may still come: it carries the policy it was made with, and the
    // control is what moves it on (checked then, against the pins the welcome's directory gives).
    if (kind == QLatin1String("control")) _keepEarlyControl(event);
    co_return;
  }

  // A device removed from the chat may no longer list its directory; for a group it already holds, the
  // pins it has are enough to check the event (the commit that removed it is one of these events).
  QJsonObject directory;
  try {
    directory = co_await _directory(chatId);
  } catch (const ApiException& e) {
    // A directory the server cannot give now (failing, or gone for this chat) keeps only this chat
    // waiting: its event is failed as one that could not be checked, and the other chats go on.
    if (e.status() == 410 || e.status() >= 500) throw ApiException(e.message(), 0);
    if (e.status() != 403 && e.status() != 404) throw;
    // A welcome into a chat that no longer lists this device (removed before it synced) can never be
    // checked or joined; it is passed over rather than holding up the whole log. Nothing is trusted.
    if (!hasGroup) co_return;
  }
  // Whatever a device signed before it was revoked is still that device's, for every kind of event:
  // judged by what this device knows of revocations now, the devices that read the event before and after
  // the revocation would part ways for good. The group's own log decides (_removedFromGroup).
  const QList<QJsonObject> candidates = _signerPins(signer);
  if (candidates.isEmpty()) {
    // Revoked before this device could check its certificate, or a device of an account that left before
    // this device could check it: nothing it signed can be checked, now or later. Any other unknown signer
    // may still be listed once the server catches up, so its chat waits.
    const QJsonObject group = _groups().value(chatId).toObject();
    const QJsonValue leftAs = group.value(QLatin1String("departed")).toObject().value(signer);
    // A device counted as departed whose account still holds a role in the verified policy: the server
    // may have left the account out of one listing (or it leaves by a control further on in this log).
    // Its event is given its tries, as one whose check failed, before it is set aside; with no directory
    // to list it (this device was removed), never again. Named by the directory's policy too, the
    // account has not left: its event waits, untried, until a listing names the device.
    const bool mayBeListed = leftAs.isString() && !directory.isEmpty() && speaksInGroup(group, leftAs.toString());
    _eventRefused = _revokedUnderEveryKey(signer) || (leftAs.isString() && !mayBeListed);
    _eventVerified = mayBeListed && !holdsRole(group.value(QLatin1String("policy")), directory, leftAs.toString());
    refuse(kSyncSignatureText);
  }
  const QString payload = signedPacketPayload(kind, chatId, signer, event.value(QLatin1String("packet")).toString());
  QList<QJsonObject> signers;
  // A welcome or an invite before the room: no group here names the member yet.
  const bool noMember = (kind == QLatin1String("commit") && !hasGroup) || beforeRoom;
  const auto signerPin = co_await _signingPin(
      chatId, candidates, payload, event.value(QLatin1String("signature")).toString(), noMember ? &signers : nullptr);
  // A pinned key never changes, so a signature it does not verify never will.
  if (!signerPin) {
    _eventRefused = true;
    refuse(kSyncSignatureText);
  }
  _eventVerified = true;
  const QString signerUser = signerPin->value(QLatin1String("userId")).toString();
  const QJsonValue signerIdentity = signerPin->value(QLatin1String("identity"));
  // Signed by a device the group's log has already taken out: refused the same way on every device. A
  // control is passed over at once with the policy unchanged, as failing on it would only block every
  // later event.
  const DeviceRef signerDevice{signerUser, signer};
  if (co_await _removedFromGroup(chatId, signerDevice)) {
    if (kind == QLatin1String("control")) {
      _skipControl(packet, kRevokedDeviceText);
      co_return;
    }
    _eventRefused = true;
    refuse(kRevokedDeviceText);
  }

  SignedEvent e;
  e.event = event;
  e.packet = packet;
  e.chatId = chatId;
  e.signer = signer;
  e.ownDevice = ownDevice;
  e.groupId = groupId;
  e.directory = directory;
  e.signerUser = signerUser;
  e.signerIdentity = signerIdentity;
  e.signers = signers;
  if (beforeRoom) {
    co_await _applyBeforeRoom(std::move(e));
  } else if (kind == QLatin1String("control")) {
    co_await _applyControl(std::move(e));
  } else if (kind == QLatin1String("commit") && !hasGroup) {
    co_await _applyWelcome(std::move(e));
  } else if (kind == QLatin1String("commit")) {
    co_await _applyCommit(std::move(e));
  } else {
    co_await _applyMessage(std::move(e));
  }
}

// A commit's roster as this device trusts it. With `unpinned`, devices of members who left before this
// device could check them are listed there (departedMembers decides, once the engine has named their
// accounts, whether they left); the admin's signed commit vouches for them, the engine counts them by
// identity alone, and they sign nothing this device accepts.
QList<QJsonObject> ChatCrypto::_roster(const SignedEvent& e, QStringList* unpinned, const QSet<QString>& members,
                                       QHash<QString, QList<QJsonObject>>* shared, const QStringList* accounts) {
  try {
    return _trusted(texts(e.packet.value(QLatin1String("devices"))), true, unpinned, members, shared, accounts);
  } catch (const ApiException& failure) {
    // A revoked device whose key was never verified here: no later listing gives one.
    if (failure.message() == kRevokedDeviceText) _eventRefused = true;
    throw;
  }
}

QCoro::Task<void> ChatCrypto::_applyBeforeRoom(SignedEvent e) {
  const QJsonObject& packet = e.packet;
  const QString& chatId = e.chatId;
  QString signerUser = e.signerUser;
  // Several accounts list the signing device under its id and key: only the key's holder signed, so where
  // this account is one of them, the invite is its own.
  for (const QJsonObject& pin : e.signers) {
    if (pin.value(QLatin1String("userId")) == QJsonValue(_accountId)) signerUser = _accountId;
  }
  const QString scope = _scope();
  const QString snapshotKind = QStringLiteral("members-intent:") + chatId;
  const auto intent = co_await _store->snapshot(scope, snapshotKind);
  _guard();
  if (!intent) co_return;
  if (packet.value(QLatin1String("action")) != QJsonValue(QLatin1String("invite")) || signerUser != _accountId) {
    _skipControl(packet, kBeforeRoomInviteText);
    co_return;
  }
  // A chat without a group has no log to place a revocation in: a device of this account that this device
  // holds revoked widens no roster, so no chat made after the revocation takes its invite.
  if (_revoked({_accountId, e.signer})) {
    _skipControl(packet, kRevokedDeviceText);
    co_return;
  }
  const QStringList invited = texts(packet.value(QLatin1String("data")).toObject().value(QLatin1String("userIds")));
  if (_ownsAiAccount && !std::all_of(invited.begin(), invited.end(), _ownsAiAccount)) {
    _skipControl(packet, kBeforeRoomInviteText);
    co_return;
  }
  QStringList accounts = texts(intent->value(QLatin1String("accounts")));
  for (const QString& user : invited) {
    if (!accounts.contains(user)) accounts << user;
  }
  accounts.sort();
  QJsonObject updated;
  updated.insert(QStringLiteral("accounts"), array(accounts));
  co_await _store->saveSnapshot(scope, snapshotKind, updated);
  _guard();
  co_return;
}

QCoro::Task<void> ChatCrypto::_applyControl(SignedEvent e) {
  const QJsonObject& packet = e.packet;
  const QString& chatId = e.chatId;
  const QString& signerUser = e.signerUser;
  const QJsonObject group = _groups().value(e.chatId).toObject();
  const QJsonValue policy = group.value(QLatin1String("policy"));
  if (!policy.isObject()) refuse(kControlPolicyMissingText);
  // Below the policy's version: stale or replayed, never to apply. Above it: a control is missing
  // before it, so it is not applied either, and the event fails.
  const QJsonValue previous = packet.value(QLatin1String("previousVersion"));
  const QJsonValue version = policy.toObject().value(QLatin1String("version"));
  if (previous.isDouble() && version.isDouble() && previous.toDouble() < version.toDouble()) {
    _skipControl(packet, kControlVersionText);
    co_return;
  }
  if (previous != version) refuse(kControlVersionText);
  QJsonObject next;
  try {
    next = changedGroupPolicy(policy.toObject(), signerUser, packet.value(QLatin1String("action")).toString(),
                              packet.value(QLatin1String("data")).toObject());
  } catch (const ApiException& e) {
    _skipControl(packet, e.message());
    co_return;
  }
  // Within one epoch the server alone orders a control and the records around it: a role taken away
  // takes effect with the next epoch, which the device that took it away opens (_control), so that what
  // the account sends under its old role after the change is of an epoch no member reads any more.
  QJsonObject changed = group;
  if (e.signer == e.ownDevice && lowersARole(policy.toObject(), next)) changed.insert(QStringLiteral("rekeyDue"), true);
  noteEpochControl(changed, policy.toObject(), e.signer, signerUser, packet.value(QLatin1String("action")).toString(),
                   packet.value(QLatin1String("data")).toObject());
  _keepChangedPolicy(chatId, changed, next);
  co_return;
}

void ChatCrypto::_keepChangedPolicy(const QString& chatId, QJsonObject group, const QJsonObject& policy) {
  group.insert(QStringLiteral("policy"), policy);
  group.insert(QStringLiteral("accounts"), array(policyAccounts(policy)));
  group.insert(QStringLiteral("admins"), array(policyAdmins(policy)));
  QJsonObject groups = _groups();
  groups.insert(chatId, group);
  _stateRef().insert(QStringLiteral("groups"), groups);
}

QCoro::Task<void> ChatCrypto::_applyWelcome(SignedEvent e) {
  const QJsonObject& packet = e.packet;
  const QString& chatId = e.chatId;
  const QString& ownDevice = e.ownDevice;
  const QString& groupId = e.groupId;
  const QJsonObject& directory = e.directory;
  QString signerUser = e.signerUser;
  QJsonValue signerIdentity = e.signerIdentity;
  QJsonObject groups = _groups();
  const QJsonValue packetPolicy = e.packet.value(QLatin1String("policy"));
  const QStringList devices = texts(e.packet.value(QLatin1String("devices")));
  QStringList unpinned;
  // Ids that several accounts list a device under, each with its pins: the engine names the member.
  QHash<QString, QList<QJsonObject>> shared;
  // A roster under a policy names its accounts' devices alone (a pin of any other account is refused below).
  const std::optional<QStringList> policyMembers =
      packetPolicy.isObject() ? std::optional(policyAccounts(packetPolicy.toObject())) : std::nullopt;
  const QList<QJsonObject> trusted = _roster(e, &unpinned, {}, &shared, policyMembers ? &*policyMembers : nullptr);
  // A welcome places this device in a group whose members it will trust from then on: it must come
  // from a device of the owner or an admin as the verified directory names them, under the
  // directory's own policy when it has one.
  const QJsonValue directoryPolicy = directory.value(QLatin1String("policy"));
  if (directoryPolicy.isObject()) {
    if (!packetPolicy.isObject()) refuse(kCommitPolicyText);
    // A welcome read late may predate the chat's latest policy: only an older version is taken, and
    // the signed controls that follow it in this log carry it forward; a differing policy of the same
    // or a newer version is refused.
    const bool same = samePolicy(packetPolicy.toObject(), directoryPolicy.toObject());
    const QJsonValue packetVersion = packetPolicy.toObject().value(QLatin1String("version"));
    const QJsonValue listedVersion = directoryPolicy.toObject().value(QLatin1String("version"));
    if (!same &&
        !(packetVersion.isDouble() && listedVersion.isDouble() && integer(packetVersion) < integer(listedVersion))) {
      refuse(kCommitPolicyText);
    }
  }
  // The signer's own packet never makes it an admin: without a directory policy, the directory's
  // admins decide.
  const QStringList admins =
      packetPolicy.isObject() ? policyAdmins(packetPolicy.toObject()) : texts(directory.value(QLatin1String("admins")));
  // Several accounts list the signing device under its id and key: only the key's holder signed, and of
  // the admins among them the engine's join names which (another account may copy a public key, never
  // sign with it).
  QList<QJsonObject> signers;
  for (const QJsonObject& pin : e.signers) {
    if (admins.contains(pin.value(QLatin1String("userId")).toString())) signers << pin;
  }
  // A member who is no admin welcomes devices only with the commit any member may make: it names the policy
  // the directory gives, its signer holds a role there, and its roster is of devices of member accounts this
  // device holds pins of. A device of the roster revoked since counts, as in an admin's welcome: the server
  // logs no commit naming a device it holds revoked, so the welcome came first, and refusing it would leave
  // the welcomed device out of the group for good (its next sync takes the revoked device out).
  // (Into a group that exists: a group is made by its owner or an admin.)
  bool memberWelcome = e.signers.size() <= 1 && !admins.contains(signerUser) &&
                       integer(packet.value(QLatin1String("expectedEpoch"))) > 0 && packetPolicy.isObject() &&
                       directoryPolicy.isObject() && samePolicy(packetPolicy.toObject(), directoryPolicy.toObject()) &&
                       holdsPolicyRole(packetPolicy.toObject(), signerUser) && unpinned.isEmpty() && shared.isEmpty();
  if (memberWelcome) {
    for (const QJsonObject& pin : trusted) {
      const DeviceRef device = DeviceRef::ofPin(pin);
      if (!holdsPolicyRole(packetPolicy.toObject(), device.userId)) memberWelcome = false;
    }
  }
  const auto take = [&](const QJsonObject& pin) {
    signerUser = pin.value(QLatin1String("userId")).toString();
    signerIdentity = pin.value(QLatin1String("identity"));
  };
  if (signers.size() == 1) take(signers.first());
  if (!e.signers.isEmpty() && signers.isEmpty() && !memberWelcome) refuse(kWelcomeNotAdminText);
  if (signers.size() <= 1 && !admins.contains(signerUser) && !memberWelcome) refuse(kWelcomeNotAdminText);
  const QStringList directoryAdmins = directoryPolicy.isObject() ? policyAdmins(directoryPolicy.toObject())
                                                                 : texts(directory.value(QLatin1String("admins")));
  // An admin demoted since is still the one who sent a welcome logged before the demotion; but the
  // policy a welcome names is only its signer's word until the signed controls of the log lead from it to
  // the directory's (checked below, once the group and the controls logged before it are in place).
  bool needsChain = false;
  const auto judgeChain = [&] {
    needsChain = !directoryAdmins.contains(signerUser);
    if (needsChain && !(directoryPolicy.isObject() && packetPolicy.isObject())) refuse(kWelcomeNotAdminText);
  };
  if (signers.size() <= 1 && !memberWelcome) judgeChain();
  if (packetPolicy.isObject()) {
    const QStringList members = policyAccounts(packetPolicy.toObject());
    for (const QJsonObject& pin : trusted) {
      if (!members.contains(pin.value(QLatin1String("userId")).toString())) refuse(kMembersChangedText);
    }
  }
  const auto welcome = welcomeFor(packet, ownDevice);
  const QJsonValue ciphertext = welcome && welcome->value(QLatin1String("ciphertext")).isString()
                                    ? welcome->value(QLatin1String("ciphertext"))
                                    : packet.value(QLatin1String("welcome"));
  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupId);
  fields.insert(QStringLiteral("welcome"), ciphertext);
  fields.insert(QStringLiteral("trustedMembers"), array(trusted));
  if (!unpinned.isEmpty() || !shared.isEmpty()) {
    fields.insert(QStringLiteral("departedDevices"), array(QStringList(unpinned) << shared.keys()));
  }
  const QJsonObject joined = co_await _protocol(QStringLiteral("join"), fields);
  if (signers.size() > 1) {
    const auto sender = std::find_if(signers.begin(), signers.end(), [&joined](const QJsonObject& pin) {
      return pin.value(QLatin1String("identity")) == joined.value(QLatin1String("sender"));
    });
    if (sender == signers.end()) refuse(kWelcomeSenderText);
    take(*sender);
    judgeChain();
  }
  if (joined.value(QLatin1String("sender")) != signerIdentity) refuse(kWelcomeSenderText);
  // The engine took a member under a shared id without a key check: it must be one of the devices
  // listed under it, identity and key alike.
  for (const QJsonValue& value : joined.value(QLatin1String("members")).toArray()) {
    const QJsonObject member = value.toObject();
    const QString identity = member.value(QLatin1String("identity")).toString();
    const auto pins = shared.constFind(identity.mid(identity.lastIndexOf(QLatin1Char(':')) + 1));
    if (pins == shared.constEnd()) continue;
    const bool listed = std::any_of(pins->begin(), pins->end(), [&member](const QJsonObject& pin) {
      return pin.value(QLatin1String("identity")) == member.value(QLatin1String("identity")) &&
             pin.value(QLatin1String("publicKey")) == member.value(QLatin1String("publicKey"));
    });
    if (!listed) refuse(kNotVerifiedText);
  }
  bool unlisted = false;
  const QJsonObject departed = departedMembers(unpinned, joined, directory, packetPolicy, &unlisted);
  if (unlisted) {
    // No check has failed: the device is only not listed yet, so the welcome waits for a listing.
    _eventVerified = false;
    refuse(kNotVerifiedText);
  }
  if (joined.value(QLatin1String("epoch")) != packet.value(QLatin1String("epoch"))) refuse(kEpochMismatchText);
  QStringList accounts;
  for (const QJsonValue& entry : directory.value(QLatin1String("directory")).toArray()) {
    accounts << entry.toObject().value(QLatin1String("userId")).toString();
  }
  QJsonObject created;
  created.insert(QStringLiteral("epoch"), joined.value(QLatin1String("epoch")));
  created.insert(QStringLiteral("devices"), array(devices));
  created.insert(QStringLiteral("admins"), array(admins));
  created.insert(QStringLiteral("policy"), packetPolicy.isObject() ? packetPolicy : QJsonValue());
  created.insert(QStringLiteral("accounts"), array(accounts));
  if (!departed.isEmpty()) created.insert(QStringLiteral("departed"), departed);
  groups.insert(chatId, created);
  _stateRef().insert(QStringLiteral("groups"), groups);
  // Controls of the chat a budget dropped before the welcome are read again from the log (the server
  // keeps them), from the first one dropped up to the welcome: kept state is a copy of the log, and
  // dropping it costs a read, never the device's place in the group.
  std::optional<qint64> droppedFrom;
  const QJsonValue droppedHere = _stateMap(QStringLiteral("earlyDropped")).value(chatId);
  if (droppedHere.isDouble()) droppedFrom = integer(droppedHere);
  // The place of notes the budget left out (or that earlier builds folded into one): it may stand for this
  // chat's note, so a welcome whose policy is older than the chat's reads from it too. It stands for other
  // chats' notes as well: it moves on only past what such a read found of chats without a group here, so
  // that another chat's welcome never takes a note that was not its own.
  const QJsonValue droppedAnywhere = _stateRef().value(QLatin1String("earlyDroppedAll"));
  const qint64 welcomeAt = integer(e.event.value(QLatin1String("sequence")));
  const bool behind = !packetPolicy.isObject() || !directoryPolicy.isObject() ||
                      integer(packetPolicy.toObject().value(QLatin1String("version"))) <
                          integer(directoryPolicy.toObject().value(QLatin1String("version")));
  const bool readsFolded = droppedAnywhere.isDouble() && integer(droppedAnywhere) < welcomeAt &&
                           (behind || (droppedFrom && *droppedFrom <= integer(droppedAnywhere)));
  if (readsFolded && (!droppedFrom || integer(droppedAnywhere) < *droppedFrom)) droppedFrom = integer(droppedAnywhere);
  std::optional<qint64> othersFrom;
  co_await _applyEarlyControls(chatId, joined.value(QLatin1String("members")).toArray(), welcomeAt, droppedFrom,
                               readsFolded ? &othersFrom : nullptr);
  if (droppedFrom) {
    QJsonObject dropped = _stateMap(QStringLiteral("earlyDropped"));
    dropped.remove(chatId);
    _stateRef().insert(QStringLiteral("earlyDropped"), dropped);
    if (readsFolded && othersFrom) {
      _stateRef().insert(QStringLiteral("earlyDroppedAll"), double(std::max(*othersFrom, integer(droppedAnywhere))));
    } else if (readsFolded) {
      _stateRef().remove(QStringLiteral("earlyDroppedAll"));
    }
  }
  // The controls logged before the welcome stand before it: an admin they had demoted could not welcome.
  // The welcome is judged by the policy at its place in the log, whatever came after it.
  const QJsonValue placed = _groups().value(chatId).toObject().value(QLatin1String("policy"));
  if (placed.isObject() && !(memberWelcome ? holdsPolicyRole(placed.toObject(), signerUser)
                                           : policyAdmins(placed.toObject()).contains(signerUser))) {
    refuse(kWelcomeNotAdminText);
  }
  if (needsChain && !(placed.isObject() && samePolicy(placed.toObject(), directoryPolicy.toObject()))) {
    const WelcomeChain chain =
        co_await _policyFollowsWelcome(chatId, welcomeAt, placed.toObject(), directoryPolicy.toObject());
    // Not read to the end yet: the welcome waits, and the next try reads on from where this one stopped.
    if (chain == WelcomeChain::NotYet) {
      _eventVerified = false;
      refuse(kNotVerifiedText);
    }
    if (chain == WelcomeChain::Broken) refuse(kWelcomeNotAdminText);
  }
  _noteWalk(chatId, std::nullopt);
}

// Whether the signed controls this device's log holds after a welcome (at `sequence`) lead from the
// policy at the welcome's place to `listed`, the directory's: then every change since, a demotion of the
// welcome's signer included, was logged after the welcome, and every member judged the welcome under the
// policy it names. A control every device passes over (revoked signer, broken signature, no authority)
// changes nothing here. The log is read as far as it goes, one walk per try; where a walk ends short of
// the log's end, the next try goes on from there, after a restart too (_noteWalk).
QCoro::Task<ChatCrypto::WelcomeChain> ChatCrypto::_policyFollowsWelcome(QString chatId, qint64 sequence,
                                                                        QJsonObject policy, QJsonObject listed) {
  qint64 after = sequence;
  const auto resumed = _walkAt(chatId);
  if (resumed && resumed->sequence == sequence) {
    after = resumed->after;
    policy = resumed->policy;
  }
  LogWalk walk(*this, after);
  while (const auto event = co_await walk.next()) {
    if (event->value(QLatin1String("chatId")) != QJsonValue(chatId) ||
        event->value(QLatin1String("kind")) != QJsonValue(QLatin1String("control"))) {
      continue;
    }
    const auto packet = decodePacket(event->value(QLatin1String("packet")));
    if (!packet || packet->value(QLatin1String("clientId")) != event->value(QLatin1String("clientId")) ||
        packet->value(QLatin1String("beforeRoom")) == QJsonValue(true) ||
        packet->value(QLatin1String("previousVersion")) != policy.value(QLatin1String("version"))) {
      continue;
    }
    const QString signer = event->value(QLatin1String("deviceId")).toString();
    const QList<QJsonObject> candidates = _signerPins(signer);
    if (candidates.isEmpty()) {
      // Revoked before this device could check it and taken out of the group since: passed over.
      if (_revokedUnderEveryKey(signer) && _groups().value(chatId).isObject() && !_inRoster(chatId, signer)) continue;
      co_return WelcomeChain::Broken;
    }
    const QString payload = signedPacketPayload(QStringLiteral("control"), chatId, signer,
                                                event->value(QLatin1String("packet")).toString());
    const auto signing =
        co_await _signingPin(chatId, candidates, payload, event->value(QLatin1String("signature")).toString());
    if (!signing) continue;
    const QJsonObject pin = *signing;
    const DeviceRef signerDevice = DeviceRef::ofPin(pin);
    if (co_await _removedFromGroup(chatId, signerDevice)) continue;
    try {
      policy = changedGroupPolicy(policy, pin.value(QLatin1String("userId")).toString(),
                                  packet->value(QLatin1String("action")).toString(),
                                  packet->value(QLatin1String("data")).toObject());
    } catch (const ApiException&) {
      continue;
    }
    if (samePolicy(policy, listed)) co_return WelcomeChain::Follows;
  }
  if (walk.reachedEnd()) co_return WelcomeChain::Broken;
  _noteWalk(chatId, WelcomeWalk{sequence, walk.after(), policy});
  co_return WelcomeChain::NotYet;
}

void ChatCrypto::_keepEarlyControl(const QJsonObject& event) {
  const QString chatId = event.value(QLatin1String("chatId")).toString();
  QJsonObject early = _stateMap(QStringLiteral("earlyControls"));
  QJsonArray events = early.value(chatId).toArray();
  for (const QJsonValue& kept : events) {
    if (kept.toObject().value(QLatin1String("clientId")) == event.value(QLatin1String("clientId"))) return;
  }
  QJsonObject kept;
  for (const char* key : {"chatId", "kind", "deviceId", "packet", "signature", "clientId", "sequence"}) {
    kept.insert(QLatin1String(key), event.value(QLatin1String(key)));
  }
  // Nothing of a kept control has been checked yet, and a server can name chats at will: the device keeps
  // a bounded amount of them in all, checked before keeping, and the oldest go first (a welcome follows
  // its controls closely in the log; one kept long ago is the least likely to find its group).
  // What a budget drops stays in the server's log: the chat notes from where to read it again
  // (earlyDropped), so that a welcome that follows re-reads it instead of waiting on a copy never kept.
  QJsonObject dropped = _stateMap(QStringLiteral("earlyDropped"));
  const auto noteDropped = [&dropped](const QString& chat, const QJsonObject& control) {
    const QJsonValue sequence = control.value(QLatin1String("sequence"));
    const QJsonValue before = dropped.value(chat);
    if (!before.isDouble() || (sequence.isDouble() && sequence.toDouble() < before.toDouble())) {
      dropped.insert(chat, sequence.isDouble() ? sequence.toDouble() : 0.0);
    }
  };
  // One larger than the whole budget is not kept, only noted like any other the budget drops.
  if (earlyControlSize(kept) > kEarlyControlsBytes) {
    noteDropped(chatId, kept);
  } else {
    events.append(kept);
  }
  while (events.size() > kEarlyControlsLimit) noteDropped(chatId, events.takeAt(0).toObject());
  if (events.isEmpty()) {
    early.remove(chatId);
  } else {
    early.insert(chatId, events);
  }
  qint64 count = 0;
  qint64 bytes = 0;
  for (auto it = early.constBegin(); it != early.constEnd(); ++it) {
    for (const QJsonValue& value : it.value().toArray()) {
      ++count;
      bytes += earlyControlSize(value.toObject());
    }
  }
  while (count > kEarlyControlsTotal || bytes > kEarlyControlsBytes) {
    // The oldest by its place in the log; one kept before controls carried it goes first.
    QString oldestChat;
    qint64 oldest = 0;
    for (auto it = early.constBegin(); it != early.constEnd(); ++it) {
      const QJsonArray list = it.value().toArray();
      if (list.isEmpty()) continue;
      const qint64 place = integer(list.first().toObject().value(QLatin1String("sequence")), -1);
      if (oldestChat.isEmpty() || place < oldest) {
        oldestChat = it.key();
        oldest = place;
      }
    }
    if (oldestChat.isEmpty()) break;
    QJsonArray list = early.value(oldestChat).toArray();
    bytes -= earlyControlSize(list.first().toObject());
    --count;
    noteDropped(oldestChat, list.takeAt(0).toObject());
    if (list.isEmpty()) {
      early.remove(oldestChat);
    } else {
      early.insert(oldestChat, list);
    }
  }
  _stateRef().insert(QStringLiteral("earlyControls"), early);
  // A server can name chats at will: past as many notes as controls kept, no further chat is noted. A chat's
  // controls come before the flood that pushes them out of the budget, so its note is among the first,
  // and the notes a flood makes last are the ones left out. Each note stays its own chat's, and its
  // welcome lets it go. A note left out still says where a dropped control lies (a flood may come before
  // a chat's control as well as after it, and then its note is the newest): the earliest such place is
  // kept for every welcome, until one reads past it.
  while (dropped.size() > kEarlyControlsTotal) {
    QString newestChat;
    for (auto it = dropped.constBegin(); it != dropped.constEnd(); ++it) {
      if (newestChat.isEmpty() || it.value().toDouble() > dropped.value(newestChat).toDouble()) newestChat = it.key();
    }
    const double place = dropped.value(newestChat).toDouble();
    const QJsonValue floor = _stateRef().value(QLatin1String("earlyDroppedAll"));
    if (!floor.isDouble() || place < floor.toDouble()) _stateRef().insert(QStringLiteral("earlyDroppedAll"), place);
    dropped.remove(newestChat);
  }
  if (!dropped.isEmpty() || _stateRef().contains(QLatin1String("earlyDropped"))) {
    _stateRef().insert(QStringLiteral("earlyDropped"), dropped);
  }
}

// The controls logged before this device had the chat's group, applied to the policy the welcome gave:
// a welcome made before a control was logged still names the policy before it. Those kept come first,
// then, with `droppedFrom`, those a budget dropped are read again from the log up to the welcome, and each
// is applied as it is read: memory holds the policy reached and the few that do not follow on yet, never
// the run itself, so any number of them costs one pass. The server may have logged them out of order: a
// control ahead of the policy waits (in the order of the version it was made at, the log's among equals)
// until the one before it is applied; at most kEarlyControlsLimit wait, the farthest ahead let go first.
// A walk that stops short of the welcome goes on from where it stopped, with the policy it reached, after
// a restart too (_noteWalk).
QCoro::Task<void> ChatCrypto::_applyEarlyControls(QString chatId, QJsonArray members, qint64 welcomeAt,
                                                  std::optional<qint64> droppedFrom,
                                                  std::optional<qint64>* othersFrom) {
  QJsonObject early = _stateMap(QStringLiteral("earlyControls"));
  const QJsonArray kept = early.value(chatId).toArray();
  if (kept.isEmpty() && !droppedFrom) co_return;
  if (early.contains(chatId)) {
    early.remove(chatId);
    _stateRef().insert(QStringLiteral("earlyControls"), early);
  }
  const auto version = [this, &chatId]() -> std::optional<qint64> {
    const QJsonValue policy = _groups().value(chatId).toObject().value(QLatin1String("policy"));
    if (!policy.isObject()) return std::nullopt;
    return integer(policy.toObject().value(QLatin1String("version")));
  };
  if (!version()) co_return;
  // Waiting controls by (the version each was made at, the order they came in).
  QMap<std::pair<qint64, qint64>, QJsonObject> waiting;
  qint64 arrivals = 0;
  const auto wait = [&](const QJsonObject& event) {
    ++_earlyControlSteps;
    const auto packet = decodePacket(event.value(QLatin1String("packet")));
    if (!packet || !packet->value(QLatin1String("previousVersion")).isDouble() ||
        packet->value(QLatin1String("clientId")) != event.value(QLatin1String("clientId"))) {
      return;
    }
    const qint64 previous = integer(packet->value(QLatin1String("previousVersion")));
    // Stale, or one of two made at the same version of which the first took it.
    if (previous < version().value_or(previous)) return;
    waiting.insert({previous, arrivals++}, event);
  };
  // The keys the welcomed group holds, by device id, looked up once per control rather than read out of
  // the member list for each.
  QHash<QString, QList<QJsonObject>> joinedKeys;
  for (const QJsonValue& value : members) {
    const QString identity = value.toObject().value(QLatin1String("identity")).toString();
    const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
    if (colon <= 0) continue;
    joinedKeys[identity.mid(colon + 1)] << QJsonObject{
        {QStringLiteral("userId"), identity.left(colon)},
        {QStringLiteral("identity"), identity},
        {QStringLiteral("publicKey"), value.toObject().value(QLatin1String("publicKey"))}};
  }
  QSet<QString> known;
  const QString progressKey = QStringLiteral("early\n") + chatId;
  const auto progress = droppedFrom ? _walkAt(progressKey) : std::nullopt;
  const bool resumed = progress && progress->sequence == welcomeAt;
  if (resumed) {
    // Earlier builds noted only the controls found; the policy reached is the welcome's then.
    const QJsonValue reached = progress->policy.value(QLatin1String("reached"));
    if (reached.isObject() && integer(reached.toObject().value(QLatin1String("version"))) > *version()) {
      _keepChangedPolicy(chatId, _groups().value(chatId).toObject(), reached.toObject());
    }
  }
  for (const QJsonValue& value : kept) {
    known.insert(value.toObject().value(QLatin1String("clientId")).toString());
    wait(value.toObject());
  }
  if (resumed) {
    for (const QJsonValue& value : progress->policy.value(QLatin1String("events")).toArray()) {
      known.insert(value.toObject().value(QLatin1String("clientId")).toString());
      wait(value.toObject());
    }
  }
  std::optional<LogWalk> walk;
  if (droppedFrom) walk.emplace(*this, resumed ? progress->after : *droppedFrom - 1);
  // What an earlier try walked over is not known here: the places of other chats are kept from its start.
  if (othersFrom && resumed) *othersFrom = *droppedFrom;
  bool reached = !walk;
  while (true) {
    // Whatever follows on from the policy as it stands now, in order.
    while (!waiting.isEmpty() && version() && waiting.firstKey().first <= *version()) {
      const bool follows = waiting.firstKey().first == *version();
      const QJsonObject event = waiting.take(waiting.firstKey());
      if (follows) co_await _applyEarlyControl(chatId, joinedKeys, event);
    }
    while (waiting.size() > kEarlyControlsLimit) waiting.erase(std::prev(waiting.end()));
    if (!walk || !version()) break;
    const auto event = co_await walk->next();
    if (!event) break;
    if (integer(event->value(QLatin1String("sequence"))) >= welcomeAt) {
      reached = true;
      break;
    }
    // A control of another chat this device has no group for may be one whose note a budget folded into
    // the place every welcome reads from: that place stays for it.
    const QString eventChat = event->value(QLatin1String("chatId")).toString();
    if (othersFrom && !*othersFrom && eventChat != chatId &&
        event->value(QLatin1String("kind")) == QJsonValue(QLatin1String("control")) && !_groups().contains(eventChat)) {
      *othersFrom = integer(event->value(QLatin1String("sequence")));
    }
    if (event->value(QLatin1String("chatId")) != QJsonValue(chatId) ||
        event->value(QLatin1String("kind")) != QJsonValue(QLatin1String("control")) ||
        known.contains(event->value(QLatin1String("clientId")).toString())) {
      continue;
    }
    wait(*event);
  }
  // Not read up to the welcome within one walk: it waits, and the next try reads on from there with the
  // policy reached (the try's state is put back, the note is kept apart from it).
  // A walk that did not read up to the welcome leaves the other chats' place where it was.
  if (othersFrom && walk && !reached && !*othersFrom) *othersFrom = *droppedFrom;
  if (walk && !reached && !walk->reachedEnd() && version()) {
    QJsonArray ahead;
    for (const QJsonObject& event : std::as_const(waiting)) ahead.append(event);
    const QJsonValue policy = _groups().value(chatId).toObject().value(QLatin1String("policy"));
    _noteWalk(progressKey,
              WelcomeWalk{welcomeAt, walk->after(),
                          QJsonObject{{QStringLiteral("reached"), policy}, {QStringLiteral("events"), ahead}}});
    _eventVerified = false;
    refuse(kNotVerifiedText);
  }
  if (droppedFrom) _noteWalk(progressKey, std::nullopt);
}

// One control logged before the welcome that follows on from the policy as it stands, checked as any
// control is and applied, or passed over. A member who left with such a control is listed no more: its
// device's key is the one the welcomed group holds for it (`joinedKeys`, as the engine joined it), which the
// admin's signed welcome vouches for.
QCoro::Task<void> ChatCrypto::_applyEarlyControl(QString chatId, QHash<QString, QList<QJsonObject>> joinedKeys,
                                                 QJsonObject event) {
  const QJsonObject group = _groups().value(chatId).toObject();
  const QJsonValue policy = group.value(QLatin1String("policy"));
  const auto packet = decodePacket(event.value(QLatin1String("packet")));
  if (!policy.isObject() || !packet) co_return;
  const QString signer = event.value(QLatin1String("deviceId")).toString();
  QList<QJsonObject> candidates = _signerPins(signer);
  // The welcomed group's member under the id is a candidate beside any pin another account's listing gave
  // under it: where both keys check, the engine's identity of the member decides (_signingPin).
  if (!candidates.isEmpty() || !_revokedUnderEveryKey(signer)) {
    for (const QJsonObject& joined : joinedKeys.value(signer)) {
      const bool pinned = std::any_of(candidates.begin(), candidates.end(), [&joined](const QJsonObject& pin) {
        return pin.value(QLatin1String("identity")) == joined.value(QLatin1String("identity"));
      });
      if (!pinned) candidates << joined;
    }
  }
  const QString payload =
      signedPacketPayload(QStringLiteral("control"), chatId, signer, event.value(QLatin1String("packet")).toString());
  const auto pin =
      co_await _signingPin(chatId, candidates, payload, event.value(QLatin1String("signature")).toString());
  if (!pin) co_return;
  // Judged by the group's log as the welcome gives it: a device in its roster had not been taken out
  // when the control was logged before it (a roster never takes a revoked device back).
  const DeviceRef signerDevice = DeviceRef::ofPin(*pin);
  if (co_await _removedFromGroup(chatId, signerDevice)) co_return;
  QJsonObject next;
  try {
    next = changedGroupPolicy(policy.toObject(), pin->value(QLatin1String("userId")).toString(),
                              packet->value(QLatin1String("action")).toString(),
                              packet->value(QLatin1String("data")).toObject());
  } catch (const ApiException&) {
    co_return;
  }
  QJsonObject changed = group;
  noteEpochControl(changed, policy.toObject(), signer, pin->value(QLatin1String("userId")).toString(),
                   packet->value(QLatin1String("action")).toString(), packet->value(QLatin1String("data")).toObject());
  _keepChangedPolicy(chatId, changed, next);
}

QCoro::Task<void> ChatCrypto::_applyCommit(SignedEvent e) {
  const QJsonObject& packet = e.packet;
  const QString& chatId = e.chatId;
  const QString& groupId = e.groupId;
  const QJsonObject& directory = e.directory;
  const QString& signerUser = e.signerUser;
  const QJsonValue& signerIdentity = e.signerIdentity;
  QJsonObject groups = _groups();
  QJsonObject group = _groups().value(e.chatId).toObject();
  const QStringList devices = texts(e.packet.value(QLatin1String("devices")));
  // A commit the group has already passed changes nothing, whatever has been revoked or re-set since.
  if (integer(packet.value(QLatin1String("epoch"))) <= integer(group.value(QLatin1String("epoch")))) co_return;
  // What a device this commit takes out signed of the policy once the commit was made (at the policy's
  // version the commit names, or later) counts nowhere: on a reader the server gave it before the commit as
  // on one that reads it after, where its signer is out of the group. The commit is judged without it.
  const QJsonValue madeAt = packet.value(QLatin1String("policy")).toObject().value(QLatin1String("version"));
  QSet<QString> takenOut;
  for (const QString& id : texts(group.value(QLatin1String("devices")))) takenOut.insert(id);
  for (const QString& id : devices) takenOut.remove(id);
  if (madeAt.isDouble()) {
    if (const auto kept = policyWithout(group, integer(madeAt), takenOut)) {
      group.insert(QStringLiteral("policy"), *kept);
      group.insert(QStringLiteral("accounts"), array(policyAccounts(*kept)));
      group.insert(QStringLiteral("admins"), array(policyAdmins(*kept)));
    }
  }
  forgetEpochControls(group);
  const QStringList admins = texts(group.value(QLatin1String("admins")));
  // The engine checks the committer only when devices come or go; a re-key is a group change too. A member
  // who is no admin may commit only what every reader checks against the signed directory (below).
  const bool byAdmin = admins.contains(signerUser);
  if (!byAdmin && !speaksInGroup(group, signerUser)) {
    _eventRefused = true;
    refuse(kCommitNotAdminText);
  }
  // The commit's policy is not compared with the group's: a commit never changes the policy, and a
  // control that reached the log between the commit's making and its posting has moved the policy on
  // the same way on every device, the committer's included. Refusing over that version would split off
  // every device that applied the control first.
  QStringList unpinned;
  // Where several accounts list a device under an id of the roster, the engine's identity of the member
  // decides which one the group holds.
  QSet<QString> members;
  for (const QString& id : devices) {
    if (_signerPins(id).size() > 1) {
      members = co_await _memberIdentities(e.chatId);
      break;
    }
  }
  if (!byAdmin) {
    const QSet<QString> next(devices.cbegin(), devices.cend());
    QStringList leaving;
    for (const QString& id : texts(group.value(QLatin1String("devices")))) {
      if (!next.contains(id)) leaving << id;
    }
    co_await _judgeCarriedListings(chatId, packet, directory, leaving);
  }
  // A roster names devices of the group's accounts only: a device another account lists under the id of one
  // the commit brings in is not that device, whichever account sorts first (the accounts the group holds
  // here, and those of the policy the commit names).
  QStringList rosterAccounts = texts(group.value(QLatin1String("accounts")));
  const QJsonValue rosterPolicy = packet.value(QLatin1String("policy"));
  if (rosterPolicy.isObject()) {
    for (const QString& account : policyAccounts(rosterPolicy.toObject())) {
      if (!rosterAccounts.contains(account)) rosterAccounts << account;
    }
  }
  // Ids that several of those accounts list a device under, and that the group does not hold yet: the
  // engine names the device the commit brings in, checked against their pins once it has.
  QHash<QString, QList<QJsonObject>> shared;
  const QList<QJsonObject> trusted =
      _roster(e, &unpinned, members, &shared, rosterAccounts.isEmpty() ? nullptr : &rosterAccounts);
  const QStringList heldBefore = texts(group.value(QLatin1String("devices")));
  const QSet<QString> heldSet(heldBefore.cbegin(), heldBefore.cend());
  const QJsonArray revokedOut = group.value(QLatin1String("revokedOut")).toArray();
  // Whether a member who is no admin may bring the device in.
  const auto memberMayBring = [&](const DeviceRef& device) {
    return speaksInGroup(group, device.userId) &&
           !(_revoked(device) && revokedOut.contains(QJsonValue(device.identity())));
  };
  // A member's commit takes out only devices the group holds for accounts that revoked them, and brings in
  // only approved devices of member accounts that this device trusts now; it changes the roster. A reader
  // that does not hold the revocation yet gives the commit its tries, as any event whose check failed.
  if (!byAdmin) {
    const QStringList held = texts(group.value(QLatin1String("devices")));
    const QSet<QString> current(held.cbegin(), held.cend());
    const QSet<QString> next(devices.cbegin(), devices.cend());
    QStringList leaving;
    for (const QString& id : held) {
      if (!next.contains(id)) leaving << id;
    }
    bool qualifies = (co_await _revokedInRoster(chatId, leaving)).size() == leaving.size();
    bool changes = !leaving.isEmpty();
    bool brings = true;
    // A device revoked since may come in, as in an admin's roster: the server logs no commit naming a device
    // it holds revoked, so the commit came first, and a reader that learned of the revocation before reading
    // it must not part from the members that took it (the next sync of a member takes the device out). Only
    // one the group's own chain already took out while revoked is known to come back after its revocation.
    for (const QJsonObject& pin : trusted) {
      const DeviceRef device = DeviceRef::ofPin(pin);
      if (current.contains(device.deviceId)) continue;
      changes = true;
      if (!memberMayBring(device)) brings = false;
    }
    // One under a shared id is judged once the engine has named it (below).
    for (auto it = shared.cbegin(); it != shared.cend(); ++it) {
      if (!current.contains(it.key())) changes = true;
    }
    for (const QString& id : std::as_const(unpinned)) {
      if (!current.contains(id)) qualifies = false;
    }
    // A re-key, or a device brought in that the policy at the commit's place does not allow, is refused on
    // every reader alike whenever it reads it.
    if (!changes || !brings) _eventRefused = true;
    if (!qualifies || !changes || !brings) refuse(kCommitNotAdminText);
  }
  // The group's devices as pinned; a revoked one stays pinned (the commit that removes it names it
  // here), and is a member of this epoch as much as any other until a commit takes it out: the engine's
  // chain decides, the same on every device whenever it learned of the revocation.
  QJsonArray allowed;
  QJsonObject departed = group.value(QLatin1String("departed")).toObject();
  for (const QString& id : texts(group.value(QLatin1String("devices")))) {
    const QList<QJsonObject> pins = _signerPins(id);
    if (pins.isEmpty() && departed.contains(id)) continue;
    if (pins.isEmpty()) refuse(kNotVerifiedText);
    for (const QJsonObject& pin : pins) {
      if (admins.contains(pin.value(QLatin1String("userId")).toString())) {
        allowed.append(pin.value(QLatin1String("identity")));
      }
    }
  }
  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupId);
  fields.insert(QStringLiteral("ciphertext"), packet.value(QLatin1String("commit")));
  fields.insert(QStringLiteral("trustedMembers"), array(trusted));
  if (!byAdmin) allowed.append(signerIdentity);
  fields.insert(QStringLiteral("allowedCommitSenders"), allowed);
  // Devices of members who left, kept from earlier commits, stay named until a commit takes them out.
  QStringList stillDeparted = unpinned;
  for (const QString& id : departed.keys()) {
    if (devices.contains(id) && !stillDeparted.contains(id)) stillDeparted << id;
  }
  if (!stillDeparted.isEmpty() || !shared.isEmpty()) {
    fields.insert(QStringLiteral("departedDevices"), array(QStringList(stillDeparted) << shared.keys()));
  }
  QJsonObject received;
  try {
    received = co_await _protocol(QStringLiteral("receive"), fields);
  } catch (const ApiException& failure) {
    // The engine's own texts speak of sending; a group change this device cannot take reads as one.
    if (!isEngineRefusal(failure)) throw;
    refuse(kCommitUnreadableText);
  }
  if (received.value(QLatin1String("sender")) != signerIdentity) refuse(kCommitSenderText);
  // The engine took a member under a shared id without a key check: it must be one of the devices listed
  // under it, identity and key alike, and one a member who is no admin may bring in.
  for (const QJsonValue& value : received.value(QLatin1String("members")).toArray()) {
    const QJsonObject member = value.toObject();
    const QString identity = member.value(QLatin1String("identity")).toString();
    const auto pins = shared.constFind(identity.mid(identity.lastIndexOf(QLatin1Char(':')) + 1));
    if (pins == shared.constEnd()) continue;
    const auto pin = std::find_if(pins->begin(), pins->end(), [&member](const QJsonObject& candidate) {
      return candidate.value(QLatin1String("identity")) == member.value(QLatin1String("identity")) &&
             candidate.value(QLatin1String("publicKey")) == member.value(QLatin1String("publicKey"));
    });
    if (pin == pins->end()) refuse(kNotVerifiedText);
    if (!byAdmin && !heldSet.contains(pins.key()) && !memberMayBring(DeviceRef::ofPin(*pin))) {
      _eventRefused = true;
      refuse(kCommitNotAdminText);
    }
  }
  bool unlisted = false;
  const QJsonObject newlyDeparted =
      departedMembers(unpinned, received, directory, group.value(QLatin1String("policy")), &unlisted);
  if (unlisted) {
    // No check has failed: the device is only not listed yet, so the commit waits for a listing.
    _eventVerified = false;
    refuse(kNotVerifiedText);
  }
  for (auto it = newlyDeparted.begin(); it != newlyDeparted.end(); ++it) departed.insert(it.key(), it.value());
  for (const QString& id : departed.keys()) {
    if (!devices.contains(id)) departed.remove(id);
  }
  if (received.value(QLatin1String("active")) == QJsonValue(false)) {
    // Removed from the group (the engine then reports no new epoch): the chat has no group for this
    // device any more, so its later events are skipped instead of failing.
    groups.remove(chatId);
  } else {
    if (received.value(QLatin1String("epoch")) != packet.value(QLatin1String("epoch"))) refuse(kEpochMismatchText);
    group.insert(QStringLiteral("epoch"), packet.value(QLatin1String("epoch")));
    group.insert(QStringLiteral("sent"), 0);
    group.remove(QStringLiteral("rekeyDue"));
    // A commit this device could take has brought the group past whatever one set aside claimed.
    group.remove(QStringLiteral("missedCommit"));
    // The policy the committer had verified was in force before this epoch began, whatever order the
    // server logs its controls in around the commit: what the epoch carries is never judged by an older one.
    const QJsonValue committedPolicy = packet.value(QLatin1String("policy"));
    if (committedPolicy.isObject() && isValidGroupPolicy(committedPolicy.toObject())) {
      group.insert(QStringLiteral("epochPolicyVersion"), committedPolicy.toObject().value(QLatin1String("version")));
      boundEpochPolicy(group, directory);
    } else {
      group.remove(QStringLiteral("epochPolicyVersion"));
    }
    const QStringList before = texts(group.value(QLatin1String("devices")));
    group.insert(QStringLiteral("devices"), array(devices));
    _noteRevokedOut(group, before);
    if (departed.isEmpty()) {
      group.remove(QStringLiteral("departed"));
    } else {
      group.insert(QStringLiteral("departed"), departed);
    }
    groups.insert(chatId, group);
  }
  _stateRef().insert(QStringLiteral("groups"), groups);
  co_return;
}

QCoro::Task<void> ChatCrypto::_applyMessage(SignedEvent e) {
  const QJsonObject& event = e.event;
  const QJsonObject& packet = e.packet;
  const QString& chatId = e.chatId;
  const QString& signer = e.signer;
  const QString& ownDevice = e.ownDevice;
  const QString& groupId = e.groupId;
  const QString& signerUser = e.signerUser;
  const QJsonValue& signerIdentity = e.signerIdentity;
  QJsonObject group = _groups().value(e.chatId).toObject();
  const QStringList devices = texts(e.packet.value(QLatin1String("devices")));
  const QJsonValue message = event.value(QLatin1String("message"));
  if (!message.isObject()) refuse(kMessageRowMissingText);
  const QJsonObject row = message.toObject();
  const QJsonValue ciphertext = packet.value(QLatin1String("ciphertext"));
  if (row.value(QLatin1String("chatId")) != QJsonValue(chatId) ||
      row.value(QLatin1String("clientId")) != packet.value(QLatin1String("clientId")) ||
      row.value(QLatin1String("senderId")) != QJsonValue(signerUser) || !ciphertext.isString() ||
      row.value(QLatin1String("encryption")).toObject().value(QLatin1String("ciphertext")) != ciphertext) {
    refuse(kMessageRowMismatchText);
  }
  const QString clientId = packet.value(QLatin1String("clientId")).toString();
  // A waiting event applied later must not move the cursor back.
  const QJsonValue sequence = double(
      std::max(integer(event.value(QLatin1String("sequence"))), integer(_stateRef().value(QLatin1String("cursor")))));

  if (signer == ownDevice) {
    const QJsonObject entry = _stateMap(QStringLiteral("pending")).value(clientId).toObject();
    if (entry.isEmpty()) co_return;
    const auto sent = decodePacket(entry.value(QLatin1String("packet")).toObject().value(QLatin1String("packet")));
    if (!sent || sent->value(QLatin1String("ciphertext")) != ciphertext) refuse(kRetryCiphertextText);
    _stateRef().insert(QStringLiteral("cursor"), sequence);
    co_await _acknowledge(row, entry.value(QLatin1String("content")).toObject(),
                          entry.value(QLatin1String("contentHash")).toString());
    _eventSaved = true;
    co_return;
  }

  // A member removed by a signed control speaks in the group no more, whatever the server still relays
  // until the next commit takes its devices out.
  if (!speaksInGroup(group, signerUser)) {
    _eventRefused = true;
    refuse(kSenderNotMemberText);
  }
  // A message delivered twice was read the first time; the engine cannot open it again.
  const auto known = co_await _keptMessage(chatId, row.value(QLatin1String("id")).toString());
  _guard();
  if (known && known->value(QLatin1String("decrypted")) == QJsonValue(true)) {
    if (known->value(QLatin1String("encryption")).toObject().value(QLatin1String("ciphertext")) == ciphertext) {
      co_return;
    }
    // The server gave a stored message's id to another ciphertext. Refused before the engine opens it:
    // its key would be used up for a message that can never be stored.
    _eventRefused = true;
    refuse(ChatStore::kMessageIdTakenText);
  }
  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupId);
  fields.insert(QStringLiteral("ciphertext"), ciphertext);
  fields.insert(QStringLiteral("messageId"), clientId);
  const QJsonObject received = co_await _protocol(QStringLiteral("receive"), fields);
  if (received.value(QLatin1String("sender")) != signerIdentity) refuse(kMessageSenderText);
  QJsonParseError error;
  const QJsonDocument document =
      QJsonDocument::fromJson(received.value(QLatin1String("plaintext")).toString().toUtf8(), &error);
  const QJsonObject content = document.object();
  if (error.error != QJsonParseError::NoError || !document.isObject() ||
      content.value(QLatin1String("chatId")) != QJsonValue(chatId) ||
      content.value(QLatin1String("clientId")) != QJsonValue(clientId) ||
      !content.value(QLatin1String("body")).isString()) {
    refuse(kMessageContentText);
  }
  // A record's sender is judged by the role this device notes now, and that must be a role of the policy
  // the epoch was opened under at least: read under an older one, a demoted admin's record sent in this
  // epoch would pass as the admin's. It waits for the controls that lead there.
  if (content.value(QLatin1String("community")).isObject() && behindEpochPolicy(group)) {
    // A group kept before commits' claims were bounded may still wait on one no control reaches.
    if (boundEpochPolicy(group, e.directory)) {
      QJsonObject groups = _groups();
      groups.insert(chatId, group);
      _stateRef().insert(QStringLiteral("groups"), groups);
    }
    if (behindEpochPolicy(group)) refuse(kControlVersionText);
  }
  _stateRef().insert(QStringLiteral("cursor"), sequence);
  QMap<QString, QList<QJsonObject>> messages;
  messages.insert(chatId, {_readable(row, content)});
  co_await _save(messages);
  _eventSaved = true;
}

std::optional<ChatCrypto::WelcomeWalk> ChatCrypto::_walkAt(const QString& key) {
  const QJsonValue noted =
      _walkNotes.contains(key) ? _walkNotes.value(key) : _stateMap(QStringLiteral("welcomeWalks")).value(key);
  if (!noted.isObject()) return std::nullopt;
  const QJsonObject walk = noted.toObject();
  return WelcomeWalk{integer(walk.value(QLatin1String("sequence"))), integer(walk.value(QLatin1String("after"))),
                     walk.value(QLatin1String("policy")).toObject()};
}

void ChatCrypto::_noteWalk(const QString& key, std::optional<WelcomeWalk> walk) {
  if (!walk) {
    if (_walkNotes.contains(key) || _stateMap(QStringLiteral("welcomeWalks")).contains(key))
      _walkNotes.insert(key, QJsonValue());
    return;
  }
  _walkNotes.insert(key, QJsonObject{{QStringLiteral("sequence"), double(walk->sequence)},
                                     {QStringLiteral("after"), double(walk->after)},
                                     {QStringLiteral("policy"), walk->policy}});
}

void ChatCrypto::_keepWalkNotes() {
  if (_walkNotes.isEmpty() || !_state) return;
  QJsonObject walks = _stateMap(QStringLiteral("welcomeWalks"));
  for (auto it = _walkNotes.constBegin(); it != _walkNotes.constEnd(); ++it) {
    if (it.value().isObject()) {
      walks.insert(it.key(), it.value());
    } else {
      walks.remove(it.key());
    }
  }
  _walkNotes.clear();
  if (walks.isEmpty()) {
    _stateRef().remove(QStringLiteral("welcomeWalks"));
  } else {
    _stateRef().insert(QStringLiteral("welcomeWalks"), walks);
  }
}

}  // namespace veko
