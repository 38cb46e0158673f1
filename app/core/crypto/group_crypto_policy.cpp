/*
 * Works out the next group policy from an admin action, and also compares, prints and replays
 * policies. changedGroupPolicy checks the policy, the actor's role and the data, then edits copies
 * and returns one with the version raised by one. noteEpochControl logs applied actions in the
 * group record, next to the policy that stood before the first of them. policyWithout runs that
 * log through changedGroupPolicy again, leaving out controls of removed devices, and
 * forgetEpochControls clears it so that a new log can start.
 */
#include "app/core/crypto/group_crypto_policy.h"

#include "app/core/backend/api.h"

#include <QDateTime>
#include <QJsonArray>
#include <QStringList>
#include <cmath>

namespace veko {

namespace {

const QString kOwner = QStringLiteral("owner");
const QString kAdmin = QStringLiteral("admin");
const QString kMember = QStringLiteral("member");

// Marked noreturn, so the code after a failed check can rely on the condition that was tested.
[[noreturn]] void refuse() { throw ApiException(kGroupPolicyRefusedText, 0); }

bool isRole(const QJsonValue& value) {
  if (!value.isString()) return false;
  const QString role = value.toString();
  return role == kOwner || role == kAdmin || role == kMember;
}

// JSON numbers are doubles. Up to 2^53 - 1 each whole number has a double of its own, so the casts
// to qint64 elsewhere are exact for a value that passed here: 3.0 passes, 3.5 does not.
bool isInteger(const QJsonValue& value) {
  if (!value.isDouble()) return false;
  const double number = value.toDouble();
  return std::isfinite(number) && std::floor(number) == number && std::fabs(number) <= 9007199254740991.0;
}

// Text form of one scalar field: a whole number in decimal, a bool as true/false, a missing value as null.
QString scalarText(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
      // A fraction prints with six significant digits, so 0.1234567 becomes 0.123457.
      return isInteger(value) ? QString::number(qint64(value.toDouble())) : QString::number(value.toDouble());
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      return QStringLiteral("null");
    default:
      return QString();
  }
}

// Entries that name a member: null roles are the same as absent ones.
QJsonObject liveRoles(const QJsonObject& roles) {
  QJsonObject out;
  for (auto it = roles.begin(); it != roles.end(); ++it) {
    if (!it.value().isNull()) out.insert(it.key(), it.value());
  }
  return out;
}

// Anything but an object reads as an empty one, so callers need not test for a missing or null
// field.
QJsonObject silencedOf(const QJsonObject& policy) { return policy.value(QStringLiteral("silenced")).toObject(); }

// An empty result means "not a member", for an absent user and a null role alike; the checks below
// rely on that.
QString roleOf(const QJsonObject& roles, const QString& user) {
  const QJsonValue role = roles.value(user);
  return role.isString() ? role.toString() : QString();
}

// ISO 8601 date, or date and time with optional fraction and zone. The whole text must be one: QDate's
// ISO reading stops after the date and ignores what follows ("2030-02-03 tomorrow"), so it is not used;
// a device that accepted such a text would keep a policy its peers refuse.
bool isDateTime(const QString& text) {
  if (text.isEmpty()) return false;
  return QDateTime::fromString(text, Qt::ISODateWithMs).isValid();
}

// QJsonObject keeps its keys sorted by code unit already; rebuilding makes the order explicit and drops
// nothing else.
QJsonObject sortedRoles(const QJsonObject& roles) {
  QStringList keys = roles.keys();
  keys.sort();
  QJsonObject out;
  for (const QString& key : keys) out.insert(key, roles.value(key));
  return out;
}

}  // namespace

// Looks at the shape only. `invite` and `post` may be missing or of another type, since plain
// members gain the right to invite from an exact true alone.
bool isValidGroupPolicy(const QJsonObject& policy) {
  if (!isInteger(policy.value(QStringLiteral("version")))) return false;
  const QJsonValue owner = policy.value(QStringLiteral("owner"));
  if (!owner.isString() || owner.toString().isEmpty()) return false;
  const QJsonValue roles = policy.value(QStringLiteral("roles"));
  if (!roles.isObject()) return false;
  const QJsonObject roleMap = roles.toObject();
  for (auto it = roleMap.begin(); it != roleMap.end(); ++it) {
    if (!it.value().isNull() && !isRole(it.value())) return false;
  }
  const QJsonValue silenced = policy.value(QStringLiteral("silenced"));
  if (!silenced.isUndefined() && !silenced.isNull()) {
    if (!silenced.isObject()) return false;
    const QJsonObject silencedMap = silenced.toObject();
    for (auto it = silencedMap.begin(); it != silencedMap.end(); ++it) {
      if (!it.value().isString()) return false;
    }
  }
  return true;
}

// Sorted users make the text independent of insertion order. Version 3, owner u1, invite true, no
// post and roles u1 owner, u2 null give "3|u1|true|null|u1:owner|u2:null|silenced". The null role
// is printed here although samePolicy ignores it.
QString canonicalPolicy(const QJsonObject& policy) {
  QStringList parts;
  for (const char* key : {"version", "owner", "invite", "post"}) parts << scalarText(policy.value(QLatin1String(key)));
  const QJsonObject roles = policy.value(QStringLiteral("roles")).toObject();
  QStringList users = roles.keys();
  users.sort();
  for (const QString& user : users) parts << user + QLatin1Char(':') + scalarText(roles.value(user));
  parts << QStringLiteral("silenced");
  const QJsonObject silenced = silencedOf(policy);
  QStringList quiet = silenced.keys();
  quiet.sort();
  for (const QString& user : quiet) parts << user + QLatin1Char(':') + scalarText(silenced.value(user));
  return parts.join(QLatin1Char('|'));
}

bool samePolicy(const QJsonObject& a, const QJsonObject& b) {
  // Validity comes first because the reads below convert without looking at types again.
  if (!isValidGroupPolicy(a) || !isValidGroupPolicy(b)) return false;
  if (qint64(a.value(QStringLiteral("version")).toDouble()) != qint64(b.value(QStringLiteral("version")).toDouble())) {
    return false;
  }
  if (a.value(QStringLiteral("owner")) != b.value(QStringLiteral("owner"))) return false;
  // A missing flag is the same as null, never the same as false.
  for (const char* flag : {"invite", "post"}) {
    const QJsonValue left = a.value(QLatin1String(flag));
    const QJsonValue right = b.value(QLatin1String(flag));
    // Qt treats undefined and null as different values, so undefined is turned into null before
    // comparing.
    if ((left.isUndefined() ? QJsonValue() : left) != (right.isUndefined() ? QJsonValue() : right)) return false;
  }
  if (liveRoles(a.value(QStringLiteral("roles")).toObject()) !=
      liveRoles(b.value(QStringLiteral("roles")).toObject())) {
    return false;
  }
  // The end times are compared as texts: one moment written in two ways counts as two different
  // policies.
  return silencedOf(a) == silencedOf(b);
}

// Each branch edits the local `roles`, `next` or both, and a refusal throws before anything is
// returned, so a caller never sees a half-applied action.
QJsonObject changedGroupPolicy(const QJsonObject& policy, const QString& actor, const QString& action,
                               const QJsonObject& data) {
  if (!isValidGroupPolicy(policy)) refuse();
  QJsonObject roles = policy.value(QStringLiteral("roles")).toObject();
  const QString owner = policy.value(QStringLiteral("owner")).toString();
  const QString actorRole = roleOf(roles, actor);
  if (actorRole.isEmpty()) refuse();
  const bool manager = actorRole == kOwner || actorRole == kAdmin;

  QJsonObject next = policy;
  // The version rises for each accepted action, even one that alters nothing else; replay uses it
  // to tell whether one control follows on from another.
  next.insert(QStringLiteral("version"), double(qint64(policy.value(QStringLiteral("version")).toDouble()) + 1));

  if (action == QLatin1String("invite")) {
    // Owner and admins may always invite; a plain member needs the flag to be exactly true, so
    // missing, null and false all refuse.
    if (!manager && policy.value(QStringLiteral("invite")) != QJsonValue(true)) refuse();
    const QJsonValue listed = data.value(QStringLiteral("userIds"));
    if (!listed.isArray() || listed.toArray().isEmpty()) refuse();
    const QJsonArray userIds = listed.toArray();
    // One id that is not text refuses the whole invitation.
    for (const QJsonValue& id : userIds) {
      if (!id.isString()) refuse();
    }
    for (const QJsonValue& id : userIds) {
      // Someone who already has a role keeps it, so inviting an admin does not make them a plain
      // member, and an id listed twice is added once. A null role counts as absent and is filled.
      if (roleOf(roles, id.toString()).isEmpty()) roles.insert(id.toString(), kMember);
    }
  } else if (action == QLatin1String("remove")) {
    const QJsonValue targetValue = data.value(QStringLiteral("userId"));
    if (!targetValue.isString()) refuse();
    const QString target = targetValue.toString();
    const QString targetRole = roleOf(roles, target);
    // The owner can be neither removed nor leave; ownership has to be handed over first with the
    // "owner" action.
    if (targetRole.isEmpty() || target == owner) refuse();
    const bool leaving = target == actor;
    const bool byOwner = actorRole == kOwner;
    const bool adminOverMember = actorRole == kAdmin && targetRole == kMember;
    // Anyone else may leave, the owner may remove anyone else, and an admin only plain members. An
    // admin removing another admin is refused, while an admin removing themselves passes as
    // leaving.
    if (!leaving && !byOwner && !adminOverMember) refuse();
    roles.remove(target);
    // The silence goes with the member, so it does not await them on a later invitation. A missing
    // or null `silenced` is left as it is.
    if (next.value(QStringLiteral("silenced")).isObject()) {
      QJsonObject silenced = next.value(QStringLiteral("silenced")).toObject();
      silenced.remove(target);
      next.insert(QStringLiteral("silenced"), silenced);
    }
  } else if (action == QLatin1String("role")) {
    const QJsonValue targetValue = data.value(QStringLiteral("userId"));
    const QJsonValue role = data.value(QStringLiteral("role"));
    if (actorRole != kOwner || !targetValue.isString()) refuse();
    const QString target = targetValue.toString();
    if (target == owner || roleOf(roles, target).isEmpty()) refuse();
    // "owner" is not accepted as a role here, as that would leave two owners; only the "owner"
    // action moves it.
    if (role != QJsonValue(kAdmin) && role != QJsonValue(kMember)) refuse();
    roles.insert(target, role);
  } else if (action == QLatin1String("owner")) {
    const QJsonValue targetValue = data.value(QStringLiteral("userId"));
    if (actorRole != kOwner || !targetValue.isString()) refuse();
    const QString target = targetValue.toString();
    if (target == actor || roleOf(roles, target).isEmpty()) refuse();
    // The field and both roles must change together: when u1 hands over to u2, `owner` becomes u2,
    // u1 becomes admin and u2 becomes owner.
    next.insert(QStringLiteral("owner"), target);
    roles.insert(actor, kAdmin);
    roles.insert(target, kOwner);
  } else if (action == QLatin1String("silence")) {
    const QJsonValue targetValue = data.value(QStringLiteral("userId"));
    const QJsonValue until = data.value(QStringLiteral("until"));
    if (!targetValue.isString() || !until.isString()) refuse();
    const QString target = targetValue.toString();
    const QString targetRole = roleOf(roles, target);
    if (targetRole.isEmpty() || target == owner) refuse();
    // An admin may silence plain members only, so neither another admin nor themselves.
    if (actorRole != kOwner && !(actorRole == kAdmin && targetRole == kMember)) refuse();
    const QString end = until.toString();
    // An empty text lifts the silence. An end already past is accepted: comparing with the clock
    // would let devices replaying the action at different times disagree.
    if (!end.isEmpty() && !isDateTime(end)) refuse();
    QJsonObject silenced = silencedOf(policy);
    if (end.isEmpty()) {
      silenced.remove(target);
    } else {
      silenced.insert(target, end);
    }
    next.insert(QStringLiteral("silenced"), silenced);
  } else if (action == QLatin1String("permissions")) {
    const QJsonValue invite = data.value(QStringLiteral("invite"));
    const QJsonValue post = data.value(QStringLiteral("post"));
    // Both flags must be given as bools, even when only one of them changes.
    if (actorRole != kOwner || !invite.isBool() || !post.isBool()) refuse();
    next.insert(QStringLiteral("invite"), invite);
    next.insert(QStringLiteral("post"), post);
  } else {
    refuse();
  }

  next.insert(QStringLiteral("roles"), sortedRoles(roles));
  return next;
}

namespace {
const QLatin1String kEpochStart("epochStart");
// Holds the array of controls, or false once there were too many; absent when nothing has been
// noted.
const QLatin1String kEpochControls("epochControls");
}  // namespace

void noteEpochControl(QJsonObject& group, const QJsonObject& before, const QString& deviceId, const QString& actor,
                      const QString& action, const QJsonObject& data) {
  // False stays until forgetEpochControls removes it, so a log that has lost its beginning is
  // never resumed halfway.
  if (group.value(kEpochControls) == QJsonValue(false)) return;
  QJsonArray controls = group.value(kEpochControls).toArray();
  // The first control of an epoch: the policy before it becomes the starting point of a replay,
  // and controls left without a start are discarded.
  if (!group.value(kEpochStart).isObject()) {
    group.insert(kEpochStart, before);
    controls = QJsonArray();
  }
  // With 1000 controls kept, the next one drops start and list together. A partial list would
  // replay to a wrong policy; without a start policyWithout answers none.
  if (controls.size() >= kEpochControlsKept) {
    group.remove(kEpochStart);
    group.insert(kEpochControls, false);
    return;
  }
  // The version noted is the one the control was applied to, not the one it produced.
  controls.append(QJsonObject{{QStringLiteral("previousVersion"), before.value(QLatin1String("version"))},
                              {QStringLiteral("deviceId"), deviceId},
                              {QStringLiteral("userId"), actor},
                              {QStringLiteral("action"), action},
                              {QStringLiteral("data"), data}});
  group.insert(kEpochControls, controls);
}

void forgetEpochControls(QJsonObject& group) {
  group.remove(kEpochStart);
  group.remove(kEpochControls);
}

std::optional<QJsonObject> policyWithout(const QJsonObject& group, qint64 committedVersion,
                                         const QSet<QString>& removed) {
  const QJsonValue start = group.value(kEpochStart);
  const QJsonArray controls = group.value(kEpochControls).toArray();
  if (!start.isObject() || removed.isEmpty()) return std::nullopt;
  // Both conditions must hold. With `committedVersion` 5 and d2 removed, a control of d2 made at
  // version 4 stays and one made at 5 is dropped.
  const auto dropped = [&](const QJsonObject& control) {
    const QJsonValue previous = control.value(QLatin1String("previousVersion"));
    return isInteger(previous) && qint64(previous.toDouble()) >= committedVersion &&
           removed.contains(control.value(QLatin1String("deviceId")).toString());
  };
  bool any = false;
  // A pass of its own before any replay: when nothing is dropped the caller gets none.
  for (const QJsonValue& value : controls) any = any || dropped(value.toObject());
  if (!any) return std::nullopt;
  // Each kept control follows on from the one before it: one that followed a dropped control no longer
  // does, as on a reader that never applied the dropped one.
  QJsonObject policy = start.toObject();
  for (const QJsonValue& value : controls) {
    const QJsonObject control = value.toObject();
    // With a start at version 5, controls made at 5, 6 and 7 and the second one dropped, the first
    // leads to version 6. The third expects 7, so it is skipped too and the result stays at 6.
    if (dropped(control) || control.value(QLatin1String("previousVersion")) != policy.value(QLatin1String("version"))) {
      continue;
    }
    try {
      policy = changedGroupPolicy(policy, control.value(QLatin1String("userId")).toString(),
                                  control.value(QLatin1String("action")).toString(),
                                  control.value(QLatin1String("data")).toObject());
    } catch (const ApiException&) {
      // A refused control leaves `policy` untouched, because the throw comes before the
      // assignment, and the replay goes on with the next one.
      continue;
    }
  }
  return policy;
}

}  // namespace veko
