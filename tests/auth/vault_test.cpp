// The saved-login document: what a read accepts, what a write may leave behind, and the token rules of
// remember, expire and remove.

#include "app/core/session/account_vault.h"
#include "app/platform/secure_storage.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>

using namespace veko;
using namespace veko::test;

namespace {

// Each test drives an AccountVault over an in-memory secure store and checks it from two sides:
// through the vault's own calls, and through the raw text under AccountVault::kStorageKey.
// Hand-built documents go straight into the store, so the reader meets input the vault itself
// refuses to write. Operations are asynchronous and take effect once awaited, while forServer
// answers directly from the list in memory. A second vault over the same store plays the part of
// the next program start.
const QString kServer = "https://chat.example.org";

// The default token makes a usable login. Passing QJsonValue() stores an explicit null, which is a
// different input from a login whose token key is removed; ReadRules covers both.
QJsonObject login(const QString& id, QJsonValue token = "t") {
  return {{"server", kServer}, {"id", id}, {"token", token}, {"name", "n"}};
}

// QJsonObject sorts its keys, so this text puts "accounts" before "version", unlike what the vault
// writes. The readable cases therefore also show that key order does not matter to a read.
QString document(const QJsonArray& accounts, int version = 1) {
  return QString::fromUtf8(QJsonDocument(QJsonObject{{"version", version}, {"accounts", accounts}}).toJson());
}

class VaultTest : public ::testing::Test {
 protected:
  // Declared before the vault because members initialise in declaration order and the vault is
  // built from this pointer. Sharing it lets a test change the store beneath a live vault.
  std::shared_ptr<MemorySecureStore> storage = std::make_shared<MemorySecureStore>();
  AccountVault vault{storage};

  void store(const QString& text) { storage->values.insert(AccountVault::kStorageKey, text); }
  // An absent key or unparsable text also gives an empty array here, so an empty result alone does
  // not prove that a valid document was written.
  QJsonArray stored() const {
    return QJsonDocument::fromJson(storage->values.value(AccountVault::kStorageKey).toUtf8())
        .object()
        .value("accounts")
        .toArray();
  }
};

}  // namespace

TEST_F(VaultTest, ReadRules) {
  const QString longText = QString(321, 'x');
  QJsonObject withoutToken = login("a");
  withoutToken.remove("token");
  QJsonObject emptyName = login("b");
  emptyName.insert("name", "");
  QJsonObject http = login("c");
  http.insert("server", "http://192.168.1.10:8080");
  QJsonArray eleven;
  for (int i = 0; i < 11; ++i) eleven.append(login(QString::number(i)));
  // Takes the entry by value, so the caller's object stays as it was. The insert replaces a key
  // that login() set, such as "name", or adds one it did not, such as "email".
  const auto with = [](QJsonObject entry, const char* key, QJsonValue value) {
    entry.insert(key, value);
    return entry;
  };

  struct Case {
    const char* what;
    QString text;
    bool readable;
  };
  // Each refused document is meant to break one rule. The one with its name missing also has no
  // token, but the second case shows that an absent token is accepted. The repeated login carries
  // two different tokens, so server and id alone make it a duplicate.
  const QList<Case> cases = {
      {"absent reads as empty", QString(), true},
      {"token null or absent, empty name, http server",
       document({login("n", QJsonValue()), withoutToken, emptyName, http}), true},
      {"not JSON", "{\"version\":1,", false},
      {"version 2", document({}, 2), false},
      {"eleven logins", document(eleven), false},
      {"empty id", document({login("")}), false},
      {"id of 101", document({login(QString(101, 'i'))}), false},
      {"name of 121", document({with(login("a"), "name", QString(121, 'n'))}), false},
      {"token of 2049", document({login("a", QString(2049, 't'))}), false},
      {"empty token", document({login("a", "")}), false},
      {"email of 321", document({with(login("a"), "email", longText)}), false},
      {"server with a path", document({with(login("a"), "server", kServer + "/api")}), false},
      {"server with user info", document({with(login("a"), "server", "https://u:p@chat.example.org")}), false},
      {"name missing", document({QJsonObject{{"server", kServer}, {"id", "a"}}}), false},
      {"the same login twice", document({login("a"), login("a", "other")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<MemorySecureStore>();
    // Tests for null, not empty: only the QString() case leaves the key out of the store
    // altogether.
    if (!c.text.isNull()) fresh->values.insert(AccountVault::kStorageKey, c.text);
    AccountVault reader(fresh);
    if (c.readable) {
      EXPECT_NO_THROW(await(reader.load()));
      EXPECT_TRUE(reader.loaded());
    } else {
      try {
        await(reader.load());
        // Reached only when load() returns normally; without it, a wrongly accepted document would
        // skip the checks in the catch block.
        ADD_FAILURE() << "read";
      } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("已保存账号暂时无法读取，当前登录和聊天数据已保留"));
        EXPECT_EQ(e.status(), 0);
      }
      EXPECT_FALSE(reader.loaded());
      EXPECT_EQ(fresh->values.value(AccountVault::kStorageKey), c.text);  // nothing overwritten
    }
  }
}

TEST_F(VaultTest, AFailedReadIsTriedAgainByTheNextOperation) {
  store("not json");
  EXPECT_THROW(await(vault.credential(kServer, "a")), VaultUnreadable);
  // Remembering must fail too: treating unreadable text as an empty list would overwrite whatever
  // logins it held.
  EXPECT_THROW(await(vault.remember(kServer, {{"id", "a"}}, "t")), VaultUnreadable);
  EXPECT_EQ(storage->values.value(AccountVault::kStorageKey), "not json");
  // The text is repaired beneath the same vault, so the next call succeeds only if the earlier
  // failure was not kept as the result of loading.
  store(document({login("a", "saved")}));
  EXPECT_EQ(await(vault.credential(kServer, "a")), QStringLiteral("saved"));
}

TEST_F(VaultTest, RememberReplacesMovesAndKeepsTheOrderOfKeys) {
  await(vault.remember(kServer, {{"id", "a"}, {"name", "A"}}, "t1"));
  await(vault.remember(kServer, {{"id", "b"}, {"name", "B"}, {"email", "b@x"}}, "t2"));
  await(vault.remember(kServer, {{"id", "a"}, {"name", "A2"}, {"accountNumber", "no-1"}}, "t3"));
  const QJsonArray list = stored();
  ASSERT_EQ(list.size(), 2);
  // Remembering a, b, then a again leaves b, a: the known login is replaced and moves to the end.
  EXPECT_EQ(list[0].toObject().value("id").toString(), QStringLiteral("b"));
  // Compares the whole object, so fields the user record lacks must be stored as null, not left
  // out.
  EXPECT_EQ(list[1].toObject(), (QJsonObject{{"server", kServer},
                                             {"id", "a"},
                                             {"token", "t3"},
                                             {"name", "A2"},
                                             {"accountNumber", "no-1"},
                                             {"avatarImageId", QJsonValue()},
                                             {"email", QJsonValue()}}));
  const QString text = storage->values.value(AccountVault::kStorageKey);
  // Key order is checked on the raw text because parsing into QJsonObject would sort it away.
  // Sorted output would put "accounts" before "version" and "name" before "token".
  EXPECT_TRUE(text.startsWith("{\"version\":1,\"accounts\":[{\"server\":")) << text.toStdString();
  EXPECT_LT(text.indexOf("\"token\""), text.indexOf("\"name\""));

  const QList<SavedAccount> shown = vault.forServer(kServer);
  ASSERT_EQ(shown.size(), 2);
  EXPECT_EQ(shown[1].name, QStringLiteral("A2"));
  EXPECT_EQ(shown[1].accountNumber, QStringLiteral("no-1"));
  EXPECT_TRUE(shown[1].hasToken);
  EXPECT_TRUE(vault.forServer("https://elsewhere.example.org").isEmpty());

  try {
    await(vault.remember(kServer, {{"name", "no id"}}, "t"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), AccountVault::kInvalidLoginText);
  }
  EXPECT_THROW(await(vault.remember(kServer, {{"id", "a"}}, "")), ApiException);
}

TEST_F(VaultTest, TheEleventhLoginIsRefusedButAKnownOneIsRefreshed) {
  // Fills the list with ids "0" to "9", exactly the limit of ten.
  for (int i = 0; i < 10; ++i) await(vault.remember(kServer, {{"id", QString::number(i)}}, "t"));
  try {
    await(vault.remember(kServer, {{"id", "new"}}, "t"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("最多保存10个账号，请先移除一个已保存的登录"));
  }
  // Replacing id "3" keeps the count at ten, so the limit does not apply, and the refreshed login
  // lands at index 9.
  await(vault.remember(kServer, {{"id", "3"}}, "fresh"));
  EXPECT_EQ(stored().size(), 10);
  EXPECT_EQ(stored()[9].toObject().value("token").toString(), QStringLiteral("fresh"));
}

// A login the reader would refuse is never written: the next start must still read every other login.
TEST_F(VaultTest, ALoginBreakingTheReadRulesIsNotWritten) {
  await(vault.remember(kServer, {{"id", "a"}}, "t"));
  const QString before = storage->values.value(AccountVault::kStorageKey);
  // These break the same limits as the refused reads in ReadRules, plus an account number given as
  // a JSON number instead of a string.
  const QList<std::pair<QString, QJsonObject>> cases = {
      {kServer, {{"id", "b"}, {"name", QString(121, 'n')}}},
      {kServer, {{"id", QString(101, 'i')}}},
      {kServer, {{"id", "b"}, {"accountNumber", 42}}},
      {kServer, {{"id", "b"}, {"email", QString(321, 'e')}}},
      {kServer + "/api", {{"id", "b"}}},
  };
  for (const auto& [server, user] : cases) {
    SCOPED_TRACE(QJsonDocument(user).toJson().toStdString());
    EXPECT_THROW(await(vault.remember(server, user, "t")), VaultRejected);
  }
  // Kept apart from the table, whose rows vary only the server and user and share the token "t".
  EXPECT_THROW(await(vault.remember(kServer, {{"id", "b"}}, QString(2049, 't'))), VaultRejected);
  EXPECT_EQ(storage->values.value(AccountVault::kStorageKey), before);
  AccountVault reader(storage);
  EXPECT_NO_THROW(await(reader.load()));
  EXPECT_EQ(reader.forServer(kServer).size(), 1);
}

TEST_F(VaultTest, ExpireAndRemoveOnlyTouchTheGivenToken) {
  await(vault.remember(kServer, {{"id", "a"}}, "t1"));
  // A token that is not the saved one changes nothing, so a late expiry for an old token cannot
  // clear a newer login.
  await(vault.expire(kServer, "a", "other"));
  EXPECT_EQ(await(vault.credential(kServer, "a")), QStringLiteral("t1"));
  await(vault.expire(kServer, "a", "t1"));
  EXPECT_FALSE(await(vault.credential(kServer, "a")));
  // Expiring drops the token but keeps the entry, stored with a null token that a later read
  // accepts.
  ASSERT_EQ(vault.forServer(kServer).size(), 1);
  EXPECT_FALSE(vault.forServer(kServer)[0].hasToken);
  EXPECT_TRUE(stored()[0].toObject().value("token").isNull());

  await(vault.remember(kServer, {{"id", "a"}}, "t2"));
  // The saved token is now "t2", so removal naming "t1" leaves the login in place.
  await(vault.remove(kServer, "a", QString("t1")));
  EXPECT_EQ(vault.forServer(kServer).size(), 1);
  await(vault.remove(kServer, "a", QString("t2")));
  EXPECT_TRUE(vault.forServer(kServer).isEmpty());
  await(vault.remember(kServer, {{"id", "a"}}, "t3"));
  // With no token given, the login is removed whatever token it holds.
  await(vault.remove(kServer, "a"));
  EXPECT_TRUE(stored().isEmpty());
}

TEST_F(VaultTest, AFailedWriteKeepsTheListInMemory) {
  await(vault.remember(kServer, {{"id", "a"}}, "t"));
  storage->failing = true;
  EXPECT_THROW(await(vault.remember(kServer, {{"id", "b"}}, "t")), SecureStorageError);
  // Still only "a": a login whose write failed must not show up in memory, or the list would
  // disagree with the store.
  EXPECT_EQ(vault.forServer(kServer).size(), 1);
  storage->failing = false;
  // Queued operations run in order: the credential sees the login remembered before it.
  auto remembering = vault.remember(kServer, {{"id", "c"}}, "tc");
  auto reading = vault.credential(kServer, "c");
  // The second operation is awaited first on purpose: it can return "tc" only if the queued
  // remember ran before it.
  EXPECT_EQ(await(reading), QStringLiteral("tc"));
  await(remembering);
}
