// app.veko/image_actions: an image saved through the save dialog, or shared by putting it on the
// clipboard through the host.
#include <unistd.h>
#include <QBuffer>
#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>

#include "app/core/backend/api.h"
#include "app/core/base/picture_bytes.h"
#include "app/core/services/file_choosers.h"
#include "app/desktop/services.h"
#include "app/desktop/services_args.h"
#include "app/platform/file_dialogs.h"
#include "app/platform/method_channel.h"

namespace veko {

using namespace services_args;

namespace {

constexpr qsizetype kMaxImage = 5'242'880;
constexpr int kMaxClipboardSide = 4096;
const QString kDesktopImagesChannel = QStringLiteral("app.veko/desktop_images");

QString extensionOf(const QByteArray& image) {
  const auto first = static_cast<unsigned char>(image.at(0));
  if (first == 0x89) return QStringLiteral("png");
  if (first == 0xFF) return QStringLiteral("jpg");
  return QStringLiteral("webp");
}

// The image as raw RGBA, its longer side at most 4096 pixels.
QImage decodeForClipboard(const QByteArray& bytes) {
  // The picture is often someone else's: read only as the raster format its content says, never as a
  // vector picture (which could draw a file of this computer), not when it costs far more than its
  // declared size, and never larger than its bytes can carry (the shared decoder's rule).
  const QByteArray format = pictureFormat(bytes);
  if (format.isEmpty() || !pictureWorkBounded(bytes, format)) return {};
  QBuffer buffer;
  buffer.setData(pictureReadableBytes(bytes));
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setAutoDetectImageFormat(false);
  reader.setAutoTransform(true);
  const QSize size = pictureReadSize(bytes, format, reader.size());
  if (size.isEmpty()) return {};
  {
    QSize target = size;
    if (size.width() >= size.height()) {
      target.setWidth(std::min(size.width(), kMaxClipboardSide));
      target.setHeight(std::max(1, qRound(double(size.height()) * target.width() / size.width())));
    } else {
      target.setHeight(std::min(size.height(), kMaxClipboardSide));
      target.setWidth(std::max(1, qRound(double(size.width()) * target.height() / size.height())));
    }
    if (target != reader.size()) reader.setScaledSize(target);
  }
  const QImage image = reader.read();
  if (image.isNull()) return {};
  return image.convertToFormat(QImage::Format_RGBA8888);
}

}  // namespace

QCoro::Task<QVariant> DesktopServices::images(QString method, QVariant argument) {
  if (!isBytes(argument)) typeError(QStringLiteral("the image is not bytes"));
  const QByteArray image = argument.toByteArray();
  if (image.isEmpty() || image.size() > kMaxImage) throw ApiException(QStringLiteral("图片最大 5MB"), 0);

  if (method == QLatin1String("save")) {
    const QString name = QStringLiteral("VEKO-%1.%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(extensionOf(image));
    const auto chosen = co_await _dialogs->pickSaveOf(name, fileChoosers::savePicture());
    if (!chosen) co_return false;
    // Written beside the chosen path and moved onto it, so a failed save leaves any old file whole.
    QSaveFile file(*chosen);
    if (!file.open(QIODevice::WriteOnly) || file.write(image) != image.size() || !file.flush() ||
        ::fsync(file.handle()) != 0 || !file.commit()) {
      throw FileSystemError(QStringLiteral("cannot write %1: %2").arg(*chosen, file.errorString()).toStdString());
    }
    co_return true;
  }

  if (method == QLatin1String("share")) {
    QImage frame = decodeForClipboard(image);
    if (frame.isNull() || frame.width() < 1 || frame.height() < 1) {
      throw ApiException(QStringLiteral("图片读取失败"), 0);
    }
    // Rows of an RGBA8888 image are exactly width * 4 bytes, so the pixels are one contiguous block.
    QByteArray pixels(reinterpret_cast<const char*>(frame.constBits()), frame.sizeInBytes());
    const QVariantMap call{
        {QStringLiteral("width"), frame.width()},
        {QStringLiteral("height"), frame.height()},
        {QStringLiteral("bytes"), pixels},
    };
    frame = QImage();
    pixels.clear();
    co_await platform::MethodChannel(kDesktopImagesChannel).invokeMethod(QStringLiteral("copy"), call);
    co_return QVariant();
  }

  throw platform::MissingHandlerError(QString());
}

}  // namespace veko
