#pragma once
// The helpers every screen uses for the same jobs. Failures are shown as a floating message with
// their text translated, never as dialogs, and never rethrown.
//
//   guarded(this, [=]() -> QCoro::Task<void> { co_await session->follow(userId); });
//   toast(this, "已保存");                                  // translated here, not by the caller
//   if (co_await confirm(this, veko::tr(this, "删除动态"), veko::tr(this, "删除后无法恢复。"))) ...
//   dateLabel->setText(relativeTime(post["createdAt"], /*compact=*/true));
//   moderationDeadline("2026-12-13T08:05:00Z")   // "2026-12-13 16:05 (UTC+08:00)" in UTC+8

#include <QColor>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QVariant>
#include <QWidget>
#include <exception>
#include <functional>
#include <optional>

#include "app/ui/relative_times.h"

namespace veko {

// A colour for a style sheet with its alpha (#AARRGGBB), and without it (#RRGGBB) where a translucent
// colour must not show what lies behind.
inline QString css(const QColor& colour) { return colour.name(QColor::HexArgb); }
inline QString rgbCss(const QColor& colour) { return colour.name(QColor::HexRgb); }

// The text form of a failure: an ApiException's message, else the message it was raised with, at most a
// few lines of it (the server writes most of these).
QString errorText(std::exception_ptr error);

// Shows `text`, translated for `context`, through the nearest message host. Nothing when `context` is gone.
void toast(QWidget* context, const QString& text);

// Runs `action`; any failure becomes a toast while `context` is still alive, else it is dropped.
QCoro::Task<void> guarded(QWidget* context, std::function<QCoro::Task<void>()> action);

// Asks a yes/no question in a modal dialog ("取消" / "确认"); any other dismissal answers false.
// `title` and `message` are shown as given (translate them before).
QCoro::Task<bool> confirm(QWidget* context, const QString& title, const QString& message);

// Parses an ISO 8601 date-time ("T" or space; optional fractions; "Z" or an offset, else local time).
std::optional<QDateTime> parseTimestamp(const QString& text);

// "刚刚", "{0}分钟前", "{0}小时前", "{0}月{1}日" in the current language; with `compact` in English:
// "Now", "5m", "3h", "3/7". Empty for an absent or unparsable value.
// A row that shows one keeps it current with followRelativeTime (app/ui/relative_times.h).
QString relativeTime(const QVariant& value, bool compact = false, const QDateTime& now = relativeTimeNow());

// The local time and zone of a penalty's end, e.g. "2026-12-13 16:05 (UTC+08:00)"; "—" when unparsable.
QString moderationDeadline(const QVariant& value);

// A label for a button, check box, tool button, menu entry or tab that shows `text` as written. Qt reads a
// lone "&" there as the mark of an Alt shortcut: the "&" vanishes, the next letter is underlined and the
// control answers to Alt and that letter; "&&" shows as one "&". Names, titles, shell commands and paths
// hold both.
QString literalButtonText(const QString& text);

// `text` as the markup of a rich label that only sets its line height (`percent` of the font's): escaped,
// with its line breaks, runs of spaces, indents and tabs kept as plain text keeps them (markup would fold
// them into one space).
QString lineSpacedHtml(const QString& text, int percent);

// Code units of one letter (a grapheme cluster) of another account's text that are laid out at most. The
// longest emoji sequences take about half; a letter of hundreds of joined emoji or stacked marks costs the
// text engine seconds, as much as thousands of letters of words.
inline constexpr int kLongestLetter = 32;
// Letters of a name that are laid out at most.
inline constexpr int kNameLetters = 64;

// Another account's text as it is laid out: every letter cut to kLongestLetter code units and, with
// `letters` of zero or more, the text cut after that many letters, or where its short runs of changing
// direction or script add more than that to its cost (LayoutCost), and "…" added. The text itself when
// nothing is cut.
QString boundedText(const QString& text, int letters = -1);
// A name as every label shows it: boundedText of at most kNameLetters letters.
QString shownName(const QString& name);

// Letters and lines of a long text (a message, a record's body) laid out at first; the rest is shown on
// request, a block at a time. A text's layout costs what its letters and lines cost, and a megabyte of
// them held the window for minutes.
inline constexpr int kBlockLetters = 2000;
inline constexpr int kBlockLines = 60;
// At most `letters` letters, four times as many code units and `lines` lines of another account's text
// (each letter bounded as boundedText bounds it; every line break Unicode knows ends a line, see
// isLineBreak), and no more than short runs of changing direction or script can add `letters` to
// (LayoutCost), with "…" added when anything was cut; `cut`, when given, tells whether it was. Only the
// part kept is looked at, however long the text.
QString excerptText(const QString& text, int letters, int lines, bool* cut = nullptr);

// Letters of a person's status line laid out at most: people write a few words there (the editor takes 120
// letters), and the line stands under their name in headers, details and profiles.
inline constexpr int kStatusLetters = 4 * kNameLetters;
// A person's status line as every surface shows it: excerptText of kStatusLetters letters on four lines.
QString shownStatus(const QString& status);

// A name set apart from the words around it (Unicode first-strong isolate ... pop isolate): direction
// controls inside it, a right-to-left override say, end with it and never turn the program's own words.
// The name is bounded as shownName bounds it.
QString isolatedName(const QString& name);

}  // namespace veko
