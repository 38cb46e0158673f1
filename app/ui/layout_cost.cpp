#include "app/ui/layout_cost.h"

#include <QChar>
#include <algorithm>

namespace veko {

namespace {

// Chinese, Japanese and Korean letters: the engine makes an item at every change between Han, kana and
// Hangul (a line of Japanese changes script every few letters), but the program's first font holds all of
// them and Latin too, and finds them at once: such a run costs at least kNearRunCost.
constexpr int kEastAsian = 1000;

// 1: left to right (numbers of European digits lie with it), 2: right to left, 0: takes its neighbours'.
int directionOf(char32_t c) {
  switch (QChar::direction(c)) {
    case QChar::DirL:
    case QChar::DirEN:
      return 1;
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirAN:
      return 2;
    default:
      return 0;
  }
}

// Embeddings, overrides and isolates: each opens or closes a level of its own.
bool isDirectionControl(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

// 0 for marks, digits, spaces, punctuation and emoji: they take the script of the letters around them.
int scriptOf(char32_t c) {
  const QChar::Script script = QChar::script(c);
  switch (script) {
    case QChar::Script_Common:
    case QChar::Script_Inherited:
    case QChar::Script_Unknown:
      return 0;
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Bopomofo:
    case QChar::Script_Hangul:
      return kEastAsian + int(script);
    default:
      return int(script) + 1;
  }
}

bool nearScripts(int one, int other) {
  const int latin = int(QChar::Script_Latin) + 1;
  return (one == latin || one >= kEastAsian) && (other == latin || other >= kEastAsian);
}

// The fonts a letter is drawn in, as the engine looks for them: 1 the program's own (Latin, Greek and
// Cyrillic, Chinese, Japanese and Korean, their punctuation and common symbols), 2 its emoji font (also
// its own), 3 any other, which the engine asks the system for and starts an item at; 0 for marks,
// spaces, punctuation and digits, which take their neighbours'. Invisible controls (joiners, marks of
// direction, zero-width spaces) are in no font of the program's: each starts an item of its own.
int fontOf(char32_t c) {
  switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Separator_Space:
    case QChar::Number_DecimalDigit:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
      return 0;
    default:
      break;
  }
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kOwn[] = {
      {0x0000, 0x024F}, {0x0370, 0x04FF}, {0x1100, 0x11FF}, {0x1E00, 0x1EFF}, {0x2010, 0x2027}, {0x2030, 0x205E},
      {0x2070, 0x20CF}, {0x2100, 0x27BF}, {0x2E80, 0x2FDF}, {0x3000, 0x4DBF}, {0x4E00, 0x9FFF}, {0xA960, 0xA97F},
      {0xAC00, 0xD7FF}, {0xF900, 0xFAFF}, {0xFE10, 0xFE1F}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF}, {0x20000, 0x3FFFF}};
  for (const Range& range : kOwn)
    if (c >= range.first && c <= range.last) return 1;
  if (c >= 0x1F000 && c <= 0x1FAFF) return 2;
  return 3;
}

}  // namespace

qsizetype LayoutCost::add(char32_t c, qsizetype units) {
  _units += units;
  if (isLineBreak(c)) {
    // A line is laid out in items of its own: the next one starts afresh.
    _total += units;
    _run = _floor = _paid = _fresh = 0;
    _direction = _script = _font = 0;
    return units;
  }
  if (c == U'\t' || c == 0xFFFC) {
    // A tab lays out to the next stop, as wide as several letters, and an object's place is drawn apart:
    // each is an item of its own, and the letters after it begin another (in the font at hand).
    const qsizetype cost = std::max(units, kTabCost);
    _total += cost;
    _run = _floor = _paid = 0;
    _fresh = kNearRunCost;
    return cost;
  }
  // Half a letter (a text cut between the two code units of one) takes its neighbours' run.
  const bool half = QChar::isSurrogate(c);
  const int direction = half ? 0 : directionOf(c);
  const int script = half ? 0 : scriptOf(c);
  // A joiner between emoji joins them into one picture, drawn by the emoji font. The first half of a letter
  // cut in two (a text arriving in pieces) tells the block it is in, and so its font, as the letter would.
  int font = c == 0x200D && _font == 2 ? 0 : fontOf(c);
  if (half) font = QChar::isHighSurrogate(c) ? fontOf(0x10000 + ((c - 0xD800) << 10)) : 0;
  const bool turns = isDirectionControl(c) || (direction && _direction && direction != _direction);
  const bool changesScript = script && _script && script != _script;
  const bool changesFont = font && _font && font != _font;
  if (turns || changesScript || changesFont) {
    const bool near =
        !turns && (changesScript ? nearScripts(script, _script) : true) && (!changesFont || (font < 3 && _font < 3));
    _floor = near ? kNearRunCost : kRunCost;
    _run = _paid = 0;
    _direction = 0;
    _script = 0;
    _font = 0;
  } else if (_fresh) {
    _floor = _fresh;
    _run = _paid = 0;
  }
  _fresh = 0;
  if (direction) _direction = direction;
  if (script) _script = script;
  if (font) _font = font;
  // A run costs the larger of its code units and its floor: the floor is paid by its first code point.
  _run += units;
  const qsizetype cost = std::max(_run, _floor) - _paid;
  _paid += cost;
  _total += cost;
  return cost;
}

qsizetype LayoutCost::add(QStringView text) {
  qsizetype cost = 0;
  for (qsizetype at = 0, units = 0; at < text.size(); at += units) {
    const char32_t c = codePointAt(text, at, &units);
    cost += add(c, units);
  }
  return cost;
}

char32_t codePointAt(QStringView text, qsizetype at, qsizetype* units) {
  const QChar c = text[at];
  if (c.isHighSurrogate() && at + 1 < text.size() && text[at + 1].isLowSurrogate()) {
    *units = 2;
    return QChar::surrogateToUcs4(c, text[at + 1]);
  }
  *units = 1;
  return c.unicode();
}

qsizetype layoutCost(QStringView text) {
  LayoutCost meter;
  return meter.add(text);
}

namespace {

// Where the meter, fed `text` from its start, first goes past what `over` allows (the whole text if never).
template <typename Over>
qsizetype startWithin(QStringView text, Over over) {
  LayoutCost meter;
  qsizetype at = 0;
  for (qsizetype units = 0; at < text.size(); at += units) {
    const char32_t c = codePointAt(text, at, &units);
    meter.add(c, units);
    if (over(meter)) break;
  }
  return at;
}

}  // namespace

qsizetype layoutCostWithin(QStringView text, qsizetype budget) {
  return startWithin(text, [budget](const LayoutCost& meter) { return meter.total() > budget; });
}

qsizetype layoutCostTailFrom(QStringView text, qsizetype budget) {
  // Runs read from the end cost what they cost read from the start.
  LayoutCost meter;
  qsizetype at = text.size();
  while (at > 0) {
    qsizetype units = 1;
    char32_t c = text[at - 1].unicode();
    if (text[at - 1].isLowSurrogate() && at >= 2 && text[at - 2].isHighSurrogate()) {
      units = 2;
      c = QChar::surrogateToUcs4(text[at - 2], text[at - 1]);
    }
    meter.add(c, units);
    if (meter.total() > budget) break;
    at -= units;
  }
  return at;
}

qsizetype runsWithin(QStringView text, qsizetype extra) {
  return startWithin(text, [extra](const LayoutCost& meter) { return meter.extra() > extra; });
}

bool isLineBreak(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

QString withLineBreaksAs(QString text, QChar as) {
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  for (QChar& c : text)
    if (isLineBreak(c.unicode())) c = as;
  return text;
}

qsizetype linesWithin(QStringView text, int lines) {
  int breaks = 0;
  for (qsizetype at = 0; at < text.size(); ++at) {
    const char16_t c = text[at].unicode();
    if (!isLineBreak(c) || (c == u'\n' && at > 0 && text[at - 1] == u'\r')) continue;
    if (++breaks >= lines) return at;
  }
  return text.size();
}

QString brokenLines(QStringView text, qsizetype longest, LinePieces& state) {
  QString out;
  out.reserve(text.size() + text.size() / std::max<qsizetype>(longest, 1) + 1);
  for (qsizetype at = 0, units = 0; at < text.size(); at += units) {
    const char32_t c = codePointAt(text, at, &units);
    LayoutCost after = state.meter;
    const qsizetype cost = after.add(c, units);
    if (c == U'\n') {
      state.run = 0;
    } else if (state.run + cost > longest && !QChar::isMark(c)) {
      // The new line is laid out in items of its own.
      out += QLatin1Char('\n');
      after = LayoutCost();
      state.run = after.add(c, units);
    } else {
      state.run += cost;
    }
    state.meter = after;
    out += text.mid(at, units);
  }
  return out;
}

}  // namespace veko
