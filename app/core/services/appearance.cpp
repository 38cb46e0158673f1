#include "app/core/services/appearance.h"

#include "app/core/base/platform_channel.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace veko {
namespace {

const QString kThemeKey = QStringLiteral("veko_appearance_theme");
const QString kMotionKey = QStringLiteral("veko_rime_motion");
const QString kLanguageKey = QStringLiteral("veko_language");
const QString kFontSizeKey = QStringLiteral("veko_font_size");
const QString kWallpaperKey = QStringLiteral("veko_desktop_wallpaper");
const QString kDimKey = QStringLiteral("veko_desktop_wallpaper_dim");
const QString kAppearanceChannel = QStringLiteral("app.veko/desktop_appearance");

// The preferences store took the value and wrote it to its file.
bool writeSetting(QSettings* store, const QString& key, const QVariant& value) {
  if (!store) return false;
  store->setValue(key, value);
  store->sync();
  return store->status() == QSettings::NoError;
}

QCoro::Task<QByteArray> readThroughChannel(QString id) {
  const VekoPlatformChannel channel(kAppearanceChannel);
  QVariantMap argument;
  argument.insert(QStringLiteral("id"), id);
  auto reading = channel.invokeMethod(QStringLiteral("read"), argument);
  const QVariant bytes = co_await reading;
  co_return bytes.toByteArray();
}

bool isAllowedFontSize(double size) {
  return std::any_of(std::begin(AppearancePreferences::kFontSizes), std::end(AppearancePreferences::kFontSizes),
                     [size](double allowed) { return size == allowed; });
}

std::optional<double> readDouble(const QVariant& v) {
  if (!v.isValid()) return std::nullopt;
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok ? std::optional<double>(d) : std::nullopt;
}

}  // namespace

QString storedText(AppThemeStyle style) {
  switch (style) {
    case AppThemeStyle::standard:
      return QStringLiteral("default");
    case AppThemeStyle::whiteRime:
      return QStringLiteral("white_rime");
    case AppThemeStyle::blackDefault:
      return QStringLiteral("black_default");
    case AppThemeStyle::blackGoldRain:
      return QStringLiteral("black_gold_rain");
  }
  return QStringLiteral("default");
}

QString themeLabel(AppThemeStyle style) {
  switch (style) {
    case AppThemeStyle::standard:
      return QStringLiteral("默认主题");
    case AppThemeStyle::whiteRime:
      return QStringLiteral("白色官设·寒冬雾凇");
    case AppThemeStyle::blackDefault:
      return QStringLiteral("黑色默认");
    case AppThemeStyle::blackGoldRain:
      return QStringLiteral("黑色官设·炽雨流金");
  }
  return QStringLiteral("默认主题");
}

AppThemeStyle parseThemeStyle(const QString& stored) {
  for (auto style :
       {AppThemeStyle::standard, AppThemeStyle::whiteRime, AppThemeStyle::blackDefault, AppThemeStyle::blackGoldRain}) {
    if (storedText(style) == stored) return style;
  }
  return AppThemeStyle::standard;
}

bool isDarkStyle(AppThemeStyle style) {
  return style == AppThemeStyle::blackDefault || style == AppThemeStyle::blackGoldRain;
}

AppearancePreferences::AppearancePreferences(QSettings* store, QObject* parent) : QObject(parent), _store(store) {}

void AppearancePreferences::notify() {
  if (!_disposed) emit changed();
}

void AppearancePreferences::dispose() { _disposed = true; }

QCoro::Task<void> AppearancePreferences::load() {
  if (_disposed) co_return;
  const int generation = _generation;
  QPointer<AppearancePreferences> self(this);
  if (_store) {
    _theme = parseThemeStyle(_store->value(kThemeKey).toString());
    const QVariant motion = _store->value(kMotionKey);
    _motion = motion.isValid() ? motion.toBool() : true;
    _language =
        _store->value(kLanguageKey).toString() == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("zh");
    const auto size = readDouble(_store->value(kFontSizeKey));
    _fontSize = size && isAllowedFontSize(*size) ? *size : 1.0;
    const QVariant wallpaper = _store->value(kWallpaperKey);
    _wallpaperId = wallpaper.isValid() && !wallpaper.toString().isEmpty() ? std::optional<QString>(wallpaper.toString())
                                                                          : std::nullopt;
    _dim = std::clamp(readDouble(_store->value(kDimKey)).value_or(kDefaultDim), 0.0, kMaxDim);
  }
  WallpaperReader reader = _readWallpaper;
  if (!reader && VekoPlatformChannel::hasHandler(kAppearanceChannel)) reader = readThroughChannel;
  if (reader && _wallpaperId && *_wallpaperId != QLatin1String("none")) {
    std::optional<QByteArray> bytes;
    try {
      auto reading = reader(*_wallpaperId);
      bytes = co_await reading;
    } catch (...) {
      bytes.reset();
    }
    if (!self || _disposed) co_return;
    // A save or wallpaper change that began meanwhile owns the picture now.
    if (_generation != generation) co_return;
    _wallpaperBytes = bytes;
  }
  notify();
}

QCoro::Task<void> AppearancePreferences::setTheme(AppThemeStyle style) {
  Change change;
  change.theme = style;
  co_await save(change);
}
QCoro::Task<void> AppearancePreferences::setRimeMotion(bool on) {
  Change change;
  change.motion = on;
  co_await save(change);
}
QCoro::Task<void> AppearancePreferences::setLanguage(QString language) {
  Change change;
  change.language = language;
  co_await save(change);
}
QCoro::Task<void> AppearancePreferences::setFontSize(double size) {
  Change change;
  change.fontSize = size;
  co_await save(change);
}

QCoro::Task<void> AppearancePreferences::save(Change change) {
  if (change.language && *change.language != QLatin1String("zh") && *change.language != QLatin1String("en")) {
    throw std::invalid_argument(("unsupported language: " + *change.language).toStdString());
  }
  if (change.fontSize && !isAllowedFontSize(*change.fontSize)) {
    throw std::invalid_argument("unsupported font size: " + QString::number(*change.fontSize).toStdString());
  }
  if (_disposed) co_return;
  if (_saving) throw std::logic_error("请等待主题保存完成");
  ++_generation;
  _saving = true;
  notify();
  try {
    if (!_store) throw std::logic_error("未能保存主题，请重试");
    if (change.theme)
      _store->setValue(kThemeKey, storedText(*change.theme));
    else if (change.motion)
      _store->setValue(kMotionKey, *change.motion);
    else if (!change.language)
      _store->setValue(kFontSizeKey, *change.fontSize);
    else
      _store->setValue(kLanguageKey, *change.language);
    _store->sync();
    if (_store->status() != QSettings::NoError) throw std::logic_error("未能保存主题，请重试");
  } catch (...) {
    _saving = false;
    notify();
    throw;
  }
  if (_disposed) {
    _saving = false;
    co_return;
  }
  if (change.theme) _theme = *change.theme;
  if (change.motion) _motion = *change.motion;
  if (change.language) _language = *change.language;
  if (change.fontSize) _fontSize = *change.fontSize;
  _saving = false;
  notify();
}

QCoro::Task<bool> AppearancePreferences::setDesktopWallpaper(std::optional<QByteArray> bytes) {
  if (_disposed || _saving) co_return false;
  QPointer<AppearancePreferences> self(this);
  _saving = true;
  ++_generation;  // a picture read still running in load() loses
  notify();
  QString id = QStringLiteral("none");
  std::optional<QByteArray> picture;
  try {
    if (bytes) {
      const VekoPlatformChannel channel(kAppearanceChannel);
      QVariantMap argument;
      argument.insert(QStringLiteral("bytes"), *bytes);
      auto writing = channel.invokeMethod(QStringLiteral("write"), argument);
      const QVariant reply = co_await writing;
      if (!self) co_return false;
      const QVariantMap map = reply.toMap();
      const QVariant replyId = map.value(QStringLiteral("id"));
      const QVariant replyBytes = map.value(QStringLiteral("bytes"));
      if (reply.typeId() != QMetaType::QVariantMap || replyId.typeId() != QMetaType::QString ||
          replyBytes.typeId() != QMetaType::QByteArray) {
        throw std::logic_error("背景图片未能保存");
      }
      id = replyId.toString();
      picture = replyBytes.toByteArray();
    }
    if (!writeSetting(_store, kWallpaperKey, id)) throw std::logic_error("背景设置未能保存，原背景已保留");
  } catch (...) {
    if (!self) throw;
    _saving = false;
    notify();
    throw;
  }
  if (_disposed) {
    _saving = false;
    co_return false;
  }
  _wallpaperId = id;
  _wallpaperBytes = picture;
  _saving = false;
  notify();
  co_return true;
}

QCoro::Task<void> AppearancePreferences::setDesktopWallpaperDim(double dim) {
  const double value = std::isnan(dim) ? 0.0 : std::clamp(dim, 0.0, kMaxDim);
  if (!writeSetting(_store, kDimKey, value)) throw std::logic_error("未能保存背景设置");
  if (_disposed) co_return;
  _dim = value;
  notify();
}

}  // namespace veko
