#pragma once
// A layout that places its items left to right and wraps them onto further lines, `spacing` apart in
// both directions; its height follows its width. Hidden items take no room.
//
//   new FlowLayout(chipBox, {.spacing = 6});
//   new FlowLayout(actionBox, {.spacing = 8, .alignEnd = true, .fillLine = true, .oneLineHint = true});
#include <QLayout>
#include <QList>

namespace veko::ui {

struct FlowOptions {
  int spacing = 8;
  bool alignEnd = false;     // each line against the end instead of the start
  bool fillLine = false;     // every item as tall as the tallest of its line, else as tall as it asks
  bool oneLineHint = false;  // the size hint is every item on one line, else the largest minimum
};

class FlowLayout : public QLayout {
 public:
  using Options = FlowOptions;

  explicit FlowLayout(QWidget* parent = nullptr, Options options = {});
  ~FlowLayout() override;
  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(_items.size()); }
  QLayoutItem* itemAt(int index) const override { return _items.value(index); }
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Lays the items out in `rect` (only measuring unless `apply`); returns the height they take.
  int arrange(const QRect& rect, bool apply) const;
  QList<QLayoutItem*> _items;
  Options _options;
};

}  // namespace veko::ui
