/*
 * Breaks a run of items into lines and measures or places them. One routine, arrange, does both:
 * heightForWidth runs it without moving anything and setGeometry runs it again to apply the
 * result, so the height promised is the height used. The layout owns what addItem is given and
 * deletes what is left when it goes; takeAt hands an item back to its caller.
 */
#include "app/ui/kit/flow_layout.h"

#include <algorithm>

namespace veko::ui {

FlowLayout::FlowLayout(QWidget* parent, Options options) : QLayout(parent), _options(options) {
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= _items.size()) return nullptr;
  return _items.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::sizeHint() const {
  if (!_options.oneLineHint) return minimumSize();
  int width = 0;
  int height = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    width += (width ? _options.spacing : 0) + hint.width();
    height = std::max(height, hint.height());
  }
  return {width, height};
}

QSize FlowLayout::minimumSize() const {
  QSize size;
  for (QLayoutItem* item : _items)
    if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
  return size;
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const int gap = _options.spacing;
  // No item is wider than the layout.
  const auto widthOf = [&](const QLayoutItem* item) {
    return std::min(item->sizeHint().width(), std::max(1, rect.width()));
  };
  // Lines first, then each line placed at the start or the end.
  QList<QList<QLayoutItem*>> lines(1);
  int lineWidth = 0;
  for (QLayoutItem* item : _items) {
    if (item->isEmpty()) continue;
    const int w = widthOf(item);
    // A line that is still empty takes its item whatever the width, so no empty line comes before
    // a wide one. At width 100 and spacing 8, items of 40, 40 and 30 reach 40, then 88, then 88 +
    // 8 + 30 = 126: the third wraps.
    if (!lines.last().isEmpty() && lineWidth + gap + w > rect.width()) {
      lines.append(QList<QLayoutItem*>());
      lineWidth = 0;
    }
    lineWidth += (lines.last().isEmpty() ? 0 : gap) + w;
    lines.last().append(item);
  }
  int y = rect.y();
  bool first = true;
  for (const auto& line : lines) {
    if (line.isEmpty()) continue;
    if (!first) y += gap;
    first = false;
    int total = 0;
    int height = 0;
    for (QLayoutItem* item : line) {
      total += (total ? gap : 0) + widthOf(item);
      height = std::max(height, item->sizeHint().height());
    }
    int x = _options.alignEnd ? rect.right() + 1 - total : rect.x();
    for (QLayoutItem* item : line) {
      const int w = widthOf(item);
      if (apply) item->setGeometry(QRect(x, y, w, _options.fillLine ? height : item->sizeHint().height()));
      x += w + gap;
    }
    y += height;
  }
  return y - rect.y();
}

}  // namespace veko::ui
