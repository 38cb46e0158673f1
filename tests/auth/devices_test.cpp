// The login device of this computer, the account's login sessions, the desktop lock (from a 423 reply
// and from the session list) with its unlock, and the profile of the signed-in user.

#include "tests/auth/auth_fixture.h"
#include "tests/store/store_fixture.h"
#include "tests/support/session_probe.h"

#include <functional>

using namespace veko;
using namespace veko::test;

namespace {

QJsonObject current(std::optional<bool> locked) {
  QJsonObject entry{{"id", "this"}, {"platform", "windows"}, {"deviceSlot", "computer"}, {"current", true}};
  if (locked) entry.insert("locked", *locked);
  return entry;
}

}  // namespace

TEST_F(AuthTest, TheLoginDeviceIdIsMadeOnceAndKeptInBothStores) {
  const QJsonObject first = await(SessionProbe::deviceInfo(*session));
  const QString id = first.value("clientId").toString();
  EXPECT_EQ(id.size(), 16);
  EXPECT_FALSE(id.contains('=') || id.contains('+') || id.contains('/'));
  EXPECT_EQ(secure->values.value(Session::kLoginDeviceIdKey), id);
  EXPECT_EQ(prefs->string(Session::kLoginDeviceIdKey), id);
  EXPECT_EQ(await(SessionProbe::loadDeviceInfo(*session)).value("clientId").toString(), id);

  // An installation whose id lives only in the preferences copies it into secure storage.
  secure->values.clear();
  prefs->setString(Session::kLoginDeviceIdKey, "AAAAAAAAAAAAAAAA");
  EXPECT_EQ(await(SessionProbe::loadDeviceInfo(*session)).value("clientId").toString(),
            QStringLiteral("AAAAAAAAAAAAAAAA"));
  EXPECT_EQ(secure->values.value(Session::kLoginDeviceIdKey), QStringLiteral("AAAAAAAAAAAAAAAA"));

  // A storage failure fails the sign-in that needed the id; the next call reads again.
  SessionEnvironment env;
  env.preferences = [this] { return prefs; };
  env.secureStore = secure;
  env.clock = &clock;
  auto fresh = std::make_shared<Session>(chatStore, env);
  secure->failing = true;
  EXPECT_THROW(await(SessionProbe::deviceInfo(*fresh)), SecureStorageError);
  secure->failing = false;
  EXPECT_EQ(await(SessionProbe::deviceInfo(*fresh)).value("clientId").toString(), QStringLiteral("AAAAAAAAAAAAAAAA"));
  fresh->dispose();
}

TEST_F(AuthTest, TheDeviceRegistersOncePerBackend) {
  addAccount("a");
  signInAs("a");
  // The sign-in's poll registers this backend; further calls for the same backend add nothing.
  auto first = SessionProbe::bindLoginDevice(*session);
  auto second = SessionProbe::bindLoginDevice(*session);
  await(first);
  await(second);
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/session-device"));
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/auth/sessions") >= 2; }));
  EXPECT_EQ(server.count("POST", "/auth/session-device"), 1);
  EXPECT_EQ(server.last("POST", "/auth/session-device")->json().value("clientId").toString(),
            secure->values.value(Session::kLoginDeviceIdKey));

  // A failed registration is tried again by the next call.
  server.route("POST", "/auth/session-device", TestResponse::json({{"error", "busy"}}, 503));
  signInAs("a");
  ASSERT_TRUE(server.waitForRequest("POST", "/auth/session-device", 2));
  ASSERT_TRUE(waitUntil([&] { return !SessionProbe::loginDeviceBackend(*session); }));
  server.route("POST", "/auth/session-device", TestResponse::json({{"ok", true}}));
  await(SessionProbe::bindLoginDevice(*session));
  EXPECT_EQ(server.count("POST", "/auth/session-device"), 3);

  await(session->enterDemo());
  await(SessionProbe::bindLoginDevice(*session));
  await(session->refreshLoginDevices());
  await(SessionProbe::setDesktopLock(*session, true));
  EXPECT_EQ(server.count("POST", "/auth/session-device"), 3);
  EXPECT_FALSE(session->desktopLocked());
}

TEST_F(AuthTest, TheLockFollowsTheCurrentSessionOnly) {
  Account& a = addAccount("a");
  signInAndSettle("a");
  const QString key = Session::kDesktopLockKeyPrefix + *session->chatScope();
  struct Step {
    const char* what;
    QJsonArray sessions;
    bool locked;
  };
  const QList<Step> steps = {
      {"current session locked", {current(true)}, true},
      {"no current session", {QJsonObject{{"id", "phone"}, {"platform", "android"}, {"locked", false}}}, true},
      {"current session without the key", {current(std::nullopt)}, true},
      {"current session unlocked", {current(false)}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    a.sessions = step.sessions;
    await(session->refreshLoginDevices());
    EXPECT_EQ(session->desktopLocked(), step.locked);
    EXPECT_EQ(prefs->boolean(key), step.locked);
  }
}

TEST_F(AuthTest, ALockFromA423SurvivesSigningInAgainUntilUnlocked) {
  Account& a = addAccount("a");
  signInAs("a");
  // Refused as a write: a screen's read refused so waits behind the lock it brought down.
  server.route("POST", "/posts", TestResponse::json({{"error", "此电脑已被锁定"}}, 423));
  EXPECT_THROW(await(session->api("/posts", "POST", QJsonObject())), ApiException);
  EXPECT_TRUE(session->desktopLocked());
  const QString lineOfA = Session::kDesktopLockKeyPrefix + *session->chatScope();

  // Another account clears the flag in memory; this account comes back locked, even with its
  // preference line edited to say otherwise.
  // No 423 comes again, for b (whose first fetches may ask for posts before the check below) or for a.
  server.route("GET", "/posts", TestResponse::json({}));
  addAccount("b");
  signInAs("b");
  EXPECT_FALSE(session->desktopLocked());
  prefs->setString(lineOfA, "false");
  signInAndSettle("a");
  EXPECT_TRUE(session->desktopLocked());

  // A wrong password keeps the lock.
  server.route("POST", "/auth/session-unlock", TestResponse::json({{"error", "密码错误"}}, 403));
  EXPECT_THROW(await(session->unlockDesktop("wrong")), ApiException);
  EXPECT_TRUE(session->desktopLocked());

  server.route("POST", "/auth/session-unlock", [&](const TestRequest& r) {
    if (r.json().value("password").toString() != "right") return TestResponse::json({{"error", "密码错误"}}, 403);
    a.sessions = QJsonArray{current(false)};
    return TestResponse::json({{"ok", true}});
  });
  await(session->unlockDesktop("right"));
  EXPECT_FALSE(session->desktopLocked());
  EXPECT_EQ(prefs->boolean(Session::kDesktopLockKeyPrefix + *session->chatScope()), false);
}

// Someone at the computer after the account's other device locked this one: the store's rows are sealed,
// not hidden, so without the key they can still be removed, swapped for another account's or put back
// from an older copy, and the preference line rewritten. None of it shows the locked account unlocked,
// whether it starts from the cache offline, online, signed in again or switched to; the session list is
// out of reach at that start, so the stored state alone decides. A lock the server lifted still opens.
TEST_F(AuthTest, EditedStoreRowsNeverShowALockedAccountUnlocked) {
  enum class Start { Offline, Online, SignIn, Switch };
  const std::string lockRow = "scope=?1 AND kind='desktop-lock'";
  QString beforeLock;  // a's sealed lock row as it was before the lock
  const auto removeLock = [&](RawDb& db, const QString& a, const QString&) {
    db.column("DELETE FROM snapshots WHERE " + lockRow, {a});
  };
  struct Case {
    const char* name;
    // On the stored rows while the program is not running: the file, a's scope, b's scope.
    std::function<void(RawDb&, const QString&, const QString&)> edit;
    std::optional<QString> line;  // a's preference line afterwards; none: removed
    Start start;
    bool sealFails = false;    // the program ended before the lock's sealed writes landed
    bool liftedFirst = false;  // the server lifted the lock before the program ended
    bool opens = false;
  };
  const QList<Case> cases{
      {"lock row removed, offline", removeLock, QString("false"), Start::Offline},
      {"lock row and line removed, signing in again", removeLock, std::nullopt, Start::SignIn},
      {"lock row removed, switching from another account", removeLock, QString("false"), Start::Switch},
      {"lock row put back from before the lock, offline",
       [&](RawDb& db, const QString& a, const QString&) {
         db.column("UPDATE snapshots SET payload=?2 WHERE " + lockRow, {a, beforeLock});
       },
       QString("false"), Start::Offline},
      {"account row swapped for another account's, lock row removed, online",
       [&](RawDb& db, const QString& a, const QString& b) {
         db.column(
             "UPDATE snapshots SET payload=(SELECT payload FROM snapshots WHERE scope=?2 AND kind='account') "
             "WHERE scope=?1 AND kind='account'",
             {a, b});
         removeLock(db, a, b);
       },
       QString("false"), Start::Online},
      {"ended before the lock was sealed, offline", nullptr, QString("false"), Start::Offline, true},
      {"lifted by the server, nothing edited, offline", nullptr, QString("false"), Start::Offline, false, true, true},
  };

  Account& a = addAccount("a");
  addAccount("b");
  const QString scopeA = ChatStore::scope(server.url(), "a");
  const QString scopeB = ChatStore::scope(server.url(), "b");
  const QString lineOfA = Session::kDesktopLockKeyPrefix + scopeA;
  const auto me = [this](const TestRequest& r) {
    if (const Account* account = byToken(r)) return TestResponse::json({{"user", user(*account)}});
    return TestResponse::json({{"error", "unauthorized"}}, 401);
  };
  const auto sessions = [this](const TestRequest& r) {
    if (const Account* account = byToken(r)) return TestResponse::json({{"sessions", account->sessions}});
    return TestResponse::json({{"error", "unauthorized"}}, 401);
  };
  // A start of the program over the store file: a new store and session on the same preferences and
  // saved logins.
  const auto startProgram = [&](const QString& path, std::shared_ptr<MemorySealer> sealer) {
    session->dispose();
    chatStore = std::make_shared<ChatStore>(path, sealer);
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.push = push;
    env.chatCrypto = [](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                        std::shared_ptr<ChatStore> s) { return std::make_shared<FakeCrypto>(id, b, current, s); };
    session = std::make_shared<Session>(chatStore, env);
    SessionProbe::serverUrl(*session) = server.url();
  };

  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString path = dir.filePath(QString("store-%1.db").arg(++run));
    auto sealer = std::make_shared<MemorySealer>();
    startProgram(path, sealer);
    prefs->remove(lineOfA);
    a.sessions = QJsonArray{current(false)};
    signInAndSettle("b");
    signInAndSettle("a");
    beforeLock = RawDb(path).one("SELECT payload FROM snapshots WHERE " + lockRow, {scopeA});
    ASSERT_FALSE(beforeLock.isEmpty());

    // The account's other device locks this computer.
    a.sessions = QJsonArray{current(true)};
    if (c.sealFails) sealer->callsLeft = 0;
    await(session->refreshLoginDevices());
    ASSERT_TRUE(session->desktopLocked());
    if (c.liftedFirst) {
      a.sessions = QJsonArray{current(false)};
      await(session->refreshLoginDevices());
      ASSERT_FALSE(session->desktopLocked());
    }
    session->dispose();
    sealer->callsLeft = 0;  // whatever the ended program still had on its way never lands
    await(chatStore->close());

    if (c.edit) {
      RawDb db(path);
      c.edit(db, scopeA, scopeB);
    }
    if (c.line)
      prefs->setString(lineOfA, *c.line);
    else
      prefs->remove(lineOfA);

    startProgram(path, std::make_shared<MemorySealer>());
    bool shownUnlocked = false;
    QObject::connect(session.get(), &Session::changed, [&] {
      if (session->userId() == QStringLiteral("a") && !session->desktopLocked()) shownUnlocked = true;
    });
    server.route("GET", "/auth/sessions", TestResponse::dropped());
    if (c.start == Start::Offline) server.route("GET", "/me", TestResponse::dropped());
    switch (c.start) {
      case Start::Offline:
      case Start::Online:
        await(session->restore());
        break;
      case Start::SignIn:
        signInAs("a");
        break;
      case Start::Switch: {
        signInAs("b");
        const QList<SavedAccount> saved = session->accounts().forServer(server.url());
        const auto toA = std::find_if(saved.begin(), saved.end(), [](const SavedAccount& s) { return s.id == "a"; });
        ASSERT_NE(toA, saved.end());
        await(session->switchSavedAccount(*toA));
        break;
      }
    }
    server.route("GET", "/me", me);
    server.route("GET", "/auth/sessions", sessions);

    ASSERT_EQ(session->userId(), QStringLiteral("a"));
    EXPECT_EQ(session->desktopLocked(), !c.opens);
    EXPECT_EQ(shownUnlocked, c.opens);
    session->dispose();
    await(chatStore->close());
  }
}

TEST_F(AuthTest, OnlyTheNewestSessionListIsApplied) {
  addAccount("a");
  signInAndSettle("a");
  // The first reply arrives last. It is held until then: two requests sent at once may reach the
  // server in either order, so a reply chosen by arrival could land on the newer one.
  const int before = server.count("GET", "/auth/sessions");
  server.route("GET", "/auth/sessions", TestResponse::held());
  auto older = session->refreshLoginDevices();
  ASSERT_TRUE(server.waitForRequest("GET", "/auth/sessions", before + 1));
  server.route("GET", "/auth/sessions", TestResponse::json({{"sessions", QJsonArray{current(false)}}}));
  auto newer = session->refreshLoginDevices();
  await(newer);
  ASSERT_TRUE(server.answerHeld(
      "/auth/sessions", TestResponse::json({{"sessions", QJsonArray{current(true), QJsonObject{{"id", "old"}}}}})));
  await(older);
  EXPECT_EQ(session->loginSessions().size(), 1);
  EXPECT_FALSE(session->desktopLocked());
}

TEST_F(AuthTest, AccountRestriction) {
  addAccount("a");
  signInAs("a");
  const QDateTime now = clock.now();
  const auto penalty = [](const QString& kind, QJsonValue expiresAt) {
    QJsonObject entry{{"kind", kind}};
    if (!expiresAt.isUndefined()) entry.insert("expiresAt", expiresAt);
    return entry;
  };
  struct Case {
    const char* what;
    QJsonArray penalties;
    bool restricted;
  };
  const QString inAMinute = now.addSecs(60).toString(Qt::ISODateWithMs);
  const QList<Case> cases = {
      {"account penalty running", {penalty("account", inAMinute)}, true},
      {"account penalty ended", {penalty("account", now.addSecs(-60).toString(Qt::ISODate))}, false},
      {"no end time", {penalty("account", QJsonValue::Undefined)}, false},
      {"unparseable end time", {penalty("account", "soon")}, false},
      {"another kind", {penalty("post", inAMinute)}, false},
      {"skips what is not an object", {QJsonValue(3), penalty("account", inAMinute)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QJsonObject profile = *session->user();
    profile.insert("moderation", QJsonObject{{"role", "user"}, {"penalties", c.penalties}});
    SessionProbe::acceptProfile(*session, profile);
    EXPECT_EQ(session->accountRestriction().has_value(), c.restricted);
  }
  SessionProbe::acceptProfile(*session, QJsonObject{{"id", "a"}});
  EXPECT_FALSE(session->accountRestriction());
}

TEST_F(AuthTest, ProfileReplies) {
  addAccount("a");
  signInAs("a");
  // An older presence choice from the server does not undo a newer local one.
  QJsonObject local = *session->user();
  local.insert("presenceVisible", false);
  local.insert("presenceRevision", 5);
  SessionProbe::acceptProfile(*session, local);
  SessionProbe::acceptProfile(
      *session, QJsonObject{{"id", "a"}, {"name", "n"}, {"presenceVisible", true}, {"presenceRevision", 4}});
  EXPECT_EQ(session->user()->value("name").toString(), QStringLiteral("n"));
  EXPECT_EQ(session->user()->value("presenceVisible"), QJsonValue(false));
  SessionProbe::acceptProfile(*session, QJsonObject{{"id", "a"}, {"presenceVisible", true}, {"presenceRevision", 6}});
  EXPECT_EQ(session->user()->value("presenceVisible"), QJsonValue(true));

  // An edit that starts while a refresh is in flight wins over the refresh's older reply.
  server.route("GET", "/me", TestResponse::held());
  auto refreshing = session->refreshProfile();
  ASSERT_TRUE(server.waitForRequest("GET", "/me"));
  server.route("PATCH", "/me", TestResponse::json({{"user", QJsonObject{{"id", "a"}, {"name", "edited"}}}}));
  await(session->updateProfile({{"name", "edited"}}));
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"name", "edited"}}));
  server.answerHeld("/me", TestResponse::json({{"user", QJsonObject{{"id", "a"}, {"name", "stale"}}}}));
  await(refreshing);
  EXPECT_EQ(session->user()->value("name").toString(), QStringLiteral("edited"));

  server.route("GET", "/me", TestResponse::json({{"user", QJsonObject{{"id", "someone-else"}}}}));
  try {
    await(session->refreshAccountProfile());
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("账号信息不一致"));
  }
  EXPECT_EQ(session->userId(), QStringLiteral("a"));

  server.route("PATCH", "/me", TestResponse::json({{"user", QJsonObject{{"id", "a"}, {"accountNumber", "veko_a"}}}}));
  await(session->updateAccountNumber("veko_a"));
  EXPECT_EQ(session->user()->value("accountNumber").toString(), QStringLiteral("veko_a"));

  // Signed out: edits do nothing and do not fail.
  await(session->logout());
  const int edits = server.count("PATCH", "/me");
  EXPECT_NO_THROW(await(session->updateProfile({{"name", "x"}})));
  EXPECT_EQ(server.count("PATCH", "/me"), edits);
}

TEST_F(AuthTest, AProfileReplyWithoutTheSignedInUserKeepsTheUser) {
  addAccount("a");
  // Start-up: a "/me" without the user leaves the cached account shown.
  storeCachedAccount("tok-a", "a");
  secure->values.insert("veko_session", "tok-a");
  server.route("GET", "/me", TestResponse::json({{"ok", true}}));
  await(session->restore());
  EXPECT_EQ(session->userId(), QStringLiteral("a"));

  signInAs("a");
  const QJsonObject signedIn = *session->user();
  const QList<std::pair<const char*, TestResponse>> replies = {
      {"no content", TestResponse::raw(204, {})},
      {"ok only", TestResponse::json({{"ok", true}})},
      {"user not an object", TestResponse::json({{"user", "a"}})},
      {"another account", TestResponse::json({{"user", QJsonObject{{"id", "b"}, {"name", "b"}}}})},
  };
  using Call = std::pair<const char*, std::function<QCoro::Task<void>()>>;
  const QList<Call> calls = {
      {"edit",
       [&] {
         return session->updateProfile({{"name", "x"}});
       }},
      {"presence", [&] { return session->setPresenceVisibility(false); }},
      {"account number", [&] { return session->updateAccountNumber("veko_a"); }},
      {"refresh", [&] { return session->refreshProfile(); }},
  };
  for (const auto& [name, reply] : replies) {
    SCOPED_TRACE(name);
    server.route("PATCH", "/me", reply);
    server.route("GET", "/me", reply);
    for (const auto& [what, run] : calls) {
      SCOPED_TRACE(what);
      try {
        await(run());
        ADD_FAILURE() << "accepted";
      } catch (const ApiException& e) {
        EXPECT_EQ(e.status(), 0);
      }
      EXPECT_EQ(session->user(), signedIn);
    }
  }
}

// An account shown locked loads none of its lists, however it came to be shown (signed in again here,
// or a list load asked for directly), as the poll holds them; the unlock loads them.
TEST_F(AuthTest, AnAccountShownLockedLoadsNoListUntilTheUnlock) {
  Account& a = addAccount("a");
  signInAs("a");
  // Refused as a write: a screen's read refused so waits behind the lock it brought down.
  server.route("POST", "/posts", TestResponse::json({{"error", "此电脑已被锁定"}}, 423));
  EXPECT_THROW(await(session->api("/posts", "POST", QJsonObject())), ApiException);
  ASSERT_TRUE(session->desktopLocked());
  server.route("GET", "/posts", TestResponse::json({}));
  addAccount("b");
  signInAs("b");
  const int before = server.requests().size();
  const auto listsReadForA = [&] {
    int read = 0;
    const QList<TestRequest> all = server.requests();
    for (int i = before; i < all.size(); ++i) {
      const QString path = all[i].path();
      if (all[i].header("authorization") == "Bearer tok-a" &&
          (path == "/chats" || path == "/posts" || path == "/friends" || path == "/ai/conversations"))
        ++read;
    }
    return read;
  };
  signInAndSettle("a");
  ASSERT_TRUE(session->desktopLocked());
  await(session->refresh());
  EXPECT_EQ(listsReadForA(), 0);

  server.route("POST", "/auth/session-unlock", [&](const TestRequest&) {
    a.sessions = QJsonArray{current(false)};
    return TestResponse::json({{"ok", true}});
  });
  await(session->unlockDesktop("right"));
  ASSERT_FALSE(session->desktopLocked());
  EXPECT_TRUE(waitUntil([&] { return listsReadForA() > 0; }));
}

// A locked account signed in again is never reported present, not even for the moment between taking
// its profile and reading its lock.
TEST_F(AuthTest, ALockedAccountSignedInAgainIsNeverReportedPresent) {
  server.route("POST", "/presence", TestResponse::json({}));
  // b hides its presence and a shows it, so taking a's profile after b's binds presence again.
  server.route("POST", "/auth/login", [this](const TestRequest& r) {
    const bool a = r.json().value("email").toString() == "a@example.org";
    const QString id = a ? "a" : "b";
    return TestResponse::json({{"token", "tok-" + id}, {"user", QJsonObject{{"id", id}, {"presenceVisible", a}}}});
  });
  session->setForeground(true);
  addAccount("a");
  signInAs("a");
  // Refused as a write: a screen's read refused so waits behind the lock it brought down.
  server.route("POST", "/posts", TestResponse::json({{"error", "此电脑已被锁定"}}, 423));
  EXPECT_THROW(await(session->api("/posts", "POST", QJsonObject())), ApiException);
  ASSERT_TRUE(session->desktopLocked());
  server.route("GET", "/posts", TestResponse::json({}));
  addAccount("b");
  signInAs("b");
  ASSERT_FALSE(session->desktopLocked());
  const int before = server.requests().size();
  signInAndSettle("a");
  ASSERT_TRUE(session->desktopLocked());
  int reports = 0;
  const QList<TestRequest> all = server.requests();
  for (int i = before; i < all.size(); ++i) {
    if (all[i].path() != "/presence" || all[i].header("authorization") != "Bearer tok-a") continue;
    ++reports;
    EXPECT_EQ(all[i].json().value("active"), false);
  }
  EXPECT_GT(reports, 0);
}
