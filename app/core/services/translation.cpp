/*
 * Turns source texts into the language of a widget tree or, failing that, of the process. tr()
 * finds the language by walking up the parents, translate() looks the whole text up in the English
 * table, and fillPlaceholders() puts the arguments in last. retranslate() goes the other way
 * first, from a shown English text back to its source. The table and its reverse are built on
 * first use and then shared.
 */
#include "app/core/services/translation.h"

#include "app/core/services/retranslate.h"

#include <QFile>
#include <QRegularExpression>

namespace veko {
namespace {

const char* const kLanguageProperty = "vekoLanguage";

// The function-local static is constructed on first use, so a call during another file's static
// initialisation finds it ready.
QString& languageValue() {
  static QString value = QStringLiteral("zh");
  return value;
}

// Each escape consumes two characters, so an escaped backslash followed by n gives a backslash and
// an n, not a line break. A lone backslash at the end is kept.
QString unescapeField(QStringView field) {
  QString out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    const QChar c = field[i];
    if (c == u'\\' && i + 1 < field.size()) {
      const QChar n = field[++i];
      if (n == u'n')
        out += u'\n';
      else if (n == u't')
        out += u'\t';
      else
        out += n;
    } else {
      out += c;
    }
  }
  return out;
}

QHash<QString, QString> loadTable() {
  QHash<QString, QString> table;
  QFile file(QStringLiteral(":/veko/translation_en.tsv"));
  if (!file.open(QIODevice::ReadOnly)) qFatal("Veko: the English translation table is not compiled in");
  const QString all = QString::fromUtf8(file.readAll());
  const auto lines = QStringView(all).split(u'\n', Qt::SkipEmptyParts);
  table.reserve(lines.size());
  for (QStringView line : lines) {
    // The first raw tab separates source from English; a tab inside a field has to be escaped.
    // Lines without a tab (-1) or with an empty source (0) are skipped, and a repeated source
    // takes the later row.
    const qsizetype tab = line.indexOf(u'\t');
    if (tab <= 0) continue;
    table.insert(unescapeField(line.left(tab)), unescapeField(line.mid(tab + 1)));
  }
  return table;
}

}  // namespace

QString currentLanguage() { return languageValue(); }

void setCurrentLanguage(const QString& language) { languageValue() = language; }

bool VekoStrings::isSupported(const QLocale& locale) {
  const QLocale::Language lang = locale.language();
  return lang == QLocale::Chinese || lang == QLocale::English;
}

void VekoStrings::install(QObject* scope, const QString& language) {
  if (scope) scope->setProperty(kLanguageProperty, language);
}

QString VekoStrings::languageOf(const QObject* context) {
  for (const QObject* o = context; o; o = o->parent()) {
    const QVariant v = o->property(kLanguageProperty);
    // A scope installed with "" still ends the walk; tr() then uses the process-wide language, not
    // an outer scope.
    if (v.isValid()) return v.toString();
  }
  return {};
}

const QHash<QString, QString>& englishTable() {
  static const QHash<QString, QString> table = loadTable();
  return table;
}

// The text is looked up as shown, so one whose placeholders are already filled, such as "5 minutes
// ago", no longer finds its "{0}" row and comes back unchanged.
QString retranslate(const QObject* context, const QString& shown) {
  const auto& table = englishTable();
  if (table.contains(shown)) return tr(context, shown);
  static const QHash<QString, QString> sources = [] {
    QHash<QString, QString> reverse;
    for (auto it = englishTable().constBegin(); it != englishTable().constEnd(); ++it) {
      // Two sources may share one English text: either gives the same English, and the first wins.
      if (!reverse.contains(it.value())) reverse.insert(it.value(), it.key());
    }
    return reverse;
  }();
  const auto source = sources.constFind(shown);
  return source == sources.constEnd() ? shown : tr(context, source.value());
}

QString fillPlaceholders(const QString& text, const QVariantList& args) {
  // Most texts carry no placeholder; skip the pattern machinery for them.
  if (!text.contains(u'{')) return text;
  static const QRegularExpression pattern(QStringLiteral("\\{(\\d+)\\}"));
  QString out;
  qsizetype last = 0;
  auto it = pattern.globalMatch(text);
  while (it.hasNext()) {
    const auto m = it.next();
    bool ok = false;
    const qlonglong index = m.captured(1).toLongLong(&ok);
    out += QStringView(text).mid(last, m.capturedStart() - last);
    // An index too large for the conversion leaves ok false, so the placeholder stays as written.
    // With "a{0}b" and {7}, "a" and "7" are appended, last becomes 4, and the tail "b" completes
    // "a7b".
    if (ok && index >= 0 && index < args.size()) {
      const QVariant& arg = args.at(static_cast<qsizetype>(index));
      out += arg.isNull() ? QString() : arg.toString();
    } else {
      out += m.captured(0);  // "{2}" with two arguments stays "{2}"
    }
    last = m.capturedEnd();
  }
  out += QStringView(text).mid(last);
  return out;
}

QString translate(const QString& language, const QString& text, const QVariantList& args) {
  const auto& table = englishTable();
  if (language == QLatin1String("en")) {
    const auto found = table.constFind(text);
    if (found != table.constEnd()) return fillPlaceholders(found.value(), args);
  }
  // Only a key of the table names a place: a person's or a server's text is shown whole whatever it holds.
  const qsizetype place = text.indexOf(QLatin1String("@@"));
  // For "动态@@post page" place is 2, so "动态" remains. A text that begins with "@@" is not cut, as
  // nothing would be left to show.
  if (place > 0 && table.contains(text)) return fillPlaceholders(text.left(place), args);
  return fillPlaceholders(text, args);
}

QString tr(const QObject* context, const QString& text, const QVariantList& args) {
  QString language = context ? VekoStrings::languageOf(context) : QString();
  if (language.isEmpty()) language = languageValue();
  return translate(language, text, args);
}

}  // namespace veko
