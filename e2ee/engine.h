#pragma once
#include <string>
#include <string_view>

namespace veko::e2ee {

// Runs one request (the text up to its NUL) and returns the reply envelope as compact JSON.
// Never throws: every failure becomes an error envelope.
std::string execute(std::string_view request);

}  // namespace veko::e2ee
