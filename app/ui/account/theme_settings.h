#pragma once
// The theme screen. On the desktop layout it offers light or dark; elsewhere the four theme styles
// with live previews and the switch of the animated background. Every change goes through the
// appearance store's save, one at a time; while a save runs the controls ignore taps.
//
//   Navigator::of(this)->push(new ThemeSettingsScreen(session->appearance()));
//
// Which layout shows follows the AppearanceScope the screen is placed under.

#include <QAbstractButton>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/core/services/appearance.h"
#include "app/ui/kit/keyed_column.h"

class QLabel;
class QVBoxLayout;

namespace veko {

// A miniature of the feed in the look that `style` would give.
class ThemePreview : public QWidget {
  Q_OBJECT
 public:
  explicit ThemePreview(AppThemeStyle style, QWidget* parent = nullptr);
  AppThemeStyle style() const { return _style; }
  QSize sizeHint() const override { return {320, 132}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  AppThemeStyle _style;
  QPixmap _artwork;  // the frozen artwork at the current size, made once
};

class ThemeSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ThemeSettingsScreen(AppearancePreferences* store, QWidget* parent = nullptr);

  bool desktopLayout() const { return _desktop; }

 protected:
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QCoro::Task<void> select(AppThemeStyle style);
  QCoro::Task<void> setMotion(bool on);
  void build();
  void refresh();

  QPointer<AppearancePreferences> _store;
  bool _desktop = false;
  bool _built = false;
  bool _building = false;
  QWidget* _content = nullptr;
  QList<QAbstractButton*> _choices;  // rows (desktop) or cards, with a "style" property
  QAbstractButton* _motion = nullptr;
  QLabel* _motionSubtitle = nullptr;
  QLabel* _savingLine = nullptr;
  // The choice with the keyboard is off while its save runs.
  ui::HeldFocus _held{this};
};

}  // namespace veko
