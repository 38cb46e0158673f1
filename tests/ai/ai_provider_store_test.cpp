// The provider store over an in-memory secure store and over the sealed file a new session reads back.

#include "app/core/ai/ai_provider_store.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/secure_storage.h"
#include "tests/support/await.h"
#include "tests/support/session_fixture.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTemporaryDir>

namespace veko::test {
namespace {

// The key under which the store keeps its whole JSON document; the tests use it to read that text
// or to plant their own.
const QString kKey = QString::fromLatin1(AiProviderStore::kStorageKey);

// Records differ only in id, and in key where a test passes one. Avatars and the realtime flag
// stay at their defaults, so a test that needs them sets them itself.
AiProvider provider(const QString& id, const QString& key = "sk-0123456789abcdef") {
  AiProvider p;
  p.id = id;
  p.vendor = "deepseek";
  p.label = "DeepSeek";
  p.shortName = "DS";
  p.baseUrl = "https://api.deepseek.example";
  p.model = "deepseek-chat";
  p.apiKey = key;
  return p;
}

// Member order matters: the store is built from the secure store, which must be declared first.
// The constructor connects before any test body runs, so the counter covers every notification a
// test causes.
class ProviderStoreTest : public ::testing::Test {
 protected:
  ProviderStoreTest() {
    QObject::connect(&store, &AiProviderStore::changed, [this] { ++notifications; });
  }
  // Parses the raw stored text, not the store's own state, so it shows what was really written. An
  // absent key gives an empty object.
  QJsonObject stored() const { return QJsonDocument::fromJson(secure->values.value(kKey).toUtf8()).object(); }
  QStringList ids() const {
    QStringList out;
    for (const AiProvider& p : store.providers()) out << p.id;
    return out;
  }
  // Shared with the store so that a test can plant text, make writes fail or hand the same
  // contents to a second store.
  std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
  AiProviderStore store{secure};
  int notifications = 0;
};

TEST_F(ProviderStoreTest, EmptyStoreHasNoActiveProvider) {
  await(store.load());
  EXPECT_FALSE(store.active());
  EXPECT_EQ(store.model(), "");
  EXPECT_FALSE(store.configured());
  EXPECT_EQ(notifications, 1);  // a load notifies even when nothing is stored
}

TEST_F(ProviderStoreTest, ChangesKeepTheActiveProviderAsTheRulesSay) {
  await(store.add(provider("a")));
  await(store.add(provider("b")));
  await(store.add(provider("c")));
  EXPECT_EQ(store.active()->id, "c");  // an added provider becomes the one in use

  await(store.remove("a"));  // not the active one: the active id stays
  EXPECT_EQ(store.activeId(), "c");
  // Added again, "a" goes to the end and becomes active: the list is now b, c, a.
  await(store.add(provider("a")));
  await(store.remove("a"));  // the active one of three: the first remaining one takes over
  EXPECT_EQ(ids(), QStringList({"b", "c"}));
  EXPECT_EQ(store.activeId(), "b");
  EXPECT_EQ(stored().value("activeId").toString(), "b");

  await(store.setActive("gone"));  // an unknown id falls back to the first record
  EXPECT_EQ(store.active()->id, "b");

  AiProvider::Changes changes;
  changes.model = "m2";
  // An empty string is a real change that clears the key; it does not mean "leave as it was".
  changes.apiKey = "";
  AiProvider edited = provider("c").copyWith(changes);
  await(store.update(edited));
  EXPECT_EQ(store.providers().last().model, "m2");
  EXPECT_EQ(store.providers().last().apiKey, "");
  // The unknown id is kept as given. Only active() resolves it to the first record, and an update
  // leaves it alone.
  EXPECT_EQ(store.activeId(), "gone");

  await(store.setActive("c"));
  await(store.remove("b"));
  await(store.remove("c"));  // the last one and the active one: no active id is left
  EXPECT_FALSE(store.active());
  // A missing field would read as undefined, for which isNull() is false, so the document must
  // hold an explicit null.
  EXPECT_TRUE(stored().value("activeId").isNull());
  EXPECT_EQ(stored().value("providers").toArray().size(), 0);
}

// Compares raw text because a parsed QJsonObject sorts its keys and would hide the order in which
// the fields were written.
TEST_F(ProviderStoreTest, StoredTextKeepsTheDocumentOrder) {
  AiProvider p = provider("1");
  p.avatars.insert("https://s:u1", "img-7");
  await(store.add(p));
  EXPECT_EQ(secure->values.value(kKey),
            R"({"activeId":"1","providers":[{"id":"1","vendor":"deepseek","label":"DeepSeek","short":"DS",)"
            R"("baseUrl":"https://api.deepseek.example","model":"deepseek-chat","apiKey":"sk-0123456789abcdef",)"
            R"("avatars":{"https://s:u1":"img-7"}}]})");
  // The flag is written only when true, and then as the last field; the text above, with the flag
  // off, has no trace of it.
  p.realtimeWebRtc = true;
  EXPECT_TRUE(p.toJsonText().endsWith(R"("avatars":{"https://s:u1":"img-7"},"realtimeWebRtc":true})"));
}

TEST_F(ProviderStoreTest, MaskedKeyShowsAtMostFourCharactersEachSide) {
  const QString six(6, QChar(0x2022)), four(4, QChar(0x2022));
  // Up to eight characters the mask is six bullets, since four on each side would show the whole
  // key. From nine on it is four characters, four bullets, four characters: "123456789" hides only
  // the 5, and the bullet count never tells the length. The emoji key has 9 characters but 17
  // UTF-16 units, so counting units would show too few or split a pair.
  const struct {
    QString key, shown;
  } cases[] = {
      {"", six},
      {"12345678", six},
      {"123456789", "1234" + four + "6789"},
      {"sk-abcdefghijklmnop", "sk-a" + four + "mnop"},
      {QString::fromUtf8("🔑🔑🔑🔑x🔒🔒🔒🔒"), QString::fromUtf8("🔑🔑🔑🔑") + four + QString::fromUtf8("🔒🔒🔒🔒")},
  };
  for (const auto& c : cases) {
    AiProvider p;
    p.apiKey = c.key;
    EXPECT_EQ(p.maskedKey(), c.shown) << c.key.size();
  }
}

TEST_F(ProviderStoreTest, ReadsStoredRecordsWithDefaultsAndSkipsUnreadableOnes) {
  // Each document is loaded over a list holding "old". Text that is not a JSON object leaves list
  // and active id alone. A providers value of the wrong type empties the list but keeps the
  // earlier active id, while nulls clear both. A record with a malformed avatars field is dropped
  // whole, like the bare 5.
  const struct {
    const char* name;
    QByteArray document;
    QStringList ids;
    std::optional<QString> activeId;
  } cases[] = {
      {"defaults", R"({"activeId":"x","providers":[{"id":"x"}]})", {"x"}, "x"},
      {"not an object keeps the list", R"([1,2])", {"old"}, "old"},
      {"not json keeps the list", "{", {"old"}, "old"},
      {"providers not a list empties it", R"({"activeId":"x","providers":7})", {}, "old"},
      {"null providers", R"({"activeId":null,"providers":null})", {}, std::nullopt},
      // An unreadable record in the middle no longer costs the records after it.
      {"unreadable records skipped",
       R"({"activeId":"c","providers":[{"id":"a"},5,{"id":"b","avatars":[1]},{"id":"c"}]})",
       {"a", "c"},
       "c"},
  };
  for (const auto& c : cases) {
    auto memory = std::make_shared<MemorySecureStore>();
    AiProviderStore s(memory);
    // The first load gives the store something to lose, so a kept list can be told from an emptied
    // one.
    memory->values.insert(kKey, QString::fromUtf8(AiProviderStore::documentText({provider("old")}, "old")));
    await(s.load());
    memory->values.insert(kKey, QString::fromUtf8(c.document));
    int seen = 0;
    // Connected after the first load, so the count covers the second alone: one notification, even
    // when the document is rejected.
    QObject::connect(&s, &AiProviderStore::changed, [&] { ++seen; });
    await(s.load());
    QStringList got;
    for (const AiProvider& p : s.providers()) got << p.id;
    EXPECT_EQ(got, c.ids) << c.name;
    EXPECT_EQ(s.activeId(), c.activeId) << c.name;
    EXPECT_EQ(seen, 1) << c.name;
  }

  // Numbers are taken as text for ids and avatars, but the flag needs a real boolean, so the
  // string "true" reads as false. A null label counts as missing and gets the default, and a null
  // avatar does not cost the record.
  secure->values.insert(kKey, R"({"providers":[{"id":7,"realtimeWebRtc":"true","avatars":{"sc":12345,"n":null}},)"
                              R"({"id":"rt","realtimeWebRtc":true,"label":null}]})");
  await(store.load());
  ASSERT_EQ(store.providers().size(), 2);
  const AiProvider& first = store.providers().first();
  EXPECT_EQ(first.id, "7");
  EXPECT_EQ(first.vendor, "custom");
  EXPECT_EQ(first.label, QString::fromUtf8("AI 服务"));
  EXPECT_EQ(first.shortName, "AI");
  EXPECT_FALSE(first.realtimeWebRtc);
  EXPECT_EQ(first.avatars.value("sc"), "12345");
  EXPECT_TRUE(store.providers().last().realtimeWebRtc);
  EXPECT_EQ(store.providers().last().label, QString::fromUtf8("AI 服务"));
  EXPECT_FALSE(store.activeId());
}

TEST_F(ProviderStoreTest, FailedWriteChangesNothing) {
  await(store.add(provider("a")));
  const QString before = secure->values.value(kKey);
  const int seen = notifications;
  secure->failing = true;
  // All four changes are started before any is awaited, so one failed write must neither block the
  // next nor leave its change behind for it.
  std::vector<QCoro::Task<void>> changes;
  changes.push_back(store.add(provider("b")));
  changes.push_back(store.remove("a"));
  changes.push_back(store.setActive("z"));
  changes.push_back(store.setAvatar("a", "scope", QString("img")));
  for (auto& change : changes) {
    try {
      // Awaiting rethrows the exception of the failed change; the line after it runs only if the
      // write went through.
      await(change);
      ADD_FAILURE() << "write should fail";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), AiProviderStore::kWriteFailedText);
      EXPECT_EQ(e.status(), 0);
    }
  }
  EXPECT_EQ(ids(), QStringList({"a"}));
  EXPECT_EQ(store.activeId(), "a");
  EXPECT_EQ(secure->values.value(kKey), before);
  EXPECT_EQ(notifications, seen);
}

TEST_F(ProviderStoreTest, AvatarsFollowTheirScope) {
  await(store.add(provider("a")));
  await(store.setAvatar("a", "s1", QString("img-1")));
  await(store.setAvatar("a", "s2", QString("img-2")));
  await(store.setAvatar("a", "s1", std::nullopt));
  EXPECT_EQ(store.providers().first().avatars, (QMap<QString, QString>{{"s2", "img-2"}}));
  const QString before = secure->values.value(kKey);
  await(store.setAvatar("a", "s9", std::nullopt));  // nothing to remove: written unchanged
  EXPECT_EQ(secure->values.value(kKey), before);
  // Unlike setActive, which accepts an unknown id, setting an avatar needs an existing record and
  // throws without one.
  try {
    await(store.setAvatar("gone", "s1", QString("img")));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), AiProviderStore::kRemovedText);
  }
}

TEST_F(ProviderStoreTest, OverlappingChangesAreAllKept) {
  // Started together, each change builds on the one before it instead of the list both started from.
  auto a = store.add(provider("a"));
  auto b = store.add(provider("b"));
  // Provider "a" has not been awaited yet. Checked against the empty starting list, its id would
  // be unknown and this call would throw.
  auto c = store.setAvatar("a", "s", QString("img"));
  await(a);
  await(b);
  await(c);
  EXPECT_EQ(ids(), QStringList({"a", "b"}));
  EXPECT_EQ(store.providers().first().avatars.value("s"), "img");
  // A second store over the same memory shows that the written document, and not just the first
  // store's list, holds every change.
  AiProviderStore reread(secure);
  await(reread.load());
  EXPECT_EQ(reread.providers(), store.providers());
}

// A session made later over the same sealed file reads every provider back.
TEST(ProviderStorePersistence, NewSessionOverTheSealedFileGetsItAllBack) {
  QTemporaryDir dir;
  // A reversible prefix plus Base64 is enough here: the key's plain text does not appear in the
  // file. The lambdas capture nothing, so their coroutines do not depend on the lambda objects
  // staying alive.
  SealFunction seal = [](QByteArray bytes) -> QCoro::Task<QByteArray> {
    co_return QByteArray("sealed:") + bytes.toBase64();
  };
  SealFunction unseal = [](QByteArray bytes) -> QCoro::Task<QByteArray> {
    // Skips the seven characters of "sealed:" before decoding.
    co_return QByteArray::fromBase64(bytes.mid(7));
  };
  const QString path = dir.filePath("secure.sealed");
  AiProvider a = provider("a", "sk-secret-never-plain-1");
  a.avatars.insert("scope", "img");
  AiProvider b = provider("b");
  b.realtimeWebRtc = true;
  ManualClock clock;
  // Each call builds a new secure store, chat store and session. The chat store lives in memory,
  // so providers can pass from one session to the next only through the sealed file. The clock is
  // passed by pointer and must outlive both sessions.
  auto make = [&] {
    SessionEnvironment env;
    env.secureStore = std::make_shared<SealedFileStore>(path, seal, unseal);
    env.clock = &clock;
    return std::make_shared<Session>(std::make_shared<ChatStore>(":memory:", std::make_shared<PlainSealer>()), env);
  };
  {
    auto first = make();
    await(first->aiProviders()->add(a));
    await(first->aiProviders()->add(b));
    // Adding "b" made it active; switching back makes the stored id differ from the last one
    // added.
    await(first->aiProviders()->setActive("a"));
    first->dispose();
  }
  QFile file(path);
  // Must stop the test here: an unopened file reads as empty, and the check for the key would then
  // pass without proving anything.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("sk-secret"));
  auto second = make();
  await(second->aiProviders()->load());
  ASSERT_EQ(second->aiProviders()->providers().size(), 2);
  EXPECT_EQ(second->aiProviders()->providers().first(), a);
  EXPECT_EQ(second->aiProviders()->providers().last(), b);
  EXPECT_EQ(second->aiProviders()->active()->id, "a");
  second->dispose();
}

}  // namespace
}  // namespace veko::test
