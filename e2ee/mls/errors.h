#pragma once

#include <stdexcept>
#include <string>

namespace veko::mls {

// A message, tree or key package that decodes but breaks a rule of the protocol (bad signature,
// wrong epoch, invalid tree, ...). Decoding failures are DecodeError, libcrypto misuse CryptoError.
class ProtocolError : public std::runtime_error {
 public:
  explicit ProtocolError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace veko::mls
