#pragma once
// What a picture from someone else may be, read from its bytes before any reader sees them: one of the
// raster formats meant for pictures, known by its content (never by a name; a vector picture could draw
// files of this computer), no more work to read than its declared size says, and no more pixels declared
// than the bytes its reader makes pixels of can carry (comments, notes and padding pay for none).
//
//   const QByteArray format = pictureFormat(bytes);                    // "png", "jpeg", "gif", "webp" or empty
//   if (format.isEmpty() || !pictureWorkBounded(bytes, format)) return {};
//   QImageReader reader(&buffer, format);
//   reader.setAutoDetectImageFormat(false);
//   const QSize most = pictureReadSize(bytes, format, reader.size());   // empty: refused
#include <zlib.h>

#include <QByteArray>
#include <QSize>
#include <algorithm>
#include <cstring>
#include <memory>

namespace veko {

namespace picture_bytes_detail {

// Scans of one JPEG at most. Encoders write one scan per component for a baseline picture and about ten
// for a progressive one; the reader walks the whole picture once per scan, however few bytes the scan
// holds, so a few kilobytes of empty scans would tie a worker up for seconds.
inline constexpr int kPictureMostJpegScans = 64;
// Scans any picture may have, whatever its size: what encoders write.
inline constexpr int kPictureOrdinaryJpegScans = 12;
// Beyond those, declared pixels times scans at most: the work of an ordinary progressive picture of 64
// million pixels, twice what one decoded picture may hold.
inline constexpr qint64 kPictureJpegScanWork = 64LL * 1024 * 1024 * kPictureOrdinaryJpegScans;

inline quint16 pictureBigEndian16(const QByteArray& bytes, qsizetype at) {
  return quint16((uchar(bytes.at(at)) << 8) | uchar(bytes.at(at + 1)));
}

inline quint16 pictureLittleEndian16(const QByteArray& bytes, qsizetype at) {
  return quint16(uchar(bytes.at(at)) | (uchar(bytes.at(at + 1)) << 8));
}

// What the markers of a JPEG's first picture say: whether its scans stay within what an ordinary picture
// of its declared size costs, and whether the reader decodes it in one pass (one scan holding every
// component, not progressive); a picture read in several passes keeps every coefficient of the whole
// picture however small it is decoded.
struct PictureJpegLayout {
  bool bounded = true;
  bool onePass = true;
  // Bytes of its scans (their headers and coded data): what the reader makes pixels of. Comments,
  // application segments (a camera's notes, a thumbnail of its own, a colour profile) and anything after
  // the end are not.
  qint64 scanBytes = 0;
};

// Walks the markers up to the end of the first picture (all the reader decodes); a file cut short is left
// to the reader, which shows what arrived.
inline PictureJpegLayout pictureJpegLayout(const QByteArray& bytes) {
  const qsizetype size = bytes.size();
  qsizetype at = 2;
  int scans = 0;
  int components = 0;
  qint64 pixels = 0;
  PictureJpegLayout layout;
  while (at + 1 < size) {
    if (uchar(bytes.at(at)) != 0xFF) return {false, false};  // not a marker where one must stand
    const uchar marker = uchar(bytes.at(at + 1));
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD9) break;  // end of the picture
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;
      continue;
    }
    if (at + 3 >= size) break;
    const qsizetype length = pictureBigEndian16(bytes, at + 2);
    if (length < 2) return {false, false};
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && at + 9 < size) {
      pixels = qint64(pictureBigEndian16(bytes, at + 5)) * pictureBigEndian16(bytes, at + 7);
      components = uchar(bytes.at(at + 9));
      // Sequential frames only (baseline, extended, either coding); progressive and lossless ones are not.
      if (marker != 0xC0 && marker != 0xC1 && marker != 0xC9) layout.onePass = false;
    }
    if (marker == 0xDA && scans == 0 && at + 4 < size && uchar(bytes.at(at + 4)) < components) layout.onePass = false;
    at += 2 + length;
    if (marker != 0xDA) continue;
    layout.scanBytes += 2 + length;
    ++scans;
    if (scans > kPictureMostJpegScans) layout.bounded = false;
    if (scans > kPictureOrdinaryJpegScans && pixels * scans > kPictureJpegScanWork) layout.bounded = false;
    if (!layout.bounded) return layout;
    // The scan's coded data runs to the next marker that is neither a stuffed 0xFF nor a restart.
    const qsizetype coded = std::min(at, size);
    while (at + 1 < size) {
      if (uchar(bytes.at(at)) == 0xFF) {
        const uchar next = uchar(bytes.at(at + 1));
        if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7)) break;
        at += next == 0xFF ? 1 : 2;
        continue;
      }
      ++at;
    }
    // A file cut short inside the scan holds its coded data to its end.
    layout.scanBytes += (at + 1 < size ? at : size) - coded;
  }
  return layout;
}

// Whether a GIF's first frame (the only one read) lies inside the picture its header declares: the reader
// cuts a larger frame to the picture but decodes all of it first, so a picture declared 1 x 1 could make it
// walk half a billion pixels.
inline bool pictureGifFrameInside(const QByteArray& bytes) {
  const qsizetype size = bytes.size();
  if (size < 13) return false;
  const int width = pictureLittleEndian16(bytes, 6), height = pictureLittleEndian16(bytes, 8);
  const uchar flags = uchar(bytes.at(10));
  qsizetype at = 13;
  if (flags & 0x80) at += 3 * (qsizetype(1) << ((flags & 0x07) + 1));
  while (at < size) {
    const uchar block = uchar(bytes.at(at));
    if (block == 0x2C) {
      if (at + 9 > size) return false;
      const int left = pictureLittleEndian16(bytes, at + 1), top = pictureLittleEndian16(bytes, at + 3);
      const int frameWidth = pictureLittleEndian16(bytes, at + 5), frameHeight = pictureLittleEndian16(bytes, at + 7);
      return left + frameWidth <= width && top + frameHeight <= height;
    }
    if (block != 0x21 || at + 2 > size) return false;  // neither a frame nor an extension: no picture
    at += 2;
    while (at < size) {  // the extension's sub-blocks, up to the empty one
      const uchar length = uchar(bytes.at(at));
      at += 1 + length;
      if (length == 0) break;
    }
  }
  return false;
}

// Bytes of a GIF frame's coded data that give its pixels: its sub-blocks from `at` (just past the code
// size) are walked as the reader decodes them, up to the end code or the frame's last pixel; codes that
// give nothing (a clear code) and whatever follows are not counted. Only the lengths of the strings the
// codes stand for are kept, not the strings. The walk stops once `enough` bytes are counted.
inline qint64 pictureGifCodedBytes(const QByteArray& bytes, qsizetype at, int codeSize, qint64 area, qint64 enough) {
  if (codeSize < 1 || codeSize > 11) return 0;
  const qsizetype size = bytes.size();
  const int clear = 1 << codeSize, end = clear + 1;
  std::unique_ptr<quint16[]> lengths(new quint16[4096]);
  for (int code = 0; code < clear; ++code) lengths[code] = 1;
  int width = codeSize + 1, next = clear + 2, previous = -1;
  quint32 held = 0;  // bits read but not yet taken, lowest first
  int heldBits = 0;
  qint64 bits = 0, pixels = 0;
  while (at < size) {
    const qsizetype length = uchar(bytes.at(at++));
    if (length == 0) break;
    for (const qsizetype last = std::min(size, at + length); at < last; ++at) {
      held |= quint32(uchar(bytes.at(at))) << heldBits;
      heldBits += 8;
      while (heldBits >= width) {
        const int code = int(held & ((1u << width) - 1));
        held >>= width;
        heldBits -= width;
        if (code == clear) {
          width = codeSize + 1;
          next = clear + 2;
          previous = -1;
          continue;
        }
        if (code == end) return (bits + 7) / 8;
        qint64 given = 0;
        if (previous < 0) {
          if (code >= clear) return (bits + 7) / 8;  // a code no reader can give pixels for
          given = 1;
        } else {
          if (code > next || (code == next && next >= 4096)) return (bits + 7) / 8;
          given = code < next ? lengths[code] : lengths[previous] + 1;
          if (next < 4096) {
            lengths[next] = quint16(std::min(4096, lengths[previous] + 1));
            ++next;
          }
        }
        previous = code;
        bits += width;
        pixels += given;
        if (pixels >= area || bits >= 8 * enough) return (bits + 7) / 8;
        if (next == (1 << width) && width < 12) ++width;
      }
    }
  }
  return (bits + 7) / 8;
}

// Bytes of a GIF its reader makes the first frame's pixels of (the only frame read): the header, the colour
// tables and the frame's codes that give pixels. Extensions (comments, an application's data, text), later
// frames and whatever the frame's data holds past its end code or its last pixel are not. Counting may stop
// once `enough` are found.
inline qint64 pictureGifPixelBytes(const QByteArray& bytes, qint64 enough) {
  const qsizetype size = bytes.size();
  if (size < 13 || enough <= 0) return 0;
  const uchar flags = uchar(bytes.at(10));
  qsizetype at = 13;
  if (flags & 0x80) at += 3 * (qsizetype(1) << ((flags & 0x07) + 1));
  qint64 counted = std::min(at, size);
  while (at < size) {
    const uchar block = uchar(bytes.at(at));
    if (block == 0x2C) {
      if (at + 11 > size) return counted + (size - at);
      const qint64 area = qint64(pictureLittleEndian16(bytes, at + 5)) * pictureLittleEndian16(bytes, at + 7);
      const uchar local = uchar(bytes.at(at + 9));
      const qsizetype start = at;
      at += 10;
      if (local & 0x80) at += 3 * (qsizetype(1) << ((local & 0x07) + 1));
      if (at >= size) return counted + (size - start);
      counted += at + 1 - start;
      return counted + pictureGifCodedBytes(bytes, at + 1, uchar(bytes.at(at)), area, enough - counted);
    }
    if (block != 0x21) break;
    at += 2;
    while (at < size) {  // sub-blocks, up to the empty one
      const uchar length = uchar(bytes.at(at));
      at += 1 + length;
      if (length == 0) break;
    }
  }
  return counted;
}

// The length of the PNG chunk at `at` (its data, without the length, the type and the checksum).
inline qint64 picturePngChunkLength(const QByteArray& bytes, qsizetype at) {
  return (qint64(uchar(bytes.at(at))) << 24) | (uchar(bytes.at(at + 1)) << 16) | (uchar(bytes.at(at + 2)) << 8) |
         uchar(bytes.at(at + 3));
}

// Bytes of the rows a PNG's reader inflates, filter bytes included: what its header declares.
inline qint64 picturePngRawBytes(const QByteArray& bytes) {
  if (bytes.size() < 8 + 8 + 13 || memcmp(bytes.constData() + 12, "IHDR", 4) != 0) return 0;
  const qint64 width = picturePngChunkLength(bytes, 16), height = picturePngChunkLength(bytes, 20);
  const int depth = uchar(bytes.at(24)), colour = uchar(bytes.at(25));
  const int channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
  const qint64 bits = qint64(depth) * channels;
  const auto rows = [bits](qint64 across, qint64 down) {
    return across && down ? down * (1 + (across * bits + 7) / 8) : 0;
  };
  if (uchar(bytes.at(28)) == 0) return rows(width, height);
  // Interlaced: seven passes over parts of the picture, each a picture of its own rows.
  static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  qint64 raw = 0;
  for (const auto& pass : kPasses)
    raw += rows((width - pass[0] + pass[2] - 1) / pass[2], (height - pass[1] + pass[3] - 1) / pass[3]);
  return raw;
}

// Bytes of a PNG its reader makes pixels of: of the compressed stream its image chunks hold, those of the
// blocks that give rows, up to the last row its header declares. Text, a colour profile, a camera's notes,
// private chunks, anything after the end, and inside the stream blocks that give nothing and whatever
// follows the last row (the reader stops there) are not. The stream is inflated (its rows thrown away)
// only until `enough` bytes are counted: an ordinary picture pays within a small part of its stream.
inline qint64 picturePngPixelBytes(const QByteArray& bytes, qint64 enough) {
  const qsizetype size = bytes.size();
  const qint64 raw = picturePngRawBytes(bytes);
  if (raw <= 0 || enough <= 0) return 0;
  // Image chunks too short to pay even whole are not inflated: a stream of a megabyte inflates to a gigabyte.
  qint64 held = 0;
  for (qsizetype at = 8; at + 8 <= size;) {
    const qint64 length = picturePngChunkLength(bytes, at);
    if (memcmp(bytes.constData() + at + 4, "IEND", 4) == 0) break;
    if (memcmp(bytes.constData() + at + 4, "IDAT", 4) == 0) held += std::min<qint64>(length, size - at - 8);
    if (length > size) break;
    at += 12 + qsizetype(length);
  }
  if (held < enough) return held;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return 0;
  static constexpr uInt kScratch = 32 * 1024;
  std::unique_ptr<Bytef[]> scratch(new Bytef[kScratch]);
  qint64 counted = 0, made = 0;
  qint64 blockIn = 0, blockOut = 0;  // of the block being inflated
  bool done = false;
  for (qsizetype at = 8; !done && at + 8 <= size;) {
    const qint64 length = picturePngChunkLength(bytes, at);
    const char* type = bytes.constData() + at + 4;
    if (memcmp(type, "IEND", 4) == 0) break;
    if (memcmp(type, "IDAT", 4) == 0) {
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData() + at + 8));
      stream.avail_in = uInt(std::min<qint64>(length, size - at - 8));
      while (stream.avail_in > 0) {
        const uInt in = stream.avail_in;
        stream.next_out = scratch.get();
        stream.avail_out = uInt(std::min<qint64>(kScratch, raw - made));
        const uInt out = stream.avail_out;
        const int result = inflate(&stream, Z_BLOCK);
        blockIn += in - stream.avail_in;
        blockOut += out - stream.avail_out;
        made += out - stream.avail_out;
        const bool ended = result == Z_STREAM_END || made >= raw || (result != Z_OK && result != Z_BUF_ERROR);
        if (ended || (stream.data_type & 128)) {
          if (blockOut > 0) counted += blockIn;
          blockIn = blockOut = 0;
        }
        if (ended || counted >= enough) {
          done = true;
          break;
        }
        if (result == Z_BUF_ERROR) break;  // wants more than this chunk holds
      }
    }
    if (length > size) break;
    at += 12 + qsizetype(length);
  }
  // A stream cut short: what arrived of its last block gave rows.
  if (!done && blockOut > 0) counted += blockIn;
  inflateEnd(&stream);
  return counted;
}

inline quint32 pictureLittleEndian32(const QByteArray& bytes, qsizetype at) {
  return quint32(uchar(bytes.at(at))) | (quint32(uchar(bytes.at(at + 1))) << 8) |
         (quint32(uchar(bytes.at(at + 2))) << 16) | (quint32(uchar(bytes.at(at + 3))) << 24);
}

// Bytes of the WebP chunks in `bytes` from `at` to `end` that hold a picture's coded pixels (lossy, lossless
// or alpha), looking into the first frame of an animation (the only one read) for its own.
inline qint64 pictureWebpPixelBytes(const QByteArray& bytes, qsizetype at, qsizetype end) {
  qint64 counted = 0;
  while (at + 8 <= end) {
    const qint64 length = pictureLittleEndian32(bytes, at);
    const char* type = bytes.constData() + at + 4;
    const qint64 held = std::min<qint64>(length, end - at - 8);
    if (memcmp(type, "VP8 ", 4) == 0 || memcmp(type, "VP8L", 4) == 0 || memcmp(type, "ALPH", 4) == 0) counted += held;
    if (memcmp(type, "ANMF", 4) == 0)
      // Its own header (where it stands, how long it shows), then the frame's chunks.
      return counted + pictureWebpPixelBytes(bytes, at + 8 + 16, at + 8 + qsizetype(held));
    if (length > end) break;
    at += 8 + qsizetype(length) + (length & 1);
  }
  return counted;
}

// Bytes of `bytes`, a picture of `format`, that its reader makes pixels of; what only describes the
// picture (comments, texts, a camera's notes, colour profiles, an application's data) and whatever follows
// its end are not, whatever their size: padding buys no pixels. Counting may stop once `enough` are found.
inline qint64 picturePixelBytes(const QByteArray& bytes, const QByteArray& format, qint64 enough) {
  if (format == "png") return picturePngPixelBytes(bytes, enough);
  if (format == "jpeg") return pictureJpegLayout(bytes).scanBytes;
  if (format == "gif") return pictureGifPixelBytes(bytes, enough);
  if (format == "webp" && bytes.size() >= 12)
    return pictureWebpPixelBytes(bytes, 12,
                                 std::min<qsizetype>(bytes.size(), 8 + qint64(pictureLittleEndian32(bytes, 4))));
  return 0;
}

// Chunk names whose data the PNG reader inflates or copies into the picture's texts while it reads the
// header, before any pixel: nothing here shows them, and a few kilobytes of them can inflate to gigabytes.
inline bool picturePngTextChunk(const char* type) {
  return memcmp(type, "tEXt", 4) == 0 || memcmp(type, "zTXt", 4) == 0 || memcmp(type, "iTXt", 4) == 0;
}

// Bytes of a colour profile a PNG may hold. The reader inflates the profile whole and parses it before any
// pixel, so a few kilobytes declaring megabytes cost a hundred times an ordinary picture of their size;
// profiles that encoders embed take a few hundred bytes to some tens of kilobytes.
inline constexpr quint32 kPictureMostProfileBytes = 64 * 1024;

// Whether a PNG's colour profile chunk (`data` of `length` bytes: a name, its end, the method, then the
// compressed profile) declares more than kPictureMostProfileBytes. Only the profile's first four bytes,
// its length, are inflated; a profile whose length cannot be read is of no use to the reader either.
inline bool picturePngProfileTooLarge(const char* data, qsizetype length) {
  const char* end = static_cast<const char*>(memchr(data, '\0', size_t(std::min<qsizetype>(length, 80))));
  if (!end) return true;
  const qsizetype start = end - data + 2;  // past the name's end and the method
  if (start >= length) return true;
  uchar declared[4] = {};
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return true;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + start));
  stream.avail_in = uInt(length - start);
  stream.next_out = declared;
  stream.avail_out = sizeof declared;
  while (stream.avail_out > 0) {
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK) break;
  }
  const bool read = stream.avail_out == 0;
  inflateEnd(&stream);
  if (!read) return true;
  const quint32 profile =
      (quint32(declared[0]) << 24) | (quint32(declared[1]) << 16) | (quint32(declared[2]) << 8) | quint32(declared[3]);
  return profile > kPictureMostProfileBytes;
}

// Whether a PNG chunk (its type at `chunk` + 4, then `length` bytes of data when `whole`) is cut out
// before any reader sees it.
inline bool picturePngChunkCut(const char* chunk, qsizetype length, bool whole) {
  if (picturePngTextChunk(chunk + 4)) return true;
  return whole && memcmp(chunk + 4, "iCCP", 4) == 0 && picturePngProfileTooLarge(chunk + 8, length);
}

}  // namespace picture_bytes_detail

// The format of `bytes` by their content: "png", "jpeg", "gif" or "webp"; else empty.
inline QByteArray pictureFormat(const QByteArray& bytes) {
  if (bytes.startsWith("\x89PNG\r\n\x1a\n")) return QByteArrayLiteral("png");
  if (bytes.startsWith("\xFF\xD8\xFF")) return QByteArrayLiteral("jpeg");
  if (bytes.startsWith("GIF87a") || bytes.startsWith("GIF89a")) return QByteArrayLiteral("gif");
  if (bytes.size() >= 12 && bytes.startsWith("RIFF") && bytes.mid(8, 4) == "WEBP") return QByteArrayLiteral("webp");
  return {};
}

// The bytes a reader may see: a PNG without its text chunks (which nothing here shows, and which its
// reader inflates however many there are) and without a colour profile larger than any encoder embeds
// (the reader inflates and parses it whole), every other picture as it is. A
// file cut short keeps what arrived after its last whole chunk.
inline QByteArray pictureReadableBytes(const QByteArray& bytes) {
  if (pictureFormat(bytes) != "png") return bytes;
  const qsizetype size = bytes.size();
  qsizetype at = 8;
  bool text = false;
  // Most pictures hold no chunk to cut: they are handed on without a copy.
  while (at + 8 <= size) {
    const qint64 length = (qint64(uchar(bytes.at(at))) << 24) | (uchar(bytes.at(at + 1)) << 16) |
                          (uchar(bytes.at(at + 2)) << 8) | uchar(bytes.at(at + 3));
    if (length > size) break;  // cut short: left to the reader, which shows what arrived
    if (picture_bytes_detail::picturePngChunkCut(bytes.constData() + at, length, at + 12 + length <= size)) text = true;
    if (qstrncmp(bytes.constData() + at + 4, "IEND", 4) == 0) break;
    at += 12 + length;
  }
  if (!text) return bytes;
  QByteArray kept;
  kept.reserve(size);
  kept.append(bytes.constData(), 8);
  at = 8;
  while (at + 8 <= size) {
    const qint64 length = (qint64(uchar(bytes.at(at))) << 24) | (uchar(bytes.at(at + 1)) << 16) |
                          (uchar(bytes.at(at + 2)) << 8) | uchar(bytes.at(at + 3));
    const qsizetype end = std::min<qsizetype>(size, at + 12 + length);
    if (!picture_bytes_detail::picturePngChunkCut(bytes.constData() + at, length, at + 12 + length <= size))
      kept.append(bytes.constData() + at, end - at);
    if (qstrncmp(bytes.constData() + at + 4, "IEND", 4) == 0) break;
    at = end;
  }
  if (at < size && at + 8 > size) kept.append(bytes.constData() + at, size - at);
  return kept;
}

// False for a picture whose reading would cost far more than an ordinary picture of its declared size: a
// JPEG of more scans than any encoder writes (the reader walks the whole picture once per scan, however
// few bytes the scan holds), a GIF whose frame lies outside the picture it declares (the reader decodes
// all of the frame before it cuts it to the picture).
inline bool pictureWorkBounded(const QByteArray& bytes, const QByteArray& format) {
  if (format == "jpeg") return picture_bytes_detail::pictureJpegLayout(bytes).bounded;
  if (format == "gif") return picture_bytes_detail::pictureGifFrameInside(bytes);
  return true;
}

// Pixels a JPEG may declare whatever its file size: a photograph of a 24-megapixel camera. Its reader
// decodes it smaller as it reads (down to an eighth each way), so what a thumbnail costs is a walk over its
// blocks, not its pixels.
inline constexpr qint64 kPictureAnyPhotoPixels = 6000LL * 4000;
// Beyond those, declared pixels a byte of a JPEG may stand for: a photograph holds a byte for a few pixels,
// a flat one still a byte for a block or two; a few kilobytes declaring tens of millions of pixels would
// have the reader walk blocks no byte describes.
inline constexpr qint64 kPicturePixelsPerJpegByte = 64;
// Pixels one decoded picture may hold: the toolkit's own allocation limit for a read (128 MiB by default)
// at four bytes a pixel. A read asked for more is refused by the reader, and the picture would not show.
inline constexpr qint64 kPictureMostPixels = 32LL * 1024 * 1024;
// Pixels a reader may produce whatever the file size: a full-HD screen's picture, however plain.
inline constexpr qint64 kPictureAnyScreenPixels = 2048LL * 1024;
// Beyond those, pixels a reader may produce for a byte of the file. Photographs hold a byte for a few
// pixels, screenshots for a few dozen, a nearly empty page about a hundred; a picture declaring more is
// flat colour that costs its reader as much as a photograph of its size (the PNG, GIF and WebP readers
// produce every declared pixel before anything smaller is made).
inline constexpr qint64 kPicturePixelsPerByte = 128;

// Four-byte pixels one pixel of a picture is read as: a PNG of sixteen bits a channel in colour (or grey
// with alpha) is read at eight bytes a pixel, every other picture at four or fewer.
inline int pictureReadWeight(const QByteArray& bytes, const QByteArray& format) {
  if (format != "png" || bytes.size() < 26) return 1;
  const uchar depth = uchar(bytes.at(24)), colour = uchar(bytes.at(25));
  return depth == 16 && colour != 0 ? 2 : 1;
}

// The largest size a reader is asked to produce for a picture of `format` declared `declared` in `bytes`,
// never more than one decoded picture may hold; empty when the picture is refused. What pays for pixels is
// the bytes its reader makes pixels of (picturePixelBytes), never the file's size.
// A picture whose declared pixels pass what its bytes can carry is refused, but for a JPEG read in one
// pass: its reader decodes smaller as it reads, and it is asked for the largest half, quarter or eighth of
// itself its bytes carry. Ask for this size or smaller (a JPEG; a part of it with the whole picture as the
// cut, so that the reader decodes at just that part), or for this size (any other: its reader produces it
// whole).
inline QSize pictureReadSize(const QByteArray& bytes, const QByteArray& format, QSize declared) {
  if (!declared.isValid() || declared.isEmpty()) return {};
  const qint64 pixels = qint64(declared.width()) * declared.height() * pictureReadWeight(bytes, format);
  // Bytes enough to pay for every declared pixel (none within a screen's worth): counting stops there.
  // Beyond what one picture may hold, none are counted: the picture is refused, or read smaller (a JPEG).
  const qint64 enough = pixels <= kPictureAnyScreenPixels || pixels > kPictureMostPixels
                            ? 0
                            : (pixels + kPicturePixelsPerByte - 1) / kPicturePixelsPerByte;
  const qint64 paying = picture_bytes_detail::picturePixelBytes(bytes, format, enough);
  const qint64 carried =
      std::min(kPictureMostPixels, std::max(kPictureAnyScreenPixels, paying * kPicturePixelsPerByte));
  if (pixels <= carried) return declared;
  if (format != "jpeg" || !picture_bytes_detail::pictureJpegLayout(bytes).onePass) return {};
  if (pixels > std::max(kPictureAnyPhotoPixels, paying * kPicturePixelsPerJpegByte)) return {};
  // A half, a quarter or an eighth, rounded down: asked for one of them (and for the whole picture cut to
  // itself), the reader produces just that.
  for (int part = 2; part <= 8; part *= 2) {
    const QSize scaled(std::max(1, declared.width() / part), std::max(1, declared.height() / part));
    if (qint64(scaled.width()) * scaled.height() <= carried) return scaled;
  }
  return {};
}

}  // namespace veko
