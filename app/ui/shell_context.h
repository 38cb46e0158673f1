#pragma once
// What a screen inside the desktop shell may read of it: the open-chat callback found from any widget
// below the shell, and the context a listing destination is built with (its title bar, the toolbar
// controller and where to report its scrolling). Screen families use these; only the shell builds them.
//
//   DesktopChatScope::of(listRow)->open(chat);             // null outside the shell: push a page instead
//   followListScrolling(scrollArea, context.onScroll);
#include <QObject>
#include <QVariantMap>
#include <functional>

#include "app/ui/kit/tab_panes.h"
#include "app/ui/shell_facts.h"

class QAbstractScrollArea;
class QWidget;

namespace veko {

// One movement of a list, as the shell's toolbar logic reads it.
struct ListScroll {
  enum class Kind { start, update, overscroll, end, other };
  Kind kind = Kind::other;
  bool byDrag = true;
  bool vertical = true;
  int depth = 0;      // 0: from the list itself; 1: from a list directly inside it
  double delta = 0;   // this update's movement, positive towards the end
  double pixels = 0;  // the position after the movement
  double minExtent = 0;
  double maxExtent = 0;
};
using ListScrollHandler = std::function<void(const ListScroll&)>;

// Reports the movements of `area`'s vertical scrolling to `handler`: a press on the scroll bar, a
// drag in the viewport or a wheel burst starts; every change of position updates; the release (or
// the end of the wheel burst) ends.
void followListScrolling(QAbstractScrollArea* area, ListScrollHandler handler);

// The open-chat callback of the shell, found from any widget below it.
class DesktopChatScope : public QObject {
  Q_OBJECT
 public:
  DesktopChatScope(QWidget* holder, std::function<void(const QVariantMap&)> open);
  // The nearest scope above `widget`, or null outside the shell (then push a chat page instead).
  static DesktopChatScope* of(const QWidget* widget);
  void open(const QVariantMap& chat) const;

 private:
  std::function<void(const QVariantMap&)> _open;
};

// Whether the conversation in the shell's pane is the one the user is looking at: on while the
// conversations destination shows.
class PaneActivity : public QObject {
  Q_OBJECT
 public:
  explicit PaneActivity(bool active, QObject* parent = nullptr) : QObject(parent), _active(active) {}
  bool active() const { return _active; }
  void setActive(bool active) {
    if (active == _active) return;
    _active = active;
    emit changed(active);
  }

 signals:
  void changed(bool active);

 private:
  bool _active;
};

// What a listing destination (world feed, chat list) is built with.
struct ShellScreenContext {
  ShellFacts* facts = nullptr;
  ui::ToolbarController* toolbar = nullptr;
  QWidget* header = nullptr;     // the destination's title bar, to show in a RevealingToolbar
  std::function<void()> reveal;  // call when the user changes the screen's swipe page
  ListScrollHandler onScroll;
};

}  // namespace veko
