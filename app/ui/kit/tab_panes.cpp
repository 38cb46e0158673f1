#include "app/ui/kit/tab_panes.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QResizeEvent>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko::ui {
namespace {

QString cssColour(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

}  // namespace

QColor cardColour(const QWidget* context) {
  return VekoPalette::of(context).dark() ? QColor(0x171A1F) : QColor(Qt::white);
}

// ---- ToolbarController ----

ToolbarController::ToolbarController(QObject* parent) : QObject(parent), _animation(new QVariantAnimation(this)) {
  _animation->setEasingCurve(QEasingCurve::OutCubic);
  connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { apply(v.toDouble()); });
}

void ToolbarController::apply(double value) {
  value = std::clamp(value, 0.0, 1.0);
  if (value == _value) return;
  _value = value;
  emit valueChanged(_value);
}

void ToolbarController::setValue(double value) {
  stop();
  apply(value);
}

void ToolbarController::animateTo(double target, int ms) {
  stop();
  const int duration = Motion::duration(ms);
  if (duration == 0 || target == _value) {
    apply(target);
    return;
  }
  _animation->setDuration(duration);
  _animation->setStartValue(_value);
  _animation->setEndValue(std::clamp(target, 0.0, 1.0));
  _animation->start();
}

void ToolbarController::stop() { _animation->stop(); }

bool ToolbarController::animating() const { return _animation->state() == QAbstractAnimation::Running; }

// ---- RetainedTabView ----

RetainedTabView::RetainedTabView(const std::vector<QWidget*>& children, QWidget* parent) : QWidget(parent) {
  int position = 0;
  for (QWidget* child : children) {
    child->setParent(this);
    child->setObjectName(child->objectName().isEmpty() ? QStringLiteral("tab-pane-%1").arg(position)
                                                       : child->objectName());
    child->hide();
    _panes.push_back(child);
    ++position;
  }
}

QWidget* RetainedTabView::pane(int position) const {
  return position >= 0 && position < count() ? _panes[position] : nullptr;
}

namespace {

// A picture of the pane that was shown, fading out over the pane now shown. The new pane itself paints
// as always: an opacity effect on it drew a list of rows made during the fade (the me tab) blank in the
// real window until the pane was shown again.
class FadingPicture : public QWidget {
 public:
  FadingPicture(const QPixmap& picture, int ms, QWidget* parent)
      : QWidget(parent), _picture(picture), _fade(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("tab-fade-picture"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    _fade->setDuration(ms);
    _fade->setStartValue(1.0);
    _fade->setEndValue(0.0);
    _fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      _opacity = v.toDouble();
      update();
    });
    connect(_fade, &QVariantAnimation::finished, this, &QObject::deleteLater);
    _fade->start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(_opacity);
    p.drawPixmap(0, 0, _picture);
  }

 private:
  QPixmap _picture;
  double _opacity = 1.0;
  QVariantAnimation* _fade;
};

}  // namespace

void RetainedTabView::setIndex(int index) {
  if (index == _index) return;
  QWidget* before = pane(_index);
  _index = index;
  const int duration = Motion::duration(220);
  QPixmap picture;
  if (duration > 0 && before && before->isVisible() && !rect().isEmpty()) picture = before->grab();
  // Hidden panes keep their widgets (and so their state and scroll positions) but take no input.
  for (int i = 0; i < count(); ++i) {
    QWidget* p = _panes[i];
    if (i == index) {
      p->setGeometry(rect());
      p->setEnabled(true);
      p->show();
      p->raise();
    } else {
      if (p->isVisible() && p->hasFocus()) p->clearFocus();
      p->hide();
      p->setEnabled(false);
    }
  }
  // FadingPicture has no meta-object of its own: findChildren<FadingPicture*> would match every pane.
  for (QObject* child : children())
    if (auto* old = dynamic_cast<FadingPicture*>(child)) old->deleteLater();
  if (!picture.isNull()) {
    auto* fading = new FadingPicture(picture, duration, this);
    fading->setGeometry(rect());
    fading->show();
    fading->raise();
  }
}

void RetainedTabView::resizeEvent(QResizeEvent*) {
  for (QWidget* p : _panes) p->setGeometry(rect());
}

// ---- SwipePageTabs ----

SwipePageTabs::SwipePageTabs(const QStringList& labels, int index, std::function<void(int)> onSelect,
                             const QString& keyPrefix, QWidget* parent)
    : QWidget(parent), _indicator(new QWidget(this)), _index(index) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  for (int i = 0; i < labels.size(); ++i) {
    // Read as a tab that is selected or not, in no language of its own.
    auto* tab = new PageTab(labels[i], this);
    tab->setObjectName(keyPrefix + QStringLiteral("-tab-") + QString::number(i));
    tab->setFlat(true);
    tab->setCursor(Qt::PointingHandCursor);
    tab->setMinimumHeight(48);
    tab->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(tab, &QPushButton::clicked, this, [onSelect, i] {
      if (onSelect) onSelect(i);
    });
    row->addWidget(tab, 1);
    _tabs.push_back(tab);
  }
  _indicator->setObjectName(keyPrefix + QStringLiteral("-page-indicator"));
  _indicator->setAttribute(Qt::WA_TransparentForMouseEvents);
  _indicator->setStyleSheet(QStringLiteral("background:#168BE0; border-radius:1px;"));
  restyle();
}

void SwipePageTabs::setIndex(int index) {
  if (index == _index) return;
  _index = index;
  restyle();
  placeIndicator();
}

void SwipePageTabs::setPagePosition(std::optional<double> page) {
  _page = page;
  placeIndicator();
}

void SwipePageTabs::setOpaque(bool opaque) {
  _opaque = opaque;
  update();
}

double SwipePageTabs::indicatorPosition() const {
  const int count = static_cast<int>(_tabs.size());
  if (count == 0) return 0;
  return std::clamp(_page.value_or(_index), 0.0, double(count - 1));
}

QSize SwipePageTabs::sizeHint() const { return QSize(QWidget::sizeHint().width(), 48); }

void SwipePageTabs::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  _styledDark = palette.dark();
  for (int i = 0; i < static_cast<int>(_tabs.size()); ++i) {
    const bool selected = i == _index;
    _tabs[i]->setProperty("selected", selected);
    setScaledStyleSheet(_tabs[i], QStringLiteral("QPushButton{border:none;background:transparent;padding:10px 0 13px 0;"
                                                 "font-size:15px;font-weight:%1;color:%2;}")
                                      .arg(selected ? 700 : 500)
                                      .arg(cssColour(selected ? palette.text() : palette.mutedText())));
  }
}

void SwipePageTabs::setSelectedWord(const QString& word) {
  _selectedWord = word;
  restyle();
}

void SwipePageTabs::placeIndicator() {
  const int count = static_cast<int>(_tabs.size());
  if (count == 0) return;
  const double w = double(width()) / count;
  const double left = (w - 40) / 2 + w * indicatorPosition();
  _indicator->setGeometry(int(std::lround(left)), height() - 3, 40, 3);
  _indicator->raise();
}

void SwipePageTabs::resizeEvent(QResizeEvent*) { placeIndicator(); }

// Built before it is placed, the strip took the colours of no theme (the light ones): once under the
// dark theme its selected tab read near-black on the dark bar. It takes them again where it lands.
void SwipePageTabs::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

void SwipePageTabs::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_styledDark != VekoPalette::of(this).dark()) restyle();
}

void SegmentTabs::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) restyle();
}

void SegmentTabs::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_styledDark != VekoPalette::of(this).dark()) restyle();
}

void SwipePageTabs::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (_opaque) p.fillRect(rect(), cardColour(this));
  p.fillRect(QRectF(0, height() - 0.75, width(), 0.75), VekoPalette::of(this).line());
}

// ---- SegmentTabs ----

SegmentTabs::SegmentTabs(const QStringList& labels, int index, std::function<void(int)> onSelect, QWidget* parent)
    : QWidget(parent), _index(index), _slide(new QVariantAnimation(this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(5, 5, 5, 5);
  row->setSpacing(0);
  for (int i = 0; i < labels.size(); ++i) {
    // One of several values, not a page: each segment reads as a radio choice, the chosen one checked.
    auto* segment = new QPushButton(labels[i], this);
    segment->setFlat(true);
    segment->setCursor(Qt::PointingHandCursor);
    segment->setMinimumHeight(48);
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    connect(segment, &QPushButton::clicked, this, [onSelect, i] {
      if (onSelect) onSelect(i);
    });
    row->addWidget(segment, 1);
    _segments.push_back(segment);
  }
  makeChoices(QList<QPushButton*>(_segments.begin(), _segments.end()));
  _slide->setEasingCurve(QEasingCurve::OutCubic);
  connect(_slide, &QVariantAnimation::valueChanged, this,
          [this](const QVariant& v) { setThumbAlignment(v.toDouble()); });
  _alignment = targetAlignment();
  restyle();
}

double SegmentTabs::targetAlignment() const {
  const int count = static_cast<int>(_segments.size());
  if (count <= 1) return 0;
  return -1 + 2.0 * _index / (count - 1);
}

void SegmentTabs::setIndex(int index) {
  if (index == _index) return;
  _index = index;
  restyle();
  _slide->stop();
  const int duration = Motion::duration(220);
  if (duration == 0) {
    setThumbAlignment(targetAlignment());
    return;
  }
  _slide->setDuration(duration);
  _slide->setStartValue(_alignment);
  _slide->setEndValue(targetAlignment());
  _slide->start();
}

void SegmentTabs::setThumbAlignment(double alignment) {
  _alignment = alignment;
  update();
}

QRectF SegmentTabs::thumbRect() const {
  const QRectF inner = QRectF(rect()).adjusted(5, 5, -5, -5);
  const int count = std::max<int>(1, static_cast<int>(_segments.size()));
  const double w = inner.width() / count;
  const double x = inner.left() + (inner.width() - w) * (_alignment + 1) / 2;
  return QRectF(x, inner.top(), w, inner.height());
}

QSize SegmentTabs::sizeHint() const { return QSize(QWidget::sizeHint().width(), 58); }

void SegmentTabs::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  _styledDark = palette.dark();
  for (int i = 0; i < static_cast<int>(_segments.size()); ++i) {
    const bool selected = i == _index;
    _segments[i]->setProperty("selected", selected);
    _segments[i]->setChecked(selected);
    setScaledStyleSheet(_segments[i],
                        QStringLiteral("QPushButton{border:none;background:transparent;border-radius:12px;"
                                       "padding:12px 8px;font-size:14px;font-weight:700;color:%1;}")
                            .arg(cssColour(selected ? palette.accent() : palette.mutedText())));
  }
}

void SegmentTabs::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(VekoPalette::of(this).softSurface());
  p.drawRoundedRect(QRectF(rect()), 16, 16);
  p.setBrush(cardColour(this));
  p.drawRoundedRect(thumbRect(), 12, 12);
}

// ---- MotionSwitcher ----

MotionSwitcher::MotionSwitcher(QWidget* parent) : QWidget(parent) {}

void MotionSwitcher::setChild(QWidget* child) {
  if (child == _child) return;
  if (_child) _child->deleteLater();
  _child = child;
  if (!child) return;
  child->setParent(this);
  child->setGeometry(rect());
  child->show();
  Motion::fadeIn(child, 180);
}

void MotionSwitcher::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
}

// ---- RevealingToolbar ----

namespace {

int headerHeight(const QWidget* header) {
  return std::clamp(header->sizeHint().height(), header->minimumHeight(), header->maximumHeight());
}

}  // namespace

RevealingToolbar::RevealingToolbar(ToolbarController* controller, QWidget* header, QWidget* parent)
    : QWidget(parent), _controller(controller), _header(header), _opacity(nullptr) {
  setObjectName(QStringLiteral("shell-toolbar"));
  header->setParent(this);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  if (controller) connect(controller, &ToolbarController::valueChanged, this, &RevealingToolbar::follow);
  follow(controller ? controller->value() : 1.0);
}

void RevealingToolbar::follow(double value) {
  // Only this box changes with the value; whatever sits around it just re-lays out.
  if (value >= 1.0) {
    if (_opacity) {
      _header->setGraphicsEffect(nullptr);
      _opacity = nullptr;
    }
  } else {
    if (!_opacity) {
      _opacity = new QGraphicsOpacityEffect(_header);
      _header->setGraphicsEffect(_opacity);
    }
    _opacity->setOpacity(value);
  }
  const bool inert = value < 0.99;
  setAttribute(Qt::WA_TransparentForMouseEvents, inert);
  _header->setAttribute(Qt::WA_TransparentForMouseEvents, inert);
  for (QWidget* w : _header->findChildren<QWidget*>()) w->setAttribute(Qt::WA_TransparentForMouseEvents, inert);
  setFixedHeight(int(std::lround(headerHeight(_header) * value)));
  resizeEvent(nullptr);
}

QSize RevealingToolbar::sizeHint() const {
  const double v = _controller ? _controller->value() : 1.0;
  return QSize(_header->sizeHint().width(), int(std::lround(headerHeight(_header) * v)));
}

QSize RevealingToolbar::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void RevealingToolbar::resizeEvent(QResizeEvent*) {
  const int h = headerHeight(_header);
  _header->setGeometry(0, height() - h, width(), h);
}

// ---- EdgeDimmer ----

namespace {

class DimLayer : public QWidget {
 public:
  DimLayer(bool dimming, QWidget* parent) : QWidget(parent), _dimming(dimming) {
    setObjectName(QStringLiteral("dark-edge-dimmer"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!_dimming) return;
    // A soft shade along the left and right edges.
    QPainter p(this);
    QLinearGradient g(0, 0, width(), 0);
    g.setColorAt(0, QColor(0, 0, 0, 70));
    g.setColorAt(0.08, QColor(0, 0, 0, 0));
    g.setColorAt(0.92, QColor(0, 0, 0, 0));
    g.setColorAt(1, QColor(0, 0, 0, 70));
    p.fillRect(rect(), g);
  }

 private:
  bool _dimming;
};

}  // namespace

EdgeDimmer::EdgeDimmer(QWidget* child, bool dimming, QWidget* parent)
    : QWidget(parent), _child(child), _layer(new DimLayer(dimming, this)) {
  _child->setParent(this);
  _layer->setAccessibleName(QString());
  _layer->raise();
}

void EdgeDimmer::resizeEvent(QResizeEvent*) {
  _child->setGeometry(rect());
  _layer->setGeometry(rect());
  _layer->raise();
}

}  // namespace veko::ui
