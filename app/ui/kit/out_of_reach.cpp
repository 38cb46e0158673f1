#include "app/ui/kit/out_of_reach.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFocusFrame>
#include <QMenu>
#include <QPointer>
#include <QWidget>

namespace veko::ui {

namespace {

constexpr const char* kOutOfReach = "vekoOutOfReach";
constexpr const char* kGuardsChildren = "vekoGuardsOutOfReach";

// What a client gets for anything out of reach: an object that exists and says nothing.
class SilentAccessible final : public QAccessibleInterface {
 public:
  explicit SilentAccessible(QObject* object) : _object(object) {}
  bool isValid() const override { return !_object.isNull(); }
  QObject* object() const override { return _object.data(); }
  QWindow* window() const override { return nullptr; }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QAccessibleInterface* parent() const override { return nullptr; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QString text(QAccessible::Text) const override { return {}; }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override { return {}; }
  QAccessible::Role role() const override { return QAccessible::NoRole; }
  QAccessible::State state() const override {
    QAccessible::State s;
    s.invisible = true;
    s.offscreen = true;
    s.disabled = true;
    return s;
  }

 private:
  QPointer<QObject> _object;
};

// The parent of a widget that can go out of reach: lists its children as Qt does, without that one
// while it is out.
class GuardingAccessible final : public QAccessibleWidget {
 public:
  using QAccessibleWidget::QAccessibleWidget;

  int childCount() const override { return int(reachable().size()); }
  QAccessibleInterface* child(int index) const override {
    const QList<QWidget*> children = reachable();
    if (index < 0 || index >= children.size()) return nullptr;
    return QAccessible::queryAccessibleInterface(children.at(index));
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    if (!child || !child->object() || !child->object()->isWidgetType()) return -1;
    return int(reachable().indexOf(static_cast<QWidget*>(child->object())));
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = childCount() - 1; i >= 0; --i) {
      QAccessibleInterface* candidate = child(i);
      if (candidate && candidate->isValid() && candidate->rect().contains(x, y)) return candidate;
    }
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    QAccessibleInterface* focused = QAccessibleWidget::focusChild();
    if (focused && isOutOfReach(focused->object())) return nullptr;
    return focused;
  }

 private:
  // The children Qt lists for a widget (no windows, menus or focus frames), less those out of reach.
  QList<QWidget*> reachable() const {
    QList<QWidget*> list;
    for (QObject* object : widget()->children()) {
      auto* child = qobject_cast<QWidget*>(object);
      if (!child || child->isWindow() || qobject_cast<QFocusFrame*>(child) || qobject_cast<QMenu*>(child)) continue;
      if (child->property(kOutOfReach).toBool()) continue;
      list.append(child);
    }
    return list;
  }
};

QAccessibleInterface* outOfReachFactory(const QString& className, QObject* object) {
  if (!object) return nullptr;
  if (isOutOfReach(object)) return new SilentAccessible(object);
  // Only for the object's own class: its parents' classes are asked later, and would be answered too.
  if (object->isWidgetType() && object->property(kGuardsChildren).toBool() &&
      className == QLatin1String(object->metaObject()->className())) {
    return new GuardingAccessible(static_cast<QWidget*>(object));
  }
  return nullptr;
}

// The factory installed last is asked first: it moves to the end every time something goes out of
// reach or comes back, ahead of the factories screens installed since.
void putFactoryFirst() {
  QAccessible::removeFactory(&outOfReachFactory);
  QAccessible::installFactory(&outOfReachFactory);
}

// Drops the descriptions Qt keeps of `root` and everything under it; the next question makes new ones.
void dropDescriptions(QObject* root, bool withChildren) {
  QList<QObject*> objects{root};
  if (withChildren) objects += root->findChildren<QObject*>();
  for (QObject* object : objects) {
    if (QAccessibleInterface* described = QAccessible::queryAccessibleInterface(object)) {
      QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(described));
    }
  }
}

}  // namespace

bool isOutOfReach(const QObject* object) {
  for (const QObject* o = object; o; o = o->parent()) {
    if (o->property(kOutOfReach).toBool()) return true;
  }
  return false;
}

void setOutOfReach(QWidget* widget, bool out) {
  if (!widget) return;
  putFactoryFirst();
  QWidget* parent = widget->parentWidget();
  if (parent && !parent->property(kGuardsChildren).toBool()) {
    parent->setProperty(kGuardsChildren, true);
    dropDescriptions(parent, false);
  }
  if (widget->property(kOutOfReach).toBool() == out) return;
  widget->setProperty(kOutOfReach, out);
  dropDescriptions(widget, true);
  if (parent) {
    QAccessibleEvent reordered(parent, QAccessible::ObjectReorder);
    QAccessible::updateAccessibility(&reordered);
  }
}

}  // namespace veko::ui
