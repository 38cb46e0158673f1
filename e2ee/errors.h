#pragma once
#include <string_view>

namespace veko::e2ee {

// Every failure a caller can see. The reply carries the code's text and nothing else, so callers
// can match on it; the texts are part of the interface and must never change.
enum class Error {
  InvalidRequest,
  InvalidEncoding,
  MissingState,
  InvalidState,
  StorageFailed,
  CryptoFailed,
  InvalidIdentity,
  UnsupportedAlgorithm,
  GroupExists,
  MissingGroup,
  InvalidGroup,
  WrongGroup,
  UnsupportedOperation,
  InvalidMessage,
  AuthenticationFailed,
  CommitFailed,
  EncodingFailed,
  EncryptFailed,
  MessageTooLarge,
  WrongMessage,
  UnsupportedMessage,
  UnauthorizedCommit,
  UntrustedMembers,
  PublishedGroup,
  InvalidPackage,
};

std::string_view errorText(Error error);

// Thrown inside a call and turned into the failure envelope at the top; nothing else escapes.
struct EngineError {
  Error code;
};

[[noreturn]] inline void fail(Error code) { throw EngineError{code}; }

}  // namespace veko::e2ee
