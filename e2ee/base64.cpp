/*
 * Converts between bytes and base64 text, with the decoding table derived from the encoding
 * alphabet at compile time so the two cannot disagree. Encoding writes straight into the caller's
 * string, three bytes to four characters; decoding shifts six bits per character through an
 * accumulator and wipes its partial output before refusing a text.
 */
#include "e2ee/base64.h"

#include <array>

#include "e2ee/mls/bytes.h"

namespace veko::e2ee {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeReverse() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of "A", so bytes outside the alphabet need a mark of their own.
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kReverse = makeReverse();

}  // namespace

void base64Append(std::string& out, const std::uint8_t* data, std::size_t size) {
  const std::size_t at = out.size();
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The resize may move
  // the buffer, so the write pointer is taken after it.
  out.resize(at + (size + 2) / 3 * 4);
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  const std::size_t rest = size - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
  }
}

std::string base64Encode(const std::uint8_t* data, std::size_t size) {
  std::string out;
  base64Append(out, data, size);
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so size() - 2 stays in range.
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  // An upper bound on the output, so push_back never reallocates and leaves decoded bytes in a
  // freed buffer.
  out.reserve(text.size() / 4 * 3);
  const std::size_t body = text.size() - padding;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    const std::int8_t v = kReverse[static_cast<unsigned char>(text[i])];
    if (v < 0) {  // also catches "=" inside the text
      mls::secure_zero(out.data(), out.size());
      return std::nullopt;
    }
    // Bits already written out stay in acc and fall off the top; only the low `bits` bits are
    // pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits (2 with one "=", 4 with "==") must be zero for the text to be the canonical one.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // "QQ==" leaves 0000 and decodes to 65; "QR==" leaves 0001 and is refused.
    mls::secure_zero(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

}  // namespace veko::e2ee
