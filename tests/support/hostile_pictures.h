#pragma once
// Pictures a hostile sender makes small on the wire and costly, or dangerous, to read: a progressive JPEG
// with thousands of empty scans, a GIF whose frame is far larger than the picture it declares, an icon
// that declares 16 x 16 around a large PNG, and an SVG that draws a file of the reader's disk.
//
//   const QByteArray scans = jpegWithScans({1024, 1024}, 2000);
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QSize>
#include <QString>
#include <QtEndian>

namespace veko::test {

// A progressive JPEG of `size` whose last scan's header is repeated `extraScans` times with no coded data
// (the reader takes each for a scan that ran out of data, and walks the whole picture for it).
inline QByteArray jpegWithScans(QSize size, int extraScans) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(QColor(0x3a6ea5));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "jpeg");
  writer.setProgressiveScanWrite(true);
  writer.write(image);
  const qsizetype scan = bytes.lastIndexOf("\xFF\xDA");
  const int length = (uchar(bytes.at(scan + 2)) << 8) | uchar(bytes.at(scan + 3));
  const QByteArray header = bytes.mid(scan, 2 + length);
  const qsizetype end = bytes.lastIndexOf("\xFF\xD9");
  return bytes.left(end) + header.repeated(extraScans) + bytes.mid(end);
}

// A two-colour GIF declaring a `screen` picture whose one frame is `frame` large (its coded data one
// pixel: the reader takes the rest as missing).
inline QByteArray gifWithFrame(QSize screen, QSize frame) {
  QByteArray gif("GIF89a");
  auto append16 = [&gif](int value) {
    gif.append(char(value & 0xFF));
    gif.append(char((value >> 8) & 0xFF));
  };
  append16(screen.width());
  append16(screen.height());
  gif.append(char(0x80));  // a global table of two colours
  gif.append(char(0));
  gif.append(char(0));
  gif.append(QByteArray("\x3a\x6e\xa5\xff\xff\xff", 6));
  gif.append(char(0x2C));
  append16(0);
  append16(0);
  append16(frame.width());
  append16(frame.height());
  gif.append(char(0));
  // Code size 2: clear, colour 0, end.
  gif.append(QByteArray("\x02\x02\x44\x01\x00", 5));
  gif.append(char(0x3B));
  return gif;
}

// An icon file with one entry that declares 16 x 16 and holds `png`.
inline QByteArray iconAround(const QByteArray& png) {
  QByteArray ico(22, '\0');
  ico[2] = 1;  // icon
  ico[4] = 1;  // one entry
  ico[6] = 16;
  ico[7] = 16;
  ico[10] = 1;   // planes
  ico[12] = 32;  // bits per pixel
  qToLittleEndian<quint32>(quint32(png.size()), reinterpret_cast<uchar*>(ico.data() + 14));
  qToLittleEndian<quint32>(22u, reinterpret_cast<uchar*>(ico.data() + 18));
  return ico + png;
}

// An SVG whose only content is the picture at `path` on the reader's own disk, drawn over all of it.
inline QByteArray svgDrawing(const QString& path) {
  return QStringLiteral(
             "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' width='64' "
             "height='64'><image xlink:href='%1' x='0' y='0' width='64' height='64'/></svg>")
      .arg(path)
      .toUtf8();
}

}  // namespace veko::test
