/*
 * Writes and reads big-endian integers and length-prefixed byte strings. Writer appends to a
 * buffer it owns, while Reader moves a position through a span it does not own, so the input must
 * outlive the reader. A read checks the remaining length first and advances the position only
 * afterwards. Vector lengths pass through read_varint_header, which accepts just the shortest form
 * that Writer::varint produces.
 */
#include "e2ee/mls/codec.h"

namespace veko::mls {

void Writer::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
}

void Writer::u64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
}

// 63 is the last value to fit one byte; 64 is written as 0x40 0x40, and 16384 as 0x80 0x00 0x40
// 0x00.
void Writer::varint(uint64_t v) {
  if (v < 0x40) {
    u8(static_cast<uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(static_cast<uint32_t>(0x80000000u | v));
  } else {
    throw EncodeError("vector longer than 2^30 - 1 bytes");
  }
}

void Reader::need(size_t n, const char* what) const {
  // Comparing with remaining(), rather than adding n to the position, cannot overflow for a huge
  // n.
  if (n > remaining()) throw DecodeError(std::string("short buffer reading ") + what);
}

uint8_t Reader::u8() {
  need(1, "uint8");
  return data_[pos_++];
}

uint16_t Reader::u16() {
  need(2, "uint16");
  uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

uint32_t Reader::u32() {
  need(4, "uint32");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

uint64_t Reader::u64() {
  need(8, "uint64");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

VarintHeader read_varint_header(std::span<const uint8_t> data) {
  if (data.empty()) throw DecodeError("short buffer reading vector length");
  const uint8_t prefix = data[0] >> 6;
  if (prefix == 3) throw DecodeError("invalid vector length prefix");
  // Prefix 0, 1 or 2 gives 1, 2 or 4 bytes: 0x41 0x2c has prefix 1 and yields 0x012c, which is
  // 300.
  const size_t size = size_t{1} << prefix;
  if (data.size() < size) throw DecodeError("short buffer reading vector length");
  uint64_t v = data[0] & 0x3f;
  for (size_t i = 1; i < size; ++i) v = (v << 8) | data[i];
  // The shortest form is required so that every value has exactly one encoding.
  if ((size == 2 && v < 0x40) || (size == 4 && v < 0x4000)) throw DecodeError("non-minimal vector length");
  return {v, size};
}

uint64_t Reader::varint() {
  VarintHeader h = read_varint_header(data_.subspan(pos_));
  pos_ += h.size;
  return h.value;
}

Bytes Reader::raw(size_t n) {
  need(n, "bytes");
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

Bytes Reader::opaque() {
  const uint64_t n = varint();
  need(n, "vector body");
  // The varint is at most 2^30 - 1, so the narrowing loses nothing.
  return raw(static_cast<size_t>(n));
}

Reader Reader::sub_reader() {
  const uint64_t n = varint();
  need(n, "vector body");
  // The inner reader views the same bytes without a copy; this reader then skips the whole body,
  // however much the inner one consumes.
  Reader inner(data_.subspan(pos_, static_cast<size_t>(n)));
  pos_ += static_cast<size_t>(n);
  return inner;
}

void Reader::expect_end(const char* what) const {
  if (!empty()) throw DecodeError(std::string("trailing bytes after ") + what);
}

bool read_presence(Reader& r) {
  const uint8_t p = r.u8();
  if (p > 1) throw DecodeError("invalid optional presence octet");
  return p == 1;
}

}  // namespace veko::mls
