#pragma once
// The length rule of the post and reply fields. Lengths count what the user sees as one character
// (a grapheme cluster: an emoji with its modifiers, a letter with its accents), so a limit never cuts a
// character in two. Whatever is typed or pasted past the limit is dropped from the end of the
// insertion; the text around it stays.
//
//   limitLength(editor, 2000);
#include <QString>

class QPlainTextEdit;

namespace veko {

int visibleLength(const QString& text);
// The first `count` characters of `text`.
QString visiblePrefix(const QString& text, int count);
void limitLength(QPlainTextEdit* editor, int max);

}  // namespace veko
