/*
 * Defines the shaper's entry point in the program itself, so each call lands here, is counted and
 * is then passed to the library's own function. Letters are read from the buffer before that call
 * and glyphs after it, because shaping replaces the one with the other. The counters are
 * process-wide atomics, as layouts may run on several threads. A count is the difference of two
 * readings around some work, except the longest letter, which is reset first. Distinct counting
 * adds a set of run keys behind a mutex.
 */
#include "tests/support/text_shaping.h"

#include <dlfcn.h>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>
#include <vector>

// The shaping library's types as its stable interface lays them out; its headers are not needed to count.
extern "C" {
struct hb_font_t;
struct hb_buffer_t;
struct hb_feature_t;
// Five 32-bit fields, 20 bytes: the library's array is indexed through this type, so a changed
// size or order would misread every entry after the first.
struct CountedGlyph {  // hb_glyph_info_t
  std::uint32_t codepoint;
  std::uint32_t mask;
  std::uint32_t cluster;
  std::uint32_t var1;
  std::uint32_t var2;
};
}

namespace {

using ShapeFull = int (*)(hb_font_t*, hb_buffer_t*, const hb_feature_t*, unsigned int, const char* const*);
using GlyphInfos = CountedGlyph* (*)(hb_buffer_t*, unsigned int*);

std::atomic<qint64> characters{0};
std::atomic<qint64> runs{0};
std::atomic<int> longestLetter{0};

// Runs already counted by a distinct count (shapedOnceBy): their letters and font, hashed.
std::mutex distinctGuard;
std::atomic<bool> countingDistinct{false};
std::unordered_set<std::uint64_t> seenRuns;
std::atomic<qint64> distinctCharacters{0};
std::atomic<qint64> distinctRuns{0};

// The letters of a run and the font they are shaped in (FNV-1a): a run laid out again is the same key.
std::uint64_t runKey(const hb_font_t* font, const CountedGlyph* letters, unsigned int n) {
  // Cluster numbers stay out of the key, so the same letters found at another place in a paragraph
  // still match.
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&hash](std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (value >> (8 * byte)) & 0xFF;
      hash *= 1099511628211ULL;
    }
  };
  mix(reinterpret_cast<std::uintptr_t>(font));
  mix(n);
  for (unsigned int i = 0; i < n; ++i) mix(letters[i].codepoint);
  return hash;
}

// RTLD_NEXT searches the objects after this one, which skips the counting function; a plain lookup
// could find it again and recurse.
template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Code units of the longest cluster: the letters before shaping, grouped by the clusters the shaper made.
int longestCluster(const std::vector<std::uint32_t>& starts, const std::vector<std::uint32_t>& lastUnits,
                   std::vector<std::uint32_t> clusters) {
  // Right-to-left runs come back with descending clusters, and one cluster may own several glyphs;
  // the walk below needs them ascending and unique.
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  int longest = 0;
  std::size_t group = 0;
  int units = 0;
  // With starts 0, 1, 2, 3 and clusters 0 and 3, the first three letters add up to 3 units, the
  // fourth begins a new group with 1, and the result is 3.
  for (std::size_t i = 0; i < starts.size(); ++i) {
    std::size_t at = group;
    while (at + 1 < clusters.size() && clusters[at + 1] <= starts[i]) ++at;
    if (at != group) {
      units = 0;
      group = at;
    }
    units += int(i + 1 < starts.size() ? starts[i + 1] - starts[i] : lastUnits[0]);
    longest = std::max(longest, units);
  }
  return longest;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int hb_shape_full(hb_font_t* font, hb_buffer_t* buffer,
                                                                    const hb_feature_t* features, unsigned int count,
                                                                    const char* const* shapers) {
  static const auto shape = next<ShapeFull>("hb_shape_full");
  static const auto infos = reinterpret_cast<GlyphInfos>(dlsym(RTLD_DEFAULT, "hb_buffer_get_glyph_infos"));
  // Copied out, because shaping rewrites the buffer's array in place.
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> lastUnits{1};
  if (infos) {
    unsigned int n = 0;
    const CountedGlyph* letters = infos(buffer, &n);
    starts.reserve(n);
    for (unsigned int i = 0; i < n; ++i) starts.push_back(letters[i].cluster);
    // The last letter has no next start to subtract from, so its UTF-16 length comes from its code
    // point: two units above 0xFFFF, otherwise one.
    if (n > 0) lastUnits[0] = letters[n - 1].codepoint > 0xFFFF ? 2 : 1;
    characters.fetch_add(n, std::memory_order_relaxed);
    if (countingDistinct.load()) {
      const std::uint64_t key = runKey(font, letters, n);
      const std::lock_guard<std::mutex> lock(distinctGuard);
      // Asked again under the lock: the count may have ended since the first look, and a late key
      // must not enter the cleared set.
      if (countingDistinct.load() && seenRuns.insert(key).second) {
        distinctCharacters.fetch_add(n, std::memory_order_relaxed);
        distinctRuns.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  runs.fetch_add(1, std::memory_order_relaxed);
  const int shaped = shape ? shape(font, buffer, features, count, shapers) : 0;
  if (infos && !starts.empty()) {
    unsigned int n = 0;
    const CountedGlyph* glyphs = infos(buffer, &n);
    std::vector<std::uint32_t> clusters;
    clusters.reserve(n);
    for (unsigned int i = 0; i < n; ++i) clusters.push_back(glyphs[i].cluster);
    const int longest = longestCluster(starts, lastUnits, std::move(clusters));
    int seen = longestLetter.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop stops once this value is stored or another
    // thread has stored one at least as large.
    while (longest > seen && !longestLetter.compare_exchange_weak(seen, longest)) {
    }
  }
  return shaped;
}

namespace veko::test {

Shaped shapedSoFar() { return {characters.load(), runs.load(), longestLetter.load()}; }

Shaped shapedBy(const std::function<void()>& work) {
  const Shaped before = shapedSoFar();
  // A maximum cannot be subtracted like the two sums, so it starts again from zero.
  longestLetter.store(0);
  work();
  const Shaped after = shapedSoFar();
  return {after.characters - before.characters, after.runs - before.runs, after.longestLetter};
}

Shaped shapedOnceBy(const std::function<void()>& work) {
  {
    // Released before `work` runs: the shaper takes the same mutex, and holding it here would
    // deadlock.
    const std::lock_guard<std::mutex> lock(distinctGuard);
    seenRuns.clear();
    countingDistinct = true;
    distinctCharacters = 0;
    distinctRuns = 0;
  }
  const Shaped all = shapedBy(work);
  const std::lock_guard<std::mutex> lock(distinctGuard);
  countingDistinct = false;
  seenRuns.clear();
  return {distinctCharacters.load(), distinctRuns.load(), all.longestLetter};
}

void drainLayouts() {
  // Laying a document out to its end can post more (a scroll bar's range, a size hint changed): a few
  // rounds take those too.
  for (int round = 0; round < 4; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // Deferred deletes are named explicitly, since processEvents() leaves them for the return to
    // an outer event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QWidget* window : QApplication::topLevelWidgets()) {
      for (QTextEdit* edit : window->findChildren<QTextEdit*>()) (void)edit->document()->size();
      for (QPlainTextEdit* edit : window->findChildren<QPlainTextEdit*>()) (void)edit->document()->size();
    }
  }
  QCoreApplication::sendPostedEvents();
}

Shaped laidOutBy(const std::function<void()>& work) {
  drainLayouts();
  // The second drain sits inside the counted work, so layouts that `work` only posted are
  // included.
  return shapedBy([&] {
    work();
    drainLayouts();
  });
}

Shaped laidOutOnceBy(const std::function<void()>& work) {
  drainLayouts();
  return shapedOnceBy([&] {
    work();
    drainLayouts();
  });
}

}  // namespace veko::test
