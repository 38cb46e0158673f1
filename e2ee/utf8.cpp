#include "e2ee/utf8.h"

#include <cstdint>
#include <cstring>

namespace veko::e2ee {

namespace {

// Length of the valid sequence starting at text[i], or 0 when none starts there. For an invalid
// sequence, `skip` receives the length of its maximal prefix of a valid sequence (at least 1), so
// a lossy decode replaces each maximal invalid subpart with one U+FFFD.
std::size_t sequenceAt(std::string_view text, std::size_t i, std::size_t& skip) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    const unsigned char t = b(i + k);
    const unsigned char low = (k == 1) ? lo : 0x80;
    const unsigned char high = (k == 1) ? hi : 0xBF;
    if (t < low || t > high) return 0;
    skip = k + 1;
  }
  return need + 1;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of ASCII, eight bytes at a time: requests are mostly Base64.
    std::uint64_t word;
    while (i + 8 <= text.size() && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ull) == 0))
      i += 8;
    if (i >= text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t skip = 0;
    const std::size_t n = sequenceAt(text, i, skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t skip = 0;
    const std::size_t n = sequenceAt(bytes, i, skip);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += skip;
    }
  }
  return out;
}

}  // namespace veko::e2ee
