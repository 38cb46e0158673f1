#include "app/ui/kit/navigator.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVBoxLayout>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/theme.h"

namespace veko::ui {

// ---- Completion ------------------------------------------------------------------------------

struct Completion::Awaiter {
  Completion* state;
  bool await_ready() const noexcept { return state->_done; }
  void await_suspend(std::coroutine_handle<> h) noexcept { state->_waiter = h; }
  std::optional<QVariant> await_resume() const { return state->_value; }
};

void Completion::complete(std::optional<QVariant> value) {
  if (_done) return;
  _done = true;
  _value = std::move(value);
  if (auto waiter = std::exchange(_waiter, {})) {
    QTimer::singleShot(0, qApp, [waiter] { waiter.resume(); });
  }
}

QCoro::Task<std::optional<QVariant>> Completion::wait(std::shared_ptr<Completion> self) {
  co_return co_await Awaiter{self.get()};
}

// ---- What a modal route is heard as ----------------------------------------------------------------

namespace {
const char* const kModalRoute = "vekoModalRoute";

// The name of a modal route that is no dialog card (a sheet, a picker): its heading, the first words it shows.
QString modalTitle(const QWidget* route) {
  // A route without a heading is named by its content.
  for (const QObject* child : route->children()) {
    auto* content = qobject_cast<const QWidget*>(child);
    if (content && !content->accessibleName().isEmpty()) return content->accessibleName();
  }
  for (const QLabel* label : route->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(route) || label->text().trimmed().isEmpty() || label->textFormat() == Qt::RichText)
      continue;
    return label->text();
  }
  return {};
}

// A dialog or a sheet reads as the dialog it is, named by its heading, so a screen reader that walks up from
// the control with the keyboard hears what it is in; a bare frame over the window reads as nothing. A dialog
// card names itself.
class ModalRouteAccessible : public QAccessibleWidget {
 public:
  explicit ModalRouteAccessible(QWidget* route) : QAccessibleWidget(route, QAccessible::Dialog) {}
  QString text(QAccessible::Text t) const override {
    QString value = QAccessibleWidget::text(t);
    if (t == QAccessible::Name && value.isEmpty()) return modalTitle(widget());
    return value;
  }
};

QAccessibleInterface* modalRouteReading(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget || !widget->property(kModalRoute).toBool()) return nullptr;
  return new ModalRouteAccessible(widget);
}
}  // namespace

// ---- RouteFrame ------------------------------------------------------------------------------

class Navigator::RouteFrame : public QWidget {
 public:
  RouteFrame(Navigator* nav, QWidget* content, RouteKind kind, bool dismissible)
      : QWidget(nav),
        nav(nav),
        content(content),
        kind(kind),
        dismissible(dismissible),
        completion(std::make_shared<Completion>()) {
    setObjectName(QStringLiteral("vekoRoute"));
    if (kind != RouteKind::page && !qobject_cast<DialogCard*>(content)) {
      [[maybe_unused]] static const bool installed = [] {
        QAccessible::installFactory(&modalRouteReading);
        return true;
      }();
      setProperty(kModalRoute, true);
      // The control the keyboard first lands on carries the heading: a screen reader speaks that control,
      // not the frame around it. Looked at once the opening's events are through, since a content may hand
      // the keyboard on to its own first control (a search to its field) after the route gave it.
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (_asked || !now || !isAncestorOf(now)) return;
        _asked = true;
        QTimer::singleShot(0, this, [this] {
          QWidget* landed = QApplication::focusWidget();
          if (!landed || !isAncestorOf(landed)) return;
          const QString title = modalTitle(this);
          const QString own = landed->accessibleDescription();
          if (title.isEmpty() || landed->accessibleName().contains(title) || own.contains(title)) return;
          landed->setAccessibleDescription(own.isEmpty() ? title : title + QLatin1Char('\n') + own);
        });
      });
    }
    // It holds the keyboard when its content takes none (Escape reaches it then), but is no Tab stop.
    setFocusPolicy(Qt::ClickFocus);
    content->setParent(this);
    if (kind == RouteKind::page) {
      setAutoFillBackground(true);
      setBackgroundRole(QPalette::Window);
      auto* layout = new QVBoxLayout(this);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->addWidget(content);
    }
    content->show();
  }

  ~RouteFrame() override { completion->complete(std::nullopt); }

  void setContent(QWidget* page) {
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    if (content) {
      layout->removeWidget(content);
      content->hide();
      content->deleteLater();
    }
    content = page;
    page->setParent(this);
    layout->addWidget(page);
    page->show();
  }

  // Places the content of a dialog or a sheet; pages are laid out by their layout.
  void placeContent() {
    if (kind == RouteKind::page || !content) return;
    const QRect area = rect();
    if (kind == RouteKind::dialog) {
      // A dialog may ask for another greatest width and distance from the edges through these properties.
      const QVariant cap = content->property("vekoDialogMaxWidth");
      const QVariant edge = content->property("vekoDialogEdge");
      const int maxWidth = std::max(
          0, std::min(cap.isValid() ? cap.toInt() : 560, area.width() - 2 * (edge.isValid() ? edge.toInt() : 40)));
      const int width = std::clamp(content->sizeHint().width(), std::min(280, maxWidth), maxWidth);
      const int wanted = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
      const int height = std::min(wanted, std::max(0, area.height() - (edge.isValid() ? 2 * edge.toInt() : 48)));
      content->setGeometry(QRect(0, 0, width, height).translated(area.center() - QPoint(width / 2, height / 2)));
    } else {
      const int width = std::min(area.width(), 640);
      const int wanted = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
      const int height = heightFraction > 0 ? qRound(area.height() * std::min(heightFraction, 1.0))
                                            : std::min(wanted, area.height() * 9 / 10);
      content->setGeometry((area.width() - width) / 2, area.height() - height, width, height);
    }
  }

  Navigator* nav;
  QPointer<QWidget> content;
  // The control that had the keyboard when this route opened; it gets it back when the route goes.
  QPointer<QWidget> opener;
  // The opener's name: a route below may make its controls again while this one is up (a new language
  // remakes a page's rows), and the keyboard then goes back to the control made in the opener's place.
  QString openerName;
  // The control of this route that gets the keyboard when the route above it goes.
  QPointer<QWidget> returnTo;
  RouteKind kind;
  bool dismissible;
  double heightFraction = 0;
  std::shared_ptr<Completion> completion;
  // Whether the keyboard came into this modal route yet (its first stop was handed the heading).
  bool _asked = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    if (kind == RouteKind::page) return;
    QPainter painter(this);
    painter.fillRect(rect(), VekoPalette::of(this).scrim());
  }
  void resizeEvent(QResizeEvent*) override { placeContent(); }
  void mousePressEvent(QMouseEvent* event) override {
    if (kind != RouteKind::page && dismissible && content && !content->geometry().contains(event->pos())) {
      nav->popRoute(this);
      return;
    }
    event->accept();  // the barrier swallows clicks meant for routes below
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (kind != RouteKind::page && dismissible && event->key() == Qt::Key_Escape) {
      nav->popRoute(this);
      return;
    }
    // Escape that nothing on a page took is its back action, held to the page's own rule for leaving.
    if (kind == RouteKind::page && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier &&
        nav->depth() > 1 && nav->top() == content) {
      nav->maybePop();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  // A dialog or a sheet is modal: Tab goes round its own controls, never to what lies beside the navigator
  // that shows it (a conversation's sheet in its pane, beside the chat list and the rail).
  bool focusNextPrevChild(bool next) override {
    if (kind == RouteKind::page) return QWidget::focusNextPrevChild(next);
    return cycleTabWithin(this, next);
  }
};

// ---- Navigator -------------------------------------------------------------------------------

Navigator::Navigator(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("vekoNavigator"));
  qApp->installEventFilter(this);
}

Navigator::~Navigator() {
  qApp->removeEventFilter(this);
  for (RouteFrame* frame : _routes) frame->completion->complete(std::nullopt);
}

Navigator* Navigator::of(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (auto* nav = qobject_cast<Navigator*>(const_cast<QWidget*>(w))) return nav;
    const QVariant registered = w->property("vekoNavigator");
    if (registered.isValid()) {
      if (auto* nav = qobject_cast<Navigator*>(registered.value<QObject*>())) return nav;
    }
  }
  return nullptr;
}

void Navigator::registerScope(QWidget* scope) {
  if (scope) scope->setProperty("vekoNavigator", QVariant::fromValue(static_cast<QObject*>(this)));
}

void Navigator::setHome(QWidget* page) {
  if (_routes.empty()) {
    auto* frame = new RouteFrame(this, page, RouteKind::page, false);
    frame->setGeometry(rect());
    _routes.push_back(frame);
  } else {
    _routes.front()->setContent(page);
  }
  relayout();
  if (_routes.size() == 1) focusTop();
  emit routesChanged();
}

QWidget* Navigator::home() const { return _routes.empty() ? nullptr : _routes.front()->content.data(); }

QWidget* Navigator::top() const { return _routes.empty() ? nullptr : _routes.back()->content.data(); }

Navigator::RouteKind Navigator::topKind() const { return _routes.empty() ? RouteKind::page : _routes.back()->kind; }

QCoro::Task<std::optional<QVariant>> Navigator::push(QWidget* page) { return pushRoute(page, RouteKind::page, false); }

QCoro::Task<std::optional<QVariant>> Navigator::showDialog(QWidget* content, bool barrierDismissible) {
  return pushRoute(content, RouteKind::dialog, barrierDismissible);
}

QCoro::Task<std::optional<QVariant>> Navigator::showSheet(QWidget* content, bool dismissible, double heightFraction) {
  auto* sheet = new QFrame();
  sheet->setProperty("role", "sheet");
  auto* layout = new QVBoxLayout(sheet);
  layout->setContentsMargins(0, 10, 0, 0);
  layout->setSpacing(8);
  auto* handle = new QFrame(sheet);
  handle->setProperty("role", "sheet-handle");
  handle->setFixedSize(32, 4);
  layout->addWidget(handle, 0, Qt::AlignHCenter);
  layout->addWidget(content, 1);
  // What the content is named, the sheet is.
  sheet->setAccessibleName(content->accessibleName());
  return pushRoute(sheet, RouteKind::sheet, dismissible, heightFraction);
}

void Navigator::setDismissible(const QWidget* widget, bool dismissible) {
  RouteFrame* frame = routeOf(widget);
  if (frame && frame->kind != RouteKind::page) frame->dismissible = dismissible;
}

bool Navigator::isDismissible(const QWidget* widget) const {
  const RouteFrame* frame = routeOf(widget);
  return frame && frame->kind != RouteKind::page && frame->dismissible;
}

Navigator::RouteFrame* Navigator::routeOf(const QWidget* widget) const {
  if (!widget) return nullptr;
  for (size_t i = _routes.size(); i-- > 0;) {
    RouteFrame* frame = _routes[i];
    if (frame == widget || frame->isAncestorOf(widget)) return frame;
  }
  return nullptr;
}

QCoro::Task<std::optional<QVariant>> Navigator::pushRoute(QWidget* content, RouteKind kind, bool dismissible,
                                                          double heightFraction) {
  auto* frame = new RouteFrame(this, content, kind, dismissible);
  frame->opener = QApplication::focusWidget();
  if (frame->opener) frame->openerName = frame->opener->objectName();
  frame->heightFraction = heightFraction;
  // A page covers the routes below it, the opener's among them: the keyboard goes straight into the new one.
  KeyboardHandover handover(this);
  frame->setGeometry(rect());
  _routes.push_back(frame);
  auto completion = frame->completion;
  relayout();
  frame->placeContent();
  Motion::fadeIn(frame);
  focusTop();
  emit routesChanged();
  return completion->wait(completion);
}

void Navigator::removeTop(std::optional<QVariant> result) { removeAt(_routes.size() - 1, std::move(result)); }

void Navigator::removeAt(size_t index, std::optional<QVariant> result) {
  RouteFrame* frame = _routes[index];
  _routes.erase(_routes.begin() + std::ptrdiff_t(index));
  // The route that holds the control which opened this one gives it the keyboard back once it is on top.
  if (QWidget* opener = frame->opener) {
    for (RouteFrame* below : _routes)
      if (below->isAncestorOf(opener)) below->returnTo = opener;
  } else if (!frame->openerName.isEmpty() && !_routes.empty()) {
    QWidget* again = nullptr;
    int found = 0;
    for (QWidget* w : _routes.back()->findChildren<QWidget*>(frame->openerName))
      if (w->focusPolicy() != Qt::NoFocus && !w->isHidden()) again = (++found == 1) ? w : nullptr;
    if (again) _routes.back()->returnTo = again;
  }
  frame->completion->complete(std::move(result));
  frame->hide();
  frame->deleteLater();
}

void Navigator::removeRoute(const QWidget* widget, std::optional<QVariant> result) {
  for (size_t i = _routes.size(); i-- > 1;) {
    RouteFrame* frame = _routes[i];
    if (frame == widget || frame->isAncestorOf(widget)) {
      // Straight back to the opener, not first through whatever follows the route in the window's chain.
      KeyboardHandover handover(frame);
      removeAt(i, std::move(result));
      relayout();
      focusTop();
      emit routesChanged();
      return;
    }
  }
}

void Navigator::pop(std::optional<QVariant> result) {
  if (_routes.size() <= 1) return;
  KeyboardHandover handover(_routes.back());
  removeTop(std::move(result));
  relayout();
  focusTop();
  emit routesChanged();
}

void Navigator::popRoute(const QWidget* widget, std::optional<QVariant> result) {
  for (size_t i = _routes.size(); i-- > 1;) {
    RouteFrame* frame = _routes[i];
    if (frame == widget || frame->isAncestorOf(widget)) {
      KeyboardHandover handover(_routes.back());
      while (_routes.size() > i + 1) removeTop(std::nullopt);
      pop(std::move(result));
      return;
    }
  }
}

void Navigator::popRouteTo(const QWidget* widget, std::optional<QVariant> result, QWidget* next) {
  if (RouteFrame* frame = routeOf(widget); frame && next) {
    frame->opener = next;
    frame->openerName = next->objectName();
  }
  popRoute(widget, std::move(result));
}

bool Navigator::maybePop() {
  if (_routes.empty()) return false;
  if (auto* handler = dynamic_cast<BackHandler*>(top())) {
    if (handler->handleBack()) return false;
  }
  if (_routes.size() <= 1) return false;
  pop();
  return true;
}

void Navigator::popToFirst() {
  if (_routes.size() <= 1) return;
  KeyboardHandover handover(_routes.back());
  while (_routes.size() > 1) removeTop(std::nullopt);
  relayout();
  focusTop();
  emit routesChanged();
}

void Navigator::resizeEvent(QResizeEvent*) {
  for (RouteFrame* frame : _routes) frame->setGeometry(rect());
}

void Navigator::relayout() {
  // From the top down, every route is visible until the first page (inclusive): dialogs and sheets
  // let the route below show through their scrim.
  bool covered = false;
  for (size_t i = _routes.size(); i-- > 0;) {
    RouteFrame* frame = _routes[i];
    frame->setVisible(!covered);
    if (!covered) frame->raise();
    if (frame->kind == RouteKind::page) covered = true;
  }
  for (RouteFrame* frame : _routes) {
    if (frame->isVisible()) frame->raise();
  }
}

void Navigator::focusTop() {
  if (_routes.empty() || !isVisible()) return;
  RouteFrame* frame = _routes.back();
  // Back to the control that opened the route which just went, while it can take the keyboard.
  if (QWidget* back = std::exchange(frame->returnTo, nullptr)) {
    if (frame->isAncestorOf(back) && back->isVisibleTo(frame) && back->isEnabled() &&
        back->focusPolicy() != Qt::NoFocus) {
      back->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
  QWidget* current = QApplication::focusWidget();
  if (current && (current == frame || frame->isAncestorOf(current))) return;
  // The first widget of the route that takes Tab focus, else the route itself.
  QWidget* chosen = frame;
  for (QWidget* w = frame->nextInFocusChain(); w && w != frame; w = w->nextInFocusChain()) {
    if (frame->isAncestorOf(w) && w->isVisibleTo(frame) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
      chosen = w;
      break;
    }
  }
  chosen->setFocus(Qt::OtherFocusReason);
}

namespace {

// The last control of `route` in the focus chain that takes Tab, or null.
QWidget* lastTabStopOfRoute(QWidget* route) {
  QWidget* found = nullptr;
  for (QWidget* w = route->nextInFocusChain(); w && w != route; w = w->nextInFocusChain())
    if (route->isAncestorOf(w) && w->isVisibleTo(route) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
      found = w;
  return found;
}

}  // namespace

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn && !_routes.empty()) {
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget && isAncestorOf(widget)) {
      RouteFrame* topFrame = _routes.back();
      if (widget != topFrame && !topFrame->isAncestorOf(widget)) {
        // A route below the top one may not hold the keyboard. Shift+Tab past the top route's first control
        // goes round to its last, as Tab past its last comes round to its first.
        const bool backwards = static_cast<QFocusEvent*>(event)->reason() == Qt::BacktabFocusReason;
        QTimer::singleShot(0, this, [this, backwards] {
          if (_routes.empty() || !isVisible()) return;
          QWidget* last = backwards ? lastTabStopOfRoute(_routes.back()) : nullptr;
          if (last) {
            last->setFocus(Qt::BacktabFocusReason);
          } else {
            focusTop();
          }
        });
      }
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace veko::ui
