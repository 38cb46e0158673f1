#include "app/ui/rime_backdrop.h"

#include <QApplication>
#include <QEvent>
#include <QGraphicsEffect>
#include <QPaintEvent>
#include <QPainter>
#include <QTimerEvent>
#include <algorithm>
#include <cmath>

#include "app/core/services/appearance.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"

namespace veko {
namespace {

// A black outline around what the content draws, so text stays readable over the gold points.
class OutlineEffect : public QGraphicsEffect {
 public:
  using QGraphicsEffect::QGraphicsEffect;

  QRectF boundingRectFor(const QRectF& rect) const override { return rect.adjusted(-1, -1, 1, 1); }

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    const QPixmap source = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::NoPad);
    if (source.isNull()) return;
    // One pass: a black pixel wherever a neighbour (left, right, above, below) is drawn, at the
    // strongest neighbour's opacity; the content then goes on top of that outline.
    const QImage content = source.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const int w = content.width(), h = content.height();
    if (_shadow.size() != content.size()) _shadow = QImage(content.size(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < h; ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(content.constScanLine(y));
      const auto* above = y > 0 ? reinterpret_cast<const QRgb*>(content.constScanLine(y - 1)) : nullptr;
      const auto* below = y + 1 < h ? reinterpret_cast<const QRgb*>(content.constScanLine(y + 1)) : nullptr;
      auto* out = reinterpret_cast<QRgb*>(_shadow.scanLine(y));
      for (int x = 0; x < w; ++x) {
        uint a = 0;
        if (x > 0) a = std::max(a, uint(qAlpha(row[x - 1])));
        if (x + 1 < w) a = std::max(a, uint(qAlpha(row[x + 1])));
        if (above) a = std::max(a, uint(qAlpha(above[x])));
        if (below) a = std::max(a, uint(qAlpha(below[x])));
        out[x] = a << 24;
      }
    }
    const QTransform saved = painter->worldTransform();
    painter->setWorldTransform(QTransform());
    painter->drawImage(offset, _shadow);
    painter->drawPixmap(offset, source);
    painter->setWorldTransform(saved);
  }

 private:
  QImage _shadow;
};

}  // namespace

RimeBackdrop::RimeBackdrop(QWidget* child, bool enabled, QWidget* parent)
    : QWidget(parent), _child(child), _enabled(enabled) {
  setObjectName(QStringLiteral("rime-backdrop"));
  setFocusPolicy(Qt::NoFocus);
  if (_child) {
    _child->setParent(this);
    _child->setGeometry(rect());
  }
  connect(ui::Motion::instance(), &ui::Motion::reducedChanged, this, &RimeBackdrop::evaluate);
  connect(ui::Motion::instance(), &ui::Motion::highContrastChanged, this, &RimeBackdrop::evaluate);
  // Start from the state the application is in now: a shell built while another program has the focus
  // must not animate until the next change of state.
  _resumed = QGuiApplication::applicationState() == Qt::ApplicationActive;
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    _resumed = state == Qt::ApplicationActive;
    evaluate();
  });
  attach();
}

void RimeBackdrop::setArtworkEnabled(bool enabled) {
  if (enabled == _enabled) return;
  _enabled = enabled;
  evaluate();
}

bool RimeBackdrop::outlined() const { return _active && _gold && !ui::Motion::highContrast(); }

double RimeBackdrop::drift() const {
  if (!_timer.isActive()) return _phaseAtStart;
  const double phase = _phaseAtStart + double(_clock.elapsed()) / kCycleMs;
  return phase - std::floor(phase);
}

void RimeBackdrop::attach() {
  AppearancePreferences* store = AppearanceScope::maybeOf(this);
  if (store != _store) {
    disconnect(_storeConnection);
    _store = store;
    if (store) _storeConnection = connect(store, &AppearancePreferences::changed, this, &RimeBackdrop::evaluate);
  }
  ui::Navigator* navigator = ui::Navigator::of(this);
  if (navigator != _navigator) {
    disconnect(_routesConnection);
    _navigator = navigator;
    if (navigator) _routesConnection = connect(navigator, &ui::Navigator::routesChanged, this, &RimeBackdrop::evaluate);
  }
  QWidget* window = this->window();
  if (window != _window) {
    if (_window) _window->removeEventFilter(this);
    _window = window;
    if (window && window != this) window->installEventFilter(this);
  }
  evaluate();
}

bool RimeBackdrop::routeIsCurrent() const {
  if (!_navigator) return true;
  QWidget* top = _navigator->top();
  return !top || top == this || top->isAncestorOf(this);
}

void RimeBackdrop::evaluate() {
  const AppearancePreferences* store = _store;
  const AppThemeStyle style = store ? store->themeStyle() : AppThemeStyle::standard;
  const bool active = _enabled && !AppearanceScope::isDesktop(this) && store &&
                      (style == AppThemeStyle::whiteRime || style == AppThemeStyle::blackGoldRain);
  const bool gold = style == AppThemeStyle::blackGoldRain;
  const bool highContrast = ui::Motion::highContrast();
  const bool animate = active && store->rimeMotion() && _resumed && !highContrast && !ui::Motion::reduced() &&
                       isVisible() && !(_window && _window->isMinimized()) && routeIsCurrent();
  if (active != _active || gold != _gold) {
    _active = active;
    _gold = gold;
    _frameDirty = true;
    // Painted over by the artwork when active; otherwise the child shows what lies behind.
    setAttribute(Qt::WA_OpaquePaintEvent, active);
    update();
  }
  applyOutline();
  if (animate != _timer.isActive()) {
    if (animate) {
      _clock.start();
      _timer.start(kFrameMs, Qt::PreciseTimer, this);
    } else {
      _phaseAtStart = drift();
      _timer.stop();
    }
    _frameDirty = true;
    update();
    emit animatingChanged(animate);
  }
}

void RimeBackdrop::applyOutline() {
  if (!_child) return;
  const bool want = outlined();
  const bool has = dynamic_cast<OutlineEffect*>(_child->graphicsEffect()) != nullptr;
  if (want && !has)
    _child->setGraphicsEffect(new OutlineEffect(_child));
  else if (!want && has)
    _child->setGraphicsEffect(nullptr);
}

void RimeBackdrop::timerEvent(QTimerEvent* event) {
  if (event->timerId() != _timer.timerId()) return QWidget::timerEvent(event);
  _frameDirty = true;
  update();
}

void RimeBackdrop::drawFrame() {
  const qreal dpr = devicePixelRatioF();
  if (_frame.size() != size() * dpr) {
    _frame = QPixmap(size() * dpr);
    _frame.setDevicePixelRatio(dpr);
  }
  QPainter p(&_frame);
  const QSizeF canvas(size());
  const bool moving = _timer.isActive();
  const double t = moving ? drift() : 0.0;
  if (ui::Motion::highContrast()) {
    p.fillRect(rect(), _gold ? Qt::black : Qt::white);
  } else if (_gold) {
    paintGoldRain(p, canvas, t);
  } else {
    paintRime(p, canvas, rimePicture(), _mesh, t, /*snow=*/moving, moving ? kRunningResolution : 1.0);
  }
  _frameDirty = false;
  ++_framesDrawn;
}

void RimeBackdrop::paintEvent(QPaintEvent* event) {
  if (!_active || width() <= 0 || height() <= 0) return;
  if (_frameDirty || _frame.size() != size() * devicePixelRatioF()) drawFrame();
  QPainter p(this);
  const QRect r = event->rect();
  const qreal dpr = devicePixelRatioF();
  p.drawPixmap(r, _frame, QRect(r.topLeft() * dpr, r.size() * dpr));
}

void RimeBackdrop::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
  _frameDirty = true;
}

bool RimeBackdrop::event(QEvent* event) {
  switch (event->type()) {
    case QEvent::ParentChange:
      attach();
      break;
    case QEvent::Show:
    case QEvent::Hide: {
      const bool result = QWidget::event(event);
      attach();
      return result;
    }
    default:
      break;
  }
  return QWidget::event(event);
}

bool RimeBackdrop::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::WindowStateChange) evaluate();
  return QWidget::eventFilter(watched, event);
}

}  // namespace veko
