#pragma once
// Several accounts over the one E2EE relay of the tests, on one loopback server. An account is either a
// bare device (addPeer: an encryption client with its own store and backend) or a whole real Session
// (addSession: its own store, preferences and secure store, and a real ChatCrypto on the real engine).
// The server's chat pages list the message rows the relay delivered: ciphertext only, as a real server
// holds them.
//
//   RelaySessions world(server, clock);
//   Session& alice = world.addSession("alice");
//   world.addPeer("bob");
//   world.addChat("g1", {"alice", "bob"});

#include "app/core/calls/calls.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "tests/support/await.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/pace.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <map>
#include "tests/support/paths/build_paths.h"

namespace veko::test {

// Another account's installation, showing what it holds of a group.
class PeerDevice final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  // The group as this device applied it; empty when it holds none.
  QJsonObject group(const QString& chatId) { return _state ? _groups().value(chatId).toObject() : QJsonObject(); }
};

class RelaySessions {
  // First, so that the relay below is made on them.
  TestServer& _server;
  ManualClock& _clock;

 public:
  // One installation of another account: its own store, its own backend.
  struct Peer {
    std::shared_ptr<RemoteBackend> backend;
    std::shared_ptr<ChatStore> store;
    std::shared_ptr<PeerDevice> device;
  };
  // A signed-in real session and what it keeps apart from the others.
  struct Member {
    std::shared_ptr<Preferences> prefs;
    std::shared_ptr<MemorySecureStore> secure;
    std::shared_ptr<ChatStore> store;
    QString storePath;
    std::shared_ptr<RecordingPush> push;
    std::shared_ptr<Session> session;
  };

  RelaySessions(TestServer& server, ManualClock& clock) : _server(server), _clock(clock), relay(server) {
    sealer->asynchronous = false;
  }
  ~RelaySessions() {
    for (auto& [id, member] : members) member.session->dispose();
  }
  RelaySessions(const RelaySessions&) = delete;
  RelaySessions& operator=(const RelaySessions&) = delete;

  // The account's bearer token, made on first use.
  QString tokenOf(const QString& userId) {
    if (!tokens.contains(userId)) tokens.insert(userId, relay.addUser(userId));
    return tokens.value(userId);
  }

  Peer& addPeer(const QString& userId) {
    Peer& peer = peers[userId];
    peer.backend = std::make_shared<RemoteBackend>(_server.url(), tokenOf(userId), &_clock);
    peer.store = std::make_shared<ChatStore>(":memory:", sealer);
    peer.device = std::make_shared<PeerDevice>(
        userId, peer.backend, [] { return true; }, peer.store, engine, &_clock);
    await(peer.device->bind());
    EXPECT_TRUE(peer.device->ready()) << userId.toStdString();
    return peer;
  }

  // The session environment of a real account over the relay: real chat encryption on the real engine.
  SessionEnvironment environment(std::shared_ptr<Preferences> prefs, std::shared_ptr<MemorySecureStore> secure,
                                 std::shared_ptr<PushService> push) {
    SessionEnvironment env;
    env.preferences = [prefs] { return prefs; };
    env.secureStore = std::move(secure);
    env.clock = &_clock;
    env.desktopServicesActive = [] { return true; };
    env.push = std::move(push);
    env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> backend, std::function<bool()> current,
                            std::shared_ptr<ChatStore> store) -> std::shared_ptr<ChatCrypto> {
      return std::make_shared<ChatCrypto>(id, backend, current, store, engine, &_clock);
    };
    return env;
  }

  // Signs `session` in as `userId` the way an accepted sign-in leaves it, and brings its device up as
  // the desktop services do when they start.
  // A later computer of an account waits for approval by an earlier one (`expectReady` false).
  void signInOnRelay(Session& session, const QString& userId, bool expectReady = true) {
    session.clearAccountData();
    SessionProbe::signIn(session, std::make_shared<RemoteBackend>(_server.url(), tokenOf(userId), &_clock),
                         QJsonObject{{"id", userId}, {"name", userId}}, _server.url());
    await(SessionProbe::prepareEncryption(session));
    if (expectReady) {
      EXPECT_EQ(session.encryptionStatus(), ChatCrypto::kReadyText) << userId.toStdString();
    }
  }

  // A real session of its own, signed in as `userId` with its device ready. `onDisk` keeps its chat
  // store in a file, so that restart() can bring the account back from it.
  Session& addSession(const QString& userId, bool onDisk = false) { return _addMember(userId, userId, onDisk); }

  // Another computer of an account: a real session of its own, kept under `key` (sessionOf(key)); the
  // call media factory is asked with `key` too. Its encryption waits for approval by the first computer.
  Session& addDevice(const QString& key, const QString& userId) { return _addMember(key, userId, false, false); }

 private:
  Session& _addMember(const QString& key, const QString& userId, bool onDisk, bool expectReady = true) {
    Member& member = members[key];
    member.prefs = std::make_shared<Preferences>(_dir.filePath(key + ".ini"));
    member.prefs->setString(Session::kServerUrlKey, _server.url());
    member.secure = std::make_shared<MemorySecureStore>();
    member.storePath = onDisk ? _dir.filePath(key + ".db") : QStringLiteral(":memory:");
    member.store = std::make_shared<ChatStore>(member.storePath, sealer);
    member.push = std::make_shared<RecordingPush>();
    member.session = std::make_shared<Session>(member.store, environment(member.prefs, member.secure, member.push));
    if (callMedia) member.session->calls()->setMediaFactory([this, key] { return callMedia(key); });
    signInOnRelay(*member.session, userId, expectReady);
    return *member.session;
  }

 public:
  // Ends the account's session as closing the program does (its store closed), then starts a new one
  // on the same store file, preferences, keyring and token, the way the next start finds them. The
  // device keys live in the sealed store, so the device comes back as the approved device it was.
  Session& restart(const QString& userId) {
    Member& member = members.at(userId);
    EXPECT_NE(member.storePath, QStringLiteral(":memory:")) << "restart needs addSession(userId, true)";
    member.session->dispose();
    member.session.reset();
    // The closed store's last writes finish on the event loop.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    member.store = std::make_shared<ChatStore>(member.storePath, sealer);
    member.session = std::make_shared<Session>(member.store, environment(member.prefs, member.secure, member.push));
    signInOnRelay(*member.session, userId);
    return *member.session;
  }
  Session& sessionOf(const QString& userId) { return *members.at(userId).session; }

  // A chat the relay knows; its page on the server lists the message rows the relay delivered for it.
  void addChat(const QString& chatId, const QStringList& chatMembers, QJsonObject policy = {}) {
    relay.addChat(chatId, chatMembers, policy);
    _server.route("GET", "/chats/" + chatId, [this, chatId](const TestRequest&) {
      QJsonArray ids;
      for (const QString& member : relay.members(chatId)) ids.append(member);
      return TestResponse::json(QJsonObject{{"id", chatId}, {"memberIds", ids}});
    });
    _server.route("GET", "/chats/" + chatId + "/messages", [this, chatId](const TestRequest&) {
      return TestResponse::json(QJsonObject{{"messages", serverRows(chatId)}, {"hasMore", false}});
    });
  }

  // The chat's message rows as the server keeps them: each relayed message once, then extraRows.
  QJsonArray serverRows(const QString& chatId) const {
    QJsonArray rows;
    QStringList seen;
    for (const QString& userId : tokens.keys()) {
      for (const QJsonObject& device : relay.devicesOf(userId)) {
        for (const QJsonObject& event : relay.log(device.value("id").toString())) {
          const QJsonObject row = event.value("message").toObject();
          if (event.value("kind") != QJsonValue("message") || event.value("chatId") != QJsonValue(chatId)) continue;
          if (seen.contains(row.value("id").toString())) continue;
          seen << row.value("id").toString();
          rows.append(row);
        }
      }
    }
    for (const QJsonObject& row : extraRows) {
      if (row.value("chatId") == QJsonValue(chatId)) rows.append(row);
    }
    return rows;
  }

  // A message sent by a peer's device.
  QJsonObject sendFrom(const QString& userId, const QString& chatId, QJsonObject message) {
    if (!message.contains("clientId")) message.insert("clientId", ChatCrypto::newId());
    if (!message.contains("body")) message.insert("body", QString());
    return await(peers[userId].device->send(chatId, message), 60000).value("message").toObject();
  }

  // Spins the event loop (deferred deletes included) until `done` holds or `ms` pass.
  static bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    return test::waitUntil(done, Waiting{ms, true});
  }

  void expectNoRefusals() { EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString(); }

 private:
  QTemporaryDir _dir;

 public:
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(veko::test::qBinDir());
  E2eeRelay relay;
  QMap<QString, QString> tokens;
  std::map<QString, Peer> peers;
  std::map<QString, Member> members;
  // The call media every session made from here on gets (tests give the scripted layer or test sources).
  std::function<std::shared_ptr<CallMedia>(const QString& userId)> callMedia;
  // Rows the server lists beside the relayed ones (what no device was ever sent).
  QList<QJsonObject> extraRows;
};

}  // namespace veko::test
