#pragma once
// Motion that honours the reduced-motion setting: with it, every transition ends at once.
//
//   Motion::fadeIn(route, Motion::kShort);              // nothing animates when reduced
//   if (!Motion::reduced()) startBackdropAnimation();
//
// The setting starts from the environment (VEKO_REDUCED_MOTION=1, our stand-in for the desktop's
// "reduce animations" switch) and can be changed at run time. High contrast has no Qt 6.4 interface
// either: VEKO_HIGH_CONTRAST=1 stands in for it, read by the backdrops (they show plain colours).

#include <QObject>

class QWidget;

namespace veko::ui {

class Motion : public QObject {
  Q_OBJECT
 public:
  static constexpr int kShort = 150;
  static constexpr int kMedium = 200;

  static Motion* instance();
  static bool reduced();
  static void setReduced(bool reduced);
  static bool highContrast();
  static void setHighContrast(bool on);
  // `ms`, or 0 when motion is reduced.
  static int duration(int ms);
  // Fades `widget` in from transparent; removes the effect when done.
  static void fadeIn(QWidget* widget, int ms = kShort);

 signals:
  void reducedChanged(bool reduced);
  void highContrastChanged(bool on);

 private:
  using QObject::QObject;
  bool _reduced = false;
  bool _highContrast = false;
};

}  // namespace veko::ui
