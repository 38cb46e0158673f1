#pragma once
// Secure key-value storage for tokens, saved logins and provider keys. The real store is the Secret
// Service (through qtkeychain); when no Secret Service answers, values go to one file in the data
// folder whose whole content is sealed by the user data protector. Tests use MemorySecureStore.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace veko {

// Raised when the store cannot be read or written. Never carries a stored value.
class SecureStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // The value stored under `key`, or none when nothing is stored.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Removing a missing key is no failure.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// Seals and unseals the fallback file's bytes; the user data protector supplies both.
using SealFunction = std::function<QCoro::Task<QByteArray>(QByteArray)>;

// One mode-0600 file holding every value, sealed as a whole and rewritten atomically.
class SealedFileStore final : public SecureStore {
 public:
  SealedFileStore(QString filePath, SealFunction seal, SealFunction unseal);
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

 private:
  QCoro::Task<void> _ensureLoaded();
  QCoro::Task<void> _save();

  QString _path;
  SealFunction _seal;
  SealFunction _unseal;
  // The file's content once read; every change goes here first, then the whole map is sealed and
  // written. A save whose sealing finishes after a newer save's is dropped, so the file never goes back.
  std::optional<QHash<QString, QString>> _values;
  quint64 _version = 0;
  quint64 _writtenVersion = 0;
};

// The Secret Service under one service name, falling back to `fallback` when no Secret Service
// answers (qtkeychain reports that as NoBackendAvailable or OtherError and never falls back itself).
class KeychainSecureStore final : public SecureStore {
 public:
  KeychainSecureStore(QString service, std::shared_ptr<SecureStore> fallback);
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  // The default store of the application: service "veko", fallback file beside the app data.
  static std::shared_ptr<SecureStore> createDefault(SealFunction seal, SealFunction unseal);

 private:
  QString _service;
  std::shared_ptr<SecureStore> _fallback;
};

// In-memory store for tests; `failing` makes every operation throw.
class MemorySecureStore final : public SecureStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  QHash<QString, QString> values;
  bool failing = false;
};

}  // namespace veko
