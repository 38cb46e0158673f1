#include "app/platform/common/user_data_protector.h"

#include <qt6keychain/keychain.h>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStandardPaths>
#include "app/platform/common/private_files.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace veko::platform {

Q_LOGGING_CATEGORY(lcProtector, "veko.protector")

namespace {

constexpr int kKeyBytes = 32;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

void cleanse(QByteArray& bytes) {
  if (bytes.isEmpty()) return;
  OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
  bytes.clear();
}

QString systemError(const char* what) {
  return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(errno)));
}

// Fetched once: the implicit fetch behind EVP_aes_256_gcm() looks the algorithm up again on every init,
// which cost more than sealing a short message.
const EVP_CIPHER* aesGcm() {
  static const EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched ? fetched : EVP_aes_256_gcm();
}

// One context per thread, reset (which also wipes the key schedule) after every use.
struct CipherContext {
  EVP_CIPHER_CTX* ctx;
  CipherContext() : ctx(held()) {}
  ~CipherContext() {
    if (ctx) EVP_CIPHER_CTX_reset(ctx);
  }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

 private:
  static EVP_CIPHER_CTX* held() {
    thread_local std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                                         &EVP_CIPHER_CTX_free);
    return context.get();
  }
};

// Output laid out as nonce || ciphertext || tag.
QByteArray gcmSeal(const QByteArray& key, const QByteArray& plaintext, const QByteArray& aad) {
  QByteArray out(kNonceBytes + plaintext.size() + kTagBytes, Qt::Uninitialized);
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(base, kNonceBytes) != 1) throw ProtectorError("no randomness for the nonce");
  CipherContext c;
  int len = 0;
  bool ok = c.ctx != nullptr &&
            EVP_EncryptInit_ex(c.ctx, aesGcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                               base) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                              int(aad.size())) == 1;
  // EVP lengths are int: feed the plaintext in pieces so large values stay in range.
  qsizetype done = 0;
  while (ok && done < plaintext.size()) {
    const int piece = int(std::min<qsizetype>(plaintext.size() - done, 1 << 24));
    ok = EVP_EncryptUpdate(c.ctx, base + kNonceBytes + done, &len,
                           reinterpret_cast<const unsigned char*>(plaintext.constData()) + done, piece) == 1 &&
         len == piece;
    done += piece;
  }
  ok = ok && EVP_EncryptFinal_ex(c.ctx, base + kNonceBytes + done, &len) == 1 && len == 0 &&
       EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, base + kNonceBytes + done) == 1;
  if (!ok) {
    cleanse(out);
    throw ProtectorError("sealing failed");
  }
  return out;
}

QByteArray gcmOpen(const QByteArray& key, const QByteArray& blob, const QByteArray& aad) {
  if (blob.size() < kNonceBytes + kTagBytes) throw ProtectorError("sealed data too short");
  const auto* base = reinterpret_cast<const unsigned char*>(blob.constData());
  const qsizetype cipherBytes = blob.size() - kNonceBytes - kTagBytes;
  QByteArray out(cipherBytes, Qt::Uninitialized);
  auto* plain = reinterpret_cast<unsigned char*>(out.data());
  CipherContext c;
  int len = 0;
  bool ok = c.ctx != nullptr &&
            EVP_DecryptInit_ex(c.ctx, aesGcm(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                               base) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.constData()),
                              int(aad.size())) == 1;
  qsizetype done = 0;
  while (ok && done < cipherBytes) {
    const int piece = int(std::min<qsizetype>(cipherBytes - done, 1 << 24));
    ok = EVP_DecryptUpdate(c.ctx, plain + done, &len, base + kNonceBytes + done, piece) == 1 && len == piece;
    done += piece;
  }
  QByteArray tag = blob.right(kTagBytes);
  ok = ok && EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(c.ctx, plain + done, &len) == 1;
  if (!ok) {
    cleanse(out);
    throw ProtectorError("sealed data does not verify");
  }
  return out;
}

// Reads a key file: a regular file (never followed through a link) of exactly 32 bytes.
std::optional<QByteArray> readKeyFile(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw ProtectorError(systemError("key file cannot be opened").toStdString());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // A key another user owns or may read is no secret of this user's: it is refused, and kept.
    ::close(fd);
    throw ProtectorError("key file is not private to this user");
  }
  QByteArray key(kKeyBytes, '\0');
  bool ok = S_ISREG(st.st_mode) && st.st_size == kKeyBytes;
  qsizetype got = 0;
  while (ok && got < kKeyBytes) {
    const ssize_t n = ::read(fd, key.data() + got, size_t(kKeyBytes - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      got += n;
  }
  ::close(fd);
  if (!ok) {
    cleanse(key);
    throw ProtectorError("key file is not a 32-byte regular file");
  }
  return key;
}

// Creates the key file with a new key, or reads the one another process created first. The key is
// written to a private temporary file and linked into place, so a reader never sees half a key.
QByteArray createKeyFile(const QString& path) {
  const QFileInfo info(path);
  const QString dir = info.absolutePath();
  if (!makePrivateFolder(dir)) throw ProtectorError("key folder cannot be created");
  QByteArray key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyBytes) != 1) {
    throw ProtectorError("no randomness for the key");
  }
  QByteArray temp = QFile::encodeName(dir + QStringLiteral("/.user-data-key-XXXXXX"));
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    cleanse(key);
    throw ProtectorError(systemError("key file cannot be created").toStdString());
  }
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
  qsizetype put = 0;
  while (ok && put < kKeyBytes) {
    const ssize_t n = ::write(fd, key.constData() + put, size_t(kKeyBytes - put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      put += n;
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const QByteArray target = QFile::encodeName(path);
  const bool linked = ok && ::link(temp.constData(), target.constData()) == 0;
  const int linkErrno = errno;
  ::unlink(temp.constData());
  if (linked) return key;
  cleanse(key);
  if (ok && linkErrno == EEXIST) {
    if (auto existing = readKeyFile(path)) return *existing;
  }
  throw ProtectorError("key file cannot be written");
}

// The marker beside the key file that says the key lives in the Secret Service. It holds no secret;
// it tells a start on which the Secret Service does not answer not to make a second key.
QString keyringMarkerPath(const QString& keyFile) {
  return keyFile.isEmpty() ? QString() : keyFile + QStringLiteral(".in-keyring");
}

void markKeyInKeyring(const QString& keyFile) {
  const QString marker = keyringMarkerPath(keyFile);
  if (marker.isEmpty() || QFileInfo::exists(marker)) return;
  makePrivateFolder(QFileInfo(marker).absolutePath());
  const int fd =
      ::open(QFile::encodeName(marker).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    qCWarning(lcProtector) << "cannot note that the user data key lives in the Secret Service";
    return;
  }
  ::close(fd);
}

struct KeychainResult {
  QKeychain::Error error = QKeychain::OtherError;
  QByteArray data;
  QString reason;
};

QCoro::Task<KeychainResult> readSecret(const QString& service, const QString& account) {
  std::unique_ptr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(service));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(account);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  co_return KeychainResult{job->error(), job->binaryData(), job->errorString()};
}

QCoro::Task<KeychainResult> writeSecret(const QString& service, const QString& account, const QByteArray& data) {
  std::unique_ptr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(service));
  job->setAutoDelete(false);
  job->setInsecureFallback(false);
  job->setKey(account);
  job->setBinaryData(data);
  job->start();
  co_await qCoro(job.get(), &QKeychain::Job::finished);
  co_return KeychainResult{job->error(), {}, job->errorString()};
}

}  // namespace

UserDataProtector::UserDataProtector(UserDataKeySource source, QObject* parent)
    : QObject(parent), _source(std::move(source)) {}

UserDataProtector::~UserDataProtector() { cleanse(_key); }

QByteArray UserDataProtector::entropy(const QString& scope, const QString& context) {
  const QByteArray s = scope.toUtf8();
  return QByteArray::number(s.size()) + ':' + s + context.toUtf8();
}

QString UserDataProtector::defaultKeyFilePath() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) return {};
  return base + QStringLiteral("/user-data.key");
}

QString UserDataProtector::keyFilePath() const {
  return _source.keyFilePath.isEmpty() ? defaultKeyFilePath() : _source.keyFilePath;
}

QCoro::Task<void> UserDataProtector::ensureKey() {
  // One load at a time; callers arriving meanwhile wait for it and then use its result.
  while (_loading) co_await qCoro(this, &UserDataProtector::keyLoadEnded);
  if (!_key.isEmpty()) co_return;
  _loading = true;
  try {
    co_await loadKey();
  } catch (...) {
    _loading = false;
    emit keyLoadEnded();
    throw;
  }
  _loading = false;
  emit keyLoadEnded();
}

QCoro::Task<void> UserDataProtector::loadKey() {
  const QString filePath = keyFilePath();
  if (!_source.service.isEmpty()) {
    KeychainResult read = co_await readSecret(_source.service, _source.account);
    if (read.error == QKeychain::NoError) {
      if (read.data.size() != kKeyBytes) {
        // Never replace it: data sealed under the stored key would be lost for good.
        cleanse(read.data);
        throw ProtectorError("the stored user data key is malformed");
      }
      _key = read.data;
      _origin = KeyOrigin::SecretService;
      markKeyInKeyring(filePath);
      co_return;
    }
    // A key file from a run without a Secret Service stays the key: its sealed data must open.
    if (!filePath.isEmpty()) {
      if (auto existing = readKeyFile(filePath)) {
        _key = *existing;
        _origin = KeyOrigin::KeyFile;
        co_return;
      }
    }
    if (read.error != QKeychain::EntryNotFound) {
      // No answer, a locked keyring, a refusal: the key may well be in there. A second key made now
      // would split the data in two, so this start seals and opens nothing instead.
      if (QFileInfo::exists(keyringMarkerPath(filePath))) {
        qCWarning(lcProtector) << "the Secret Service holding the user data key does not answer:" << read.reason;
        throw ProtectorError("the Secret Service that holds the user data key does not answer");
      }
      // The library's own insecure fallback never takes over here (it does not on Linux), and the key
      // has never been in the Secret Service: the key file is the key.
      qCInfo(lcProtector) << "no Secret Service for the user data key; using the key file:" << read.reason;
    } else {
      // Neither place holds a key, and the Secret Service said so: a new one is made.
      QByteArray fresh(kKeyBytes, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1) {
        throw ProtectorError("no randomness for the key");
      }
      const KeychainResult written = co_await writeSecret(_source.service, _source.account, fresh);
      if (written.error == QKeychain::NoError) {
        _key = fresh;
        _origin = KeyOrigin::SecretService;
        markKeyInKeyring(filePath);
        co_return;
      }
      cleanse(fresh);
      qCWarning(lcProtector) << "Secret Service refused the user data key; using the key file:" << written.reason;
    }
  }
  if (filePath.isEmpty()) throw ProtectorError("no folder for the key file");
  if (auto existing = readKeyFile(filePath)) {
    _key = *existing;
  } else {
    _key = createKeyFile(filePath);
  }
  _origin = KeyOrigin::KeyFile;
}

QCoro::Task<QString> UserDataProtector::seal(QByteArray plaintext, QByteArray entropy) {
  try {
    co_await ensureKey();
  } catch (...) {
    cleanse(plaintext);
    throw;
  }
  QByteArray blob;
  try {
    blob = gcmSeal(_key, plaintext, entropy);
  } catch (...) {
    cleanse(plaintext);
    throw;
  }
  cleanse(plaintext);
  co_return QLatin1String(kPrefix) + QString::fromLatin1(blob.toBase64());
}

QCoro::Task<QByteArray> UserDataProtector::unseal(QString sealed, QByteArray entropy) {
  const QLatin1String prefix(kPrefix);
  if (!sealed.startsWith(prefix)) throw ProtectorError("not a sealed text");
  const auto decoded =
      QByteArray::fromBase64Encoding(sealed.mid(prefix.size()).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (decoded.decodingStatus != QByteArray::Base64DecodingStatus::Ok) throw ProtectorError("sealed text is not Base64");
  co_await ensureKey();
  co_return gcmOpen(_key, decoded.decoded, entropy);
}

}  // namespace veko::platform
