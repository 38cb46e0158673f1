#pragma once
// A PNG that declares a large picture, all black, in few bytes, made in milliseconds: what a hostile
// sender puts in an avatar or a post. The deflate stream of one band of rows, fully flushed so that it
// stands alone, is the same for every band, so it is made once and repeated. Given a length, every band
// starts with noise enough that the file is at least that long: a large picture whose bytes carry it.
// Link ZLIB::ZLIB.
//
//   const QByteArray bomb = largePng(20000, 20000);                 // about 1.2 MB, 400 million pixels
//   const QByteArray photo = largePng(4800, 4800, 4800 * 4800 / 16);  // 1.4 MB: a byte for 16 pixels
#include <zlib.h>

#include <QByteArray>
#include <QtEndian>
#include <algorithm>

namespace veko::test {

namespace detail {

inline void appendChunk(QByteArray& png, const char* type, const QByteArray& data) {
  uchar length[4];
  qToBigEndian<quint32>(quint32(data.size()), length);
  png.append(reinterpret_cast<const char*>(length), 4);
  const qsizetype start = png.size();
  png.append(type, 4);
  png.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(png.constData() + start), uInt(png.size() - start));
  uchar sum[4];
  qToBigEndian<quint32>(quint32(crc), sum);
  png.append(reinterpret_cast<const char*>(sum), 4);
}

inline QByteArray deflated(z_stream& z, const QByteArray& in, int flush) {
  QByteArray out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
  z.avail_in = uInt(in.size());
  char buffer[65536];
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    deflate(&z, flush);
    out.append(buffer, qsizetype(sizeof buffer - z.avail_out));
  } while (z.avail_out == 0);
  return out;
}

}  // namespace detail

// `height` must be a multiple of 20 (the band).
inline QByteArray largePng(int width, int height, qint64 atLeast = 0) {
  constexpr int kBand = 20;
  const qint64 rowBytes = 1 + 3 * qint64(width);  // filter byte, then RGB
  QByteArray band(qsizetype(rowBytes * kBand), '\0');
  // Noise does not compress; each row's first byte (its filter) stays 0.
  quint32 noise = 0x9E3779B9u;
  const qint64 noisy = std::min<qint64>((atLeast + height / kBand - 1) / (height / kBand), band.size());
  for (qint64 at = 0, made = 0; made < noisy && at < band.size(); ++at) {
    if (at % rowBytes == 0) continue;
    noise = noise * 1664525u + 1013904223u;
    band[qsizetype(at)] = char(noise >> 24);
    ++made;
  }
  z_stream z{};
  deflateInit(&z, 9);
  QByteArray idat = detail::deflated(z, band, Z_FULL_FLUSH);  // with the zlib header
  const QByteArray piece = height / kBand > 1 ? detail::deflated(z, band, Z_FULL_FLUSH) : QByteArray();
  for (int n = 1; n < height / kBand; ++n) idat.append(piece);
  idat.append(detail::deflated(z, QByteArray(), Z_FINISH));
  deflateEnd(&z);
  // The checksum zlib wrote covers what it saw; the stream stands for every band, so the checksum is
  // carried on over the rest.
  const uLong bandSum =
      adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(band.constData()), uInt(band.size()));
  uLong adler = bandSum;
  for (int n = 1; n < height / kBand; ++n) adler = adler32_combine(adler, bandSum, z_off_t(band.size()));
  qToBigEndian<quint32>(quint32(adler), reinterpret_cast<uchar*>(idat.data() + idat.size() - 4));

  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(quint32(width), reinterpret_cast<uchar*>(header.data()));
  qToBigEndian<quint32>(quint32(height), reinterpret_cast<uchar*>(header.data() + 4));
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB
  detail::appendChunk(png, "IHDR", header);
  detail::appendChunk(png, "IDAT", idat);
  detail::appendChunk(png, "IEND", QByteArray());
  return png;
}

// `png` with `chunks` compressed text chunks after its header, each inflating to `inflated` bytes of one
// letter (a few kilobytes on the wire each; the reader inflates every one before any pixel).
inline QByteArray pngWithTextChunks(const QByteArray& png, int chunks, qsizetype inflated) {
  const qsizetype header = 8 + 12 + 13;  // signature and IHDR
  QByteArray text("Comment");
  text.append('\0');
  text.append('\0');  // compression method: deflate
  z_stream z{};
  deflateInit(&z, 9);
  text.append(detail::deflated(z, QByteArray(inflated, 'a'), Z_FINISH));
  deflateEnd(&z);
  QByteArray out = png.left(header);
  for (int i = 0; i < chunks; ++i) detail::appendChunk(out, "zTXt", text);
  return out + png.mid(header);
}

// An interlaced PNG of `width` x `height`, black but for `noisy` bytes of noise in the rows of its last pass
// (every other row, whole): a picture whose bytes carry it, where what pays comes last in its stream.
inline QByteArray interlacedPng(int width, int height, qint64 noisy) {
  static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  QByteArray rows;
  quint32 noise = 0x9E3779B9u;
  for (int pass = 0; pass < 7; ++pass) {
    const qint64 across = (width - kPasses[pass][0] + kPasses[pass][2] - 1) / kPasses[pass][2];
    const qint64 down = (height - kPasses[pass][1] + kPasses[pass][3] - 1) / kPasses[pass][3];
    if (across == 0 || down == 0) continue;
    for (qint64 row = 0; row < down; ++row) {
      QByteArray line(qsizetype(1 + 3 * across), '\0');
      for (qsizetype at = 1; pass == 6 && noisy > 0 && at < line.size(); ++at, --noisy) {
        noise = noise * 1664525u + 1013904223u;
        line[at] = char(noise >> 24);
      }
      rows.append(line);
    }
  }
  z_stream z{};
  deflateInit(&z, 1);
  const QByteArray idat = detail::deflated(z, rows, Z_FINISH);
  deflateEnd(&z);
  QByteArray png("\x89PNG\r\n\x1a\n", 8);
  QByteArray header(13, '\0');
  qToBigEndian<quint32>(quint32(width), reinterpret_cast<uchar*>(header.data()));
  qToBigEndian<quint32>(quint32(height), reinterpret_cast<uchar*>(header.data() + 4));
  header[8] = 8;   // bits per sample
  header[9] = 2;   // RGB
  header[12] = 1;  // interlaced
  detail::appendChunk(png, "IHDR", header);
  detail::appendChunk(png, "IDAT", idat);
  detail::appendChunk(png, "IEND", QByteArray());
  return png;
}

}  // namespace veko::test
