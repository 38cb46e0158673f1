// Call signalling sealed inside the chat's group, so that the server only relays envelopes it cannot
// read. Each signal is bound to its chat, call, type and sender twice: by the device signature over the
// relayed type and call, and inside the ciphertext; both must agree with what the caller was told.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"

#include <QJsonDocument>
#include <QSet>

namespace veko {

using namespace crypto_detail;

namespace {

QString signalMessageId(const QString& callId, const QString& clientId) {
  return QStringLiteral("veko-call-v1:") + callId + QLatin1Char(':') + clientId;
}

// Who a remembered signal was opened for: its chat, signing device and relayed type, and the following
// of the call that opened it.
QJsonObject signalOrigin(const QString& chatId, const QString& deviceId, const QString& type, const QString& followId) {
  return QJsonObject{{QStringLiteral("chatId"), chatId},
                     {QStringLiteral("deviceId"), deviceId},
                     {QStringLiteral("type"), type},
                     {QStringLiteral("followId"), followId}};
}

}  // namespace

QCoro::Task<QJsonObject> ChatCrypto::sealSignal(QString chatId, QString callId, QString type, QJsonObject payload) {
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId, callId, type,
                                                         payload]() -> QCoro::Task<QJsonObject> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);
    co_await _prepareGroup(chatId);
    const QString clientId = newId();
    const QString plaintext = orderedText({{QStringLiteral("chatId"), chatId},
                                           {QStringLiteral("callId"), callId},
                                           {QStringLiteral("type"), type},
                                           {QStringLiteral("senderId"), _accountId},
                                           {QStringLiteral("payload"), payload}});
    QJsonObject fields;
    fields.insert(QStringLiteral("groupId"), groupIdOf(chatId));
    fields.insert(QStringLiteral("messageId"), signalMessageId(callId, clientId));
    fields.insert(QStringLiteral("plaintext"), plaintext);
    const QJsonObject encrypted = co_await _protocol(QStringLiteral("encrypt"), fields);
    const QString packet = orderedText({{QStringLiteral("clientId"), clientId},
                                        {QStringLiteral("epoch"), encrypted.value(QLatin1String("epoch"))},
                                        {QStringLiteral("ciphertext"), encrypted.value(QLatin1String("ciphertext"))}});
    const QJsonObject envelope =
        co_await _signedText(QStringLiteral("signal"), callId + QLatin1Char(':') + type, packet);
    // The engine state moved on with the encryption.
    co_await _save();
    QJsonObject sealed;
    sealed.insert(QStringLiteral("e2ee"), envelope);
    co_return sealed;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<QJsonObject> ChatCrypto::openSignal(QString chatId, QString callId, QString type, QJsonObject sealed,
                                                QString senderId, QString followId) {
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId, callId, type, sealed, senderId,
                                                         followId]() -> QCoro::Task<QJsonObject> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);
    const QJsonValue e2ee = sealed.value(QLatin1String("e2ee"));
    if (!e2ee.isObject()) throw ApiException(kSignalUnsealedText, 0);
    const QJsonObject envelope = e2ee.toObject();
    const QString deviceId = envelope.value(QLatin1String("deviceId")).toString();
    const QString target = callId + QLatin1Char(':') + type;
    // The call controller fetches a page again after it broke off: what was opened once is answered from
    // memory, since the engine cannot open the same ciphertext twice. It is looked up before anything is
    // read from the server, so that a server failing this device's sync cannot stop a call it opened.
    // The memory skips the binding checks of the plaintext below, so it answers only the chat, device and
    // type the signal was first opened for: another member re-signing this client id, or the signal relayed
    // into another chat, would otherwise be handed the remembered payload under its own name. And only
    // within the following of the call that opened it: a server that sets an ended call ringing again
    // would otherwise have the caller's old offer answered, though the caller placed no call.
    const auto remembered = [&](const QString& replayKey) -> std::optional<QJsonObject> {
      const QJsonValue known = _stateMap(QStringLiteral("receivedSignals")).value(replayKey);
      if (!known.isObject()) return std::nullopt;
      const QJsonValue origin = _stateMap(QStringLiteral("receivedSignalOrigins")).value(replayKey);
      if (!origin.isObject() || origin.toObject() != signalOrigin(chatId, deviceId, type, followId)) {
        throw ApiException(kSignalBindingText, 0);
      }
      return known.toObject();
    };
    if (const auto early = co_await _signalSigner(envelope, senderId, target)) {
      if (const auto known = remembered(callId + QLatin1Char(':') + early->second)) co_return *known;
    }
    // Commits that precede the signal are applied first, and the sender's devices are pinned fresh. What
    // this device still owes the server has no part in opening a signal: a send it keeps refusing is told
    // by the next sync, not by every signal of a call.
    co_await _sync(false);
    co_await _directory(chatId);

    // A revoked device keeps its pin, but speaks for nobody any more.
    const auto checked = co_await _signalSigner(envelope, senderId, target);
    if (!checked) throw ApiException(kSignalDeviceText, 0);
    const QJsonObject pin = checked->first;
    const QString clientId = checked->second;
    const auto packet = decodePacket(envelope.value(QLatin1String("packet")));
    const QString replayKey = callId + QLatin1Char(':') + clientId;
    if (const auto known = remembered(replayKey)) co_return *known;

    // A member removed by a signed control calls nobody in the group, whatever the server still relays; a
    // signal opened while it was a member is still answered from memory above.
    if (_groups().contains(chatId) && !speaksInGroup(_groups().value(chatId).toObject(), senderId)) {
      throw ApiException(kSenderNotMemberText, 0);
    }
    QJsonObject fields;
    fields.insert(QStringLiteral("groupId"), groupIdOf(chatId));
    fields.insert(QStringLiteral("messageId"), signalMessageId(callId, clientId));
    fields.insert(QStringLiteral("ciphertext"), packet->value(QLatin1String("ciphertext")));
    const QJsonObject received = co_await _protocol(QStringLiteral("receive"), fields);
    QJsonParseError error;
    const QJsonDocument document =
        QJsonDocument::fromJson(received.value(QLatin1String("plaintext")).toString().toUtf8(), &error);
    const QJsonObject plaintext = document.object();
    if (received.value(QLatin1String("sender")) != pin.value(QLatin1String("identity")) ||
        error.error != QJsonParseError::NoError || !document.isObject() ||
        plaintext.value(QLatin1String("chatId")) != QJsonValue(chatId) ||
        plaintext.value(QLatin1String("callId")) != QJsonValue(callId) ||
        plaintext.value(QLatin1String("type")) != QJsonValue(type) ||
        plaintext.value(QLatin1String("senderId")) != QJsonValue(senderId) ||
        !plaintext.value(QLatin1String("payload")).isObject()) {
      throw ApiException(kSignalBindingText, 0);
    }
    const QJsonObject payload = plaintext.value(QLatin1String("payload")).toObject();

    // Remembered oldest first; Qt's objects sort their keys, so the order is kept beside the map.
    QJsonObject signals_ = _stateMap(QStringLiteral("receivedSignals"));
    QStringList order;
    QSet<QString> ordered;
    for (const QString& key : texts(_stateRef().value(QLatin1String("receivedSignalOrder")))) {
      if (signals_.contains(key) && !ordered.contains(key)) {
        order << key;
        ordered.insert(key);
      }
    }
    // Entries the order does not know count as the oldest.
    QStringList unordered;
    for (auto it = signals_.begin(); it != signals_.end(); ++it) {
      if (!ordered.contains(it.key())) unordered << it.key();
    }
    order = unordered + order;
    order.removeAll(replayKey);
    // Kept per signal: what answering a re-fetch needs, within a size a call's signal has. A larger one
    // is handed on once and not remembered: a re-fetch of it is refused by the engine.
    const auto sizeOf = [](const QJsonValue& value) {
      return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).size();
    };
    if (sizeOf(payload) <= kRememberedSignalBytes) {
      signals_.insert(replayKey, payload);
      order << replayKey;
    }
    while (signals_.size() > kReceivedSignalsLimit && !order.isEmpty()) signals_.remove(order.takeFirst());
    qsizetype kept = 0;
    for (const QString& key : order) kept += sizeOf(signals_.value(key));
    while (kept > kReceivedSignalsBytes && !order.isEmpty()) {
      const QString oldest = order.takeFirst();
      kept -= sizeOf(signals_.value(oldest));
      signals_.remove(oldest);
    }
    QJsonObject origins;
    const QJsonObject knownOrigins = _stateMap(QStringLiteral("receivedSignalOrigins"));
    for (auto it = knownOrigins.begin(); it != knownOrigins.end(); ++it) {
      if (signals_.contains(it.key())) origins.insert(it.key(), it.value());
    }
    origins.insert(replayKey, signalOrigin(chatId, deviceId, type, followId));
    _stateRef().insert(QStringLiteral("receivedSignals"), signals_);
    _stateRef().insert(QStringLiteral("receivedSignalOrigins"), origins);
    _stateRef().insert(QStringLiteral("receivedSignalOrder"), array(order));
    co_await _save();
    co_return payload;
  };
  return _serial<QJsonObject>(std::move(operation));
}

QCoro::Task<std::optional<std::pair<QJsonObject, QString>>> ChatCrypto::_signalSigner(QJsonObject envelope,
                                                                                      QString senderId,
                                                                                      QString target) {
  const QString deviceId = envelope.value(QLatin1String("deviceId")).toString();
  const QJsonValue packetValue = envelope.value(QLatin1String("packet"));
  const auto pin = _trustedPin({senderId, deviceId});
  if (!pin || !packetValue.isString() || !envelope.value(QLatin1String("signature")).isString()) {
    co_return std::nullopt;
  }
  const bool valid =
      co_await _verify(pin->value(QLatin1String("publicKey")).toString(),
                       signedPacketPayload(QStringLiteral("signal"), target, deviceId, packetValue.toString()),
                       envelope.value(QLatin1String("signature")).toString());
  if (!valid) co_return std::nullopt;
  const auto packet = decodePacket(packetValue);
  if (!packet || !packet->value(QLatin1String("clientId")).isString()) throw ApiException(kSignalBindingText, 0);
  co_return std::make_pair(*pin, packet->value(QLatin1String("clientId")).toString());
}

}  // namespace veko
