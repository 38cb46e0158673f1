// The chat side of the session against the loopback server: message order and merging, the cursor
// sync with its bound, the stored cursor around messages this device could not decrypt, stale
// results after an account switch, the account reload and the chat list.

#include "app/core/session/message_order.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>

using namespace veko;
using namespace veko::test;

namespace {

// A zero sequence, an empty time and a null decrypted value leave their key out altogether.
// Missing and false are different cases for the merge, so the tests need both.
QJsonObject msg(const QString& id, int sequence = 0, const QString& createdAt = {}, QJsonValue decrypted = {}) {
  QJsonObject m{{"id", id}};
  if (sequence) m.insert("sequence", sequence);
  if (!createdAt.isEmpty()) m.insert("createdAt", createdAt);
  if (!decrypted.isNull()) m.insert("decrypted", decrypted);
  return m;
}

QStringList ids(const QList<QJsonObject>& list) {
  QStringList out;
  for (const QJsonObject& row : list) out.append(row.value("id").toString());
  return out;
}

// The session's sync against the loopback server; its own name beside the session's other suites.
class SyncSessionTest : public SessionTest {};

}  // namespace

// ---- order and merge ----

TEST(MessageOrder, SequenceOnlyWhenBothHaveOneElseTimeThenId) {
  struct Case {
    QJsonObject a, b;
    int sign;
  };
  const QList<Case> cases = {
      {msg("x", 3, "2026-09"), msg("y", 5, "2026-01"), -1},           // sequences win over timestamps
      {msg("x", 5), msg("y", 5), 0},                                  // equal sequences are equal, ids aside
      {msg("x", 0, "2026-02"), msg("y", 5, "2026-01"), 1},            // a missing sequence falls back to time
      {msg("b", 0, "2026-01"), msg("a", 7, "2026-01"), 1},            // same time: the id decides
      {msg("a"), msg("b", 0, "2026-01"), -1},                         // no timestamp sorts first
      {QJsonObject{{"id", "f"}, {"sequence", 2.9}}, msg("g", 2), 0},  // a fraction is truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QJsonDocument(QJsonArray{c.a, c.b}).toJson(QJsonDocument::Compact).toStdString());
    // Only the sign of the result counts, so it is reduced to -1, 0 or 1 here.
    const int r = compareMessages(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // The swapped call must give the opposite sign. A comparison that fails this could order two
    // messages differently depending on which came first.
    const int back = compareMessages(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(MessageOrder, MixedSequencesNeverBreakTheSort) {
  // Sequenced and unsequenced messages can compare in a cycle; sorting must stay in bounds anyway.
  QList<QJsonObject> many;
  // Every third message has no sequence. A cycle is easy to get: A has sequence 1 and time 3, C
  // sequence 2 and time 1, B only time 2. Then A is before C by sequence, C before B by time, and
  // B before A by time. The times are padded to four digits so that they compare as text in number
  // order.
  for (int i = 0; i < 3000; ++i) {
    many.append(msg(QString::number(i), (i % 3) ? (i * 7919) % 1000 + 1 : 0,
                    QString::number((i * 104729) % 997).rightJustified(4, '0')));
  }
  MessageCache cache;
  cache.merge("c", many, true);
  // With cycles there is no single right order to compare with. What must hold is that no message
  // is lost or doubled.
  EXPECT_EQ(cache.value("c").size(), many.size());
}

// The cache edits a list in order in place; whatever the batches, the list must be the one that
// appending every new id, replacing known ones and sorting the whole would give.
TEST(MessageCacheTest, MergingInPlaceGivesTheListOfAWholeMerge) {
  // The plain way to the same result: look up each id by a full scan, append or replace, then sort
  // the whole list. It is slow but easy to check by eye, so a change of the merge rules has to be
  // made here too.
  const auto reference = [](QList<QJsonObject> list, const QList<QJsonObject>& batch, bool replace) {
    for (const QJsonObject& m : batch) {
      qsizetype known = -1;
      for (qsizetype i = 0; i < list.size(); ++i) {
        if (list[i].value("id") == m.value("id")) known = i;
      }
      if (known < 0) {
        // A new id is added even when replace is false. The flag decides only about ids already in
        // the list.
        list.append(m);
      } else if (!(m.value("decrypted") == QJsonValue(false) && list[known].value("decrypted") == QJsonValue(true)) &&
                 replace) {
        list[known] = m;
      }
    }
    sortMessages(list);
    return list;
  };
  // A fixed seed makes every run use the same batches, so a failing round and batch number can be
  // reproduced. The unsigned arithmetic wraps without overflow problems.
  quint32 seed = 7;
  const auto next = [&seed](int bound) {
    seed = seed * 1103515245u + 12345u;
    return int((seed >> 16) % quint32(bound));
  };
  // Each round starts with an empty cache and an empty model, while the random sequence goes on,
  // so the forty rounds differ.
  for (int round = 0; round < 40; ++round) {
    MessageCache cache;
    QList<QJsonObject> expected;
    int nextSequence = 1;
    for (int batch = 0; batch < 25; ++batch) {
      QList<QJsonObject> incoming;
      const int count = 1 + next(4);
      for (int k = 0; k < count; ++k) {
        // Mostly new messages at the end, sometimes a late one, a resend acknowledged with its
        // sequence, an unreadable copy, or a message without a sequence.
        const int kind = next(10);
        // Kinds 0 to 5 make a new id from the next number: if that is 5, the message is n5 with
        // sequence 5. The other kinds draw from 1 to the next number inclusive, so they mostly hit
        // a known id but can also bring one not yet issued.
        const QString id = kind < 6 ? QString("n%1").arg(nextSequence) : QString("n%1").arg(1 + next(nextSequence));
        // For kinds 6 to 8 the sequence is drawn apart from the id. A known message may therefore
        // come back with another sequence and must move to a new place in the list. The id above
        // has to be built before this line raises the counter.
        const int sequence = kind == 9 ? 0 : (kind < 6 ? nextSequence++ : 1 + next(nextSequence));
        const QString time = QString("2026-01-01T00:%1").arg(next(60), 2, 10, QChar('0'));
        incoming.append(msg(id, sequence, time, kind == 8 ? QJsonValue(false) : QJsonValue(true)));
      }
      // About three batches in four replace known records; the rest only add new ones.
      const bool replace = next(4) != 0;
      cache.merge("c", incoming, replace);
      expected = reference(expected, incoming, replace);
      // The ids are compared first because a wrong order is easier to read from them. The whole
      // records follow, to catch a right place with the wrong content.
      ASSERT_EQ(ids(cache.value("c")), ids(expected)) << "round " << round << " batch " << batch;
      ASSERT_EQ(cache.value("c"), expected) << "round " << round << " batch " << batch;
    }
  }
}

TEST(MessageCacheTest, AnUnchangedListKeepsSharingItsData) {
  MessageCache cache;
  cache.merge("c", {msg("a", 1, "", true), msg("b", 2, "", true)}, true);
  // A QList copy shares its data until one side changes. A screen holds such a copy and can tell
  // from the sharing that nothing needs a repaint.
  const QList<QJsonObject> shown = cache.value("c");
  cache.merge("c", {msg("a", 1, "", false)}, true);  // an unreadable copy never replaces a readable one
  EXPECT_TRUE(Session::sameList(shown, cache.value("c")));
  // This merge does change the list, so the cache has to part from the shared data. The copy taken
  // above keeps its two rows.
  cache.merge("c", {msg("c", 3)}, true);
  EXPECT_FALSE(Session::sameList(shown, cache.value("c")));
  EXPECT_EQ(ids(shown), QStringList({"a", "b"}));  // a screen's copy is never edited under it
}

TEST_F(SyncSessionTest, MergeKeepsReadableCopiesAndPlacesByOrder) {
  signIn("u1");
  struct Step {
    QList<QJsonObject> incoming;
    bool replace;
    QStringList order;
    QString decryptedOfM2;  // "true", "false" or "" for absent
  };
  // The steps work on the same chat, so each starts from the list the one before has left. In the
  // last one a3 has neither sequence nor time, nor does m1 have a time, so the ids decide and a3
  // goes first.
  const QList<Step> steps = {
      {{msg("m2", 2, "", true), msg("m1", 1)}, true, {"m1", "m2"}, "true"},
      {{msg("m2", 2, "", false)}, true, {"m1", "m2"}, "true"},          // an unreadable copy never wins
      {{msg("m2", 2, "", QJsonValue())}, false, {"m1", "m2"}, "true"},  // not replacing: memory wins
      {{msg("a3"), msg("m2", 2)}, true, {"a3", "m1", "m2"}, ""},        // a known id takes the new record
  };
  for (const Step& s : steps) {
    session->mergeMessages("c1", s.incoming, s.replace);
    const QList<QJsonObject>& cached = SessionProbe::messageCache(*session).value("c1");
    EXPECT_EQ(ids(cached), s.order);
    for (const QJsonObject& m : cached) {
      if (m.value("id") == "m2") {
        // A missing key is told apart from false, because the last step must bring a record
        // without the key and not one marked unreadable.
        EXPECT_EQ(m.contains("decrypted") ? QString(m.value("decrypted").toBool() ? "true" : "false") : "",
                  s.decryptedOfM2);
      }
    }
  }
  // A readable copy replaces an unreadable one.
  session->mergeMessages("c2", {msg("x", 1, "", false)});
  session->mergeMessages("c2", {msg("x", 1, "", true)});
  EXPECT_EQ(SessionProbe::messageCache(*session).value("c2")[0].value("decrypted"), QJsonValue(true));
}

TEST_F(SyncSessionTest, StoreRowsNeverOverwriteMemoryButServerRowsDo) {
  signIn("u1");
  const QString scope = *session->chatScope();
  // Written straight to the store, past the session's memory, so that the two copies of m1 differ.
  await(chatStore->saveMessages(scope, "c1", {QJsonObject{{"id", "m1"}, {"sequence", 1}, {"body", "stored"}}}));
  session->mergeMessages("c1", {QJsonObject{{"id", "m1"}, {"sequence", 1}, {"body", "memory"}}});
  // cachedMessages brings the stored rows into memory without replacing. The copy in memory may be
  // newer than the one on disk.
  const QList<QJsonObject> shown = await(session->cachedMessages("c1"));
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].value("body").toString(), QStringLiteral("memory"));
  // rememberMessages is the way for rows from the server: they replace the copy in memory and are
  // saved as well, which the read from the store below confirms.
  EXPECT_TRUE(await(session->rememberMessages("c1", {QJsonObject{{"id", "m1"}, {"sequence", 1}, {"body", "server"}}})));
  EXPECT_EQ(SessionProbe::messageCache(*session).value("c1")[0].value("body").toString(), QStringLiteral("server"));
  const auto stored = await(chatStore->message(scope, "c1", "m1"));
  EXPECT_EQ(stored->value("body").toString(), QStringLiteral("server"));
}

// ---- message sync ----

TEST_F(SyncSessionTest, FirstSyncFetchesOnePageAndRemembersOlderHistory) {
  signIn("u1");
  // The space in the chat id is percent-encoded in the path. The snapshot key below uses the id as
  // it is.
  server.route("GET", "/chats/c%201/messages",
               TestResponse::json(
                   {{"messages", QJsonArray{msg("m1", 1), msg("m2", 2)}}, {"hasMore", true}, {"incremental", true}}));
  const QList<QJsonObject> result = await(session->syncMessages("c 1"));
  EXPECT_EQ(ids(result), (QStringList{"m1", "m2"}));
  ASSERT_EQ(server.count("GET", "/chats/c%201/messages"), 1);  // hasMore alone never pages a first sync
  EXPECT_EQ(server.last("GET", "/chats/c%201/messages")->query(), QStringLiteral("limit=100&markRead=false"));
  const auto snapshot = await(chatStore->snapshot(*session->chatScope(), "sync:c 1"));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->value("cursor").toString(), QStringLiteral("m2"));
  EXPECT_EQ(snapshot->value("sequence").toInt(), 2);
  // The server's hasMore is not lost when the first sync stops after one page. It is kept as the
  // knowledge that older messages can still be loaded.
  EXPECT_TRUE(await(session->hasOlderMessages("c 1", result)));

  // The open chat in the foreground marks read, and the cursor travels as one form-encoded value.
  await(chatStore->saveSnapshot(*session->chatScope(), "sync:c 1", {{"cursor", "a b&c"}, {"sequence", 2}}));
  // Having the chat open is what turns markRead to true; the same sync above sent false.
  SessionProbe::openChatId(*session) = "c 1";
  // The number of requests so far is the index of the next one, so the check below looks at the
  // first request of this sync.
  const int before = server.requests().size();
  await(session->syncMessages("c 1"));
  // A space becomes "+" and the ampersand "%26". A bare ampersand would end the value, and the
  // server would see the cursor "a b".
  EXPECT_EQ(server.requests().at(before).query(), QStringLiteral("limit=100&markRead=true&after=a+b%26c"));
}

TEST_F(SyncSessionTest, IncrementalSyncPagesWhileTheServerHasMoreAndStopsAtItsBound) {
  signIn("u1");
  const QString scope = *session->chatScope();
  struct Case {
    const char* name;
    bool sameCursor;  // the server keeps answering with the page ending at the asked cursor
    bool incremental;
    int expectRequests;
  };
  // The first row gets a new cursor with each page and would go on for ever without the bound of
  // 100. In the second the page ends at the cursor that was asked for, so another request could
  // bring nothing new. In the third the server does not confirm that the page continues from the
  // cursor, so hasMore is not followed.
  const QList<Case> cases = {
      {"endless", false, true, 100},
      {"stuck cursor", true, true, 1},
      {"not incremental", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letters give c-e, c-s and c-n. Separate chats keep one row's messages and cursor
    // out of the next.
    const QString chat = QString("c-") + c.name[0];
    await(chatStore->saveSnapshot(scope, "sync:" + chat, {{"cursor", "m0"}, {"sequence", 0}}));
    int served = 0;
    server.route("GET", "/chats/" + chat + "/messages", [&, c](const TestRequest& r) {
      // Counts the pages and, unless the cursor is to stay stuck, also names the last message: the
      // third page ends with m3 at sequence 3.
      ++served;
      const QString after = r.query().section("after=", 1);
      const QString next = c.sameCursor ? after : "m" + QString::number(served);
      return TestResponse::json(
          {{"messages", QJsonArray{msg(next, served)}}, {"hasMore", true}, {"incremental", c.incremental}});
    });
    // The endless row makes a hundred round trips, which is why this wait is given a larger limit.
    await(session->syncMessages(chat), 30000);
    EXPECT_EQ(served, c.expectRequests);
  }
}

TEST_F(SyncSessionTest, StoredCursorStaysBeforeAMessageThatCouldNotBeDecrypted) {
  signIn("u1");
  const QString scope = *session->chatScope();
  // Without a cursor the page has an unreadable m2 between two readable messages. With one, the
  // server sends only the later m4.
  server.route("GET", "/chats/c1/messages", [](const TestRequest& r) {
    if (!r.query().contains("after=")) {
      return TestResponse::json(
          {{"messages", QJsonArray{msg("m1", 1, "", true), msg("m2", 2, "", false), msg("m3", 3, "", true)}},
           {"hasMore", false}});
    }
    // The next page of the same sync may not move the stored cursor past m2 either.
    return TestResponse::json({{"messages", QJsonArray{msg("m4", 4)}}, {"hasMore", false}, {"incremental", true}});
  });
  const QList<QJsonObject> result = await(session->syncMessages("c1"));
  // The unreadable message is part of the result. Only the stored cursor holds back because of it.
  EXPECT_EQ(ids(result), (QStringList{"m1", "m2", "m3"}));
  auto snapshot = await(chatStore->snapshot(scope, "sync:c1"));
  ASSERT_TRUE(snapshot);
  // m3 was read too, but a cursor there would mean that m2 is not sent again. m1 is the last
  // message before the gap.
  EXPECT_EQ(snapshot->value("cursor").toString(), QStringLiteral("m1"));

  // After a restart the sync asks again from m1, so m2 gets another chance.
  SessionProbe::messageCache(*session).clear();
  await(session->syncMessages("c1"));
  EXPECT_EQ(server.last("GET", "/chats/c1/messages")->query(), QStringLiteral("limit=100&markRead=false&after=m1"));
  snapshot = await(chatStore->snapshot(scope, "sync:c1"));
  // The second sync meets no unreadable message in its page and the memory was cleared, so nothing
  // holds the cursor and it moves to the end.
  EXPECT_EQ(snapshot->value("cursor").toString(), QStringLiteral("m4"));
}

TEST_F(SyncSessionTest, AMessageThatStaysUnreadableHoldsTheCursorForAFewSyncsOnly) {
  signIn("u1");
  const QString scope = *session->chatScope();
  // Pages of two in order; "bad" never decrypts. Without a cursor the server answers the newest page.
  const auto serve = [&](const QString& chat, const QStringList& all) {
    // The list is copied into the handler, since the handler runs long after serve() has returned.
    server.route("GET", "/chats/" + chat + "/messages", [all](const TestRequest& r) {
      const QString after = r.query().section("after=", 1);
      // With a cursor the page starts right after it: after m1 in the first case it begins at
      // index 1 with "bad" and m3. Without one it is the last two messages.
      const qsizetype from = after.isEmpty() ? std::max<qsizetype>(0, all.size() - 2) : all.indexOf(after) + 1;
      QJsonArray page;
      for (qsizetype i = from; i < std::min(from + 2, all.size()); ++i) {
        page.append(msg(all[i], int(i) + 1, "", all[i] != "bad"));
      }
      // On the newest page "more" means older messages before it; after a cursor it means newer
      // ones still to come.
      const bool more = after.isEmpty() ? from > 0 : from + 2 < all.size();
      return TestResponse::json({{"messages", page}, {"hasMore", more}, {"incremental", !after.isEmpty()}});
    });
  };
  struct Case {
    const char* name;
    QStringList messages;
    std::optional<QString> storedCursor;
    // One number per sync, so the length of the list also sets how many syncs are run. In the
    // first case a walk from m1 takes three requests, for bad and m3, m4 and m5, then m6. Four
    // syncs do this; the fifth starts from the stored m6 and needs one request for an empty page.
    QList<int> requestsPerSync;
    QString finalCursor;
  };
  const QList<Case> cases = {
      // Held after "m1": each sync walks every later page again, until the hold is given up.
      {"after a cursor", {"m1", "bad", "m3", "m4", "m5", "m6"}, QString("m1"), {3, 3, 3, 3, 1}, "m6"},
      // The first row of the first page: no cursor at all until the hold is given up.
      {"first row", {"m0", "bad", "m3"}, std::nullopt, {1, 1, 1, 1, 1}, "m3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString chat = QString("c-") + c.name[0];
    if (c.storedCursor) {
      await(chatStore->saveSnapshot(scope, "sync:" + chat, {{"cursor", *c.storedCursor}, {"sequence", 1}}));
    }
    serve(chat, c.messages);
    QList<int> requests;
    QList<QJsonObject> shown;
    for (int run = 0; run < c.requestsPerSync.size(); ++run) {
      // The count grows over all the syncs of a chat, so the requests of one sync are taken as a
      // difference.
      const int before = server.count("GET", "/chats/" + chat + "/messages");
      shown = await(session->syncMessages(chat));
      requests.append(server.count("GET", "/chats/" + chat + "/messages") - before);
    }
    EXPECT_EQ(requests, c.requestsPerSync);
    const auto snapshot = await(chatStore->snapshot(scope, "sync:" + chat));
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->value("cursor").toString(), c.finalCursor);
    // The last sync asks from the final cursor, which shows that the hold was given up in the sync
    // before it and not just now.
    EXPECT_TRUE(server.last("GET", "/chats/" + chat + "/messages")->query().endsWith("after=" + c.finalCursor));
    // Passed by the cursor, the unreadable message still shows as its placeholder.
    EXPECT_TRUE(ids(shown).contains("bad"));
  }
}

TEST_F(SyncSessionTest, ALowerSequenceKeepsTheStoredCursor) {
  signIn("u1");
  const QString scope = *session->chatScope();
  // The stored position is at sequence 9, with a mark that older messages exist. The pages below
  // say nothing about older history, so that mark must survive the new snapshot.
  await(chatStore->saveSnapshot(scope, "sync:c1", {{"cursor", "m9"}, {"sequence", 9}, {"hasOlder", true}}));
  int served = 0;
  server.route("GET", "/chats/c1/messages", [&](const TestRequest& r) {
    ++served;
    // "late" has sequence 3, below the stored 9. Paging still goes on from it, but the stored
    // cursor must not step back to it.
    if (served == 1) {
      EXPECT_TRUE(r.query().endsWith("after=m9"));
      return TestResponse::json({{"messages", QJsonArray{msg("late", 3)}}, {"hasMore", true}, {"incremental", true}});
    }
    EXPECT_TRUE(r.query().endsWith("after=late"));  // the in-memory cursor moved on
    return TestResponse::json({{"messages", QJsonArray{msg("m10", 10)}}, {"hasMore", false}, {"incremental", true}});
  });
  await(session->syncMessages("c1"));
  EXPECT_EQ(served, 2);
  const auto snapshot = await(chatStore->snapshot(scope, "sync:c1"));
  // Sequence 10 is above the stored 9, so this message may move the stored cursor forward again.
  EXPECT_EQ(snapshot->value("cursor").toString(), QStringLiteral("m10"));
  EXPECT_TRUE(snapshot->value("hasOlder").toBool());  // kept from the stored snapshot
}

TEST_F(SyncSessionTest, SyncIsSharedPerChatAndDroppedAfterAnAccountSwitch) {
  // The old account's late answer, a page or a refusal of its revoked token, is neither applied nor
  // reported to the new account.
  const QList<TestResponse> lateAnswers = {TestResponse::json({{"messages", QJsonArray{msg("old", 1)}}}),
                                           TestResponse::json({{"error", "unauthorized"}}, 401)};
  for (const TestResponse& late : lateAnswers) {
    signIn("u1");
    // Requests add up over both rounds, so the checks work from the number at the start of this
    // one.
    const int requests = server.count("GET", "/chats/c1/messages");
    server.route("GET", "/chats/c1/messages", TestResponse::held());
    // Two calls for the same chat while no answer has come. The second joins the first, and the
    // count further down rises by one only.
    auto first = session->syncMessages("c1");
    auto second = session->syncMessages("c1");
    ASSERT_TRUE(server.waitForRequest("GET", "/chats/c1/messages", requests + 1));
    // Switches the account while the old request is still held, so its answer comes into a session
    // that belongs to someone else.
    signIn("u2", "tok-2");
    server.answerHeld("/chats/c1/messages", late);
    // Both callers get an empty list and no exception, even when the late answer is a 401. That
    // refusal concerns the old token and must not mark the new account as expired.
    EXPECT_TRUE(await(first).isEmpty());
    EXPECT_TRUE(await(second).isEmpty());
    EXPECT_EQ(server.count("GET", "/chats/c1/messages"), requests + 1);
    EXPECT_FALSE(SessionProbe::messageCache(*session).contains("c1"));
    EXPECT_FALSE(session->expired());
    // The scope is built by hand for u1, because the session's own scope now belongs to u2. A late
    // page must not be saved for the old account either.
    EXPECT_FALSE(await(chatStore->snapshot(ChatStore::scope(server.url(), "u1"), "sync:c1")));
  }
}

TEST_F(SyncSessionTest, HistoryBoundaryInTheDemoLivesInMemory) {
  signIn("u1");
  // In the demo there is no chat scope, so nothing can be written to the store. Messages and the
  // mark for older history are then kept by the session itself.
  SessionProbe::demo(*session) = true;
  EXPECT_FALSE(session->chatScope());
  session->mergeMessages("c1", {msg("m1", 1)});
  EXPECT_TRUE(await(session->cachedMessages("c1", QString("m1"))).isEmpty());
  EXPECT_EQ(ids(await(session->cachedMessages("c1"))), QStringList{"m1"});
  EXPECT_FALSE(await(session->hasOlderMessages("c1", {msg("m1", 1)})));
  // Until a boundary is noted the answer is no. Even after that, an empty list has no older
  // messages, because there is no first message to go back from.
  await(session->noteHistoryBoundary("c1", true));
  EXPECT_TRUE(await(session->hasOlderMessages("c1", {msg("m1", 1)})));
  EXPECT_FALSE(await(session->hasOlderMessages("c1", {})));
}

// ---- account reload and chat list ----

TEST_F(SyncSessionTest, ReloadAppliesAllFiveReadsTogether) {
  signIn("u1");
  // The new world page reaches from 2026-06-01 down to p3 at 2026-04-01. "gone" lies inside that
  // range but is not listed, so it is dropped, while "old" lies below it and stays. p3 still sets
  // the range although its author is blocked and it is filtered out itself.
  SessionProbe::worldPosts(*session) = {
      QJsonObject{{"id", "old"}, {"createdAt", "2026-01-01"}, {"author", QJsonObject{{"id", "x"}}}},
      QJsonObject{{"id", "gone"}, {"createdAt", "2026-05-01"}, {"author", QJsonObject{{"id", "x"}}}}};
  // A block from before the reload. The server's list replaces it, so b0 must be gone afterwards
  // and not joined with b1.
  SessionProbe::blockedUserIds(*session) = {"b0"};
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "c1"}}}}}));
  server.route("GET", "/posts", [](const TestRequest& r) {
    // Both feeds use the same path, so the handler tells them apart by the query. In the friends
    // feed a stranger's post is dropped and the user's own post stays.
    if (r.query() == "scope=world") {
      return TestResponse::json(
          {{"posts",
            QJsonArray{QJsonObject{{"id", "p2"}, {"createdAt", "2026-06-01"}, {"author", QJsonObject{{"id", "x"}}}},
                       QJsonObject{{"id", "p3"}, {"createdAt", "2026-04-01"}, {"author", QJsonObject{{"id", "b1"}}}}}},
           {"hasMore", true}});
    }
    return TestResponse::json(
        {{"posts", QJsonArray{QJsonObject{{"id", "f1"}, {"author", QJsonObject{{"id", "stranger"}}}},
                              QJsonObject{{"id", "f2"}, {"author", QJsonObject{{"id", "u1"}}}}}}});
  });
  server.route("GET", "/friends",
               TestResponse::json({{"friends", QJsonArray{QJsonObject{{"id", "f"}}}},
                                   {"following", QJsonArray{QJsonObject{{"id", "f"}}}},
                                   {"blockedUserIds", QJsonArray{"b1"}}}));
  server.route("GET", "/ai/messages",
               TestResponse::json({{"messages", QJsonArray{QJsonObject{{"id", "a1"}}}},
                                   {"conversations", QJsonArray{QJsonObject{{"id", "k1"}, {"aiAccountId", "ai1"}}}},
                                   {"conversationId", "k1"},
                                   {"serverConfigured", true},
                                   {"model", "m"}}));
  // The notice is set beforehand, so the check at the end shows that a successful reload clears
  // it.
  SessionProbe::statusNotice(*session) = Session::kOfflineText;
  const int revision = session->socialRevision();
  await(session->refresh());
  EXPECT_EQ(session->chats().size(), 1);
  EXPECT_EQ(ids(session->worldPosts()), (QStringList{"p2", "old"}));  // blocked author and stale post gone
  EXPECT_TRUE(session->worldHasMore());
  EXPECT_EQ(ids(session->friendPosts()), QStringList{"f2"});
  EXPECT_TRUE(session->isFriend("f"));
  EXPECT_TRUE(session->follows("f"));
  EXPECT_FALSE(session->followedBy("f"));
  // The revision rises once for the whole reload and not once per list, since the reads are
  // applied as a single change.
  EXPECT_EQ(session->socialRevision(), revision + 1);
  EXPECT_EQ(session->blockedUserIds(), QSet<QString>{"b1"});
  EXPECT_EQ(session->aiChat().conversationId, QStringLiteral("k1"));
  EXPECT_EQ(session->ownedAiAccounts().size(), 1);
  EXPECT_TRUE(session->aiConfigured());
  EXPECT_EQ(session->activeAiModel(), QStringLiteral("m"));
  EXPECT_FALSE(session->statusNotice());
  // Five reads at once, the world feed's as "scope=world".
  EXPECT_EQ(server.count("GET", "/posts"), 2);
  EXPECT_EQ(server.count("GET", "/friends"), 1);
  // The snapshot may be written after refresh() has finished, so the test waits for it instead of
  // reading it once.
  ASSERT_TRUE(waitUntil([&] {
    const auto snapshot = await(chatStore->snapshot(*session->chatScope(), "account"));
    return snapshot && snapshot->value("chats").toArray().size() == 1;
  }));
}

TEST(MergePosts, FreshFirstPageReplacesItsRangeAndKeepsOlderPages) {
  const auto p = [](const QString& id, const QString& createdAt = {}) {
    QJsonObject post{{"id", id}};
    if (!createdAt.isEmpty()) post.insert("createdAt", createdAt);
    return post;
  };
  struct Case {
    const char* name;
    QList<QJsonObject> fresh, loaded;
    QStringList expect;
  };
  // The time of the last fresh post is the lower edge. With posts from 2026-06 and 2026-04, a
  // loaded post of 2026-05 is missing from the range and goes, and one of 2026-01 stays. Equal to
  // the edge does not count as older. Without a time on that last post there is no edge, so no
  // loaded post is kept.
  const QList<Case> cases = {
      {"empty first page empties the feed", {}, {p("old", "2026-01")}, {}},
      {"older pages stay, in order", {p("n", "2026-05")}, {p("o2", "2026-03"), p("o1", "2026-02")}, {"n", "o2", "o1"}},
      {"unlisted post inside the range goes",
       {p("n2", "2026-06"), p("n1", "2026-04")},
       {p("x", "2026-05"), p("o", "2026-01")},
       {"n2", "n1", "o"}},
      {"the boundary itself is not older", {p("n", "2026-04")}, {p("same", "2026-04")}, {"n"}},
      {"a fresh id is never doubled", {p("a", "2026-04")}, {p("a", "2026-01")}, {"a"}},
      {"no timestamp on the last fresh post keeps nothing", {p("n")}, {p("o", "2026-01")}, {"n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(SessionProbe::mergePosts(c.fresh, c.loaded)), c.expect);
  }
}

TEST_F(SyncSessionTest, AReloadForAStaleAccountOrRevisionIsDropped) {
  for (const bool switchAccount : {true, false}) {
    SCOPED_TRACE(switchAccount ? "account switched" : "social change");
    signIn("u1");
    SessionProbe::chats(*session) = {QJsonObject{{"id", "kept"}}};
    server.route("GET", "/chats", TestResponse::held());
    auto reloading = session->refresh();
    // The second round waits for request number two, because the server's count includes the one
    // from the first.
    ASSERT_TRUE(server.waitForRequest("GET", "/chats", switchAccount ? 1 : 2));
    if (switchAccount) {
      signIn("u2", "tok-2");
      // Gives the new account a list of its own, so both rounds can end with the same check: the
      // held answer with "stale" has not replaced "kept".
      SessionProbe::chats(*session) = {QJsonObject{{"id", "kept"}}};
    } else {
      ++SessionProbe::snapshotRevision(*session);  // what a follow change does before its request
    }
    server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "stale"}}}}}));
    await(reloading);
    EXPECT_EQ(ids(session->chats()), QStringList{"kept"});
  }
}

TEST_F(SyncSessionTest, FailedChatListRefreshSetsTheNoticeOnlyInTheForeground) {
  signIn("u1");
  server.route("GET", "/chats", TestResponse::dropped());
  await(session->refreshChats());
  EXPECT_EQ(session->statusNotice(), Session::kOfflineText);
  // The notice is cleared by hand, so that the next check can only see one set by the background
  // refresh.
  SessionProbe::statusNotice(*session).reset();
  SessionProbe::foreground(*session) = false;
  await(session->refreshChats());
  EXPECT_FALSE(session->statusNotice());
  SessionProbe::foreground(*session) = true;
  // A refusal with 401 gives the notice for an expired sign-in and not the offline one. The
  // session has to be back in the foreground for it to show.
  server.route("GET", "/chats", TestResponse::json({{"error", "unauthorized"}}, 401));
  await(session->refreshChats());
  EXPECT_EQ(session->statusNotice(), Session::kExpiredNoticeText);
}

TEST_F(SyncSessionTest, MessageChatsListsAiConversationsAmongPrivateChats) {
  signIn("u1");
  SessionProbe::chats(*session) = {QJsonObject{{"id", "c1"}, {"updatedAt", "2026-02"}}, QJsonObject{{"id", "c0"}}};
  // Only a boolean true puts a conversation among the chats, so k2 with the text "yes" is left out
  // in spite of its newest date. The rest are ordered by updatedAt, newest first: 2026-03,
  // 2026-02, 2026-01, and c0 without a date last.
  SessionProbe::aiConversations(*session) = {
      QJsonObject{{"id", "k1"}, {"inPrivateChats", true}, {"title", "T"}, {"updatedAt", "2026-03"}},
      QJsonObject{{"id", "k2"}, {"inPrivateChats", "yes"}, {"updatedAt", "2026-09"}},
      QJsonObject{{"id", "k3"},
                  {"inPrivateChats", true},
                  {"accountName", "Bot"},
                  {"aiAccountId", "ai3"},
                  {"accountAvatar", "img"},
                  {"updatedAt", "2026-01"},
                  {"vendor", "v"}}};
  const QList<QJsonObject> list = session->messageChats();
  // The "ai:" prefix marks the rows made from AI conversations and keeps their ids apart from
  // those of real chats.
  EXPECT_EQ(ids(list), (QStringList{"ai:k1", "c1", "ai:k3", "c0"}));
  const QJsonObject bot = list[2];
  // The number of keys fixes the shape of the row, so adding or removing a field means changing it
  // here as well.
  EXPECT_EQ(bot.keys().size(), 11);
  EXPECT_EQ(bot.value("name").toString(), QStringLiteral("Bot"));
  EXPECT_EQ(bot.value("avatarImageId").toString(), QStringLiteral("img"));
  EXPECT_EQ(bot.value("kind").toString(), QStringLiteral("ai"));
  // The key must be there with a null value; for a missing key this check would fail. In the row
  // without an AI account, by contrast, aiAccountId is left out altogether.
  EXPECT_TRUE(bot.value("providerId").isNull());
  // k1 has no accountName, so its title is used as the name.
  EXPECT_EQ(list[0].value("name").toString(), QStringLiteral("T"));
  EXPECT_EQ(list[0].value("lastMessage").toString(), QString());
  EXPECT_FALSE(list[0].contains("aiAccountId"));
}

TEST_F(SyncSessionTest, ImagesLoadOncePerIdAndFailuresAreForgotten) {
  signIn("u1");
  server.route("GET", "/images/i1", TestResponse::raw(200, "png", "image/png"));
  server.route("GET", "/images/i2", TestResponse::raw(500, "no"));
  // The first two calls are made before an answer can be handled and share one request. The third
  // comes after it and is served from memory, so the count stays at 1.
  auto a = session->image("i1");
  auto b = session->image("i1");
  EXPECT_EQ(await(a), QByteArray("png"));
  EXPECT_EQ(await(b), QByteArray("png"));
  EXPECT_EQ(await(session->image("i1")), QByteArray("png"));
  EXPECT_EQ(server.count("GET", "/images/i1"), 1);
  EXPECT_THROW(await(session->image("i2")), ApiException);
  EXPECT_THROW(await(session->image("i2")), ApiException);
  // A failure is not kept, so the second try goes to the server again. Otherwise one bad moment
  // would hide the image for as long as the cache lives.
  EXPECT_EQ(server.count("GET", "/images/i2"), 2);

  server.route("GET", "/images/i3", TestResponse::held());
  auto switched = session->image("i3");
  ASSERT_TRUE(server.waitForRequest("GET", "/images/i3"));
  // The account changes while the image is loading. The answer is a good one, but it was fetched
  // for u1, so the caller gets an error instead of the bytes.
  signIn("u2", "tok-2");
  server.answerHeld("/images/i3", TestResponse::raw(200, "x", "image/png"));
  try {
    await(switched);
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("账号已切换，请重新打开图片"));
  }
  // Encrypted attachments go through chat encryption, which refuses until it can decrypt.
  EXPECT_THROW(await(session->image("e2ee:o1")), ApiException);
  EXPECT_FALSE(await(session->restoredChatDraft("c1")));
}

TEST_F(SyncSessionTest, AFailedReloadKeepsTheListsAndShowsTheNotice) {
  signIn("u1");
  SessionProbe::chats(*session) = {QJsonObject{{"id", "kept"}}};
  // The chat list itself loads, and is empty, while the friends read fails. "kept" must stay: a
  // reload is applied as a whole or not at all, so one good read may not replace its list alone.
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  server.route("GET", "/friends", TestResponse::dropped());
  await(session->refresh());
  EXPECT_EQ(ids(session->chats()), QStringList{"kept"});
  EXPECT_EQ(session->statusNotice(), Session::kOfflineText);
}
