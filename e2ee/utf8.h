#pragma once
#include <string>
#include <string_view>

namespace veko::e2ee {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view text);

// Keeps valid sequences and puts U+FFFD in place of each invalid one, for texts the engine must
// show even when a peer wrote bytes that are not text.
std::string utf8Lossy(std::string_view bytes);

}  // namespace veko::e2ee
