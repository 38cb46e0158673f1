// Sending one chat message: its content is encrypted for the chat's group, signed, recorded as pending
// and only then posted, so that a retry after any failure posts exactly the same ciphertext. The
// composer's client id makes the operation idempotent.

#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/chat_crypto_detail.h"
#include "app/core/store/chat_store.h"

namespace veko {

using namespace crypto_detail;

namespace {

// Builds a content object from the composer's message, serialises it in a fixed key order and
// hashes that text. The client id then picks one of three paths: a stored receipt answers at once,
// a pending entry supplies its recorded envelope, and otherwise the text is encrypted and signed
// anew. The last two meet at the post, whose reply is checked against the envelope before it is
// acknowledged. The paths share the state maps "objects", "acknowledged", "pending" and "groups",
// changed in memory and kept by _save.
const QString kPost = QStringLiteral("POST");
const QString kE2eePrefix = QStringLiteral("e2ee:");

// One JSON value as compact text.
QString valueText(const QJsonValue& value) {
  if (value.isObject()) return compactText(value.toObject());
  if (value.isArray()) return compactText(value.toArray());
  // A bare scalar is wrapped in an array and the brackets are cut off again: the string hi becomes
  // ["hi"], then "hi" with its quotes and escapes intact.
  QJsonArray wrapper;
  wrapper.append(value);
  const QString text = compactText(wrapper);
  return text.mid(1, text.size() - 2);
}

// The content's keys in the order the message format gives them; the hash is taken over this text.
const char* const kContentOrder[] = {"chatId",       "clientId",   "body",      "mentions", "mentionSpans", "replyTo",
                                     "isSharedPost", "sharedPost", "community", "imageId",  "image",        "file"};

// Joined by hand because QJsonObject sorts its keys. Chat c1, client id m1 and body hi give
// {"chatId":"c1","clientId":"m1","body":"hi"}. A key missing from kContentOrder is silently left
// out of both the hash and the ciphertext, so a new content field has to be added there too.
QString contentText(const QJsonObject& content) {
  QStringList parts;
  for (const char* key : kContentOrder) {
    const QJsonValue value = content.value(QLatin1String(key));
    if (value.isUndefined()) continue;
    parts << valueText(QJsonValue(QLatin1String(key))) + QLatin1Char(':') + valueText(value);
  }
  return QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
}

}  // namespace

QCoro::Task<QJsonObject> ChatCrypto::send(QString chatId, QJsonObject message) {
  // The arguments are captured by value: send() returns a task that may still be suspended when
  // its own parameters are gone.
  std::function<QCoro::Task<QJsonObject>()> operation = [this, chatId, message]() -> QCoro::Task<QJsonObject> {
    co_await _bind();
    if (!_ready) throw ApiException(_status, 0);

    const QString clientId = message.value(QLatin1String("clientId")).toString();
    // The client id keys both the receipt and the pending entry, so messages without one would
    // collide on the same key.
    if (clientId.isEmpty()) throw ApiException(kMessageContentText, 0);
    const QJsonObject objects = _stateMap(QStringLiteral("objects"));
    QJsonObject content;
    content.insert(QStringLiteral("chatId"), chatId);
    content.insert(QStringLiteral("clientId"), clientId);
    // Trimmed before hashing, so a retry that differs only in outer whitespace still matches the
    // recorded hash.
    content.insert(QStringLiteral("body"), message.value(QLatin1String("body")).toString().trimmed());
    for (const char* key : {"mentions", "mentionSpans"}) {
      if (message.value(QLatin1String(key)).isArray())
        content.insert(QLatin1String(key), message.value(QLatin1String(key)));
    }
    if (message.value(QLatin1String("replyTo")).isString()) {
      content.insert(QStringLiteral("replyTo"), message.value(QLatin1String("replyTo")));
    }
    if (message.value(QLatin1String("sharedPost")).isObject()) {
      content.insert(QStringLiteral("isSharedPost"), true);
      content.insert(QStringLiteral("sharedPost"), message.value(QLatin1String("sharedPost")));
    }
    if (message.value(QLatin1String("community")).isObject()) {
      content.insert(QStringLiteral("community"), message.value(QLatin1String("community")));
    }
    QJsonArray objectIds;
    const QJsonValue imageId = message.value(QLatin1String("imageId"));
    if (imageId.isString() && !imageId.toString().isEmpty()) {
      QString objectId = imageId.toString();
      // For "e2ee:abc" the lookup and objectIds use abc, while the content keeps the id as it was
      // passed.
      if (objectId.startsWith(kE2eePrefix)) objectId = objectId.mid(kE2eePrefix.size());
      const QJsonObject object = objects.value(objectId).toObject();
      // An unknown id yields an empty record whose chatId is undefined, so this one comparison
      // refuses both unknown objects and those of another chat.
      if (object.value(QLatin1String("chatId")) != QJsonValue(chatId)) throw ApiException(kImageUnavailableText, 0);
      content.insert(QStringLiteral("imageId"), imageId);
      content.insert(QStringLiteral("image"), object);
      objectIds.append(objectId);
    }
    const QJsonValue fileId = message.value(QLatin1String("fileId"));
    if (fileId.isString() && !fileId.toString().isEmpty()) {
      QJsonObject object = objects.value(fileId.toString()).toObject();
      if (object.value(QLatin1String("chatId")) != QJsonValue(chatId)) throw ApiException(kFileUnavailableText, 0);
      // Only this copy gets the tag; _readable looks for it to decide whether the file's record
      // must be checked.
      object.insert(QStringLiteral("encryption"), QStringLiteral("tink-stream-v1"));
      content.insert(QStringLiteral("file"), object);
      objectIds.append(fileId);
    }
    const QString plaintext = contentText(content);
    const QString contentHash = sha256Hex(plaintext);

    const QJsonObject receipt = _stateMap(QStringLiteral("acknowledged")).value(clientId).toObject();
    if (!receipt.isEmpty()) {
      if (receipt.value(QLatin1String("contentHash")) != QJsonValue(contentHash)) {
        throw ApiException(kDuplicateContentText, 0);
      }
      const QString scope = _scope();
      const auto stored = co_await _store->message(scope, chatId, receipt.value(QLatin1String("messageId")).toString());
      _guard();
      // A receipt whose message is not in the store does not end the call: it goes on to the paths
      // below.
      if (stored) {
        QJsonObject reply;
        reply.insert(QStringLiteral("message"), *stored);
        co_return reply;
      }
    }

    QJsonObject envelope;
    const QJsonObject pendingEntry = _stateMap(QStringLiteral("pending")).value(clientId).toObject();
    if (!pendingEntry.isEmpty()) {
      if (pendingEntry.value(QLatin1String("contentHash")) != QJsonValue(contentHash)) {
        throw ApiException(kDuplicateContentText, 0);
      }
      // The envelope is reused whole, without touching the group or the engine, even if the epoch
      // has changed since.
      envelope = pendingEntry.value(QLatin1String("packet")).toObject();
    } else {
      co_await _prepareGroup(chatId);
      QJsonObject fields;
      fields.insert(QStringLiteral("groupId"), groupIdOf(chatId));
      fields.insert(QStringLiteral("messageId"), clientId);
      fields.insert(QStringLiteral("plaintext"), plaintext);
      const QJsonObject encrypted = co_await _protocol(QStringLiteral("encrypt"), fields);
      QJsonObject groups = _groups();
      QJsonObject group = groups.value(chatId).toObject();
      group.insert(QStringLiteral("sent"), integer(group.value(QLatin1String("sent"))) + 1);
      groups.insert(chatId, group);
      _stateRef().insert(QStringLiteral("groups"), groups);
      QJsonObject packet;
      packet.insert(QStringLiteral("clientId"), clientId);
      packet.insert(QStringLiteral("epoch"), encrypted.value(QLatin1String("epoch")));
      packet.insert(QStringLiteral("ciphertext"), encrypted.value(QLatin1String("ciphertext")));
      packet.insert(QStringLiteral("objectIds"), objectIds);
      // The recipients travel in the signed packet, outside the ciphertext and the content hash.
      if (message.value(QLatin1String("aiRecipients")).isArray()) {
        packet.insert(QStringLiteral("aiRecipients"), message.value(QLatin1String("aiRecipients")));
      }
      envelope = co_await _signed(QStringLiteral("message"), chatId, packet);
      QJsonObject pending = _stateMap(QStringLiteral("pending"));
      // One above the highest order in use, not the entry count: with 3 and 7 left the next is 8,
      // and an empty map gives 1.
      qint64 order = 0;
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        order = std::max(order, integer(it.value().toObject().value(QLatin1String("order"))));
      }
      QJsonObject entry;
      entry.insert(QStringLiteral("packet"), envelope);
      // The readable content is kept beside the envelope because a refused post has to be turned
      // back into a draft, and a receipt into a readable message.
      entry.insert(QStringLiteral("content"), content);
      entry.insert(QStringLiteral("contentHash"), contentHash);
      entry.insert(QStringLiteral("order"), order + 1);
      pending.insert(clientId, entry);
      _stateRef().insert(QStringLiteral("pending"), pending);
      co_await _save();
    }

    QJsonObject reply;
    // C++ does not allow co_await inside a catch handler, so the conflict is only flagged there.
    // Any other failure leaves the pending entry for a retry or for _flushMessages.
    bool conflict = false;
    try {
      reply = co_await _raw(chatPath(chatId) + QStringLiteral("/messages"), kPost, envelope);
    } catch (const ApiException& e) {
      if (e.status() != 409) throw;
      conflict = true;
    }
    if (conflict) {
      // The group moved on before the message reached the server: it is kept as a draft, not re-encrypted
      // behind the user's back.
      keepFailedDraft(_stateRef(), clientId, content);
      QJsonObject pending = _stateMap(QStringLiteral("pending"));
      pending.remove(clientId);
      _stateRef().insert(QStringLiteral("pending"), pending);
      // Saved before syncing: _flushMessages would otherwise post the entry again, and a
      // _restoreStored would drop the unsaved draft.
      co_await _save();
      bool synced = true;
      try {
        co_await _sync();
      } catch (const ApiException& e) {
        if (e.message() == kAccountChangedText) throw;
        synced = false;
      } catch (const TransportException&) {
        synced = false;
      }
      // Drops what the broken-off sync changed in memory without saving. The caller gets the
      // session-updated error whether or not the sync succeeded.
      if (!synced) co_await _restoreStored();
      throw ApiException(kSessionUpdatedText, 0);
    }
    const QJsonObject row = reply.value(QLatin1String("message")).toObject();
    // Decoded from the envelope because on a retry the packet was built by an earlier call. A row
    // with a different ciphertext is refused while the entry is still pending.
    const auto sent = decodePacket(envelope.value(QLatin1String("packet")));
    if (!sent || row.value(QLatin1String("encryption")).toObject().value(QLatin1String("ciphertext")) !=
                     sent->value(QLatin1String("ciphertext"))) {
      throw ApiException(kReceiptMismatchText, 0);
    }
    // Checks the row's chat, client id and sender, then turns the pending entry into a receipt and
    // saves it together with the readable message.
    co_await _acknowledge(row, content, contentHash);
    QJsonObject result;
    result.insert(QStringLiteral("message"), _readable(row, content));
    co_return result;
  };
  return _serial<QJsonObject>(std::move(operation));
}

}  // namespace veko
