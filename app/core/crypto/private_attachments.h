#pragma once
// The transport of sealed attachments. The privacy helper seals an image or a picked file into a cache
// file of the desktop services; this object announces it to the server with a signed envelope, moves the
// sealed bytes in 1 MiB chunks (resuming from the offset the server holds), and fetches objects back in
// 1 MiB ranges into a new cache file that the helper opens. The key material travels only inside the
// encrypted message content; the server only ever sees sealed bytes.

#include "app/core/backend/api.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veko {

class PrivateAttachments {
 public:
  // The server refused the announcement of an object; carries the HTTP status.
  class Refused : public ApiException {
   public:
    using ApiException::ApiException;
  };

  using Progress = std::function<void(qint64 done, qint64 total)>;
  // Gets the packet {clientId, size, sha256}; returns the signed object envelope to post.
  using Announce = std::function<QCoro::Task<QJsonObject>(QJsonObject packet)>;

  static constexpr qint64 kChunk = 1'048'576;
  static constexpr qint64 kMaxCipherSize = 1'075'838'976;
  // The helper answers an opened image as Base64 inside a reply of at most 25,165,824 characters and
  // keeps 64 of them for the reply's own keys, so a larger image could never be shown: it is refused
  // before anything is fetched. The bound is the helper's own, to the byte.
  static constexpr qint64 kMaxImageSize = (25'165'824 - 64) / 4 * 3;
  static constexpr qint64 kMaxImageCipherSize = kMaxImageSize + kChunk;

  static inline const QString kChannel = QStringLiteral("app.veko/chat_files");
  static inline const QString kRedirectText = QStringLiteral("私密附件服务拒绝重定向");
  static inline const QString kNoChunkText = QStringLiteral("私密附件服务未返回有效分块");
  static inline const QString kOversizedReplyText = QStringLiteral("私密附件响应超过分块上限");
  static inline const QString kTransferFailedText = QStringLiteral("私密附件传输未完成，请稍后重试");
  static inline const QString kAccountChangedText = QStringLiteral("账号已改变，私密附件传输已停止");
  static inline const QString kResumePositionText = QStringLiteral("附件续传位置无效");
  static inline const QString kCipherUnavailableText = QStringLiteral("加密文件暂不可用");
  static inline const QString kUploadPositionText = QStringLiteral("附件上传位置不一致");
  static inline const QString kSizeText = QStringLiteral("私密附件大小无效");
  static inline const QString kNoWriterText = QStringLiteral("无法准备加密附件下载");
  static inline const QString kIncompleteText = QStringLiteral("附件下载不完整");
  static inline const QString kImageUnverifiedText = QStringLiteral("图片验证未完成");
  static inline const QString kImageSealFailedText = QStringLiteral("图片加密未完成，原图片已保留");
  static inline const QString kFileSealFailedText = QStringLiteral("文件加密未完成，原文件已保留");
  // An object id that could not stay one path segment ("", "." or "..").
  static inline const QString kObjectIdText = QStringLiteral("私密附件编号无效");
  static inline const QString kTimeoutText = QStringLiteral("私密附件传输超时，请稍后重试");

  // `alive` answers true while the session still has this backend and the account it was built for.
  PrivateAttachments(std::shared_ptr<RemoteBackend> backend, std::function<bool()> alive);
  ~PrivateAttachments();
  PrivateAttachments(const PrivateAttachments&) = delete;
  PrivateAttachments& operator=(const PrivateAttachments&) = delete;

  // Seal with the privacy helper; return a record without clientId, chatId and id.
  QCoro::Task<QJsonObject> prepareImage(QByteArray bytes, QString aad);
  QCoro::Task<QJsonObject> prepareFile(QJsonObject picked, QString aad);
  // Announces, sends the chunks the server still lacks and completes; returns the record with `id` and
  // `chatId` set and `handle` null. The cache file stays for the caller to delete. `token` is the one the
  // caller's operation began under: a switch during the caller's own steps must stop the upload as well.
  QCoro::Task<QJsonObject> upload(QString chatId, QJsonObject record, std::optional<QString> token, Announce announce,
                                  Progress progress);
  // Opens a downloaded object into memory (an image) or into a save target of the chat_files channel.
  QCoro::Task<QByteArray> image(QJsonObject record);
  QCoro::Task<void> save(QJsonObject record, QString target, Progress progress);

  // "/e2ee/objects/" + the id as one segment; refuses "", "." and "..".
  static QString objectPath(const QString& id);
  // Whether the helper could ever hand this image record back.
  static bool imageFits(const QJsonObject& record);

  // One call on the chat_files channel; none for a null reply.
  static QCoro::Task<std::optional<QVariant>> channel(QString method, QVariantMap argument);
  static QVariantMap handleArgument(const QString& handle);

 private:
  // The reply body: the bytes of a ranged request, else a JSON object's text (read with jsonReply).
  QCoro::Task<QByteArray> _request(QString path, QByteArray method, std::optional<QByteArray> bytes,
                                   std::optional<QJsonObject> data, QString range = QString());
  // Fetches all sealed bytes into a new cache file; returns its handle. The file is deleted on failure.
  QCoro::Task<QString> _download(QJsonObject record, Progress progress);
  void _check(const std::optional<QString>& token) const;
  static QJsonObject jsonReply(const QByteArray& body);

  std::shared_ptr<RemoteBackend> _backend;
  std::function<bool()> _alive;
  QNetworkAccessManager* _client = nullptr;
};

}  // namespace veko
