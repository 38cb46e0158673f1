#include "app/ui/kit/text_blocks.h"

#include <QTextBoundaryFinder>
#include <algorithm>

namespace veko::ui {

namespace {

// Characters read past the bound, so a break at the bound is judged by what follows it.
constexpr int kLookAhead = 8;

// The last boundary of `type` in `window` at or before `limit` and after `floor`, else -1.
qsizetype lastBoundary(QTextBoundaryFinder::BoundaryType type, QStringView window, qsizetype limit, qsizetype floor) {
  QTextBoundaryFinder finder(type, window.data(), static_cast<int>(window.size()));
  finder.setPosition(static_cast<int>(limit));
  const qsizetype at = finder.isAtBoundary() ? finder.position() : finder.toPreviousBoundary();
  return at > floor ? at : -1;
}

// The length of the next block of `rest`: up to the last line feed in the bound's second half, else to
// the last line-break opportunity there, else to an earlier line feed, else to the last character edge.
qsizetype blockLength(QStringView rest, int maxChars) {
  if (rest.size() <= maxChars) return rest.size();
  // Only this window is read: finding boundaries costs the window, not the whole text.
  const QStringView window = rest.first(std::min<qsizetype>(rest.size(), maxChars + kLookAhead));
  const qsizetype feed = window.first(maxChars).lastIndexOf(QLatin1Char('\n'));
  if (feed >= maxChars / 2) return feed + 1;
  if (const qsizetype line = lastBoundary(QTextBoundaryFinder::Line, window, maxChars, maxChars / 2); line > 0)
    return line;
  if (feed >= 0) return feed + 1;
  if (const qsizetype edge = lastBoundary(QTextBoundaryFinder::Grapheme, window, maxChars, 0); edge > 0) return edge;
  // One "character" longer than the bound (a base letter under thousands of combining marks) is cut
  // between two code points: a bounded layout matters more than keeping such a cluster whole.
  return rest.at(maxChars).isLowSurrogate() ? maxChars - 1 : maxChars;
}

}  // namespace

QStringList textBlocks(const QString& text, int maxChars) {
  maxChars = std::max(maxChars, 2);
  if (text.size() <= maxChars) return {text};
  QStringList blocks;
  for (qsizetype from = 0; from < text.size();) {
    const qsizetype length = blockLength(QStringView(text).mid(from), maxChars);
    blocks.append(text.mid(from, length));
    from += length;
  }
  return blocks;
}

}  // namespace veko::ui
