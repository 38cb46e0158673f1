/*
 * Keeps one account's encryption state as a JSON record in memory and moves it between the engine,
 * an optional batch and the store. State is loaded first; engine calls then change it in memory,
 * and a save makes it durable under the revision it was read at. While a batch is open, saves
 * gather there and reach the store as a single commit when the batch closes. A failed commit puts
 * the stored state back before the error goes on. Since an account can be closed during any wait,
 * the code checks again after store calls before it relies on the state.
 */
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"

#include "app/core/crypto/mls_engine.h"
#include "app/core/crypto/private_attachments.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"

#include <QLoggingCategory>
#include <QRandomGenerator>

Q_LOGGING_CATEGORY(lcCrypto, "veko.crypto")

namespace veko {

namespace {
// Until the device can encrypt, every write is refused: nothing is ever sent in the clear instead.
const QString kNotEncryptedText = utf8Text("加密操作未完成，消息未改为明文发送");
}  // namespace

ChatCrypto::ChatCrypto(QString accountId, std::shared_ptr<RemoteBackend> backend, std::function<bool()> stillCurrent,
                       std::shared_ptr<ChatStore> store, std::shared_ptr<NativeMlsEngine> engine, Clock* clock)
    : _accountId(std::move(accountId)),
      _backend(std::move(backend)),
      _stillCurrent(std::move(stillCurrent)),
      _store(std::move(store)),
      _engine(engine ? std::move(engine) : std::make_shared<NativeMlsEngine>()),
      _clock(clock ? clock : &Clock::system()) {}

// The call is static and goes by account id, so it is not limited to this object's own engine.
ChatCrypto::~ChatCrypto() { NativeMlsEngine::forgetKeptStates(_accountId); }

std::optional<QString> ChatCrypto::deviceId() const {
  if (!_state) return std::nullopt;
  const QJsonValue id = _state->value(QLatin1String("deviceId"));
  if (!id.isString()) return std::nullopt;
  return id.toString();
}

QString ChatCrypto::newId() {
  quint32 words[4];
  QRandomGenerator::system()->fillRange(words);
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
}

void ChatCrypto::_guard() const {
  // An empty `_stillCurrent` counts as current, so then only close() stops the work.
  if (_closed || (_stillCurrent && !_stillCurrent())) throw ApiException(kAccountChangedText, 0);
}

void ChatCrypto::close() {
  _closed = true;
  _ready = false;
  _state.reset();
  _forgetKeptGroups();
  _takeOutSettled.clear();
}

QString ChatCrypto::_scope() {
  if (_scopeText.isEmpty()) _scopeText = ChatStore::scope(_backend->server(), _accountId);
  return _scopeText;
}

// The reference dies when the state is reset, as close() does, so fetch it again after each
// co_await.
QJsonObject& ChatCrypto::_stateRef() {
  if (!_state) throw ApiException(kAccountChangedText, 0);
  return *_state;
}

// This is a copy: a changed map must be inserted into the state again to take effect.
QJsonObject ChatCrypto::_stateMap(const QString& key) { return _stateRef().value(key).toObject(); }

QCoro::Task<void> ChatCrypto::_restoreStored() {
  // Returns quietly where _guard would throw, because callers run this while another failure is
  // waiting to be rethrown.
  if (_closed || (_stillCurrent && !_stillCurrent())) co_return;
  // What was kept of the engine's groups may stem from the state being put back.
  _forgetKeptGroups();
  if (_batch) {
    // What the batch holds is what the store will: the state as of its last save.
    _state = _batch->state;
    // `_revision` stays as it is, since nothing of the batch has been committed yet.
    co_return;
  }
  try {
    const QString scope = _scope();
    const auto stored = co_await _store->cryptoState(scope);
    // close() may have run during the read; filling `_state` now would bring back what it dropped.
    if (_closed) co_return;
    if (stored) {
      _state = stored->state;
      crypto_detail::keyDeviceMapsByAccount(*_state);
      _revision = stored->revision;
    }
  } catch (const std::exception& e) {
    // The half-changed state must not stay: forget it, so that the next bind reads the store again.
    qCWarning(lcCrypto) << "stored device state could not be read back:" << e.what();
    _state.reset();
    _revision = 0;
    _ready = false;
  }
}

QCoro::Task<void> ChatCrypto::_loadStored() {
  if (_state) co_return;
  const QString scope = _scope();
  const auto stored = co_await _store->cryptoState(scope);
  _guard();
  if (stored && !_state) {
    _forgetKeptGroups();
    _takeOutSettled.clear();
    _state = stored->state;
    // Device maps stored by builds that keyed them by device id alone are read as keyed by account too.
    crypto_detail::keyDeviceMapsByAccount(*_state);
    _revision = stored->revision;
  }
}

QCoro::Task<void> ChatCrypto::_save(QMap<QString, QList<QJsonObject>> messagesByChat) {
  _guard();
  if (_batch) {
    // The state is replaced but messages add up: two saves with 2 and 1 messages for a chat end as
    // one commit of 3.
    _batch->state = _stateRef();
    for (auto chat = messagesByChat.cbegin(); chat != messagesByChat.cend(); ++chat) {
      _batch->messages[chat.key()].append(chat.value());
    }
    _batch->saved = true;
    co_return;
  }
  const QString scope = _scope();
  const QJsonObject state = _stateRef();
  std::exception_ptr failure;
  try {
    // The returned revision is the base the next commit must name.
    const qint64 revision = co_await _store->commitCryptoState(scope, _revision, state, messagesByChat);
    _revision = revision;
  } catch (...) {
    // C++ allows no co_await inside a catch handler, so the exception is held until the stored
    // state is back.
    failure = std::current_exception();
  }
  if (failure) {
    co_await _restoreStored();
    std::rethrow_exception(failure);
  }
  // The commit already stands here; this only stops the caller from going on for an account that
  // changed during the write.
  _guard();
}

QCoro::Task<void> ChatCrypto::_commitBatch(bool failed) {
  if (!_batch) co_return;
  SaveBatch batch = std::move(*_batch);
  // The batch must be closed before _save runs, or _save would gather into it again instead of
  // writing to the store.
  _batch.reset();
  if (_state && failed) {
    _state = batch.state;
    _forgetKeptGroups();
  }
  if (!batch.saved || !_state) co_return;
  try {
    co_await _save(batch.messages);
  } catch (const std::exception& e) {
    // The failure that ended the batch is the one to report; the state went back to the stored one.
    if (!failed) throw;
    qCWarning(lcCrypto) << "the applied part of a log page could not be saved:" << e.what();
  }
}

QCoro::Task<std::optional<QJsonObject>> ChatCrypto::_keptMessage(QString chatId, QString messageId) {
  if (_batch) {
    const QList<QJsonObject> gathered = _batch->messages.value(chatId);
    // Searched from the newest, so if several saves gathered the same message id, the latest copy
    // wins.
    for (auto it = gathered.crbegin(); it != gathered.crend(); ++it) {
      if (it->value(QLatin1String("id")).toString() == messageId) co_return *it;
    }
  }
  const QString scope = _scope();
  co_return co_await _store->message(scope, chatId, messageId);
}

QCoro::Task<QJsonObject> ChatCrypto::_protocol(QString op, QJsonObject fields) {
  QJsonObject request;
  request.insert(QLatin1String("op"), op);
  request.insert(QLatin1String("state"), _stateRef().value(QLatin1String("protocolState")));
  // Fields go in last, so one named "op" or "state" would replace the value set above.
  for (auto it = fields.begin(); it != fields.end(); ++it) request.insert(it.key(), it.value());
  const QJsonObject output = co_await _engine->execute(request);
  // The new engine state is only in memory until a _save. If close() ran during the call,
  // _stateRef throws here and the output is dropped.
  _stateRef().insert(QLatin1String("protocolState"), output.value(QLatin1String("state")));
  QJsonObject result = output.value(QLatin1String("result")).toObject();
  _learnMembers(fields, result);
  co_return result;
}

}  // namespace veko
