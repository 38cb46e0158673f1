/*
 * Stores secrets in the Secret Service, with one sealed JSON file as the fallback and a plain map
 * as the in-memory variant. The keychain store runs a job per call and decides from its error
 * whether to turn to the fallback. The sealed store loads its file into a map once, changes the
 * map, then seals and rewrites the whole file. Calls can interleave wherever a coroutine waits, so
 * the sealed store numbers its saves to keep an older one from replacing a newer one.
 */
#include "app/platform/secure_storage.h"

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>
#include "app/platform/common/private_files.h"

namespace veko {

// ---- sealed file ----

SealedFileStore::SealedFileStore(QString filePath, SealFunction seal, SealFunction unseal)
    : _path(std::move(filePath)), _seal(std::move(seal)), _unseal(std::move(unseal)) {}

// Must be awaited before _values is used. A missing file gives an empty map, but a file that
// cannot be read, unsealed or parsed throws and leaves _values unset. The next call then tries
// again, and a write never replaces an unreadable file with a nearly empty one.
QCoro::Task<void> SealedFileStore::_ensureLoaded() {
  if (_values) co_return;
  QFile file(_path);
  QHash<QString, QString> loaded;
  if (file.exists()) {
    if (!file.open(QIODevice::ReadOnly)) throw SecureStorageError("secure store: cannot read the sealed file");
    const QByteArray sealed = file.readAll();
    file.close();
    QByteArray plain;
    try {
      plain = co_await _unseal(sealed);
    } catch (const std::exception&) {
      throw SecureStorageError("secure store: cannot unseal the sealed file");
    }
    const QJsonDocument doc = QJsonDocument::fromJson(plain);
    // Broken JSON yields a null document, so this one test rejects both a parse error and a top
    // level that is not an object.
    if (!doc.isObject()) throw SecureStorageError("secure store: the sealed file is damaged");
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
      // Entries that are not strings are skipped, and so are gone from the file after the next
      // save.
      if (it.value().isString()) loaded.insert(it.key(), it.value().toString());
    }
  }
  // A load that raced with another one keeps the first result (and every change made since).
  if (!_values) _values = std::move(loaded);
}

QCoro::Task<void> SealedFileStore::_save() {
  // The number and the snapshot are taken with no wait between them, so a higher number always
  // means a later state of the map.
  const quint64 version = ++_version;
  QJsonObject object;
  for (auto it = _values->cbegin(); it != _values->cend(); ++it) object.insert(it.key(), it.value());
  QByteArray sealed;
  try {
    sealed = co_await _seal(QJsonDocument(object).toJson(QJsonDocument::Compact));
  } catch (const std::exception&) {
    throw SecureStorageError("secure store: cannot seal the sealed file");
  }
  // Say saves 1 and 2 overlap and 2 is sealed first: it sets _writtenVersion to 2, and save 1 then
  // stops here because 1 <= 2. Nothing is lost, since snapshot 2 was taken from the map that
  // already held the first change.
  if (version <= _writtenVersion) co_return;  // a newer snapshot is already on disk
  platform::makePrivateFolder(QFileInfo(_path).absolutePath());
  // QSaveFile writes to a temporary file and renames it in commit(), so a failure leaves the
  // previous file whole.
  QSaveFile file(_path);
  if (!file.open(QIODevice::WriteOnly)) throw SecureStorageError("secure store: cannot write the sealed file");
  // Set before any byte is written, so the content does not sit in a file with wider permissions.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  file.write(sealed);
  // A failed write() is remembered by QSaveFile and makes commit() fail, so this check covers
  // both.
  if (!file.commit()) throw SecureStorageError("secure store: cannot write the sealed file");
  _writtenVersion = version;
}

QCoro::Task<std::optional<QString>> SealedFileStore::read(QString key) {
  co_await _ensureLoaded();
  auto it = _values->constFind(key);
  if (it == _values->constEnd()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> SealedFileStore::write(QString key, QString value) {
  co_await _ensureLoaded();
  // The map keeps the new value even if the save throws: later reads return it, and the next
  // successful save writes it out.
  _values->insert(key, value);
  co_await _save();
}

QCoro::Task<void> SealedFileStore::remove(QString key) {
  co_await _ensureLoaded();
  if (!_values->remove(key)) co_return;
  co_await _save();
}

// ---- Secret Service ----

namespace {

// Errors outside this list, such as a denied access, are real refusals and are thrown to the
// caller instead of leading to the fallback.
bool noSecretService(QKeychain::Error error) {
  return error == QKeychain::NoBackendAvailable || error == QKeychain::NotImplemented || error == QKeychain::OtherError;
}

// Runs one job to its end and hands back its error (and, for a read, its text). The job is owned here
// rather than auto-deleted, so its result can be read after the signal; the connection is made before
// start() in case a backend finishes at once.
QCoro::Task<QKeychain::Error> runJob(QKeychain::Job* rawJob, QString* text = nullptr) {
  // Deletion is deferred to the event loop because this coroutine may resume from inside the job's
  // own finished signal.
  std::unique_ptr<QKeychain::Job, void (*)(QKeychain::Job*)> job(rawJob, [](QKeychain::Job* j) { j->deleteLater(); });
  job->setAutoDelete(false);
  bool finished = false;
  QObject::connect(job.get(), &QKeychain::Job::finished, job.get(), [&finished] { finished = true; });
  job->start();
  // Waiting for a signal that has already fired would never resume, hence the flag.
  if (!finished) co_await qCoro(job.get(), &QKeychain::Job::finished);
  if (text) {
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job.get())) *text = read->textData();
  }
  co_return job->error();
}

}  // namespace

KeychainSecureStore::KeychainSecureStore(QString service, std::shared_ptr<SecureStore> fallback)
    : _service(std::move(service)), _fallback(std::move(fallback)) {}

QCoro::Task<std::optional<QString>> KeychainSecureStore::read(QString key) {
  auto* job = new QKeychain::ReadPasswordJob(_service);
  job->setKey(key);
  QString text;
  const QKeychain::Error error = co_await runJob(job, &text);
  if (error == QKeychain::NoError) co_return text;
  if (error == QKeychain::EntryNotFound) {
    // A value written while no Secret Service answered may still sit in the sealed file.
    if (_fallback) co_return co_await _fallback->read(key);
    co_return std::nullopt;
  }
  if (noSecretService(error) && _fallback) co_return co_await _fallback->read(key);
  throw SecureStorageError("secure store: the Secret Service refused the read");
}

QCoro::Task<void> KeychainSecureStore::write(QString key, QString value) {
  auto* job = new QKeychain::WritePasswordJob(_service);
  job->setKey(key);
  job->setTextData(value);
  const QKeychain::Error error = co_await runJob(job);
  if (error == QKeychain::NoError) {
    if (_fallback) co_await _fallback->remove(key);  // never leave an older copy behind
    co_return;
  }
  if (noSecretService(error) && _fallback) {
    co_await _fallback->write(key, value);
    co_return;
  }
  throw SecureStorageError("secure store: the Secret Service refused the write");
}

QCoro::Task<void> KeychainSecureStore::remove(QString key) {
  auto* job = new QKeychain::DeletePasswordJob(_service);
  job->setKey(key);
  const QKeychain::Error error = co_await runJob(job);
  // The sealed copy goes before the service's error is judged. If it stayed, a later read that
  // finds no entry in the service would bring the removed value back from the file.
  if (_fallback) co_await _fallback->remove(key);
  if (error == QKeychain::NoError || error == QKeychain::EntryNotFound || noSecretService(error)) co_return;
  throw SecureStorageError("secure store: the Secret Service refused the removal");
}

// Touches neither the file nor the Secret Service; the first operation on the store does that.
std::shared_ptr<SecureStore> KeychainSecureStore::createDefault(SealFunction seal, SealFunction unseal) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  auto fallback = std::make_shared<SealedFileStore>(dir + QStringLiteral("/secure_store.sealed"), std::move(seal),
                                                    std::move(unseal));
  return std::make_shared<KeychainSecureStore>(QStringLiteral("veko"), std::move(fallback));
}

// ---- memory ----

QCoro::Task<std::optional<QString>> MemorySecureStore::read(QString key) {
  // The exception is held in the task and reaches the caller when the task is awaited.
  if (failing) throw SecureStorageError("secure store: unavailable");
  auto it = values.constFind(key);
  if (it == values.constEnd()) co_return std::nullopt;
  co_return *it;
}

QCoro::Task<void> MemorySecureStore::write(QString key, QString value) {
  if (failing) throw SecureStorageError("secure store: unavailable");
  values.insert(key, value);
  co_return;
}

QCoro::Task<void> MemorySecureStore::remove(QString key) {
  if (failing) throw SecureStorageError("secure store: unavailable");
  values.remove(key);
  co_return;
}

}  // namespace veko
