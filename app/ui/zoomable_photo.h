#pragma once
// A picture that fills its area, fitted whole, with zoom between 1x and 6x: touchpad pinch, Ctrl +
// wheel, dragging to pan and a double click that zooms to 3x at the clicked point or back out. A
// single click runs the tap callback. A new size resets the zoom.
//
//   auto* photo = new ZoomablePhoto(bytes, [this] { toggleChrome(); });
#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QTransform>
#include <QWidget>
#include <functional>

class QTimer;
class QVariantAnimation;

namespace veko {

class ZoomablePhoto : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kMinScale = 1.0;
  static constexpr qreal kMaxScale = 6.0;
  static constexpr qreal kDoubleTapScale = 3.0;
  static constexpr qreal kZoomedAbove = 1.05;  // a double tap zooms out only above this scale
  static constexpr int kAnimationMs = 200;

  ZoomablePhoto(const QByteArray& bytes, std::function<void()> onTap, QWidget* parent = nullptr);

  bool decoded() const { return !_image.isNull(); }
  // The decode has not finished yet.
  bool pending() const { return _pending; }
  const QTransform& transformation() const { return _transform; }
  // The largest scale on either axis.
  qreal scale() const;
  // Replaces the transformation, kept within the zoom limits and the picture's area.
  void setTransformation(const QTransform& transform);
  // Zooms by `factor` about `focus` (area coordinates), within the limits.
  void zoomBy(qreal factor, QPointF focus);
  void doubleTap(QPointF point);
  // The box the picture is fitted into before the transformation.
  QRectF pictureBox() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void stopAnimation();
  QTransform clamped(QTransform transform) const;

  QImage _image;
  bool _pending = false;
  std::function<void()> _onTap;
  QTransform _transform;
  QSize _layoutSize;
  QPointF _doubleTapPoint;
  QVariantAnimation* _animation;
  QTimer* _tapTimer;
  QPointF _pressAt;
  QPointF _lastDrag;
  bool _dragging = false;
  bool _pressed = false;
};

}  // namespace veko
