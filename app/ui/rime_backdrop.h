#pragma once
// The themed backdrop of the feed, chat and agent bodies and of the tab shell: white rime or gold
// rain behind the child, when the theme has artwork and the layout is not the desktop one (there it
// only shows its child; the desktop background stands in). One 60-second drift clock moves the
// artwork; it runs only while it is worth watching: motion on, application active, no high contrast,
// no reduced motion, the backdrop visible in a shown window, and its route on top. Otherwise there is
// no timer at all and the artwork shows its rest pose.
//
//   auto* body = new RimeBackdrop(column, /*enabled=*/index == 0 || index == 2);
//   body->setArtworkEnabled(false);   // a destination without artwork
//
// Frames are painted 25 times a second (the drift is slow; see bench/look for what a frame costs) into one picture of
// the backdrop's size, so a repaint of the content in between copies that picture instead of drawing the artwork again.

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include "app/ui/rime_artwork.h"

namespace veko {

class AppearancePreferences;
namespace ui {
class Navigator;
}

class RimeBackdrop : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFrameMs = 40;
  // Running frames draw the rime picture at half size (it is soft anyway); still frames at full size.
  static constexpr double kRunningResolution = 0.5;
  static constexpr int kCycleMs = 60'000;

  explicit RimeBackdrop(QWidget* child, bool enabled = true, QWidget* parent = nullptr);

  QWidget* child() const { return _child; }
  void setArtworkEnabled(bool enabled);
  bool artworkEnabled() const { return _enabled; }

  // What the last evaluation decided.
  bool active() const { return _active; }
  bool gold() const { return _gold; }
  bool animating() const { return _timer.isActive(); }
  // Texts over the gold points get a black outline.
  bool outlined() const;
  // The drift's phase in 0..1 (it keeps its place while stopped); painting uses 0 while stopped.
  double drift() const;
  // Frames drawn so far (each tick draws one; the bench counts them).
  int framesDrawn() const { return _framesDrawn; }
  // Re-reads every input of the motion rule; also runs on each change that can alter it.
  void evaluate();

 signals:
  void animatingChanged(bool animating);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void attach();
  bool routeIsCurrent() const;
  void drawFrame();
  void applyOutline();

  QWidget* _child;
  bool _enabled;
  bool _active = false;
  bool _gold = false;
  bool _resumed = true;  // until the application says otherwise
  QPointer<AppearancePreferences> _store;
  QPointer<ui::Navigator> _navigator;
  QPointer<QWidget> _window;
  QMetaObject::Connection _storeConnection;
  QMetaObject::Connection _routesConnection;

  QBasicTimer _timer;
  QElapsedTimer _clock;
  double _phaseAtStart = 0;
  RimeMesh _mesh;
  QPixmap _frame;
  bool _frameDirty = true;
  int _framesDrawn = 0;
};

}  // namespace veko
