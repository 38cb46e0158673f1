// An AI account answering in a real encrypted group: its owner's session runs the account on this device
// (its own encryption device over the runner token), another member writes "@X" from their device, the
// shared fake model provider answers, and the member reads the answer, all through the E2EE relay.

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "tests/support/await.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/fake_chat_completions.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/session_probe.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

using Reply = FakeChatCompletions::Reply;

// Runs an AI account's answer to a group mention from end to end over a test server and checks who
// can read what. The constructor signs the owner in, ties conversation c-x of account X to a model
// endpoint and adds a provider for that endpoint. The relay carries the encrypted traffic, the
// fake model supplies the reply, and the routes set here hand out X's token, its group and its
// claims. The test readies the owner's and bob's encryption before it enables X and lets bob ask;
// passUntil then drives the runner by hand until X has posted.
class AiRelayTest : public ::testing::Test {
 protected:
  AiRelayTest() {
    // Both stores share this sealer, so the setting is made before either of them is used.
    sealer->asynchronous = false;
    for (const char* user : {"owner", "X", "bob"}) tokens.insert(user, relay.addUser(user));
    // The runner token of X is what the relay knows as X's token; the owner's device asks for it.
    server.route("POST", "/ai/accounts/X/runner", [this](const TestRequest& request) {
      // The body is kept so that the test can compare the device id in it with the owner's own
      // device.
      runnerAsks.append(request.json());
      return TestResponse::json({{"token", tokens.value("X")}});
    });
    // Asked with a token other than X's, this route answers 401 and lists no group, so the runner
    // has to use the token it was given above.
    server.route("GET", "/ai/runner/groups", [this](const TestRequest& request) {
      if (request.header("Authorization") != "Bearer " + tokens.value("X").toUtf8()) {
        return TestResponse::json({{"error", "not the runner"}}, 401);
      }
      return TestResponse::json({{"groups", QJsonArray{QJsonObject{{"id", "g1"}, {"afterSequence", 0}}}}});
    });
    // A second claim is granted just like the first, so this route does not hold back a repeated
    // answer. The check at the end of the test therefore has to be met elsewhere.
    server.route("POST", "/ai/runner/claim", [](const TestRequest&) {
      return TestResponse::json({{"state", "claimed"}});
    });
    // Members are read from the relay when the request comes, not when the route is set, so the
    // route may stand before the chat is added.
    server.route("GET", "/chats/g1", [this](const TestRequest&) {
      QJsonArray ids;
      for (const QString& member : relay.members("g1")) ids.append(member);
      return TestResponse::json(QJsonObject{{"id", "g1"}, {"memberIds", ids}});
    });
    // The owner is not a member of g1; what its device does in this group it does as X.
    relay.addChat("g1", {"bob", "X"});

    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = std::make_shared<MemorySecureStore>();
    env.clock = &clock;
    env.desktopServicesActive = [] { return true; };
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> backend, std::function<bool()> current,
                            std::shared_ptr<ChatStore> store) -> std::shared_ptr<ChatCrypto> {
      return std::make_shared<ChatCrypto>(id, backend, current, store, engine, &clock);
    };
    session = std::make_shared<Session>(ownerStore, env);
    SessionProbe::signIn(*session, std::make_shared<RemoteBackend>(server.url(), tokens.value("owner"), &clock),
                         QJsonObject{{"id", "owner"}, {"name", "owner"}}, server.url());
    // The bound endpoint is worked out from the address without a final slash, while the provider
    // below stores it with one. The mention is answered only if both lead to the same model
    // service.
    const QString endpoint = AiAccountRunner::modelEndpoint(model.baseUrl().chopped(3));
    SessionProbe::setAiConversations(
        *session, {QJsonObject{{"id", "c-x"}, {"aiAccountId", "X"}, {"boundEndpoint", endpoint}, {"boundModel", "m"}}});
    AiProvider provider;
    provider.id = "p1";
    provider.baseUrl = model.baseUrl().chopped(3) + "/";
    provider.model = "m";
    provider.apiKey = "sk-relay-key";
    await(session->aiProviders()->add(provider));

    // Bob shares the engine and the clock with the owner's side but has his own token and store,
    // so a message can reach him through the server alone.
    bob = std::make_shared<ChatCrypto>(
        "bob", std::make_shared<RemoteBackend>(server.url(), tokens.value("bob"), &clock), [] { return true; },
        bobStore, engine, &clock);
  }
  // The destructor's body runs before the members are destroyed, so the session shuts down while
  // the server, the clock and the stores it uses still exist.
  ~AiRelayTest() override { session->dispose(); }

  // Runner passes on the session's clock until `done` holds.
  bool passUntil(const std::function<bool()>& done, int passes = 10) {
    // The condition is asked before each pass, so one that holds already costs no pass at all.
    for (int i = 0; i < passes && !done(); ++i) {
      await(session->aiRunner().tick(), 60000);
      // The end of tick() is not taken as the end of the work: the pass also waits until the
      // runner is no longer busy, so that the next look at the condition sees a finished pass.
      waitUntil([&] { return !session->aiRunner().busy(); }, 30000);
    }
    // Asked once more because the loop may have stopped at its limit, and the last pass counts
    // too.
    return done();
  }

  // The order of these members matters: dir comes before prefs, server before relay and sealer
  // before the stores, because the later initialisers use the earlier members.
  QTemporaryDir dir;
  TestServer server;
  E2eeRelay relay{server};
  FakeChatCompletions model;
  ManualClock clock;
  QMap<QString, QString> tokens;
  QList<QJsonObject> runnerAsks;
  std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.filePath("preferences.ini"));
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<ChatStore> ownerStore = std::make_shared<ChatStore>(":memory:", sealer);
  std::shared_ptr<ChatStore> bobStore = std::make_shared<ChatStore>(":memory:", sealer);
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(veko::test::qBinDir());
  std::shared_ptr<Session> session;
  std::shared_ptr<ChatCrypto> bob;
};

TEST_F(AiRelayTest, AMentionInAnEncryptedGroupIsAnsweredFromTheOwnersDevice) {
  // The owner's own device comes up, then the AI account's device on this computer.
  await(SessionProbe::prepareEncryption(*session), 60000);
  ASSERT_EQ(session->encryptionStatus(), ChatCrypto::kReadyText);
  await(bob->bind(), 60000);
  ASSERT_TRUE(bob->ready());
  model.fallback = Reply::completion("Hello bob, X here.");
  await(session->aiRunner().enable("X"), 60000);
  ASSERT_EQ(runnerAsks.size(), 1);
  EXPECT_EQ(runnerAsks.first().value("deviceId"), QJsonValue(session->crypto()->deviceId().value_or("")));
  ASSERT_EQ(relay.devicesOf("X").size(), 1) << "the AI account has its own device, made here";

  const QJsonObject asked = await(bob->send("g1", QJsonObject{{"clientId", ChatCrypto::newId()},
                                                              {"body", "@X what is new?"},
                                                              {"mentions", QJsonArray{"X"}}}),
                                  60000)
                                .value("message")
                                .toObject();
  const QString askedId = asked.value("id").toString();
  // Bob's question goes to the same path, so the bearer token tells X's post from his.
  const auto answered = [&] {
    for (const TestRequest& request : relay.requests()) {
      if (request.method == "POST" && request.path() == "/e2ee/chats/g1/messages" &&
          request.header("Authorization") == "Bearer " + tokens.value("X").toUtf8()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(passUntil(answered));

  // The model saw the decrypted question; the server saw neither it nor the answer.
  ASSERT_FALSE(model.requests().isEmpty());
  const QJsonArray rows = model.requests().last().messages();
  ASSERT_FALSE(rows.isEmpty());
  EXPECT_TRUE(rows.last().toObject().value("content").toString().contains("@X what is new?"));
  // The model runs on a server of its own, so its plain-text requests are not in this list. The
  // two phrases are parts of the question and of the answer.
  for (const TestRequest& request : server.requests()) {
    EXPECT_FALSE(request.body.contains("what is new") || request.body.contains("X here"))
        << request.target.toStdString();
  }

  // Bob's device reads the answer, from X, as a reply to the question.
  await(bob->sync(), 60000);
  QList<QJsonObject> fromX;
  // The messages come out of bob's local store, which shows that his device kept the answer in
  // readable form.
  for (const ChatStore::ArchiveChat& chat : await(bobStore->exportArchive(ChatStore::scope(server.url(), "bob")))) {
    for (const QJsonObject& message : chat.messages) {
      if (message.value("senderId") == QJsonValue("X")) fromX.append(message);
    }
  }
  ASSERT_EQ(fromX.size(), 1);
  EXPECT_EQ(fromX.first().value("body"), QJsonValue("Hello bob, X here."));
  EXPECT_EQ(fromX.first().value("replyTo"), QJsonValue(askedId));
  EXPECT_EQ(fromX.first().value("decrypted"), QJsonValue(true));

  // Later passes answer nothing twice.
  const int modelCalls = int(model.requests().size());
  // A condition that never holds forces both passes to run, and the result is false by design, so
  // it is not checked.
  passUntil([] { return false; }, 2);
  EXPECT_EQ(model.requests().size(), modelCalls);
  EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString();
}

}  // namespace
}  // namespace veko::test
