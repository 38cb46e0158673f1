#pragma once
// The floating chrome of the listing destinations (world feed, chat list): the shell's hiding title
// bar and a tab strip over swipeable pages. The pages fill the whole screen and are clipped below the
// chrome as it stands, so the clip follows the title bar's animation without laying out the lists.
//
//   auto* chrome = new FloatingFeedChrome(context.toolbar, context.header, tabs, pages, facts);
//   list->setPadding(std::ceil(feedToolbarExtent(scale) + feedTabsExtent(scale)), 88);
#include <QPointer>
#include <QWidget>

namespace veko {

class ShellFacts;

namespace ui {
class RevealingToolbar;
class ToolbarController;
}  // namespace ui

// The height of the floating title bar: the larger of 56 and 20 x scale x 1.3 + 8.
double feedToolbarExtent(double textScale);
// The height of the tab strip: the larger of 48 and 15 x scale x 1.4 + 23, plus the indicator's rim.
double feedTabsExtent(double textScale);

class FloatingFeedChrome : public QWidget {
  Q_OBJECT
 public:
  // `facts` gives the text scale (1 without facts); the chrome takes `header`, `tabs` and `pages`.
  FloatingFeedChrome(ui::ToolbarController* controller, QWidget* header, QWidget* tabs, QWidget* pages,
                     ShellFacts* facts, QWidget* parent = nullptr);
  QWidget* pages() const { return _pages; }
  QWidget* tabs() const { return _tabs; }
  // Where the pages are visible from: below the title bar as far as it shows, and the tabs.
  int clipTop() const;
  double textScale() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  QPointer<ui::ToolbarController> _controller;
  ShellFacts* _facts;
  QWidget* _bar;
  ui::RevealingToolbar* _revealing;
  QWidget* _tabs;
  QWidget* _pages;
  int _clip = -1;
};

}  // namespace veko
