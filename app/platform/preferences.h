#pragma once
// The preferences store: small persistent settings in one INI file in the user's config folder.
// Every key begins "veko_". Keys may carry any text (scopes hold URLs and JSON); they are escaped on
// the way into the file so that "/" and "\" never turn into INI groups.

#include <QString>
#include <QVariant>
#include <memory>
#include <optional>

class QSettings;

namespace veko {

class Preferences {
 public:
  // Opens (or creates) the INI file at `filePath`. Throws std::runtime_error when it cannot be read.
  explicit Preferences(const QString& filePath);
  ~Preferences();

  // The application's own store: <config folder>/veko/preferences.ini.
  static QString defaultPath();
  // The process-wide store at the default path, opened on first use.
  static std::shared_ptr<Preferences> shared();

  bool contains(const QString& key) const;
  std::optional<QString> string(const QString& key) const;
  std::optional<bool> boolean(const QString& key) const;
  std::optional<qint64> integer(const QString& key) const;

  void setString(const QString& key, const QString& value);
  void setBool(const QString& key, bool value);
  void setInteger(const QString& key, qint64 value);
  void remove(const QString& key);
  // Writes pending changes to disk; throws std::runtime_error when the file cannot be written.
  void sync();

  QString filePath() const;

 private:
  static QString _fileKey(const QString& key);
  std::unique_ptr<QSettings> _settings;
};

}  // namespace veko
