#pragma once
// Layout and motion pieces of the tabbed home: panes that stay alive while hidden, tab strips, a
// cross-fade, and a header that collapses with a 0..1 controller. All drop their animations under
// reduced motion (Motion::reduced()).
//
//   auto* toolbar = new ToolbarController(this);             // 1 = header shown, 0 = hidden
//   auto* header = new RevealingToolbar(toolbar, titleBar);  // follows toolbar->value()
//   toolbar->setValue(0.5);                                  // half as tall, half transparent, no taps
//   auto* tabs = new RetainedTabView({feed, chats}, this);   tabs->setIndex(1);
#include <QColor>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class QVariantAnimation;
class QPushButton;
class QGraphicsOpacityEffect;

namespace veko::ui {

// The card colour of the shell surfaces: #171A1F under the dark palette, white under the light one.
QColor cardColour(const QWidget* context);

// A value between 0 and 1 that can jump or animate (ease-out cubic); animations end at once when
// motion is reduced.
class ToolbarController : public QObject {
  Q_OBJECT
 public:
  explicit ToolbarController(QObject* parent = nullptr);
  double value() const { return _value; }
  void setValue(double value);  // stops a running animation
  void animateTo(double target, int ms = 180);
  void stop();
  bool animating() const;

 signals:
  void valueChanged(double value);

 private:
  void apply(double value);
  double _value = 1.0;
  QVariantAnimation* _animation;
};

// One pane per child, all mounted; only the pane at the index is shown and takes input. The pane
// shown before fades out over the new one in 220 ms (a picture of it: no effect on the live panes).
class RetainedTabView : public QWidget {
  Q_OBJECT
 public:
  explicit RetainedTabView(const std::vector<QWidget*>& children, QWidget* parent = nullptr);
  int index() const { return _index; }
  void setIndex(int index);
  QWidget* pane(int position) const;
  int count() const { return static_cast<int>(_panes.size()); }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  std::vector<QWidget*> _panes;
  int _index = -1;
};

// A strip of equal tabs tied to a swipe view. The indicator follows the page position when the
// owner reports one (also between pages), else the selected index. Taps only call `onSelect`.
class SwipePageTabs : public QWidget {
  Q_OBJECT
 public:
  SwipePageTabs(const QStringList& labels, int index, std::function<void(int)> onSelect, const QString& keyPrefix,
                QWidget* parent = nullptr);
  void setIndex(int index);
  // The swipe view's current page, fractional while swiping; nullopt when not known.
  void setPagePosition(std::optional<double> page);
  // Card-coloured background when the theme draws no artwork or high contrast is asked for.
  void setOpaque(bool opaque);
  // What a screen reader adds to the selected tab's name, in the owner's language (the kit translates nothing).
  void setSelectedWord(const QString& word);
  double indicatorPosition() const;
  QWidget* indicator() const { return _indicator; }
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void restyle();
  void placeIndicator();
  std::vector<QPushButton*> _tabs;
  QWidget* _indicator;
  int _index;
  std::optional<double> _page;
  bool _opaque = true;
  QString _selectedWord;
  std::optional<bool> _styledDark;
};

// A segmented control with a thumb sliding under the selected label: one value of several, each a radio choice.
class SegmentTabs : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double thumbAlignment READ thumbAlignment WRITE setThumbAlignment)
 public:
  SegmentTabs(const QStringList& labels, int index, std::function<void(int)> onSelect, QWidget* parent = nullptr);
  void setIndex(int index);
  // -1 (left) .. 1 (right); 0 with a single label.
  double thumbAlignment() const { return _alignment; }
  void setThumbAlignment(double alignment);
  QRectF thumbRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  double targetAlignment() const;
  void restyle();
  std::optional<bool> _styledDark;
  std::vector<QPushButton*> _segments;
  int _index;
  double _alignment = 0;
  QVariantAnimation* _slide;
};

// Shows one child at a time; a new child fades in over 180 ms and the old one is deleted.
class MotionSwitcher : public QWidget {
  Q_OBJECT
 public:
  explicit MotionSwitcher(QWidget* parent = nullptr);
  void setChild(QWidget* child);
  QWidget* child() const { return _child; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QPointer<QWidget> _child;
};

// A header that collapses from the top with the controller's value v: its box is v times the
// header's height, the header is aligned to the box's bottom and drawn at opacity v, and below 0.99 it
// takes no pointer input.
class RevealingToolbar : public QWidget {
  Q_OBJECT
 public:
  RevealingToolbar(ToolbarController* controller, QWidget* header, QWidget* parent = nullptr);
  QWidget* header() const { return _header; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void follow(double value);
  QPointer<ToolbarController> _controller;
  QWidget* _header;
  QGraphicsOpacityEffect* _opacity;
};

// The child with a layer over it that never takes input; the layer paints nothing unless dimming is on.
class EdgeDimmer : public QWidget {
  Q_OBJECT
 public:
  EdgeDimmer(QWidget* child, bool dimming, QWidget* parent = nullptr);
  QWidget* child() const { return _child; }
  QWidget* layer() const { return _layer; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _child;
  QWidget* _layer;
};

}  // namespace veko::ui
