#pragma once
// What the text engine was given to lay out, counted. Every text the toolkit lays out, measures, elides or
// paints passes through its shaper one run at a time (a stretch of one font, script and direction, a
// paragraph at most): the characters shaped are the work a long text multiplies, the runs what line
// feeds multiply, and the longest letter (a cluster the shaper keeps whole) what stacked marks multiply.
// Counts do not change with the machine's load, so a cost check that counts gives one verdict anywhere.
//
//   const Shaped shaped = shapedBy([&] { window->grab(); });
//   EXPECT_LE(shaped.characters, 4000) << "laid out at most 4,000 characters for a text of any length";
//   EXPECT_LE(shaped.longestLetter, kLongestLetter);
//
// The program's own symbol stands in front of the shaping library's, as the colour glyph layer does for
// the font library (test programs only).
#include <gtest/gtest.h>

#include <QtGlobal>
#include <functional>
#include <iostream>
#include <ostream>

namespace veko::test {

struct Shaped {
  qint64 characters = 0;  // code points handed to the shaper
  qint64 runs = 0;        // calls of the shaper
  int longestLetter = 0;  // code units of the longest cluster the shaper kept whole
};

// What the shaper was handed, on any thread, since the program started (`longestLetter`: since the last
// call of shapedBy).
Shaped shapedSoFar();

// Lets every layout the window has waiting run: posted events (layout requests, resizes, a scroll bar that
// comes or goes) until none is left, and each text view's document laid out to its end (a text view lays
// out a step at a time on a timer, as far as the steps that fell reached). Counted between two drained
// moments, the work of a step is the same however the events fell: call it before a count, so that what
// an earlier step left waiting is not counted, and at the end of the counted work, so that what this step
// left waiting is.
void drainLayouts();

// What the shaper was handed while `work` ran (on any thread: a layout off the window's thread counts too).
Shaped shapedBy(const std::function<void()>& work);

// The same, each distinct run (the same letters in the same font) counted once however often it was laid
// out: a surface that takes its text in between events (a document laid out in steps, a scroll bar that
// comes and goes) lays out again as the events happen to fall, more often on a busy machine, and this
// count does not change with that. What a text of any length must not cost, laying out all its letters,
// still counts in full where the letters differ (a text whose pieces repeat counts one piece).
Shaped shapedOnceBy(const std::function<void()>& work);

// Everything the shaper was handed for `work` between two drained moments (drainLayouts): what an earlier
// step left waiting is not counted, what this one left is.
Shaped laidOutBy(const std::function<void()>& work);

// Distinct runs (shapedOnceBy) laid out by `work` between two drained moments (drainLayouts): the count a
// cost check of a surface compares, the same on a busy machine as on a calm one.
Shaped laidOutOnceBy(const std::function<void()>& work);

inline std::ostream& operator<<(std::ostream& out, const Shaped& s) {
  return out << s.characters << " characters in " << s.runs << " runs, longest letter " << s.longestLetter
             << " code units";
}

// Whether `hostile` laid out at most `times` the characters and runs that `ordinary` did, plus `slack`
// of each, and no letter longer than `longestLetter` code units: what a check that holds a text's cost to
// what ordinary words cost asks, whatever the text's length.
inline ::testing::AssertionResult laidOutWithin(const Shaped& hostile, const Shaped& ordinary, double times,
                                                qint64 slack, int longestLetter) {
  // VEKO_SHOW_WORK prints every count held to its bound, to see how far within it each stays.
  if (qEnvironmentVariableIsSet("VEKO_SHOW_WORK"))
    std::cout << "laid out " << hostile << " against " << ordinary << '\n';
  const bool characters = double(hostile.characters) <= times * double(ordinary.characters) + double(slack);
  const bool runs = double(hostile.runs) <= times * double(ordinary.runs) + double(slack);
  if (characters && runs && hostile.longestLetter <= longestLetter) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "laid out " << hostile << ", against " << ordinary
                                       << " of ordinary words; at most " << times << " times as many characters and "
                                       << "runs (and " << slack << ") for a text of any length, and letters of at most "
                                       << longestLetter << " code units";
}

}  // namespace veko::test
