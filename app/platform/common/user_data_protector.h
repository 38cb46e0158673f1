#pragma once
// Seals small secrets for the current user of this computer: AES-256-GCM under a per-user 32-byte
// key. The key lives in the Secret Service when one answers, else in a key file readable only by the
// user. The caller's scope and context are bound in as additional authenticated data, so a sealed
// text opens only for the same scope and context it was sealed with.
//
// Sealed text: "veko-dpapi-v1:" + standard Base64 of (12-byte nonce || ciphertext || 16-byte tag).

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>
#include <stdexcept>

namespace veko::platform {

// Sealing or unsealing failed. The reason never holds key material or plaintext.
class ProtectorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct UserDataKeySource {
  // Secret Service entry of the key; empty service = do not ask the Secret Service.
  QString service = QStringLiteral("Veko");
  QString account = QStringLiteral("user-data-key-v1");
  // Key file used when the Secret Service cannot be reached; empty = defaultKeyFilePath().
  QString keyFilePath;
};

class UserDataProtector : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kPrefix = "veko-dpapi-v1:";
  enum class KeyOrigin { None, SecretService, KeyFile };

  explicit UserDataProtector(UserDataKeySource source = {}, QObject* parent = nullptr);
  ~UserDataProtector() override;

  // The length-prefixed binding of scope and context: "<bytes of scope>:" + scope + context (UTF-8).
  static QByteArray entropy(const QString& scope, const QString& context);
  static QString defaultKeyFilePath();

  QCoro::Task<QString> seal(QByteArray plaintext, QByteArray entropy);
  QCoro::Task<QByteArray> unseal(QString sealed, QByteArray entropy);

  // Where the key came from (None until the first seal or unseal loaded it).
  KeyOrigin keyOrigin() const { return _origin; }

 signals:
  void keyLoadEnded();

 private:
  QCoro::Task<void> ensureKey();
  QCoro::Task<void> loadKey();
  QString keyFilePath() const;

  UserDataKeySource _source;
  QByteArray _key;
  KeyOrigin _origin = KeyOrigin::None;
  bool _loading = false;
};

}  // namespace veko::platform
