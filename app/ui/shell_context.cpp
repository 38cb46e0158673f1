#include "app/ui/shell_context.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace veko {
namespace {
const char* const kScopeProperty = "vekoDesktopChatScope";
}  // namespace

// ---- followListScrolling ----

void followListScrolling(QAbstractScrollArea* area, ListScrollHandler handler) {
  if (!area || !handler) return;
  QScrollBar* bar = area->verticalScrollBar();
  struct Track {
    int last = 0;
    bool active = false;
  };
  auto track = std::make_shared<Track>();
  track->last = bar->value();
  auto* burst = new QTimer(area);
  burst->setSingleShot(true);
  burst->setInterval(160);
  auto report = [bar, handler](ListScroll::Kind kind, double delta) {
    ListScroll s;
    s.kind = kind;
    s.delta = delta;
    s.pixels = bar->value();
    s.minExtent = bar->minimum();
    s.maxExtent = bar->maximum();
    handler(s);
  };
  auto begin = [track, report] {
    if (track->active) return;
    track->active = true;
    report(ListScroll::Kind::start, 0);
  };
  auto finish = [track, report] {
    if (!track->active) return;
    track->active = false;
    report(ListScroll::Kind::end, 0);
  };
  QObject::connect(bar, &QScrollBar::sliderPressed, area, begin);
  QObject::connect(bar, &QScrollBar::sliderReleased, area, finish);
  QObject::connect(bar, &QScrollBar::valueChanged, area, [bar, track, report, begin, burst](int value) {
    const int delta = value - track->last;
    track->last = value;
    // Movements without a held scroll bar (wheel, keys) form bursts that end after a short pause.
    if (!bar->isSliderDown()) {
      begin();
      burst->start();
    }
    report(ListScroll::Kind::update, delta);
  });
  QObject::connect(burst, &QTimer::timeout, area, [bar, finish] {
    if (!bar->isSliderDown()) finish();
  });
}

// ---- DesktopChatScope ----

DesktopChatScope::DesktopChatScope(QWidget* holder, std::function<void(const QVariantMap&)> open)
    : QObject(holder), _open(std::move(open)) {
  holder->setProperty(kScopeProperty, QVariant::fromValue<QObject*>(this));
}

DesktopChatScope* DesktopChatScope::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* scope = qobject_cast<DesktopChatScope*>(w->property(kScopeProperty).value<QObject*>())) return scope;
  }
  return nullptr;
}

void DesktopChatScope::open(const QVariantMap& chat) const {
  if (_open) _open(chat);
}

}  // namespace veko
