// The message store on a real SQLite file: sealing, paging, the device state and the archive export.
#include <QJsonDocument>

#include "tests/store/store_fixture.h"

namespace veko::test {
namespace {

using Store = StoreFixture;

// The one text expected both when the sealer runs out of its allowed calls and when a payload is
// opened in a row it was not sealed for. A match therefore says that the sealer refused, not which
// of the two happened.
const QString kSealFailure = MemorySealer::failureText();

// The scope string is the key that rows are stored under, so two spellings of one server must give
// the same string, or an account would lose sight of its own rows.
TEST(ChatStoreScope, IsCompactJsonOfTheServerWithoutTrailingSlashesAndTheAccount) {
  EXPECT_EQ(ChatStore::scope(QStringLiteral("https://chat.example"), QStringLiteral("u1")),
            QStringLiteral(R"(["https://chat.example","u1"])"));
  // Two slashes at the end, not one: trimming has to repeat until none is left.
  EXPECT_EQ(ChatStore::scope(QStringLiteral("https://chat.example//"), QStringLiteral("u1")),
            ChatStore::scope(QStringLiteral("https://chat.example"), QStringLiteral("u1")));
  // The slash inside the path stays and just the trailing one goes. The account holds a quote, a
  // backslash, a newline and the control character 1, which must be escaped as JSON asks, while
  // the Chinese characters stay as they are.
  EXPECT_EQ(ChatStore::scope(QStringLiteral("https://h/a/"), QString::fromUtf8("用户\"\\\n\x01")),
            QString::fromUtf8(R"(["https://h/a","用户\"\\\n\u0001"])"));
}

TEST_F(Store, NoPlaintextReachesTheFiles) {
  // The secret goes in through every kind of write used below: a snapshot, a message batch and a
  // state commit with its messages. Its ASCII tail is what the file scan looks for, so the scan
  // does not depend on how the Chinese part would be written.
  const QString secret = QString::fromUtf8("绝密-PLAINTEXT-MARKER");
  {
    auto store = makeStore();
    await(store->saveSnapshot(scope, QStringLiteral("account"), QJsonObject{{QStringLiteral("note"), secret}}));
    await(store->saveMessages(scope, QStringLiteral("c1"),
                              {msg(QStringLiteral("m1"), 1, QStringLiteral("2026-01-01T00:00:00Z"), secret),
                               msg(QStringLiteral("m2"), 2, QStringLiteral("2026-01-01T00:00:01Z"), secret)}));
    // Base revision 0 stands for "no state stored yet", and the commit returns the base plus one,
    // so the first one gives 1. The message for c2 is stored by the same call as the state.
    const qint64 revision = await(store->commitCryptoState(
        scope, 0, QJsonObject{{QStringLiteral("key"), secret}},
        {{QStringLiteral("c2"), {msg(QStringLiteral("m3"), 1, QStringLiteral("2026-01-02T00:00:00Z"), secret)}}}));
    EXPECT_EQ(revision, 1);
    // Everything reads back through the sealer.
    EXPECT_EQ(await(store->snapshot(scope, QStringLiteral("account")))->value(QStringLiteral("note")).toString(),
              secret);
    EXPECT_EQ(await(store->message(scope, QStringLiteral("c2"), QStringLiteral("m3")))
                  ->value(QStringLiteral("body"))
                  .toString(),
              secret);
    EXPECT_EQ(await(store->cryptoState(scope))->state.value(QStringLiteral("key")).toString(), secret);
    // The scan below reads the files after the store has closed them, so it sees what the store
    // leaves behind on disk.
    await(store->close());
  }
  const QByteArray marker = QByteArrayLiteral("PLAINTEXT-MARKER");
  // Counted because the loop would pass without checking anything if the folder were empty.
  int inspected = 0;
  for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) {
    const QByteArray bytes = fileBytes(dir.filePath(name));
    EXPECT_FALSE(bytes.contains(marker)) << name.toStdString();
    EXPECT_FALSE(bytes.contains(QByteArrayLiteral("text of"))) << name.toStdString();
    ++inspected;
  }
  EXPECT_GE(inspected, 2);  // the main file and the identity file
  EXPECT_TRUE(QFile::exists(path() + QStringLiteral(".identity")));

  // Only the key and order columns are readable; the state is mirrored in the identity file.
  RawDb raw(path());
  EXPECT_EQ(raw.one("PRAGMA user_version"), QStringLiteral("3"));
  // Two messages of c1 plus the one that came with the state commit in c2. The raw connection has
  // no sealer, so sorting by chat and sequence here relies on columns kept in the clear.
  EXPECT_EQ(raw.column("SELECT id FROM messages ORDER BY chat, sequence").size(), 3u);
  // Attaching the identity file lets one connection query both databases and compare their rows in
  // SQL.
  raw.exec("ATTACH DATABASE '" + (path() + ".identity").toStdString() + "' AS identity_store");
  EXPECT_EQ(raw.one("SELECT revision FROM identity_store.device_pieces WHERE piece='head'"), QStringLiteral("1"));
  // Joins the piece name and payload of every row into one string, with the inner ORDER BY there
  // to give both sides the same row order. Equal strings mean that the two tables hold the same
  // sealed payloads, not just states that read alike.
  const std::string pieces = "SELECT group_concat(piece || payload) FROM (SELECT * FROM ";
  EXPECT_EQ(raw.one(pieces + "identity_store.device_pieces ORDER BY piece)"),
            raw.one(pieces + "crypto_pieces ORDER BY piece)"));
}

// A sealed payload opens only where it was written: copied into another kind, chat row or account
// row, it is refused instead of being read as that row's data.
TEST_F(Store, APayloadMovedToAnotherKindOrRowIsRefused) {
  // Same server, different account, so the two scopes differ in the account part alone.
  const QString other = ChatStore::scope(QStringLiteral("https://chat.example"), QStringLiteral("u-2"));
  const QString account = QStringLiteral("account");
  const QString cursor = QStringLiteral("sync:c1");
  const std::string devices = "identity_store.device_pieces";
  // Each case copies a sealed payload with plain SQL and names the read that must then fail. The
  // case between accounts overwrites the head row in both files, so neither copy of the other
  // account's state is its own. The case between pieces copies the first piece after the head, by
  // name, over the last one. That needs at least two such pieces: with one, source and target
  // would be the same row and nothing would change.
  const struct {
    const char* name;
    std::vector<std::string> moves;  // ?1 is this account, ?2 the other one
    std::function<void(ChatStore&)> read;
  } cases[] = {
      {"snapshot to another kind",
       {"UPDATE snapshots SET payload=(SELECT payload FROM snapshots WHERE kind='account') WHERE kind='sync:c1'"},
       [&](ChatStore& s) { await(s.snapshot(scope, cursor)); }},
      {"message to another id",
       {"UPDATE messages SET payload=(SELECT payload FROM messages WHERE id='m1') WHERE id='m2'"},
       [&](ChatStore& s) { await(s.message(scope, QStringLiteral("c1"), QStringLiteral("m2"))); }},
      {"device state to another account's row",
       {"UPDATE crypto_pieces SET payload=(SELECT payload FROM crypto_pieces WHERE scope=?1 AND piece='head') "
        "WHERE scope=?2 AND piece='head'",
        "UPDATE " + devices + " SET payload=(SELECT payload FROM " + devices +
            " WHERE scope=?1 AND piece='head') WHERE scope=?2 AND piece='head'"},
       [&](ChatStore& s) { await(s.cryptoState(other)); }},
      {"one piece of the device state to another piece's row",
       {"UPDATE crypto_pieces SET payload=(SELECT payload FROM crypto_pieces WHERE scope=?1 AND piece<>'head' "
        "ORDER BY piece LIMIT 1) WHERE scope=?1 AND piece=(SELECT piece FROM crypto_pieces WHERE scope=?1 AND "
        "piece<>'head' ORDER BY piece DESC LIMIT 1)"},
       [&](ChatStore& s) { await(s.cryptoState(scope)); }},
      {"device state into a snapshot",
       {"UPDATE snapshots SET payload=(SELECT payload FROM crypto_pieces WHERE scope=?1 AND piece='head') "
        "WHERE kind='account'"},
       [&](ChatStore& s) { await(s.snapshot(scope, account)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without files, so a payload moved by an earlier case cannot be the reason a
    // later read fails. It also lets both commits below start again from revision 0.
    for (const QString& name : QDir(dir.path()).entryList(QDir::Files)) QFile::remove(dir.filePath(name));
    {
      auto store = makeStore();
      await(store->saveSnapshot(scope, account, QJsonObject{{QStringLiteral("a"), 1}}));
      await(store->saveSnapshot(scope, cursor, QJsonObject{{QStringLiteral("cursor"), QStringLiteral("m1")}}));
      await(store->saveMessages(
          scope, QStringLiteral("c1"),
          {msg(QStringLiteral("m1"), 1, QStringLiteral("t")), msg(QStringLiteral("m2"), 2, QStringLiteral("t"))}));
      const QJsonObject pins{{QStringLiteral("d1"), QStringLiteral("k1")},
                             {QStringLiteral("d2"), QStringLiteral("k2")}};
      await(store->commitCryptoState(
          scope, 0, QJsonObject{{QStringLiteral("key"), QStringLiteral("mine")}, {QStringLiteral("pins"), pins}}, {}));
      await(store->commitCryptoState(other, 0, QJsonObject{{QStringLiteral("key"), QStringLiteral("theirs")}}, {}));
      // Closed before the raw edit. The read under test is made by a new store, which has to take
      // the moved payload from the files.
      await(store->close());
    }
    {
      RawDb raw(path());
      raw.exec("ATTACH DATABASE '" + (path() + ".identity").toStdString() + "' AS identity_store");
      // The moves are updates and return no rows; column() is used because it takes the values for
      // ?1 and ?2. Both scopes are passed for every move, whether or not its SQL names them.
      for (const std::string& move : c.moves) raw.column(move, {scope, other});
    }
    auto store = makeStore();
    // failureOf gives an empty string when the call succeeds, so this also fails if the moved
    // payload is quietly read or the row is treated as absent.
    EXPECT_EQ(failureOf([&] { c.read(*store); }), MemorySealer::failureText());
    await(store->close());
  }
}

TEST_F(Store, PagesGoBackwardsInSequenceCreationAndIdOrder) {
  auto store = makeStore();
  const QString chat = QStringLiteral("c1");
  // Saved out of order; ties on sequence fall back to createdAt, then to id.
  await(store->saveMessages(scope, chat,
                            {msg(QStringLiteral("e"), 3, QStringLiteral("2026-01-01T00:00:05Z")),
                             msg(QStringLiteral("b"), 1, QStringLiteral("2026-01-01T00:00:02Z")),
                             msg(QStringLiteral("d"), 2, QStringLiteral("2026-01-01T00:00:01Z")),
                             msg(QStringLiteral("c2"), 2, QStringLiteral("2026-01-01T00:00:00Z")),
                             msg(QStringLiteral("c1"), 2, QStringLiteral("2026-01-01T00:00:00Z")),
                             msg(QStringLiteral("a"), 1, QStringLiteral("2026-01-01T00:00:01Z"))}));
  // Message x serves as a cursor further down: it exists, but in another chat, so it must find
  // nothing in this one.
  await(store->saveMessages(scope, QStringLiteral("other"), {msg(QStringLiteral("x"), 9, QString())}));

  // Sequence 1 holds a and b, ordered by their times 00:00:01 and 00:00:02. Sequence 2 holds c1,
  // c2 and d: d is a second later, and c1 and c2 share a time, so the id decides. The result is
  // ascending, oldest first.
  EXPECT_EQ(idsOf(await(store->messages(scope, chat))), QStringList({"a", "b", "c1", "c2", "d", "e"}));
  // The limit counts from the newest end, yet the page itself is still in ascending order: d, e
  // and not e, d.
  EXPECT_EQ(idsOf(await(store->messages(scope, chat, std::nullopt, 2))), QStringList({"d", "e"}));
  // The cursor message is left out of its own page. Since d shares sequence 2 with c1 and c2,
  // comparing the sequence alone would either skip those two or return d again, so the cursor has
  // to compare all three sort keys.
  EXPECT_EQ(idsOf(await(store->messages(scope, chat, QStringLiteral("d"), 2))), QStringList({"c1", "c2"}));
  // c2 and c1 differ in nothing but their id, the last of the three keys.
  EXPECT_EQ(idsOf(await(store->messages(scope, chat, QStringLiteral("c2"), 1))), QStringList({"c1"}));
  EXPECT_EQ(idsOf(await(store->messages(scope, chat, QStringLiteral("b")))), QStringList({"a"}));
  EXPECT_TRUE(await(store->messages(scope, chat, QStringLiteral("a"))).isEmpty());
  // An id that is not stored gives nothing, not the newest page.
  EXPECT_TRUE(await(store->messages(scope, chat, QStringLiteral("missing"))).isEmpty());
  // Another chat or scope never leaks in.
  EXPECT_TRUE(await(store->messages(scope, chat, QStringLiteral("x"))).isEmpty());
  // The same chat id under another server's scope: the chat alone does not select rows.
  EXPECT_TRUE(
      await(store->messages(ChatStore::scope(QStringLiteral("https://other"), QStringLiteral("u-1")), chat)).isEmpty());

  // Walking back page by page visits every message exactly once.
  QStringList walked;
  // No cursor means the newest page. With six messages and a limit of 4 the walk gets c1, c2, d,
  // e, then a, b, then an empty page, which ends the loop.
  std::optional<QString> before;
  for (;;) {
    const auto page = await(store->messages(scope, chat, before, 4));
    if (page.isEmpty()) break;
    // Each page is older than the one before it, so it goes in front of what was collected. Its
    // first entry is its oldest message and becomes the next cursor; using the last entry would
    // return rows already seen.
    walked = idsOf(page) + walked;
    before = page.first().value(QStringLiteral("id")).toString();
  }
  EXPECT_EQ(walked, QStringList({"a", "b", "c1", "c2", "d", "e"}));
}

TEST_F(Store, KeyColumnsComeFromTheMessage) {
  auto store = makeStore();
  // 7.9 tells truncation from rounding: the sequence column gets 7, where rounding would give 8.
  // The sealed message itself keeps 7.9.
  QJsonObject fractional = msg(QStringLiteral("f"), 7.9, QStringLiteral("t"));
  QJsonObject bare{{QStringLiteral("id"), QStringLiteral("bare")}};
  await(store->saveMessages(scope, QStringLiteral("c"), {fractional, bare}));
  RawDb raw(path());
  EXPECT_EQ(raw.one("SELECT sequence FROM messages WHERE id='f'"), QStringLiteral("7"));
  // A message with nothing but an id gets sequence 0 and an empty creation time. The time must be
  // an empty string and not NULL, because in SQLite joining text with NULL gives NULL instead of
  // "0|".
  EXPECT_EQ(raw.one("SELECT sequence || '|' || created_at FROM messages WHERE id='bare'"), QStringLiteral("0|"));
  // The whole map comes back as it was given.
  EXPECT_EQ(*await(store->message(scope, QStringLiteral("c"), QStringLiteral("f"))), fractional);
}

TEST_F(Store, MessagesAfterGivesUpToFortyInAscendingSequence) {
  auto store = makeStore();
  QList<QJsonObject> batch;
  // Filled from 50 down to 1, so the ascending result cannot come from the order in which the rows
  // were saved.
  for (int i = 50; i >= 1; --i) batch << msg(QStringLiteral("m%1").arg(i), i, QStringLiteral("t"));
  await(store->saveMessages(scope, QStringLiteral("c"), batch));
  const auto after = await(store->messagesAfter(scope, QStringLiteral("c"), 5));
  // The start is exclusive and the cap is 40: after sequence 5 come 6 to 45, and 46 to 50 are left
  // for a further call.
  ASSERT_EQ(after.size(), 40);
  EXPECT_EQ(after.first().value(QStringLiteral("id")).toString(), QStringLiteral("m6"));
  EXPECT_EQ(after.last().value(QStringLiteral("id")).toString(), QStringLiteral("m45"));
  EXPECT_TRUE(await(store->messagesAfter(scope, QStringLiteral("c"), 50)).isEmpty());
}

TEST_F(Store, SaveMessagesSkipsUndecryptableRowsAndOpensOnlyWhenGivenSome) {
  auto store = makeStore();
  await(store->saveMessages(scope, QStringLiteral("c"), {}));
  EXPECT_FALSE(QFile::exists(path()));  // an empty list does not even open the database

  // The flag is false, not absent. The store drops such a row here, while a raw encrypted row
  // without the flag is kept, as the next test shows.
  QJsonObject failed = msg(QStringLiteral("f"), 1, QStringLiteral("t"));
  failed.insert(QStringLiteral("decrypted"), false);
  await(store->saveMessages(scope, QStringLiteral("c"), {failed}));
  EXPECT_TRUE(QFile::exists(path()));
  EXPECT_FALSE(await(store->message(scope, QStringLiteral("c"), QStringLiteral("f"))).has_value());
  // The row was dropped before it reached the sealer, not sealed and then discarded.
  EXPECT_EQ(sealer->seals, 0);
}

// A server's raw encrypted row must never replace the device's only readable copy.
TEST_F(Store, RawEncryptedRowsNeverReplaceADecryptedCopy) {
  auto store = makeStore();
  const QString chat = QStringLiteral("c");
  auto readable = [](const QString& id, const QString& body) {
    QJsonObject row = msg(id, 1, QStringLiteral("t"), body);
    row.insert(QStringLiteral("encryption"), QJsonObject{{QStringLiteral("v"), 1}});
    row.insert(QStringLiteral("decrypted"), true);
    return row;
  };
  // Differs from the readable row just by lacking the "decrypted" flag; both carry the encryption
  // object, so that object alone does not mark a row as unreadable.
  auto raw = [](const QString& id, const QString& body) {
    QJsonObject row = msg(id, 1, QStringLiteral("t"), body);
    row.insert(QStringLiteral("encryption"), QJsonObject{{QStringLiteral("v"), 1}});
    return row;
  };
  await(store->saveMessages(scope, chat, {readable(QStringLiteral("kept"), QStringLiteral("hello"))}));
  // One known and one new id in the same batch: the stored copy of "kept" stays and "new" is still
  // written, so the rule works row by row and does not reject the batch.
  await(store->saveMessages(scope, chat,
                            {raw(QStringLiteral("kept"), QStringLiteral("[encrypted]")),
                             raw(QStringLiteral("new"), QStringLiteral("[encrypted]"))}));
  EXPECT_EQ(await(store->message(scope, chat, QStringLiteral("kept")))->value(QStringLiteral("body")).toString(),
            QStringLiteral("hello"));
  EXPECT_EQ(await(store->message(scope, chat, QStringLiteral("new")))->value(QStringLiteral("body")).toString(),
            QStringLiteral("[encrypted]"));

  // A newer raw copy may replace an older raw one, and a decrypted copy replaces a raw one.
  await(store->saveMessages(scope, chat, {raw(QStringLiteral("new"), QStringLiteral("[edited]"))}));
  EXPECT_EQ(await(store->message(scope, chat, QStringLiteral("new")))->value(QStringLiteral("body")).toString(),
            QStringLiteral("[edited]"));
  await(store->saveMessages(scope, chat, {readable(QStringLiteral("new"), QStringLiteral("plain"))}));
  EXPECT_EQ(await(store->message(scope, chat, QStringLiteral("new")))->value(QStringLiteral("body")).toString(),
            QStringLiteral("plain"));

  // Within one batch, and through the state commit, too.
  await(store->saveMessages(scope, chat,
                            {readable(QStringLiteral("batch"), QStringLiteral("ok")),
                             raw(QStringLiteral("batch"), QStringLiteral("[encrypted]"))}));
  // The raw row comes second in its batch, so it has to be checked against the row written just
  // before it, not just against what was stored when the call began.
  EXPECT_EQ(await(store->message(scope, chat, QStringLiteral("batch")))->value(QStringLiteral("body")).toString(),
            QStringLiteral("ok"));
  // Base revision 0 is right because this test has committed no state so far. The commit itself
  // succeeds; the raw row is merely passed over.
  await(store->commitCryptoState(scope, 0, {}, {{chat, {raw(QStringLiteral("kept"), QStringLiteral("[x]"))}}}));
  EXPECT_EQ(await(store->message(scope, chat, QStringLiteral("kept")))->value(QStringLiteral("body")).toString(),
            QStringLiteral("hello"));
}

// A decrypted copy holds the only readable text of its ciphertext: the decrypted copy of another
// ciphertext under the same id never replaces it. The session's saves leave such a row out; the state
// commit refuses whole, state included.
TEST_F(Store, ADecryptedCopyIsNeverReplacedByAnotherCiphertextsCopy) {
  auto store = makeStore();
  const QString chat = QStringLiteral("c");
  // Both copies share the id m1, and the ciphertext inside the encryption object is what tells
  // them apart.
  auto readable = [](const QString& body, const QString& ciphertext) {
    QJsonObject row = msg(QStringLiteral("m1"), 1, QStringLiteral("t"), body);
    row.insert(QStringLiteral("encryption"), QJsonObject{{QStringLiteral("ciphertext"), ciphertext}});
    row.insert(QStringLiteral("decrypted"), true);
    return row;
  };
  auto body = [&] {
    return await(store->message(scope, chat, QStringLiteral("m1")))->value(QStringLiteral("body")).toString();
  };
  await(store->commitCryptoState(scope, 0, QJsonObject{{QStringLiteral("n"), 1}},
                                 {{chat, {readable(QStringLiteral("first"), QStringLiteral("c1"))}}}));
  // Revision 1 is the current one, so the refusal comes from the message and not from the revision
  // check. The expected text is the one for a taken message id.
  EXPECT_EQ(failureOf([&] {
              await(store->commitCryptoState(scope, 1, QJsonObject{{QStringLiteral("n"), 2}},
                                             {{chat, {readable(QStringLiteral("second"), QStringLiteral("c2"))}}}));
            }),
            ChatStore::kMessageIdTakenText);
  EXPECT_EQ(await(store->cryptoState(scope))->state.value(QStringLiteral("n")).toInt(), 1) << "nothing committed";
  // The same conflicting row as in the refused commit, but this call must finish without an
  // exception and leave the stored text alone.
  await(store->saveMessages(scope, chat, {readable(QStringLiteral("second"), QStringLiteral("c2"))}));
  EXPECT_EQ(body(), QStringLiteral("first"));
  // The copy of the same ciphertext is the same message and may change.
  await(store->saveMessages(scope, chat, {readable(QStringLiteral("again"), QStringLiteral("c1"))}));
  EXPECT_EQ(body(), QStringLiteral("again"));
  // Within one batch the first copy stands.
  await(store->saveMessages(
      scope, QStringLiteral("b"),
      {readable(QStringLiteral("one"), QStringLiteral("c1")), readable(QStringLiteral("two"), QStringLiteral("c2"))}));
  // Chat b has no earlier m1, so the first copy could only have come from this batch. The same id
  // in chat c does not get in its way.
  EXPECT_EQ(await(store->message(scope, QStringLiteral("b"), QStringLiteral("m1")))->value(QStringLiteral("body")),
            QJsonValue(QStringLiteral("one")));
}

TEST_F(Store, ASealingFailureLeavesTheStoredRowsIntact) {
  auto store = makeStore();
  const QString chat = QStringLiteral("c");
  await(store->saveMessages(scope, chat,
                            {msg(QStringLiteral("a"), 1, QStringLiteral("t"), QStringLiteral("old a")),
                             msg(QStringLiteral("b"), 2, QStringLiteral("t"), QStringLiteral("old b"))}));
  await(store->saveSnapshot(scope, QStringLiteral("k"), QJsonObject{{QStringLiteral("v"), 1}}));
  // The returned revision is kept, so that the failing commit below passes the revision check and
  // stops at the sealer.
  const qint64 revision = await(store->commitCryptoState(scope, 0, QJsonObject{{QStringLiteral("s"), 1}}, {}));

  const QList<QJsonObject> update = {msg(QStringLiteral("a"), 1, QStringLiteral("t"), QStringLiteral("new a")),
                                     msg(QStringLiteral("b"), 2, QStringLiteral("t"), QStringLiteral("new b")),
                                     msg(QStringLiteral("c"), 3, QStringLiteral("t"), QStringLiteral("new c"))};
  // Sealing a and b uses up both calls and c fails. The batch must then be undone as a whole, or a
  // and b would keep their new text.
  sealer->callsLeft = 2;  // the third message cannot be sealed
  EXPECT_EQ(failureOf([&] { await(store->saveMessages(scope, chat, update)); }), kSealFailure);
  // The commit has a state and three messages to seal, so one call cannot be enough, and neither
  // the new state nor part of the messages may remain.
  sealer->callsLeft = 1;
  EXPECT_EQ(failureOf([&] {
              await(store->commitCryptoState(scope, revision, QJsonObject{{QStringLiteral("s"), 2}}, {{chat, update}}));
            }),
            kSealFailure);
  sealer->callsLeft = 0;
  EXPECT_EQ(failureOf([&] {
              await(store->saveSnapshot(scope, QStringLiteral("k"), QJsonObject{{QStringLiteral("v"), 2}}));
            }),
            kSealFailure);
  // One unreadable row fails the whole page.
  EXPECT_EQ(failureOf([&] { await(store->messages(scope, chat)); }), kSealFailure);

  // -1 lifts the limit, so the checks below can read everything back. Message c must be missing,
  // and the revision must not have moved.
  sealer->callsLeft = -1;
  const auto page = await(store->messages(scope, chat));
  ASSERT_EQ(idsOf(page), QStringList({"a", "b"}));
  EXPECT_EQ(page[0].value(QStringLiteral("body")).toString(), QStringLiteral("old a"));
  EXPECT_EQ(page[1].value(QStringLiteral("body")).toString(), QStringLiteral("old b"));
  EXPECT_EQ(await(store->snapshot(scope, QStringLiteral("k")))->value(QStringLiteral("v")).toInt(), 1);
  const auto state = await(store->cryptoState(scope));
  EXPECT_EQ(state->revision, revision);
  EXPECT_EQ(state->state.value(QStringLiteral("s")).toInt(), 1);

  // A payload sealed for another place cannot be read there.
  RawDb(path()).exec("UPDATE messages SET payload=(SELECT payload FROM messages WHERE id='a') WHERE id='b'");
  EXPECT_EQ(failureOf([&] { await(store->message(scope, chat, QStringLiteral("b"))); }), kSealFailure);
}

TEST_F(Store, CommitsAreGuardedByTheLoadedRevision) {
  auto store = makeStore();
  const QString chat = QStringLiteral("c");
  EXPECT_FALSE(await(store->cryptoState(scope)).has_value());
  // Each commit names the revision it was based on and gets back the next one: 0 gives 1 here. The
  // store refuses when the stored revision is no longer the named one.
  EXPECT_EQ(await(store->commitCryptoState(scope, 0, QJsonObject{{QStringLiteral("n"), 1}}, {})), 1);
  // A second writer that loaded the same revision loses, and writes nothing at all.
  EXPECT_EQ(failureOf([&] {
              await(store->commitCryptoState(scope, 0, QJsonObject{{QStringLiteral("n"), 99}},
                                             {{chat, {msg(QStringLiteral("lost"), 1, QStringLiteral("t"))}}}));
            }),
            QStringLiteral("加密状态已改变，请重试"));
  EXPECT_FALSE(await(store->message(scope, chat, QStringLiteral("lost"))).has_value());
  EXPECT_EQ(await(store->cryptoState(scope))->state.value(QStringLiteral("n")).toInt(), 1);

  // Two commits racing from the same revision: exactly one succeeds.
  sealer->asynchronous = true;
  // Both calls are made before either is awaited, and with an asynchronous sealer they can
  // overlap. Comparing the revision only before sealing would let both pass it.
  auto first = store->commitCryptoState(scope, 1, QJsonObject{{QStringLiteral("n"), 2}}, {});
  auto second = store->commitCryptoState(scope, 1, QJsonObject{{QStringLiteral("n"), 3}}, {});
  const QString firstFailure = failureOf([&] { await(std::move(first)); });
  const QString secondFailure = failureOf([&] { await(std::move(second)); });
  // An empty text means success, so the sum counts the winners. Which of the two wins is left
  // open; the revision then stands at 2, not 3.
  EXPECT_EQ(int(firstFailure.isEmpty()) + int(secondFailure.isEmpty()), 1) << firstFailure.toStdString();
  EXPECT_EQ(await(store->cryptoState(scope))->revision, 2);

  // A state whose main row was lost is still found in the identity file, and the next commit restores
  // both rows with the same revision.
  await(store->close());
  RawDb(path()).exec("DELETE FROM crypto_pieces");
  const auto mirrored = await(store->cryptoState(scope));
  ASSERT_TRUE(mirrored.has_value());
  EXPECT_EQ(mirrored->revision, 2);
  // The base is the revision found in the identity file, since the main table is empty at this
  // point. The commit writes 3 to both files, which the raw queries below confirm.
  EXPECT_EQ(await(store->commitCryptoState(scope, 2, QJsonObject{{QStringLiteral("n"), 4}}, {})), 3);
  await(store->close());
  RawDb raw(path());
  raw.exec("ATTACH DATABASE '" + (path() + ".identity").toStdString() + "' AS identity_store");
  EXPECT_EQ(raw.one("SELECT revision FROM crypto_pieces WHERE piece='head'"), QStringLiteral("3"));
  EXPECT_EQ(raw.one("SELECT revision FROM identity_store.device_pieces WHERE piece='head'"), QStringLiteral("3"));

  // Whichever copy has the higher revision wins.
  raw.exec("UPDATE identity_store.device_pieces SET revision=7 WHERE piece='head'");
  // The identity file now says 7 and the main file 3. The higher one is also the base for commits:
  // naming 3 is refused and naming 7 gives 8.
  EXPECT_EQ(await(store->cryptoState(scope))->revision, 7);
  EXPECT_EQ(failureOf([&] { await(store->commitCryptoState(scope, 3, {}, {})); }),
            QStringLiteral("加密状态已改变，请重试"));
  EXPECT_EQ(await(store->commitCryptoState(scope, 7, {}, {})), 8);
}

TEST_F(Store, OpeningIsSharedAndAFailedOneIsRetried) {
  // A version-1 file makes the opening wait on the sealer, so both callers arrive while it runs.
  {
    // The raw connection lives in its own block so that it is closed before the store opens the
    // file. The snapshot's payload is plain JSON, which the opening has to seal.
    RawDb raw(path());
    raw.exec("PRAGMA user_version=1");
    raw.exec(
        "CREATE TABLE snapshots(scope TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL, "
        "PRIMARY KEY(scope, kind))");
    raw.exec(
        "CREATE TABLE messages(scope TEXT NOT NULL, chat TEXT NOT NULL, id TEXT NOT NULL, "
        "sequence INTEGER NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL, "
        "PRIMARY KEY(scope, chat, id))");
    raw.exec("INSERT INTO snapshots VALUES('" + scope.toStdString() + "','k','{\"v\":1}')");
  }
  auto store = makeStore();
  // With no calls allowed, sealing the old row fails and so does the opening. That failure must
  // not be remembered: the next calls have to start a new opening.
  sealer->callsLeft = 0;
  EXPECT_EQ(failureOf([&] { await(store->database()); }), kSealFailure);
  sealer->callsLeft = -1;
  // Both reads are requested before either is awaited, so the second arrives while the first one's
  // opening may still be running and must join it.
  auto one = store->snapshot(scope, QStringLiteral("k"));
  auto two = store->snapshot(scope, QStringLiteral("k"));
  EXPECT_EQ(await(std::move(one))->value(QStringLiteral("v")).toInt(), 1);
  EXPECT_EQ(await(std::move(two))->value(QStringLiteral("v")).toInt(), 1);
  EXPECT_EQ(sealer->seals, 1);  // the one legacy row, sealed by the one opening
}

TEST_F(Store, ACallUnderWayWhenTheStoreClosesStillCompletes) {
  auto store = makeStore();
  // Opening is finished first, so the save below is under way on an open database when the close
  // arrives.
  await(store->database());
  auto saving = store->saveMessages(scope, QStringLiteral("c"), {msg(QStringLiteral("m"), 1, QStringLiteral("t"))});
  await(store->close());
  await(std::move(saving));
  EXPECT_TRUE(await(store->message(scope, QStringLiteral("c"), QStringLiteral("m"))).has_value());
  // The store may also go away while a call waits on the sealer.
  auto reading = store->messages(scope, QStringLiteral("c"));
  // The pending read must hold what it needs by itself, because the store object is gone before
  // its result is awaited.
  store.reset();
  EXPECT_EQ(await(std::move(reading)).size(), 1);
}

TEST_F(Store, InMemoryDatabaseKeepsEverythingOutOfTheFileSystem) {
  // In a working folder of its own, which must stay empty.
  QTemporaryDir folder;
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(folder.path()));
  // Puts the working folder back even when an assertion leaves the test early. It is declared
  // after the temporary folder and so destroyed before it, which means the process has left the
  // folder by the time it is removed.
  struct Restore {
    QString path;
    ~Restore() { QDir::setCurrent(path); }
  } restore{previous};
  ChatStore store(QStringLiteral(":memory:"), sealer);
  await(store.saveMessages(scope, QStringLiteral("c"), {msg(QStringLiteral("m"), 1, QStringLiteral("t"))}));
  EXPECT_EQ(await(store.commitCryptoState(scope, 0, {}, {})), 1);
  EXPECT_EQ(await(store.messages(scope, QStringLiteral("c"))).size(), 1);
  // Listed, not looked up by name: to QFile a name starting with ':' is a resource path.
  const QStringList made = QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  EXPECT_TRUE(made.isEmpty()) << made.join(QStringLiteral(", ")).toStdString();
  // An in-memory database ends with its connection, so the next call opens a fresh one without the
  // message.
  await(store.close());
  EXPECT_TRUE(await(store.messages(scope, QStringLiteral("c"))).isEmpty());  // a new, empty database
}

TEST_F(Store, ExportArchiveGroupsReadableMessagesByChat) {
  auto store = makeStore();
  QJsonObject failed = msg(QStringLiteral("f"), 3, QStringLiteral("t"));
  failed.insert(QStringLiteral("decrypted"), false);
  await(store->saveMessages(scope, QStringLiteral("b"), {msg(QStringLiteral("b1"), 1, QStringLiteral("t"))}));
  QList<QJsonObject> many;
  // 230 messages are far more than the 40 that messagesAfter returns, so an export that stopped
  // after one such batch would be noticed by the size and by the last id, a229.
  for (int i = 0; i < 230; ++i) many << msg(QStringLiteral("a%1").arg(i), i, QStringLiteral("t"));
  await(store->saveMessages(scope, QStringLiteral("a"), many));
  // The state commit stores rows as given, including one that could not be decrypted.
  await(store->commitCryptoState(scope, 0, {}, {{QStringLiteral("b"), {failed}}}));
  await(store->saveMessages(ChatStore::scope(QStringLiteral("https://x"), QStringLiteral("y")), QStringLiteral("z"),
                            {msg(QStringLiteral("z1"), 1, QStringLiteral("t"))}));

  const auto archive = await(store->exportArchive(scope));
  // Two chats: the third, z, belongs to another scope. Chat b comes first although a sorts before
  // it by name, and the undecryptable row f is missing from b.
  ASSERT_EQ(archive.size(), 2);
  EXPECT_EQ(archive[0].chat, QStringLiteral("b"));
  EXPECT_EQ(idsOf(archive[0].messages), QStringList({"b1"}));
  EXPECT_EQ(archive[1].chat, QStringLiteral("a"));
  ASSERT_EQ(archive[1].messages.size(), 230);
  EXPECT_EQ(archive[1].messages[229].value(QStringLiteral("id")).toString(), QStringLiteral("a229"));
}

TEST_F(Store, ExportArchiveStopsPastSixtyFourMebibytes) {
  auto store = makeStore();
  sealer->asynchronous = false;
  // Messages whose stored text is exactly 1 MiB each: 64 of them reach the limit without passing it.
  auto sized = [](int index, qint64 bytes) {
    // The index is padded to three digits, so ids sort the same way as their numbers: m009 comes
    // before m010.
    QJsonObject row =
        msg(QStringLiteral("m%1").arg(index, 3, 10, QLatin1Char('0')), index, QStringLiteral("t"), QString());
    // The size of everything except the body text, whatever body the row started with. Filling
    // with "x" then works out exactly, since that letter takes one byte in UTF-8 and needs no
    // escape in JSON.
    const qint64 base =
        QJsonDocument(row).toJson(QJsonDocument::Compact).size() - row.value(QStringLiteral("body")).toString().size();
    row.insert(QStringLiteral("body"), QString(bytes - base, QLatin1Char('x')));
    EXPECT_EQ(QJsonDocument(row).toJson(QJsonDocument::Compact).size(), bytes);
    return row;
  };
  QList<QJsonObject> rows;
  // 64 times 1048576 bytes is 67108864, exactly 64 MiB, and the export still succeeds: the limit
  // itself is allowed.
  for (int i = 0; i < 64; ++i) rows << sized(i, 1048576);
  await(store->saveMessages(scope, QStringLiteral("c"), rows));
  const auto archive = await(store->exportArchive(scope));
  ASSERT_EQ(archive.size(), 1);
  EXPECT_EQ(archive[0].messages.size(), 64);

  // One undecryptable row more still counts, and pushes it over.
  QJsonObject failed = msg(QStringLiteral("zz"), 99, QStringLiteral("t"));
  failed.insert(QStringLiteral("decrypted"), false);
  // Stored through the state commit because saveMessages would drop the row. It sits in another
  // chat, so the total must run over the whole scope and not start again for each chat.
  await(store->commitCryptoState(scope, 0, {}, {{QStringLiteral("d"), {failed}}}));
  EXPECT_EQ(failureOf([&] { await(store->exportArchive(scope)); }),
            QStringLiteral("本机聊天档案超过当前备份上限；记录仍完整保留"));
  // The refused export leaves the stored messages untouched. The limit of 100 is above 64, so the
  // page size cannot hide a loss or an extra row.
  EXPECT_EQ(await(store->messages(scope, QStringLiteral("c"), std::nullopt, 100)).size(), 64);
}

}  // namespace
}  // namespace veko::test
