/*
 * Checks pictures and hands them to the host's image channel, and reads one chosen photo file into
 * memory. save and share both run validate first and then invoke, which turns the host's failures
 * into ImageActionsException by way of fail and the message table. pickPhotoBytes does not use the
 * channel: it limits the file's size before and after reading, and reports a refusal as
 * ApiException through refusePhotoPick.
 */
#include "app/core/services/image_actions.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>

#include "app/core/backend/api.h"
#include "app/core/base/platform_channel.h"
#include "app/core/services/file_choosers.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/platform/method_channel.h"

namespace veko {

namespace {

const QHash<QString, QString>& messages() {
  static const QHash<QString, QString> table{
      {QStringLiteral("empty"), QStringLiteral("图片内容为空")},
      {QStringLiteral("too_large"), QStringLiteral("图片超过 5MB")},
      {QStringLiteral("invalid_image"), QStringLiteral("仅支持 PNG、JPEG、WebP 图片")},
      {QStringLiteral("save_failed"), QStringLiteral("无法保存图片，请重试")},
      {QStringLiteral("share_failed"), QStringLiteral("无法准备分享图片，请重试")},
      {QStringLiteral("busy"), QStringLiteral("正在等待上一次保存完成")},
      {QStringLiteral("unavailable"), QStringLiteral("当前版本暂不支持此操作")},
      {QStringLiteral("closed"), QStringLiteral("操作已取消")},
      {QStringLiteral("unknown"), QStringLiteral("图片操作失败，请重试")},
  };
  return table;
}

// The length is checked first, so a picture too short to hold the expected bytes gives false
// instead of being indexed past its end.
bool startsWith(const QByteArray& bytes, qsizetype at, std::initializer_list<unsigned char> expected) {
  if (bytes.size() < at + qsizetype(expected.size())) return false;
  qsizetype i = at;
  for (unsigned char b : expected) {
    if (static_cast<unsigned char>(bytes.at(i++)) != b) return false;
  }
  return true;
}

// A code that the table lacks, such as a new one from the host, becomes "unknown" in both code and
// text, so the exception carries a code of the table.
[[noreturn]] void fail(const QString& code) {
  const QString known = messages().contains(code) ? code : QStringLiteral("unknown");
  throw ImageActionsException(known, messages().value(known));
}

// Calls the channel; the host's codes become the table's errors, a missing handler `unavailable`.
QCoro::Task<QVariant> invoke(QString method, QByteArray bytes, QString unavailableText) {
  try {
    auto calling = VekoPlatformChannel(ImageActions::kChannel).invokeMethod(method, bytes);
    co_return co_await calling;
  } catch (const platform::PlatformError& e) {
    // Only the host's code survives; its own message gives way to the table's. Exceptions of other
    // types pass through unchanged.
    fail(e.code());
  } catch (const platform::MissingHandlerError&) {
    throw ImageActionsException(QStringLiteral("unavailable"), unavailableText);
  }
}

}  // namespace

namespace ImageActions {

QString messageFor(const QString& code) { return messages().value(code, messages().value(QStringLiteral("unknown"))); }

void validate(const QByteArray& bytes) {
  if (bytes.isEmpty()) fail(QStringLiteral("empty"));
  // The limit itself is allowed: 5,242,880 bytes pass and 5,242,881 fail.
  if (bytes.size() > kMaxBytes) fail(QStringLiteral("too_large"));
  const bool png = startsWith(bytes, 0, {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
  const bool jpeg = startsWith(bytes, 0, {0xFF, 0xD8, 0xFF});
  // Two matches are needed, at offsets 0 and 8. Bytes 4 to 7 are not compared, and fewer than 12
  // bytes cannot match.
  const bool webp = startsWith(bytes, 0, {0x52, 0x49, 0x46, 0x46}) && startsWith(bytes, 8, {0x57, 0x45, 0x42, 0x50});
  if (!png && !jpeg && !webp) fail(QStringLiteral("invalid_image"));
}

QCoro::Task<bool> save(QByteArray bytes) {
  validate(bytes);
  auto saving = invoke(QStringLiteral("save"), std::move(bytes), QStringLiteral("当前版本暂不支持保存图片"));
  const QVariant reply = co_await saving;
  // A reply that is not a boolean counts as not saved.
  co_return reply.typeId() == QMetaType::Bool&& reply.toBool();
}

QCoro::Task<void> share(QByteArray bytes) {
  validate(bytes);
  auto sharing = invoke(QStringLiteral("share"), std::move(bytes), QStringLiteral("当前版本暂不支持分享图片"));
  co_await sharing;
}

}  // namespace ImageActions

void refusePhotoPick(const QString& text) { throw ApiException(veko::tr(nullptr, text), 0); }

QCoro::Task<std::optional<QByteArray>> pickPhotoBytes(std::shared_ptr<platform::FileDialogs> dialogs) {
  if (!dialogs) dialogs = platform::FileDialogs::system();
  auto picking = dialogs->pickOpenOf(fileChoosers::pictures());
  const std::optional<platform::PickedFile> picked = co_await picking;
  if (!picked) co_return std::nullopt;
  if (QFileInfo(picked->path).size() > ImageActions::kMaxBytes) refusePhotoPick(QStringLiteral("请选择小于5MB的图片"));
  // Read one byte past the limit: a file that grew after the check is refused, not cut short.
  QFile file(picked->path);
  QByteArray bytes;
  if (file.open(QIODevice::ReadOnly)) bytes = file.read(ImageActions::kMaxBytes + 1);
  // A file that is missing or cannot be opened also ends here, because `bytes` then stays empty.
  if (bytes.isEmpty() || bytes.size() > ImageActions::kMaxBytes)
    refusePhotoPick(QStringLiteral("图片为空或超过5MB，请重新选择"));
  co_return bytes;
}

}  // namespace veko
