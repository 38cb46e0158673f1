#pragma once
// Pages side by side that the user swipes between: a sideways drag anywhere on a page, or a sideways
// wheel. Every page stays alive (and keeps its scroll offset) while off screen. The position is
// fractional while moving; it stops hard at both ends.
//
//   auto* view = new SwipeView({privateList, groupList});
//   connect(view, &SwipeView::positionChanged, tabs, [tabs](double p) { tabs->setPagePosition(p); });
//   connect(view, &SwipeView::pageChanged, this, &Screen::onPage);
//   view->animateTo(1);   // 220 ms ease-out cubic; a jump under reduced motion
#include <QPointF>
#include <QWidget>
#include <vector>

class QTimer;
class QVariantAnimation;

namespace veko::ui {

class SwipeView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSettleMs = 220;

  explicit SwipeView(const std::vector<QWidget*>& pages, QWidget* parent = nullptr);
  ~SwipeView() override;

  int count() const { return static_cast<int>(_pages.size()); }
  QWidget* page(int index) const { return _pages[index]; }
  double position() const { return _position; }
  // The page the view rests on (or last rested on while moving).
  int current() const { return _current; }
  // False until the view has been shown with a width: there is no position to move yet.
  bool laidOut() const { return _laidOut; }
  void animateTo(int page);
  void jumpTo(int page);
  bool animating() const;

 signals:
  void positionChanged(double position);
  // The page the view came to rest on, when it differs from the previous one.
  void pageChanged(int page);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setPosition(double position);
  void settle();
  void place();

  std::vector<QWidget*> _pages;
  double _position = 0;
  int _current = 0;
  bool _laidOut = false;
  QVariantAnimation* _animation;
  QTimer* _wheelRest;
  bool _pressed = false;
  bool _dragging = false;
  QPointF _pressAt;
  double _startPosition = 0;
};

}  // namespace veko::ui
