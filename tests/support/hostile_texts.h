#pragma once
// Texts another person can send that cost a text engine far more than words of their length, for the tests
// that hold a surface's cost to what words cost.
#include <QChar>
#include <QList>
#include <QString>

namespace veko::test {

// `piece` repeated for as long as the text stays within `units` code units.
inline QString repeatedTo(const QString& piece, qsizetype units) {
  QString text;
  text.reserve(units);
  while (text.size() + piece.size() <= units) text += piece;
  return text;
}

struct HostileText {
  const char* name;
  QString text;
};

// A megabyte of `words` (mixed scripts, say), 100,000 line feeds, one letter under 6,000 combining marks and
// 200,000 zero-width spaces.
inline QList<HostileText> hostileTexts(const QString& words) {
  return {
      {"a megabyte of mixed words", repeatedTo(words, 1 << 20)},
      {"line feeds", QString(100000, QChar(u'\n')) + QStringLiteral("x")},
      {"a letter under thousands of marks", QStringLiteral("a") + QString(6000, QChar(0x0301))},
      {"zero-width spaces", QString(200000, QChar(0x200B)) + QStringLiteral("x")},
  };
}

}  // namespace veko::test
