#pragma once
// A search field of a list page: the search mark at its start, the hint its accessible name.
//
//   _search = makeSearchField(body);
//   labelSearchField(_search, veko::tr(this, "搜索友人或 AI"));   // again on a change of language
//   setSearchMark(field, glyphIcon(Glyph::search, 20, muted), 20);  // a field built elsewhere
//   QAction* clear = addSearchClear(field, "people-search-clear", glyphIcon(Glyph::close, 18, muted), 18);
#include <QString>

class QAction;
class QIcon;
class QLabel;
class QLineEdit;
class QWidget;

namespace veko {

QLineEdit* makeSearchField(QWidget* parent);

// Shows `hint` (translated by the caller) in the empty field and as its name.
void labelSearchField(QLineEdit* field, const QString& hint);

// The mark at the start of `field`: a picture the pointer passes through, not a button. A field's own
// leading action is a button that a pointer, the keyboard and a screen reader can press, and pressing
// it did nothing. Calling again (on a change of theme) only repaints it.
QLabel* setSearchMark(QLineEdit* field, const QIcon& icon, int size);

// The button at the end of `field` that empties it, inside the field's frame as the mark is at its start
// (the field's own trailing actions stand against its border). Returns the action the button presses,
// a child of the field named `name`: its text names the button, its icon is the button's picture and it
// shows the button while visible (hidden at first). What the action does is the caller's to connect.
QAction* addSearchClear(QLineEdit* field, const QString& name, const QIcon& icon, int size);

}  // namespace veko
