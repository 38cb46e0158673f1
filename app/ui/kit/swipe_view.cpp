#include "app/ui/kit/swipe_view.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "app/ui/kit/motion.h"

namespace veko::ui {

namespace {
// A drag becomes a swipe once it moved this far, mostly sideways.
constexpr double kDragSlop = 10;
// A swipe released past this part of a page goes on to the next page.
constexpr double kFlingPart = 0.2;
constexpr int kWheelRestMs = 160;
}  // namespace

SwipeView::SwipeView(const std::vector<QWidget*>& pages, QWidget* parent)
    : QWidget(parent), _pages(pages), _animation(new QVariantAnimation(this)), _wheelRest(new QTimer(this)) {
  for (QWidget* page : _pages) page->setParent(this);
  _animation->setEasingCurve(QEasingCurve::OutCubic);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { setPosition(v.toDouble()); });
  connect(_animation, &QVariantAnimation::finished, this, [this] { settle(); });
  _wheelRest->setSingleShot(true);
  _wheelRest->setInterval(kWheelRestMs);
  connect(_wheelRest, &QTimer::timeout, this, [this] { animateTo(static_cast<int>(std::lround(_position))); });
  // Drags start on whatever lies inside a page, so the swipe is read from every mouse event below.
  qApp->installEventFilter(this);
}

SwipeView::~SwipeView() { qApp->removeEventFilter(this); }

bool SwipeView::animating() const { return _animation->state() == QAbstractAnimation::Running; }

void SwipeView::resizeEvent(QResizeEvent*) {
  if (width() > 0) _laidOut = true;
  place();
}

void SwipeView::place() {
  const int w = width();
  for (int i = 0; i < count(); ++i) {
    QWidget* page = _pages[i];
    const int x = static_cast<int>(std::lround((i - _position) * w));
    page->setGeometry(x, 0, w, height());
    // A page wholly out of view is hidden from input and focus but keeps everything it holds.
    const bool inView = std::abs(i - _position) < 1.0;
    page->setVisible(inView);
  }
}

void SwipeView::setPosition(double position) {
  position = std::clamp(position, 0.0, static_cast<double>(std::max(0, count() - 1)));
  if (position == _position) return;
  _position = position;
  place();
  emit positionChanged(_position);
}

void SwipeView::settle() {
  const int page = static_cast<int>(std::lround(_position));
  if (page != _current) {
    _current = page;
    emit pageChanged(page);
  }
}

void SwipeView::jumpTo(int page) {
  _animation->stop();
  setPosition(page);
  settle();
}

void SwipeView::animateTo(int page) {
  page = std::clamp(page, 0, std::max(0, count() - 1));
  _animation->stop();
  const int ms = Motion::duration(kSettleMs);
  if (ms <= 0 || page == _position) {
    jumpTo(page);
    return;
  }
  _animation->setDuration(ms);
  _animation->setStartValue(_position);
  _animation->setEndValue(static_cast<double>(page));
  _animation->start();
}

bool SwipeView::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease &&
      type != QEvent::Wheel)
    return QWidget::eventFilter(watched, event);
  auto* widget = qobject_cast<QWidget*>(watched);
  if (!widget || !isAncestorOf(widget) || width() <= 0) return false;
  if (type == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    const QPoint delta = wheel->pixelDelta().isNull() ? wheel->angleDelta() : wheel->pixelDelta();
    if (std::abs(delta.x()) <= std::abs(delta.y())) return false;
    _animation->stop();
    setPosition(_position - delta.x() / static_cast<double>(width()));
    _wheelRest->start();
    return true;
  }
  auto* mouse = static_cast<QMouseEvent*>(event);
  if (type == QEvent::MouseButtonPress) {
    if (mouse->button() != Qt::LeftButton) return false;
    _pressed = true;
    _dragging = false;
    _pressAt = mouse->globalPosition();
    _startPosition = _position;
    return false;
  }
  if (!_pressed) return false;
  const QPointF moved = mouse->globalPosition() - _pressAt;
  if (type == QEvent::MouseMove) {
    if (!_dragging && std::abs(moved.x()) > kDragSlop && std::abs(moved.x()) > std::abs(moved.y())) {
      _dragging = true;
      _animation->stop();
    }
    if (_dragging) {
      setPosition(_startPosition - moved.x() / width());
      return true;
    }
    return false;
  }
  _pressed = false;
  if (!_dragging) return false;
  _dragging = false;
  const double travelled = _position - _startPosition;
  int target = static_cast<int>(std::lround(_startPosition));
  if (travelled > kFlingPart) target += 1;
  if (travelled < -kFlingPart) target -= 1;
  animateTo(target);
  return true;  // a swipe is not a tap
}

}  // namespace veko::ui
