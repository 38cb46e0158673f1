#pragma once
// Pictures a hostile sender makes small on the wire and costly, or dangerous, to read: a progressive JPEG
// with thousands of empty scans, a GIF whose frame is far larger than the picture it declares, an icon
// that declares 16 x 16 around a large PNG, an SVG that draws a file of the reader's disk, a WebP of one
// colour declaring any size in a few dozen bytes; and, to hold them against, a baseline JPEG of any size
// whose bytes carry its pixels as a photograph's do.
//
//   const QByteArray scans = jpegWithScans({1024, 1024}, 2000);
//   const QByteArray flat = webpOfOneColour({6000, 4000});        // 30 bytes, 24 million pixels
//   const QByteArray photo = baselineJpeg({12000, 9024}, 20);     // about 10 MB, 108 million pixels
//   for (const PaddedPicture& padded : paddedPictures()) ...      // flat pictures padded where no reader looks
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QList>
#include <QSize>
#include <QString>
#include <QtEndian>
#include <algorithm>

#include "tests/support/large_png.h"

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

namespace detail {

// Bits written first to the lowest bit of each byte (as WebP reads them) or to the highest (as JPEG does).
class PictureBits {
 public:
  explicit PictureBits(bool highFirst) : _highFirst(highFirst) {}
  void put(quint32 value, int count) {
    for (int i = 0; i < count; ++i) {
      const bool bit = _highFirst ? (value >> (count - 1 - i)) & 1 : (value >> i) & 1;
      if (_used == 0) _bytes.append('\0');
      if (bit) _bytes[_bytes.size() - 1] = char(uchar(_bytes.back()) | (_highFirst ? 0x80 >> _used : 1 << _used));
      _used = (_used + 1) % 8;
    }
  }
  bool aligned() const { return _used == 0; }
  const QByteArray& bytes() const { return _bytes; }

 private:
  bool _highFirst;
  QByteArray _bytes;
  int _used = 0;
};

inline void appendBigEndian16(QByteArray& out, int value) {
  out.append(char((value >> 8) & 0xFF));
  out.append(char(value & 0xFF));
}

}  // namespace detail

// A lossless WebP of `size` (at most 16384 each way), every pixel black: each of its five codes holds one
// symbol, so no pixel takes a bit and the file is a few dozen bytes whatever its size.
inline QByteArray webpOfOneColour(QSize size) {
  detail::PictureBits bits(false);
  bits.put(0x2F, 8);  // signature
  bits.put(quint32(size.width() - 1), 14);
  bits.put(quint32(size.height() - 1), 14);
  bits.put(0, 1);  // no alpha
  bits.put(0, 3);  // version
  bits.put(0, 1);  // no transform
  bits.put(0, 1);  // no colour cache
  bits.put(0, 1);  // one group of codes
  // Green, red and blue: the one symbol 0; alpha: the one symbol 255; distance: the one symbol 0.
  for (int code = 0; code < 5; ++code) {
    bits.put(1, 1);  // a simple code
    bits.put(0, 1);  // of one symbol
    if (code == 3) {
      bits.put(1, 1);
      bits.put(0xFF, 8);
    } else {
      bits.put(0, 1);
      bits.put(0, 1);
    }
  }
  QByteArray payload = bits.bytes();
  const quint32 length = quint32(payload.size());
  if (payload.size() % 2) payload.append('\0');
  QByteArray webp("RIFF");
  const auto append32 = [&webp](quint32 value) {
    uchar le[4];
    qToLittleEndian<quint32>(value, le);
    webp.append(reinterpret_cast<const char*>(le), 4);
  };
  append32(quint32(4 + 8 + payload.size()));
  webp.append("WEBPVP8L");
  append32(length);
  return webp + payload;
}

// A baseline JPEG of `size` sampled as cameras sample (4:2:0), each luma block coding `coefficients` small
// coefficients (at most 63) and each chroma block none: at 20, about a byte for every ten pixels, what a
// phone's photograph holds; at 0, a flat grey picture of a byte for about a hundred pixels. Made from one
// run of four blocks' codes repeated, in milliseconds for a picture of a hundred million pixels.
inline QByteArray baselineJpeg(QSize size, int coefficients) {
  QByteArray jpeg("\xFF\xD8", 2);
  // One quantisation table of ones.
  jpeg.append("\xFF\xDB", 2);
  detail::appendBigEndian16(jpeg, 67);
  jpeg.append('\0');
  jpeg.append(QByteArray(64, '\1'));
  jpeg.append("\xFF\xC0", 2);
  detail::appendBigEndian16(jpeg, 17);
  jpeg.append(char(8));
  detail::appendBigEndian16(jpeg, size.height());
  detail::appendBigEndian16(jpeg, size.width());
  jpeg.append(char(3));
  jpeg.append(QByteArray("\x01\x22\x00\x02\x11\x00\x03\x11\x00", 9));
  // Two codes shared by every component: DC category 0 as "0"; AC: a coefficient of size 1 as "0", the
  // end of the block as "10".
  jpeg.append("\xFF\xC4", 2);
  detail::appendBigEndian16(jpeg, 2 + 17 + 1 + 17 + 2);
  jpeg.append('\x00');
  jpeg.append(QByteArray("\x01", 1) + QByteArray(15, '\0'));
  jpeg.append('\x00');
  jpeg.append('\x10');
  jpeg.append(QByteArray("\x01\x01", 2) + QByteArray(14, '\0'));
  jpeg.append(QByteArray("\x01\x00", 2));
  jpeg.append("\xFF\xDA", 2);
  detail::appendBigEndian16(jpeg, 12);
  jpeg.append(char(3));
  jpeg.append(QByteArray("\x01\x00\x02\x00\x03\x00\x00\x3F\x00", 9));
  // Four blocks of luma and one of each chroma make a unit of 16 x 16 pixels; four units end on a byte.
  detail::PictureBits bits(true);
  for (int unit = 0; unit < 4; ++unit) {
    for (int block = 0; block < 6; ++block) {
      bits.put(0, 1);                                                                        // DC: no change
      for (int n = 0; block < 4 && n < coefficients; ++n) bits.put(n % 2 ? 0b00 : 0b01, 2);  // +1 and -1
      bits.put(0b10, 2);
    }
  }
  QByteArray run;
  for (const char byte : bits.bytes()) {
    run.append(byte);
    if (uchar(byte) == 0xFF) run.append('\0');
  }
  const qint64 units = qint64((size.width() + 15) / 16) * ((size.height() + 15) / 16);
  jpeg.append(run.repeated(qsizetype((units + 3) / 4)));
  jpeg.append("\xFF\xD9", 2);
  return jpeg;
}

// `bytes` with JPEG segments of `marker` (a comment, an application's data) holding `padding` bytes in all,
// right after the start of the picture.
inline QByteArray jpegWithSegments(const QByteArray& bytes, uchar marker, qsizetype padding) {
  QByteArray segments;
  while (padding > 0) {
    const int data = int(std::min<qsizetype>(padding, 65533));
    segments.append(char(0xFF));
    segments.append(char(marker));
    detail::appendBigEndian16(segments, data + 2);
    segments.append(QByteArray(data, 'p'));
    padding -= data;
  }
  return bytes.left(2) + segments + bytes.mid(2);
}

// `gif` with an extension of `label` (a comment 0xFE, an application's data 0xFF) holding `padding` bytes,
// before its frame.
inline QByteArray gifWithExtension(const QByteArray& gif, uchar label, qsizetype padding) {
  const uchar flags = uchar(gif.at(10));
  const qsizetype at = 13 + ((flags & 0x80) ? 3 * (qsizetype(1) << ((flags & 0x07) + 1)) : 0);
  QByteArray extension;
  extension.append(char(0x21));
  extension.append(char(label));
  for (; padding > 0; padding -= 255) {
    const int length = int(std::min<qsizetype>(padding, 255));
    extension.append(char(length));
    extension.append(QByteArray(length, 'p'));
  }
  extension.append('\0');
  return gif.left(at) + extension + gif.mid(at);
}

namespace detail {

inline void appendLittleEndian32(QByteArray& out, quint32 value) {
  uchar le[4];
  qToLittleEndian<quint32>(value, le);
  out.append(reinterpret_cast<const char*>(le), 4);
}

}  // namespace detail

// `webp` (a simple lossless one of `size`) in the extended form, with a chunk of `type` holding `padding`
// bytes before or after its picture.
inline QByteArray webpWithChunk(const QByteArray& webp, QSize size, const char* type, qsizetype padding,
                                bool beforePicture) {
  QByteArray body("WEBP");
  body.append("VP8X");
  detail::appendLittleEndian32(body, 10);
  QByteArray header(10, '\0');
  if (qstrcmp(type, "EXIF") == 0) header[0] = char(0x08);  // notes follow
  const auto put24 = [&header](int at, int value) {
    header[at] = char(value & 0xFF);
    header[at + 1] = char((value >> 8) & 0xFF);
    header[at + 2] = char((value >> 16) & 0xFF);
  };
  put24(4, size.width() - 1);
  put24(7, size.height() - 1);
  body.append(header);
  QByteArray chunk(type, 4);
  detail::appendLittleEndian32(chunk, quint32(padding));
  chunk.append(QByteArray(padding + (padding & 1), 'p'));
  if (beforePicture) body.append(chunk);
  body.append(webp.mid(12));
  if (!beforePicture) body.append(chunk);
  QByteArray out("RIFF");
  detail::appendLittleEndian32(out, quint32(body.size()));
  return out + body;
}

// `webp` (a simple lossless one of `size`) in the extended form, with a camera's notes of `padding` bytes.
inline QByteArray webpWithNotes(const QByteArray& webp, QSize size, qsizetype padding) {
  return webpWithChunk(webp, size, "EXIF", padding, false);
}

// `png` with a chunk of `type` holding `data` right after its header.
inline QByteArray pngWithChunk(const QByteArray& png, const char* type, const QByteArray& data) {
  QByteArray chunk;
  detail::appendChunk(chunk, type, data);
  return png.left(8 + 25) + chunk + png.mid(8 + 25);
}

// A camera's notes of `size` bytes (their byte order, then nothing a reader looks into).
inline QByteArray cameraNotes(qsizetype size) {
  return QByteArray("MM\0*\0\0\0\x08", 8) + QByteArray(std::max<qsizetype>(0, size - 8), '\0');
}

// `png` (one made by largePng: its stream in one image chunk, ending in an empty last block after a flush)
// with `padding` bytes where its reader reads but makes no pixel of them: after the stream's end inside
// its image chunk, in an image chunk after the stream's, as empty blocks inside the stream, or as rows
// past the last one its header declares.
enum class PngStreamPadding { afterStream, chunkAfterStream, emptyBlocks, rowsPastTheLast };
inline QByteArray pngWithStreamPadding(const QByteArray& png, PngStreamPadding where, qsizetype padding) {
  const qsizetype idat = 8 + 25;
  const qsizetype length = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(png.constData() + idat));
  QByteArray stream = png.mid(idat + 8, length);
  QByteArray after;
  switch (where) {
    case PngStreamPadding::afterStream:
      stream.append(QByteArray(padding, 'p'));
      break;
    case PngStreamPadding::chunkAfterStream:
      detail::appendChunk(after, "IDAT", QByteArray(padding, 'p'));
      break;
    case PngStreamPadding::emptyBlocks:
      // Right after the stream's header: stored blocks of nothing, five bytes each.
      stream.insert(2, QByteArray("\x00\x00\x00\xFF\xFF", 5).repeated(padding / 5));
      break;
    case PngStreamPadding::rowsPastTheLast: {
      // Before the empty last block (two bytes, then the checksum): stored blocks of rows no row needs.
      QByteArray blocks;
      for (qsizetype left = padding; left > 0; left -= 65535) {
        const int data = int(std::min<qsizetype>(left, 65535));
        blocks.append(char(0));
        blocks.append(char(data & 0xFF));
        blocks.append(char(data >> 8));
        blocks.append(char(~data & 0xFF));
        blocks.append(char((~data >> 8) & 0xFF));
        blocks.append(QByteArray(data, '\0'));
      }
      stream.insert(stream.size() - 6, blocks);
      break;
    }
  }
  QByteArray out = png.left(idat);
  detail::appendChunk(out, "IDAT", stream);
  return out + after + png.mid(idat + 12 + length);
}

// `gif` (one made by gifWithFrame) with `padding` bytes in its frame's coded data where its reader makes no
// pixel of them: clear codes before the frame's codes, or bytes after its end code.
enum class GifCodePadding { clearCodes, afterEndCode };
inline QByteArray gifWithCodePadding(const QByteArray& gif, GifCodePadding where, qsizetype padding) {
  const qsizetype data = gif.size() - 1 - 4;  // the frame's one sub-block of codes, before its end and the trailer
  QByteArray codes = gif.mid(data + 1, 2);
  // Three-bit clear codes, lowest bit first: eight of them fill three bytes.
  if (where == GifCodePadding::clearCodes) codes.prepend(QByteArray("\x24\x49\x92", 3).repeated(padding / 3));
  if (where == GifCodePadding::afterEndCode) codes.append(QByteArray(padding, 'p'));
  QByteArray blocks;
  for (qsizetype at = 0; at < codes.size(); at += 255) {
    const QByteArray block = codes.mid(at, 255);
    blocks.append(char(block.size()));
    blocks.append(block);
  }
  return gif.left(data) + blocks + gif.mid(data + 3);
}

struct PaddedPicture {
  const char* name;
  QByteArray bare;
  QByteArray bytes;
};

// Pictures of one colour declaring millions of pixels, each of a few kilobytes that are refused bare, padded
// to hundreds of kilobytes where no reader makes pixels of them: chunks, comments, extensions, a camera's
// notes, bytes after the end, and inside the coded data blocks or codes that give nothing, rows past the
// last and bytes after the data's end. Each declares more pixels than a thumbnail's reader may make of its
// picture's own bytes, and fewer than the padded file's size would pay for.
inline QList<PaddedPicture> paddedPictures() {
  constexpr qsizetype kPadding = 200 * 1024;
  const QByteArray png = largePng(6000, 4000);
  const QByteArray gif = gifWithFrame({6000, 4000}, {6000, 4000});
  const QByteArray webp = webpOfOneColour({6000, 4000});
  const QByteArray progressive = jpegWithScans({6000, 4000}, 0);
  // A baseline JPEG, read smaller as it is read, declaring more than a camera takes: refused unless a
  // byte stands for a few dozen pixels.
  const QByteArray baseline = baselineJpeg({12000, 9000}, 0).left(2000) + QByteArray("\xFF\xD9", 2);
  const QByteArray after(kPadding, 'p');
  return {
      {"PNG, a private chunk", png, pngWithChunk(png, "prVt", QByteArray(kPadding, 'p'))},
      {"PNG, a camera's notes", png, pngWithChunk(png, "eXIf", cameraNotes(kPadding))},
      {"PNG, bytes after its end", png, png + after},
      {"PNG, bytes after its stream in its image chunk", png,
       pngWithStreamPadding(png, PngStreamPadding::afterStream, kPadding)},
      {"PNG, an image chunk after its stream", png,
       pngWithStreamPadding(png, PngStreamPadding::chunkAfterStream, kPadding)},
      {"PNG, empty blocks in its stream", png, pngWithStreamPadding(png, PngStreamPadding::emptyBlocks, kPadding)},
      {"PNG, rows past its last", png, pngWithStreamPadding(png, PngStreamPadding::rowsPastTheLast, kPadding)},
      {"GIF, a comment", gif, gifWithExtension(gif, 0xFE, kPadding)},
      {"GIF, an application's data", gif, gifWithExtension(gif, 0xFF, kPadding)},
      {"GIF, bytes after its end", gif, gif + after},
      {"GIF, clear codes", gif, gifWithCodePadding(gif, GifCodePadding::clearCodes, kPadding)},
      {"GIF, bytes after its end code", gif, gifWithCodePadding(gif, GifCodePadding::afterEndCode, kPadding)},
      {"WebP, a camera's notes", webp, webpWithNotes(webp, {6000, 4000}, kPadding)},
      {"WebP, bytes after its end", webp, webp + after},
      {"WebP, a second picture after its picture", webp, webpWithChunk(webp, {6000, 4000}, "VP8L", kPadding, false)},
      {"WebP, alpha beside its lossless picture", webp, webpWithChunk(webp, {6000, 4000}, "ALPH", kPadding, true)},
      {"progressive JPEG, comments", progressive, jpegWithSegments(progressive, 0xFE, kPadding)},
      {"progressive JPEG, bytes after its end", progressive, progressive + after},
      {"baseline JPEG, application segments", baseline, jpegWithSegments(baseline, 0xE1, 9 * kPadding)},
      {"baseline JPEG, bytes after its end", baseline, baseline + QByteArray(9 * kPadding, 'p')},
  };
}

}  // namespace veko::test
