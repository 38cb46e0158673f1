#pragma once
// Sealing of recovery backups under the user's recovery code.
//
// Format: key = HKDF-SHA256(ikm = the 32 bytes of the recovery code, salt = "veko-backup-v1",
// info = context, length 32); sealed = nonce (12 random bytes) || AES-256-GCM ciphertext || tag (16).
// The overhead is exactly 28 bytes. The recovery code is the 43-character unpadded URL-safe Base64 of
// 32 random bytes; a code of any other shape is refused rather than stretched.

#include <string>

#include "privacy-runtime/stream_aead.h"

namespace veko::privacy {

inline constexpr std::size_t kBackupOverhead = 12 + kTagSize;

// Decodes a recovery code; throws FormatError when it is not 43 URL-safe Base64 characters of 32 bytes.
Bytes recoveryCodeBytes(const std::string& code);

Bytes backupSeal(const std::string& code, const std::string& context, const Bytes& value);
// Throws AuthenticationError when the code, the context or the sealed bytes do not match.
Bytes backupOpen(const std::string& code, const std::string& context, const Bytes& sealed);

}  // namespace veko::privacy
