/*
 * Turns the server's JSON record of an upload into an attachment, throwing when a required field
 * is unusable, and words byte counts for display.
 */
#include "app/core/ai/ai_attachment.h"

#include <stdexcept>

namespace veko {

AiAttachment AiAttachment::fromJson(const QJsonObject& json, QByteArray bytes) {
  // An empty string passes; a missing or non-string value throws, with the key named in the
  // message.
  const auto text = [&json](const char* key) {
    const QJsonValue value = json.value(QLatin1String(key));
    if (!value.isString()) throw std::invalid_argument(std::string("AI attachment without text ") + key);
    return value.toString();
  };
  AiAttachment attachment;
  attachment.id = text("id");
  attachment.name = text("name");
  attachment.mime = text("mime");
  const QJsonValue size = json.value(QLatin1String("size"));
  if (!size.isDouble()) throw std::invalid_argument("AI attachment without a size");
  attachment.size = static_cast<qint64>(size.toDouble());
  // The two notes are optional: toString() yields "" for an absent or non-string value, so they
  // cannot fail the record.
  attachment.analysisNotice = json.value(QLatin1String("analysisNotice")).toString();
  attachment.analysisError = json.value(QLatin1String("analysisError")).toString();
  attachment.bytes = std::move(bytes);
  return attachment;
}

QString AiAttachment::sizeLabel(qint64 bytes) {
  constexpr qint64 kKb = 1024, kMb = 1048576, kGb = 1073741824;
  if (bytes < kKb) return QString::number(bytes) + QStringLiteral(" B");
  // Integer round-up: 1025 bytes give (1025 + 1023) / 1024 = 2 KB, while exactly 1024 stay 1 KB.
  // The larger units keep one decimal instead.
  if (bytes < kMb) return QString::number((bytes + kKb - 1) / kKb) + QStringLiteral(" KB");
  if (bytes < kGb) return QString::number(double(bytes) / double(kMb), 'f', 1) + QStringLiteral(" MB");
  return QString::number(double(bytes) / double(kGb), 'f', 1) + QStringLiteral(" GB");
}

}  // namespace veko
