/*
 * Lays chips out in wrapping rows; one routine both measures and moves, so the height reported to
 * the layout matches the positions given.
 */
#include "app/ui/chip_flow.h"

#include <QPushButton>
#include <algorithm>

namespace veko {

void ChipFlow::add(QPushButton* chip) {
  chip->setParent(this);
  _chips.append(chip);
  updateGeometry();
}

void ChipFlow::setChips(const QList<QPushButton*>& chips) {
  qDeleteAll(_chips);
  _chips = chips;
  for (QPushButton* chip : _chips) {
    chip->setParent(this);
    chip->show();
  }
  place(width(), true);
  updateGeometry();
}

int ChipFlow::heightForWidth(int width) const { return place(width, false); }

QSize ChipFlow::sizeHint() const { return {400, heightForWidth(400)}; }

QSize ChipFlow::minimumSizeHint() const { return {0, heightForWidth(width() > 0 ? width() : 400)}; }

void ChipFlow::resizeEvent(QResizeEvent*) { place(width(), true); }

int ChipFlow::place(int width, bool move) const {
  int x = 0, y = 0, line = 0;
  for (QPushButton* chip : _chips) {
    const QSize size = chip->sizeHint().expandedTo(QSize(0, 36));
    // Chips 60 wide in a width of 140: the second spans 68 to 128, the third would start at 136
    // and wraps. A chip wider than the row is still placed, as x is 0.
    if (x > 0 && x + size.width() > width) {
      x = 0;
      y += line + 8;
      line = 0;
    }
    if (move) chip->setGeometry(x, y, size.width(), size.height());
    x += size.width() + 8;
    line = std::max(line, size.height());
  }
  return _chips.isEmpty() ? 0 : y + line;
}

}  // namespace veko
