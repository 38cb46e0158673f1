#pragma once
// The application's one local database: per storage scope, small JSON documents ("snapshots"), the
// decrypted chat messages and each account's device state. Every payload is sealed through the
// PayloadSealer before it is written and unsealed after it is read; only key and ordering columns are
// stored readable. All calls come from the UI thread; SQLite runs synchronously there, sealing is
// asynchronous. Failures are ApiException (status 0).

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>

#include "app/core/store/data_sealer.h"

namespace veko {

namespace store_detail {
struct Shared;
}  // namespace store_detail

class ChatStore {
 public:
  // The schema version this build writes. A file with a higher stored version is refused untouched.
  static constexpr int kSchemaVersion = 3;
  // File name of the database inside the data directory; the device-state mirror sits beside it with
  // kIdentitySuffix appended.
  static constexpr const char* kFileName = "veko_messages.db";
  static constexpr const char* kIdentitySuffix = ".identity";
  // Ceiling of the plain text that exportArchive will gather.
  static constexpr qint64 kArchiveLimitBytes = 67108864;
  // A decrypted message would replace the decrypted copy of another ciphertext under the same id: only a
  // server that gave a new message an old one's id does that, and the old copy cannot be read again.
  static inline const QString kMessageIdTakenText =
      QStringLiteral("服务器把已有消息的编号给了另一条消息，原消息已保留");

  struct CryptoStateRecord {
    qint64 revision = 0;
    QJsonObject state;
  };
  // One chat of an exported archive; chats come in order of first appearance.
  struct ArchiveChat {
    QString chat;
    QList<QJsonObject> messages;
  };

  // `path` is the database file, or ":memory:" for a database that lives only as long as it is open.
  // Opens nothing.
  ChatStore(QString path, std::shared_ptr<PayloadSealer> sealer);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // The scope of a signed-in account: the compact JSON array [serverUrl without trailing '/', accountId].
  // Stored rows are found by this exact text; it must never change between versions.
  static QString scope(const QString& serverUrl, const QString& accountId);

  const QString& path() const;

  // Opens the database on first use and shares that one opening with every caller. A failed opening is
  // forgotten, so the next call tries again.
  QCoro::Task<void> database();

  QCoro::Task<std::optional<QJsonObject>> snapshot(QString scope, QString kind);
  QCoro::Task<void> saveSnapshot(QString scope, QString kind, QJsonObject value);
  // Needs no sealing, so it lands at once while a sealed write may still wait on the keyring.
  QCoro::Task<void> removeSnapshot(QString scope, QString kind);

  // Up to `limit` messages immediately before `before` in (sequence, created_at, id) order, oldest
  // first; without `before`, the newest page. A `before` id that is not stored gives an empty list.
  QCoro::Task<QList<QJsonObject>> messages(QString scope, QString chat, std::optional<QString> before = std::nullopt,
                                           int limit = 40);
  // Up to 40 messages with a greater sequence, in ascending sequence.
  QCoro::Task<QList<QJsonObject>> messagesAfter(QString scope, QString chat, qint64 sequence);
  QCoro::Task<std::optional<QJsonObject>> message(QString scope, QString chat, QString id);
  // Messages whose `decrypted` is exactly false are never stored, and a decrypted copy is never replaced
  // by the decrypted copy of another ciphertext. Everything is sealed before the one transaction that
  // writes the batch.
  QCoro::Task<void> saveMessages(QString scope, QString chat, QList<QJsonObject> messages);

  // The newer of the two stored copies of the device state, or none.
  QCoro::Task<std::optional<CryptoStateRecord>> cryptoState(QString scope);
  // The one writer of the device state: stores `state` with the messages it produced, all or nothing,
  // when the stored revision still equals `revision`; else fails with "加密状态已改变，请重试". A
  // message that would replace the decrypted copy of another ciphertext fails it with kMessageIdTakenText.
  // Returns the new revision.
  QCoro::Task<qint64> commitCryptoState(QString scope, qint64 revision, QJsonObject state,
                                        QMap<QString, QList<QJsonObject>> messagesByChat);

  // Every readable message of the scope by chat, for the recovery backup.
  QCoro::Task<QList<ArchiveChat>> exportArchive(QString scope);

  // Closes the database; a later call opens it again.
  QCoro::Task<void> close();

 private:
  // Path, sealer and the current opening live apart from the object, so that a call still waiting on the
  // sealer never reaches into a store that has been destroyed meanwhile.
  std::shared_ptr<store_detail::Shared> _shared;
};

}  // namespace veko
