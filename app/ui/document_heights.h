#pragma once
// Heights of a shown text document at the widths its layouts ask for. A row is asked its height at
// more than one width (its hint, the list's width, the bubble's width), and laying the shown document
// out again at each of them costs the whole text every time, so long texts made every repaint slow.
// The shown document stays at the width its widget has; any other width is measured once on a copy
// and kept until the text or the font changes.
//
//   int MyText::heightForWidth(int width) const { return _heights.at(document(), width, viewport()->width()); }
//   void MyText::append(...) { ...; _heights.clear(); }
#include <QHash>
#include <QString>

class QTextDocument;

namespace veko {

class DocumentHeights {
 public:
  // The height of `shown` laid out `width` pixels wide; `shownWidth` is the width its widget shows it
  // at now (the shown document is laid out at that one, never at another).
  int at(QTextDocument* shown, int width, int shownWidth) const;
  // The text changed: the kept heights are stale.
  void clear() const { _heights.clear(); }

 private:
  mutable QHash<int, int> _heights;
  mutable int _characters = -1;
  mutable QString _font;
};

}  // namespace veko
