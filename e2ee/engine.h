#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace veko::e2ee {

// Runs one request (the text up to its NUL) and returns the reply envelope as compact JSON.
// Never throws: every failure becomes an error envelope.
std::string execute(std::string_view request);

// The same, writing the reply into the buffer that `allocate` returns for its size (the reply's
// length; the caller adds room for a terminator if it wants one). A large state is copied once, from
// where it was written straight into the caller's buffer. `allocate` may return null (no memory):
// nothing is written then.
void executeInto(std::string_view request, const std::function<char*(std::size_t)>& allocate);

}  // namespace veko::e2ee
