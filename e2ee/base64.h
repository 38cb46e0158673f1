#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veko::e2ee {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet with "=" padding.
std::string base64Encode(const std::uint8_t* data, std::size_t size);
// Appends the encoding to `out`; out's capacity is the caller's concern (a reallocation leaves the
// old buffer unwiped).
void base64Append(std::string& out, const std::uint8_t* data, std::size_t size);
inline std::string base64Encode(const Bytes& bytes) { return base64Encode(bytes.data(), bytes.size()); }

// Accepts only the one canonical text of each byte string: full padding, no characters outside the
// alphabet, no whitespace, and zero bits after the last byte. Two texts for the same bytes would let
// a peer's key compare unequal as text while being the same key.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace veko::e2ee
