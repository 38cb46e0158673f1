#pragma once
// Several real devices chatting through the E2EE relay: alice's two installations A1 and A2 and bob's B1,
// each with its own in-memory store (kept across a restart) and the real engine.

#include "tests/crypto/crypto_fixture.h"
#include "tests/support/e2ee_relay.h"

#include <QJsonDocument>

namespace veko::test {

// Reaches the group and log steps that a test must drive or inspect directly.
class ChatProbe final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  using ChatCrypto::kPrepareLogReads;
  QJsonObject state() const { return _state ? *_state : QJsonObject(); }
  void setHeldEventsLimit(int limit) { _heldEventsLimit = limit; }
  qint64 earlyControlSteps() const { return _earlyControlSteps; }
  qint64 memberIdentitiesRead() const { return _memberIdentitiesRead; }
  qint64 rosterDevicesRead() const { return _rosterDevicesRead; }
  qint64 takeOutSteps() const { return _takeOutSteps; }
  // The backend the device talks through, as the session would swap its token at an account switch.
  RemoteBackend& backend() { return *_backend; }
  QJsonObject group(const QString& chatId) { return _state ? _groups().value(chatId).toObject() : QJsonObject(); }
  // Commits a change of the stored state, as an earlier run would have left it.
  QCoro::Task<void> edit(std::function<void(QJsonObject&)> change) {
    std::function<QCoro::Task<void>()> operation = [this, change]() -> QCoro::Task<void> {
      co_await _loadStored();
      change(_stateRef());
      co_await _save();
    };
    return _serial<void>(std::move(operation));
  }
  QCoro::Task<void> prepare(QString chatId, bool force = false) {
    std::function<QCoro::Task<void>()> operation = [this, chatId, force]() -> QCoro::Task<void> {
      co_await _bind();
      co_await _prepareGroup(chatId, force);
    };
    return _serial<void>(std::move(operation));
  }
  // A call signal whose ciphertext holds `plaintext` and whose signature names `target`, however the two
  // disagree, as a misbehaving peer could make it.
  QCoro::Task<QJsonObject> forgeSignal(QString chatId, QString callId, QString target, QString plaintext) {
    std::function<QCoro::Task<QJsonObject>()> operation = [=, this]() -> QCoro::Task<QJsonObject> {
      co_await _loadStored();
      const QString clientId = newId();
      QJsonObject fields{{"groupId", "veko:" + chatId},
                         {"messageId", "veko-call-v1:" + callId + ":" + clientId},
                         {"plaintext", plaintext}};
      const QJsonObject encrypted = co_await _protocol("encrypt", fields);
      QJsonObject packet{
          {"clientId", clientId}, {"epoch", encrypted.value("epoch")}, {"ciphertext", encrypted.value("ciphertext")}};
      const QJsonObject signedEnvelope = co_await _signed("signal", target, packet);
      co_await _save();
      co_return QJsonObject{{"e2ee", signedEnvelope}};
    };
    return _serial<QJsonObject>(std::move(operation));
  }
  // A message envelope whose ciphertext holds `content` as given (its chat and client id set here),
  // whatever it names, as a misbehaving member could make it.
  QCoro::Task<QJsonObject> forgeMessage(QString chatId, QJsonObject content) {
    std::function<QCoro::Task<QJsonObject>()> operation = [=, this]() -> QCoro::Task<QJsonObject> {
      co_await _loadStored();
      const QString clientId = newId();
      QJsonObject body = content;
      body.insert("chatId", chatId);
      body.insert("clientId", clientId);
      QJsonObject fields{{"groupId", "veko:" + chatId},
                         {"messageId", clientId},
                         {"plaintext", QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))}};
      const QJsonObject encrypted = co_await _protocol("encrypt", fields);
      QJsonObject packet{
          {"clientId", clientId}, {"epoch", encrypted.value("epoch")}, {"ciphertext", encrypted.value("ciphertext")}};
      const QJsonObject signedEnvelope = co_await _signed("message", chatId, packet);
      co_await _save();
      co_return signedEnvelope;
    };
    return _serial<QJsonObject>(std::move(operation));
  }
  // A plain text message made the same way.
  QCoro::Task<QJsonObject> forgeMessage(QString chatId, QString body) {
    return forgeMessage(std::move(chatId), QJsonObject{{"body", body}});
  }
  // A signature of the account root this installation holds.
  QCoro::Task<QString> signWithRoot(QString text) {
    std::function<QCoro::Task<QString>()> operation = [this, text]() -> QCoro::Task<QString> {
      co_await _loadStored();
      co_return co_await _sign(text, true);
    };
    return _serial<QString>(std::move(operation));
  }
  QCoro::Task<QJsonObject> envelope(QString kind, QString target, QJsonObject packet) {
    std::function<QCoro::Task<QJsonObject>()> operation = [this, kind, target, packet]() -> QCoro::Task<QJsonObject> {
      co_await _loadStored();
      QJsonObject signedEnvelope = co_await _signed(kind, target, packet);
      co_return signedEnvelope;
    };
    return _serial<QJsonObject>(std::move(operation));
  }
};

class ChatTest : public CryptoTest {
 protected:
  struct Device {
    QString user;
    QString token;
    std::shared_ptr<ChatStore> store;
    std::shared_ptr<ChatProbe> client;
  };

  ChatTest() {
    tokens.insert("alice", relay.addUser("alice"));
    tokens.insert("bob", relay.addUser("bob"));
    tokens.insert("carol", relay.addUser("carol"));
    // The chat record the server gives a device that builds a new group.
    server.route("GET", "/chats/*", [this](const TestRequest& request) {
      const QString chatId = request.path().mid(QString("/chats/").size());
      QJsonArray ids;
      for (const QString& member : relay.members(chatId)) ids.append(member);
      return TestResponse::json(QJsonObject{{"id", chatId}, {"memberIds", ids}});
    });
  }

  // A new installation of the account, bound; the account's first device approves it when there is one.
  // With `store`, the installation keeps its data there instead of in memory.
  // With `approver`, that device of the account approves it.
  Device& addDevice(const QString& name, const QString& user, std::shared_ptr<ChatStore> store = nullptr,
                    const QString& approver = {}) {
    Device& device = devices[name];
    device.user = user;
    device.token = tokens.value(user);
    device.store = store ? std::move(store) : std::make_shared<ChatStore>(":memory:", sealer);
    device.client = start(device);
    await(device.client->bind());
    if (!device.client->ready()) {
      for (auto it = devices.begin(); it != devices.end(); ++it) {
        if (it.key() == name || it->user != user || !it->client->ready()) continue;
        if (!approver.isEmpty() && it.key() != approver) continue;
        await(it->client->approveDevice(relay.device(device.client->deviceId().value_or(""))));
        break;
      }
      await(device.client->bind());
    }
    EXPECT_TRUE(device.client->ready()) << name.toStdString();
    return device;
  }

  std::shared_ptr<ChatProbe> start(Device& device) {
    auto backend = std::make_shared<RemoteBackend>(server.url(), device.token, &clock);
    return std::make_shared<ChatProbe>(
        device.user, backend, [] { return true; }, device.store, engine, &clock);
  }

  // The installation closes and starts again from its store.
  void restart(const QString& name) {
    Device& device = devices[name];
    device.client->close();
    device.client = start(device);
    await(device.client->bind());
  }

  std::shared_ptr<ChatProbe> operator[](const QString& name) { return devices[name].client; }

  // Syncs the device and gives what the sync reported (a failure or a waiting chat), or none.
  QString syncReport(const QString& name) {
    try {
      await(devices[name].client->sync());
    } catch (const ApiException& e) {
      return e.message();
    }
    return {};
  }

  // The id the device was given by the server ("" before it has one).
  QString id(const QString& name) { return devices[name].client->deviceId().value_or(""); }

  // A plain client of `user`'s own account beside its devices: what a careless or hostile client posts.
  std::shared_ptr<RemoteBackend> backendOf(const QString& user) {
    return std::make_shared<RemoteBackend>(server.url(), tokens.value(user), &clock);
  }

  // Alice's device A1 and bob's B1 in chat `chatId`; alice's first message, read by bob's device.
  void startChatOfTwo(const QString& chatId) {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat(chatId, {"alice", "bob"});
    EXPECT_EQ(bodies("B1", {send("A1", chatId, "start")}), QStringList{"start"});
  }

  // A message in chat `chatId` from bob's device at the chat's epoch that no engine can read, posted
  // past the device by a plain client of bob's.
  void postUnreadable(const QString& chatId) {
    const QJsonObject packet{{"clientId", "bad"}, {"epoch", double(relay.epoch(chatId))}, {"ciphertext", "AAAA"}};
    const QJsonObject envelope = await(devices["B1"].client->envelope("message", chatId, packet));
    await(backendOf("bob")->call("/e2ee/chats/" + chatId + "/messages", "POST", envelope));
  }

  QJsonObject send(const QString& name, const QString& chatId, const QString& body, QString clientId = {}) {
    if (clientId.isEmpty()) clientId = ChatCrypto::newId();
    return await(devices[name].client->send(chatId, QJsonObject{{"clientId", clientId}, {"body", body}}))
        .value("message")
        .toObject();
  }

  // Alice, Bob and Carol with one device each in group "g1"; Alice's first message, read by the other two.
  QJsonObject startGroupOfThree(const QString& text) {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    addDevice("C1", "carol");
    relay.addChat("g1", {"alice", "bob", "carol"});
    const QJsonObject first = send("A1", "g1", text);
    EXPECT_EQ(bodies("B1", {first}), QStringList{text});
    EXPECT_EQ(bodies("C1", {first}), QStringList{text});
    return first;
  }

  // What the device shows for the server's rows of these messages, after its sync.
  QStringList bodies(const QString& name, const QList<QJsonObject>& rows) {
    QJsonArray list;
    for (QJsonObject row : rows) {
      for (const char* key : {"body", "decrypted", "imageId", "file", "isSharedPost", "sharedPost", "community"}) {
        row.remove(key);
      }
      row.insert("body", "");
      list.append(row);
    }
    const QJsonObject reply = await(devices[name].client->readable(QJsonObject{{"messages", list}}));
    QStringList out;
    for (const QJsonValue& row : reply.value("messages").toArray()) {
      out << (row.toObject().value("decrypted").toBool() ? "" : "!") + row.toObject().value("body").toString();
    }
    return out;
  }

  void expectNoRefusals() { EXPECT_TRUE(relay.refusals().isEmpty()) << relay.refusals().join("\n").toStdString(); }

  E2eeRelay relay{server};
  QMap<QString, QString> tokens;
  QMap<QString, Device> devices;
};

}  // namespace veko::test

// Failures show texts as text (found by argument lookup, so beside QString).
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
