#pragma once
// Layout pieces many pages build with: a plain scroll area, one holding a column of rows, one holding a
// centred column of limited width, and the emptying of a column of rows before it is filled again.
//
//   QVBoxLayout* rows = nullptr;
//   column->addWidget(makeRowsScroll(body, &rows), 1);
//   clearRows(rows);   // then add the new rows
#include <QWidget>

class QLabel;
class QLayout;
class QScrollArea;
class QVBoxLayout;

namespace veko::ui {

// A frameless scroll area that scrolls up and down only and lets the page's background show through.
QScrollArea* makePlainScroll(QWidget* parent);

// A plain scroll area whose widget is a transparent column; `rows` receives the column's layout (no
// margins, no spacing) and its parentWidget() is the column.
QScrollArea* makeRowsScroll(QWidget* parent, QVBoxLayout** rows);

// A plain scroll area holding `column` (made here) centred: the column takes the width up to `maxWidth`,
// two stretches share what is left.
QScrollArea* makeCentredScroll(QWidget* parent, int maxWidth, QWidget** column);

// A wrapping label for text that comes from outside (server messages, names, reasons): never read as
// markup. `role` is the type it is set in (none: body text).
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr, const char* role = nullptr);

// Keeps `label` at most `lines` lines of its font high (plus `extra` pixels), measured again whenever its font
// changes: a height taken once cut the last line after a live change to a larger text size.
void capLines(QLabel* label, int lines, int extra = 2);

// Takes every item out of `layout`. Its widgets are hidden at once and deleted later, since one of them
// may be the button whose click is running now.
void clearRows(QLayout* layout);

}  // namespace veko::ui
