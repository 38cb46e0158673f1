// The record check (an index row against the decrypted message it names) and the publish protocol of
// one device: its refusals at their boundaries, the pending publish and its retry, the account guard.
// The chat encryption is recorded here; the relay tests run the same protocol end to end.
#include "app/core/base/json_count.h"
#include "app/core/community/community_service.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>
#include <QRegularExpression>

namespace veko::test {
namespace {

// The record map as it stands inside a decrypted message. Its id r1 and the kind are what `row`
// repeats, and `message` wraps it, so with the defaults the three agree and a case has to break
// only the point it is about.
QJsonObject content(const QString& kind, QJsonObject metadata = {}, QJsonArray options = {}) {
  return QJsonObject{{"id", "r1"},
                     {"kind", kind},
                     {"title", "T"},
                     {"body", "B"},
                     {"options", options},
                     {"metadata", metadata},
                     {"protocol", kCommunityProtocol}};
}
// The chat message m1 around a record. Role and sender belong to this envelope and not to the
// record map, so a case can vary who sent a record without touching what it says.
QJsonObject message(const QJsonObject& community, const QString& role = "owner", const QString& sender = "u1") {
  return QJsonObject{{"id", "m1"},
                     {"chatId", "c1"},
                     {"senderId", sender},
                     {"senderRole", role},
                     {"decrypted", true},
                     {"community", community},
                     {"encryption", QJsonObject{{"ciphertext", "x"}}}};
}
// The index row for message m1. It names the record, its kind and its author but carries no title
// or body; those can only come from the message.
QJsonObject row(const QString& kind, QJsonObject extra = {}) {
  QJsonObject out{{"id", "r1"}, {"kind", kind}, {"messageId", "m1"}, {"createdBy", "u1"}};
  // insert replaces a key that is already there, so an extra such as {"messageId", "m2"} overrides
  // the m1 above instead of standing beside it.
  for (auto it = extra.begin(); it != extra.end(); ++it) out.insert(it.key(), it.value());
  return out;
}

// Each case hands `decoded` one row, the messages to look in and the leaders of the departments.
// The result holds the content only if message, row and the sender's right to publish all fit
// together.
TEST(CommunityRecord, DecodedAcceptsOnlyAMessageThatAgreesWithItsRow) {
  const QJsonArray twoOptions{"a", "b"};
  QJsonArray eleven;
  // The entries are the texts "0" to "10", so it is their number and not their type that makes
  // this list unacceptable.
  for (int i = 0; i < 11; ++i) eleven.append(QString::number(i));
  const QJsonObject announcement = content("announcement");
  // The object is taken by value, so the shared `announcement` stays whole for the cases after it.
  const auto without = [](QJsonObject object, const QString& key) {
    object.remove(key);
    return object;
  };
  // Where it is applied decides what changes: with(message(x), ...) alters the envelope,
  // message(with(x, ...)) alters the record map inside it.
  const auto with = [](QJsonObject object, const QString& key, const QJsonValue& value) {
    object.insert(key, value);
    return object;
  };
  // `messages` is a list because the row's message is looked up in it by id; `readable` says
  // whether a content is expected back.
  struct Case {
    const char* name;
    QJsonObject row;
    QJsonArray messages;
    bool readable;
  };
  // Values are compared by meaning. 10:00 at +02:00 and 08:00Z are one instant and agree; "soon"
  // and "?" agree as both are no date, but "soon" against a real date does not. A null in the row
  // matches a key the record lacks, and a null author is not held against an owner's message.
  // Agreement alone is not enough: 1e300 on both sides is refused as a capacity. A plain member is
  // accepted only for a department they lead, and not for a department record itself.
  const QList<Case> cases{
      {"plain announcement", row("announcement"), {message(announcement)}, true},
      {"no such message", row("announcement", {{"messageId", "m2"}}), {message(announcement)}, false},
      {"not decrypted", row("announcement"), {with(message(announcement), "decrypted", false)}, false},
      {"no record map", row("announcement"), {without(message(announcement), "community")}, false},
      {"title not text", row("announcement"), {message(with(announcement, "title", 5))}, false},
      {"body missing", row("announcement"), {message(without(announcement, "body"))}, false},
      {"metadata not a map", row("announcement"), {message(with(announcement, "metadata", "x"))}, false},
      {"eleven options", row("announcement"), {message(with(announcement, "options", eleven))}, false},
      {"option not text", row("announcement"), {message(with(announcement, "options", QJsonArray{"a", 1}))}, false},
      {"other protocol", row("announcement"), {message(with(announcement, "protocol", "v2"))}, false},
      {"other id", row("announcement", {{"id", "r2"}}), {message(announcement)}, false},
      {"other kind", row("event"), {message(announcement)}, false},
      {"other author", row("announcement", {{"createdBy", "u2"}}), {message(announcement)}, false},
      {"no author named", row("announcement", {{"createdBy", QJsonValue()}}), {message(announcement)}, true},
      {"admin", row("announcement"), {message(announcement, "admin")}, true},
      {"member to everybody", row("announcement"), {message(announcement, "member")}, false},
      {"member without role noted", row("announcement"), {without(message(announcement), "senderRole")}, false},
      {"leader to their department",
       row("announcement", {{"departmentId", "d1"}}),
       {message(content("announcement", {{"departmentId", "d1"}}), "member")},
       true},
      {"member to a department another leads",
       row("announcement", {{"departmentId", "d1"}, {"createdBy", "u2"}}),
       {message(content("announcement", {{"departmentId", "d1"}}), "member", "u2")},
       false},
      {"leader to another department",
       row("event", {{"departmentId", "d2"}}),
       {message(content("event", {{"departmentId", "d2"}}), "member")},
       false},
      {"member to no such department",
       row("poll", {{"departmentId", "d9"}}),
       {message(content("poll", {{"departmentId", "d9"}}), "member")},
       false},
      {"capacity beyond any count",
       row("event", {{"capacity", 1e300}}),
       {message(content("event", {{"capacity", 1e300}}))},
       false},
      {"leader's department",
       row("department"),
       {message(content("department", {{"departmentId", "d1"}}), "member")},
       false},
      {"poll options counted",
       row("poll", {{"optionCount", 2}}),
       {message(content("poll", {{"optionCount", 2}}, twoOptions))},
       true},
      {"poll options differ",
       row("poll", {{"optionCount", 3}}),
       {message(content("poll", {{"optionCount", 3}}, twoOptions))},
       false},
      {"null index fields",
       row("announcement", {{"departmentId", QJsonValue()}, {"capacity", QJsonValue()}}),
       {message(announcement)},
       true},
      {"department differs",
       row("announcement", {{"departmentId", "d2"}}),
       {message(content("announcement", {{"departmentId", "d1"}}))},
       false},
      {"capacity differs", row("event", {{"capacity", 6}}), {message(content("event", {{"capacity", 5}}))}, false},
      {"same instant in two zones",
       row("event", {{"deadline", "2026-03-01T10:00:00+02:00"}}),
       {message(content("event", {{"deadline", "2026-03-01T08:00:00.000Z"}}))},
       true},
      {"deadline differs",
       row("event", {{"deadline", "2026-03-01T10:00:00Z"}}),
       {message(content("event", {{"deadline", "2026-03-01T08:00:00Z"}}))},
       false},
      {"both dates unreadable",
       row("event", {{"startsAt", "soon"}}),
       {message(content("event", {{"startsAt", "?"}}))},
       true},
      {"one date unreadable",
       row("event", {{"startsAt", "soon"}}),
       {message(content("event", {{"startsAt", "2026-03-01T08:00:00Z"}}))},
       false},
      {"first of one id wins",
       row("announcement"),
       {with(message(announcement), "decrypted", false), message(announcement)},
       false},
  };
  // u1 leads d1; d2 is led by nobody here, d9 does not exist.
  const CommunityLeaders leaders{{"d1", {"u1"}}, {"d2", {"u3"}}};
  // The checks below are EXPECTs, so one failing case does not hide the rest; the name tells which
  // one it was.
  for (const Case& c : cases) {
    const auto decoded = CommunityService::decoded(c.row, c.messages, leaders);
    EXPECT_EQ(decoded.has_value(), c.readable) << c.name;
    // An unreadable case leaves the optional empty, so it must be tested before its title is read.
    if (decoded) {
      EXPECT_EQ(decoded->value("title"), QJsonValue("T")) << c.name;
    }
  }
}

// An id is 32 lowercase hex digits and new on each call. The body is the text a record shows as a
// chat message: a bracketed prefix for its kind, then the title.
TEST(CommunityRecord, IdsLabelsAndBodies) {
  const QString id = communityId();
  // Without the anchors a longer string would pass as soon as 32 hex digits stood somewhere in it.
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("[0-9a-f]{32}")).match(id).hasMatch())
      << id.toStdString();
  EXPECT_NE(id, communityId());
  EXPECT_EQ(communityMessageBody("announcement", "T"), "[群公告] T");
  EXPECT_EQ(communityMessageBody("event", "T"), "[群活动] T");
  EXPECT_EQ(communityMessageBody("poll", "T"), "[投票] T");
  EXPECT_EQ(communityMessageBody("department", "T"), "[部门] T");
  // The label is not always the text in the brackets: an event is labelled 活动 but its message body
  // starts with 群活动.
  EXPECT_EQ(communityKindLabel("event"), "活动");
}

// One signed-in device against a scripted server. The summary a test sets decides what the account
// may publish, the two POST routes take the index row, and the recorded crypto calls show what
// went to the chat.
class CommunityPublish : public SessionTest {
 protected:
  // The account is signed in before the service is made, because a service stays tied to the
  // account it was made under; the test with u2 below depends on that.
  void SetUp() override {
    signIn("u1");
    setSummary({{"canManage", true}, {"depth", 2}, {"capacity", 50}});
    // The reply echoes the request as "item", so what `publish` returns is the very row the device
    // sent to the index.
    server.route("POST", "/chats/c1/community/records", [](const TestRequest& request) {
      return TestResponse::json(QJsonObject{{"item", request.json()}});
    });
    server.route("POST", "/chats/c1/community/departments", [](const TestRequest& request) {
      return TestResponse::json(QJsonObject{{"item", request.json()}});
    });
    service = std::make_shared<CommunityService>(session, "c1");
  }
  // Setting the route again replaces the earlier reply, so one service can meet a different
  // summary at each publish.
  void setSummary(const QJsonObject& summary) {
    server.route("GET", "/chats/c1/community", TestResponse::json(summary));
  }
  // Counted from the test clock, not the real one; a negative number gives a past moment. This ISO
  // format carries whole seconds only, so one second is the smallest step to try.
  QString at(qint64 seconds) const { return clock.now().addSecs(seconds).toString(Qt::ISODate); }
  // Returns the refusal's text, or an empty string once the record is published. Only ApiException
  // is caught; another exception still fails the test.
  QString publishFailure(const QJsonObject& input) {
    try {
      await(service->publish(input));
    } catch (const ApiException& e) {
      return e.message();
    }
    return QString();
  }
  // Adds up over every recorder in `cryptos`, not just the newest, so a send made under an earlier
  // sign-in is counted too.
  int sends() const {
    int count = 0;
    for (const auto& made : cryptos) {
      // The comparison adds 1 for a send and 0 for another operation.
      for (const auto& call : made->calls) count += call.op == "send";
    }
    return count;
  }
  // The payloads behind `sends`, in the order they were recorded, so first() and at(1) can be read
  // as first try and retry.
  QList<QJsonObject> sent() const {
    QList<QJsonObject> out;
    for (const auto& made : cryptos) {
      for (const auto& call : made->calls) {
        if (call.op == "send") out << call.data;
      }
    }
    return out;
  }
  std::shared_ptr<CommunityService> service;
};

// A refusal must come before anything is sent: each refused case leaves the send count and the
// pending publish as they were, each accepted one sends exactly one message.
TEST_F(CommunityPublish, RefusalsAtTheirBoundariesSendNothing) {
  const QJsonObject manager{{"canManage", true}, {"depth", 2}, {"capacity", 50}};
  // Leads d1 without managing the group: an announcement to d1 goes out, a department record does
  // not.
  QJsonObject leader{{"canManage", false},
                     {"depth", 1},
                     {"capacity", 50},
                     {"assignment", QJsonObject{{"role", "leader"}, {"departmentId", "d1"}}}};
  QJsonObject plain = leader;
  // Differs from `leader` in the role alone, so belonging to d1 is shown not to be enough.
  plain.insert("assignment", QJsonObject{{"role", "member"}, {"departmentId", "d1"}});
  QJsonObject shallow = manager;
  // A null depth allows neither events nor departments, and the two are refused with different
  // texts.
  shallow.insert("depth", QJsonValue());
  QJsonObject oneLevel = manager;
  // Depth 1 allows top departments only; one with a parentId needs depth 2.
  oneLevel.insert("depth", 1);
  QJsonObject unbounded = manager;
  // Without the group's own capacity there is no bound to check against, so even an event with
  // capacity 0 is refused.
  unbounded.remove("capacity");
  const auto event = [&](QJsonValue capacity, QString deadline, QJsonValue startsAt) {
    QJsonObject metadata{{"departmentId", QJsonValue()}, {"deadline", deadline}, {"capacity", capacity}};
    // A default QJsonValue is null, not undefined, so the "no start" case really sends startsAt as
    // null.
    if (!startsAt.isUndefined()) metadata.insert("startsAt", startsAt);
    return QJsonObject{
        {"kind", "event"}, {"title", "E"}, {"body", ""}, {"options", QJsonArray()}, {"metadata", metadata}};
  };
  const auto record = [](const QString& kind, QJsonObject metadata = {}) {
    return QJsonObject{{"kind", kind}, {"title", "T"}, {"body", ""}, {"options", QJsonArray()}, {"metadata", metadata}};
  };
  struct Case {
    const char* name;
    QJsonObject summary;
    QJsonObject input;
    QString failure;  // empty: published
  };
  // One day ahead of the test clock. Most event cases use it as deadline and as start, which also
  // shows that a start equal to the deadline is allowed.
  const QString day = at(86400);
  // The bounds are tried on both sides. Of 50 places, 50 and 0 pass while 51 and -1 do not. A
  // deadline has to lie after the present, so at(0) is refused and at(1) passes. A start may equal
  // the deadline but not precede it: one hour ahead is too early for a deadline a day ahead.
  const QList<Case> cases{
      {"member announcement", plain, record("announcement"), CommunityService::kNoRightText},
      {"leader announcement", leader, record("announcement", {{"departmentId", "d1"}}), ""},
      {"leader department", leader, record("department"), CommunityService::kNoRightText},
      {"event without depth", shallow, event(10, day, day), CommunityService::kAdvancedFirstText},
      {"department without depth", shallow, record("department"), CommunityService::kDepthText},
      {"sub-department at depth 1", oneLevel, record("department", {{"parentId", "d1"}}), CommunityService::kDepthText},
      {"top department at depth 1", oneLevel, record("department", {{"parentId", QJsonValue()}}), ""},
      {"sub-department at depth 2", manager, record("department", {{"parentId", "d1"}}), ""},
      {"capacity of the group", manager, event(50, day, day), ""},
      {"capacity 0", manager, event(0, day, day), ""},
      {"capacity above the group", manager, event(51, day, day), CommunityService::kCapacityText},
      {"negative capacity", manager, event(-1, day, day), CommunityService::kCapacityText},
      {"fractional capacity", manager, event(1.5, day, day), CommunityService::kCapacityText},
      {"capacity as text", manager, event("5", day, day), CommunityService::kCapacityText},
      {"no capacity", manager, event(QJsonValue(), day, day), CommunityService::kCapacityText},
      {"group without a capacity", unbounded, event(0, day, day), CommunityService::kCapacityText},
      {"deadline now", manager, event(1, at(0), day), CommunityService::kDeadlineText},
      {"deadline a second ahead", manager, event(1, at(1), at(1)), ""},
      // 10:30 on a clock two hours ahead of UTC is 08:30 UTC, half an hour before the test clock's 09:00.
      {"deadline in another zone, past", manager, event(1, "2026-01-01T10:30:00+02:00", day),
       CommunityService::kDeadlineText},
      {"deadline unreadable", manager, event(1, "tomorrow", day), CommunityService::kDeadlineText},
      {"start before deadline", manager, event(1, day, at(3600)), CommunityService::kStartText},
      {"no start", manager, event(1, day, QJsonValue()), CommunityService::kStartText},
      {"poll deadline past", manager, record("poll", {{"deadline", at(-60)}, {"optionCount", 2}}),
       CommunityService::kDeadlineText},
  };
  for (const Case& c : cases) {
    setSummary(c.summary);
    // All cases share one fixture and the recorded sends pile up, so only the difference counts.
    const int before = sends();
    EXPECT_EQ(publishFailure(c.input), c.failure) << c.name;
    EXPECT_EQ(sends() - before, c.failure.isEmpty() ? 1 : 0) << c.name;
    // Holds for published and refused cases alike. A publish left pending here would make the next
    // case fail for that reason instead of its own.
    EXPECT_FALSE(await(service->pending()).has_value()) << c.name;
  }
}

// Follows one input through both steps: the message carries the whole record, the index row only
// what the server needs to list it.
TEST_F(CommunityPublish, SendsTheRecordThenItsIndexRow) {
  const QJsonObject input{{"kind", "announcement"},
                          {"title", "Hello"},
                          {"body", "World"},
                          {"options", QJsonArray()},
                          {"metadata", QJsonObject{{"departmentId", QJsonValue()}}}};
  const QJsonObject item = await(service->publish(input)).value("item").toObject();
  ASSERT_EQ(sent().size(), 1);
  const QJsonObject message = sent().first();
  EXPECT_EQ(message.value("body"), QJsonValue("[群公告] Hello"));
  // The encrypted record is the input plus two keys the device adds, the record id and the
  // protocol.
  QJsonObject expectedContent = input;
  expectedContent.insert("id", item.value("id"));
  expectedContent.insert("protocol", kCommunityProtocol);
  EXPECT_EQ(message.value("community").toObject(), expectedContent);
  // The metadata lies flat in the row beside id, kind and the new message's id. Title and body are
  // absent, so the server does not get them in the clear.
  EXPECT_EQ(
      item,
      (QJsonObject{
          {"id", item.value("id")}, {"kind", "announcement"}, {"messageId", "m-new"}, {"departmentId", QJsonValue()}}));
  // Message and record have separate ids; a retry has to repeat both.
  EXPECT_NE(message.value("clientId"), item.value("id"));
}

// The server kept the message but not the index row: the same input goes out again with the same ids,
// whatever order its keys were written in; another input waits until it is retried or discarded.
TEST_F(CommunityPublish, PendingPublishIsRetriedWithItsOwnIdsOrDiscarded) {
  // The message is sent before the index is asked, so this 503 strikes when the chat already has
  // the record.
  server.route("POST", "/chats/c1/community/records", TestResponse::json({{"error", "busy"}}, 503));
  const QJsonObject input{{"kind", "announcement"},
                          {"title", "Hello"},
                          {"body", ""},
                          {"options", QJsonArray()},
                          {"metadata", QJsonObject{{"departmentId", QJsonValue()}}}};
  EXPECT_FALSE(publishFailure(input).isEmpty());
  const auto pending = await(service->pending());
  // The ids in it are compared further down, so the test cannot go on without it.
  ASSERT_TRUE(pending.has_value());

  QJsonObject otherNulls = input;
  // An empty metadata map is not the same input as one with departmentId null, although a row
  // check treats absent and null alike. The pending comparison is on the input as given.
  otherNulls.insert("metadata", QJsonObject());
  EXPECT_EQ(publishFailure(otherNulls), CommunityService::kOtherPendingText);
  // Still the one message of the first try: the other input was turned away before it was sent.
  EXPECT_EQ(sends(), 1);

  server.route("POST", "/chats/c1/community/records", [](const TestRequest& request) {
    return TestResponse::json(QJsonObject{{"item", request.json()}});
  });
  QJsonObject reordered;
  // The five keys go in backwards, with the same values.
  for (const char* key : {"metadata", "options", "body", "title", "kind"}) reordered.insert(key, input.value(key));
  EXPECT_EQ(publishFailure(reordered), QString());
  ASSERT_EQ(sent().size(), 2);
  // The same clientId is what lets the chat recognise the second send as a repeat of the first.
  EXPECT_EQ(sent().at(0).value("clientId"), sent().at(1).value("clientId"));
  // The row of the retry carries the record id kept since the failed try, not a fresh one.
  EXPECT_EQ(server.last("POST", "/chats/c1/community/records")->json().value("id"), pending->value("id"));
  EXPECT_FALSE(await(service->pending()).has_value());

  // A discarded publish lets another input through.
  server.route("POST", "/chats/c1/community/records", TestResponse::json({{"error", "busy"}}, 503));
  EXPECT_FALSE(publishFailure(input).isEmpty());
  await(service->discardPending());
  EXPECT_FALSE(await(service->pending()).has_value());
  // "busy" is the server's own error text, so this input got as far as the index; with the old
  // publish still pending it would have met kOtherPendingText.
  EXPECT_EQ(publishFailure(otherNulls), "busy");
}

// An input with a recordId edits that department by PATCH instead of creating one. The id is a
// single path segment, so its slashes must be escaped: a/../b becomes a%2F..%2Fb and cannot climb
// to another path.
TEST_F(CommunityPublish, EditedDepartmentGoesToItsOwnEncodedPath) {
  server.route("PATCH", "/chats/c1/community/departments/a%2F..%2Fb", [](const TestRequest& request) {
    return TestResponse::json(QJsonObject{{"item", request.json()}});
  });
  const QJsonObject input{{"recordId", "a/../b"},
                          {"previousMessageId", "m0"},
                          {"kind", "department"},
                          {"title", "Ops"},
                          {"body", ""},
                          {"options", QJsonArray()},
                          {"metadata", QJsonObject{{"parentId", QJsonValue()}}}};
  const QJsonObject item = await(service->publish(input)).value("item").toObject();
  // The recordId comes back as the row's id, and no new id is made. The row names both the message
  // that now holds the content, m-new, and the one it replaces, m0.
  EXPECT_EQ(item, (QJsonObject{{"id", "a/../b"},
                               {"kind", "department"},
                               {"messageId", "m-new"},
                               {"previousMessageId", "m0"},
                               {"parentId", QJsonValue()}}));
}

// The service was made for u1. Once the session belongs to u2 it refuses, so nothing is published
// under the wrong account.
TEST_F(CommunityPublish, AnotherAccountOrNoDeviceScopeRefuses) {
  signIn("u2");
  EXPECT_EQ(publishFailure(QJsonObject{{"kind", "announcement"}, {"title", "T"}}), CommunityService::kSwitchedText);
  // The guard throws at the call itself; there is nothing to await.
  EXPECT_THROW(service->guard(), ApiException);

  // An account without an id gives the device no scope to keep a pending publish under. A new
  // service is needed, as the old one would still refuse because of the switched account.
  SessionProbe::signIn(*session, session->backend(), QJsonObject{{"name", "no id"}});
  service = std::make_shared<CommunityService>(session, "c1");
  EXPECT_EQ(publishFailure(QJsonObject{{"kind", "announcement"}, {"title", "T"}}), CommunityService::kNoScopeText);
  // Asking for the pending publish without a scope finds nothing instead of throwing.
  EXPECT_FALSE(await(service->pending()).has_value());
  EXPECT_EQ(sends(), 0);
}

// A list goes on only with a cursor of its kind to ask for the next page; "more" alone would bring the
// first page again.
TEST(CommunityPageCursorTest, MoreOnlyWithACursorOfItsKind) {
  // The expected result for both cursor kinds read from one reply: `after` takes only text,
  // `before` only a number.
  struct Case {
    QJsonObject reply;
    std::optional<QString> after;
    std::optional<qint64> before;
    bool saysMore;  // the reply's own hasMore, which counts only with a cursor
  };
  // Types are not converted: 7 is no `after` cursor, "41" no `before` cursor, and hasMore "true"
  // does not count as true. An empty text and 0 are cursors all the same. 1e300 is cut down to
  // kJsonCountLimit, and since that reply has no nextAfter, only its `before` list goes on.
  const QList<Case> cases = {
      {{{"hasMore", true}, {"nextAfter", "m9"}, {"nextBefore", 41}}, "m9", 41, true},
      {{{"hasMore", false}, {"nextAfter", "m9"}, {"nextBefore", 41}}, "m9", 41, false},
      {{{"hasMore", true}}, std::nullopt, std::nullopt, true},
      {{{"hasMore", true}, {"nextAfter", 7}, {"nextBefore", "41"}}, std::nullopt, std::nullopt, true},
      {{{"hasMore", "true"}, {"nextAfter", ""}, {"nextBefore", 0}}, "", 0, false},
      {{{"hasMore", true}, {"nextBefore", 1e300}}, std::nullopt, qint64(kJsonCountLimit), true},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the reply itself is printed when one fails.
    const QString shown = QString::fromUtf8(QJsonDocument(c.reply).toJson(QJsonDocument::Compact));
    const CommunityPageCursor<QString> after = nextAfterCursor(c.reply);
    EXPECT_EQ(after.next, c.after) << shown.toStdString();
    // Both are needed: the reply with hasMore alone ends the list, and so does the one with "m9"
    // and hasMore false, though its cursor is still handed back.
    EXPECT_EQ(after.hasMore, c.saysMore && c.after.has_value()) << shown.toStdString();
    const CommunityPageCursor<qint64> before = nextBeforeCursor(c.reply);
    EXPECT_EQ(before.next, c.before) << shown.toStdString();
    EXPECT_EQ(before.hasMore, c.saysMore && c.before.has_value()) << shown.toStdString();
  }
}

}  // namespace
}  // namespace veko::test
