#pragma once
// A server with accounts: logins answer by e-mail, "/me" by bearer token, and the lists every
// sign-in reads next ("/auth/sessions", "/chats") answer per account too.

#include "app/core/session/account_vault.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>
#include <list>

namespace veko::test {

class AuthTest : public SessionTest {
 protected:
  struct Account {
    QString id, email, token;
    QJsonArray sessions;
    QJsonArray chats;
  };

  AuthTest() {
    SessionProbe::serverUrl(*session) = server.url();
    server.route("POST", "/auth/login", [this](const TestRequest& r) {
      for (const Account& a : accounts) {
        if (a.email == r.json().value("email").toString()) return TestResponse::json(loginReply(a));
      }
      return TestResponse::json({{"error", "密码错误"}}, 400);
    });
    server.route("GET", "/me", [this](const TestRequest& r) {
      if (const Account* a = byToken(r)) return TestResponse::json({{"user", user(*a)}});
      return TestResponse::json({{"error", "unauthorized"}}, 401);
    });
    server.route("GET", "/auth/sessions", [this](const TestRequest& r) {
      if (const Account* a = byToken(r)) return TestResponse::json({{"sessions", a->sessions}});
      return TestResponse::json({{"error", "unauthorized"}}, 401);
    });
    server.route("GET", "/chats", [this](const TestRequest& r) {
      if (const Account* a = byToken(r)) return TestResponse::json({{"chats", a->chats}});
      return TestResponse::json({{"error", "unauthorized"}}, 401);
    });
    server.route("POST", "/auth/session-device", TestResponse::json({{"ok", true}}));
    server.route("POST", "/auth/logout", TestResponse::json({{"ok", true}}));
  }

  Account& addAccount(const QString& id) {
    accounts.push_back({id, id + "@example.org", "tok-" + id, {}, QJsonArray{QJsonObject{{"id", "chat-" + id}}}});
    return accounts.back();
  }
  QJsonObject user(const Account& a) const { return {{"id", a.id}, {"name", "Name " + a.id}, {"email", a.email}}; }
  QJsonObject loginReply(const Account& a) const { return {{"token", a.token}, {"user", user(a)}}; }
  const Account* byToken(const TestRequest& r) const {
    for (const Account& a : accounts) {
      if (r.header("authorization") == "Bearer " + a.token.toUtf8()) return &a;
    }
    return nullptr;
  }

  void signInAs(const QString& id) { await(session->login(" " + id + "@example.org ", "pw")); }
  // Signs in and waits until the device registration that the sign-in's poll starts has asked for the
  // login sessions too, so that a refresh the test starts next is the newest one.
  void signInAndSettle(const QString& id) {
    const int before = server.count("GET", "/auth/sessions");
    signInAs(id);
    ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/auth/sessions") >= before + 2; }));
  }

  // The saved-login document as stored.
  QJsonObject vaultDocument() const {
    return QJsonDocument::fromJson(secure->values.value(AccountVault::kStorageKey).toUtf8()).object();
  }
  // Ten saved logins of other accounts on this server.
  void fillVault(int count = 10) {
    QJsonArray list;
    for (int i = 0; i < count; ++i) {
      list.append(
          QJsonObject{{"server", server.url()}, {"id", QString("other-%1").arg(i)}, {"token", "t"}, {"name", "o"}});
    }
    secure->values.insert(AccountVault::kStorageKey,
                          QJsonDocument(QJsonObject{{"version", 1}, {"accounts", list}}).toJson());
  }
  std::optional<QString> savedToken(const QString& id) {
    return await(session->accounts().credential(server.url(), id));
  }

  std::list<Account> accounts;  // stable references across addAccount
};

}  // namespace veko::test
