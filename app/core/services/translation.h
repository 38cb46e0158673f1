#pragma once
// Translation of the user interface. Every visible text is written in the source as its Chinese text
// and passed through `tr` where it is shown; English comes from one constant table looked up by the
// whole text (translation_en.tsv, compiled in as a resource). Numbered placeholders "{0}", "{1}", ...
// are filled after the lookup, so an English text may order them differently.
//
//   label->setText(veko::tr(label, "{0}分钟前", {5}));   // "5 minutes ago" in English, "5分钟前" in Chinese
//   toast(this, veko::tr(nullptr, "刚刚"));               // no context: the process-wide language
//
// A source text that English says two ways names the place it is shown after "@@": the post page's title
// "动态@@post page" reads "Post" while the tab's "动态" reads "Posts". The table keys the whole text; the
// source language shows the part before "@@".
//
// Inside a QObject subclass always write `veko::tr`: the class's own static QObject::tr would
// otherwise be chosen silently for `tr("...")` (a test rejects unqualified calls with a literal).

#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace veko {

// The language seen by `tr` when the context carries none: "zh" (source) or "en". The root records
// the appearance preference here before it builds, so calls without a context follow the preference.
QString currentLanguage();
void setCurrentLanguage(const QString& language);

// The language scope of a widget tree (the localisation object of one language). The root installs
// it on its own widget; `tr` with a context looks for the nearest one up the parent chain.
class VekoStrings {
 public:
  // True exactly for the languages the interface has: "zh" (any script or region) and "en".
  static bool isSupported(const QLocale& locale);
  // Records `language` as the language of `scope` and of everything below it.
  static void install(QObject* scope, const QString& language);
  // The language of the nearest scope above `context` (itself included), or "" without one.
  static QString languageOf(const QObject* context);
};

// Translates `text` for the language of `context` (the process-wide language when `context` is null
// or sits in no scope), then fills placeholders from `args`. A text without an English row is shown
// as written; a placeholder without an argument stays visible; a null argument fills in "".
QString tr(const QObject* context, const QString& text, const QVariantList& args = {});

// The same for a known language, without looking at any scope.
QString translate(const QString& language, const QString& text, const QVariantList& args = {});

// Fills "{N}" from `args` without translating; replacement texts are not scanned again.
QString fillPlaceholders(const QString& text, const QVariantList& args);

// The English table: Chinese source text -> English text. Loaded once from the resource.
const QHash<QString, QString>& englishTable();

}  // namespace veko
