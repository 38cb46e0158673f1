// Sign-in and the account lifecycle against the loopback server: the server address, code challenges,
// login and registration, saved logins at sign-in, switching while the first account's request is
// still in flight, expiry that keeps the local data, and sign-out.

#include "tests/auth/auth_fixture.h"
#include "tests/support/session_probe.h"

using namespace veko;
using namespace veko::test;

namespace {

// Runs the action and returns the text of the ApiException it throws, or "no failure" when it
// returns normally, so a missing refusal shows up as a readable mismatch in EXPECT_EQ. Any other
// exception type passes through and fails the test.
QString messageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ApiException& e) {
    return e.message();
  }
  return "no failure";
}

// Builds one server-sent event: a data line closed by a blank line. The JSON has to be compact,
// because the line breaks of indented JSON would split the data line.
QByteArray aiFrame(const QJsonObject& frame) {
  return "data: " + QJsonDocument(frame).toJson(QJsonDocument::Compact) + "\n\n";
}

}  // namespace

TEST_F(AuthTest, ConfigureAcceptsOnlyACompleteHttpsAddress) {
  // The blanks around the address and the run of trailing slashes are dropped, while the port
  // stays. The cleaned form is both what the session reports and what the preferences keep.
  session->configure("  https://chat.example.org:8443/// ");
  EXPECT_EQ(session->serverUrl(), QStringLiteral("https://chat.example.org:8443"));
  EXPECT_EQ(prefs->string(Session::kServerUrlKey), QStringLiteral("https://chat.example.org:8443"));

  const QString incomplete = QStringLiteral("请输入完整服务地址，例如 https://192.168.1.10:8443");
  // Seven entries fail for their form and share the text that asks for a complete address; a wrong
  // scheme such as ftp counts among them. The last one is complete but plain http, so it gets the
  // text that says only HTTPS is supported.
  const QList<std::pair<QString, QString>> refused = {
      {"https://chat.example.org/api", incomplete},
      {"https://chat.example.org?x=1", incomplete},
      {"https://chat.example.org#top", incomplete},
      {"https://user@chat.example.org", incomplete},
      {"chat.example.org", incomplete},
      {"ftp://chat.example.org", incomplete},
      {"", incomplete},
      {"http://192.168.1.10:8080", "正式安装包仅支持 HTTPS 服务地址"},
  };
  // A good address is already configured when these are tried, so the second check shows that a
  // refused address does not replace it.
  for (const auto& [address, message] : refused) {
    SCOPED_TRACE(address.toStdString());
    EXPECT_EQ(messageOf([&] { session->configure(address); }), message);
    EXPECT_EQ(session->serverUrl(), QStringLiteral("https://chat.example.org:8443"));
  }
  // The example in the message is itself an address the check accepts.
  EXPECT_NO_THROW(session->configure(incomplete.mid(incomplete.indexOf("https://"))));
}

TEST_F(AuthTest, ChallengesAreReadStrictly) {
  const QString refused = QStringLiteral("验证请求未完成，请重新获取验证码");
  struct Case {
    QJsonObject reply;
    bool valid;
  };
  // The cases pin the limits: an id of 80 characters passes and 81 fails, and an underscore,
  // slash, dot or empty id is refused. "abc\n" is there because a pattern ending in $ would accept
  // a trailing line break. The lifetime must be a whole JSON number of at least 1, so 0, 1.5, the
  // string "600" and a missing field all fail.
  const QList<Case> cases = {
      {{{"challengeId", "abc-123"}, {"expiresInSeconds", 600}}, true},
      {{{"challengeId", QString(80, 'a')}, {"expiresInSeconds", 1}}, true},
      {{{"challengeId", QString(81, 'a')}, {"expiresInSeconds", 600}}, false},
      {{{"challengeId", "a_b"}, {"expiresInSeconds", 600}}, false},
      {{{"challengeId", "abc\n"}, {"expiresInSeconds", 600}}, false},
      {{{"challengeId", "a/../b"}, {"expiresInSeconds", 600}}, false},
      {{{"challengeId", ""}, {"expiresInSeconds", 600}}, false},
      {{{"challengeId", 5}, {"expiresInSeconds", 600}}, false},
      {{{"challengeId", "abc"}, {"expiresInSeconds", 0}}, false},
      {{{"challengeId", "abc"}, {"expiresInSeconds", 1.5}}, false},
      {{{"challengeId", "abc"}, {"expiresInSeconds", "600"}}, false},
      {{{"challengeId", "abc"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QJsonDocument(c.reply).toJson().toStdString());
    if (c.valid) {
      EXPECT_EQ(AuthChallenge::fromJson(c.reply).challengeId, c.reply.value("challengeId").toString());
    } else {
      EXPECT_EQ(messageOf([&] { AuthChallenge::fromJson(c.reply); }), refused);
    }
  }
  // The two texts of a purpose differ: wireText gives the hyphenated form sent to the server,
  // toString the qualified enum name. Mixing them up would send a purpose in the wrong spelling.
  EXPECT_EQ(wireText(AuthCodePurpose::resetPassword), QStringLiteral("reset-password"));
  EXPECT_EQ(toString(AuthCodePurpose::verifyEmail), QStringLiteral("AuthCodePurpose.verifyEmail"));

  server.route("POST", "/auth/request-code", TestResponse::json({{"challengeId", "c-1"}, {"expiresInSeconds", 300}}));
  const AuthChallenge challenge = await(session->requestAuthCode(" a@example.org ", AuthCodePurpose::verifyEmail));
  EXPECT_EQ(challenge.expiresInSeconds, 300);
  const QJsonObject body = server.last("POST", "/auth/request-code")->json();
  // Comparing the whole object also proves that no further field is sent, and that the blanks
  // around the email were trimmed.
  EXPECT_EQ(body, (QJsonObject{{"email", "a@example.org"}, {"purpose", "verify-email"}}));
  EXPECT_FALSE(server.last("POST", "/auth/request-code")->hasHeader("authorization"));
}

TEST_F(AuthTest, LoginMakesTheAccountTheSessions) {
  Account& a = addAccount("a");
  // Set before the sign-in, because the login sessions are already expected when signInAs returns.
  // The second row has no "locked" field and still has to be counted.
  a.sessions = QJsonArray{QJsonObject{{"id", "s1"}, {"platform", "windows"}, {"current", true}, {"locked", false}},
                          QJsonObject{{"id", "s2"}, {"platform", "windows"}, {"current", false}}};
  signInAs("a");

  // Copies the recorded request, so the checks below keep looking at this login whatever the
  // server receives next.
  const TestRequest sent = *server.last("POST", "/auth/login");
  EXPECT_EQ(sent.json().value("email").toString(), QStringLiteral("a@example.org"));
  EXPECT_FALSE(sent.hasHeader("authorization"));
  const QJsonObject device = sent.json().value("device").toObject();
  EXPECT_EQ(device.value("clientId").toString().size(), 16);
  EXPECT_EQ(device.value("platform").toString(), QStringLiteral("windows"));
  EXPECT_EQ(device.value("deviceSlot").toString(), QStringLiteral("computer"));

  // The token is a member of RemoteBackend, not reached through the general backend pointer, hence
  // the cast. The pointer is kept to check below that a refused login leaves this very object in
  // place.
  auto remote = std::dynamic_pointer_cast<RemoteBackend>(session->backend());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->token(), QStringLiteral("tok-a"));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  EXPECT_FALSE(session->demo());
  // The token is stored twice: under "veko_session" for the current sign-in and in the account's
  // row of the saved logins. Sign-in and sign-out have to keep both in step.
  EXPECT_EQ(secure->values.value("veko_session"), QStringLiteral("tok-a"));
  EXPECT_EQ(savedToken("a"), QStringLiteral("tok-a"));
  EXPECT_FALSE(session->vaultWarning());
  EXPECT_EQ(push->bound, QList<QString>{PushService::scopeFor(server.url(), "tok-a")});
  EXPECT_EQ(updateChecks, 2);  // one by the acceptance, one by the poll it starts
  EXPECT_EQ(session->loginSessions().size(), 2);
  EXPECT_TRUE(session->windowsLoggedIn());
  const auto active = await(chatStore->snapshot(server.url(), "active-account"));
  ASSERT_TRUE(active);
  // The local store's record of the active account carries a digest of the token, not the token
  // itself.
  EXPECT_EQ(active->value("sessionHash").toString(), digest("tok-a"));
  // The chat list arrives in the background after the sign-in has returned, so it has to be waited
  // for.
  ASSERT_TRUE(waitUntil([&] { return session->chats().size() == 1; }));
  EXPECT_EQ(session->chats()[0].value("id").toString(), QStringLiteral("chat-a"));

  // A refused login leaves the account as it was.
  EXPECT_THROW(await(session->login("nobody@example.org", "pw")), ApiException);
  EXPECT_EQ(session->backend(), remote);
}

// Registration has two outcomes: a returned challenge means nobody is signed in until verifyEmail
// succeeds, while an empty result means the reply was a login and the account is already the
// session's.
TEST_F(AuthTest, RegistrationWithAndWithoutVerification) {
  Account& a = addAccount("a");
  server.route("POST", "/auth/register",
               TestResponse::json({{"verificationRequired", true}, {"challengeId", "v-1"}, {"expiresInSeconds", 600}}));
  const auto challenge = await(session->registerAccount(" a@example.org ", "pw", " A "));
  ASSERT_TRUE(challenge);
  EXPECT_FALSE(session->user());
  EXPECT_FALSE(session->backend());
  EXPECT_EQ(server.last("POST", "/auth/register")->json(),
            (QJsonObject{{"email", "a@example.org"}, {"password", "pw"}, {"name", "A"}}));

  // The verification reply has the same shape as a login reply, so a confirmed code signs the user
  // in without a separate login.
  server.route("POST", "/auth/verify-email", TestResponse::json(loginReply(a)));
  await(session->verifyEmail(*challenge, " 123456 "));
  EXPECT_EQ(server.last("POST", "/auth/verify-email")->json(),
            (QJsonObject{{"challengeId", "v-1"}, {"code", "123456"}}));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));

  Account& b = addAccount("b");
  // A later route for the same method and path takes over from the earlier one, which lets the
  // test change the server's answer from step to step.
  server.route("POST", "/auth/register", TestResponse::json(loginReply(b)));
  EXPECT_FALSE(await(session->registerAccount("b@example.org", "pw", "B")));
  EXPECT_EQ(session->userId(), QStringLiteral("b"));

  // A login reply with an empty token is refused even though its user is valid.
  server.route("POST", "/auth/register", TestResponse::json({{"token", ""}, {"user", user(b)}}));
  EXPECT_EQ(messageOf([&] { await(session->registerAccount("c@example.org", "pw", "C")); }),
            QStringLiteral("登录未完成，请重试"));

  // A user without an id is refused by the saved-login store before it becomes the session's.
  for (const QJsonObject& nobody : {QJsonObject{{"name", "C"}}, QJsonObject{{"id", ""}}}) {
    server.route("POST", "/auth/register", TestResponse::json({{"token", "tok-c"}, {"user", nobody}}));
    EXPECT_EQ(messageOf([&] { await(session->registerAccount("c@example.org", "pw", "C")); }),
              AccountVault::kInvalidLoginText);
    EXPECT_EQ(session->userId(), QStringLiteral("b"));
  }
  // Only the logins of "a" and "b" are saved; none of the refused replies for "c" left a row
  // behind.
  EXPECT_EQ(session->accounts().forServer(server.url()).size(), 2);
}

TEST_F(AuthTest, TheEleventhSavedLoginIsRefusedAndTheCurrentAccountStays) {
  addAccount("a");
  addAccount("b");
  // Nine filler rows plus "a" reach the limit of ten, so "b" would be the eleventh.
  fillVault(9);
  signInAs("a");  // the tenth
  ASSERT_EQ(vaultDocument().value("accounts").toArray().size(), 10);
  // The refusal must come without side effects: the three checks after it cover the session's
  // user, the stored sign-in and the missing row for "b".
  EXPECT_EQ(messageOf([&] { signInAs("b"); }), QStringLiteral("最多保存10个账号，请先移除一个已保存的登录"));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  EXPECT_EQ(secure->values.value("veko_session"), QStringLiteral("tok-a"));
  EXPECT_FALSE(savedToken("b"));

  // The same account again with ten saved logins replaces its own row.
  signInAs("a");
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  const QJsonArray list = vaultDocument().value("accounts").toArray();
  EXPECT_EQ(list.size(), 10);
  // The replaced row stands at the end of the list, and the count stays at ten instead of tripping
  // the limit.
  EXPECT_EQ(list.last().toObject().value("id").toString(), QStringLiteral("a"));
}

TEST_F(AuthTest, AnUnreadableVaultIsAWarningNotAFailedSignIn) {
  addAccount("a");
  // A document cut off in the middle of its JSON, so it cannot be parsed at all.
  secure->values.insert(AccountVault::kStorageKey, "{\"version\":1,\"accounts\":[{\"server\":");
  // Loaded explicitly so that the warning is already there before the sign-in, which then must
  // neither clear nor replace it.
  await(session->loadSavedAccounts());
  EXPECT_EQ(session->vaultWarning(), QStringLiteral("已保存账号暂时无法读取，当前登录和聊天数据已保留"));

  signInAs("a");
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  EXPECT_EQ(secure->values.value("veko_session"), QStringLiteral("tok-a"));
  // Still the warning that says what happened, not a later step's "cannot update".
  EXPECT_EQ(session->vaultWarning(), QStringLiteral("已保存账号暂时无法读取，当前登录和聊天数据已保留"));
  // The unreadable document is left for the user to sort out, never overwritten.
  EXPECT_EQ(secure->values.value(AccountVault::kStorageKey), "{\"version\":1,\"accounts\":[{\"server\":");
}

TEST_F(AuthTest, ALoginTheVaultCannotHoldStillSignsIn) {
  Account& a = addAccount("a");
  addAccount("b");
  signInAs("b");
  // The name of 121 characters makes the user one the vault refuses to store. Unlike a full vault
  // or a user without an id, this costs only the saved row: the sign-in goes on with a warning.
  server.route(
      "POST", "/auth/login",
      TestResponse::json({{"token", a.token}, {"user", QJsonObject{{"id", "a"}, {"name", QString(121, 'n')}}}}));
  signInAs("a");
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  EXPECT_EQ(session->vaultWarning(), QStringLiteral("已保存账号暂时无法更新，当前登录和聊天数据已保留"));
  // A second vault over the same storage reads what was really written, not what the session holds
  // in memory. It finds "b" alone, so the failed update neither damaged the document nor added
  // "a".
  AccountVault reader(secure);
  await(reader.load());  // still readable on the next start
  ASSERT_EQ(reader.forServer(server.url()).size(), 1);
  EXPECT_EQ(reader.forServer(server.url())[0].id, QStringLiteral("b"));
}

TEST_F(AuthTest, SwitchingDropsTheFirstAccountsRequestInFlight) {
  const Account& a = addAccount("a");
  const Account& b = addAccount("b");
  // "b" is a login saved earlier. Signed in here first, its client would be closed by the sign-in of "a"
  // while its list requests are still on their way: the network thread may deliver one at any later
  // point, and a stray "b" request would pass for the ones counted below.
  QJsonObject savedB = loginReply(b).value("user").toObject();
  savedB.insert("server", server.url());
  savedB.insert("token", b.token);
  secure->values.insert(AccountVault::kStorageKey,
                        QJsonDocument(QJsonObject{{"version", 1}, {"accounts", QJsonArray{savedB}}}).toJson());
  signInAs("a");
  ASSERT_TRUE(waitUntil([&] {
    return !session->chats().isEmpty() && session->chats()[0].value("id").toString() == QStringLiteral("chat-a");
  }));
  // Taken as the baseline: the reload of "a" has to be request listed + 1 and the first list
  // request of "b" listed + 2.
  const int listed = server.count("GET", "/chats");

  // "a" reloads its lists; the reply is held while the user switches to "b".
  server.route("GET", "/chats", TestResponse::held());
  // Not awaited, since its reply is held. The wait on the next line makes sure the request has
  // reached the server before the switch; otherwise nothing would be in flight.
  auto reloading = session->refresh();
  ASSERT_TRUE(server.waitForRequest("GET", "/chats", listed + 1));
  EXPECT_EQ(server.last("GET", "/chats")->header("authorization"), "Bearer " + a.token.toUtf8());
  const QList<SavedAccount> saved = session->accounts().forServer(server.url());
  ASSERT_EQ(saved.size(), 2);
  EXPECT_EQ(saved[0].id, QStringLiteral("b"));
  EXPECT_TRUE(saved[0].hasToken);
  await(session->switchSavedAccount(saved[0]));
  EXPECT_EQ(session->userId(), QStringLiteral("b"));
  EXPECT_EQ(std::dynamic_pointer_cast<RemoteBackend>(session->backend())->token(), QStringLiteral("tok-b"));
  EXPECT_EQ(secure->values.value("veko_session"), QStringLiteral("tok-b"));
  // The old list is gone as soon as the switch returns, before any list of "b" has been answered.
  EXPECT_TRUE(session->chats().isEmpty());

  ASSERT_TRUE(server.waitForRequest("GET", "/chats", listed + 2));
  EXPECT_EQ(server.last("GET", "/chats")->header("authorization"), "Bearer " + b.token.toUtf8());
  // This answer is meant for the held request of "a", and the one further down for that of "b".
  // The order matters: "chat-a" given to the second request would look like a leak.
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "chat-a"}}}}}));
  // Either outcome is accepted here, a normal return or an ApiException; the check that counts is
  // the one on the chat list below.
  try {
    await(reloading);  // the switch closed the first account's connections under it
  } catch (const ApiException&) {
  }
  EXPECT_TRUE(session->chats().isEmpty());  // the first account's list never reaches the second
  server.answerHeld("/chats", TestResponse::json({{"chats", QJsonArray{QJsonObject{{"id", "chat-b"}}}}}));
  ASSERT_TRUE(waitUntil([&] { return session->chats().size() == 1; }));
  EXPECT_EQ(session->chats()[0].value("id").toString(), QStringLiteral("chat-b"));

  // Switching to the signed-in account does nothing.
  const int switches = server.count("GET", "/me");
  await(session->switchSavedAccount(session->accounts().forServer(server.url())[1]));
  EXPECT_EQ(server.count("GET", "/me"), switches);
}

TEST_F(AuthTest, SwitchRefusals) {
  addAccount("a");
  Account& b = addAccount("b");
  signInAs("b");
  signInAs("a");
  // Rows follow the order of sign-in, so index 0 is "b" and index 1 would be "a". This is a copy
  // and does not change when the stored row later loses its token.
  SavedAccount toB = session->accounts().forServer(server.url())[0];

  SavedAccount elsewhere = toB;
  elsewhere.server = "https://elsewhere.example.org";
  EXPECT_EQ(messageOf([&] { await(session->switchSavedAccount(elsewhere)); }),
            QStringLiteral("请先连接账号所属的服务"));

  b.token = "tok-b-new";  // the server no longer knows the saved token
  try {
    await(session->switchSavedAccount(toB));
    // ADD_FAILURE records the failure without throwing, so the catch below cannot swallow it.
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 401);
  }
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  // The 401 costs "b" its stored token but not its row, which stays in the list as a login that
  // needs the password again.
  EXPECT_FALSE(savedToken("b"));
  EXPECT_FALSE(session->accounts().forServer(server.url())[0].hasToken);
  try {
    // The copy dates from before the token was dropped, yet the answer is now the message asking
    // for a new login. The stored row decides, not the copy passed in.
    await(session->switchSavedAccount(toB));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("此账号需要重新登录"));
    EXPECT_EQ(e.status(), 401);
  }
}

// An AI reply still streaming for the first account must neither keep its connection nor leave its
// phase behind in the second account's chat state.
TEST_F(AuthTest, SwitchingCutsOffTheFirstAccountsAiReply) {
  addAccount("a");
  addAccount("b");
  signInAs("a");
  // The probe sets up directly what sendAi needs: a configured AI server and a conversation that
  // makes "bot-a" one of the account's own AI accounts.
  SessionProbe::aiServerConfigured(*session) = true;
  SessionProbe::setAiConversations(*session, {QJsonObject{{"id", "k1"}, {"aiAccountId", "bot-a"}}});
  ASSERT_EQ(session->ownedAiAccounts().size(), 1);
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  auto sending = session->sendAi("q", {});
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  server.sendChunk("/ai/messages", aiFrame({{"type", "content"}, {"delta", "a"}}));
  // Waiting for the first piece of text puts the reply visibly in the middle of its stream.
  // Without it, the checks for an empty body after the switch could pass without testing anything.
  ASSERT_TRUE(waitUntil([&] { return !session->aiChat().body.isEmpty(); }));

  signInAs("b");
  // Sent after the switch on the first account's stream; the text "late" must not turn up in the
  // chat state of "b".
  server.sendChunk("/ai/messages", aiFrame({{"type", "content"}, {"delta", "late"}}));
  EXPECT_THROW(await(sending), ApiException);
  EXPECT_FALSE(session->aiChat().sending);
  EXPECT_FALSE(session->aiChat().phase);
  EXPECT_TRUE(session->aiChat().body.isEmpty());
  EXPECT_TRUE(session->ownedAiAccounts().isEmpty());  // the first account's AI accounts route nothing now
}

TEST_F(AuthTest, ExpiryKeepsTheAccountAndItsLocalData) {
  Account& a = addAccount("a");
  signInAndSettle("a");
  ASSERT_TRUE(waitUntil([&] { return session->chats().size() == 1; }));
  await(chatStore->saveMessages(*session->chatScope(), "chat-a", {QJsonObject{{"id", "m1"}, {"body", "kept"}}}));
  // Compared again after the expiry: an expired login is not a change of account, so the
  // generation must stay the same.
  const int generation = SessionProbe::generation(*session);

  // Changing the account on the server makes it refuse the token the client still holds, so the
  // next request gets a 401 and sets off the expiry.
  a.token = "revoked";
  EXPECT_THROW(await(session->api("/chats")), ApiException);
  EXPECT_TRUE(session->expired());
  EXPECT_EQ(session->statusNotice(), QStringLiteral("登录已过期，请重新验证账号；本机消息仍保留"));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  EXPECT_EQ(session->chats().size(), 1);
  EXPECT_EQ(SessionProbe::generation(*session), generation);
  // The stored tokens are removed in the background after the failed call has returned, so both
  // removals are waited for.
  ASSERT_TRUE(waitUntil([&] { return !secure->values.contains("veko_session"); }));
  ASSERT_TRUE(waitUntil([&] { return !savedToken("a"); }));
  EXPECT_EQ(session->accounts().forServer(server.url()).size(), 1);  // the row stays, without a token
  EXPECT_GE(push->cleared, 1);
  EXPECT_EQ(await(chatStore->messages(*session->chatScope(), "chat-a")).size(), 1);

  // Counted by what these calls would send: a request the sign-in started earlier may still arrive.
  const QList<std::pair<QByteArray, QString>> sent = {
      {"GET", "/chats"}, {"GET", "/auth/sessions"}, {"POST", "/auth/session-device"}};
  QList<int> before;
  for (const auto& [method, path] : sent) before << server.count(method, path);
  // Once expired, a direct call fails with 401 without reaching the server, while the two device
  // calls below return quietly. The counts prove that none of the three sent its request.
  try {
    await(session->api("/chats"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.status(), 401);
  }
  await(session->refreshLoginDevices());
  await(SessionProbe::bindLoginDevice(*session));
  for (qsizetype i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(server.count(sent[i].first, sent[i].second), before[i]) << sent[i].second.toStdString();
  }

  // A second refusal changes nothing; signing in again ends the expired state.
  await(SessionProbe::expireSession(*session, session->backend(), session->userId()));
  a.token = "tok-a2";
  signInAs("a");
  EXPECT_FALSE(session->expired());
  EXPECT_FALSE(session->statusNotice());
  EXPECT_EQ(savedToken("a"), QStringLiteral("tok-a2"));
}

TEST_F(AuthTest, ATokenRefusedWhileTheSignInIsAcceptedNeitherHangsItNorLaterSignOut) {
  addAccount("a");
  // The list of login sessions is read while the login is being accepted, so this 401 starts the
  // expiry inside the sign-in. If each waited for the other, the login below would never return.
  server.route("GET", "/auth/sessions", TestResponse::json({{"error", "unauthorized"}}, 401));
  await(session->login("a@example.org", "pw"));
  EXPECT_TRUE(session->expired());
  ASSERT_TRUE(waitUntil([&] { return !secure->values.contains("veko_session"); }));
  await(session->logout());
  EXPECT_FALSE(session->user());
  // An idle chain shows that no sign-in, expiry or sign-out step was left pending behind the
  // finished calls.
  EXPECT_TRUE(SessionProbe::authChain(*session).idle());
}

TEST_F(AuthTest, SignOutForgetsTheLoginUnlessItWasRefreshed) {
  addAccount("a");
  signInAs("a");
  auto previous = session->backend();
  server.route("POST", "/auth/logout", TestResponse::held());
  // Not awaited: the user and the backend must be gone at once, while the server has still not
  // answered the revocation.
  auto leaving = session->logout();
  EXPECT_FALSE(session->user());
  EXPECT_FALSE(session->backend());
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/logout"));
  EXPECT_EQ(server.last("POST", "/auth/logout")->header("authorization"), QByteArray("Bearer tok-a"));
  EXPECT_FALSE(leaving.isReady());
  // The fixture's clock is moved by hand, so the five-second limit passes without real waiting.
  // The held request is never answered, and the sign-out still finishes and clears both stored
  // tokens.
  clock.advance(std::chrono::seconds(5));  // the revocation is not waited for longer
  await(leaving);
  EXPECT_FALSE(secure->values.contains("veko_session"));
  EXPECT_FALSE(savedToken("a"));
  EXPECT_TRUE(session->accounts().forServer(server.url()).isEmpty());

  // Another sign-in stored a new token for the account meanwhile: that login stays.
  server.route("POST", "/auth/logout", TestResponse::json({{"ok", true}}));
  signInAs("a");
  // Stores another token for the same account behind the session's back. The sign-out may forget
  // the saved login only if it still holds the token being signed out, "tok-a", so "tok-newer"
  // survives.
  await(session->accounts().remember(server.url(), *session->user(), "tok-newer"));
  await(session->logout());
  EXPECT_EQ(savedToken("a"), QStringLiteral("tok-newer"));
}

TEST_F(AuthTest, RemovingASavedLoginRevokesItsToken) {
  addAccount("a");
  addAccount("b");
  signInAs("b");
  signInAs("a");
  const QList<SavedAccount> saved = session->accounts().forServer(server.url());
  // Index 1 is "a", the account signed in last and still current, which must be signed out before
  // its login can be removed.
  EXPECT_EQ(messageOf([&] { await(session->removeSavedAccount(saved[1])); }),
            QStringLiteral("请先退出当前账号，再移除已保存的登录"));
  await(session->removeSavedAccount(saved[0]));
  EXPECT_EQ(session->accounts().forServer(server.url()).size(), 1);
  // The revocation carries the token of the removed login, not that of the signed-in account,
  // which would otherwise be logged out instead.
  EXPECT_EQ(server.last("POST", "/auth/logout")->header("authorization"), QByteArray("Bearer tok-b"));
}

TEST_F(AuthTest, DemoEntryAndItsSignOut) {
  addAccount("a");
  signInAs("a");
  const int logins = session->accounts().forServer(server.url()).size();
  await(session->enterDemo());
  EXPECT_TRUE(session->demo());
  EXPECT_TRUE(session->user());
  EXPECT_FALSE(session->loading());
  // The demo has a user but no chat scope, the key under which an account's messages are stored
  // locally.
  EXPECT_FALSE(session->chatScope());
  // Counted by path: a request of the account signed in just before may still arrive meanwhile.
  const int logouts = server.count("POST", "/auth/logout");
  await(session->logout());
  EXPECT_FALSE(session->demo());
  EXPECT_EQ(server.count("POST", "/auth/logout"), logouts);  // the demo answered the sign-out itself
  // Neither entering nor leaving the demo touches the saved login of the account used before it.
  EXPECT_EQ(session->accounts().forServer(server.url()).size(), logins);

  // From the demo straight into an account, by password or by a saved login.
  await(session->enterDemo());
  signInAs("a");
  EXPECT_FALSE(session->demo());
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
  await(session->enterDemo());
  await(session->switchSavedAccount(session->accounts().forServer(server.url())[0]));
  EXPECT_FALSE(session->demo());
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
}

TEST_F(AuthTest, PasswordChangeKeepsTheBackendAndTakesTheNewToken) {
  Account& a = addAccount("a");
  // The sign-in's own background reads finish under the old token before the server changes it.
  signInAndSettle("a");
  // Kept to show that the password change puts the new token into the same backend object instead
  // of building a new one, as a sign-in would.
  auto remote = session->backend();
  server.route("POST", "/auth/change-password/request-code",
               TestResponse::json({{"challengeId", "p-1"}, {"expiresInSeconds", 60}}));
  const AuthChallenge challenge = await(session->requestPasswordChange());
  // Must come before the route below, because loginReply(a) is built right there and has to carry
  // the new token.
  a.token = "tok-a-changed";
  server.route("POST", "/auth/change-password", TestResponse::json(loginReply(a)));
  await(session->changePassword(challenge, "111111", "new-pw"));
  EXPECT_EQ(session->backend(), remote);
  EXPECT_EQ(std::dynamic_pointer_cast<RemoteBackend>(remote)->token(), QStringLiteral("tok-a-changed"));
  EXPECT_EQ(secure->values.value("veko_session"), QStringLiteral("tok-a-changed"));
  // A real request proves that the new token is in use, not merely stored.
  await(session->api("/chats"));
  EXPECT_EQ(server.last("GET", "/chats")->header("authorization"), QByteArray("Bearer tok-a-changed"));

  await(session->enterDemo());
  EXPECT_EQ(messageOf([&] { await(session->requestPasswordChange()); }), QStringLiteral("请先登录真实账号"));
}

TEST_F(AuthTest, ModuleBinding) {
  addAccount("a");
  signInAs("a");
  server.route("POST", "/auth/module", TestResponse::json({{"moderation", QJsonObject{{"role", "user"}}}}));
  // A successful reply is not enough: with the role "user" the binding is refused as an invalid
  // receipt. With "p0" it is accepted, and the role ends up in the session's user.
  EXPECT_EQ(messageOf([&] { await(session->bindModule("VEKO-P0-x", "k")); }), QStringLiteral("模块验证回执无效"));
  server.route("POST", "/auth/module", TestResponse::json({{"moderation", QJsonObject{{"role", "p0"}}}}));
  await(session->bindModule("VEKO-P0-x", "k"));
  EXPECT_EQ(session->user()->value("moderation").toObject().value("role").toString(), QStringLiteral("p0"));
}

// Replies that must be for one account: the signed-in one for a password change, the saved one for a
// switch, the locked one for the lock screen's sign-in. Each names another account here and is refused
// with nothing of it kept: the account, its backend and token, the stored sign-in and the saved logins.
TEST_F(AuthTest, ASignInReplyForAnotherAccountThanTheOneItIsForIsRefused) {
  Account& a = addAccount("a");
  addAccount("b");
  signInAs("b");
  signInAndSettle("a");
  const SavedAccount toB = session->accounts().forServer(server.url())[0];
  ASSERT_EQ(toB.id, QStringLiteral("b"));
  const QJsonObject other{{"token", "tok-c"}, {"user", QJsonObject{{"id", "c"}, {"email", "c@example.org"}}}};
  server.route("POST", "/auth/change-password", TestResponse::json(other));
  server.route("POST", "/auth/login", TestResponse::json(other));
  // Answers with the wrong account only for the token of "b", the one a switch would present.
  // Requests made with another token still get "a", so the signed-in account itself stays
  // consistent.
  server.route("GET", "/me", [&](const TestRequest& r) {
    if (r.header("authorization") == "Bearer tok-b") return TestResponse::json({{"user", other["user"]}});
    return TestResponse::json({{"user", user(a)}});
  });
  const AuthChallenge challenge = AuthChallenge::fromJson({{"challengeId", "p-1"}, {"expiresInSeconds", 60}});
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // The third argument of login is the id of the account the sign-in is meant for; the reply must
  // name that same account.
  const QList<Case> cases{
      {"password change", [&] { await(session->changePassword(challenge, "111111", "new-pw")); }},
      {"saved login", [&] { await(session->switchSavedAccount(toB)); }},
      {"lock screen sign-in", [&] { await(session->login("a@example.org", "pw", QStringLiteral("a"))); }},
  };
  const auto backend = session->backend();
  const int saved = session->accounts().forServer(server.url()).size();
  // The cases share one session and run in turn, so each must leave it untouched for the next. The
  // shared message says that the saved login and the account do not match.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(messageOf(c.run), QStringLiteral("已保存登录与账号不一致，请重新登录"));
    EXPECT_EQ(session->userId(), QStringLiteral("a"));
    EXPECT_EQ(session->backend(), backend);
    EXPECT_EQ(std::dynamic_pointer_cast<RemoteBackend>(backend)->token(), QStringLiteral("tok-a"));
    EXPECT_EQ(secure->values.value("veko_session"), QStringLiteral("tok-a"));
    EXPECT_FALSE(savedToken("c"));
    EXPECT_EQ(session->accounts().forServer(server.url()).size(), saved);
    EXPECT_EQ(savedToken("a"), QStringLiteral("tok-a"));
  }
  // The same sign-in for the account it is for goes through.
  server.route("POST", "/auth/login", TestResponse::json(loginReply(a)));
  await(session->login("a@example.org", "pw", QStringLiteral("a")));
  EXPECT_EQ(session->userId(), QStringLiteral("a"));
}
