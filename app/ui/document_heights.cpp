#include "app/ui/document_heights.h"

#include <QFont>
#include <QTextDocument>
#include <cmath>
#include <memory>

namespace veko {

namespace {
// A few widths are asked in turn; more than this means the window is being resized.
constexpr int kKeptWidths = 8;
}  // namespace

int DocumentHeights::at(QTextDocument* shown, int width, int shownWidth) const {
  const qreal current = shown->textWidth();
  if (current < 0 || qFuzzyCompare(current, qreal(width)) || width == shownWidth) {
    // The width the text is shown at: the shown document answers, laid out there once and then only
    // where the text changed.
    if (!qFuzzyCompare(current, qreal(width))) shown->setTextWidth(width);
    return static_cast<int>(std::ceil(shown->size().height()));
  }
  const QString font = shown->defaultFont().key();
  if (_characters != shown->characterCount() || _font != font || _heights.size() >= kKeptWidths) {
    _heights.clear();
    _characters = shown->characterCount();
    _font = font;
  }
  if (const auto it = _heights.constFind(width); it != _heights.constEnd()) return it.value();
  const std::unique_ptr<QTextDocument> measuring(shown->clone());
  measuring->setTextWidth(width);
  const int height = static_cast<int>(std::ceil(measuring->size().height()));
  _heights.insert(width, height);
  return height;
}

}  // namespace veko
