// A page of the sync log is applied with one commit of the device state and every message it decrypted.
// Commits are counted by the store's own revision, which every commit moves on by one.

#include "tests/crypto/chat_fixture.h"

namespace veko::test {
namespace {

class ChatPageTest : public ChatTest {
 public:
  using ChatTest::relay;
  using ChatTest::send;

 protected:
  // Alice's A1 and Bob's B1 in direct chats d1 and d2, A1 up to date with both.
  void SetUp() override {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat("d1", {"alice", "bob"});
    relay.addChat("d2", {"alice", "bob"});
    send("A1", "d1", "start d1");
    send("A1", "d2", "start d2");
    await(devices["B1"].client->sync());
    await(devices["A1"].client->sync());
  }

  qint64 storedRevision(const QString& name) {
    const Device& device = devices[name];
    const auto stored = await(device.store->cryptoState(ChatStore::scope(server.url(), device.user)));
    return stored ? stored->revision : 0;
  }

 public:
  // Posts a message of Bob's whose decrypted content has no body: the engine opens it (using up its
  // key) before the client refuses it.
  QJsonObject postBodiless(const QString& chatId) {
    const QJsonObject envelope = await(devices["B1"].client->forgeMessage(chatId, QJsonObject{{"text", "no body"}}));
    auto bob = std::make_shared<RemoteBackend>(server.url(), tokens.value("bob"), &clock);
    return await(bob->call("/e2ee/chats/" + chatId + "/messages", "POST", envelope)).value("message").toObject();
  }
};

// What one page brings, and what A1 must show after the one commit that applies it.
struct PageCase {
  const char* name;
  // Puts the page's events in A1's log; returns the rows to read and their expected bodies ("!" marks a
  // row not readable).
  std::function<std::pair<QList<QJsonObject>, QStringList>(ChatPageTest&)> page;
  QString failure;  // the sync's failure, or none
  int setAside;     // events set aside for good
  int waiting;      // events of a chat kept waiting behind its failing one
};

void PrintTo(const PageCase& page, std::ostream* out) { *out << page.name; }

class ChatPageTable : public ChatPageTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(ChatPageTable, OnePageIsOneCommit) {
  const PageCase& page = GetParam();
  const auto [rows, expected] = page.page(*this);
  const qint64 before = storedRevision("A1");
  EXPECT_EQ(syncReport("A1"), page.failure);
  EXPECT_EQ(storedRevision("A1"), before + 1) << "one commit for the page";
  EXPECT_EQ(bodies("A1", rows), expected);
  const QJsonObject state = devices["A1"].client->state();
  EXPECT_EQ(state.value("quarantined").toObject().size(), page.setAside);
  int waiting = 0;
  for (const QJsonValue& record : state.value("heldEvents").toObject()) {
    waiting += int(record.toObject().value("events").toArray().size());
  }
  waiting += int(state.value("heldArrivals").toObject().size());
  EXPECT_EQ(waiting, page.waiting);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ChatPageTable,
    ::testing::Values(
        PageCase{"MessagesOfTwoChats",
                 [](ChatPageTest& t) -> std::pair<QList<QJsonObject>, QStringList> {
                   QList<QJsonObject> rows;
                   for (int i = 0; i < 3; ++i) {
                     rows << t.send("B1", i % 2 ? "d2" : "d1", QString("m%1").arg(i));
                   }
                   return {rows, {"m0", "m1", "m2"}};
                 },
                 {},
                 0,
                 0},
        // Each event of the page twice: the copy finds its message already in the page's batch.
        PageCase{"EveryEventTwice",
                 [](ChatPageTest& t) -> std::pair<QList<QJsonObject>, QStringList> {
                   QList<QJsonObject> rows;
                   for (int i = 0; i < 3; ++i) {
                     t.relay.inject(E2eeRelay::Fault::DuplicateEvents, "POST", "/e2ee/chats/d1/messages");
                     rows << t.send("B1", "d1", QString("twice %1").arg(i));
                   }
                   return {rows, {"twice 0", "twice 1", "twice 2"}};
                 },
                 {},
                 0,
                 0},
        // The server gives a second message the id of the first within the same page: the first is
        // kept, the second refused for good, and what follows flows.
        PageCase{"AnIdGivenTwice",
                 [](ChatPageTest& t) -> std::pair<QList<QJsonObject>, QStringList> {
                   const QJsonObject first = t.send("B1", "d1", "first");
                   t.relay.nextMessageId = first.value("id").toString();
                   try {
                     t.send("B1", "d1", "second");
                   } catch (const ApiException&) {
                     // Bob's own device refuses the receipt; the server has logged the message.
                   }
                   const QJsonObject after = t.send("B1", "d1", "after");
                   return {{first, after}, {"first", "after"}};
                 },
                 ChatStore::kMessageIdTakenText, 1, 0},
        // An event fails after the engine opened it: the state goes back to before it, its chat waits
        // from it on, and the page's events of other chats and before it are kept.
        PageCase{"AnEventFailingMidPage",
                 [](ChatPageTest& t) -> std::pair<QList<QJsonObject>, QStringList> {
                   const QJsonObject before = t.send("B1", "d1", "before");
                   t.postBodiless("d1");
                   const QJsonObject other = t.send("B1", "d2", "other chat");
                   const QJsonObject behind = t.send("B1", "d1", "behind");
                   return {{before, other, behind}, {"before", "other chat", "!" + ChatCrypto::kNoHistoryText}};
                 },
                 ChatCrypto::kMessageContentText, 0, 2}),
    [](const ::testing::TestParamInfo<PageCase>& info) { return std::string(info.param.name); });

// Several pages: one commit each.
TEST_F(ChatPageTest, EachPageIsOneCommit) {
  relay.pageSize = 2;
  QList<QJsonObject> rows;
  QStringList expected;
  for (int i = 0; i < 5; ++i) {
    rows << send("B1", "d1", QString("m%1").arg(i));
    expected << QString("m%1").arg(i);
  }
  const qint64 before = storedRevision("A1");
  await(devices["A1"].client->sync());
  EXPECT_EQ(storedRevision("A1"), before + 3);
  EXPECT_EQ(bodies("A1", rows), expected);
}

// The failed event is tried again from the state before it: had its opening been kept, the engine would
// refuse it as a message already read, not for its content.
TEST_F(ChatPageTest, AFailedEventIsRetriedFromTheStateBeforeIt) {
  postBodiless("d1");
  for (int attempt = 1; attempt < ChatCrypto::kQuarantineTries; ++attempt) {
    EXPECT_EQ(syncReport("A1"), ChatCrypto::kMessageContentText) << attempt;
  }
  EXPECT_EQ(syncReport("A1"), QString()) << "set aside after its tries";
  const QJsonObject quarantined = devices["A1"].client->state().value("quarantined").toObject();
  ASSERT_EQ(quarantined.size(), 1);
  EXPECT_EQ(quarantined.begin()->toObject().value("error"), QJsonValue(ChatCrypto::kMessageContentText));
  const QJsonObject next = send("B1", "d1", "next");
  EXPECT_EQ(bodies("A1", {next}), QStringList{"next"});
}

// The commit at the page's end fails: nothing of the page counts as applied, the stored state is as
// before, and the next sync applies the page again without losing a message.
TEST_F(ChatPageTest, AFailedPageCommitLosesNothing) {
  QList<QJsonObject> rows;
  for (int i = 0; i < 3; ++i) rows << send("B1", i % 2 ? "d2" : "d1", QString("m%1").arg(i));
  const qint64 before = storedRevision("A1");
  const QJsonValue cursorBefore = devices["A1"].client->state().value("cursor");

  // Every seal and unseal of the store fails from here on, the page's commit included.
  sealer->callsLeft = 0;
  EXPECT_EQ(syncReport("A1"), MemorySealer::failureText());
  sealer->callsLeft = -1;
  EXPECT_EQ(storedRevision("A1"), before);
  const auto stored = await(devices["A1"].store->cryptoState(ChatStore::scope(server.url(), "alice")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state.value("cursor"), cursorBefore) << "the cursor stayed";
  for (const QJsonObject& row : rows) {
    EXPECT_FALSE(await(devices["A1"].store->message(ChatStore::scope(server.url(), "alice"),
                                                    row.value("chatId").toString(), row.value("id").toString())))
        << "nothing of the page stored";
  }

  // The device reads its state back first (the failure left it unsure of it), then applies the page.
  EXPECT_EQ(syncReport("A1"), QString());
  EXPECT_GT(storedRevision("A1"), before);
  EXPECT_EQ(bodies("A1", rows), (QStringList{"m0", "m1", "m2"}));
  expectNoRefusals();
}

// The echo of an own message already acknowledged changes nothing but the cursor; the echo of one whose
// reply was lost acknowledges it, checked like any other event.
TEST_F(ChatPageTest, OwnEchoesAcknowledgeOnlyWhatIsStillPending) {
  const auto directoryReads = [this] {
    int count = 0;
    for (const TestRequest& request : relay.requests()) count += request.path() == "/e2ee/chats/d1";
    return count;
  };
  QList<QJsonObject> rows;
  for (int i = 0; i < 3; ++i) rows << send("A1", "d1", QString("own %1").arg(i));
  const qint64 cursor = qint64(devices["A1"].client->state().value("cursor").toDouble());
  await(devices["A1"].client->sync());
  EXPECT_GT(qint64(devices["A1"].client->state().value("cursor").toDouble()), cursor);
  EXPECT_EQ(bodies("A1", rows), (QStringList{"own 0", "own 1", "own 2"}));

  relay.inject(E2eeRelay::Fault::DropReply, "POST", "/e2ee/chats/d1/messages");
  EXPECT_ANY_THROW(send("A1", "d1", "reply lost", "lost-1"));
  ASSERT_TRUE(devices["A1"].client->state().value("pending").toObject().contains("lost-1"));
  // The re-post fails too, so that the echo in the log is what acknowledges the message.
  relay.inject(E2eeRelay::Fault::ServerError, "POST", "/e2ee/chats/d1/messages");
  const int before = directoryReads();
  EXPECT_ANY_THROW(await(devices["A1"].client->sync()));
  EXPECT_EQ(directoryReads(), before + 1) << "the pending message's echo is checked";
  EXPECT_TRUE(devices["A1"].client->state().value("pending").toObject().isEmpty());
  EXPECT_TRUE(devices["A1"].client->state().value("acknowledged").toObject().contains("lost-1"));
  expectNoRefusals();
}

}  // namespace
}  // namespace veko::test
