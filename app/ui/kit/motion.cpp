#include "app/ui/kit/motion.h"

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace veko::ui {

Motion* Motion::instance() {
  static Motion* motion = [] {
    auto* m = new Motion();
    m->_reduced = qEnvironmentVariableIntValue("VEKO_REDUCED_MOTION") == 1;
    m->_highContrast = qEnvironmentVariableIntValue("VEKO_HIGH_CONTRAST") == 1;
    return m;
  }();
  return motion;
}

bool Motion::reduced() { return instance()->_reduced; }

void Motion::setReduced(bool reduced) {
  Motion* m = instance();
  if (m->_reduced == reduced) return;
  m->_reduced = reduced;
  emit m->reducedChanged(reduced);
}

bool Motion::highContrast() { return instance()->_highContrast; }

void Motion::setHighContrast(bool on) {
  Motion* m = instance();
  if (m->_highContrast == on) return;
  m->_highContrast = on;
  emit m->highContrastChanged(on);
}

int Motion::duration(int ms) { return reduced() ? 0 : ms; }

void Motion::fadeIn(QWidget* widget, int ms) {
  if (!widget || duration(ms) == 0) return;
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(0.0);
  widget->setGraphicsEffect(effect);
  auto* animation = new QPropertyAnimation(effect, "opacity", effect);
  animation->setDuration(ms);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  QPointer<QWidget> target(widget);
  QObject::connect(animation, &QPropertyAnimation::finished, widget, [target, effect] {
    if (target && target->graphicsEffect() == effect) target->setGraphicsEffect(nullptr);
  });
  animation->start();
}

}  // namespace veko::ui
