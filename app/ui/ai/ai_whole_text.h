#pragma once
// Long texts a model, a provider or the server wrote, as the AI screens show them. A text widget lays
// its whole text out on the window's thread whenever it is shown or asked its height, and a stored
// answer of hundreds of thousands of characters held the window for seconds to minutes. A screen
// therefore lays out at most the text's head and tail, says what lies between, and keeps the whole
// text a click away in a view that lays out only what is in sight.
//
//   const AiTextExcerpt shown = aiTextExcerpt(answer, this);
//   text->setPlainText(shown.shown);
//   if (shown.cut()) column->addWidget(aiWholeTextLink(this, shown.whole, [=] { spawn(showAiWholeText(...)); }));
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>

#include "app/ui/layout_cost.h"

class QObject;
class QPlainTextEdit;
class QWidget;

namespace veko {

struct AiTextExcerpt {
  QString shown;        // what is laid out: the text, or its head, a line naming the gap, and its tail
  qsizetype whole = 0;  // characters of the whole text
  qsizetype left = 0;   // characters between the head and the tail, not shown
  bool cut() const { return left > 0; }
};

// The cost (see aiTextCost) of the head and the tail a screen shows of a long text; a text that costs at
// most kAiTextShown (with a little room, so that a gap is never only a few characters) is shown whole.
inline constexpr qsizetype kAiTextHead = 12000;
inline constexpr qsizetype kAiTextTail = 3000;
inline constexpr qsizetype kAiTextShown = kAiTextHead + kAiTextTail + 500;

// What the text engine spends laying a text out, in code units of words: the shared measure of others'
// text (LayoutCost), which weighs runs of changing direction or script as well as letters. A colour emoji
// once cost a row of words when its picture was decoded at every layout; the program now measures colour
// glyphs without decoding them (app/platform/glyphs), and an emoji costs what its letters do.
inline qsizetype aiTextCost(QStringView text) { return layoutCost(text); }
// Code units of `text`, from its start, whose cost is at most `budget`.
inline qsizetype aiTextWithin(QStringView text, qsizetype budget) { return layoutCostWithin(text, budget); }
// Where the end of `text` that costs at most `budget` begins (0 when all of it does).
inline qsizetype aiTextTailFrom(QStringView text, qsizetype budget) { return layoutCostTailFrom(text, budget); }

// `text` as a screen lays it out: every letter bounded as boundedText bounds it, and beyond
// a cost of kAiTextShown its head and tail around a line naming the gap (translated for `context`).
// The head ends and the tail begins at a line's end when one is near, never inside a letter.
AiTextExcerpt aiTextExcerpt(const QString& text, const QObject* context);

// A short text the server or a provider wrote that a line of its own shows (a failure, a name): a label
// lays its whole text out each time its height is asked, so it is cut after kAiLineLetters letters, or
// where its letters cost kAiLineCost (aiTextCost).
inline constexpr int kAiLineLetters = 500;
inline constexpr qsizetype kAiLineCost = 2000;
QString aiLineText(const QString& text);

// Under a cut text: says it is long and offers the whole of it; `open` runs on the click.
QWidget* aiWholeTextLink(QWidget* parent, qsizetype whole, std::function<void()> open);

// The whole text in a dialog over `context`'s page, scrolled in a view that lays out only the lines in
// sight; lines longer than a screen are broken into pieces (a view lays a line out as a whole).
QCoro::Task<void> showAiWholeText(QWidget* context, QString title, QString text);

// Fills the view that dialog shows with `text` as it shows it, a piece per turn of the event loop (a
// text of megabytes put in at once held the window for as long as it took); the view's property
// "vekoFilled" turns true once all of it is in.
void fillAiWholeTextView(QPlainTextEdit* view, const QString& text);

}  // namespace veko
