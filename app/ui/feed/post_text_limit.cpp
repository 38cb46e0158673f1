#include "app/ui/feed/post_text_limit.h"

#include <QPlainTextEdit>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <memory>

namespace veko {

namespace {

// The index in `text` after its first `count` characters (the whole length when it has fewer).
qsizetype prefixEnd(const QString& text, int count) {
  if (count <= 0) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int seen = 0;
  while (finder.toNextBoundary() >= 0) {
    if (++seen == count) return finder.position();
  }
  return text.size();
}

}  // namespace

int visibleLength(const QString& text) {
  if (text.isEmpty()) return 0;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() >= 0) ++count;
  return count;
}

QString visiblePrefix(const QString& text, int count) { return text.left(prefixEnd(text, count)); }

void limitLength(QPlainTextEdit* editor, int max) {
  // Where the last change put its text; the clipping waits until the document has finished that edit.
  auto last = std::make_shared<std::pair<int, int>>(0, 0);
  QObject::connect(editor->document(), &QTextDocument::contentsChange, editor, [last](int at, int, int added) {
    *last = {at, added};
  });
  QObject::connect(editor, &QPlainTextEdit::textChanged, editor, [editor, max, last] {
    const QString text = editor->toPlainText();
    const int over = visibleLength(text) - max;
    if (over <= 0) return;
    const auto [at, added] = *last;
    QTextCursor cursor(editor->document());
    const qsizetype from = std::min<qsizetype>(text.size(), at);
    const qsizetype end = std::min<qsizetype>(text.size(), qsizetype(at) + added);
    const QString inserted = text.mid(from, end - from);
    const int keep = std::max(0, visibleLength(inserted) - over);
    cursor.setPosition(int(from + prefixEnd(inserted, keep)));
    cursor.setPosition(int(end), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Text set from outside past the limit: its end goes.
    const QString left = editor->toPlainText();
    if (visibleLength(left) > max) {
      cursor.setPosition(int(prefixEnd(left, max)));
      cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      cursor.removeSelectedText();
    }
  });
}

}  // namespace veko
