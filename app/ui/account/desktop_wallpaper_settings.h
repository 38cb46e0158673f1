#pragma once
// The desktop background screen: choose one picture for the whole application (kept on this computer
// only), remove it, and set how strongly it is dimmed towards the page colour.
//
//   auto* screen = new DesktopWallpaperSettings(appearance, facts, {.openProfileBackground = ...});
//   Navigator::of(this)->push(screen);
//
// Pictures are picked through the platform's file dialogs (scripted in tests), with the 5 MiB limit
// of photo picking.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QSlider;

namespace veko {

class AppearancePreferences;
class DesktopAppBackdrop;
class ShellFacts;
namespace platform {
class FileDialogs;
}

struct WallpaperSettingsHooks {
  // Where the picture comes from; empty: the system's file dialogs.
  std::shared_ptr<platform::FileDialogs> dialogs;
  // The profile background screen of the account pages; empty does nothing.
  std::function<void(QWidget* from)> openProfileBackground;
};

class DesktopWallpaperSettings : public QWidget {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxPhotoBytes = 5'242'880;

  DesktopWallpaperSettings(AppearancePreferences* store, ShellFacts* facts, WallpaperSettingsHooks hooks = {},
                           QWidget* parent = nullptr);

  bool picking() const { return _picking; }
  std::optional<double> dragValue() const { return _drag; }
  DesktopAppBackdrop* preview() const { return _preview; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<void> choose();
  QCoro::Task<void> removePicture();
  QCoro::Task<void> saveDim(double value);
  void refresh();
  void retranslate();

  QPointer<AppearancePreferences> _store;
  WallpaperSettingsHooks _hooks;
  bool _picking = false;
  std::optional<double> _drag;

  QLabel* _headline;
  QLabel* _intro;
  QLabel* _previewCard;
  DesktopAppBackdrop* _preview;
  QPushButton* _choose;
  QPushButton* _none;
  QLabel* _dimTitle;
  QSlider* _slider;
  QLabel* _dimValue;
  QLabel* _dimNote;
  QPushButton* _profileRow;
  QLabel* _profileTitle;
  QLabel* _profileSubtitle;
};

}  // namespace veko
