#pragma once
// What laying out another account's text costs the text engine, counted in code units of words, and where
// its lines break.
//
// The engine shapes a text in items and starts a new one at every change of writing direction or script,
// with the font found anew for each. A text whose direction changes at every letter ("aא" repeated) cost
// per letter what a word costs: 15 to 40 times words of its length, and a bound in code units let it through
// whole. Here a run (a stretch of one direction, one script and one font) costs its code units, and at
// least kRunCost when a change of direction, script or font began it; a tab or an object's place is an
// item of its own and costs kTabCost. Words, Chinese, Arabic or Hebrew prose and emoji cost their code
// units as before; a run between Latin, Chinese, Japanese or Korean letters or emoji costs at least
// kNearRunCost (the program's own fonts hold them, and the engine finds them at once).
//
//   LayoutCost meter;                                   // one text, fed in pieces as it arrives
//   shownCost += meter.add(delta);
//   const qsizetype fits = layoutCostWithin(text, budget);  // code units from the start within budget
#include <QString>
#include <QStringView>

namespace veko {

inline constexpr qsizetype kRunCost = 12;
inline constexpr qsizetype kNearRunCost = 3;
// A tab: laid out to the next stop (about as wide as this many letters) in an item of its own.
inline constexpr qsizetype kTabCost = kRunCost;

class LayoutCost {
 public:
  // Takes the next code point of the text (`units` code units of it); answers what it adds to the cost.
  qsizetype add(char32_t codePoint, qsizetype units = 1);
  // Takes the next code points of the text; a surrogate alone costs one code unit.
  qsizetype add(QStringView text);
  qsizetype total() const { return _total; }
  qsizetype units() const { return _units; }
  // What short runs added beyond the code units.
  qsizetype extra() const { return _total - _units; }

 private:
  qsizetype _total = 0;
  qsizetype _units = 0;
  qsizetype _run = 0;    // code units of the current run
  qsizetype _floor = 0;  // the least the current run costs
  qsizetype _paid = 0;   // what the current run has cost so far
  qsizetype _fresh = 0;  // after a tab: the floor of the run the next code point begins
  int _direction = 0;    // of the current run: 0 none yet, 1 left to right, 2 right to left
  int _script = 0;       // of the current run: 0 none yet
  int _font = 0;         // of the current run: 0 none yet
};

// The code point that begins at `at` in `text` and, through `units`, its code units (1 or 2).
char32_t codePointAt(QStringView text, qsizetype at, qsizetype* units);

// The cost of a whole text.
qsizetype layoutCost(QStringView text);
// Code units of `text`, from its start, whose cost is at most `budget` (never inside a code point).
qsizetype layoutCostWithin(QStringView text, qsizetype budget);
// Where the end of `text` whose cost is at most `budget` begins (0 when all of it does).
qsizetype layoutCostTailFrom(QStringView text, qsizetype budget);
// Code units of `text`, from its start, whose short runs add at most `extra` to their code units' cost.
qsizetype runsWithin(QStringView text, qsizetype extra);

// Every code point Unicode takes for the end of a line: line feed, carriage return, line and form feed
// (VT, FF), next line (NEL), line and paragraph separators. A text view breaks the line at some of them,
// and what bounds lines counts them all.
bool isLineBreak(char32_t codePoint);
// `text` with every line break (a carriage return and line feed together) replaced by `as`: a line
// separator where lines are laid out, a space where one line is.
QString withLineBreaksAs(QString text, QChar as);
// Code units of `text` before its `lines`-th line break (a carriage return and line feed are one), or all
// of it when it breaks fewer lines.
qsizetype linesWithin(QStringView text, int lines);

// Lines of a text for a view that lays a line out whole (a text view's block): a line feed is put in
// wherever a line would cost more than `longest`, never before a mark. `LinePieces` carries the line being
// broken from one piece of a text to the next, so a text put in piece by piece breaks as it would whole.
struct LinePieces {
  qsizetype run = 0;  // cost since the last line feed
  LayoutCost meter;   // of the line since then
};
QString brokenLines(QStringView text, qsizetype longest, LinePieces& state);

}  // namespace veko
