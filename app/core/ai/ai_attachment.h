#pragma once
// A file uploaded for the AI chat: the server's record of it and the bytes that were uploaded.

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace veko {

struct AiAttachment {
  QString id;
  QString name;
  QString mime;
  qint64 size = 0;
  // The server's note on what it could read of the file, and why it could not ("" when nothing).
  QString analysisNotice;
  QString analysisError;
  QByteArray bytes;

  // Throws std::invalid_argument when `id`, `name`, `mime` or `size` is missing or of the wrong type.
  static AiAttachment fromJson(const QJsonObject& json, QByteArray bytes = {});

  bool isImage() const { return mime.startsWith(QLatin1String("image/")); }
  // "1023 B", "2 KB" (rounded up), "1.0 MB", "1.0 GB".
  QString sizeLabel() const { return sizeLabel(size); }
  static QString sizeLabel(qint64 bytes);
};

}  // namespace veko
