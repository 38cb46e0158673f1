// The prepared statements the store keeps between calls: one whose step failed is never handed out half
// run, and an opening of the file never runs a statement of an earlier, closed connection.
#include <QDir>
#include <QFileInfo>
#include <functional>

#include "tests/store/store_fixture.h"

namespace veko::test {
namespace {

using KeptStatements = StoreFixture;

const QString kStoreFailed = QStringLiteral("本机消息库读写失败，原有数据已保留");

// Whether another connection can take the file for itself at once: a statement left stepped but not
// reset keeps its connection's lock, and this would then find the file busy.
bool fileIsFree(const QString& path) {
  RawDb raw(path);
  sqlite3_busy_timeout(raw.handle(), 0);
  if (sqlite3_exec(raw.handle(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  return sqlite3_exec(raw.handle(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
}

// How many descriptors of this process have the database or its identity file open. A connection closed
// while statements of it are still prepared lives on, with its files open.
int openHere(const QString& path) {
  int count = 0;
  const QString identity = path + QLatin1String(ChatStore::kIdentitySuffix);
  for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System)) {
    const QString target = fd.symLinkTarget();
    if (target == path || target == identity) ++count;
  }
  return count;
}

TEST_F(KeptStatements, AStepThatFailedLeavesNoLockAndTheNextUseOfTheSameStatementsWorks) {
  const QString chat = QStringLiteral("c");
  struct Case {
    const char* name;
    // Writes the messages with `id` in them through one of the store's writers.
    std::function<void(ChatStore&, const QString& id)> write;
  };
  qint64 revision = 0;
  const std::vector<Case> cases = {
      {"saveMessages",
       [&](ChatStore& store, const QString& id) {
         await(store.saveMessages(
             scope, chat,
             {msg(QStringLiteral("before-") + id, 1, QStringLiteral("t")), msg(id, 2, QStringLiteral("t")),
              msg(QStringLiteral("after-") + id, 3, QStringLiteral("t"))}));
       }},
      {"commitCryptoState",
       [&](ChatStore& store, const QString& id) {
         revision = await(store.commitCryptoState(scope, revision, QJsonObject{{QStringLiteral("at"), id}},
                                                  {{chat, {msg(id, 4, QStringLiteral("t"))}}}));
       }},
  };
  auto store = makeStore();
  await(store->saveMessages(scope, chat, {msg(QStringLiteral("kept"), 0, QStringLiteral("t"))}));
  // The refusal comes from inside SQLite, at the step of the kept insert, in the middle of a batch.
  RawDb(path()).exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.id LIKE 'refused%' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      const QString refused = QStringLiteral("refused-%1-%2").arg(QLatin1String(c.name)).arg(round);
      EXPECT_EQ(failureOf([&] { c.write(*store, refused); }), kStoreFailed);
      EXPECT_TRUE(fileIsFree(path()));
      EXPECT_FALSE(await(store->message(scope, chat, QStringLiteral("before-") + refused)).has_value());

      const QString taken = QStringLiteral("taken-%1-%2").arg(QLatin1String(c.name)).arg(round);
      c.write(*store, taken);
      EXPECT_TRUE(fileIsFree(path()));
      const auto stored = await(store->message(scope, chat, taken));
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->value(QStringLiteral("body")).toString(), QStringLiteral("text of ") + taken);
    }
  }
  // Nothing of a refused batch reached the file, and the state is the last one committed.
  EXPECT_EQ(RawDb(path()).one("SELECT count(*) FROM messages WHERE id LIKE '%refused%'"), QStringLiteral("0"));
  const auto state = await(store->cryptoState(scope));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->revision, 3);
  EXPECT_EQ(state->state.value(QStringLiteral("at")).toString(), QStringLiteral("taken-commitCryptoState-2"));
}

TEST_F(KeptStatements, AClosedConnectionLetsGoOfTheFileAndEachOpeningRunsItsOwnStatements) {
  const QString chat = QStringLiteral("c");
  auto first = makeStore();
  auto second = makeStore();
  qint64 revision = 0;
  int sequence = 0;
  // Writes one message and the state through `store`, then reads back everything written so far.
  const auto use = [&](ChatStore& store) {
    const QString id = QStringLiteral("m%1").arg(++sequence);
    await(store.saveMessages(scope, chat, {msg(id, sequence, QStringLiteral("t"))}));
    const auto loaded = await(store.cryptoState(scope));
    revision = await(
        store.commitCryptoState(scope, loaded ? loaded->revision : 0, QJsonObject{{QStringLiteral("last"), id}}, {}));
    EXPECT_EQ(await(store.messages(scope, chat, std::nullopt, 100)).size(), sequence);
    EXPECT_EQ(await(store.cryptoState(scope))->state.value(QStringLiteral("last")).toString(), id);
  };
  // Connections come and go, the same file open twice at times; a closed connection's memory is soon
  // reused by the next opening, which must still prepare its own statements.
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    use(*first);
    use(*second);
    await(first->close());
    use(*second);
    use(*first);
    await(second->close());
    await(first->close());
    EXPECT_TRUE(fileIsFree(path()));
    EXPECT_EQ(openHere(path()), 0);
  }
  EXPECT_EQ(revision, 24);
  // A store made anew on the file finds everything.
  auto again = makeStore();
  EXPECT_EQ(await(again->messages(scope, chat, std::nullopt, 100)).size(), sequence);
  EXPECT_EQ(await(again->cryptoState(scope))->revision, revision);
}

}  // namespace
}  // namespace veko::test
