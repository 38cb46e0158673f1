#pragma once
// Small helpers shared by the files of ChatCrypto: packets, paths and JSON texts. Not for other callers.

#include "app/core/backend/api.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/device_ref.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <utility>

namespace veko::crypto_detail {

inline QString compactText(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}
inline QString compactText(const QJsonArray& array) {
  return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// One JSON value as compact text.
inline QString jsonValueText(const QJsonValue& value) {
  if (value.isObject()) return compactText(value.toObject());
  if (value.isArray()) return compactText(value.toArray());
  QJsonArray wrapper;
  wrapper.append(value);
  const QString text = compactText(wrapper);
  return text.mid(1, text.size() - 2);
}
// A JSON object written with its keys in the given order (Qt's own objects sort them); undefined values
// are left out.
inline QString orderedText(const QList<std::pair<QString, QJsonValue>>& entries) {
  QStringList parts;
  for (const auto& [key, value] : entries) {
    if (value.isUndefined()) continue;
    parts << jsonValueText(QJsonValue(key)) + QLatin1Char(':') + jsonValueText(value);
  }
  return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

// The packet of an envelope or event: Base64 of a UTF-8 JSON object; none when it is anything else.
inline std::optional<QJsonObject> decodePacket(const QJsonValue& packet) {
  if (!packet.isString()) return std::nullopt;
  const auto raw =
      QByteArray::fromBase64Encoding(packet.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!raw) return std::nullopt;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(raw.decoded, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

// The devices a listed device's approval leads back through, nearest first: its approver, that one's
// approver, and so on while each is a device of the listing (the root or the management system ends it).
// Each hop is one look-up in an index of the listing (the first entry of an id, as a scan would find it).
inline QStringList approvalChain(const QJsonArray& devices, const QString& deviceId) {
  QHash<QString, QJsonObject> byId;
  byId.reserve(devices.size());
  for (const QJsonValue& value : devices) {
    const QJsonObject device = value.toObject();
    const QJsonValue id = device.value(QLatin1String("id"));
    if (id.isString() && !byId.contains(id.toString())) byId.insert(id.toString(), device);
  }
  QStringList chain;
  QSet<QString> seen;
  QString issuer = byId.value(deviceId).value(QLatin1String("issuer")).toString();
  for (qsizetype hops = 0; hops < devices.size(); ++hops) {
    const QJsonObject approver = byId.value(issuer);
    if (approver.isEmpty() || seen.contains(issuer) || issuer == deviceId) break;
    chain << issuer;
    seen.insert(issuer);
    issuer = approver.value(QLatin1String("issuer")).toString();
  }
  return chain;
}

// What an approver signs beside a device's certificate: the devices of the account it knew revoked when it
// approved it, so that a revocation one of them signs afterwards counts nowhere. Sent and listed as the
// device entry's `knownRevocations` and `knownRevocationsSignature`; an entry without them is judged as
// before.
inline QString knownRevocationsPayload(const QString& userId, const QString& deviceId, const QString& publicKey,
                                       const QString& nonce, QStringList revoked) {
  revoked.sort();
  QJsonArray ids;
  for (const QString& id : revoked) ids.append(id);
  return signedPacketPayload(QStringLiteral("known-revocations"), userId, deviceId,
                             orderedText({{QStringLiteral("publicKey"), publicKey},
                                          {QStringLiteral("nonce"), nonce},
                                          {QStringLiteral("revoked"), ids}}));
}

// Whether a listed device certified itself with the account root at its enrolment (issuer "root" over the
// nonce "initial"): only an installation that held the root signs that certificate, and the signature
// covers both. Its loss hands its finder the root, which certifies any new device at its enrolment, so
// refusing what it approved once it is revoked takes nothing from a finder and only the owner's other
// devices their trust: its approvals count after its revocation, alike on every device.
inline bool enrolledWithRoot(const QJsonObject& device) {
  return device.value(QLatin1String("issuer")) == QJsonValue(QLatin1String("root")) &&
         device.value(QLatin1String("nonce")) == QJsonValue(QLatin1String("initial"));
}

// Whether a listed device is revoked in a way that takes the trust of the devices it approved with it.
inline bool revokedApprover(const QJsonObject& device) {
  return device.value(QLatin1String("status")) == QJsonValue(QLatin1String("revoked")) && !enrolledWithRoot(device);
}

// Whether a listed device's approval leads back through a device the listing shows revoked (one that
// held the root aside).
inline bool throughRevoked(const QJsonArray& devices, const QString& deviceId) {
  const QStringList chainList = approvalChain(devices, deviceId);
  const QSet<QString> chain(chainList.cbegin(), chainList.cend());
  for (const QJsonValue& value : devices) {
    const QJsonObject device = value.toObject();
    if (chain.contains(device.value(QLatin1String("id")).toString()) && revokedApprover(device)) return true;
  }
  return false;
}

// An entry of `pins` or `rosterPins` as builds before accounts were told apart wrote it: the pin itself
// under the device id. Nothing else there has a key text (an account's entry holds objects).
inline bool legacyPin(const QJsonValue& value) { return value.toObject().value(QLatin1String("publicKey")).isString(); }

// `pins` and `rosterPins` as stored by earlier builds, keyed by account as well: each pin goes under the
// account it names (every pin those builds wrote names one); one that names none is left out and pinned
// again the next time a listing shows its device.
inline QJsonObject accountKeyedPins(const QJsonObject& map) {
  bool legacy = false;
  for (auto it = map.begin(); it != map.end() && !legacy; ++it) legacy = legacyPin(it.value());
  if (!legacy) return map;
  DeviceMap out;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!legacyPin(it.value())) {
      const QJsonObject accounts = it.value().toObject();
      for (auto account = accounts.begin(); account != accounts.end(); ++account) {
        const DeviceRef device{account.key(), it.key()};
        if (!out.value(device).isObject()) out.insert(device, account.value());
      }
      continue;
    }
    const QJsonValue userId = it.value().toObject().value(QLatin1String("userId"));
    if (userId.isString() && !userId.toString().isEmpty()) out.insert({userId.toString(), it.key()}, it.value());
  }
  return out.json();
}

// `unvouched` as stored by earlier builds (device id -> true, or a number): each mark goes to the accounts
// the device is pinned for (a device waits for a new approval only once its key is learned); one pinned
// for none is left out, and the next listing decides again.
inline QJsonObject accountKeyedMarks(const QJsonObject& marks, const DeviceMap& pins) {
  DeviceMap out;
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    if (it.value().isObject()) {
      for (const QString& userId : it.value().toObject().keys()) out.insert({userId, it.key()}, true);
      continue;
    }
    for (const DeviceRef& device : pins.listedUnder(it.key())) out.insert(device, true);
  }
  return out.json();
}

// The state's device maps keyed by account, whichever build stored them.
inline void keyDeviceMapsByAccount(QJsonObject& state) {
  const QLatin1String pinsKey("pins"), rosterKey("rosterPins"), marksKey("unvouched");
  if (state.value(pinsKey).isObject()) {
    const QJsonObject pins = accountKeyedPins(state.value(pinsKey).toObject());
    if (pins != state.value(pinsKey).toObject()) state.insert(pinsKey, pins);
  }
  if (state.value(rosterKey).isObject()) {
    const QJsonObject pins = accountKeyedPins(state.value(rosterKey).toObject());
    if (pins != state.value(rosterKey).toObject()) state.insert(rosterKey, pins);
  }
  if (state.value(marksKey).isObject()) {
    DeviceMap known(state.value(pinsKey).toObject());
    const QJsonObject roster = state.value(rosterKey).toObject();
    for (auto it = roster.begin(); it != roster.end(); ++it) {
      for (const QString& userId : it.value().toObject().keys()) known.insert({userId, it.key()}, true);
    }
    const QJsonObject marks = accountKeyedMarks(state.value(marksKey).toObject(), known);
    if (marks != state.value(marksKey).toObject()) state.insert(marksKey, marks);
  }
  // A revocation an earlier build kept by id alone cannot tell whose device it spoke of: it is let go, and
  // the next signed listing of the revoked device notes it again in its own account.
  const Revocations revocations(state.value(QLatin1String("revocations")).toObject(),
                                state.value(QLatin1String("revokedIn")).toObject());
  QJsonObject placed = revocations.ids();
  for (const QString& deviceId : revocations.ids().keys()) {
    if (!revocations.namesId(deviceId)) placed.remove(deviceId);
  }
  if (placed.size() != revocations.ids().size()) state.insert(QStringLiteral("revocations"), placed);
}

// The approved devices of a listing whose approval leads back through a device it shows revoked (one that
// held the root aside), as
// throughRevoked tells for one, with each device's chain followed once: a device's chain is its
// approver and that one's chain, so a listing of a long chain costs its length. `steps`, when given,
// counts the devices looked up.
inline QSet<QString> reapprovalNeeded(const QJsonArray& devices, qint64* steps = nullptr) {
  QHash<QString, QJsonObject> byId;
  for (const QJsonValue& value : devices) {
    const QJsonObject device = value.toObject();
    const QJsonValue id = device.value(QLatin1String("id"));
    if (id.isString() && !byId.contains(id.toString())) byId.insert(id.toString(), device);
  }
  const auto revoked = [&byId](const QString& id) { return revokedApprover(byId.value(id)); };
  // Device id -> whether a device of its chain (not counting itself) is revoked.
  QHash<QString, bool> known;
  for (auto it = byId.constBegin(); it != byId.constEnd(); ++it) {
    if (known.contains(it.key())) continue;
    QStringList path{it.key()};
    QHash<QString, qsizetype> onPath{{it.key(), 0}};
    bool last = false;
    for (;;) {
      if (steps) ++*steps;
      const QString issuer = byId.value(path.last()).value(QLatin1String("issuer")).toString();
      if (!byId.contains(issuer)) break;
      if (known.contains(issuer)) {
        last = revoked(issuer) || known.value(issuer);
        break;
      }
      if (onPath.contains(issuer)) {
        // A cycle: each of its devices' chain is the rest of the cycle.
        const QStringList cycle = path.mid(onPath.value(issuer));
        qsizetype count = 0;
        for (const QString& id : cycle) count += revoked(id) ? 1 : 0;
        for (const QString& id : cycle) known.insert(id, count > (revoked(id) ? 1 : 0));
        path.resize(onPath.value(issuer));
        if (path.isEmpty()) break;
        last = revoked(issuer) || known.value(issuer);
        known.insert(path.last(), last);
        break;
      }
      onPath.insert(issuer, path.size());
      path << issuer;
    }
    if (path.isEmpty()) continue;
    if (!known.contains(path.last())) known.insert(path.last(), last);
    for (qsizetype i = path.size() - 2; i >= 0; --i) {
      known.insert(path.at(i), revoked(path.at(i + 1)) || known.value(path.at(i + 1)));
    }
  }
  QSet<QString> out;
  for (const QJsonValue& value : devices) {
    const QJsonObject device = value.toObject();
    const QString id = device.value(QLatin1String("id")).toString();
    if (device.value(QLatin1String("status")) == QJsonValue(QLatin1String("approved")) && known.value(id)) {
      out.insert(id);
    }
  }
  return out;
}

inline QString groupIdOf(const QString& chatId) { return QStringLiteral("veko:") + chatId; }
inline QString chatPath(const QString& chatId) { return QStringLiteral("/e2ee/chats/") + encodePathSegment(chatId); }

inline QStringList texts(const QJsonValue& value) {
  QStringList out;
  for (const QJsonValue& item : value.toArray()) {
    if (item.isString()) out << item.toString();
  }
  return out;
}
inline QJsonArray array(const QStringList& list) {
  QJsonArray out;
  for (const QString& item : list) out.append(item);
  return out;
}
inline QJsonArray array(const QList<QJsonObject>& list) {
  QJsonArray out;
  for (const QJsonObject& item : list) out.append(item);
  return out;
}
inline QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// Accounts whose role in the policy is "owner" or "admin", in the order of `roles`.
inline QStringList policyAdmins(const QJsonObject& policy) {
  QStringList out;
  const QJsonObject roles = policy.value(QLatin1String("roles")).toObject();
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    if (it.value() == QJsonValue(QLatin1String("owner")) || it.value() == QJsonValue(QLatin1String("admin"))) {
      out << it.key();
    }
  }
  return out;
}
// Accounts that hold any role in the policy (a role of null is none).
inline QStringList policyAccounts(const QJsonObject& policy) {
  QStringList out;
  const QJsonObject roles = policy.value(QLatin1String("roles")).toObject();
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    if (it.value().isString()) out << it.key();
  }
  out.sort();
  return out;
}

// Whether a policy gives the account a role; asked per event, so its own entry is looked up rather than
// the list of every account's.
inline bool holdsPolicyRole(const QJsonObject& policy, const QString& userId) {
  return policy.value(QLatin1String("roles")).toObject().value(userId).isString();
}

// Whether an account still speaks in a group: it holds a role in the verified policy, or, in a group
// without one, is among the accounts the group was made for (an older record that names none keeps
// everyone the engine lets in).
inline bool speaksInGroup(const QJsonObject& group, const QString& userId) {
  const QJsonValue policy = group.value(QLatin1String("policy"));
  if (policy.isObject()) return holdsPolicyRole(policy.toObject(), userId);
  const QStringList accounts = texts(group.value(QLatin1String("accounts")));
  return accounts.isEmpty() || accounts.contains(userId);
}

inline qint64 integer(const QJsonValue& value, qint64 fallback = 0) {
  return value.isDouble() ? qint64(value.toDouble()) : fallback;
}

// Whether the group's verified policy is older than the one its epoch was opened under: a control the
// committer had applied is still on its way here (the server may log it behind the commit). A group
// recorded before epochs noted their policy is never behind.
inline bool behindEpochPolicy(const QJsonObject& group) {
  const QJsonValue opened = group.value(QLatin1String("epochPolicyVersion"));
  const QJsonValue version = group.value(QLatin1String("policy")).toObject().value(QLatin1String("version"));
  return opened.isDouble() && version.isDouble() && integer(version) < integer(opened);
}

// Keys of a map of records in the order they were recorded (their `order`), then by key: Qt keeps an
// object's keys sorted, and the keys here are random client ids.
inline QStringList recordedOrder(const QJsonObject& map) {
  QStringList keys = map.keys();
  std::stable_sort(keys.begin(), keys.end(), [&map](const QString& a, const QString& b) {
    return integer(map.value(a).toObject().value(QLatin1String("order")), 0) <
           integer(map.value(b).toObject().value(QLatin1String("order")), 0);
  });
  return keys;
}

// failedDrafts holds the refused contents themselves, which are handed back to the composer as they
// are, so the order in which they were refused is kept beside the map, oldest first.
inline const QString& failedDraftOrderKey() {
  static const QString key = QStringLiteral("failedDraftOrder");
  return key;
}

// The client ids of failedDrafts, oldest refusal first; entries an older state did not list follow.
inline QStringList failedDraftOrder(const QJsonObject& state) {
  const QJsonObject drafts = state.value(QLatin1String("failedDrafts")).toObject();
  QStringList out;
  for (const QJsonValue& id : state.value(failedDraftOrderKey()).toArray()) {
    if (drafts.contains(id.toString()) && !out.contains(id.toString())) out << id.toString();
  }
  for (auto it = drafts.begin(); it != drafts.end(); ++it) {
    if (!out.contains(it.key())) out << it.key();
  }
  return out;
}

// Keeps a refused message's content as a draft. A client id refused again keeps its place.
inline void keepFailedDraft(QJsonObject& state, const QString& clientId, const QJsonObject& content) {
  QStringList order = failedDraftOrder(state);
  QJsonObject drafts = state.value(QLatin1String("failedDrafts")).toObject();
  drafts.insert(clientId, content);
  if (!order.contains(clientId)) order << clientId;
  state.insert(QStringLiteral("failedDrafts"), drafts);
  state.insert(failedDraftOrderKey(), QJsonArray::fromStringList(order));
}

// Forgets the draft of a client id; a state that never had failedDrafts gets none.
inline void dropFailedDraft(QJsonObject& state, const QString& clientId) {
  if (!state.value(QLatin1String("failedDrafts")).isObject()) return;
  QJsonObject drafts = state.value(QLatin1String("failedDrafts")).toObject();
  drafts.remove(clientId);
  state.insert(QStringLiteral("failedDrafts"), drafts);
  if (state.contains(failedDraftOrderKey())) {
    state.insert(failedDraftOrderKey(), QJsonArray::fromStringList(failedDraftOrder(state)));
  }
}

}  // namespace veko::crypto_detail
