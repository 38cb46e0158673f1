#include "tests/support/ed25519_key.h"

#include <openssl/evp.h>
#include <stdexcept>

namespace veko::test {

struct Ed25519Key::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

Ed25519Key::Ed25519Key() : _impl(std::make_unique<Impl>()) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (context == nullptr || EVP_PKEY_keygen_init(context) <= 0 || EVP_PKEY_keygen(context, &_impl->key) <= 0) {
    EVP_PKEY_CTX_free(context);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(context);
}

Ed25519Key::~Ed25519Key() = default;
Ed25519Key::Ed25519Key(Ed25519Key&&) noexcept = default;
Ed25519Key& Ed25519Key::operator=(Ed25519Key&&) noexcept = default;

QString Ed25519Key::publicKey() const {
  QByteArray raw(32, '\0');
  size_t size = 32;
  EVP_PKEY_get_raw_public_key(_impl->key, reinterpret_cast<unsigned char*>(raw.data()), &size);
  return QString::fromLatin1(raw.left(int(size)).toBase64());
}

QString Ed25519Key::sign(const QString& text) const {
  const QByteArray message = text.toUtf8();
  QByteArray signature(64, '\0');
  size_t size = 64;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestSignInit(context, nullptr, nullptr, nullptr, _impl->key) > 0 &&
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) > 0;
  EVP_MD_CTX_free(context);
  if (!ok) throw std::runtime_error("Ed25519 signing failed");
  return QString::fromLatin1(signature.toBase64());
}

bool Ed25519Key::verify(const QString& publicKey, const QString& text, const QString& signature) {
  const auto rawKey = QByteArray::fromBase64Encoding(publicKey.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  const auto rawSignature =
      QByteArray::fromBase64Encoding(signature.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!rawKey || !rawSignature || rawKey.decoded.size() != 32 || rawSignature.decoded.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(rawKey.decoded.constData()), 32);
  if (key == nullptr) return false;
  const QByteArray message = text.toUtf8();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) > 0 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(rawSignature.decoded.constData()), 64,
                       reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace veko::test
