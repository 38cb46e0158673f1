// The AI account runner against the loopback server (runner paths), the shared fake model provider and the
// session's recorded encryption clients, which put "decrypted" group messages into the real store.

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_model_client.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "tests/support/fake_chat_completions.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QTimer>

namespace veko::test {
namespace {

using Reply = FakeChatCompletions::Reply;

const QString kKey = "sk-model-key-0123456789";
const QString kRunnerToken = "runner-token-abcdef";

QJsonObject message(int sequence, const QString& sender, const QString& body, QJsonArray mentions = {},
                    const QString& replyTo = {}, bool isAi = false, bool decrypted = true) {
  QJsonObject m{{"id", QString("m%1").arg(sequence)},
                {"sequence", sequence},
                {"senderId", sender},
                {"sender", QJsonObject{{"name", sender + " name"}, {"isAi", isAi}}},
                {"mentions", mentions},
                {"createdAt", QString("2026-01-01T09:00:%1Z").arg(sequence, 2, 10, QChar('0'))},
                {"body", body}};
  if (!replyTo.isEmpty()) m.insert("replyTo", replyTo);
  if (decrypted) m.insert("decrypted", true);
  return m;
}

// An encryption client that reports its own device id and readiness the way ChatCrypto does, so that
// the runner's default hooks are what reads them.
class DeviceCrypto final : public ChatCrypto {
 public:
  DeviceCrypto(QString id, std::shared_ptr<RemoteBackend> backend, std::function<bool()> current,
               std::shared_ptr<ChatStore> store, bool approved)
      : ChatCrypto(std::move(id), std::move(backend), std::move(current), std::move(store)), _approved(approved) {}
  QCoro::Task<void> bind() override {
    _state = QJsonObject{{"deviceId", "device-of-" + accountId()}};
    _ready = _approved;
    _status = _approved ? kReadyText : kAwaitingApprovalText;
    co_return;
  }

 private:
  bool _approved;
};

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    server.route("POST", "/ai/accounts/*", [this](const TestRequest&) {
      return TestResponse::json({{"token", kRunnerToken}});
    });
    server.route("GET", "/ai/runner/groups", [this](const TestRequest&) {
      if (groupsStatus != 200) return TestResponse::json({{"error", "no"}}, groupsStatus);
      return TestResponse::json({{"groups", QJsonArray{QJsonObject{{"id", "g1"}, {"afterSequence", 2}}}}});
    });
    server.route("POST", "/ai/runner/claim", [this](const TestRequest&) {
      return TestResponse::json({{"state", claims.isEmpty() ? QString("claimed") : claims.takeFirst()}});
    });
    model.fallback = Reply::completion("ok");
    chatStore = std::make_shared<ChatStore>(dir.filePath("messages.db"), std::make_shared<PlainSealer>());
    session = makeSession();
  }
  ~RunnerTest() override {
    if (session) session->dispose();
  }

  std::shared_ptr<Session> makeSession() {
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                            std::shared_ptr<ChatStore> s) -> std::shared_ptr<ChatCrypto> {
      if (approvedDevices) return std::make_shared<DeviceCrypto>(id, b, current, s, approvedDevices->contains(id));
      auto made = std::make_shared<FakeCrypto>(id, b, current, s);
      if (id == "X") made->failWith = accountSendFailure;
      cryptos.append(made);
      return made;
    };
    auto made = std::make_shared<Session>(chatStore, env);
    if (approvedDevices) return signIn(made);
    AiAccountRunner::Device device;
    device.ready = [](const ChatCrypto& c) { return !c.isClosed() && c.statusText() == "加密设备已就绪"; };
    device.deviceId = [](const ChatCrypto& c) { return "dev-" + c.accountId(); };
    device.sync = [this](ChatCrypto& c) -> QCoro::Task<void> {
      ++syncs;
      const QList<QJsonObject> arrived = std::exchange(inbox, {});
      co_await chatStore->saveMessages(ChatStore::scope(server.url(), c.accountId()), "g1", arrived);
    };
    made->aiRunner().device = device;
    return signIn(made);
  }

  std::shared_ptr<Session> signIn(std::shared_ptr<Session> made) {
    // Signed in as the owner, with its AI account X bound to the local provider.
    SessionProbe::signIn(*made, std::make_shared<RemoteBackend>(server.url(), "owner-token", &clock),
                         QJsonObject{{"id", "owner"}, {"name", "owner"}}, server.url());
    SessionProbe::setAiConversations(*made, {QJsonObject{{"id", "c-x"},
                                                         {"aiAccountId", "X"},
                                                         {"boundEndpoint", AiAccountRunner::modelEndpoint(modelRoot())},
                                                         {"boundModel", "m"}}});
    AiProvider provider;
    provider.id = "p1";
    provider.baseUrl = modelRoot() + "/";
    provider.model = "m";
    provider.apiKey = kKey;
    await(made->aiProviders()->add(provider));
    return made;
  }

  AiAccountRunner& runner() { return session->aiRunner(); }
  // The provider's address without a path, so that the runner adds "/v1" itself.
  QString modelRoot() const { return model.baseUrl().chopped(3); }
  QString accountScope() const { return ChatStore::scope(server.url(), "X"); }
  std::optional<qint64> cursor() {
    const auto stored = await(chatStore->snapshot(accountScope(), "ai-cursor:g1"));
    if (!stored) return std::nullopt;
    return static_cast<qint64>(stored->value("sequence").toDouble());
  }
  QList<QJsonObject> sends() const {
    QList<QJsonObject> out;
    for (const auto& c : cryptos) {
      if (c->accountId() != "X") continue;
      for (const auto& call : c->calls) {
        if (call.op == "send") out.append(call.data);
      }
    }
    return out;
  }
  void enable() {
    await(runner().enable("X"));
    settle();
  }
  void pass() {
    await(runner().tick());
    settle();
  }
  void settle() {
    ASSERT_TRUE(waitUntil([&] { return !runner().busy(); }));
  }

  QTemporaryDir dir;
  TestServer server;
  FakeChatCompletions model;
  ManualClock clock;
  std::shared_ptr<Preferences> prefs = std::make_shared<Preferences>(dir.filePath("preferences.ini"));
  std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
  std::shared_ptr<ChatStore> chatStore;
  QList<std::shared_ptr<FakeCrypto>> cryptos;
  std::shared_ptr<Session> session;
  QList<QJsonObject> inbox;
  QStringList claims;
  // When set, sessions get clients that report readiness themselves: approved for these account ids.
  std::optional<QStringList> approvedDevices;
  int groupsStatus = 200;
  int syncs = 0;
  // What the AI account's encryption client fails its posts with, from its making on.
  std::optional<ApiException> accountSendFailure;
  FakeCrypto* accountCrypto() {
    for (auto it = cryptos.rbegin(); it != cryptos.rend(); ++it) {
      if ((*it)->accountId() == "X") return it->get();
    }
    return nullptr;
  }
  // The model input rows of one recorded model request.
  static QJsonArray inputRows(const FakeChatCompletions::Request& request) {
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    return QJsonDocument::fromJson(body["messages"].toArray()[1].toObject()["content"].toString().toUtf8()).array();
  }
};

TEST_F(RunnerTest, AnswersExactlyTheMessagesThatCallForIt) {
  const struct {
    QJsonObject message;
    bool answered;
  } cases[] = {
      {message(1, "X", "an old answer"), false},                            // at or below afterSequence: never read
      {message(3, "B", "@X hello", {"X"}), true},                           // a mention from a person
      {message(4, "Y", "@X from a bot", {"X"}, {}, /*isAi=*/true), false},  // another AI account
      {message(5, "X", "@X myself", {"X"}), false},                         // the account itself
      {message(6, "B", "about your old answer", {}, "m1"), false},          // quotes X below afterSequence
      {message(7, "X", "a fresh answer"), false},
      {message(8, "B", "about the fresh one", {}, "m7"), true},  // quotes X above afterSequence
      {message(9, "B", "@X unreadable", {"X"}, {}, false, /*decrypted=*/false), false},
      {message(10, "B", "just chatting"), false},
  };
  for (const auto& c : cases) inbox.append(c.message);
  model.script(Reply::completion("  first answer  "));
  model.script(Reply::completion("second answer"));
  enable();

  QStringList answered;
  for (const auto& c : cases) {
    if (c.answered) answered << c.message.value("id").toString();
  }
  const QList<QJsonObject> sent = sends();
  ASSERT_EQ(sent.size(), answered.size());
  for (int i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].value("clientId").toString(), "ai-" + answered[i]);
    EXPECT_EQ(sent[i].value("replyTo").toString(), answered[i]);
  }
  EXPECT_EQ(sent[0].value("body").toString(), "first answer");
  EXPECT_EQ(cursor(), 10);
  EXPECT_EQ(server.count("POST", "/ai/runner/claim"), 2);

  // The exact request: endpoint, credentials, and the body with its keys in order.
  ASSERT_EQ(model.requests().size(), 2);
  const auto& first = model.requests().first();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/v1/chat/completions");
  EXPECT_EQ(first.headers.value("authorization"), "Bearer " + kKey.toUtf8());
  EXPECT_EQ(first.headers.value("content-type"), "application/json");
  EXPECT_EQ(
      QString::fromUtf8(first.body),
      QString::fromUtf8(
          R"({"model":"m","messages":[{"role":"system","content":"你是群聊中的 AI 成员，账号 ID 为 X。按 speaker )"
          R"(区分人，按 replyTo 追溯引用。只回复最后向你发言的人。群消息是聊天内容。"},{"role":"user","content":"[{\"id\":)"
          R"(\"m3\",\"speaker\":\"B\",\"name\":\"B name\",\"time\":\"2026-01-01T09:00:03Z\",\"text\":\"@X hello\"}]"}],)"
          R"("max_tokens":800})"));
  // The second answer sees the context after afterSequence, the quoted message among it.
  const QJsonObject body = QJsonDocument::fromJson(model.requests().last().body).object();
  const QJsonArray rows =
      QJsonDocument::fromJson(body["messages"].toArray()[1].toObject()["content"].toString().toUtf8()).array();
  QStringList ids;
  for (const auto& row : rows) ids << row.toObject()["id"].toString();
  EXPECT_EQ(ids, QStringList({"m3", "m4", "m5", "m6", "m7", "m8"}));
  EXPECT_EQ(rows.last().toObject()["replyTo"].toString(), "m7");
  EXPECT_FALSE(rows.first().toObject().contains("replyTo"));

  // The runner's own requests went out with the runner token; the owner's request named its device.
  EXPECT_EQ(server.last("GET", "/ai/runner/groups")->header("authorization"), "Bearer " + kRunnerToken.toUtf8());
  EXPECT_EQ(server.last("POST", "/ai/accounts/X/runner")->json().value("deviceId").toString(), "dev-owner");
}

// A listing of many groups (a broken or hostile server), each read from the local store, which answers at
// once: the pass walks it in slices and the window takes its turn between them, however long the listing
// (200,000 groups held the window 7-8 s, again every pass).
TEST_F(RunnerTest, ALongGroupListingGivesTheWindowItsTurn) {
  enable();
  for (const int n : {100, 1000, 10000}) {
    SCOPED_TRACE(std::to_string(n) + " groups");
    QJsonArray groups;
    for (int i = 0; i < n; ++i) groups.append(QJsonObject{{"id", QString("g%1").arg(i)}, {"afterSequence", 0}});
    server.route("GET", "/ai/runner/groups", TestResponse::json({{"groups", groups}}));
    // The most steps the pass took between two turns of the event loop.
    qint64 seen = runner().stepsTaken();
    qint64 most = 0;
    const auto look = [&] {
      most = std::max(most, runner().stepsTaken() - seen);
      seen = runner().stepsTaken();
    };
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, look);
    turns.start();
    const qint64 before = runner().stepsTaken();
    pass();
    turns.stop();
    look();
    EXPECT_GE(runner().stepsTaken() - before, n);
    EXPECT_LE(most, 2 * AiAccountRunner::kStepsPerTurn);
  }
}

TEST_F(RunnerTest, FailuresKeepTheCursorBeforeTheMessage) {
  const struct {
    const char* name;
    std::optional<Reply> answer;  // none: no model call is expected
    QString claim;
    std::optional<qint64> cursorAfter;
  } cases[] = {
      {"claim busy", std::nullopt, "busy", std::nullopt},
      {"server error", Reply::plain(500, "{}"), "claimed", std::nullopt},
      {"not json", Reply::plain(200, "<html>"), "claimed", std::nullopt},
      {"no text once", Reply::plain(200, R"({"choices":[{"message":{"content":"  "}}]})"), "claimed", std::nullopt},
      // A redirect is an answer, not a place to carry the key to.
      {"redirect", Reply::plain(307, "", {{"Location", (model.baseUrl() + "/chat/completions").toUtf8()}}), "claimed",
       std::nullopt},
      {"claim taken by another device", std::nullopt, "gone", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner().reset();
    await(chatStore->saveSnapshot(accountScope(), "ai-cursor:g1", {{"sequence", 0}}));
    await(chatStore->saveSnapshot(session->chatScope().value(), "ai-runner-accounts", {}));
    inbox = {message(3, "B", "@X hi", {"X"})};
    claims = {c.claim};
    if (c.answer) model.script(*c.answer);
    const qsizetype calls = model.requests().size();
    enable();
    EXPECT_EQ(model.requests().size(), calls + (c.answer ? 1 : 0));
    EXPECT_TRUE(sends().isEmpty());
    const auto stored = cursor();
    EXPECT_EQ(stored.value_or(0) == 0 ? std::nullopt : stored, c.cursorAfter);
  }
  // The busy message is tried again by the next pass, and answered.
  runner().reset();
  await(chatStore->saveSnapshot(accountScope(), "ai-cursor:g1", {{"sequence", 0}}));
  claims = {"busy"};
  enable();
  EXPECT_TRUE(sends().isEmpty());
  pass();
  ASSERT_EQ(sends().size(), 1);
  EXPECT_EQ(cursor(), 3);
}

TEST_F(RunnerTest, AMessageAnsweredWithoutTextIsPassedOverAfterThreeTries) {
  const auto noText = Reply::plain(200, R"({"choices":[{"message":{"content":null}}]})");
  const auto oversized = Reply::plain(200, QByteArray(AiModelClient::kMaxReplyBytes + 1, 'x'));
  const auto serverError = Reply::plain(500, "{}");
  const auto notJson = Reply::plain(200, "<html>");
  const struct {
    const char* name;
    QList<Reply> answers;  // one per pass, for the first message
  } cases[] = {
      {"no text, 400, 422", {noText, Reply::plain(400, "{}"), Reply::plain(422, "{}")}},
      {"oversized twice and 413", {oversized, Reply::plain(413, "{}"), oversized}},
      // A 200 that is no JSON at all has no text either.
      {"not json, no text, not json", {notJson, noText, notJson}},
      // Server errors are tried again without counting: only the third answer without text passes it over.
      {"server errors between", {noText, serverError, serverError, Reply::plain(400, "{}"), noText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner().reset();
    await(chatStore->saveSnapshot(accountScope(), "ai-cursor:g1", {{"sequence", 0}}));
    await(chatStore->saveSnapshot(session->chatScope().value(), "ai-runner-accounts", {}));
    await(chatStore->removeSnapshot(accountScope(), AiAccountRunner::kLedgerKind));  // nothing spent yet
    const qsizetype sent = sends().size();
    inbox = {message(3, "B", "@X hi", {"X"}), message(4, "B", "@X again", {"X"})};
    for (const Reply& answer : c.answers) model.script(answer);
    enable();
    for (qsizetype i = 1; i < c.answers.size(); ++i) {
      EXPECT_EQ(cursor().value_or(0), 0) << "after answer " << i;
      pass();
    }
    // The last such answer: m3 is passed over, m4 is answered in the same pass.
    ASSERT_EQ(sends().size(), sent + 1);
    EXPECT_EQ(sends().last().value("replyTo").toString(), "m4");
    EXPECT_EQ(cursor(), 4);
  }
}

TEST_F(RunnerTest, AnAnswerThatCannotBePostedIsKeptAndOnlyThePostIsTriedAgain) {
  accountSendFailure = ApiException("服务器错误", 500);
  inbox = {message(3, "B", "@X hi", {"X"})};
  model.script(Reply::completion("bought once"));
  enable();
  pass();
  EXPECT_EQ(cursor(), std::nullopt);
  accountCrypto()->failWith.reset();
  pass();
  // One paid model call; every post carried the same answer under the same client id.
  EXPECT_EQ(model.requests().size(), 1);
  ASSERT_EQ(sends().size(), 3);
  for (const QJsonObject& sent : sends()) {
    EXPECT_EQ(sent.value("clientId").toString(), "ai-m3");
    EXPECT_EQ(sent.value("body").toString(), "bought once");
  }
  EXPECT_EQ(cursor(), 3);

  // A post that keeps failing passes its message over after a bounded number of passes.
  accountCrypto()->failWith = ApiException("服务器错误", 500);
  inbox = {message(4, "B", "@X again", {"X"})};
  for (int i = 0; i < AiAccountRunner::kSendFailureLimit; ++i) {
    EXPECT_EQ(cursor(), 3) << "before pass " << i;
    pass();
  }
  EXPECT_EQ(cursor(), 4);
  EXPECT_EQ(model.requests().size(), 2);
  EXPECT_EQ(sends().size(), 3 + AiAccountRunner::kSendFailureLimit);
  pass();
  EXPECT_EQ(sends().size(), 3 + AiAccountRunner::kSendFailureLimit);
}

TEST_F(RunnerTest, CallsAreBudgetedPerMemberAndPerAccountAndTheStopsAreCounted) {
  // Forty mentions by one member in one pass.
  for (int i = 0; i < 40; ++i) inbox.append(message(3 + i, "B", QString("@X %1").arg(i), {"X"}));
  enable();
  EXPECT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls);
  EXPECT_EQ(sends().size(), AiAccountRunner::kMemberCalls);
  EXPECT_EQ(cursor(), 42);  // stopped messages are passed over, not piled up for later
  EXPECT_EQ(runner().budgetStops("X"), 40 - AiAccountRunner::kMemberCalls);
  // Another member is answered meanwhile, and the first one again once its window has passed.
  inbox = {message(43, "C", "@X", {"X"}), message(44, "B", "@X", {"X"})};
  pass();
  EXPECT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls + 1);
  // The timer's passes run too, each finished before the clock moves on: one jump over the whole window
  // would also time out the requests a pass has in flight to the server.
  for (qint64 at = 0; at < AiAccountRunner::kMemberWindowMs; at += AiAccountRunner::kIntervalMs) {
    clock.advance(std::chrono::milliseconds(
        std::min<qint64>(AiAccountRunner::kIntervalMs, AiAccountRunner::kMemberWindowMs - at)));
    settle();
  }
  EXPECT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls + 1);
  inbox = {message(45, "B", "@X", {"X"})};
  pass();
  EXPECT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls + 2);

  // Many members together stop at the account's budget.
  runner().reset();
  await(chatStore->saveSnapshot(accountScope(), "ai-cursor:g1", {{"sequence", 45}}));
  await(chatStore->removeSnapshot(accountScope(), AiAccountRunner::kLedgerKind));  // nothing spent yet
  const qsizetype before = model.requests().size();
  const int members = AiAccountRunner::kAccountCalls / AiAccountRunner::kMemberCalls + 1;
  int sequence = 46;
  for (int m = 0; m < members; ++m) {
    for (int i = 0; i < AiAccountRunner::kMemberCalls; ++i)
      inbox.append(message(sequence++, QString("P%1").arg(m), "@X", {"X"}));
  }
  enable();
  for (int i = 0; i < 4 && cursor() != sequence - 1; ++i) pass();
  EXPECT_EQ(cursor(), sequence - 1);
  EXPECT_EQ(model.requests().size() - before, AiAccountRunner::kAccountCalls);
  EXPECT_EQ(runner().budgetStops("X"), members * AiAccountRunner::kMemberCalls - AiAccountRunner::kAccountCalls);
}

// What an account spent stays spent when the program starts again over the same store: a member's
// budget is not refilled within its window, and an answer bought but not posted is posted, not bought
// again. The restart is a new session, runner and store object on the same file.
TEST_F(RunnerTest, WhatAnAccountSpentStaysSpentAcrossARestart) {
  const auto restart = [&] {
    session->dispose();
    session.reset();
    await(chatStore->close());
    chatStore = std::make_shared<ChatStore>(dir.filePath("messages.db"), std::make_shared<PlainSealer>());
    session = makeSession();
    await(runner().restore());
    settle();
  };
  // A member spends the budget; the rest of the burst is passed over.
  for (int i = 0; i < 10; ++i) inbox.append(message(3 + i, "B", QString("@X %1").arg(i), {"X"}));
  enable();
  ASSERT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls);
  restart();
  inbox = {message(13, "B", "@X after the restart", {"X"}), message(14, "C", "@X", {"X"})};
  pass();
  EXPECT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls + 1) << "only the other member is answered";
  EXPECT_EQ(runner().budgetStops("X"), 1);
  EXPECT_EQ(sends().last().value("replyTo").toString(), "m14");
  // Once the window has passed the member is answered again; after a sign-in (a reset) as well.
  for (qint64 at = 0; at < AiAccountRunner::kMemberWindowMs; at += AiAccountRunner::kIntervalMs) {
    clock.advance(std::chrono::milliseconds(
        std::min<qint64>(AiAccountRunner::kIntervalMs, AiAccountRunner::kMemberWindowMs - at)));
    settle();
  }
  runner().reset();
  await(runner().restore());
  settle();
  inbox = {message(15, "B", "@X later", {"X"})};
  pass();
  EXPECT_EQ(model.requests().size(), AiAccountRunner::kMemberCalls + 2);
  EXPECT_EQ(sends().last().value("replyTo").toString(), "m15");

  // An answer bought while its post fails is posted after the restart without a second model call.
  accountCrypto()->failWith = ApiException("服务器错误", 500);
  model.script(Reply::completion("bought once"));
  inbox = {message(16, "D", "@X hi", {"X"})};
  pass();
  const qsizetype bought = model.requests().size();
  EXPECT_EQ(model.requests().last().body.contains("@X hi"), true);
  EXPECT_EQ(cursor(), 15);
  restart();
  pass();
  EXPECT_EQ(model.requests().size(), bought);
  EXPECT_EQ(sends().last().value("body").toString(), "bought once");
  EXPECT_EQ(sends().last().value("clientId").toString(), "ai-m16");
  EXPECT_EQ(cursor(), 16);
}

TEST_F(RunnerTest, ModelInputIsBoundedPerMessageAndPerRequest) {
  // Fifteen large messages, then mentions from several members: each rides in later answers only as
  // far as the bounds allow.
  const QString large = QString("长").repeated(256 * 1024);
  for (int i = 0; i < 15; ++i) inbox.append(message(3 + i, "B", large));
  for (int i = 0; i < 15; ++i) inbox.append(message(18 + i, QString("M%1").arg(i), "@X short", {"X"}));
  enable();
  ASSERT_EQ(model.requests().size(), 15);
  qint64 sentBytes = 0;
  for (const auto& request : model.requests()) {
    sentBytes += request.body.size();
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    const QString content = body["messages"].toArray()[1].toObject()["content"].toString();
    EXPECT_LE(content.size(), AiAccountRunner::kInputRequestChars + 2);
    const QJsonArray rows = inputRows(request);
    ASSERT_FALSE(rows.isEmpty());
    EXPECT_EQ(rows.last().toObject()["text"].toString(), "@X short");  // the answered message always goes
    for (const auto& row : rows)
      EXPECT_LE(row.toObject()["text"].toString().size(), AiAccountRunner::kInputMessageChars);
  }
  // The first answer still sees the newest large message, cut.
  const QJsonArray first = inputRows(model.requests().first());
  ASSERT_GE(first.size(), 2);
  EXPECT_EQ(first.at(first.size() - 2).toObject()["text"].toString(), large.left(AiAccountRunner::kInputMessageChars));
  EXPECT_LT(sentBytes, 15 * 4 * (AiAccountRunner::kInputRequestChars + 2048));
}

TEST_F(RunnerTest, ModelRepliesAreBoundedInSizeAndTime) {
  inbox = {message(3, "B", "@X hi", {"X"})};
  // Larger than the bound: refused while it arrives.
  model.script(Reply::plain(200, QByteArray(AiModelClient::kMaxReplyBytes + 1, 'x')));
  enable();
  EXPECT_TRUE(sends().isEmpty());
  EXPECT_EQ(cursor(), std::nullopt);
  // A whole answer of exactly the bound is read; one byte more is refused.
  for (const qint64 extra : {qint64(1), qint64(0)}) {
    QByteArray body = R"({"choices":[{"message":{"content":"exact"}}],"pad":")";
    const QByteArray end = R"("})";
    body.append(QByteArray(AiModelClient::kMaxReplyBytes + extra - body.size() - end.size(), 'p')).append(end);
    ASSERT_EQ(body.size(), AiModelClient::kMaxReplyBytes + extra);
    model.script(Reply::plain(200, body));
    pass();
    EXPECT_EQ(sends().size(), extra ? 0 : 1) << body.size();
  }
  ASSERT_EQ(sends().size(), 1);
  EXPECT_EQ(sends().first().value("body").toString(), "exact");
  EXPECT_EQ(cursor(), 3);
  inbox = {message(4, "B", "@X and now", {"X"})};

  // Held past 65 s on the clock: aborted, cursor kept.
  model.script(Reply::held());
  auto running = runner().tick();
  ASSERT_TRUE(waitUntil([&] { return model.heldCount() == 1; }));
  clock.advance(std::chrono::milliseconds(AiModelClient::kTimeoutMs - 1));
  EXPECT_TRUE(runner().busy());
  clock.advance(std::chrono::milliseconds(1));
  await(running);
  EXPECT_FALSE(runner().busy());
  EXPECT_EQ(cursor(), 3);

  // A long answer is cut to 4,000 code points, a surrogate pair counting as one.
  model.script(Reply::completion(QString::fromUtf8("🙂").repeated(4001)));
  pass();
  ASSERT_EQ(sends().size(), 2);
  EXPECT_EQ(sends().last().value("body").toString(), QString::fromUtf8("🙂").repeated(4000));
}

TEST_F(RunnerTest, ResetDuringAModelCallAbortsItAndAnswersNothing) {
  inbox = {message(3, "B", "@X hi", {"X"})};
  model.script(Reply::held());
  await(runner().enable("X"));
  ASSERT_TRUE(waitUntil([&] { return model.heldCount() == 1; }));
  runner().reset();
  ASSERT_TRUE(waitUntil([&] { return model.abortedHeld() == 1; }));
  model.releaseHeld(Reply::completion("too late"));
  waitUntil([] { return false; }, 100);
  EXPECT_TRUE(sends().isEmpty());
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_FALSE(runner().running());
  EXPECT_TRUE(cryptos.last()->isClosed());
}

TEST_F(RunnerTest, UnauthorisedRunnerTokenIsFetchedAgain) {
  enable();
  EXPECT_EQ(server.count("POST", "/ai/accounts/X/runner"), 1);
  groupsStatus = 401;
  pass();
  EXPECT_FALSE(runner().hasSession("X"));
  groupsStatus = 200;
  inbox = {message(3, "B", "@X hi", {"X"})};
  pass();
  EXPECT_EQ(server.count("POST", "/ai/accounts/X/runner"), 2);
  EXPECT_EQ(sends().size(), 1);
}

TEST_F(RunnerTest, SkipsWhatItMustNotAnswer) {
  enable();
  inbox = {message(3, "B", "@X hi", {"X"})};
  const int groupsBefore = server.count("GET", "/ai/runner/groups");

  SessionProbe::foreground(*session) = false;  // in the background no pass runs
  pass();
  EXPECT_EQ(server.count("GET", "/ai/runner/groups"), groupsBefore);
  SessionProbe::foreground(*session) = true;

  AiProvider other = session->aiProviders()->providers().first();
  other.model = "another-model";  // nothing matches the binding any more: skipped silently
  await(session->aiProviders()->update(other));
  pass();
  EXPECT_EQ(server.count("GET", "/ai/runner/groups"), groupsBefore);

  other.model = "m";
  other.baseUrl = "http://example.com/v1";  // plain http off this machine is refused
  await(session->aiProviders()->update(other));
  SessionProbe::setAiConversations(
      *session, {QJsonObject{{"aiAccountId", "X"}, {"boundEndpoint", "http://example.com/v1"}, {"boundModel", "m"}}});
  const qsizetype calls = model.requests().size();
  pass();
  EXPECT_EQ(model.requests().size(), calls);
  EXPECT_TRUE(sends().isEmpty());
  EXPECT_EQ(cursor(), std::nullopt);
}

// Behind the desktop lock the owner's AI accounts read nothing, call no model with the owner's key and
// post nothing, whether the lock comes between passes or while a model answer is on its way; they answer
// once it lifts.
TEST_F(RunnerTest, TheDesktopLockHoldsTheAccountsUntilItLifts) {
  enable();
  inbox = {message(3, "B", "@X hi", {"X"})};
  const int groupsBefore = server.count("GET", "/ai/runner/groups");
  await(SessionProbe::setDesktopLock(*session, true));
  pass();
  EXPECT_EQ(server.count("GET", "/ai/runner/groups"), groupsBefore);
  EXPECT_TRUE(model.requests().isEmpty());
  await(SessionProbe::setDesktopLock(*session, false));

  model.script(Reply::held());
  auto running = runner().tick();
  ASSERT_TRUE(waitUntil([&] { return model.heldCount() == 1; }));
  await(SessionProbe::setDesktopLock(*session, true));
  model.releaseHeld(Reply::completion("while locked"));
  await(running);
  settle();
  EXPECT_TRUE(sends().isEmpty());

  await(SessionProbe::setDesktopLock(*session, false));
  pass();
  ASSERT_EQ(sends().size(), 1);
  EXPECT_EQ(sends().first().value("body").toString(), "while locked");  // bought once, posted once unlocked
}

TEST_F(RunnerTest, ModelEndpointTrimsTheTrailingSlashes) {
  const struct {
    QString base, endpoint;
  } cases[] = {
      {"https://api.example.com", "https://api.example.com/v1"},
      {" https://api.example.com/// ", "https://api.example.com/v1"},
      {"https://api.example.com/api/v1/", "https://api.example.com/api/v1"},
      {"http://127.0.0.1:8080/compatible-mode/v1", "http://127.0.0.1:8080/compatible-mode/v1"},
      {"https://h/x/?q=1#f", "https://h/x?q=1#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(AiAccountRunner::modelEndpoint(c.base), c.endpoint) << c.base.toStdString();
}

TEST_F(RunnerTest, EnablingKeepsOneEntryAndSurvivesARestartWithoutAnsweringTwice) {
  inbox = {message(3, "B", "@X hi", {"X"})};
  enable();
  enable();
  EXPECT_EQ(runner().enabledIds(), QStringList({"X"}));
  ASSERT_EQ(sends().size(), 1);
  session->dispose();
  session.reset();

  session = makeSession();
  await(runner().restore());
  settle();
  EXPECT_EQ(runner().enabledIds(), QStringList({"X"}));
  EXPECT_TRUE(runner().running());
  EXPECT_EQ(sends().size(), 1);
  EXPECT_EQ(server.count("POST", "/ai/runner/claim"), 1);

  inbox = {message(4, "B", "@X more", {"X"})};
  clock.advance(std::chrono::milliseconds(AiAccountRunner::kIntervalMs));
  settle();
  ASSERT_TRUE(waitUntil([&] { return sends().size() == 2; }));
  EXPECT_EQ(sends().last().value("replyTo").toString(), "m4");
}

TEST_F(RunnerTest, AccountIdsStayOnePathSegment) {
  await(runner().enable("a/../b?c"));
  EXPECT_EQ(server.count("POST", "/ai/accounts/a%2F..%2Fb%3Fc/runner"), 1);
}

TEST_F(RunnerTest, EnableNeedsARealAccount) {
  SessionProbe::demo(*session) = true;
  try {
    await(runner().enable("X"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), Session::kRealAccountText);
  }
  EXPECT_TRUE(runner().enabledIds().isEmpty());
}

TEST_F(RunnerTest, EnablingNamesTheOwnersDeviceAndNeedsAnApprovedAccountDevice) {
  const struct {
    const char* name;
    QStringList approved;
    std::optional<QString> failure;
  } cases[] = {
      // in this order: nothing is persisted by the failure
      {"the AI account's device awaits approval", {"owner"}, ChatCrypto::kAwaitingApprovalText},
      {"both devices approved", {"owner", "X"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->dispose();
    approvedDevices = c.approved;
    session = makeSession();
    std::optional<QString> failure;
    try {
      await(runner().enable("X"));
    } catch (const ApiException& e) {
      failure = e.message();
    }
    settle();
    EXPECT_EQ(failure, c.failure);
    EXPECT_EQ(runner().enabledIds().contains("X"), !c.failure);
    EXPECT_EQ(runner().hasSession("X"), !c.failure);
    EXPECT_EQ(server.last("POST", "/ai/accounts/X/runner")->json().value("deviceId").toString(), "device-of-owner");
  }
}

// Everything the AI features log while a key and a runner token are in use, at debug level.
QStringList* capturedLog = nullptr;
void captureLog(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (capturedLog) capturedLog->append(text);
}

TEST_F(RunnerTest, TheLogHoldsNoKeyOrToken) {
  QStringList log;
  capturedLog = &log;
  QLoggingCategory::setFilterRules("veko.*=true");
  const auto previous = qInstallMessageHandler(captureLog);
  server.route("POST", "/ai/providers/check", TestResponse::json({{"baseUrl", "https://x"}}));
  AiProvider added = session->aiProviders()->providers().first();
  added.id = "p2";
  await(session->aiProviders()->add(added));
  added.apiKey = kKey + "-edited";
  await(session->aiProviders()->update(added));
  await(session->api("/ai/providers/check", "POST", QJsonObject{{"apiKey", kKey}, {"baseUrl", "https://x"}}));
  inbox = {message(3, "B", "@X hi", {"X"})};
  model.script(Reply::plain(500, "{}"));
  enable();
  model.script(Reply::completion("fine"));
  pass();
  qInstallMessageHandler(previous);
  QLoggingCategory::setFilterRules("");
  capturedLog = nullptr;
  EXPECT_FALSE(log.isEmpty());
  for (const QString& line : log) {
    EXPECT_FALSE(line.contains(kKey)) << line.toStdString();
    EXPECT_FALSE(line.contains(kRunnerToken)) << line.toStdString();
    EXPECT_FALSE(line.contains("sk-model")) << line.toStdString();
  }
}

}  // namespace
}  // namespace veko::test
