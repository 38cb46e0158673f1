#include "app/ui/kit/accessibility.h"

#include <QAccessible>
#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QWidget>

namespace veko::ui {
namespace {

// Focusing a control inside a scroll area scrolls it into view, so the area itself needs no stop; as a
// stop it has nothing a screen reader could name. Text fields and item views are scroll areas of
// another kind and keep their focus.
class ScrollAreasOutOfTabOrder : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Polish) {
      auto* area = qobject_cast<QScrollArea*>(watched);
      if (area && area->focusPolicy() == Qt::StrongFocus) area->setFocusPolicy(Qt::NoFocus);
    }
    return false;
  }
};

QAccessible::UpdateHandler previousHandler = nullptr;
int heldBack = 0;

bool inHiddenPopup(const QAccessibleEvent* event) {
  auto* widget = qobject_cast<QWidget*>(event->object());
  if (!widget) return false;
  const QWidget* window = widget->window();
  return window && window->windowType() == Qt::Popup && !window->isVisible();
}

void forward(QAccessibleEvent* event);

void filterAnnouncement(QAccessibleEvent* event) {
  if (inHiddenPopup(event)) {
    ++heldBack;
    return;
  }
  forward(event);
}

// To the handler installed before this one, else to the platform's screen reader bridge.
void forward(QAccessibleEvent* event) {
  if (previousHandler) {
    previousHandler(event);
    return;
  }
  QAccessible::installUpdateHandler(nullptr);
  QAccessible::updateAccessibility(event);
  QAccessible::installUpdateHandler(&filterAnnouncement);
}

}  // namespace

void installAccessibilityRules() {
  [[maybe_unused]] static ScrollAreasOutOfTabOrder* const scrollAreas = [] {
    auto* filter = new ScrollAreasOutOfTabOrder(qApp);
    qApp->installEventFilter(filter);
    return filter;
  }();
  const QAccessible::UpdateHandler previous = QAccessible::installUpdateHandler(&filterAnnouncement);
  if (previous != &filterAnnouncement) previousHandler = previous;
}

int heldBackPopupAnnouncements() { return heldBack; }

}  // namespace veko::ui
