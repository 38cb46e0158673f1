/*
 * Talks to the server about one chat's community and joins its index rows with the decrypted
 * messages. Requests under the community path go through call(), which checks before and after the
 * wait that the account is still the one seen at construction. Publishing runs in a fixed order:
 * check the input against a fresh summary, enter the process-wide map of running publishes, store
 * a pending record, send the message, index it, clear the record. Reading goes the other way: a
 * reply's messages are narrowed to this chat and indexed, then each row gets its checked content
 * or null. Coroutines hold a strong reference to the service across their waits.
 */
#include "app/core/community/community_service.h"

#include "app/core/backend/api.h"
#include "app/core/base/json_count.h"
#include "app/core/base/shared_completion.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"

#include <QHash>
#include <QJsonDocument>
#include <QSet>
#include <cmath>

namespace veko {

namespace {

// The publish running per "chat scope:chat id", shared by every service of the process: two screens of
// one group must not send two records at once, or the second would find the first one's pending state.
QHash<QString, std::shared_ptr<SharedCompletion>>& publishing() {
  // Created on first use and kept until the process ends. An entry is there exactly so long as
  // publish() is between its insert and its finish step; nothing locks the map, so the check and
  // the insert must not be split by a wait.
  static QHash<QString, std::shared_ptr<SharedCompletion>> running;
  return running;
}

// Inputs are compared as JSON texts; Qt keeps object keys sorted, so the order they were written in
// never makes two equal inputs differ.
QByteArray jsonText(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Accepts 50.0 but not 12.5, "50" or null. JSON numbers arrive as doubles, so being whole has to
// be tested by value.
bool isInteger(const QJsonValue& value) {
  if (!value.isDouble()) return false;
  const double number = value.toDouble();
  return std::isfinite(number) && std::trunc(number) == number;
}

// The encrypted message rows of one chat, as the chat encryption made them readable: a server row naming
// another chat's message is not this chat's record whatever that message says, and a row the server
// sent in plain text was never decrypted here, whatever it claims.
QJsonArray messagesOf(const QJsonValue& messages, const QString& chatId) {
  QJsonArray out;
  for (const QJsonValue& value : messages.toArray()) {
    const QJsonObject message = value.toObject();
    if (message.value(QLatin1String("chatId")) == QJsonValue(chatId) &&
        message.value(QLatin1String("encryption")).isObject()) {
      out.append(value);
    }
  }
  return out;
}

}  // namespace

CommunityPageCursor<QString> nextAfterCursor(const QJsonObject& reply) {
  const QJsonValue next = reply.value(QLatin1String("nextAfter"));
  CommunityPageCursor<QString> out;
  if (next.isString()) out.next = next.toString();
  // hasMore is true only together with a cursor, which lets callers dereference next once they
  // have tested hasMore.
  out.hasMore = reply.value(QLatin1String("hasMore")) == QJsonValue(true) && out.next.has_value();
  return out;
}

CommunityPageCursor<qint64> nextBeforeCursor(const QJsonObject& reply) {
  const QJsonValue next = reply.value(QLatin1String("nextBefore"));
  CommunityPageCursor<qint64> out;
  // A cursor sent as text, such as "100", is not read, so that page counts as the last one.
  if (next.isDouble()) out.next = jsonCount(next);
  out.hasMore = reply.value(QLatin1String("hasMore")) == QJsonValue(true) && out.next.has_value();
  return out;
}

CommunityService::CommunityService(std::shared_ptr<Session> session, QString chatId)
    : _session(session), _chatId(std::move(chatId)) {
  // With a null session the weak pointers stay empty, so current() is false and guarded calls fail
  // with kSwitchedText instead of reaching a null pointer.
  if (session) {
    _backend = session->backend();
    _userId = session->userId();
  }
}

bool CommunityService::current() const {
  auto session = _session.lock();
  if (!session || session->disposed()) return false;
  auto backend = _backend.lock();
  // Backends are compared by identity, not by address or settings: a new Backend object counts as
  // a switch even when the same user is signed in.
  return backend && backend == session->backend() && session->userId() == _userId;
}

void CommunityService::guard() const {
  if (!current()) throw ApiException(kSwitchedText, 0);
}

QString CommunityService::_path(const QString& suffix) const {
  // The chat id comes from the server; it stays one path segment whatever it holds.
  return QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/community") + suffix;
}

// The arguments are taken by value because the coroutine outlives the caller's temporaries once it
// waits.
QCoro::Task<QJsonObject> CommunityService::call(QString suffix, QString method, QJsonValue data) {
  // Keeps the service alive until the reply is in, since _summary is written after the wait. This
  // works only for a service owned by a shared_ptr; otherwise the lock gives null and nothing is
  // held.
  auto keep = weak_from_this().lock();
  guard();
  const QString path = _path(suffix);
  QJsonObject reply;
  {
    auto session = _session.lock();
    auto request = session->api(path, method, data);
    // Dropped before the wait so that this coroutine's own reference does not keep a closed
    // session alive for as long as the request takes.
    session.reset();
    reply = co_await request;
  }
  // A reply that arrives after an account switch is discarded here, before it could become the
  // summary or reach the caller.
  guard();
  if (suffix.isEmpty() && method == QLatin1String("GET")) _summary = reply;
  co_return reply;
}

QDateTime CommunityService::now() const {
  auto session = _session.lock();
  // Falls back to the system clock once the session is gone, so this can be called without
  // guard().
  return session ? session->clock().now().toUTC() : QDateTime::currentDateTimeUtc();
}

bool CommunityService::publishing() const {
  auto session = _session.lock();
  if (!session) return false;
  const auto scope = session->chatScope();
  // The member function hides the free function of the same name, hence the full qualification to
  // reach the map.
  return scope && ::veko::publishing().contains(*scope + QLatin1Char(':') + _chatId);
}

QCoro::Task<std::optional<QJsonObject>> CommunityService::pending() {
  auto keep = weak_from_this().lock();
  guard();
  // guard() has just passed with no wait in between, which is why the session is used without a
  // null test. The same order must be kept wherever the lock is taken like this.
  auto session = _session.lock();
  const auto scope = session->chatScope();
  if (!scope) co_return std::nullopt;
  auto store = session->store();
  session.reset();
  const auto stored = co_await store->snapshot(*scope, kPendingKind + _chatId);
  guard();
  // An empty object means none: a pending record is cleared by overwriting it with an empty
  // object, not by deleting the snapshot.
  if (!stored || stored->isEmpty()) co_return std::nullopt;
  co_return stored;
}

QCoro::Task<void> CommunityService::discardPending() {
  auto keep = weak_from_this().lock();
  guard();
  auto session = _session.lock();
  const auto scope = session->chatScope();
  if (!scope) co_return;
  // Clearing the record under a running publish would take away its means of retry: if the index
  // request then failed, the id and clientId of the message already sent would be lost.
  if (::veko::publishing().contains(*scope + QLatin1Char(':') + _chatId)) throw ApiException(kWaitPublishText, 0);
  auto store = session->store();
  session.reset();
  co_await store->saveSnapshot(*scope, kPendingKind + _chatId, QJsonObject());
  guard();
}

QCoro::Task<QJsonObject> CommunityService::publish(QJsonObject input) {
  auto keep = weak_from_this().lock();
  guard();
  // Asked anew instead of using the kept _summary, because rights, depth and capacity may have
  // changed since the screen was opened.
  const QJsonObject summary = co_await call(QString());

  const QString kind = input.value(QLatin1String("kind")).toString();
  // Anything but an explicit true counts as no management right. A department leader may then
  // still publish announcements, events and polls, but not departments.
  if (summary.value(QLatin1String("canManage")) != QJsonValue(true)) {
    const QJsonValue assignment = summary.value(QLatin1String("assignment"));
    const bool leader = assignment.isObject() &&
                        assignment.toObject().value(QLatin1String("role")) == QJsonValue(QLatin1String("leader"));
    if (kind == community_kind::kDepartment || !leader) throw ApiException(kNoRightText, 0);
  }
  const QJsonObject metadata = input.value(QLatin1String("metadata")).toObject();
  const double depth = summary.value(QLatin1String("depth")).toDouble(0);
  const bool dated = kind == community_kind::kEvent || kind == community_kind::kPoll;
  // A missing depth reads as 0, so a summary without it refuses events, polls and departments
  // alike.
  if (dated && depth == 0) throw ApiException(kAdvancedFirstText, 0);
  if (kind == community_kind::kDepartment) {
    const QJsonValue parent = metadata.value(QLatin1String("parentId"));
    const bool hasParent = !parent.isUndefined() && !parent.isNull();
    // A top-level department needs a depth other than 0, one below a parent at least 2. With depth
    // 1, an input with parentId "d1" is refused and the same input without a parent passes.
    if (depth == 0 || (hasParent && depth < 2)) throw ApiException(kDepthText, 0);
  }
  if (kind == community_kind::kEvent) {
    // Without a number for the group's own capacity there is no bound to check the places against.
    const QJsonValue capacity = metadata.value(QLatin1String("capacity"));
    const QJsonValue groupCapacity = summary.value(QLatin1String("capacity"));
    // With a group capacity of 200, the values 0 to 200 pass, while 201, -1, 12.5 and a missing
    // value all fail with the same text.
    if (!isInteger(capacity) || capacity.toDouble() < 0 || !groupCapacity.isDouble() ||
        capacity.toDouble() > groupCapacity.toDouble()) {
      throw ApiException(kCapacityText, 0);
    }
  }
  if (dated) {
    const auto deadline = communityDate(metadata.value(QLatin1String("deadline")));
    // A deadline equal to the present moment is already too late.
    if (!deadline || *deadline <= now()) throw ApiException(kDeadlineText, 0);
    if (kind == community_kind::kEvent) {
      const auto startsAt = communityDate(metadata.value(QLatin1String("startsAt")));
      // The deadline may fall exactly on the start: 18:00 and 18:00 pass, a deadline of 18:01 for
      // a start at 18:00 does not.
      if (!startsAt || *deadline > *startsAt) throw ApiException(kStartText, 0);
    }
  }
  std::optional<QString> scope;
  // Read after the summary request, not before, so that the key and the snapshot belong to the
  // scope in force now.
  if (auto session = _session.lock()) scope = session->chatScope();
  if (!scope) throw ApiException(kNoScopeText, 0);

  const QString key = *scope + QLatin1Char(':') + _chatId;
  // No wait may come between this test and the insert below, or two screens could both pass it.
  // The input checks come earlier, so a refused input leaves no entry behind.
  if (::veko::publishing().contains(key)) throw ApiException(kPublishingText, 0);
  auto running = std::make_shared<SharedCompletion>();
  ::veko::publishing().insert(key, running);
  const auto finish = [key, running](std::exception_ptr error) {
    // Removes only the entry this publish made. It goes before running->finish(), so whatever
    // reacts to the completion already finds the chat free.
    if (::veko::publishing().value(key) == running) ::veko::publishing().remove(key);
    running->finish(error);
  };
  QJsonObject reply;
  try {
    reply = co_await _publish(*scope, input);
  } catch (...) {
    // Both ways out must call finish: an entry left in the map would make every later publish of
    // this chat fail with kPublishingText until the process ends.
    finish(std::current_exception());
    throw;
  }
  finish(nullptr);
  co_return reply;
}

QCoro::Task<QJsonObject> CommunityService::_publish(QString scope, QJsonObject input) {
  auto keep = weak_from_this().lock();
  const auto stored = co_await pending();
  QJsonObject record;
  if (stored) {
    // Only the same input may resume a stored publish. With a changed title, say, the call fails
    // until the old input is published or discardPending() is called, so a half-finished record is
    // never silently replaced.
    if (jsonText(stored->value(QLatin1String("input")).toObject()) != jsonText(input)) {
      throw ApiException(kOtherPendingText, 0);
    }
    record = *stored;
  } else {
    const QJsonValue recordId = input.value(QLatin1String("recordId"));
    // An edit keeps the id of the record it changes; a new record gets its id here, once. Both ids
    // live in the stored record, so a retry sends the same ones and not a second set.
    record.insert(QStringLiteral("id"), recordId.isString() ? recordId.toString() : communityId());
    record.insert(QStringLiteral("clientId"), communityId());
    record.insert(QStringLiteral("input"), input);
  }
  const QString id = record.value(QLatin1String("id")).toString();
  auto session = _session.lock();
  if (!session) throw ApiException(kSwitchedText, 0);
  auto store = session->store();
  // Must complete before the message goes out. If the app stopped after sending with nothing
  // stored, the next attempt would draw new ids and post the record a second time.
  co_await store->saveSnapshot(scope, kPendingKind + _chatId, record);
  guard();

  const QString kind = input.value(QLatin1String("kind")).toString();
  // The content is the whole input plus the id and protocol that decodedCommunityContent() later
  // demands; an id already in the input is overwritten.
  QJsonObject content = input;
  content.insert(QStringLiteral("id"), id);
  content.insert(QStringLiteral("protocol"), kCommunityProtocol);
  QJsonObject message;
  message.insert(QStringLiteral("clientId"), record.value(QLatin1String("clientId")));
  message.insert(QStringLiteral("body"), communityMessageBody(kind, input.value(QLatin1String("title")).toString()));
  message.insert(QStringLiteral("community"), content);
  QJsonObject sent;
  {
    auto sending = session->api(QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/messages"),
                                QStringLiteral("POST"), message);
    session.reset();
    sent = co_await sending;
  }
  guard();

  const QJsonValue recordId = input.value(QLatin1String("recordId"));
  const bool edit = !recordId.isUndefined() && !recordId.isNull();
  QJsonObject row;
  row.insert(QStringLiteral("id"), id);
  row.insert(QStringLiteral("kind"), kind);
  row.insert(QStringLiteral("messageId"), sent.value(QLatin1String("message")).toObject().value(QLatin1String("id")));
  if (edit) {
    // Inserting an undefined value would drop the key from the object, so it is turned into null
    // and the server still receives the field.
    const QJsonValue previous = input.value(QLatin1String("previousMessageId"));
    row.insert(QStringLiteral("previousMessageId"), previous.isUndefined() ? QJsonValue() : previous);
  }
  const QJsonObject metadata = input.value(QLatin1String("metadata")).toObject();
  // The row repeats the metadata as it stands in the encrypted content, because readers compare
  // the two field by field. A poll with options therefore needs a matching optionCount in its
  // metadata, or its content will be refused on reading.
  for (auto it = metadata.begin(); it != metadata.end(); ++it) row.insert(it.key(), it.value());
  // Any input with a recordId goes as PATCH to that department; without one, a department is
  // posted to /departments and every other kind to /records.
  const QString suffix = edit ? QStringLiteral("/departments/") + encodePathSegment(recordId.toString())
                         : kind == community_kind::kDepartment ? QStringLiteral("/departments")
                                                               : QStringLiteral("/records");
  const QJsonObject reply = co_await call(suffix, edit ? QStringLiteral("PATCH") : QStringLiteral("POST"), row);

  // Cleared only after the index request has succeeded. If that request throws, the record stays,
  // and publishing the same input again repeats both steps with the same ids.
  co_await store->saveSnapshot(scope, kPendingKind + _chatId, QJsonObject());
  guard();
  co_return reply;
}

std::optional<QJsonObject> CommunityService::decoded(const QJsonObject& row, const QJsonArray& messages,
                                                     const CommunityLeaders& leaders) {
  // Builds an index of all messages for a single row and takes them as given, without the chat
  // filter of messagesOf(). For a whole list withContent() indexes once.
  return decodedCommunityContent(row, CommunityMessageIndex(messages), leaders);
}

QList<QJsonObject> CommunityService::withContent(const QJsonObject& reply, const QString& key,
                                                 const CommunityLeaders& leaders) const {
  const CommunityMessageIndex messages(messagesOf(reply.value(QLatin1String("messages")), _chatId));
  QList<QJsonObject> out;
  for (const QJsonValue& value : reply.value(key).toArray()) {
    if (!value.isObject()) continue;
    QJsonObject row = value.toObject();
    const auto content = decodedCommunityContent(row, messages, leaders);
    // Replaces whatever the server may have put under "content". A row that fails the check stays
    // in the list with null, so the caller can still show that something is there.
    row.insert(QStringLiteral("content"), content ? QJsonValue(*content) : QJsonValue());
    out << row;
  }
  return out;
}

QCoro::Task<QList<QJsonObject>> CommunityService::recordsWithContent(QJsonObject reply, QString key) {
  auto keep = weak_from_this().lock();
  const CommunityMessageIndex messages(messagesOf(reply.value(QLatin1String("messages")), _chatId));
  bool asked = false;
  for (const QJsonValue& value : reply.value(key).toArray()) {
    // The look-up stops being made once one row needs the leaders; a page of owner and admin
    // records costs no member list request.
    asked = asked || communityLeaderAsked(value.toObject(), messages).has_value();
  }
  CommunityLeaders known;
  if (asked) {
    // Without the member list no member's department record can be checked: those rows stay unread,
    // the rest of the page shows.
    try {
      known = co_await leaders();
    } catch (...) {
      // Ends the call if the failure came with an account switch; any other failure is swallowed
      // and leaves known empty.
      guard();
    }
  }
  QList<QJsonObject> out = withContent(reply, key, known);
  co_return out;
}

// Follows the cursor from page to page and collects the leaders. A failing page throws away what
// was gathered, so the caller gets the whole result or an exception, not a partial map.
QCoro::Task<CommunityLeaders> CommunityService::leaders() {
  auto keep = weak_from_this().lock();
  CommunityLeaders out;
  std::optional<QString> after;
  QSet<QString> seen;
  for (int page = 0; page < kLeaderPages; ++page) {
    QString suffix = QStringLiteral("/members?search=");
    if (after) suffix += QStringLiteral("&after=") + encodeQueryValue(*after);
    const QJsonObject reply = co_await call(suffix);
    for (const QJsonValue& value : reply.value(QLatin1String("items")).toArray()) {
      const QJsonObject member = value.toObject();
      const QJsonValue id = member.value(QLatin1String("id"));
      const QJsonValue department = member.value(QLatin1String("departmentId"));
      if (member.value(QLatin1String("departmentRole")) == QJsonValue(QLatin1String("leader")) && id.isString() &&
          department.isString()) {
        // Creates the set on first use; a department may have several leaders, and a member listed
        // twice counts once.
        out[department.toString()].insert(id.toString());
      }
    }
    const CommunityPageCursor<QString> cursor = nextAfterCursor(reply);
    // A cursor seen before would go round the same pages again.
    if (!cursor.hasMore || seen.contains(*cursor.next)) break;
    // If the server answers with cursors "a", "b", "a", the third reply ends the loop after its
    // items were read.
    seen.insert(*cursor.next);
    after = cursor.next;
  }
  co_return out;
}

QCoro::Task<QList<QJsonObject>> CommunityService::departments() {
  auto keep = weak_from_this().lock();
  const QJsonObject reply = co_await call(QStringLiteral("/departments"));
  QList<QJsonObject> out = departmentRows(reply);
  co_return out;
}

QList<QJsonObject> CommunityService::departmentRows(const QJsonObject& reply) const {
  const CommunityMessageIndex messages(messagesOf(reply.value(QLatin1String("messages")), _chatId));
  QList<QJsonObject> out;
  for (const QJsonValue& value : reply.value(QLatin1String("departments")).toArray()) {
    if (!value.isObject()) continue;
    QJsonObject row = value.toObject();
    QJsonObject checked = row;
    // Only the copy gets the kind the check asks for, so the returned row keeps the server's
    // fields. No leaders are passed because a plain member's department record is refused whoever
    // leads it.
    checked.insert(QStringLiteral("kind"), community_kind::kDepartment);
    const auto content = decodedCommunityContent(checked, messages);
    row.insert(QStringLiteral("content"), content ? QJsonValue(*content) : QJsonValue());
    out << row;
  }
  return out;
}

}  // namespace veko
