#pragma once
// A long text cut into blocks of at most `maxChars` UTF-16 units, so each block is laid out and painted
// on its own (a text of hundreds of thousands of letters in one label costs its whole layout on every
// measure and its whole paint on every frame). Cuts fall on line feeds where there are some, else at the
// last place a line may break (after a space, between two CJK characters); a run with no such place is
// cut at a character's edge, and only a single character longer than the bound between two of its code
// points. The blocks joined give the text back; the line feed a cut falls on ends its block. A text
// within the bound is one block.
//
//   for (const QString& block : textBlocks(body, 2000)) column->addWidget(label(block));
#include <QString>
#include <QStringList>

namespace veko::ui {

QStringList textBlocks(const QString& text, int maxChars);

}  // namespace veko::ui
