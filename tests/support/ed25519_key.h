#pragma once
// Ed25519 keys of the tests' own, straight on libcrypto: the relay and the tests sign and check
// signatures without going through the engine library, so a fault of the client's signing path cannot be
// hidden by the same fault on the checking side.

#include <QByteArray>
#include <QString>
#include <memory>

namespace veko::test {

class Ed25519Key {
 public:
  // A fresh random key.
  Ed25519Key();
  ~Ed25519Key();
  Ed25519Key(Ed25519Key&&) noexcept;
  Ed25519Key& operator=(Ed25519Key&&) noexcept;

  // The 32-byte public key as standard Base64 (44 characters).
  QString publicKey() const;
  // Base64 signature over the UTF-8 bytes of `text`.
  QString sign(const QString& text) const;

  // Whether `signature` (Base64) is a valid signature by `publicKey` (Base64) over the UTF-8 bytes of
  // `text`. Malformed keys or signatures are simply invalid.
  static bool verify(const QString& publicKey, const QString& text, const QString& signature);

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace veko::test
