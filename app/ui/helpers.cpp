#include "app/ui/helpers.h"

#include <algorithm>
#include <atomic>

#include "app/ui/bounded_text_probe.h"
#include "app/ui/spoken.h"

#include <QLabel>
#include <QPointer>
#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimeZone>

#include "app/core/backend/api.h"
#include "app/core/services/translation.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/layout_cost.h"

namespace veko {

namespace {

constexpr int kErrorLetters = 400;
constexpr int kErrorLines = 4;

}  // namespace

QString errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    // Often the server's own words: shown in notices, toasts and under fields, laid out as others' texts are.
    return excerptText(e.message(), kErrorLetters, kErrorLines);
  } catch (const std::exception& e) {
    return excerptText(QString::fromUtf8(e.what()), kErrorLetters, kErrorLines);
  } catch (...) {
    return QStringLiteral("请求未完成");
  }
}

QString spokenComma(const QObject* context) {
  QString language = VekoStrings::languageOf(context);
  if (language.isEmpty()) language = currentLanguage();
  return language == QLatin1String("en") ? QStringLiteral(", ") : QStringLiteral("，");
}

void toast(QWidget* context, const QString& text) {
  if (!context) return;
  if (auto* host = ui::SnackBarHost::of(context)) host->showMessage(veko::tr(context, text));
}

QCoro::Task<void> guarded(QWidget* context, std::function<QCoro::Task<void>()> action) {
  QPointer<QWidget> alive(context);
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && alive) toast(alive, errorText(failure));
}

QCoro::Task<bool> confirm(QWidget* context, const QString& title, const QString& message) {
  auto* nav = ui::Navigator::of(context);
  if (!nav) co_return false;
  auto* card = new ui::DialogCard(title, ui::DialogCard::message(message));
  card->addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), false);
  card->addAction(veko::tr(context, QStringLiteral("确认")), QStringLiteral("filled"), true);
  const auto answer = co_await nav->showDialog(card);
  co_return answer && answer->toBool();
}

std::optional<QDateTime> parseTimestamp(const QString& text) {
  static const QRegularExpression pattern(
      QStringLiteral("^([+-]?\\d{4,6})-(\\d{2})-(\\d{2})"
                     "(?:[T ](\\d{2})(?::?(\\d{2})(?::?(\\d{2})(?:[.,](\\d+))?)?)?)?"
                     "\\s*(Z|z|[+-]\\d{2}(?::?\\d{2})?)?$"));
  const auto m = pattern.match(text.trimmed());
  if (!m.hasMatch()) return std::nullopt;
  const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  if (!date.isValid()) return std::nullopt;
  const int hour = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int minute = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  const int second = m.captured(6).isEmpty() ? 0 : m.captured(6).toInt();
  const int millis = m.captured(7).isEmpty() ? 0 : (m.captured(7) + QStringLiteral("000")).left(3).toInt();
  const QTime time(hour, minute, second, millis);
  if (!time.isValid()) return std::nullopt;
  const QString zone = m.captured(8);
  if (zone.isEmpty()) return QDateTime(date, time, Qt::LocalTime);
  int offset = 0;
  if (zone != QLatin1String("Z") && zone != QLatin1String("z")) {
    const QString digits = zone.mid(1).remove(u':');
    offset = digits.left(2).toInt() * 3600 + (digits.size() > 2 ? digits.mid(2, 2).toInt() * 60 : 0);
    if (zone.startsWith(u'-')) offset = -offset;
  }
  return QDateTime(date, time, Qt::UTC).addSecs(-offset);
}

QString relativeTime(const QVariant& value, bool compact, const QDateTime& now) {
  const auto parsed = parseTimestamp(value.isNull() ? QString() : value.toString());
  if (!parsed) return {};
  const qint64 micros = parsed->msecsTo(now) * 1000;
  const qint64 minutes = micros / 60'000'000;
  const qint64 hours = micros / 3'600'000'000LL;
  // Month and day as written: UTC for a time with a zone, local fields otherwise.
  const QDate day = parsed->date();
  if (compact && currentLanguage() == QLatin1String("en")) {
    if (minutes < 1) return QStringLiteral("Now");
    if (minutes < 60) return QStringLiteral("%1m").arg(minutes);
    if (hours < 24) return QStringLiteral("%1h").arg(hours);
    return QStringLiteral("%1/%2").arg(day.month()).arg(day.day());
  }
  if (minutes < 1) return veko::tr(nullptr, QStringLiteral("刚刚"));
  if (minutes < 60) return veko::tr(nullptr, QStringLiteral("{0}分钟前"), {minutes});
  if (hours < 24) return veko::tr(nullptr, QStringLiteral("{0}小时前"), {hours});
  return veko::tr(nullptr, QStringLiteral("{0}月{1}日"), {day.month(), day.day()});
}

QString moderationDeadline(const QVariant& value) {
  const auto parsed = parseTimestamp(value.isNull() ? QString() : value.toString());
  if (!parsed) return QStringLiteral("—");
  const QDateTime local = parsed->toLocalTime();
  const int offset = local.offsetFromUtc() / 60;
  const int magnitude = std::abs(offset);
  const QString zone = QStringLiteral("UTC%1%2:%3")
                           .arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
                           .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
                           .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
  const QDate d = local.date();
  const QTime t = local.time();
  return QStringLiteral("%1-%2-%3 %4:%5 (%6)")
      .arg(d.year())
      .arg(d.month(), 2, 10, QLatin1Char('0'))
      .arg(d.day(), 2, 10, QLatin1Char('0'))
      .arg(t.hour(), 2, 10, QLatin1Char('0'))
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(zone);
}

QString literalButtonText(const QString& text) { return QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")); }

QString lineSpacedHtml(const QString& text, int percent) {
  return QStringLiteral("<div style=\"line-height:") + QString::number(percent) +
         QStringLiteral("%;white-space:pre-wrap\">") +
         withLineBreaksAs(text, QLatin1Char('\n')).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>")) +
         QStringLiteral("</div>");
}

namespace {

std::atomic<qint64> unitsLookedAt{0};

// boundedText, telling through `lettersCut` whether letters past `letters` were left out.
QString boundLetters(const QString& text, int letters, bool* lettersCut) {
  unitsLookedAt.fetch_add(text.size(), std::memory_order_relaxed);
  // Cheap for ordinary text: a text of code units that each stand alone as a letter is looked at only once.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  QString out;
  bool cut = false;
  qsizetype from = 0;
  int count = 0;
  while (from < text.size()) {
    qsizetype to = finder.toNextBoundary();
    if (to < 0 || to > text.size()) to = text.size();
    if (letters >= 0 && count == letters) {
      if (!cut) out = text.left(from);
      out += QChar(0x2026);
      if (lettersCut) *lettersCut = true;
      return out;
    }
    qsizetype end = to;
    if (to - from > kLongestLetter) {
      end = from + kLongestLetter;
      if (text.at(end - 1).isHighSurrogate()) --end;
      if (!cut) out = text.left(from);
      cut = true;
    }
    if (cut) out += QStringView(text).mid(from, end - from);
    ++count;
    from = to;
  }
  return cut ? out : text;
}

}  // namespace

QString boundedText(const QString& text, int letters) {
  // The letter finder reads all it is given, so a counted text gives it only what the letters kept can
  // hold (each at most kLongestLetter code units): a name of a megabyte costs what a name costs.
  qsizetype window = letters >= 0 ? qsizetype(letters) * kLongestLetter + 1 : text.size();
  // Short runs of changing direction or script cost what words cost: they may add as much as the letters.
  if (letters >= 0) window = runsWithin(QStringView(text).left(window), letters);
  if (window >= text.size()) return boundLetters(text, letters, nullptr);
  bool lettersCut = false;
  QString shown = boundLetters(text.left(window), letters, &lettersCut);
  // The part looked at ended inside letters longer than a letter may be: the rest is cut too.
  if (!lettersCut) {
    if (!shown.isEmpty() && shown.back().isHighSurrogate()) shown.chop(1);
    shown += QChar(0x2026);
  }
  return shown;
}

qint64 boundedUnitsLookedAt() { return unitsLookedAt.load(); }

QString shownName(const QString& name) { return boundedText(name, kNameLetters); }

QString shownStatus(const QString& status) { return excerptText(status, kStatusLetters, 4); }

QString excerptText(const QString& text, int letters, int lines, bool* cut) {
  letters = std::max(letters, 0);
  // Code units cost what letters of words cost; a letter of stacked marks or joined emoji costs as many as
  // it holds. A part holds four for each letter it may show (an emoji of joined people has eleven, a
  // letter of words one), and nothing past them is looked at (the letter finder reads all it is given).
  // Short runs of changing direction or script may add as much as the letters shown (see LayoutCost),
  // and every line break Unicode knows counts towards the lines.
  constexpr qsizetype kUnitsPerLetter = 4;
  qsizetype end = std::min<qsizetype>(text.size(), qsizetype(letters) * kUnitsPerLetter);
  if (end < text.size() && end > 0 && text.at(end - 1).isHighSurrogate()) --end;
  end = linesWithin(QStringView(text).left(end), std::max(lines, 1));
  end = runsWithin(QStringView(text).left(end), letters);
  bool lettersCut = false;
  QString shown = boundLetters(end < text.size() ? text.left(end) : text, letters, &lettersCut);
  // A cut of lines, or of what was looked at, is marked as a cut of letters is.
  if (end < text.size() && !lettersCut) shown += QChar(0x2026);
  if (cut) *cut = lettersCut || end < text.size();
  return shown;
}

QString isolatedName(const QString& rawName) {
  const QString name = shownName(rawName);
  // The name's own controls are closed inside it: a closing isolate of its own that opened nothing would
  // end the isolate around it early, and a text engine without isolates still honours closing embeddings.
  constexpr char16_t kPdf = 0x202C, kFsi = 0x2068, kPdi = 0x2069;
  QString out;
  out.reserve(name.size() + 4);
  out += QChar(kFsi);
  QList<bool> open;  // true: an isolate, false: an embedding or override
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    if (u >= 0x202A && u <= 0x202E && u != kPdf) {
      open.append(false);
    } else if (u >= 0x2066 && u <= 0x2068) {
      open.append(true);
    } else if (u == kPdf) {
      if (open.isEmpty() || open.last()) continue;
      open.removeLast();
    } else if (u == kPdi) {
      if (!open.contains(true)) continue;
      while (!open.last()) {
        out += QChar(kPdf);
        open.removeLast();
      }
      open.removeLast();
    }
    out += c;
  }
  while (!open.isEmpty()) out += QChar(open.takeLast() ? kPdi : kPdf);
  out += QChar(kPdi);
  return out;
}

}  // namespace veko
