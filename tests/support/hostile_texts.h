#pragma once
// Texts another person can send that cost a text engine far more than words of their length, for the tests
// that hold a surface's cost to what words cost.
#include <QChar>
#include <QList>
#include <QString>
#include <QStringList>

namespace veko::test {

// `piece` repeated for as long as the text stays within `units` code units.
inline QString repeatedTo(const QString& piece, qsizetype units) {
  QString text;
  text.reserve(units);
  while (text.size() + piece.size() <= units) text += piece;
  return text;
}

// `words` repeated for as long as the text stays within `units` code units, each word of the n-th piece
// ending in n: no two runs of one script are the same letters, so a count of distinct runs (shapedOnceBy)
// counts the text laid out whole as whole, however often it is laid out.
inline QString distinctTo(const QString& words, qsizetype units) {
  const QStringList parts = words.split(QChar(u' '), Qt::SkipEmptyParts);
  QString text;
  text.reserve(units);
  for (int n = 0;; ++n) {
    const QString number = QString::number(n);
    QString piece;
    for (const QString& part : parts) piece += part + number + QChar(u' ');
    if (text.size() + piece.size() > units) return text;
    text += piece;
  }
}

struct HostileText {
  const char* name;
  QString text;
};

// A megabyte of `words` (mixed scripts, say; its pieces distinct, as distinctTo makes them), 100,000 line feeds, one
// letter under 6,000 combining marks and 200,000 zero-width spaces.
inline QList<HostileText> hostileTexts(const QString& words) {
  return {
      {"a megabyte of mixed words", distinctTo(words, 1 << 20)},
      {"line feeds", QString(100000, QChar(u'\n')) + QStringLiteral("x")},
      {"a letter under thousands of marks", QStringLiteral("a") + QString(6000, QChar(0x0301))},
      {"zero-width spaces", QString(200000, QChar(0x200B)) + QStringLiteral("x")},
  };
}

// Texts of `units` code units whose writing direction or script changes at every letter or two: each change
// is a new item for the text engine, with its font found anew.
inline QList<HostileText> directionChangingTexts(qsizetype units) {
  return {
      {"Latin and Hebrew letter by letter", repeatedTo(QStringLiteral("a\u05D0"), units)},
      {"digits and Hebrew letter by letter", repeatedTo(QStringLiteral("1\u05D0"), units)},
      {"Latin and Arabic letter by letter", repeatedTo(QStringLiteral("a\u0628"), units)},
      {"Latin and Hebrew two by two", repeatedTo(QStringLiteral("ab\u05D0\u05D1"), units)},
  };
}

// Texts of `units` code units that the text engine splits into an item at every letter or two although
// their direction hardly changes: invisible controls (a joiner, a mark of direction) after each letter,
// letters no font of the program's holds among Latin, and tabs and objects' places, each an item of its
// own (a tab laid out to the next stop).
inline QList<HostileText> runSplittingTexts(qsizetype units) {
  return {
      {"a joiner after each letter", repeatedTo(QStringLiteral("a\u200D"), units)},
      {"a mark of direction after each letter", repeatedTo(QStringLiteral("a\u200E"), units)},
      {"letters of another font among Latin", repeatedTo(QStringLiteral("a\uA74F"), units)},
      {"tabs between letters", repeatedTo(QStringLiteral("a\t"), units)},
      {"tabs", QStringLiteral("x") + QString(units - 1, QChar(u'\t'))},
      {"objects' places between letters", repeatedTo(QStringLiteral("a\uFFFC"), units)},
  };
}

// Japanese prose of `units` code units: its script changes between Han and kana every letter or few, an
// item each, and it is what a text of Chinese, Japanese and Korean letters is held against.
inline QString japaneseProse(qsizetype units) {
  return repeatedTo(QStringLiteral("私は東京に住んでいます。毎日電車で会社に行きます。"), units);
}

// Texts of `units` code units alternating between Han, kana and Hangul at every letter: an item each, and
// one font.
inline QList<HostileText> eastAsianAlternatingTexts(qsizetype units) {
  return {
      {"Han and kana letter by letter", repeatedTo(QStringLiteral("日の"), units)},
      {"Han and Hangul letter by letter", repeatedTo(QStringLiteral("日한"), units)},
      {"Hiragana and katakana letter by letter", repeatedTo(QStringLiteral("のカ"), units)},
  };
}

// `lines` short lines, each ended by `end`, for every line break Unicode knows but the line feed.
inline QList<HostileText> lineBrokenTexts(int lines) {
  const auto ended = [lines](const QString& end) { return (QStringLiteral("line") + end).repeated(lines); };
  return {
      {"line separators", ended(QStringLiteral("\u2028"))},
      {"paragraph separators", ended(QStringLiteral("\u2029"))},
      {"carriage returns", ended(QStringLiteral("\r"))},
      {"carriage returns and line feeds", ended(QStringLiteral("\r\n"))},
      {"line tabulations", ended(QStringLiteral("\v"))},
      {"form feeds", ended(QStringLiteral("\f"))},
      {"next lines", ended(QStringLiteral("\u0085"))},
  };
}

}  // namespace veko::test
