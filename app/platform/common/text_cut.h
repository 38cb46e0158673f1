#pragma once
// Cuts of text by UTF-16 units that fall between characters. A cut inside a surrogate pair leaves a lone
// half, which a JSON line then carries for good (every later model call of a conversation resends it).
// Header only: the agent host, which links nothing of the application, uses it too.

#include <QString>
#include <QStringView>

#include <algorithm>
#include <utility>

namespace veko::platform {

// `at` (clamped to the text) moved back by one where it would split a surrogate pair.
inline qsizetype cutBetweenCharacters(QStringView text, qsizetype at) {
  if (at <= 0) return 0;
  if (at >= text.size()) return text.size();
  return text[at].isLowSurrogate() && text[at - 1].isHighSurrogate() ? at - 1 : at;
}

// At most `limit` units of the start of `text`, ending between characters.
inline QString leftBetweenCharacters(const QString& text, qsizetype limit) {
  return text.left(cutBetweenCharacters(text, limit));
}

inline void truncateBetweenCharacters(QString& text, qsizetype limit) {
  text.truncate(cutBetweenCharacters(text, limit));
}

// The piece of `text` from `offset` of at most `limit` units, both ends between characters: a start inside
// a pair takes the whole pair, and a piece is never empty before the end just because its one character
// is a pair. Answers the piece's start and length.
inline std::pair<qsizetype, qsizetype> sliceBetweenCharacters(QStringView text, qsizetype offset, qsizetype limit) {
  const qsizetype start = cutBetweenCharacters(text, offset);
  qsizetype end = cutBetweenCharacters(text, start + std::max<qsizetype>(limit, 0));
  if (end == start && limit > 0 && start < text.size()) end = cutBetweenCharacters(text, start + 2);
  return {start, end - start};
}

}  // namespace veko::platform
