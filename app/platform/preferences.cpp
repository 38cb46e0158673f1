/*
 * Keeps small settings as text in one INI file through QSettings. The constructor prepares a
 * private folder and file before QSettings opens it. Getters and setters turn the key into its
 * escaped form with _fileKey first, and the setters and remove end in sync, so a change has
 * reached the file, or has thrown, by the time the call returns.
 */
#include "app/platform/preferences.h"

#include "app/platform/common/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QUrl>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veko {

Preferences::Preferences(const QString& filePath) {
  // Lock flags, the push scope and account scopes are the user's alone. The file exists, private, before
  // the settings write it: their writes keep the mode of the file they replace.
  platform::makePrivateFolder(QFileInfo(filePath).absolutePath());
  // There is no O_TRUNC, so existing settings survive. The mode given here applies only when the
  // file is created; the call after it narrows one that was already there.
  const int fd =
      ::open(QFile::encodeName(filePath).constData(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) ::close(fd);
  platform::narrowToPrivateFile(filePath);
  _settings = std::make_unique<QSettings>(filePath, QSettings::IniFormat);
  // QSettings does not throw on an unreadable or malformed file; it only records a status, which
  // has to be asked for.
  if (_settings->status() != QSettings::NoError) {
    throw std::runtime_error("preferences: cannot read " + filePath.toStdString());
  }
}

Preferences::~Preferences() = default;

QString Preferences::defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/veko/preferences.ini");
}

std::shared_ptr<Preferences> Preferences::shared() {
  static std::shared_ptr<Preferences> store;
  // If the constructor throws, the pointer stays null and the next call tries again.
  if (!store) store = std::make_shared<Preferences>(defaultPath());
  return store;
}

// For example, "veko_a/b" becomes "veko_a%2Fb". A "%" is escaped too, as "%25", so a key that
// already holds "%2F" stays distinct from one that holds "/".
QString Preferences::_fileKey(const QString& key) {
  if (!key.startsWith(QLatin1String("veko_"))) throw std::invalid_argument("preferences: key must begin veko_");
  // Percent-escape everything but a plain identifier alphabet, so no key can reach into another.
  return QString::fromLatin1(QUrl::toPercentEncoding(key, QByteArrayLiteral("_-.")));
}

bool Preferences::contains(const QString& key) const { return _settings->contains(_fileKey(key)); }

std::optional<QString> Preferences::string(const QString& key) const {
  const QVariant v = _settings->value(_fileKey(key));
  if (!v.isValid()) return std::nullopt;
  return v.toString();
}

std::optional<bool> Preferences::boolean(const QString& key) const {
  const QVariant v = _settings->value(_fileKey(key));
  if (!v.isValid()) return std::nullopt;
  // Only the exact texts that setBool writes count; "1" or "True" reads as none, just like a
  // missing key.
  const QString text = v.toString();
  if (text == QLatin1String("true")) return true;
  if (text == QLatin1String("false")) return false;
  return std::nullopt;
}

std::optional<qint64> Preferences::integer(const QString& key) const {
  const QVariant v = _settings->value(_fileKey(key));
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  // The whole text must be a decimal number that fits 64 bits: "12" gives 12, while "12.5" or an
  // overflowing number gives none.
  const qint64 n = v.toString().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return n;
}

void Preferences::setString(const QString& key, const QString& value) {
  _settings->setValue(_fileKey(key), value);
  sync();
}

void Preferences::setBool(const QString& key, bool value) {
  _settings->setValue(_fileKey(key), value ? QStringLiteral("true") : QStringLiteral("false"));
  sync();
}

void Preferences::setInteger(const QString& key, qint64 value) {
  _settings->setValue(_fileKey(key), QString::number(value));
  sync();
}

void Preferences::remove(const QString& key) {
  _settings->remove(_fileKey(key));
  sync();
}

void Preferences::sync() {
  _settings->sync();
  if (_settings->status() != QSettings::NoError) {
    throw std::runtime_error("preferences: cannot write " + _settings->fileName().toStdString());
  }
  // Narrowed after the write as well, which covers a file the write had to create anew.
  platform::narrowToPrivateFile(_settings->fileName());
}

QString Preferences::filePath() const { return _settings->fileName(); }

}  // namespace veko
