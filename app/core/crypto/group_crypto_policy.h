#pragma once
// The admin policy of an encrypted group. The server does not decide who may manage a group: every member
// device replays each signed admin action against the policy it holds, so these functions must give every
// device the same answer. They are pure: no server, no store, no state.

#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

namespace veko {

// The one refusal of every policy check; the reasons are deliberately not told apart.
inline const QString kGroupPolicyRefusedText = QStringLiteral("加密群管理权限验证失败");

// A policy every device can replay: an integer `version`, a text `owner`, a `roles` object whose values
// are "owner", "admin", "member" or null, and, when present, a `silenced` object of texts.
bool isValidGroupPolicy(const QJsonObject& policy);

// The policy as one text: version|owner|invite|post|user:role...|silenced|user:until...
// Only for showing and logging: two policies are compared with samePolicy, because a user id holding
// "|" or ":" could make two different policies print alike.
QString canonicalPolicy(const QJsonObject& policy);

// Whether two policies agree in every field that the canonical text covers (a missing `silenced` equals an
// empty one, a role of null equals no role). An invalid policy equals nothing, not even itself.
bool samePolicy(const QJsonObject& a, const QJsonObject& b);

// Applies one admin action ("invite", "remove", "role", "owner", "silence", "permissions") of `actor` and
// returns the next policy; the input is not changed. Throws ApiException(kGroupPolicyRefusedText, 0) when
// the actor lacks the authority, the data is malformed or the policy is invalid.
QJsonObject changedGroupPolicy(const QJsonObject& policy, const QString& actor, const QString& action,
                               const QJsonObject& data);

// The controls applied within a group's epoch, kept in its record (a group record of the encryption client):
// the policy before the first of them and each one since, in order. At most kEpochControlsKept; past them
// nothing more is noted until the next epoch, and the epoch's policy can no longer be replayed.
inline constexpr int kEpochControlsKept = 1000;
void noteEpochControl(QJsonObject& group, const QJsonObject& before, const QString& deviceId, const QString& actor,
                      const QString& action, const QJsonObject& data);
void forgetEpochControls(QJsonObject& group);
// The group's policy with its epoch's controls replayed without those whose signing device is among `removed`
// and that were made at `committedVersion` or later: the version of the policy a commit taking those devices
// out was made at, so that they were signed after the removal as the committer saw the log. None when no
// such control was applied, or when the epoch's controls were not all kept.
std::optional<QJsonObject> policyWithout(const QJsonObject& group, qint64 committedVersion,
                                         const QSet<QString>& removed);

}  // namespace veko
