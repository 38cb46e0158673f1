#pragma once
// The encryption client under test: a real ChatCrypto over an in-memory ChatStore, the real engine library
// of this build and the loopback server, with a probe that reaches the steps later operations build on.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/store/chat_store.h"
#include "tests/support/await.h"
#include "tests/support/ed25519_key.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include "tests/support/paths/build_paths.h"

namespace veko::test {

class ProbeCrypto final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  qint64 certificateSteps() const { return _certificateSteps; }
  qint64 deviceLookups() const { return _deviceLookups; }
  qint64 walkEntriesWritten() const { return _walkEntriesWritten; }

  // One listing of the chat's directory, committed like the operations that ask for it.
  QCoro::Task<QJsonObject> directory(QString chatId) {
    std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId]() -> QCoro::Task<QJsonObject> {
      co_await _loadStored();
      QJsonObject reply = co_await _directory(chatId);
      co_await _save();
      co_return reply;
    };
    return _serial<QJsonObject>(std::move(operation));
  }
  QCoro::Task<QJsonObject> envelope(QString kind, QString target, QJsonObject packet) {
    std::function<QCoro::Task<QJsonObject>()> operation = [this, kind, target, packet]() -> QCoro::Task<QJsonObject> {
      co_await _loadStored();
      QJsonObject signedEnvelope = co_await _signed(kind, target, packet);
      co_return signedEnvelope;
    };
    return _serial<QJsonObject>(std::move(operation));
  }
  QCoro::Task<void> deviceCheck() {
    std::function<QCoro::Task<void>()> operation = [this] { return _deviceCheck(); };
    return _serial<void>(std::move(operation));
  }
  // Fails after changing the state in memory, as a half-done operation would.
  QCoro::Task<void> failAfterChange() {
    std::function<QCoro::Task<void>()> operation = [this]() -> QCoro::Task<void> {
      co_await _loadStored();
      _stateRef().insert(QLatin1String("cursor"), 999);
      throw ApiException(QString::fromLatin1("boom"), 0);
    };
    return _serial<void>(std::move(operation));
  }
  // Changes the state and commits it.
  QCoro::Task<void> touch(int cursor) {
    std::function<QCoro::Task<void>()> operation = [this, cursor]() -> QCoro::Task<void> {
      co_await _loadStored();
      _stateRef().insert(QLatin1String("cursor"), cursor);
      co_await _save();
    };
    return _serial<void>(std::move(operation));
  }
  QList<QJsonObject> trusted(const QStringList& ids) { return _trusted(ids); }
  QList<QJsonObject> signerPins(const QString& id) { return _signerPins(id); }
  QJsonObject state() const { return _state ? *_state : QJsonObject(); }
  qint64 revision() const { return _revision; }
  void remember(const QString& key) { _rememberVerified(key); }
  bool remembered(const QString& key) const { return _isVerified(key); }
};

class CryptoTest : public ::testing::Test {
 protected:
  CryptoTest() {
    sealer->asynchronous = false;
    store = std::make_shared<ChatStore>(":memory:", sealer);
  }

  std::shared_ptr<ProbeCrypto> makeClient(const QString& userId, const QString& token) {
    auto backend = std::make_shared<RemoteBackend>(server.url(), token, &clock);
    auto client = std::make_shared<ProbeCrypto>(
        userId, backend, [this] { return current; }, store, engine, &clock);
    return client;
  }

  QString scopeOf(const QString& userId) const { return ChatStore::scope(server.url(), userId); }

  // Stores a device state as an earlier run would have left it.
  void seedState(const QString& userId, QJsonObject state) {
    for (const char* key : {"groups", "pins", "accountPins", "pending", "acknowledged", "pendingCommits", "objects"}) {
      if (!state.contains(QLatin1String(key))) state.insert(QLatin1String(key), QJsonObject());
    }
    if (!state.contains("version")) state.insert("version", 1);
    if (!state.contains("cursor")) state.insert("cursor", 0);
    await(store->commitCryptoState(scopeOf(userId), 0, state, {}));
  }

  // A real engine identity (its engine state and public key).
  QJsonObject identity(const QString& name) {
    return await(engine->execute(QJsonObject{{"op", "initialize"}, {"identity", name}}));
  }

  TestServer server;
  ManualClock clock;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<ChatStore> store;
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(veko::test::qBinDir());
  bool current = true;
};

// Expects `run` to fail with exactly this ApiException text.
template <typename Run>
void expectRefusal(Run run, const QString& text) {
  try {
    run();
    ADD_FAILURE() << "accepted; expected: " << text.toStdString();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), text);
  }
}

}  // namespace veko::test
