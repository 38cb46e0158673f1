/*
 * Decides whether a row the server lists and the decrypted group message it points to tell the
 * same record, and makes the labels, ids and dates such records use. A reply's messages first go
 * into a CommunityMessageIndex; decodedCommunityContent() looks up the row's messageId there and
 * compares shape, identity, author and index fields in turn, and the first mismatch ends in
 * nullopt. Fields are normalised before comparing, so null and missing, or two spellings of one
 * instant, are no mismatch. For a plain member's record the result depends on the leaders map, and
 * communityLeaderAsked() tells beforehand whether that map is needed.
 */
#include "app/core/community/community_record.h"

#include "app/core/base/json_count.h"

#include <QRandomGenerator>
#include <QVariant>
#include <cmath>

namespace veko {

namespace {

const QString kOwner = QStringLiteral("owner");
const QString kAdmin = QStringLiteral("admin");
const QString kMember = QStringLiteral("member");

// A department or parent id as the index compares it: missing and null are the same "none".
QJsonValue idField(const QJsonValue& value) { return value.isUndefined() ? QJsonValue() : value; }

// A count as the index compares it: missing and null are 0; anything else must be an integer.
std::optional<qint64> countField(const QJsonValue& value) {
  if (value.isUndefined() || value.isNull()) return 0;
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // Beyond 2^53 a double is no exact count, and beyond the 64-bit range it has no integer at all.
  if (!std::isfinite(number) || std::trunc(number) != number || std::abs(number) > kJsonCountLimit) {
    // Rejecting here keeps the cast below defined: 12.0 becomes 12, while 12.5 or 1e300 gives
    // none, which the callers treat as a mismatch and not as 0.
    return std::nullopt;
  }
  return qint64(number);
}

// Compares the parsed instants, not the texts: "2030-01-01T10:00:00+08:00" and
// "2030-01-01T02:00:00Z" are equal. Two values that give no date are equal as well, so null
// matches a missing field, but a date on one side only is a mismatch.
bool sameInstant(const QJsonValue& a, const QJsonValue& b) {
  const auto left = communityDate(a);
  const auto right = communityDate(b);
  if (!left || !right) return !left && !right;
  return *left == *right;
}

// Who may have written this record, by the role the device noted for the sender when it took the message
// in. A leader is a plain member of the group; only a record aimed at a department they lead can be theirs.
bool senderMayPublish(const QJsonObject& message, const QString& kind, const QJsonObject& metadata,
                      const CommunityLeaders& leaders) {
  const QJsonValue role = message.value(QLatin1String("senderRole"));
  if (role == QJsonValue(kOwner) || role == QJsonValue(kAdmin)) return true;
  if (role != QJsonValue(kMember)) return false;
  // Departments are left out on purpose of the rule: a plain member can never be the author of a
  // department record, even for a department they lead.
  if (kind != community_kind::kAnnouncement && kind != community_kind::kEvent && kind != community_kind::kPoll) {
    return false;
  }
  const QJsonValue department = metadata.value(QLatin1String("departmentId"));
  const QJsonValue sender = message.value(QLatin1String("senderId"));
  if (!department.isString() || department.toString().isEmpty() || !sender.isString()) return false;
  // An unknown department yields an empty set, so with the default empty leaders map every plain
  // member's record is refused.
  return leaders.value(department.toString()).contains(sender.toString());
}

}  // namespace

QString communityKindLabel(const QString& kind) {
  if (kind == community_kind::kEvent) return QStringLiteral("活动");
  if (kind == community_kind::kPoll) return QStringLiteral("投票");
  if (kind == community_kind::kDepartment) return QStringLiteral("部门");
  return QStringLiteral("群公告");
}

// The fallback differs from communityKindLabel(): an unknown kind is labelled as an event here and
// as an announcement there. Events have no branch of their own and rely on that last line.
QString communityBodyLabel(const QString& kind) {
  if (kind == community_kind::kDepartment) return QStringLiteral("部门");
  if (kind == community_kind::kAnnouncement) return QStringLiteral("群公告");
  if (kind == community_kind::kPoll) return QStringLiteral("投票");
  return QStringLiteral("群活动");
}

QString communityMessageBody(const QString& kind, const QString& title) {
  // For kind "poll" and title "Lunch" this gives "[投票] Lunch".
  return QLatin1Char('[') + communityBodyLabel(kind) + QStringLiteral("] ") + title;
}

QString communityId() {
  QString out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    const quint32 byte = QRandomGenerator::system()->bounded(256u);
    // Padding keeps two digits per byte: 10 is written "0a", not "a". Without it the length would
    // vary and different byte sequences could give the same text.
    out += QString::number(byte, 16).rightJustified(2, QLatin1Char('0'));
  }
  return out;
}

std::optional<QDateTime> communityDate(const QJsonValue& value) {
  if (!value.isString()) return std::nullopt;
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  // The second attempt catches ISO texts the millisecond format does not accept. The result is
  // turned into UTC so that callers can compare instants whatever offset the text carried.
  if (!parsed.isValid()) parsed = QDateTime::fromString(text, Qt::ISODate);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toUTC();
}

CommunityMessageIndex::CommunityMessageIndex(const QJsonArray& messages) {
  _byId.reserve(messages.size());
  for (const QJsonValue& value : messages) {
    const QJsonObject message = value.toObject();
    const QJsonValue id = message.value(QLatin1String("id"));
    // An entry that is no object turns into an empty one, has no string id and is skipped here
    // too.
    if (!id.isString() || _byId.contains(id.toString())) continue;
    _byId.insert(id.toString(), message);
  }
}

const QJsonObject* CommunityMessageIndex::find(const QString& id) const {
  const auto it = _byId.constFind(id);
  // The pointer refers into the hash of this index, so it must not be used after the index is
  // gone; nullptr means that no message has this id.
  return it == _byId.constEnd() ? nullptr : &it.value();
}

// Mirrors the department test of senderMayPublish() without looking at kind, decryption or the
// rest of the content. It may therefore name a department for a row that is refused later, which
// costs a needless member list request but never lets a record through. Keep both in step: a
// member's record that is missed here would be checked against an empty leaders map.
std::optional<QString> communityLeaderAsked(const QJsonObject& row, const CommunityMessageIndex& messages) {
  const QJsonValue messageId = row.value(QLatin1String("messageId"));
  if (!messageId.isString()) return std::nullopt;
  const QJsonObject* message = messages.find(messageId.toString());
  if (!message || message->value(QLatin1String("senderRole")) != QJsonValue(kMember)) return std::nullopt;
  const QJsonValue department = message->value(QLatin1String("community"))
                                    .toObject()
                                    .value(QLatin1String("metadata"))
                                    .toObject()
                                    .value(QLatin1String("departmentId"));
  if (!department.isString() || department.toString().isEmpty()) return std::nullopt;
  return department.toString();
}

std::optional<QJsonObject> decodedCommunityContent(const QJsonObject& row, const CommunityMessageIndex& messages,
                                                   const CommunityLeaders& leaders) {
  const QJsonValue messageId = row.value(QLatin1String("messageId"));
  if (!messageId.isString()) return std::nullopt;
  const QJsonObject* message = messages.find(messageId.toString());
  // Only the boolean true counts as decrypted; a missing flag, 1 or "true" leaves the row without
  // content.
  if (!message || message->value(QLatin1String("decrypted")) != QJsonValue(true)) return std::nullopt;
  const QJsonValue community = message->value(QLatin1String("community"));
  if (!community.isObject()) return std::nullopt;
  const QJsonObject content = community.toObject();

  // Shape.
  if (!content.value(QLatin1String("title")).isString() || !content.value(QLatin1String("body")).isString() ||
      !content.value(QLatin1String("metadata")).isObject() || !content.value(QLatin1String("options")).isArray() ||
      content.value(QLatin1String("protocol")) != QJsonValue(kCommunityProtocol)) {
    return std::nullopt;
  }
  const QJsonArray options = content.value(QLatin1String("options")).toArray();
  // The limit and the text check hold for every kind, so callers may show options as strings
  // without testing them again.
  if (options.size() > kCommunityMaxOptions) return std::nullopt;
  for (const QJsonValue& option : options) {
    if (!option.isString()) return std::nullopt;
  }
  const QJsonObject metadata = content.value(QLatin1String("metadata")).toObject();

  // Identity.
  const QJsonValue id = row.value(QLatin1String("id"));
  const QJsonValue kind = row.value(QLatin1String("kind"));
  // The content carries its own id and kind, so a row cannot borrow the readable message of
  // another record by naming its messageId.
  if (!id.isString() || content.value(QLatin1String("id")) != id) return std::nullopt;
  if (!kind.isString() || content.value(QLatin1String("kind")) != kind) return std::nullopt;

  // Author: the sender the signature established, who must also have had the right to publish.
  const QJsonValue createdBy = row.value(QLatin1String("createdBy"));
  // A row that names no creator skips only this comparison; the sender's right to publish is still
  // checked below.
  if (!createdBy.isNull() && !createdBy.isUndefined() && message->value(QLatin1String("senderId")) != createdBy) {
    return std::nullopt;
  }
  if (!senderMayPublish(*message, kind.toString(), metadata, leaders)) return std::nullopt;

  if (kind.toString() == community_kind::kPoll) {
    // A poll is checked even when its row lacks optionCount: the missing field counts as 0, so a
    // poll with 3 options passes only if the row says 3.
    const auto count = countField(row.value(QLatin1String("optionCount")));
    if (!count || *count != options.size()) return std::nullopt;
  }

  // Index fields: a server that lists a null where the record has none means the same thing.
  for (const char* key : {"departmentId", "parentId"}) {
    // A field the row leaves out is not compared, while an explicit null is: a row with
    // departmentId null does not match metadata with departmentId "d1".
    if (!row.contains(QLatin1String(key))) continue;
    if (idField(metadata.value(QLatin1String(key))) != idField(row.value(QLatin1String(key)))) return std::nullopt;
  }
  for (const char* key : {"capacity", "optionCount"}) {
    if (!row.contains(QLatin1String(key))) continue;
    const auto mine = countField(metadata.value(QLatin1String(key)));
    const auto indexed = countField(row.value(QLatin1String(key)));
    // An unreadable count on either side is a mismatch, even if both sides hold the same bad
    // value. For a poll whose row says 3, the metadata must say 3 too, since a missing count there
    // reads as 0.
    if (!mine || !indexed || *mine != *indexed) return std::nullopt;
  }
  for (const char* key : {"deadline", "startsAt"}) {
    if (!row.contains(QLatin1String(key))) continue;
    if (!sameInstant(metadata.value(QLatin1String(key)), row.value(QLatin1String(key)))) return std::nullopt;
  }
  return content;
}

}  // namespace veko
