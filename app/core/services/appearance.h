#pragma once
// The user's look-and-feel choices: theme style, background motion, language and font size (plus the
// desktop wallpaper id and dim, whose setters belong to the wallpaper screens). Persisted in the
// preferences store; one save at a time; a generation voids a slow wallpaper read that lost a race.
//
//   auto* appearance = new AppearancePreferences(&settings);
//   co_await appearance->load();
//   connect(appearance, &AppearancePreferences::changed, root, &Root::rebuild);
//   co_await appearance->setLanguage("en");   // throws std::logic_error("请等待主题保存完成") while busy

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>
#include <functional>
#include <optional>

namespace veko {

enum class AppThemeStyle { standard, whiteRime, blackDefault, blackGoldRain };

// The stored text ("default", "white_rime", ...), the Chinese label (shown through tr), the parse of a
// stored text (`standard` for anything unknown) and whether the style is shown with the dark theme.
QString storedText(AppThemeStyle style);
QString themeLabel(AppThemeStyle style);
AppThemeStyle parseThemeStyle(const QString& stored);
bool isDarkStyle(AppThemeStyle style);

class AppearancePreferences : public QObject {
  Q_OBJECT
 public:
  static constexpr double kFontSizes[] = {0.85, 1.0, 1.15, 1.3};
  static constexpr double kDefaultDim = 0.58;
  static constexpr double kMaxDim = 0.85;

  // Reads the bytes of a stored wallpaper by id. When none is set, the store reads through the
  // in-process desktop appearance channel, if a handler for it is registered.
  using WallpaperReader = std::function<QCoro::Task<QByteArray>(QString id)>;

  // `store` is the preferences store (not owned); it must outlive this object.
  explicit AppearancePreferences(QSettings* store = nullptr, QObject* parent = nullptr);

  AppThemeStyle themeStyle() const { return _theme; }
  bool rimeMotion() const { return _motion; }
  QString language() const { return _language; }
  double fontSize() const { return _fontSize; }
  std::optional<QString> wallpaperId() const { return _wallpaperId; }
  std::optional<QByteArray> wallpaperBytes() const { return _wallpaperBytes; }
  double wallpaperDim() const { return _dim; }
  bool saving() const { return _saving; }
  bool disposed() const { return _disposed; }
  int generation() const { return _generation; }

  void setStore(QSettings* store) { _store = store; }
  void setWallpaperReader(WallpaperReader reader) { _readWallpaper = std::move(reader); }

  QCoro::Task<void> load();
  QCoro::Task<void> setTheme(AppThemeStyle style);
  QCoro::Task<void> setRimeMotion(bool on);
  QCoro::Task<void> setLanguage(QString language);
  QCoro::Task<void> setFontSize(double size);

  // Stores a new desktop picture (through the desktop appearance channel) or, without bytes, "none".
  // Completes with whether the store took the change: false when disposed or while another picture
  // change runs (that call returns without error). Throws std::logic_error with the user text when the
  // channel's reply is unusable or the preferences write fails; the old picture then stays.
  QCoro::Task<bool> setDesktopWallpaper(std::optional<QByteArray> bytes);
  // Clamped to 0..kMaxDim; independent of the saving flag and the generation.
  QCoro::Task<void> setDesktopWallpaperDim(double dim);

  // No notification after this.
  void dispose();

 signals:
  void changed();

 private:
  struct Change {
    std::optional<AppThemeStyle> theme;
    std::optional<bool> motion;
    std::optional<QString> language;
    std::optional<double> fontSize;
  };
  QCoro::Task<void> save(Change change);
  void notify();

  QSettings* _store = nullptr;
  WallpaperReader _readWallpaper;
  AppThemeStyle _theme = AppThemeStyle::standard;
  bool _motion = true;
  QString _language = QStringLiteral("zh");
  double _fontSize = 1.0;
  std::optional<QString> _wallpaperId;
  std::optional<QByteArray> _wallpaperBytes;
  double _dim = kDefaultDim;
  bool _saving = false;
  bool _disposed = false;
  int _generation = 0;
};

}  // namespace veko
