// Bringing a chat's encrypted group to the devices this device has verified: create it, add and remove
// devices, or re-key it, always through one signed commit that is recorded before it is posted and
// merged only once the server took it.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/crypto/group_crypto_policy.h"
#include "app/core/store/chat_store.h"

#include <QSet>

namespace veko {

using namespace crypto_detail;

namespace {

[[noreturn]] void refuse(const QString& text) { throw ApiException(text, 0); }

const QString kPost = QStringLiteral("POST");

QStringList directoryAccounts(const QJsonObject& directory) {
  QStringList out;
  for (const QJsonValue& entry : directory.value(QLatin1String("directory")).toArray()) {
    out << entry.toObject().value(QLatin1String("userId")).toString();
  }
  return out;
}

// Approved devices of the accounts in `accounts`, sorted as text.
// The approved devices the directory lists for these accounts, each as its account and its id.
QList<std::pair<QString, QString>> targetDevices(const QJsonObject& directory, const QSet<QString>& accounts) {
  QList<std::pair<QString, QString>> out;
  for (const QJsonValue& value : directory.value(QLatin1String("directory")).toArray()) {
    const QJsonObject entry = value.toObject();
    const QString userId = entry.value(QLatin1String("userId")).toString();
    if (!accounts.contains(userId)) continue;
    for (const QJsonValue& device : entry.value(QLatin1String("devices")).toArray()) {
      const QJsonObject d = device.toObject();
      if (d.value(QLatin1String("status")) == QJsonValue(QLatin1String("approved"))) {
        out.append({userId, d.value(QLatin1String("id")).toString()});
      }
    }
  }
  return out;
}

// The commit as it is signed and posted: what it stages, for which epoch, and a welcome for the devices
// it adds.
QJsonObject commitPacket(const QString& clientId, const QJsonObject& group, const QJsonObject& staged,
                         const QJsonObject& directory, const QStringList& target, const QStringList& added) {
  QJsonArray welcomes;
  for (const QString& id : added) {
    QJsonObject welcome;
    welcome.insert(QStringLiteral("deviceId"), id);
    welcomes.append(welcome);
  }
  QJsonObject packet;
  packet.insert(QStringLiteral("clientId"), clientId);
  packet.insert(QStringLiteral("expectedEpoch"), integer(group.value(QLatin1String("epoch"))));
  packet.insert(QStringLiteral("epoch"), staged.value(QLatin1String("nextEpoch")));
  packet.insert(QStringLiteral("devices"), array(target));
  packet.insert(QStringLiteral("commit"), staged.value(QLatin1String("commit")));
  packet.insert(QStringLiteral("policy"), directory.value(QLatin1String("policy")));
  packet.insert(QStringLiteral("welcome"), added.isEmpty() ? QJsonValue() : staged.value(QLatin1String("welcome")));
  packet.insert(QStringLiteral("welcomes"), welcomes);
  return packet;
}

// What is kept of a commit before it is posted, so that a restart merges or drops it as the server decided.
QJsonObject pendingCommitRecord(const QJsonObject& envelope, const QList<QJsonObject>& trusted,
                                const QStringList& target, const QStringList& admins, const QJsonObject& directory,
                                const QStringList& accounts) {
  QJsonObject pendingCommit;
  pendingCommit.insert(QStringLiteral("request"), envelope);
  pendingCommit.insert(QStringLiteral("trusted"), array(trusted));
  pendingCommit.insert(QStringLiteral("devices"), array(target));
  pendingCommit.insert(QStringLiteral("admins"), array(admins));
  pendingCommit.insert(QStringLiteral("policy"), directory.value(QLatin1String("policy")));
  pendingCommit.insert(QStringLiteral("accounts"), array(accounts));
  return pendingCommit;
}

}  // namespace

// Which accounts' devices may be in the group. The server's listing alone never decides: it could add
// an account or keep a removed one, and the next commit would welcome that account's devices.
QCoro::Task<QStringList> ChatCrypto::_groupMembers(QString chatId, QJsonObject directory, QStringList listedAccounts) {
  const QJsonObject group = _groups().value(chatId).toObject();
  const bool hasGroup = _groups().contains(chatId);
  QStringList members;
  if (!hasGroup) {
    const QString scope = _scope();
    const auto intent = co_await _store->snapshot(scope, QStringLiteral("members-intent:") + chatId);
    _guard();
    if (intent) {
      members = texts(intent->value(QLatin1String("accounts")));
    } else {
      const QJsonObject chat = co_await _raw(QStringLiteral("/chats/") + encodePathSegment(chatId));
      const QJsonObject record =
          chat.value(QLatin1String("chat")).isObject() ? chat.value(QLatin1String("chat")).toObject() : chat;
      if (record.value(QLatin1String("memberIds")).isArray()) {
        members = texts(record.value(QLatin1String("memberIds")));
      } else {
        for (const QJsonValue& row : record.value(QLatin1String("members")).toArray()) {
          members << row.toObject().value(QLatin1String("id")).toString();
        }
      }
    }
    members.sort();
    if (!members.contains(_accountId) || compactText(array(members)) != compactText(array(listedAccounts))) {
      refuse(kMembersUnconfirmedText);
    }
  } else if (group.value(QLatin1String("policy")).isObject()) {
    const QJsonObject policy = group.value(QLatin1String("policy")).toObject();
    const QJsonValue listed = directory.value(QLatin1String("policy"));
    if (!listed.isObject() || !samePolicy(policy, listed.toObject())) refuse(kPolicyUnverifiedText);
    members = policyAccounts(policy);
  } else {
    members = sorted(texts(group.value(QLatin1String("accounts"))));
    if (compactText(array(members)) != compactText(array(listedAccounts))) refuse(kMembersChangedText);
  }
  co_return members;
}

// The key packages of the added devices, claimed from the server in chunks, in the order of `added`.
QCoro::Task<QJsonArray> ChatCrypto::_claimKeyPackages(QString chatId, QStringList added) {
  const QString ownDevice = _stateRef().value(QLatin1String("deviceId")).toString();
  QJsonArray keyPackages;
  for (qsizetype start = 0; start < added.size(); start += kClaimChunk) {
    const QStringList chunk = added.mid(start, kClaimChunk);
    QJsonObject body;
    body.insert(QStringLiteral("deviceId"), ownDevice);
    body.insert(QStringLiteral("targetDeviceIds"), array(chunk));
    const QJsonObject reply = co_await _raw(chatPath(chatId) + QStringLiteral("/packages"), kPost, body);
    const QJsonArray items = reply.value(QLatin1String("items")).toArray();
    QMap<QString, QString> byDevice;
    for (const QJsonValue& value : items) {
      const QJsonObject item = value.toObject();
      const QJsonValue id = item.value(QLatin1String("deviceId"));
      const QJsonValue package = item.value(QLatin1String("keyPackage"));
      if (!id.isString() || !package.isString() || !chunk.contains(id.toString())) refuse(kPackagesIncompleteText);
      byDevice.insert(id.toString(), package.toString());
    }
    if (items.size() != chunk.size() || byDevice.size() != chunk.size()) refuse(kPackagesIncompleteText);
    for (const QString& id : chunk) keyPackages.append(byDevice.value(id));
  }
  co_return keyPackages;
}

// The group's leaf indices of the removed devices, as the engine reports its members.
QCoro::Task<QJsonArray> ChatCrypto::_memberIndices(QString groupId, QStringList removed) {
  QJsonArray indices;
  if (!removed.isEmpty()) {
    QJsonObject fields;
    fields.insert(QStringLiteral("groupId"), groupId);
    const QJsonObject status = co_await _protocol(QStringLiteral("status"), fields);
    for (const QJsonValue& value : status.value(QLatin1String("members")).toArray()) {
      const QJsonObject member = value.toObject();
      const QString identity = member.value(QLatin1String("identity")).toString();
      for (const QString& id : removed) {
        if (identity.endsWith(QLatin1Char(':') + id)) indices.append(member.value(QLatin1String("index")));
      }
    }
  }
  co_return indices;
}

QCoro::Task<void> ChatCrypto::_prepareGroup(QString chatId, bool force) {
  _prepareLogReads = 0;
  co_await _sync();
  // A device revoked while its key package was claimed, or a commit logged since the sync, starts the
  // preparation over; a few rounds at most.
  for (int round = 1;; ++round) {
    if (co_await _prepareOnce(chatId, force, round < kPrepareRounds)) co_return;
  }
}

QCoro::Task<bool> ChatCrypto::_prepareOnce(QString chatId, bool force, bool mayRestart, bool revokedOnly) {
  // A chat whose commit or control waits behind a failing event has a group this device cannot vouch
  // for yet; waiting messages alone change nothing of it.
  const QJsonObject waiting = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
  QJsonArray waitingEvents = waiting.value(QLatin1String("events")).toArray();
  for (const QJsonValue& event : _heldArrivals(chatId)) waitingEvents.append(event);
  for (const QJsonValue& event : waitingEvents) {
    if (event.toObject().value(QLatin1String("kind")) != QJsonValue(QLatin1String("message"))) {
      refuse(waiting.value(QLatin1String("error")).toString(kNotVerifiedText));
    }
  }
  const QJsonObject directory = co_await _directory(chatId);
  if (directory.value(QLatin1String("ready")) != QJsonValue(true)) refuse(kDirectoryNotReadyText);
  const QString ownDevice = _stateRef().value(QLatin1String("deviceId")).toString();
  const QStringList listedAccounts = sorted(directoryAccounts(directory));
  const QJsonObject group = _groups().value(chatId).toObject();
  const bool hasGroup = _groups().contains(chatId);
  // A group change this device could not take (set aside after its tries) leaves its group behind the
  // server's for good: whatever it encrypts now, the server refuses as of another epoch. Said here,
  // before anything is encrypted or kept as a draft. A commit logged since the sync is read first.
  if (hasGroup && !_stateMap(QStringLiteral("pendingCommits")).contains(chatId) &&
      integer(directory.value(QLatin1String("epoch"))) > integer(group.value(QLatin1String("epoch")))) {
    // The commit may simply be further on in the log than one read goes (a device long offline), so the
    // log is read on first, as long as each read gets further and for a bounded number of reads: a server
    // that always answers "more" must not hold this send, and every other operation of the device behind
    // it, for ever.
    bool more = true;
    while (more && _prepareLogReads < kPrepareLogReads) {
      ++_prepareLogReads;
      const qint64 cursor = integer(_stateRef().value(QLatin1String("cursor")));
      more = co_await _applyLog();
      if (integer(_stateRef().value(QLatin1String("cursor"))) == cursor) break;
    }
    const bool behind = integer(directory.value(QLatin1String("epoch"))) >
                        integer(_groups().value(chatId).toObject().value(QLatin1String("epoch")));
    // Only with the whole log read, and the group still behind, can a commit set aside be what keeps it
    // there; before that the device is only not ready yet.
    if (behind && !more && _missedCommit(chatId)) refuse(kGroupBehindText);
    if (behind && more) refuse(kDirectoryNotReadyText);
    // The server names an epoch whose commit its log has not given this device yet.
    if (!mayRestart) refuse(kDirectoryNotReadyText);
    co_return false;
  }
  // A commit set aside that the server never held (its epoch is not ahead of the group's) left nothing
  // behind: the group stops saying so.
  if (hasGroup && group.value(QLatin1String("missedCommit")) == QJsonValue(true) &&
      integer(directory.value(QLatin1String("epoch"))) <= integer(group.value(QLatin1String("epoch")))) {
    QJsonObject groups = _groups();
    QJsonObject caughtUp = group;
    caughtUp.remove(QStringLiteral("missedCommit"));
    groups.insert(chatId, caughtUp);
    _stateRef().insert(QStringLiteral("groups"), groups);
  }

  const QStringList members = co_await _groupMembers(chatId, directory, listedAccounts);

  // Looked up for each listed account and device of every send: sets, not lists scanned each time.
  const QSet<QString> memberSet(members.cbegin(), members.cend());
  const QList<std::pair<QString, QString>> listed = targetDevices(directory, memberSet);
  // Devices waiting for a new approval are left out; an account left with none of its listed devices
  // cannot be reached until its owner renews one. Each is judged in the account that lists it: another
  // account naming the same id decides nothing of it.
  const DeviceMap unvouched = _deviceMap(QStringLiteral("unvouched"));
  const auto waits = [&](const std::pair<QString, QString>& device) {
    return unvouched.value({device.first, device.second}).isBool() &&
           !(device.first == _accountId && device.second == ownDevice);
  };
  QSet<QString> reachable;
  for (const auto& device : listed) {
    if (!waits(device)) reachable.insert(device.first);
  }
  QStringList target;
  QSet<QString> targetSet;
  for (const auto& device : listed) {
    if (waits(device) && !reachable.contains(device.first)) refuse(kReapprovalText);
    if (waits(device) || targetSet.contains(device.second)) continue;
    target << device.second;
    targetSet.insert(device.second);
  }
  // The roster names devices by id alone: an id that another account lists too stays in it only while the
  // account whose device the group holds under it (by the engine's identity) trusts that device, and joins
  // it only while no account's device under it is revoked or waiting, so that a revoked device never comes
  // back in under another account's name.
  // Every id of a large group may be copied: each is looked up in sets, and those left out go in one pass.
  const QStringList inGroupList = texts(group.value(QLatin1String("devices")));
  const QSet<QString> inGroup(inGroupList.cbegin(), inGroupList.cend());
  QSet<QString> shared;
  QSet<QString> leftOut;
  for (const QString& id : std::as_const(target)) {
    const QList<QJsonObject> pins = _signerPins(id);
    if (pins.size() <= 1) continue;
    if (inGroup.contains(id)) {
      shared.insert(id);
      continue;
    }
    for (const QJsonObject& pin : pins) {
      const QString userId = pin.value(QLatin1String("userId")).toString();
      if (_revoked({userId, id}) || waits({userId, id})) leftOut.insert(id);
    }
  }
  QSet<QString> memberIdentities;
  if (!shared.isEmpty()) memberIdentities = co_await _memberIdentities(chatId);
  if (!shared.isEmpty()) {
    for (const QString& identity : memberIdentities) {
      const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
      const std::pair<QString, QString> member{identity.left(colon), identity.mid(colon + 1)};
      if (shared.contains(member.second) && (_revoked({member.first, member.second}) || waits(member))) {
        leftOut.insert(member.second);
      }
    }
  }
  if (!leftOut.isEmpty()) {
    target.removeIf([&leftOut](const QString& id) { return leftOut.contains(id); });
    for (const QString& id : leftOut) targetSet.remove(id);
  }
  target.sort();
  if (target.size() > kMaxGroupDevices) refuse(kTooManyDevicesText);
  // The roster is of the chat's member accounts: a device another account lists under the id of a member's
  // device is not that device, whichever account sorts first.
  QList<QJsonObject> trusted = _trusted(target, false, nullptr, memberIdentities, nullptr, &members);

  QStringList admins = texts(group.value(QLatin1String("admins")));
  if (admins.isEmpty()) admins = texts(directory.value(QLatin1String("admins")));
  const bool ownAdmin = admins.contains(_accountId);
  const QStringList current = hasGroup ? texts(group.value(QLatin1String("devices"))) : QStringList{ownDevice};
  const QSet<QString> currentSet(current.cbegin(), current.cend());
  // Devices of the roster their own accounts revoked: once this device holds the revocation, it takes them
  // out whatever its role, so that a lost device speaks in no chat and no chat waits for an admin's device.
  QStringList revokedOut;
  if (hasGroup) {
    QStringList leaving;
    for (const QString& id : current) {
      if (!targetSet.contains(id)) leaving << id;
    }
    revokedOut = co_await _revokedInRoster(chatId, leaving);
  }
  if (revokedOnly && revokedOut.isEmpty()) co_return true;
  // Messages waiting in the chat were sealed in the current epoch: once an own commit is merged the
  // engine can no longer open them. The routine re-key waits for them; any other commit is refused.
  const bool holding = !waitingEvents.isEmpty();
  const bool rekey = !revokedOnly && (force || (ownAdmin && !holding &&
                                                (integer(group.value(QLatin1String("sent"))) >= kRekeyAfterMessages ||
                                                 group.value(QLatin1String("rekeyDue")) == QJsonValue(true))));
  if (hasGroup && compactText(group.value(QLatin1String("devices")).toArray()) == compactText(array(target)) &&
      !rekey) {
    co_return true;
  }
  if (!ownAdmin && (!hasGroup || force)) refuse(kAdminMustUpdateText);
  // A member who is no admin commits only what every reader checks against the signed directory: devices
  // their own accounts revoked go, approved devices of member accounts come. Anything else of the change
  // waits for an admin's device.
  const bool memberChange = hasGroup && (!ownAdmin || revokedOnly);
  bool leftToAdmins = false;
  if (memberChange) {
    const QSet<QString> out(revokedOut.cbegin(), revokedOut.cend());
    QStringList limited;
    for (const QString& id : current) {
      if (!out.contains(id)) limited << id;
    }
    for (const QString& id : std::as_const(target)) {
      if (!currentSet.contains(id)) limited << id;
    }
    limited.sort();
    if (limited == current) refuse(kAdminMustUpdateText);
    leftToAdmins = limited != target;
    // A device of the roster waiting for a new approval stays, as the group holds it (by the engine's
    // identity), and no member but an admin may take it out; it never holds back the revoked devices' going.
    const DeviceMap pins = _deviceMap(QStringLiteral("pins"));
    QStringList others;
    QList<QJsonObject> keptWaiting;
    for (const QString& id : std::as_const(limited)) {
      QList<QJsonObject> waitingPins;
      const QList<DeviceRef> listedHere = targetSet.contains(id) ? QList<DeviceRef>() : pins.listedUnder(id);
      for (const DeviceRef& device : listedHere) {
        if (_waiting(device) && !_revoked(device)) waitingPins << pins.value(device).toObject();
      }
      if (!waitingPins.isEmpty() && listedHere.size() > 1) {
        if (memberIdentities.isEmpty()) memberIdentities = co_await _memberIdentities(chatId);
        waitingPins.removeIf([&memberIdentities](const QJsonObject& pin) {
          return !memberIdentities.contains(pin.value(QLatin1String("identity")).toString());
        });
      }
      if (waitingPins.size() == 1) {
        keptWaiting << waitingPins.first();
      } else {
        others << id;
      }
    }
    target = limited;
    targetSet = QSet<QString>(target.cbegin(), target.cend());
    try {
      trusted = _trusted(others, false, nullptr, memberIdentities, nullptr, &members);
    } catch (const ApiException& e) {
      if (e.message() != kReapprovalText) throw;
      refuse(kAdminMustUpdateText);
    }
    trusted << keptWaiting;
  }
  if (holding) refuse(waiting.value(QLatin1String("error")).toString(kNotVerifiedText));

  const QString groupId = groupIdOf(chatId);
  if (!hasGroup && integer(directory.value(QLatin1String("epoch"))) != 0) refuse(kNoInviteYetText);
  QStringList added, removed;
  for (const QString& id : target) {
    if (!currentSet.contains(id)) added << id;
  }
  for (const QString& id : current) {
    if (!targetSet.contains(id)) removed << id;
  }

  const QJsonArray keyPackages = co_await _claimKeyPackages(chatId, added);
  // The owner of a device may revoke it while its key package is claimed: the directory is read again
  // before anything is staged, so that a revoked device is never welcomed. (The server refuses a commit
  // that names a device it holds revoked, for the little time that is left.)
  if (!added.isEmpty()) {
    co_await _directory(chatId);
    for (const auto& [userId, id] : listed) {
      if (!targetSet.contains(id) || !_revoked({userId, id})) continue;
      if (!mayRestart) refuse(kRevokedDeviceText);
      co_return false;
    }
  }
  if (!hasGroup) {
    QJsonObject fields;
    fields.insert(QStringLiteral("groupId"), groupId);
    co_await _protocol(QStringLiteral("create_group"), fields);
  }

  const QJsonArray indices = co_await _memberIndices(groupId, removed);

  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupId);
  fields.insert(QStringLiteral("keyPackages"), keyPackages);
  fields.insert(QStringLiteral("indices"), indices);
  fields.insert(QStringLiteral("trustedMembers"), array(trusted));
  const QJsonObject staged = co_await _protocol(QStringLiteral("reconfigure"), fields);

  QJsonObject packet = commitPacket(newId(), group, staged, directory, target, added);
  // The listings a member's take-out rests on go with it, for readers the chat's directory no longer lists
  // those accounts to when they read it.
  if (memberChange && !revokedOut.isEmpty()) {
    const QSet<QString> out(revokedOut.cbegin(), revokedOut.cend());
    QSet<QString> holders;
    for (const QString& identity : co_await _memberIdentities(chatId)) {
      const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
      if (colon > 0 && out.contains(identity.mid(colon + 1))) holders.insert(identity.left(colon));
    }
    QJsonArray listings;
    for (const QJsonValue& entry : directory.value(QLatin1String("directory")).toArray()) {
      if (holders.contains(entry.toObject().value(QLatin1String("userId")).toString())) listings.append(entry);
    }
    packet.insert(QStringLiteral("listings"), listings);
  }
  const QJsonObject envelope = co_await _signed(QStringLiteral("commit"), chatId, packet);

  QStringList accounts;
  for (const QString& account : listedAccounts) {
    if (memberSet.contains(account)) accounts << account;
  }
  QJsonObject commits = _stateMap(QStringLiteral("pendingCommits"));
  QJsonObject record = pendingCommitRecord(envelope, trusted, target, admins, directory, accounts);
  if (memberChange) record.insert(QStringLiteral("member"), true);
  commits.insert(chatId, record);
  _stateRef().insert(QStringLiteral("pendingCommits"), commits);
  co_await _save();

  bool conflict = false;
  bool adminsOnly = false;
  try {
    co_await _raw(chatPath(chatId) + QStringLiteral("/commits"), kPost, envelope);
  } catch (const ApiException& e) {
    adminsOnly = e.status() == 403 && memberChange && !ownAdmin;
    if (!adminsOnly && (e.status() != 409 || !mayRestart)) throw;
    conflict = !adminsOnly;
  }
  if (memberChange && !ownAdmin && !adminsOnly && !conflict) _membersCommitRefusedHere = false;
  // A server that takes commits from admins only: the change waits for an admin's device, as it did.
  if (adminsOnly) {
    _memberCommitRefused = true;
    _membersCommitRefusedHere = true;
    co_await _dropPendingCommit(chatId);
    refuse(kAdminMustUpdateText);
  }
  // The server logged another commit for this epoch first, or a device of the roster was revoked after
  // the directory was read again: this commit will never be logged. It is let go, and the next round
  // makes the group change again from what the server holds now, so the message still goes out.
  if (conflict && !(co_await _serverHoldsCommit(chatId, packet.value(QLatin1String("clientId")).toString()))) {
    co_await _dropPendingCommit(chatId);
    co_return false;
  }
  // Messages of the old epoch that reached the log before this commit can only be read before the merge.
  co_await _applyLog(chatId);
  // Messages of the old epoch began to wait on the way: the commit is merged behind them, not now.
  const QJsonObject nowWaiting = _stateMap(QStringLiteral("heldEvents")).value(chatId).toObject();
  if (!nowWaiting.isEmpty()) refuse(nowWaiting.value(QLatin1String("error")).toString(kNotVerifiedText));
  if (!(co_await _mergeCommit(chatId))) refuse(kAdminMustUpdateText);
  if (leftToAdmins && !revokedOnly) refuse(kAdminMustUpdateText);
  co_return true;
}

QCoro::Task<QStringList> ChatCrypto::_revokedInRoster(QString chatId, QStringList ids) {
  const QJsonObject revocations = _stateMap(QStringLiteral("revocations"));
  QStringList candidates;
  for (const QString& id : ids) {
    if (revocations.contains(id)) candidates << id;
  }
  QStringList out;
  if (candidates.isEmpty()) co_return out;
  // The group holds each member as "account:device": the account is the one whose revocation counts.
  QHash<QString, QStringList> accounts;
  for (const QString& identity : co_await _memberIdentities(chatId)) {
    const qsizetype colon = identity.lastIndexOf(QLatin1Char(':'));
    if (colon > 0) accounts[identity.mid(colon + 1)] << identity.left(colon);
  }
  for (const QString& id : std::as_const(candidates)) {
    const QStringList held = accounts.value(id);
    if (!held.isEmpty() && std::all_of(held.begin(), held.end(), [&](const QString& userId) {
          return _revoked({userId, id});
        })) {
      out << id;
    }
  }
  co_return out;
}

ChatCrypto::TakeOutSettled ChatCrypto::_takeOutPoint(const QString& chatId, qsizetype revocations) {
  const QJsonObject group = _groups().value(chatId).toObject();
  return {integer(group.value(QLatin1String("epoch")), -1),
          group.value(QLatin1String("policy")).toObject().value(QLatin1String("version")), revocations};
}

QCoro::Task<void> ChatCrypto::_takeOutRevoked() {
  if (_stateMap(QStringLiteral("revocations")).isEmpty()) co_return;
  // Revocations are only ever added: their number tells whether any came since a chat settled.
  qsizetype held = _revocations().devices().size();
  const QStringList chats = _groups().keys();
  for (const QString& chatId : chats) {
    if (!_groups().contains(chatId) || _stateMap(QStringLiteral("pendingCommits")).contains(chatId)) continue;
    const auto settled = _takeOutSettled.constFind(chatId);
    if (settled != _takeOutSettled.constEnd() && *settled == _takeOutPoint(chatId, held)) continue;
    if (_membersCommitRefusedHere &&
        !texts(_groups().value(chatId).toObject().value(QLatin1String("admins"))).contains(_accountId)) {
      continue;
    }
    // The smaller of the roster and the revocations is walked, so that neither a long history of revoked
    // devices nor a large group makes every sync cost the other's size in each chat.
    const QJsonObject revocations = _stateMap(QStringLiteral("revocations"));
    const QSet<QString>& roster = _roster(chatId);
    bool holds = false;
    if (roster.size() < revocations.size()) {
      for (auto it = roster.cbegin(); it != roster.cend() && !holds; ++it) {
        ++_takeOutSteps;
        holds = revocations.contains(*it);
      }
    } else {
      for (auto it = revocations.constBegin(); it != revocations.constEnd() && !holds; ++it) {
        ++_takeOutSteps;
        holds = roster.contains(it.key());
      }
    }
    if (!holds) {
      _takeOutSettled.insert(chatId, _takeOutPoint(chatId, held));
      continue;
    }
    ++_takeOutSteps;
    std::exception_ptr failure;
    bool done = false;
    _memberCommitRefused = false;
    try {
      _prepareLogReads = 0;
      done = co_await _prepareOnce(chatId, false, false, true);
    } catch (const ApiException& e) {
      if (e.message() == kAccountChangedText) throw;
      failure = std::current_exception();
    } catch (const TransportException&) {
      failure = std::current_exception();
    }
    // What the failed try left unsaved is dropped; the chat is tried again at the next sync or send.
    if (failure) co_await _restoreStored();
    // The try read the chat's directory, which may have brought revocations this device did not hold.
    held = _revocations().devices().size();
    if (done || _memberCommitRefused) _takeOutSettled.insert(chatId, _takeOutPoint(chatId, held));
  }
}

QCoro::Task<bool> ChatCrypto::_mergeCommit(QString chatId) {
  QJsonObject commits = _stateMap(QStringLiteral("pendingCommits"));
  const QJsonObject entry = commits.value(chatId).toObject();
  // A change any member may make stands while this account is a member; any other needs its admin role.
  const QJsonObject held = _groups().value(chatId).toObject();
  const bool member = entry.value(QLatin1String("member")) == QJsonValue(true) && speaksInGroup(held, _accountId);
  if (_groups().contains(chatId) && !member && !texts(held.value(QLatin1String("admins"))).contains(_accountId)) {
    co_await _dropPendingCommit(chatId);
    co_return false;
  }
  QJsonObject fields;
  fields.insert(QStringLiteral("groupId"), groupIdOf(chatId));
  fields.insert(QStringLiteral("trustedMembers"), entry.value(QLatin1String("trusted")));
  const QJsonObject merged = co_await _protocol(QStringLiteral("merge"), fields);
  QJsonObject record;
  record.insert(QStringLiteral("epoch"), merged.value(QLatin1String("epoch")));
  record.insert(QStringLiteral("sent"), 0);
  for (const char* key : {"devices", "admins", "policy", "accounts"}) {
    record.insert(QLatin1String(key), entry.value(QLatin1String(key)));
  }
  // A commit never changes the policy: a control that reached the log after this commit was made, and
  // that this device applied before the merge, stays applied, as it does on every other member device.
  QJsonObject current = _groups().value(chatId).toObject();
  // The committer read before its merge what every reader reads before the commit.
  const QStringList staying = texts(entry.value(QLatin1String("devices")));
  QSet<QString> takenOut;
  for (const QString& id : texts(current.value(QLatin1String("devices")))) takenOut.insert(id);
  for (const QString& id : staying) takenOut.remove(id);
  const QJsonValue madeAt = entry.value(QLatin1String("policy")).toObject().value(QLatin1String("version"));
  if (madeAt.isDouble()) {
    if (const auto kept = policyWithout(current, integer(madeAt), takenOut)) {
      current.insert(QStringLiteral("policy"), *kept);
      current.insert(QStringLiteral("accounts"), array(policyAccounts(*kept)));
      current.insert(QStringLiteral("admins"), array(policyAdmins(*kept)));
    }
  }
  if (current.value(QLatin1String("policy")).isObject()) {
    for (const char* key : {"admins", "policy", "accounts"}) {
      record.insert(QLatin1String(key), current.value(QLatin1String(key)));
    }
  }
  if (current.contains(QLatin1String("revokedOut")))
    record.insert(QStringLiteral("revokedOut"), current.value(QLatin1String("revokedOut")));
  _noteRevokedOut(record, texts(current.value(QLatin1String("devices"))));
  QJsonObject groups = _groups();
  groups.insert(chatId, record);
  commits.remove(chatId);
  _stateRef().insert(QStringLiteral("groups"), groups);
  _stateRef().insert(QStringLiteral("pendingCommits"), commits);
  // A group this device made itself took the policy the directory gave then, controls before it included.
  QJsonObject early = _stateMap(QStringLiteral("earlyControls"));
  if (early.contains(chatId)) {
    early.remove(chatId);
    _stateRef().insert(QStringLiteral("earlyControls"), early);
  }
  QJsonObject dropped = _stateMap(QStringLiteral("earlyDropped"));
  if (dropped.contains(chatId)) {
    dropped.remove(chatId);
    _stateRef().insert(QStringLiteral("earlyDropped"), dropped);
  }
  co_await _save();
  co_return true;
}

QCoro::Task<bool> ChatCrypto::_serverHoldsCommit(QString chatId, QString clientId) {
  if (clientId.isEmpty()) co_return false;
  const QString deviceId = _stateRef().value(QLatin1String("deviceId")).toString();
  LogWalk walk(*this, integer(_stateRef().value(QLatin1String("cursor"))));
  while (const auto event = co_await walk.next()) {
    if (event->value(QLatin1String("kind")) == QJsonValue(QLatin1String("commit")) &&
        event->value(QLatin1String("chatId")) == QJsonValue(chatId) &&
        event->value(QLatin1String("deviceId")) == QJsonValue(deviceId) &&
        event->value(QLatin1String("clientId")) == QJsonValue(clientId)) {
      co_return true;
    }
  }
  co_return false;
}

}  // namespace veko
