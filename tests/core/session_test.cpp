// The Session against the loopback server: restore with the cached account first, the identity guard
// across an account switch in the middle of an await, single-flight refresh, and request routing.

#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

// ---- restore ----

TEST_F(SessionTest, RestoreWithoutTokenEndsSignedOut) {
  await(session->restore());
  EXPECT_FALSE(session->loading());
  EXPECT_FALSE(session->backend());
  EXPECT_FALSE(session->user());
  EXPECT_FALSE(session->statusNotice());
  EXPECT_FALSE(session->startupFailure());
  EXPECT_EQ(session->serverUrl(), server.url());
}

TEST_F(SessionTest, RestoreFailures) {
  {  // secure storage unreadable: the start-up failure screen, and retry works
    secure->failing = true;
    await(session->restore());
    EXPECT_EQ(session->startupFailure(), Session::kStartupFailureText);
    EXPECT_FALSE(session->loading());
    secure->failing = false;
    await(session->restore());
    EXPECT_FALSE(session->startupFailure());
  }
  {  // a stored plain-http server address
    prefs->setString(Session::kServerUrlKey, "http://127.0.0.1:1");
    secure->values.insert("veko_session", "tok");
    await(session->restore());
    EXPECT_EQ(session->statusNotice(), QStringLiteral("正式安装包仅支持 HTTPS 服务地址"));
    EXPECT_FALSE(session->backend());
  }
}

TEST_F(SessionTest, AccountSwitchDuringRestoreDropsTheStaleResult) {
  secure->values.insert("veko_session", "tok");
  server.route("GET", "/me", TestResponse::held());
  auto restoring = session->restore();
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));

  auto other = signIn("u2", "tok-2");
  server.answerHeld("/me", TestResponse::json({{"user", QJsonObject{{"id", "u1"}, {"name", "stale"}}}}));
  await(restoring);
  EXPECT_EQ(session->backend(), other);
  EXPECT_EQ(session->userId(), QStringLiteral("u2"));
  EXPECT_FALSE(session->statusNotice());
  EXPECT_FALSE(await(chatStore->snapshot(server.url(), "active-account")).has_value());
}

TEST_F(SessionTest, RefreshIsSingleFlightPerBackend) {
  signIn("u1");
  server.route("GET", "/chats", TestResponse::held());
  auto first = session->refresh();
  auto fresh = session->refresh(true);
  auto joined = session->refresh(false);
  ASSERT_TRUE(server.waitForRequest("GET", "/chats"));
  EXPECT_EQ(server.count("GET", "/chats"), 1);
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "a"}}}}}));
  await(first);
  await(joined);
  // The fresh caller gets exactly one more load, begun after its request.
  ASSERT_TRUE(server.waitForRequest("GET", "/chats", 2));
  EXPECT_FALSE(fresh.isReady());
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "b"}}}}}));
  await(fresh);
  EXPECT_EQ(server.count("GET", "/chats"), 2);
  EXPECT_EQ(session->chats()[0].value("id").toString(), QStringLiteral("b"));
}

// ---- routing ----

TEST_F(SessionTest, EncryptedRepliesComeBackReadableAndMarkedRead) {
  signIn("u1");
  const QJsonObject encrypted{{"ciphertext", "x"}};
  server.route("GET", "/chats/c1/messages",
               TestResponse::json({{"messages", QJsonArray{QJsonObject{{"id", "m1"}, {"encryption", encrypted}},
                                                           QJsonObject{{"id", "m2"}, {"encryption", encrypted}},
                                                           QJsonObject{{"id", "m3"}, {"body", "plain"}}}}}));
  SessionProbe::openChatId(*session) = "c1";
  const QJsonObject reply = await(session->api("/chats/c1/messages?markRead=true"));
  EXPECT_TRUE(reply.value("messages").toArray()[1].toObject().value("decrypted").toBool());
  ASSERT_EQ(crypto().calls.last().op, QStringLiteral("markRead"));
  EXPECT_EQ(crypto().calls.last().action, QStringLiteral("m2"));

  session->setForeground(false);
  await(session->api("/chats/c1/messages?markRead=true"));
  EXPECT_EQ(crypto().calls.last().op, QStringLiteral("readable"));

  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "c1"}}}}}));
  const int before = crypto().calls.size();
  await(session->api("/chats"));
  EXPECT_EQ(crypto().calls.size(), before);  // nothing encrypted: returned as it came
}

TEST_F(SessionTest, DemoAndOtherBackendsGetEveryRequestUnchanged) {
  class Recording final : public Backend {
   public:
    QStringList seen;
    QCoro::Task<QJsonObject> call(QString path, QString method, QJsonValue) override {
      seen << method + " " + path;
      co_return QJsonObject{{"messages", QJsonArray{QJsonObject{{"encryption", QJsonObject{}}}}}};
    }
    std::unique_ptr<EventStream> events() override { return nullptr; }
    QCoro::Task<QByteArray> readImage(QString) override { co_return QByteArray(); }
    bool isDemo() const override { return true; }
  };
  auto demo = std::make_shared<Recording>();
  SessionProbe::signIn(*session, demo, QJsonObject{{"id", "demo"}});
  SessionProbe::demo(*session) = true;
  await(session->api("/chats/c1/messages", "POST", QJsonObject{{"body", "x"}}));
  await(session->api("/chats/c1", "PATCH", QJsonObject{}));
  const QJsonObject reply = await(session->api("/chats/c1/messages"));
  EXPECT_EQ(demo->seen, (QStringList{"POST /chats/c1/messages", "PATCH /chats/c1", "GET /chats/c1/messages"}));
  EXPECT_FALSE(reply.value("messages").toArray()[0].toObject().contains("decrypted"));
  EXPECT_TRUE(cryptos.isEmpty());
  EXPECT_THROW(session->crypto(), ApiException);
}

TEST_F(SessionTest, NewChatStoresTheMembersIntent) {
  signIn("u1");
  server.route("POST", "/chats", TestResponse::json({{"id", "c9"}}));
  await(session->api("/chats", "POST", QJsonObject{{"memberIds", QJsonArray{"u2", "u1", "u3"}}}));
  const auto intent = await(chatStore->snapshot(*session->chatScope(), "members-intent:c9"));
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->value("accounts").toArray(), (QJsonArray{"u1", "u2", "u3"}));
}

TEST_F(SessionTest, MutateSendsAnEmptyBodyThenRefreshes) {
  signIn("u1");
  server.route("POST", "/friends/u2/accept", TestResponse::raw(204, {}));
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  await(session->mutate("/friends/u2/accept"));
  EXPECT_EQ(server.last("POST", "/friends/u2/accept")->body, "{}");
  EXPECT_EQ(server.count("GET", "/chats"), 1);
}

// ---- foreground, encryption bootstrap, disposal ----

TEST_F(SessionTest, ForegroundCatchUpRunsOnlyOnAChange) {
  signIn("u1");
  SessionProbe::statusNotice(*session) = "x";
  session->setForeground(true);
  EXPECT_EQ(session->statusNotice(), QStringLiteral("x"));
  session->setForeground(false);
  EXPECT_TRUE(session->calls()->foreground);  // the root tells the call controller itself
  session->setForeground(true);
  EXPECT_FALSE(session->statusNotice());
}

TEST_F(SessionTest, EncryptionBootstrapStatus) {
  signIn("u1");
  await(SessionProbe::prepareEncryption(*session));
  EXPECT_TRUE(cryptos.isEmpty());  // only with the desktop services running
  desktop = true;
  await(SessionProbe::prepareEncryption(*session));
  EXPECT_EQ(session->encryptionStatus(), QStringLiteral("加密设备已就绪"));
  crypto().bindFailure = ApiException("not found", 404);
  await(SessionProbe::prepareEncryption(*session));
  EXPECT_EQ(session->encryptionStatus(), QStringLiteral("当前服务尚未开放端到端加密"));
  crypto().bindFailure = ApiException("设备未批准", 403);
  await(SessionProbe::prepareEncryption(*session));
  EXPECT_EQ(session->encryptionStatus(), QStringLiteral("设备未批准"));
}

TEST_F(SessionTest, NothingIsNotifiedAfterDispose) {
  secure->values.insert("veko_session", "tok");
  server.route("GET", "/me", TestResponse::held());
  auto restoring = session->restore();
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));
  session->dispose();
  const int seen = notifications;
  EXPECT_TRUE(session->calls()->disposed());
  await(restoring);  // the backend was closed under it; restore stops quietly
  EXPECT_EQ(notifications, seen);
  EXPECT_FALSE(session->user());
}

// Work resumed after dispose (a device registration waiting on its reply, say) must not reach the
// server with the token, or the timers, of a session that is gone.
TEST_F(SessionTest, ADisposedSessionSendsNothing) {
  signIn("u1");
  const int before = server.count("GET", "/chats");
  session->dispose();
  try {
    await(session->api("/chats"));
    FAIL() << "a disposed session answered a request";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_EQ(server.count("GET", "/chats"), before);
}

TEST_F(SessionTest, RestoreShowsTheCachedAccountBeforeMe) {
  secure->values.insert("veko_session", "tok");
  storeCachedAccount("tok", "u1");
  prefs->setBool(Session::kDesktopLockKeyPrefix + ChatStore::scope(server.url(), "u1"), true);
  server.route("GET", "/me", TestResponse::held());
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "c2"}}}}}));

  auto restoring = session->restore();
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));
  ASSERT_TRUE(waitUntil([&] { return !session->loading(); }));
  EXPECT_EQ(session->user()->value("name").toString(), QStringLiteral("cached"));
  ASSERT_EQ(session->chats().size(), 1);
  EXPECT_EQ(session->chats()[0].value("id").toString(), QStringLiteral("c1"));
  EXPECT_TRUE(session->desktopLocked());

  server.answerHeld("/me", TestResponse::json({{"user", QJsonObject{{"id", "u1"}, {"name", "fresh"}}}}));
  await(restoring);
  EXPECT_EQ(session->user()->value("name").toString(), QStringLiteral("fresh"));
  // The account is locked: its lists wait for the unlock, which loads them.
  EXPECT_EQ(server.count("GET", "/chats"), 0);
  await(SessionProbe::setDesktopLock(*session, false));
  ASSERT_TRUE(waitUntil([&] { return !session->chats().isEmpty() && session->chats()[0].value("id") == "c2"; }));
  EXPECT_FALSE(session->statusNotice());
  const auto active = await(chatStore->snapshot(server.url(), "active-account"));
  ASSERT_TRUE(active);
  EXPECT_EQ(active->value("sessionHash").toString(), digest("tok"));
}

// The preference line is plain text: an edited or removed line must not open a locked account, while
// the sealed copy of the lock state decides; preferences from before that copy existed still load.
TEST_F(SessionTest, TheSealedLockStateDecidesOverThePreferenceLine) {
  struct Case {
    const char* name;
    std::optional<QJsonValue> sealed;  // none: no sealed copy yet
    std::optional<QString> line;       // none: no preference line
    bool cached;                       // the account shows from the cache (offline) or from /me
    bool locked;
  };
  const QList<Case> cases{
      {"line removed", QJsonValue(true), std::nullopt, true, true},
      {"line set to false", QJsonValue(true), QString("false"), true, true},
      {"line set to 1", QJsonValue(true), QString("1"), true, true},
      {"line removed, no cache", QJsonValue(true), std::nullopt, false, true},
      {"sealed copy damaged", QJsonValue("no"), QString("false"), true, true},
      {"unlocked", QJsonValue(false), QString("false"), true, false},
      {"older preferences: locked", std::nullopt, QString("true"), true, true},
      {"older preferences: unlocked", std::nullopt, QString("false"), true, false},
      {"older preferences: no line", std::nullopt, std::nullopt, false, false},
      {"older preferences: unreadable line", std::nullopt, QString("1"), true, true},
  };
  const QString scope = ChatStore::scope(server.url(), "u1");
  const QString key = Session::kDesktopLockKeyPrefix + scope;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session->dispose();
    chatStore = std::make_shared<ChatStore>(":memory:", std::make_shared<PlainSealer>());
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.push = push;
    session = std::make_shared<Session>(chatStore, env);
    secure->values.insert("veko_session", "tok");
    if (c.cached) {
      storeCachedAccount("tok", "u1");
      server.route("GET", "/me", TestResponse::dropped());
    } else {
      server.route("GET", "/me", TestResponse::json({{"user", QJsonObject{{"id", "u1"}, {"name", "u1"}}}}));
    }
    if (c.sealed) await(chatStore->saveSnapshot(scope, Session::kDesktopLockKind, {{"locked", *c.sealed}}));
    if (c.line)
      prefs->setString(key, *c.line);
    else
      prefs->remove(key);

    await(session->restore());
    ASSERT_EQ(session->userId(), QStringLiteral("u1"));
    EXPECT_EQ(session->desktopLocked(), c.locked);
    if (!c.sealed) {  // carried over: from here on the sealed copy holds the state decided from the line
      const auto sealed = await(chatStore->snapshot(scope, Session::kDesktopLockKind));
      ASSERT_TRUE(sealed);
      EXPECT_EQ(sealed->value("locked"), QJsonValue(c.locked));
    }
  }
}

// A lock that only the preference line of an older version held is carried over at the first start,
// offline as well, into the cached account too: losing the new sealed copy afterwards, with the line
// edited, does not bring back the rule under which the line decided.
TEST_F(SessionTest, ALockCarriedOverOfflineSurvivesLosingItsSealedCopy) {
  const QString scope = ChatStore::scope(server.url(), "u1");
  const QString key = Session::kDesktopLockKeyPrefix + scope;
  secure->values.insert("veko_session", "tok");
  storeCachedAccount("tok", "u1");
  prefs->setBool(key, true);
  server.route("GET", "/me", TestResponse::dropped());
  await(session->restore());
  ASSERT_TRUE(session->desktopLocked());

  // Every row but the sealed lock state, and the line saying false.
  auto copied = std::make_shared<ChatStore>(":memory:", std::make_shared<PlainSealer>());
  for (const auto& [rowScope, kind] :
       {std::pair{server.url(), QString("active-account")}, std::pair{scope, QString("account")}}) {
    const auto row = await(chatStore->snapshot(rowScope, kind));
    ASSERT_TRUE(row) << kind.toStdString();
    await(copied->saveSnapshot(rowScope, kind, *row));
  }
  session->dispose();
  chatStore = copied;
  prefs->setString(key, "false");
  SessionEnvironment env;
  env.preferences = [this] { return prefs; };
  env.secureStore = secure;
  env.clock = &clock;
  env.push = push;
  session = std::make_shared<Session>(chatStore, env);
  await(session->restore());
  ASSERT_EQ(session->userId(), QStringLiteral("u1"));
  EXPECT_TRUE(session->desktopLocked());
}

TEST_F(SessionTest, RestoreOfflineKeepsTheCachedAccount) {
  secure->values.insert("veko_session", "tok");
  storeCachedAccount("tok", "u1");
  server.route("GET", "/me", TestResponse::dropped());
  await(session->restore());
  EXPECT_FALSE(session->loading());
  ASSERT_TRUE(session->user());
  EXPECT_EQ(session->user()->value("name").toString(), QStringLiteral("cached"));
  EXPECT_EQ(session->statusNotice(), Session::kOfflineText);
}

TEST_F(SessionTest, RestoreIgnoresACacheOfAnotherToken) {
  secure->values.insert("veko_session", "tok-new");
  storeCachedAccount("tok-old", "u1");
  server.route("GET", "/me", TestResponse::dropped());
  await(session->restore());
  EXPECT_FALSE(session->user());
  EXPECT_TRUE(session->backend());
  EXPECT_EQ(session->statusNotice(), kConnectionFailedText);
}

TEST_F(SessionTest, LockAndExpiry) {
  signIn("u1");
  secure->values.insert("veko_session", "tok");
  // Refused as a write: a screen's read refused so waits behind the lock it brought down.
  server.route("POST", "/locked", TestResponse::json({{"error", "此电脑已锁定"}}, 423));
  EXPECT_THROW(await(session->api("/locked", "POST", QJsonObject())), ApiException);
  EXPECT_TRUE(session->desktopLocked());
  EXPECT_EQ(prefs->boolean(Session::kDesktopLockKeyPrefix + *session->chatScope()), true);

  // A write: behind the lock a read would wait for the unlock.
  server.route("POST", "/gone", TestResponse::json({{"error", "unauthorized"}}, 401));
  EXPECT_THROW(await(session->api("/gone", "POST", QJsonObject())), ApiException);
  EXPECT_TRUE(session->expired());
  EXPECT_EQ(session->statusNotice(), Session::kExpiredNoticeText);
  ASSERT_TRUE(waitUntil([&] { return !secure->values.contains("veko_session"); }));
  EXPECT_TRUE(session->user());  // the account stays visible

  const int requests = server.requests().size();
  try {
    await(session->api("/chats"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.message(), QStringLiteral("登录已过期，请重新验证账号"));
  }
  EXPECT_EQ(server.requests().size(), requests);
}

TEST_F(SessionTest, AWrongPasswordDoesNotEndTheSession) {
  signIn("u1");
  secure->values.insert("veko_session", "tok");
  server.route("POST", "/auth/session-unlock", TestResponse::json({{"error", "密码错误"}}, 401));
  server.route("GET", "/me", TestResponse::json({{"user", QJsonObject{{"id", "u1"}}}}));
  EXPECT_THROW(await(session->api("/auth/session-unlock", "POST", QJsonObject{{"password", "wrong"}})), ApiException);
  EXPECT_FALSE(session->expired());
  // A model service's key or address refused by the service is that secret's refusal, whether it is the
  // whole body or a record inside it; the text reaches the page that sent it.
  const struct {
    const char* path;
    QJsonObject body;
  } typed[] = {
      {"/ai/providers/check", QJsonObject{{"apiKey", "sk-wrong"}, {"baseUrl", "https://models.example/v1"}}},
      {"/ai/providers/check", QJsonObject{{"baseUrl", "https://user:pass@models.example/v1"}}},
      {"/ai/messages", QJsonObject{{"body", "hi"}, {"provider", QJsonObject{{"id", "p1"}, {"apiKey", "sk-wrong"}}}}},
  };
  for (const auto& c : typed) {
    SCOPED_TRACE(c.path);
    server.route("POST", c.path, TestResponse::json({{"error", "API 密钥无效"}}, 401));
    try {
      await(session->api(c.path, "POST", c.body));
      ADD_FAILURE();
    } catch (const ApiException& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_EQ(e.message(), QStringLiteral("API 密钥无效"));
    }
    EXPECT_FALSE(session->expired());
    EXPECT_TRUE(secure->values.contains("veko_session"));
  }
  EXPECT_TRUE(secure->values.contains("veko_session"));
  server.route("GET", "/me", TestResponse::json({{"error", "unauthorized"}}, 401));
  EXPECT_THROW(await(session->api("/auth/session-unlock", "POST", QJsonObject{{"password", "x"}})), ApiException);
  EXPECT_TRUE(session->expired());
}

TEST_F(SessionTest, ChatWritesGoToChatEncryption) {
  signIn("u1");
  SessionProbe::ownedAiAccounts(*session) = {QJsonObject{{"aiAccountId", "ai1"}}, QJsonObject{{"aiAccountId", "ai2"}}};
  server.route("POST", "/posts/p1/forward-intent",
               TestResponse::json({{"chatId", "c2"}, {"post", QJsonObject{{"id", "p1"}}}}));
  struct Case {
    QString method, path;
    QJsonObject body;
    QString op, chatId, action;
    bool ownedAi;
  };
  const QList<Case> cases = {
      {"POST", "/chats/c1/members", QJsonObject{{"userIds", QJsonArray{"ai1", "ai2"}}}, "control", "c1", "invite",
       true},
      {"POST", "/chats/c1/members", QJsonObject{{"userIds", QJsonArray{"ai1", "u9"}}}, "control", "c1", "invite",
       false},
      {"DELETE", "/chats/c1/members/u9", QJsonObject(), "control", "c1", "remove", false},
      {"PUT", "/chats/c1/members/u9/role", QJsonObject{{"role", "admin"}}, "control", "c1", "role", false},
      {"POST", "/chats/c1/members/u9/silence", QJsonObject(), "control", "c1", "silence", false},
      {"POST", "/chats/c1/owner", QJsonObject{{"userId", "u9"}}, "control", "c1", "owner", false},
      {"PATCH", "/chats/c1", QJsonObject{{"name", "n"}}, "settings", "c1", "", false},
      {"POST", "/chats/c%2F1/messages", QJsonObject{{"body", "hi"}}, "send", "c/1", "", false},
      {"POST", "/posts/p1/forward", QJsonObject{{"clientId", "k1"}}, "send", "c2", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((c.method + " " + c.path).toStdString());
    const int before = cryptos.isEmpty() ? 0 : crypto().calls.size();
    const QJsonObject reply = await(session->api(c.path, c.method, c.body));
    ASSERT_EQ(crypto().calls.size(), before + 1);
    const FakeCrypto::Call call = crypto().calls.last();
    EXPECT_EQ(call.op, c.op);
    EXPECT_EQ(call.chatId, c.chatId);
    EXPECT_EQ(call.action, c.action);
    EXPECT_EQ(call.ownedAi, c.ownedAi);
    if (c.path.contains("/members/u9")) {
      EXPECT_EQ(call.data.value("userId").toString(), QStringLiteral("u9"));
    }
    if (c.path == "/posts/p1/forward") {
      EXPECT_EQ(call.data.value("body").toString(), QStringLiteral("[动态分享]"));
      EXPECT_EQ(reply.value("chatId").toString(), QStringLiteral("c2"));
    }
  }
  for (const TestRequest& r : server.requests()) EXPECT_EQ(r.path(), QStringLiteral("/posts/p1/forward-intent"));
}
