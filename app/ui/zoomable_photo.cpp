#include "app/ui/zoomable_photo.h"

#include <QApplication>
#include <QEasingCurve>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QStyleHints>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/core/services/translation.h"
#include "app/ui/kit/motion.h"
#include "app/ui/picture_decoder.h"

namespace veko {

namespace {

QTransform interpolate(const QTransform& a, const QTransform& b, qreal t) {
  return QTransform(
      a.m11() + (b.m11() - a.m11()) * t, a.m12() + (b.m12() - a.m12()) * t, a.m13() + (b.m13() - a.m13()) * t,
      a.m21() + (b.m21() - a.m21()) * t, a.m22() + (b.m22() - a.m22()) * t, a.m23() + (b.m23() - a.m23()) * t,
      a.m31() + (b.m31() - a.m31()) * t, a.m32() + (b.m32() - a.m32()) * t, a.m33() + (b.m33() - a.m33()) * t);
}

}  // namespace

ZoomablePhoto::ZoomablePhoto(const QByteArray& bytes, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("zoomable-photo"));
  setAttribute(Qt::WA_AcceptTouchEvents);
  grabGesture(Qt::PinchGesture);
  setAccessibleName(veko::tr(this, QStringLiteral("图片，可双指缩放，双击放大或还原，单击隐藏或显示工具栏")));
  _animation = new QVariantAnimation(this);
  _animation->setDuration(kAnimationMs);
  _animation->setEasingCurve(QEasingCurve::OutCubic);
  _tapTimer = new QTimer(this);
  _tapTimer->setSingleShot(true);
  connect(_tapTimer, &QTimer::timeout, this, [this] {
    if (_onTap) _onTap();
  });
  // Zooming needs every pixel, so the picture is decoded at its own size (one that declares more than
  // Qt holds is refused), off the UI thread.
  _pending = true;
  PictureDecoder::shared()->decode(bytes, QSize(), PictureFit::contain, this, [this](const QImage& image) {
    _pending = false;
    _image = image;
    update();
  });
}

qreal ZoomablePhoto::scale() const {
  const qreal sx = std::hypot(_transform.m11(), _transform.m12());
  const qreal sy = std::hypot(_transform.m21(), _transform.m22());
  return std::max(sx, sy);
}

QRectF ZoomablePhoto::pictureBox() const {
  if (_image.isNull()) return {};
  const QSizeF fitted = QSizeF(_image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  return QRectF(QPointF((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
}

QTransform ZoomablePhoto::clamped(QTransform t) const {
  // The zoomed area never leaves the viewport: at scale s the translation lies within [-(s-1)·size, 0].
  const qreal s = std::clamp(std::max(t.m11(), t.m22()), kMinScale, kMaxScale);
  const qreal dx = std::clamp(t.dx(), -(s - 1) * width(), 0.0);
  const qreal dy = std::clamp(t.dy(), -(s - 1) * height(), 0.0);
  return QTransform(s, 0, 0, s, dx, dy);
}

void ZoomablePhoto::setTransformation(const QTransform& transform) {
  _transform = clamped(transform);
  update();
}

void ZoomablePhoto::zoomBy(qreal factor, QPointF focus) {
  stopAnimation();
  const qreal current = std::max(_transform.m11(), _transform.m22());
  const qreal target = std::clamp(current * factor, kMinScale, kMaxScale);
  const qreal applied = target / current;
  // Keeps the point under `focus` where it is.
  QTransform t = _transform * QTransform::fromTranslate(-focus.x(), -focus.y()) *
                 QTransform::fromScale(applied, applied) * QTransform::fromTranslate(focus.x(), focus.y());
  setTransformation(t);
}

void ZoomablePhoto::doubleTap(QPointF point) {
  stopAnimation();
  const qreal s = scale();
  QTransform target;
  if (s <= kZoomedAbove) {
    const qreal x = std::clamp(-2 * point.x(), -2.0 * _layoutSize.width(), 0.0);
    const qreal y = std::clamp(-2 * point.y(), -2.0 * _layoutSize.height(), 0.0);
    target = QTransform(kDoubleTapScale, 0, 0, kDoubleTapScale, x, y);
  }
  if (ui::Motion::reduced()) {
    _transform = target;
    update();
    return;
  }
  const QTransform from = _transform;
  _animation->disconnect(this);
  _animation->setStartValue(0.0);
  _animation->setEndValue(1.0);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this, from, target](const QVariant& value) {
    _transform = interpolate(from, target, value.toReal());
    update();
  });
  _animation->start();
}

void ZoomablePhoto::stopAnimation() {
  if (_animation->state() == QAbstractAnimation::Running) _animation->stop();
}

void ZoomablePhoto::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (size() != _layoutSize) {
    stopAnimation();
    _transform = QTransform();
    _layoutSize = size();
  }
}

void ZoomablePhoto::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (_image.isNull()) {
    if (_pending) return;
    p.setPen(Qt::white);
    p.drawText(rect(), Qt::AlignCenter, veko::tr(this, QStringLiteral("无法显示图片")));
    return;
  }
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setTransform(_transform);
  p.drawImage(pictureBox(), _image);
}

void ZoomablePhoto::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _pressed = true;
  _dragging = false;
  _pressAt = event->position();
  _lastDrag = event->position();
}

void ZoomablePhoto::mouseMoveEvent(QMouseEvent* event) {
  if (!_pressed) return;
  const QPointF at = event->position();
  if (!_dragging && (at - _pressAt).manhattanLength() < QApplication::startDragDistance()) return;
  if (!_dragging) stopAnimation();
  _dragging = true;
  const QPointF delta = at - _lastDrag;
  _lastDrag = at;
  setTransformation(_transform * QTransform::fromTranslate(delta.x(), delta.y()));
}

void ZoomablePhoto::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !_pressed) return;
  _pressed = false;
  if (_dragging) {
    _dragging = false;
    return;
  }
  // A second click may follow; the tap waits for the double-click interval.
  _tapTimer->start(QApplication::styleHints()->mouseDoubleClickInterval());
}

void ZoomablePhoto::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  _tapTimer->stop();
  _pressed = false;
  _doubleTapPoint = event->position();
  doubleTap(_doubleTapPoint);
}

void ZoomablePhoto::wheelEvent(QWheelEvent* event) {
  if (!(event->modifiers() & Qt::ControlModifier)) {
    event->ignore();
    return;
  }
  const qreal steps = event->angleDelta().y() / 120.0;
  zoomBy(std::pow(1.2, steps), event->position());
  event->accept();
}

bool ZoomablePhoto::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      zoomBy(1.0 + gesture->value(), gesture->position());
      return true;
    }
    if (gesture->gestureType() == Qt::BeginNativeGesture) stopAnimation();
  }
  return QWidget::event(event);
}

void ZoomablePhoto::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange)
    setAccessibleName(veko::tr(this, QStringLiteral("图片，可双指缩放，双击放大或还原，单击隐藏或显示工具栏")));
}

}  // namespace veko
