// Files written by other versions: the upgrade of a version-1 file with plain payloads, a failed upgrade,
// and a file from a newer version, which is refused and left as it is.
#include <QJsonDocument>
#include <functional>
#include <map>

#include "tests/store/store_fixture.h"

namespace veko::test {
namespace {

using StoreUpgrade = StoreFixture;

const QByteArray kMarker = QByteArrayLiteral("LEGACY-PLAINTEXT");

// A version-1 file as the previous release left it: plain JSON payloads, no crypto tables, a write-ahead
// log that still holds pages, and a deleted row whose text lingers in a free page.
void writeVersionOneFile(const QString& path, const QString& scope, int messageCount) {
  RawDb raw(path);
  raw.exec("PRAGMA secure_delete=OFF");
  raw.exec("PRAGMA journal_mode=WAL");
  raw.exec("PRAGMA user_version=1");
  raw.exec(
      "CREATE TABLE snapshots(scope TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL, "
      "PRIMARY KEY(scope, kind))");
  raw.exec(
      "CREATE TABLE messages(scope TEXT NOT NULL, chat TEXT NOT NULL, id TEXT NOT NULL, "
      "sequence INTEGER NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL, "
      "PRIMARY KEY(scope, chat, id))");
  raw.exec("CREATE INDEX message_order ON messages(scope, chat, sequence, created_at, id)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(raw.handle(), "INSERT INTO messages VALUES(?,?,?,?,?,?)", -1, &insert, nullptr);
  raw.exec("BEGIN");
  for (int i = 0; i < messageCount; ++i) {
    const QJsonObject message = msg(QStringLiteral("m%1").arg(i), i, QStringLiteral("2025-01-01T00:00:00Z"),
                                    QString::fromLatin1(kMarker) + QString::number(i));
    const QByteArray payload = QJsonDocument(message).toJson(QJsonDocument::Compact);
    const QByteArray scopeText = scope.toUtf8();
    const QByteArray id = message.value(QStringLiteral("id")).toString().toUtf8();
    sqlite3_bind_text(insert, 1, scopeText.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, i % 2 ? "odd" : "even", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, id.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, i);
    sqlite3_bind_text(insert, 5, "2025-01-01T00:00:00Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, payload.constData(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  raw.exec("COMMIT");
  sqlite3_finalize(insert);
  raw.exec("INSERT INTO snapshots VALUES('" + scope.toStdString() + "','account','{\"user\":\"" +
           kMarker.toStdString() + "-user\"}')");
  raw.exec("INSERT INTO snapshots VALUES('other-scope','sync:c','{\"cursor\":\"" + kMarker.toStdString() + "\"}')");
  raw.exec("INSERT INTO messages VALUES('x','gone','d',0,'','{\"body\":\"" + kMarker.toStdString() + "-deleted\"}')");
  raw.exec("DELETE FROM messages WHERE chat='gone'");
  // Keep the log as a crash would leave it.
  int ignored = 0;
  sqlite3_db_config(raw.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &ignored);
}

QByteArray allBytes(const QString& folder) {
  QByteArray bytes;
  for (const QString& name : QDir(folder).entryList(QDir::Files)) bytes += fileBytes(folder + "/" + name);
  return bytes;
}

TEST_F(StoreUpgrade, VersionOneFileEndsSealedPurgedAndReadable) {
  writeVersionOneFile(path(), scope, 250);
  ASSERT_TRUE(allBytes(dir.path()).contains(kMarker + "-deleted"));
  ASSERT_GT(QFileInfo(path() + "-wal").size(), 0);

  auto store = makeStore();
  const auto newest = await(store->messages(scope, QStringLiteral("even"), std::nullopt, 3));
  EXPECT_EQ(idsOf(newest), QStringList({"m244", "m246", "m248"}));
  EXPECT_EQ(newest[2].value(QStringLiteral("body")).toString(), QString::fromLatin1(kMarker) + "248");
  EXPECT_EQ(await(store->snapshot(scope, QStringLiteral("account")))->value(QStringLiteral("user")).toString(),
            QString::fromLatin1(kMarker) + "-user");
  // Each row was sealed for its own scope.
  EXPECT_TRUE(await(store->snapshot(QStringLiteral("other-scope"), QStringLiteral("sync:c"))).has_value());
  EXPECT_EQ(sealer->seals, 252);

  // Once closed, the log is gone and no plain text is left anywhere, not even in free pages.
  await(store->close());
  EXPECT_EQ(QFileInfo(path() + "-wal").size(), 0);
  EXPECT_FALSE(allBytes(dir.path()).contains(kMarker));
  {
    RawDb raw(path());
    EXPECT_EQ(raw.one("PRAGMA user_version"), QStringLiteral("3"));
    // Commits span both files, which only the rollback journal keeps atomic.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), QStringLiteral("delete"));
    EXPECT_EQ(raw.one("SELECT pending_cleanup FROM crypto_meta WHERE id=1"), QStringLiteral("0"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM messages WHERE payload NOT LIKE 'sealed:%'"), QStringLiteral("0"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM snapshots WHERE payload NOT LIKE 'sealed:%'"), QStringLiteral("0"));
  }

  // A second open has nothing left to do.
  const int seals = sealer->seals;
  EXPECT_EQ(await(store->messages(scope, QStringLiteral("odd"))).size(), 40);
  EXPECT_EQ(sealer->seals, seals);
}

TEST_F(StoreUpgrade, FailedUpgradeLeavesVersionOneAndIsRetried) {
  writeVersionOneFile(path(), scope, 150);
  auto store = makeStore();
  sealer->callsLeft = 120;  // fails in the second page of messages
  EXPECT_EQ(failureOf([&] { await(store->messages(scope, QStringLiteral("even"))); }), MemorySealer::failureText());
  {
    RawDb raw(path());
    EXPECT_EQ(raw.one("PRAGMA user_version"), QStringLiteral("1"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM messages WHERE payload LIKE 'sealed:%'"), QStringLiteral("0"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM snapshots WHERE payload LIKE 'sealed:%'"), QStringLiteral("0"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'crypto%'"), QStringLiteral("0"));
  }
  sealer->callsLeft = -1;
  EXPECT_EQ(await(store->messages(scope, QStringLiteral("even"))).size(), 40);
  EXPECT_EQ(RawDb(path()).one("PRAGMA user_version"), QStringLiteral("3"));
}

TEST_F(StoreUpgrade, AnUnfinishedPurgeRunsAgainAtTheNextOpen) {
  {
    auto store = makeStore();
    await(store->database());
    await(store->close());
  }
  {
    RawDb raw(path());
    raw.exec("PRAGMA secure_delete=OFF");
    raw.exec("UPDATE crypto_meta SET pending_cleanup=1 WHERE id=1");
    raw.exec("CREATE TABLE leftover(x)");
    raw.exec("INSERT INTO leftover VALUES('" + kMarker.toStdString() + "')");
    raw.exec("DROP TABLE leftover");  // its text stays behind in a free page
  }
  ASSERT_TRUE(fileBytes(path()).contains(kMarker));
  auto store = makeStore();
  await(store->database());
  await(store->close());
  EXPECT_FALSE(fileBytes(path()).contains(kMarker));
  EXPECT_EQ(RawDb(path()).one("SELECT pending_cleanup FROM crypto_meta"), QStringLiteral("0"));
}

TEST_F(StoreUpgrade, NewerFileIsRefusedAndLeftUntouched) {
  {
    RawDb raw(path());
    raw.exec("CREATE TABLE future(x)");
    raw.exec("INSERT INTO future VALUES('kept')");
    raw.exec("PRAGMA user_version=4");
  }
  const QByteArray before = fileBytes(path());
  const QStringList filesBefore = QDir(dir.path()).entryList(QDir::Files);
  auto store = makeStore();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const QString failure = failureOf([&] { await(store->messages(scope, QStringLiteral("c"))); });
    EXPECT_TRUE(failure.contains(QStringLiteral("更新版本"))) << failure.toStdString();
  }
  EXPECT_EQ(fileBytes(path()), before);
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), filesBefore);  // no identity file was made either
  EXPECT_EQ(sealer->seals + sealer->unseals, 0);
}

TEST_F(StoreUpgrade, AFileThatIsNotADatabaseFailsWithoutBeingChanged) {
  {
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'z'));
  }
  auto store = makeStore();
  EXPECT_EQ(failureOf([&] { await(store->database()); }), QStringLiteral("本机消息库无法打开，原有数据已保留"));
  EXPECT_EQ(fileBytes(path()), QByteArray(4096, 'z'));
}

// A device state as version 2 kept it: the whole state sealed in one row of the message file and the same
// row in the identity file, next to a decrypted message.
QJsonObject versionTwoState() {
  const QJsonArray records{QJsonArray{"QUFB", "group-epoch-3"}, QJsonArray{"QkJC", "key-package"}};
  const QJsonObject receipt{{"messageId", "m1"}, {"chatId", "c1"}, {"contentHash", "h1"}, {"order", 1}};
  return QJsonObject{
      {"version", 1},
      {"deviceId", "0123456789abcdef0123456789abcdef"},
      {"cursor", 12},
      {"rootState", QJsonValue()},
      {"protocolState",
       QJsonObject{
           {"version", 1}, {"identity", "u-1:dev"}, {"signer", QJsonObject{{"public", "p"}}}, {"records", records}}},
      {"groups", QJsonObject{{"c1", QJsonObject{{"epoch", 3}, {"sent", 2}}}, {"c2", QJsonObject{{"epoch", 1}}}}},
      {"pending", QJsonObject{}},
      {"acknowledged", QJsonObject{{"client-1", receipt}}},
      {"receivedSignalOrder", QJsonArray{"call:1"}},
  };
}

void writeVersionTwoFile(const QString& path, const QString& scope, const QString& sealedState, int revision) {
  RawDb raw(path);
  raw.exec(
      "CREATE TABLE snapshots(scope TEXT NOT NULL, kind TEXT NOT NULL, payload TEXT NOT NULL, "
      "PRIMARY KEY(scope, kind))");
  raw.exec(
      "CREATE TABLE messages(scope TEXT NOT NULL, chat TEXT NOT NULL, id TEXT NOT NULL, "
      "sequence INTEGER NOT NULL, created_at TEXT NOT NULL, payload TEXT NOT NULL, "
      "PRIMARY KEY(scope, chat, id))");
  raw.exec("CREATE INDEX message_order ON messages(scope, chat, sequence, created_at, id)");
  raw.exec("CREATE TABLE crypto_state(scope TEXT PRIMARY KEY, revision INTEGER NOT NULL, payload TEXT NOT NULL)");
  raw.exec("CREATE TABLE crypto_meta(id INTEGER PRIMARY KEY CHECK(id=1), pending_cleanup INTEGER NOT NULL)");
  raw.exec("INSERT INTO crypto_meta VALUES(1,0)");
  raw.exec("PRAGMA user_version=2");
  raw.exec("ATTACH DATABASE '" + (path + ".identity").toStdString() + "' AS identity_store");
  raw.exec(
      "CREATE TABLE identity_store.devices(scope TEXT PRIMARY KEY, revision INTEGER NOT NULL, payload TEXT NOT "
      "NULL)");
  const std::string values = "VALUES(?1," + std::to_string(revision) + ",?2)";
  raw.column("INSERT INTO crypto_state " + values, {scope, sealedState});
  raw.column("INSERT INTO identity_store.devices " + values, {scope, sealedState});
}

TEST_F(StoreUpgrade, ADeviceStateWrittenWholeLoadsAndMovesIntoPiecesAtItsFirstCommit) {
  const QJsonObject state = versionTwoState();
  const QString sealed = await(sealer->seal(scope, QStringLiteral("crypto_state"),
                                            QString::fromUtf8(QJsonDocument(state).toJson(QJsonDocument::Compact))));
  writeVersionTwoFile(path(), scope, sealed, 5);
  const std::string main = "crypto_pieces", mirror = "identity_store.device_pieces";
  auto inspect = [&](const std::function<void(RawDb&)>& look) {
    RawDb raw(path());
    raw.exec("ATTACH DATABASE '" + (path() + ".identity").toStdString() + "' AS identity_store");
    look(raw);
  };

  auto store = makeStore();
  const auto loaded = await(store->cryptoState(scope));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->revision, 5);
  EXPECT_EQ(loaded->state, state);
  EXPECT_EQ(RawDb(path()).one("PRAGMA user_version"), QStringLiteral("3"));

  // The first commit moves it into pieces, in both files, and leaves no whole copy behind.
  QJsonObject next = state;
  next.insert("cursor", 13);
  QJsonObject acknowledged = next.value("acknowledged").toObject();
  acknowledged.insert("client-2", QJsonObject{{"messageId", "m2"}, {"order", 2}});
  next.insert("acknowledged", acknowledged);
  EXPECT_EQ(await(store->commitCryptoState(scope, 5, next, {{"c1", {msg("m2", 2, "t")}}})), 6);
  inspect([&](RawDb& raw) {
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM crypto_state"), QStringLiteral("0"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM identity_store.devices"), QStringLiteral("0"));
    for (const std::string& table : {main, mirror}) {
      EXPECT_EQ(raw.one("SELECT revision FROM " + table + " WHERE piece='head'"), QStringLiteral("6"));
      // The layout's head, the two engine records, two groups, two receipts and the array.
      EXPECT_EQ(raw.one("SELECT COUNT(*) FROM " + table), QStringLiteral("8"));
    }
    // No id of the state is readable in the row names.
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM crypto_pieces WHERE piece<>'head' AND (length(piece)<>64 OR piece "
                      "GLOB '*[^0-9a-f]*')"),
              QStringLiteral("0"));
  });

  // After a restart it reads back as committed, and a commit seals and writes only what changed: the head
  // and the one group record, in both files.
  await(store->close());
  store = makeStore();
  const auto reread = await(store->cryptoState(scope));
  EXPECT_EQ(reread->revision, 6);
  EXPECT_EQ(reread->state, next);
  EXPECT_TRUE(await(store->message(scope, "c1", "m2")).has_value());
  QJsonObject groups = next.value("groups").toObject();
  groups.insert("c2", QJsonObject{{"epoch", 2}});
  next.insert("groups", groups);
  const int seals = sealer->seals;
  EXPECT_EQ(await(store->commitCryptoState(scope, 6, next, {})), 7);
  EXPECT_EQ(sealer->seals - seals, 2);
  inspect([&](RawDb& raw) {
    for (const std::string& table : {main, mirror}) {
      EXPECT_EQ(raw.one("SELECT COUNT(*) FROM " + table + " WHERE revision=7"), QStringLiteral("2"));
    }
  });

  // A piece that goes away leaves both files; keys that turn from a map into a scalar and back join right.
  next.remove("receivedSignalOrder");
  next.insert("pending", QJsonValue());
  groups.remove("c1");
  next.insert("groups", groups);
  EXPECT_EQ(await(store->commitCryptoState(scope, 7, next, {})), 8);
  next.insert("pending", QJsonObject{{"client-3", QJsonObject{{"packet", "p"}}}});
  EXPECT_EQ(await(store->commitCryptoState(scope, 8, next, {})), 9);
  await(store->close());
  store = makeStore();
  EXPECT_EQ(await(store->cryptoState(scope))->state, next);
  inspect([&](RawDb& raw) {
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM crypto_pieces"), QStringLiteral("7"));
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM identity_store.device_pieces"), QStringLiteral("7"));
  });
  // A commit from a revision already passed is still refused and writes nothing.
  EXPECT_EQ(failureOf([&] { await(store->commitCryptoState(scope, 5, state, {})); }),
            QStringLiteral("加密状态已改变，请重试"));
  EXPECT_EQ(await(store->cryptoState(scope))->state, next);
}

// A piece missing from the file is never read as a state without it.
TEST_F(StoreUpgrade, ADeviceStateMissingAPieceIsRefused) {
  auto store = makeStore();
  EXPECT_EQ(await(store->commitCryptoState(scope, 0, versionTwoState(), {})), 1);
  await(store->close());
  {
    RawDb raw(path());
    raw.exec("ATTACH DATABASE '" + (path() + ".identity").toStdString() + "' AS identity_store");
    raw.exec("DELETE FROM crypto_pieces WHERE rowid=(SELECT MAX(rowid) FROM crypto_pieces WHERE piece<>'head')");
    raw.exec(
        "DELETE FROM identity_store.device_pieces WHERE rowid=(SELECT MAX(rowid) FROM identity_store.device_pieces "
        "WHERE piece<>'head')");
  }
  EXPECT_EQ(failureOf([&] { await(store->cryptoState(scope)); }),
            QStringLiteral("本机消息记录无法读取，原有数据已保留"));
}

// The device state's piece rows, both files, by table and row: `piece` -> payload.
std::map<std::string, std::map<QString, QString>> pieceRows(const QString& path) {
  RawDb raw(path);
  raw.exec("ATTACH DATABASE '" + (path + ".identity").toStdString() + "' AS identity_store");
  std::map<std::string, std::map<QString, QString>> out;
  for (const std::string table : {"crypto_pieces", "identity_store.device_pieces"}) {
    for (const QString& row : raw.column("SELECT piece || '|' || payload FROM " + table)) {
      out[table][row.section('|', 0, 0)] = row.section('|', 1);
    }
  }
  return out;
}

void putPiece(const QString& path, const std::string& table, const QString& piece, const QString& payload) {
  RawDb raw(path);
  raw.exec("ATTACH DATABASE '" + (path + ".identity").toStdString() + "' AS identity_store");
  raw.column("UPDATE " + table + " SET payload=?1 WHERE piece=?2", {payload, piece});
}

// Someone who can write the files but holds no key puts back the piece of an earlier copy: the state
// it makes (bob's demotion undone) was never committed, and it is refused. Nothing is lost: the rows
// stay as they are, and with the piece of the last commit back the state reads as committed.
TEST_F(StoreUpgrade, PiecesOfTwoRevisionsAreNotReadAsOneState) {
  const auto stateWith = [](const QJsonArray& admins) {
    return QJsonObject{{"cursor", 1},
                       {"groups", QJsonObject{{"g1", QJsonObject{{"admins", admins}}}, {"g2", QJsonObject{}}}}};
  };
  auto store = makeStore();
  EXPECT_EQ(await(store->commitCryptoState(scope, 0, stateWith({"alice", "bob"}), {})), 1);
  await(store->close());
  const auto earlier = pieceRows(path());
  store = makeStore();
  ASSERT_TRUE(await(store->cryptoState(scope)).has_value());
  const QJsonObject demoted = stateWith({"alice"});
  EXPECT_EQ(await(store->commitCryptoState(scope, 1, demoted, {})), 2);
  await(store->close());
  const auto later = pieceRows(path());

  QStringList changed;
  for (const auto& [piece, payload] : later.at("crypto_pieces")) {
    if (piece != "head" && earlier.at("crypto_pieces").at(piece) != payload) changed << piece;
  }
  ASSERT_EQ(changed.size(), 1) << "only bob's group record changed";
  for (const auto& [table, rows] : earlier) putPiece(path(), table, changed.first(), rows.at(changed.first()));
  store = makeStore();
  EXPECT_EQ(failureOf([&] { await(store->cryptoState(scope)); }),
            QStringLiteral("本机消息记录无法读取，原有数据已保留"));
  await(store->close());
  EXPECT_EQ(pieceRows(path()).at("crypto_pieces").size(), later.at("crypto_pieces").size()) << "no row dropped";

  for (const auto& [table, rows] : later) putPiece(path(), table, changed.first(), rows.at(changed.first()));
  store = makeStore();
  const auto read = await(store->cryptoState(scope));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->state, demoted);
  EXPECT_EQ(read->revision, 2);
}

// Pieces written before they were bound to their revision (no revision in a piece, no digest in the
// head) still load as they are; the next commit binds them, and the state reads back as committed.
TEST_F(StoreUpgrade, PiecesWrittenBeforeTheyWereBoundStillLoad) {
  const QJsonObject state = versionTwoState();
  auto store = makeStore();
  EXPECT_EQ(await(store->commitCryptoState(scope, 0, state, {})), 1);
  await(store->close());
  for (const auto& [table, rows] : pieceRows(path())) {
    for (const auto& [piece, payload] : rows) {
      const QString context = "crypto_piece:" + piece;
      QJsonObject plain = QJsonDocument::fromJson(await(sealer->unseal(scope, context, payload)).toUtf8()).object();
      ASSERT_TRUE(plain.contains(piece == "head" ? "digest" : "revision"));
      plain.remove(piece == "head" ? "digest" : "revision");
      const QString resealed =
          await(sealer->seal(scope, context, QString::fromUtf8(QJsonDocument(plain).toJson(QJsonDocument::Compact))));
      putPiece(path(), table, piece, resealed);
    }
  }
  store = makeStore();
  const auto loaded = await(store->cryptoState(scope));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->state, state);
  QJsonObject next = state;
  next.insert("cursor", 99);
  EXPECT_EQ(await(store->commitCryptoState(scope, 1, next, {})), 2);
  await(store->close());
  store = makeStore();
  EXPECT_EQ(await(store->cryptoState(scope))->state, next);
}

}  // namespace
}  // namespace veko::test
