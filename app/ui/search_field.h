#pragma once
// A search field of a list page: the search mark at its start, the hint its accessible name, and the
// mark (drawn as a button of the field) named for screen readers.
//
//   _search = makeSearchField(body);
//   labelSearchField(_search, veko::tr(this, "搜索友人或 AI"));   // again on a change of language
#include <QString>

class QLineEdit;
class QWidget;

namespace veko {

QLineEdit* makeSearchField(QWidget* parent);

// Shows `hint` (translated by the caller) in the empty field and as its name; the mark says "搜索".
void labelSearchField(QLineEdit* field, const QString& hint);

}  // namespace veko
