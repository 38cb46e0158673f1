#pragma once
// The session under test: a real Session over an in-memory ChatStore and the loopback server, with a
// manual clock, an in-memory secure store, recorded chat encryption and recorded notifications.

#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/services/push_service.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"
#include "tests/support/session_probe.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <QCoro/QCoroTimer>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QTemporaryDir>

namespace veko::test {

// Marks a value instead of encrypting it, so stored text stays readable yet differs from its plain
// form: "hi" is sealed as "s:hi" and unsealed as "hi".
class PlainSealer final : public PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return "s:" + value; }
  // Drops two characters without looking at them, so it must only be given what seal() made.
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed.mid(2); }
};

// Records what the router hands to chat encryption and answers with canned replies.
class FakeCrypto final : public ChatCrypto {
 public:
  // `action` changes meaning with `op`: the action of a control, the message id of a markRead, the
  // type of a call signal, and empty for the rest.
  struct Call {
    QString op, chatId, action;
    QJsonObject data;
    bool ownedAi = false;
  };
  using ChatCrypto::ChatCrypto;
  // A call is appended before its hold or failure is looked at, so a test can find one that is
  // still waiting or was refused.
  QList<Call> calls;
  // Stays set until the test clears it, failing each control, send, sealSignal and openSignal
  // meanwhile. settings() and readable() ignore it.
  std::optional<ApiException> failWith;
  // Kept apart from `failWith` so that binding can fail alone; the throw comes before `_status` is
  // set.
  std::optional<ApiException> bindFailure;
  // While true, sends wait (a screen can go away while its message is on its way).
  bool holdSends = false;

  QCoro::Task<void> bind() override {
    calls.append({"bind", {}, {}, {}, false});
    if (bindFailure) throw *bindFailure;
    _status = QStringLiteral("加密设备已就绪");
    co_return;
  }
  // While true, controls and settings wait (a reload can pass one on its way); what they answer, when not
  // the bare ok.
  bool holdControls = false;
  std::optional<QJsonObject> controlReply;
  QCoro::Task<QJsonObject> control(QString chatId, QString action, QJsonObject data, bool ownedAi) override {
    calls.append({"control", chatId, action, data, ownedAi});
    while (holdControls) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // Read after the hold, so a test can set the failure while the call waits and then release it.
    if (failWith) throw *failWith;
    co_return controlReply.value_or(QJsonObject{{"ok", true}});
  }
  QCoro::Task<QJsonObject> settings(QString chatId, QJsonObject data) override {
    calls.append({"settings", chatId, {}, data, false});
    while (holdControls) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    co_return controlReply.value_or(QJsonObject{{"ok", true}});
  }
  QCoro::Task<QJsonObject> send(QString chatId, QJsonObject message) override {
    calls.append({"send", chatId, {}, message, false});
    while (holdSends) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    if (failWith) throw *failWith;
    // The id is the same for every message, so two sends in one test both answer "m-new".
    co_return QJsonObject{{"message", QJsonObject{{"id", "m-new"}, {"decrypted", true}}}};
  }
  // What draft() answers for every chat.
  std::optional<QJsonObject> nextDraft;
  QCoro::Task<std::optional<QJsonObject>> draft(QString) override { co_return nextDraft; }
  QCoro::Task<QJsonObject> readable(QJsonObject reply) override {
    calls.append({"readable", {}, {}, reply, false});
    QJsonArray messages;
    for (const QJsonValue& v : reply.value("messages").toArray()) {
      QJsonObject row = v.toObject();
      // Only a row whose "encryption" is an object counts as encrypted; other rows pass through
      // unchanged.
      if (row.value("encryption").isObject()) row.insert("decrypted", true);
      messages.append(row);
    }
    // Written even when the reply had no "messages", which then comes back with an empty array.
    reply.insert("messages", messages);
    co_return reply;
  }
  QCoro::Task<void> markRead(QString chatId, QString messageId) override {
    calls.append({"markRead", chatId, messageId, {}, false});
    co_return;
  }
  // Call signals in a recognisable wrapper that only opens for the chat, call and type it was made for.
  QCoro::Task<QJsonObject> sealSignal(QString chatId, QString callId, QString type, QJsonObject payload) override {
    calls.append({"sealSignal", chatId, type, payload, false});
    if (failWith) throw *failWith;
    // The payload travels as it is beside the three values openSignal() compares. One sealed for
    // chat "c1", call "k1" and type "offer" is refused with kSignalBindingText when opened as
    // "answer".
    QJsonObject envelope{{"chatId", chatId}, {"callId", callId}, {"type", type}, {"sealed", payload}};
    co_return QJsonObject{{"e2ee", envelope}};
  }
  QCoro::Task<QJsonObject> openSignal(QString chatId, QString callId, QString type, QJsonObject sealed,
                                      QString senderId, QString followId) override {
    calls.append({"openSignal", chatId, type, sealed, false});
    Q_UNUSED(senderId);
    Q_UNUSED(followId);
    if (failWith) throw *failWith;
    // A missing or non-object "e2ee" reads as an empty object, so an unwrapped signal ends in
    // kSignalUnsealedText rather than the binding error.
    const QJsonObject envelope = sealed.value("e2ee").toObject();
    if (envelope.isEmpty()) throw ApiException(kSignalUnsealedText, 0);
    if (envelope.value("chatId") != QJsonValue(chatId) || envelope.value("callId") != QJsonValue(callId) ||
        envelope.value("type") != QJsonValue(type))
      throw ApiException(kSignalBindingText, 0);
    co_return envelope.value("sealed").toObject();
  }
};

inline QString digest(const QString& token) {
  return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Records what the session hands to local notifications.
class RecordingPush final : public PushService {
 public:
  QList<QJsonObject> events;
  // Filled in step with `events`: the scope at an index belongs to the event at that index.
  QList<std::optional<QString>> scopes;
  QList<QString> bound;
  int cleared = 0;
  QList<bool> foregrounds;
  QCoro::Task<void> fromEvent(QJsonObject event, std::optional<QString> scope) override {
    events.append(event);
    scopes.append(scope);
    co_return;
  }
  // Keeps the scope derived from the server and token, so a test compares against scopeFor() of
  // the same pair.
  void bindSession(const QString& server, const QString& token) override { bound.append(scopeFor(server, token)); }
  QCoro::Task<void> clearSession() override {
    ++cleared;
    co_return;
  }
  void setForeground(bool value) override { foregrounds.append(value); }
  // What was shown: {title, body, chat id}.
  QList<QStringList> notified;
  QCoro::Task<bool> notify(QString title, QString body, std::optional<QString> chatId) override {
    // A missing chat id is recorded as an empty string, so the two can't be told apart here.
    notified.append({title, body, chatId.value_or(QString())});
    co_return true;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    prefs = std::make_shared<Preferences>(dir.filePath("preferences.ini"));
    prefs->setString(Session::kServerUrlKey, server.url());
    // The account reload reads five lists at once; these answer empty until a test routes them itself.
    for (const char* path : {"/posts", "/friends", "/ai/messages"}) server.route("GET", path, TestResponse::json({}));
    chatStore = std::make_shared<ChatStore>(":memory:", std::make_shared<PlainSealer>());
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    // Reads `desktop` at each call, so a test can flip the flag after the session is made.
    env.desktopServicesActive = [this] { return desktop; };
    env.push = push;
    env.checkUpdates = [this](std::shared_ptr<RemoteBackend>) { ++updateChecks; };
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                            std::shared_ptr<ChatStore> s) {
      auto made = std::make_shared<FakeCrypto>(id, b, current, s);
      cryptos.append(made);
      return made;
    };
    session = std::make_shared<Session>(chatStore, env);
    // Connected once the session exists, so `notifications` doesn't count changes signalled during
    // its construction.
    QObject::connect(session.get(), &Session::changed, [this] { ++notifications; });
  }
  ~SessionTest() override { session->dispose(); }

  // Signs an account in the way an accepted sign-in leaves the session.
  std::shared_ptr<RemoteBackend> signIn(const QString& id, const QString& token = "tok") {
    auto remote = std::make_shared<RemoteBackend>(server.url(), token, &clock);
    // Comes first because SessionProbe::signIn leaves the account's lists and flags as they are,
    // and a previous account's would otherwise stay.
    session->clearAccountData();
    SessionProbe::signIn(*session, remote, QJsonObject{{"id", id}, {"name", id}}, server.url());
    return remote;
  }
  // Needs the factory to have run at least once, as last() must not be called on an empty list. An
  // earlier reference stays valid when a newer object is made, since `cryptos` shares ownership of
  // them all.
  FakeCrypto& crypto() { return *cryptos.last(); }

  void storeCachedAccount(const QString& token, const QString& id) {
    // Two snapshots work together: this one, under the bare server address, names the account and
    // the digest of its token, and the next holds that account's data under its own scope. The
    // name "cached" tells it from signIn(), which uses the id as the name.
    await(chatStore->saveSnapshot(server.url(), "active-account", {{"id", id}, {"sessionHash", digest(token)}}));
    await(chatStore->saveSnapshot(
        ChatStore::scope(server.url(), id), "account",
        {{"user", QJsonObject{{"id", id}, {"name", "cached"}}}, {"chats", QJsonArray{QJsonObject{{"id", "c1"}}}}}));
  }

  QTemporaryDir dir;
  TestServer server;
  // Declared before `session`, which gets a plain pointer to it: members are destroyed in reverse
  // order, so the clock outlives the fixture's hold on the session.
  ManualClock clock;
  std::shared_ptr<Preferences> prefs;
  std::shared_ptr<MemorySecureStore> secure = std::make_shared<MemorySecureStore>();
  std::shared_ptr<ChatStore> chatStore;
  QList<std::shared_ptr<FakeCrypto>> cryptos;
  std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
  int updateChecks = 0;
  bool desktop = false;
  std::shared_ptr<Session> session;
  int notifications = 0;
};

}  // namespace veko::test
