/*
 * Turns an error code into its fixed text through one switch. The returned views point at string
 * literals, so they stay valid for the whole run and nothing is allocated.
 */
#include "e2ee/errors.h"

namespace veko::e2ee {

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a code added to Error without a text here.
std::string_view errorText(Error error) {
  switch (error) {
    case Error::InvalidRequest:
      return "invalid_request";
    case Error::InvalidEncoding:
      return "invalid_encoding";
    case Error::MissingState:
      return "missing_state";
    case Error::InvalidState:
      return "invalid_state";
    case Error::StorageFailed:
      return "storage_failed";
    case Error::CryptoFailed:
      return "crypto_failed";
    case Error::InvalidIdentity:
      return "invalid_identity";
    case Error::UnsupportedAlgorithm:
      return "unsupported_algorithm";
    case Error::GroupExists:
      return "group_exists";
    case Error::MissingGroup:
      return "missing_group";
    case Error::InvalidGroup:
      return "invalid_group";
    case Error::WrongGroup:
      return "wrong_group";
    case Error::UnsupportedOperation:
      return "unsupported_operation";
    case Error::InvalidMessage:
      return "invalid_message";
    case Error::AuthenticationFailed:
      return "authentication_failed";
    case Error::CommitFailed:
      return "commit_failed";
    case Error::EncodingFailed:
      return "encoding_failed";
    case Error::EncryptFailed:
      return "encrypt_failed";
    case Error::MessageTooLarge:
      return "message_too_large";
    case Error::WrongMessage:
      return "wrong_message";
    case Error::UnsupportedMessage:
      return "unsupported_message";
    case Error::UnauthorizedCommit:
      return "unauthorized_commit";
    case Error::UntrustedMembers:
      return "untrusted_members";
    case Error::PublishedGroup:
      return "published_group";
    case Error::InvalidPackage:
      return "invalid_package";
  }
  // Reached only by a value outside the enumerators, such as a cast integer. Without it the
  // function would run off its end, which is undefined behaviour.
  return "storage_failed";
}

}  // namespace veko::e2ee
