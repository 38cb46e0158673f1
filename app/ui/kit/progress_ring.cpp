/*
 * Draws a three-quarter arc and turns it once every 1.2 seconds while the widget is shown: each
 * animation step stores the angle and asks for a repaint, which draws from it.
 */
#include "app/ui/kit/progress_ring.h"

#include <QPainter>

#include "app/ui/kit/motion.h"
#include "app/ui/kit/theme.h"

namespace veko::ui {

ProgressRing::ProgressRing(int diameter, QWidget* parent) : QWidget(parent), _diameter(diameter) {
  setFixedSize(diameter, diameter);
  _spin.setStartValue(0.0);
  _spin.setEndValue(360.0);
  _spin.setDuration(1200);
  _spin.setLoopCount(-1);
  connect(&_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _angle = v.toReal();
    update();
  });
}

void ProgressRing::showEvent(QShowEvent*) {
  // With reduced motion the arc is still painted, standing at its last angle.
  if (!Motion::reduced()) _spin.start();
}

void ProgressRing::hideEvent(QHideEvent*) { _spin.stop(); }

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const qreal stroke = 4;
  // The pen straddles its path, so the box shrinks by half a stroke per side: 36 pixels leave a
  // 32-pixel circle.
  const QRectF box = QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2);
  QPen pen(VekoPalette::of(this).accent(), stroke);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  // Qt counts sixteenths of a degree, counter-clockwise from three o'clock.
  painter.drawArc(box, static_cast<int>(-_angle * 16), 270 * 16);
}

}  // namespace veko::ui
