#include "app/ui/ai/ai_whole_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTimer>
#include <memory>

#include "app/core/services/translation.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/whole_text_dialog.h"

namespace veko {

namespace {

// Code units looked at around a cut for the letter it falls in: longer letters are cut by boundedText.
constexpr qsizetype kLetterReach = 2 * kLongestLetter;

// `at` moved back to the start of the letter it falls in.
qsizetype letterStart(const QString& text, qsizetype at) {
  if (at <= 0 || at >= text.size()) return std::clamp<qsizetype>(at, 0, text.size());
  const qsizetype from = std::max<qsizetype>(0, at - kLetterReach);
  const qsizetype to = std::min(text.size(), at + kLetterReach);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData() + from, to - from);
  finder.setPosition(at - from);
  if (finder.isAtBoundary()) return at;
  const qsizetype before = finder.toPreviousBoundary();
  return before > 0 ? from + before : at;
}

// Letters of a run without a place to wrap after which a shown text gets an invisible one.
constexpr qsizetype kUnbrokenRun = 300;

// `text` with an invisible break (U+200B) after every kUnbrokenRun characters of a run that offers no
// place to wrap. A text view looks ahead to the next such place on every line it lays out, so one long
// word cost the square of its length in a narrow row (a second and more for a few thousand letters).
QString withWrapPlaces(const QString& text) {
  QTextBoundaryFinder places(QTextBoundaryFinder::Line, text);
  QString out;
  qsizetype copied = 0;  // characters of `text` already in `out`
  qsizetype last = 0;    // the last place to wrap
  for (qsizetype at = places.toNextBoundary(); at > 0; at = places.toNextBoundary()) {
    while (at - last > kUnbrokenRun) {
      qsizetype cut = letterStart(text, last + kUnbrokenRun);
      if (cut <= last) cut = last + kUnbrokenRun;
      if (out.isEmpty()) out.reserve(text.size() + text.size() / kUnbrokenRun + 1);
      out += QStringView(text).mid(copied, cut - copied);
      out += QChar(0x200B);
      copied = last = cut;
    }
    last = at;
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

// Where the head ends: after the last line feed in its last quarter, else where it has cost kAiTextHead.
qsizetype headEnd(const QString& text) {
  const qsizetype end = aiTextWithin(text, kAiTextHead);
  const qsizetype feed = QStringView(text).left(end).lastIndexOf(u'\n');
  if (feed >= end - end / 4) return feed + 1;
  return letterStart(text, end);
}

// Where the tail begins: after the first line feed in its first quarter, else where the last kAiTextTail
// of cost begins.
qsizetype tailStart(const QString& text) {
  const qsizetype at = aiTextTailFrom(text, kAiTextTail);
  const qsizetype feed = QStringView(text).mid(at, (text.size() - at) / 4).indexOf(u'\n');
  if (feed >= 0) return at + feed + 1;
  return letterStart(text, at);
}

}  // namespace

AiTextExcerpt aiTextExcerpt(const QString& text, const QObject* context) {
  AiTextExcerpt out;
  out.whole = text.size();
  if (aiTextWithin(text, kAiTextShown) == text.size()) {
    out.shown = withWrapPlaces(boundedText(text));
    return out;
  }
  const qsizetype head = headEnd(text);
  const qsizetype tail = std::max(head, tailStart(text));
  out.left = tail - head;
  QString shownHead = boundedText(text.left(head));
  if (shownHead.endsWith(QLatin1Char('\n'))) shownHead.chop(1);
  const QString gap =
      veko::tr(context, QStringLiteral("……（中间 {0} 个字符未在此列出）……"), {QString::number(out.left)});
  out.shown =
      withWrapPlaces(shownHead + QStringLiteral("\n\n") + gap + QStringLiteral("\n\n") + boundedText(text.mid(tail)));
  return out;
}

QString aiLineText(const QString& text) {
  // Letters are looked for only where the line's can be: a text of megabytes is not read to its end.
  constexpr qsizetype reach = qsizetype(kAiLineLetters) * kLongestLetter;
  QString shown = text.size() <= reach ? boundedText(text, kAiLineLetters)
                                       : boundedText(text.left(letterStart(text, reach)), kAiLineLetters);
  if (text.size() > reach && !shown.endsWith(QChar(0x2026))) shown += QChar(0x2026);
  const qsizetype fits = aiTextWithin(shown, kAiLineCost);
  if (fits < shown.size()) {
    shown.truncate(letterStart(shown, fits));
    shown += QChar(0x2026);
  }
  return shown;
}

QWidget* aiWholeTextLink(QWidget* parent, qsizetype whole, std::function<void()> open) {
  auto* link = new QWidget(parent);
  link->setObjectName(QStringLiteral("ai-whole-text"));
  auto* row = new QHBoxLayout(link);
  row->setContentsMargins(0, 0, 0, 0);
  auto* said = ui::plainLabel(
      veko::tr(parent, QStringLiteral("内容较长（共 {0} 个字符），这里只列出开头和结尾。"), {QString::number(whole)}),
      link, "muted");
  said->setObjectName(QStringLiteral("ai-whole-text-note"));
  row->addWidget(said, 1);
  auto* all = new QPushButton(veko::tr(parent, QStringLiteral("查看全部")), link);
  all->setObjectName(QStringLiteral("ai-whole-text-all"));
  all->setProperty("variant", "text");
  row->addWidget(all, 0, Qt::AlignTop);
  QObject::connect(all, &QPushButton::clicked, link, [open = std::move(open)] {
    if (open) open();
  });
  return link;
}

namespace {

// Characters of the whole text put into the view per turn of the event loop.
constexpr qsizetype kFillPiece = 50000;
// The cost of a line the view is given at most; longer lines are broken into pieces this long.
constexpr qsizetype kViewLine = 1000;

struct Filling {
  QPointer<QPlainTextEdit> view;
  QString text;
  qsizetype at = 0;
  LinePieces lines;  // the line being handed to the view
};

// Puts the next piece of the text into the view, and asks for the next turn while any is left.
void fillStep(const std::shared_ptr<Filling>& filling) {
  QPlainTextEdit* view = filling->view;
  if (!view) return;
  const QString& text = filling->text;
  const qsizetype end = filling->at + kFillPiece >= text.size()
                            ? text.size()
                            : std::max(filling->at + 1, letterStart(text, filling->at + kFillPiece));
  const QString letters = boundedText(text.mid(filling->at, end - filling->at));
  const QString out = brokenLines(letters, kViewLine, filling->lines);
  QTextCursor cursor(view->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(out);
  filling->at = end;
  if (filling->at < text.size()) {
    QTimer::singleShot(0, view, [filling] { fillStep(filling); });
  } else {
    view->setProperty("vekoFilled", true);
  }
}

}  // namespace

void fillAiWholeTextView(QPlainTextEdit* view, const QString& text) {
  view->clear();
  view->setProperty("vekoFilled", false);
  auto filling = std::make_shared<Filling>();
  filling->view = view;
  filling->text = text;
  fillStep(filling);
}

QCoro::Task<void> showAiWholeText(QWidget* context, QString title, QString text) {
  QPointer<QWidget> alive(context);
  ui::Navigator* nav = alive ? ui::Navigator::of(alive) : nullptr;
  if (!nav) co_return;
  const ui::WholeTextDialog dialog =
      ui::makeWholeTextDialog(title, QStringLiteral("ai-whole-text-view"), veko::tr(alive, QStringLiteral("关闭")));
  fillAiWholeTextView(dialog.view, text);
  auto showing = nav->showDialog(dialog.card);
  co_await showing;
}

}  // namespace veko
