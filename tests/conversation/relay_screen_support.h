#pragma once
// The chat screens over real end-to-end encryption: the signed-in session's device and the other
// members' devices are real encryption clients with the real engine, talking through the E2EE relay;
// images and files are sealed by the real privacy helper behind the desktop services. The server's chat
// pages hold what the relay delivered: ciphertext rows only.
#include "tests/conversation/conversation_support.h"

#include "app/core/chat_files.h"
#include "app/core/mls_engine.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/memory_sealer.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace veko::test {

// Another account's installation, showing what it holds of a group.
class PeerDevice final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  // The group as this device applied it; empty when it holds none.
  QJsonObject group(const QString& chatId) { return _state ? _groups().value(chatId).toObject() : QJsonObject(); }
};

class RelayScreenTest : public ConversationTest {
 protected:
  // One installation of another account: its own store, its own backend.
  struct Peer {
    std::shared_ptr<RemoteBackend> backend;
    std::shared_ptr<ChatStore> store;
    std::shared_ptr<PeerDevice> device;
  };

  RelayScreenTest() {
    sealer->asynchronous = false;
    tokens.insert("me", relay.addUser("me"));
    // The session of the screens, with a real encryption client in place of the recorded one.
    session->dispose();
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.desktopServicesActive = [] { return true; };
    env.push = push;
    env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> backend, std::function<bool()> current,
                            std::shared_ptr<ChatStore> store) -> std::shared_ptr<ChatCrypto> {
      return std::make_shared<ChatCrypto>(id, backend, current, store, engine, &clock);
    };
    session = std::make_shared<Session>(chatStore, env);
    // Images are read through the session, as the shell wires its facts.
    facts.setBackendIdentity("relay");
    facts.setImageReader([this](const QString& imageId, ImageRead* read) {
      auto task = readImage(imageId, read->chatId(), read);
      Q_UNUSED(task);
    });
  }
  ~RelayScreenTest() override {
    window.reset();
    session->dispose();
  }

  QCoro::Task<void> readImage(QString imageId, QString chatId, QPointer<ImageRead> read) {
    QByteArray bytes;
    bool failed = false;
    try {
      bytes = co_await session->image(imageId, chatId);
    } catch (...) {
      failed = true;
    }
    if (!read) co_return;
    if (failed) {
      read->fail();
    } else {
      read->finish(bytes);
    }
  }

  // The session signs in as "me" and its device comes up, as when the desktop services start.
  void signInWithDevice() {
    signIn("me", tokens.value("me"));
    facts.setUser({{"id", "me"}, {"name", "me"}});
    await(session->_prepareEncryption());
    ASSERT_EQ(session->encryptionStatus, ChatCrypto::kReadyText);
  }

  Peer& addPeer(const QString& userId) {
    if (!tokens.contains(userId)) tokens.insert(userId, relay.addUser(userId));
    Peer& peer = peers[userId];
    peer.backend = std::make_shared<RemoteBackend>(server.url(), tokens.value(userId), &clock);
    peer.store = std::make_shared<ChatStore>(":memory:", sealer);
    peer.device = std::make_shared<PeerDevice>(userId, peer.backend, [] { return true; }, peer.store, engine, &clock);
    await(peer.device->bind());
    EXPECT_TRUE(peer.device->ready()) << userId.toStdString();
    return peer;
  }

  // A chat the relay knows; its page on the server lists the message rows the relay delivered for it.
  void addChat(const QString& chatId, const QStringList& members, QJsonObject policy = {}) {
    relay.addChat(chatId, members, policy);
    server.route("GET", "/chats/" + chatId, [this, chatId](const TestRequest&) {
      QJsonArray ids;
      for (const QString& member : relay.members(chatId)) ids.append(member);
      return TestResponse::json(QJsonObject{{"id", chatId}, {"memberIds", ids}});
    });
    server.route("GET", "/chats/" + chatId + "/messages", [this, chatId](const TestRequest&) {
      return TestResponse::json(QJsonObject{{"messages", serverRows(chatId)}, {"hasMore", false}});
    });
  }

  QJsonArray serverRows(const QString& chatId) const {
    QJsonArray rows;
    QStringList seen;
    for (const auto& [name, peer] : peers) {
      for (const QJsonObject& event : relay.log(peer.device->deviceId().value_or(""))) {
        const QJsonObject row = event.value("message").toObject();
        if (event.value("kind") != QJsonValue("message") || event.value("chatId") != QJsonValue(chatId)) continue;
        if (seen.contains(row.value("id").toString())) continue;
        seen << row.value("id").toString();
        rows.append(row);
      }
    }
    for (const QJsonObject& row : extraRows) {
      if (row.value("chatId") == QJsonValue(chatId)) rows.append(row);
    }
    return rows;
  }

  QJsonObject sendFrom(const QString& userId, const QString& chatId, QJsonObject message) {
    if (!message.contains("clientId")) message.insert("clientId", ChatCrypto::newId());
    if (!message.contains("body")) message.insert("body", QString());
    return await(peers[userId].device->send(chatId, message), 60000).value("message").toObject();
  }

  // The screen's refresh comes round on the session's clock until `done` holds.
  bool refreshUntil(const std::function<bool()>& done, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      if (waitUntil(done, 1000)) return true;
      clock.advance(std::chrono::milliseconds(ChatScreen::kRefreshMs));
    }
    return done();
  }
  static bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (timer.elapsed() > ms) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }

  // The desktop services with the real privacy helper, answering file choosers from `dialogs`.
  void useRealFiles(std::shared_ptr<platform::FileDialogs> dialogs) {
    useFileDialogs(std::move(dialogs));
    desktopServices->setPrivacyRuntime(QStringLiteral(VEKO_BIN_DIR "/privacy-runtime"));
  }

  void expectNoRefusals() { EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString(); }

  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(QStringLiteral(VEKO_BIN_DIR));
  E2eeRelay relay{server};
  QMap<QString, QString> tokens;
  std::map<QString, Peer> peers;
  // Rows the server lists beside the relayed ones (what no device was ever sent).
  QList<QJsonObject> extraRows;
};

}  // namespace veko::test
