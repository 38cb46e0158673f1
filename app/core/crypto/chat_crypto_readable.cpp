// Server replies made readable: the server only holds ciphertext, so every encrypted message row is filled
// from this device's decrypted, stored copy, and every encrypted chat's preview from its last message.
// Signed read markers go out from here too.

#include "app/core/base/event_turn.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/store/chat_store.h"

#include <QLoggingCategory>
#include <utility>

Q_DECLARE_LOGGING_CATEGORY(lcCrypto)

namespace veko {

using namespace crypto_detail;

namespace {

bool hasEncrypted(const QJsonObject& reply) {
  for (const QJsonValue& row : reply.value(QLatin1String("messages")).toArray()) {
    if (row.toObject().value(QLatin1String("encryption")).isObject()) return true;
  }
  for (const QJsonValue& chat : reply.value(QLatin1String("chats")).toArray()) {
    if (chat.toObject().value(QLatin1String("encrypted")) == QJsonValue(true)) return true;
  }
  return false;
}

QJsonValue orNull(const QJsonValue& value) { return value.isUndefined() ? QJsonValue() : value; }

}  // namespace

QCoro::Task<QJsonObject> ChatCrypto::readable(QJsonObject reply) {
  QJsonObject working = reply;
  const bool single = reply.value(QLatin1String("message")).isObject();
  if (single) {
    QJsonArray messages;
    messages.append(reply.value(QLatin1String("message")));
    working.insert(QStringLiteral("messages"), messages);
  }
  // Nothing encrypted: the reply as it came, without binding, syncing or reading the store.
  if (!hasEncrypted(working)) co_return reply;

  std::function<QCoro::Task<QJsonObject>()> operation = [this, working, single]() -> QCoro::Task<QJsonObject> {
    bool swallowed = false;
    try {
      co_await _bind();
      if (_ready) {
        co_await _sync();
        // An earlier failure shown as the device's state is over; a chat that still waits is told.
        _status = kReadyText;
        if (_syncFailure) std::rethrow_exception(std::exchange(_syncFailure, nullptr));
      }
    } catch (const ApiException& e) {
      _guard();
      if (e.status() == 401 || e.status() == 423) throw;
      _status = e.message();
      swallowed = true;
    }
    // The failed event may have changed the state in memory before it failed; none of that may reach a
    // later save.
    if (swallowed) co_await _restoreStored();

    const QString scope = _scope();
    QJsonObject out = working;
    // A reply lists as many rows as the server makes, each read from the store, which answers at once: the
    // window takes its turn after each slice of reads (_listRead).
    if (working.value(QLatin1String("messages")).isArray()) {
      QSet<QString> skipped;
      if (_state) {
        const QJsonObject quarantined = _stateMap(QStringLiteral("quarantined"));
        for (auto it = quarantined.begin(); it != quarantined.end(); ++it) {
          const QJsonValue id = it.value().toObject().value(QLatin1String("messageId"));
          if (id.isString()) skipped.insert(id.toString());
        }
      }
      QJsonArray rows;
      for (const QJsonValue& value : working.value(QLatin1String("messages")).toArray()) {
        QJsonObject row = value.toObject();
        if (!row.value(QLatin1String("encryption")).isObject()) {
          rows.append(value);
          continue;
        }
        co_await _listRead();
        _guard();
        const auto stored = co_await _store->message(scope, row.value(QLatin1String("chatId")).toString(),
                                                     row.value(QLatin1String("id")).toString());
        _guard();
        if (!stored || stored->value(QLatin1String("decrypted")) != QJsonValue(true)) {
          const QString id = row.value(QLatin1String("id")).toString();
          row.insert(QStringLiteral("body"), !_ready                ? _status
                                             : skipped.contains(id) ? kUndecryptableText
                                                                    : kNoHistoryText);
          row.insert(QStringLiteral("decrypted"), false);
          rows.append(row);
          continue;
        }
        for (const char* key : {"body", "imageId", "file", "isSharedPost", "sharedPost", "community"}) {
          row.insert(QLatin1String(key), orNull(stored->value(QLatin1String(key))));
        }
        if (stored->value(QLatin1String("mentions")).isArray()) {
          row.insert(QStringLiteral("mentions"), stored->value(QLatin1String("mentions")));
        }
        if (stored->value(QLatin1String("replyTo")).isString()) {
          row.insert(QStringLiteral("replyTo"), stored->value(QLatin1String("replyTo")));
        }
        // The sender the signature check established, not whatever the server's row now names.
        if (stored->value(QLatin1String("senderId")).isString()) {
          row.insert(QStringLiteral("senderId"), stored->value(QLatin1String("senderId")));
        }
        // The sender's role as this device noted it; a copy stored before roles were noted takes the
        // group's present policy. Never the server's word.
        row.remove(QStringLiteral("senderRole"));
        if (stored->value(QLatin1String("community")).isObject()) {
          QJsonValue role = stored->value(QLatin1String("senderRole"));
          if (!stored->contains(QLatin1String("senderRole")) && _state) {
            const QJsonObject policy = _groups()
                                           .value(row.value(QLatin1String("chatId")).toString())
                                           .toObject()
                                           .value(QLatin1String("policy"))
                                           .toObject();
            role =
                policy.value(QLatin1String("roles")).toObject().value(row.value(QLatin1String("senderId")).toString());
          }
          row.insert(QStringLiteral("senderRole"), role.isString() ? role : QJsonValue());
        }
        row.insert(QStringLiteral("decrypted"), true);
        rows.append(row);
      }
      out.insert(QStringLiteral("messages"), rows);
    }
    if (working.value(QLatin1String("chats")).isArray() && _ready) {
      QJsonArray chats;
      for (const QJsonValue& value : working.value(QLatin1String("chats")).toArray()) {
        QJsonObject chat = value.toObject();
        const QJsonValue last = chat.value(QLatin1String("lastMessageId"));
        if (chat.value(QLatin1String("encrypted")) != QJsonValue(true) || !last.isString()) {
          chats.append(value);
          continue;
        }
        co_await _listRead();
        _guard();
        const auto stored =
            co_await _store->message(scope, chat.value(QLatin1String("id")).toString(), last.toString());
        _guard();
        if (!stored) {
          chats.append(value);
          continue;
        }
        QJsonValue preview;
        if (stored->value(QLatin1String("file")).isObject()) {
          preview = utf8Text("[加密文件]");
        } else if (!orNull(stored->value(QLatin1String("imageId"))).isNull()) {
          preview = utf8Text("[加密图片]");
        } else if (stored->value(QLatin1String("isSharedPost")) == QJsonValue(true)) {
          preview = utf8Text("[动态分享]");
        } else {
          preview = stored->value(QLatin1String("body"));
        }
        chat.insert(QStringLiteral("lastMessage"), preview);
        chats.append(chat);
      }
      out.insert(QStringLiteral("chats"), chats);
    }
    if (single) {
      out.insert(QStringLiteral("message"), out.value(QLatin1String("messages")).toArray().at(0));
      out.remove(QStringLiteral("messages"));
    }
    co_return out;
  };
  QJsonObject result = co_await _serial<QJsonObject>(std::move(operation));
  co_return result;
}

QCoro::Task<void> ChatCrypto::_listRead() {
  ++_listReads;
  if (++_readsInSlice < kReadsPerTurn) co_return;
  _readsInSlice = 0;
  auto turning = eventLoopTurn();
  co_await turning;
}

QCoro::Task<void> ChatCrypto::markRead(QString chatId, QString messageId) {
  std::function<QCoro::Task<void>()> operation = [this, chatId, messageId]() -> QCoro::Task<void> {
    co_await _bind();
    if (!_ready) co_return;
    QJsonObject packet;
    packet.insert(QStringLiteral("messageId"), messageId);
    const QJsonObject envelope = co_await _signed(QStringLiteral("read"), chatId, packet);
    co_await _raw(chatPath(chatId) + QStringLiteral("/read"), QStringLiteral("POST"), envelope);
  };
  return _serial<void>(std::move(operation));
}

}  // namespace veko
