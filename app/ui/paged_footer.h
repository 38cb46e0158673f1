#pragma once
// The footer of a list read page by page: "加载更多" (a button that asks for the next page), a turning
// ring while a page loads, "重试" after a page failed, "没有更多了" at the end. It follows the paging
// state of its LazyList and asks through LazyList::requestNextPage, so a quick second press while the
// page loads sends nothing.
//
//   new PagedFooter(list);   // the list owns it
//   connect(list, &ui::LazyList::nextPageRequested, this, [this] { loadNext(); });

#include <QPointer>
#include <QWidget>

#include "app/ui/kit/lazy_list.h"

class QLabel;
class QPushButton;

namespace veko::ui {
class ProgressRing;
}

namespace veko {

class PagedFooter : public QWidget {
  Q_OBJECT
 public:
  explicit PagedFooter(ui::LazyList* list);

  QPushButton* button() const { return _button; }
  QLabel* endLabel() const { return _end; }
  ui::ProgressRing* ring() const { return _ring; }

  QSize sizeHint() const override { return {320, 64}; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void follow();

  QPointer<ui::LazyList> _list;
  QPushButton* _button;
  QLabel* _end;
  ui::ProgressRing* _ring;
};

}  // namespace veko
