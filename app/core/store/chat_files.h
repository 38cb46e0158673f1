#pragma once
// What the chat screens need around file attachments: one observable transfer per upload or download
// (status, progress, cancel), the file picker over the chat_files channel, and the discard of an
// uploaded file that was never sent. Encrypted files go through the callbacks the screen hands in (the
// encryption client's uploads and downloads); plain server files are fetched here in 1 MiB ranges.

#include "app/core/backend/api.h"
#include "app/core/store/chunk_exchange.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace veko {

class ChatFileTransfer : public QObject {
  Q_OBJECT
 public:
  using Progress = std::function<void(qint64 done, qint64 total)>;
  using Upload = std::function<QCoro::Task<QJsonObject>(QString chatId, QJsonObject picked, Progress progress)>;
  using Download = std::function<QCoro::Task<void>(QJsonObject file, QString target, Progress progress)>;

  static constexpr qint64 kChunk = 1'048'576;
  static constexpr qint64 kMaxFileSize = 1'073'741'824;
  static constexpr int kTimeoutMs = 90000;

  static inline const QString kPreparingText = QStringLiteral("准备传输");
  static inline const QString kCancelledText = QStringLiteral("文件传输已取消");
  static inline const QString kUploadNotReadyText = QStringLiteral("加密文件传输尚未准备好");
  static inline const QString kUploadingText = QStringLiteral("正在加密并上传");
  static inline const QString kSizeText = QStringLiteral("文件大小无效");
  static inline const QString kDownloadingText = QStringLiteral("正在下载");
  static inline const QString kIncompleteText = QStringLiteral("下载内容不完整，请重试");
  static inline const QString kIdText = QStringLiteral("文件编号无效");
  static inline const QString kDownloadNotReadyText = QStringLiteral("加密文件下载尚未准备好");
  static inline const QString kDecryptingText = QStringLiteral("正在下载并解密");
  static inline const QString kNoRangesText = QStringLiteral("下载服务不支持分块传输");
  static inline const QString kOversizedText = QStringLiteral("文件响应超过分块限制");
  static inline const QString kFailedText = QStringLiteral("文件传输失败，请重试");
  static inline const QString kInterruptedText = QStringLiteral("文件传输中断，请检查连接后重试");

  // `alive` answers true while the screen is shown, the same account signed in and the backend the same.
  ChatFileTransfer(std::shared_ptr<RemoteBackend> backend, std::function<bool()> alive, Upload privateUpload = {},
                   Download privateDownload = {}, QObject* parent = nullptr);
  ~ChatFileTransfer() override;

  const QString& status() const { return _status; }
  qint64 done() const { return _done; }
  qint64 total() const { return _total; }
  bool cancelled() const { return _cancelled; }

  // Uploads a picked file through the upload callback; returns the uploaded record.
  QCoro::Task<QJsonObject> upload(QString chatId, QJsonObject picked);
  // Asks for a save target and fills it; false when the user dismissed the dialog. A failure discards
  // the target.
  QCoro::Task<bool> download(QJsonObject file);

  void cancel(bool notify = true);
  // Fails with kCancelledText once cancelled or no longer alive.
  void check() const;
  void update(const QString& status);
  // The progress callback: a cancelled transfer fails here, at its next chunk.
  void updateProgress(qint64 done, qint64 total);
  QMap<QByteArray, QByteArray> headers() const;
  // One exchange on the transfer's own client; `extra` headers come last.
  QCoro::Task<ChunkReply> request(QString path, QByteArray method = "GET", std::optional<QByteArray> bytes = {},
                                  std::optional<QJsonObject> data = {},
                                  QList<std::pair<QByteArray, QByteArray>> extra = {});
  void dispose();

 signals:
  void changed();

 private:
  bool _stopped() const { return _cancelled || !_alive(); }
  void _closeClient();

  std::shared_ptr<RemoteBackend> _backend;
  std::optional<QString> _token;
  std::function<bool()> _alive;
  QNetworkAccessManager* _client = nullptr;
  Upload _privateUpload;
  Download _privateDownload;
  bool _cancelled = false;
  qint64 _done = 0;
  qint64 _total = 0;
  QString _status = kPreparingText;
};

// The file dialogs of the chat_files channel; no instances.
class ChatFilePicker {
 public:
  ChatFilePicker() = delete;
  static inline const QString kUnavailableText = QStringLiteral("暂时无法选择文件");
  // With `save` (a file record) a save target for it, else a file to read; none when dismissed.
  static QCoro::Task<std::optional<QVariantMap>> pick(std::optional<QJsonObject> save = std::nullopt);
  static QCoro::Task<void> closeRead(QString handle);
  static QCoro::Task<void> closeWrite(QString handle, bool discard);
};

// Deletes an uploaded but unsent object or file (basePath "/e2ee/objects" or "/files"): up to three
// tries, again after 200 and 800 ms while the server answers 409. Never fails.
QCoro::Task<void> discardChatFile(std::shared_ptr<RemoteBackend> backend, QString id, QString basePath,
                                  std::optional<QString> token = std::nullopt);

}  // namespace veko
