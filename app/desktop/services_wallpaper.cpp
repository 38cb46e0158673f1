// app.veko/desktop_appearance: chosen background pictures kept as bounded PNG files by id.
#include <unistd.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/core/backend/api.h"
#include "app/desktop/services.h"
#include "app/desktop/services_args.h"
#include "app/platform/common/private_files.h"

namespace veko {

using namespace services_args;

namespace {

// Keeps background pictures in a folder under the data directory, each as a PNG named by a
// generated id. A write decodes the input, shrinks it if needed, encodes it as PNG and puts it in
// place through a temporary file; its reply holds the new id and the stored bytes. A read takes
// such an id and returns the file's content. Limits on input size, pixel count and stored size end
// in an exception when exceeded.
constexpr qsizetype kMaxInput = 12'582'912;
constexpr qint64 kMaxPixels = 40'000'000;
constexpr double kMaxSide = 2560.0;
// Checked on both write and read: lowering it makes larger files already stored unreadable.
constexpr qint64 kMaxStored = 25'165'824;

ApiException conversionFailed() { return ApiException(QStringLiteral("背景图片转换未完成，原背景已保留"), 0); }

QByteArray boundedPng(const QByteArray& input) {
  QBuffer buffer;
  buffer.setData(input);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // Asked for before read(), so an oversized picture is refused before its full decoding; a format
  // that gives no size is refused too.
  const QSize size = reader.size();
  if (!size.isValid() || size.isEmpty()) throw conversionFailed();
  // Widened first, as 50000 x 50000 overflows a 32-bit int.
  if (qint64(size.width()) * size.height() > kMaxPixels) {
    throw ApiException(QStringLiteral("图片尺寸过大，请选择较小的图片"), 0);
  }
  // Shrunk so the longer side fits; never enlarged.
  const double scale = std::min(1.0, kMaxSide / std::max(size.width(), size.height()));
  // 4000 x 3000 gives scale 0.64 and 2560 x 1920. A 10000 x 1 strip would round to height 0, so
  // each side is kept at 1 or more.
  const QSize target(std::max(1L, std::lround(size.width() * scale)), std::max(1L, std::lround(size.height() * scale)));
  if (target != size) reader.setScaledSize(target);
  QImage frame = reader.read();
  if (frame.isNull()) throw conversionFailed();
  QByteArray png;
  {
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "png");
    if (!writer.write(frame)) throw conversionFailed();
  }
  if (png.isEmpty() || png.size() > kMaxStored) throw conversionFailed();
  return png;
}

}  // namespace

QCoro::Task<QVariant> DesktopServices::wallpaper(QString method, QVariant argument) {
  if (argument.typeId() != QMetaType::QVariantMap && argument.typeId() != QMetaType::QVariantHash) {
    typeError(QStringLiteral("argument is not a map"));
  }
  const QVariantMap args = argumentMap(argument);
  const QString folder = _dataDirectory + QStringLiteral("/backgrounds");

  if (method == QLatin1String("read")) {
    const QVariant id = args.value(QStringLiteral("id"));
    // The id becomes part of a file path, so it is checked first.
    if (!isHandle(id)) throw ApiException(QStringLiteral("背景图片标识无效"), 0);
    const QString path = folder + QLatin1Char('/') + id.toString() + QStringLiteral(".png");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      throw FileSystemError(QStringLiteral("cannot open %1: %2").arg(path, file.errorString()).toStdString());
    }
    if (file.size() > kMaxStored) throw ApiException(QStringLiteral("背景图片过大"), 0);
    const QByteArray png = file.readAll();
    // readAll() returns what it got even after an error, so error() has to tell a failed read from
    // a full one.
    if (file.error() != QFileDevice::NoError) {
      throw FileSystemError(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    co_return png;
  }

  if (method == QLatin1String("write")) {
    const QVariant input = args.value(QStringLiteral("bytes"));
    if (!isBytes(input) || input.toByteArray().isEmpty() || input.toByteArray().size() > kMaxInput) {
      throw ApiException(QStringLiteral("请选择 12 MB 以内的图片"), 0);
    }
    const QByteArray png = boundedPng(input.toByteArray());
    if (!platform::makePrivateFolder(folder)) {
      throw FileSystemError(QStringLiteral("cannot create %1").arg(folder).toStdString());
    }
    const QString id = newHandle();
    const QString part = folder + QLatin1Char('/') + id + QStringLiteral(".part");
    const QString path = folder + QLatin1Char('/') + id + QStringLiteral(".png");
    QFile file(part);
    // NewOnly refuses an existing file. The data is synced before the rename, so the final name is
    // not given to content still only in memory.
    const bool written = file.open(QIODevice::WriteOnly | QIODevice::NewOnly, platform::kPrivateFileMode) &&
                         file.write(png) == png.size() && file.flush() && ::fsync(file.handle()) == 0;
    // Saved now because close() can reset it.
    const QString reason = file.errorString();
    file.close();
    if (!written || std::rename(QFile::encodeName(part).constData(), QFile::encodeName(path).constData()) != 0) {
      // errno belongs to rename() here and is read before remove() can change it.
      const QString why = written ? QString::fromLocal8Bit(std::strerror(errno)) : reason;
      QFile::remove(part);
      throw FileSystemError(QStringLiteral("cannot store %1: %2").arg(path, why).toStdString());
    }
    co_return QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("bytes"), png}};
  }

  throw ApiException(QStringLiteral("不支持的背景操作"), 0);
}

}  // namespace veko
