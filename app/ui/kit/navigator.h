#pragma once
// The application's page stack. The first route is the home; pages, dialogs and bottom sheets are
// routes above it, each drawn inside the navigator (so an overlay over the navigator hides them all).
// Pushing returns a task that completes with the value the route was popped with (nullopt: popped
// without a value, e.g. a dialog dismissed by tapping outside).
//
//   auto* nav = Navigator::of(this);
//   std::optional<QVariant> picked = co_await nav->push(new FriendsPage(session));
//   // inside FriendsPage:  Navigator::of(this)->pop(QVariant(friendId));
//   nav->maybePop();        // back action: pops the top route unless it is the first
//   nav->popToFirst();      // account changed
//
// Only the top route and the routes it lets show through (dialogs, sheets) are visible; keyboard
// focus never goes to a route below the top one.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <coroutine>
#include <memory>
#include <optional>
#include <vector>

namespace veko::ui {

// A one-shot result that a coroutine can await. The waiting coroutine is resumed from the event
// loop, never from inside complete().
class Completion {
 public:
  void complete(std::optional<QVariant> value);
  bool done() const { return _done; }
  QCoro::Task<std::optional<QVariant>> wait(std::shared_ptr<Completion> self);

 private:
  struct Awaiter;
  bool _done = false;
  std::optional<QVariant> _value;
  std::coroutine_handle<> _waiter;
};

// A page that has its own say over the back action while it is the top route (the home included):
// handleBack() answers true when the page took the action itself (it stayed, or went back within
// itself), false to let the navigator pop it as usual. It is also the veto of a page that must not be
// left for now (an editor while it saves): answering true refuses every back action, since the back
// buttons, Alt+Left and the desktop frame's back all go through maybePop. pop(), popRoute() and
// popToFirst() are the page's own or the account's doing and are never refused.
class BackHandler {
 public:
  virtual ~BackHandler() = default;
  virtual bool handleBack() = 0;
};

class Navigator : public QWidget {
  Q_OBJECT
 public:
  enum class RouteKind { page, dialog, sheet };

  explicit Navigator(QWidget* parent = nullptr);
  ~Navigator() override;

  // The navigator that holds `widget` (itself included), else the one registered on an ancestor of
  // `widget` with registerScope (so overlays beside the navigator find it too), else null.
  static Navigator* of(const QWidget* widget);
  // Lets every widget below `scope` find this navigator through of().
  void registerScope(QWidget* scope);

  // Makes `page` the first route, replacing (and deleting) the previous first page; routes above stay.
  void setHome(QWidget* page);
  QWidget* home() const;

  QCoro::Task<std::optional<QVariant>> push(QWidget* page);
  // A modal dialog: `content` (usually a DialogCard) centred over a scrim. A tap on the scrim or
  // Escape dismisses it without a value when `barrierDismissible`.
  QCoro::Task<std::optional<QVariant>> showDialog(QWidget* content, bool barrierDismissible = true);
  // A modal bottom sheet: `content` at the bottom, at most 640 wide, with a drag handle. A tap on the
  // scrim or Escape dismisses it without a value while it is `dismissible`. `heightFraction` above 0
  // makes it that share of the navigator's height (0.72: 72 %); 0 gives it its own height, at most 90 %.
  QCoro::Task<std::optional<QVariant>> showSheet(QWidget* content, bool dismissible = true, double heightFraction = 0);
  // Whether the dialog or sheet that holds `widget` gives way to a scrim tap and Escape; a sheet that is
  // sending refuses both until it is done. Nothing for a page or a widget in no route.
  void setDismissible(const QWidget* widget, bool dismissible);
  bool isDismissible(const QWidget* widget) const;

  // Pops the top route (never the first) with `result`.
  void pop(std::optional<QVariant> result = std::nullopt);
  // Pops the route that holds `widget` and every route above it; the held route completes with `result`.
  void popRoute(const QWidget* widget, std::optional<QVariant> result = std::nullopt);
  // As popRoute, handing the keyboard to `next` (where the answer is taken up: the field a chosen reply is written
  // in) instead of back to the control that opened the route, so a screen reader does not speak that on the way.
  void popRouteTo(const QWidget* widget, std::optional<QVariant> result, QWidget* next);
  // Removes only the route that holds `widget` (never the first), which completes with `result`; the
  // routes above it stay where they are (a page that ends itself under a page pushed over it).
  void removeRoute(const QWidget* widget, std::optional<QVariant> result = std::nullopt);
  // The back action: asks the top route's BackHandler first, then pops the top route when there is one
  // above the first. Returns whether it popped.
  bool maybePop();
  void popToFirst();

  // Gives the keyboard to the top route (after an overlay above the navigator went away).
  void focusTopRoute() { focusTop(); }

  int depth() const { return static_cast<int>(_routes.size()); }
  // The content widget of the top route (the home when alone), or null.
  QWidget* top() const;
  RouteKind topKind() const;

 signals:
  void routesChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class RouteFrame;
  QCoro::Task<std::optional<QVariant>> pushRoute(QWidget* content, RouteKind kind, bool dismissible,
                                                 double heightFraction = 0);
  RouteFrame* routeOf(const QWidget* widget) const;
  void removeTop(std::optional<QVariant> result);
  void removeAt(size_t index, std::optional<QVariant> result);
  void relayout();
  void focusTop();

  std::vector<RouteFrame*> _routes;
};

}  // namespace veko::ui
