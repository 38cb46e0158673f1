// The English table and `tr`: the table's shape, the lookup and placeholder rules, and a scan of the
// sources so that every literal handed to tr has a row (or is one of the texts meant to stay Chinese).
#include <gtest/gtest.h>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include "app/core/reports/reports.h"
#include "app/core/services/retranslate.h"
#include "app/core/services/translation.h"
#include "tests/support/paths/build_paths.h"

using veko::tr;
using veko::translate;

namespace {

QString unescape(const QString& s) {
  QString out;
  for (qsizetype i = 0; i < s.size(); ++i) {
    if (s[i] == u'\\' && i + 1 < s.size()) {
      const QChar n = s[++i];
      out += n == u'n' ? QChar(u'\n') : n == u't' ? QChar(u'\t') : n;
    } else {
      out += s[i];
    }
  }
  return out;
}

QStringList placeholders(const QString& text) {
  QStringList found;
  static const QRegularExpression p(QStringLiteral("\\{\\d+\\}"));
  for (auto it = p.globalMatch(text); it.hasNext();) found << it.next().captured(0);
  found.sort();
  return found;
}

struct LanguageGuard {
  QString saved = veko::currentLanguage();
  ~LanguageGuard() { veko::setCurrentLanguage(saved); }
};

}  // namespace

TEST(TranslationTable, HasEveryKeyOnceWithItsPlaceholders) {
  QFile file(veko::test::qSourceDir() + QStringLiteral("/app/core/data/translation_en.tsv"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  QSet<QString> keys;
  for (const QString& line : lines) {
    const QStringList cols = line.split(u'\t');
    ASSERT_EQ(cols.size(), 2) << line.toStdString();
    const QString key = unescape(cols[0]);
    const QString english = unescape(cols[1]);
    EXPECT_FALSE(keys.contains(key)) << "duplicate key " << key.toStdString();
    keys.insert(key);
    EXPECT_FALSE(english.trimmed().isEmpty()) << key.toStdString();
    EXPECT_EQ(placeholders(key), placeholders(english)) << key.toStdString() << " -> " << english.toStdString();
    const QStringList own = placeholders(key);
    EXPECT_EQ(QSet<QString>(own.begin(), own.end()).size(), own.size()) << key.toStdString();
    // Every key is found whole and gives its English text.
    EXPECT_EQ(translate(QStringLiteral("en"), key), english) << key.toStdString();
  }
  // Every row loads, and no key repeats; the table grows with every screen, so no fixed size.
  EXPECT_EQ(keys.size(), lines.size());
  EXPECT_EQ(veko::englishTable().size(), lines.size());
}

TEST(Translation, LookupAndPlaceholders) {
  struct Case {
    const char* language;
    const char* text;
    QVariantList args;
    const char* expected;
  };
  const Case cases[] = {
      {"en", "{0}分钟前", {5}, "5 minutes ago"},
      {"zh", "{0}分钟前", {5}, "5分钟前"},
      {"en", "这一行不存在", {}, "这一行不存在"},   // no row: shown as written
      {"en", "没有这一行{0}", {7}, "没有这一行7"},  // placeholders filled all the same
      {"zh", "{0}：{1}", {"A"}, "A：{1}"},          // missing argument stays visible
      {"en", "{0}：{1}", {"A"}, "A: {1}"},
      {"zh", "已切换为{0}", {QVariant()}, "已切换为"},  // null argument gives ""
      {"en", "{0}月{1}日", {3, 7}, "3/7"},
      {"zh", "{0}月{1}日", {3, 7}, "3月7日"},
      {"en",
       "VEKO\n连接世界，也连接身边的人。\n\n版本 {0}",
       {"1.0"},
       "VEKO\nConnect with the world and the people around you.\n\nVersion 1.0"},
      {"en", " · 不给{0}人看", {2}, " · Hidden from 2 people"},
      {"en", "· 不给{0}人看", {2}, "· 不给2人看"},  // the leading space is part of the key
      {"en", "{0}{1}", {"{1}", "x"}, "{1}x"},       // replacements are not scanned again
      {"en", "{99999999999999999999}", {1}, "{99999999999999999999}"},
      {"fr", "取消", {}, "取消"},  // only "en" translates
      // Binding English texts, typographic marks and all.
      {"en",
       "为 {0} 选择时长。到期后解除本次禁言，仍遵循群内发言设置。",
       {"Ann"},
       "Choose a duration for Ann. This mute expires automatically; the group’s posting rules still apply."},
      {"en",
       "将删除“{0}”及其中的消息，无法恢复。",
       {"Team"},
       "Delete “Team” and all its messages? This cannot be undone."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate(QString::fromUtf8(c.language), QString::fromUtf8(c.text), c.args),
              QString::fromUtf8(c.expected))
        << c.language << " " << c.text;
  }
}

// A text that English says two ways: the post page's title reads "Post" where the tab reads "Posts", and
// Chinese shows the same word for both. A text of no row keeps its "@@" as written, in either language.
TEST(Translation, APlaceAfterTwoAtSignsTellsTheEnglishApart) {
  const struct {
    const char* language;
    const char* text;
    const char* expected;
  } cases[] = {
      {"en", "动态", "Posts"},
      {"en", "动态@@post page", "Post"},
      {"zh", "动态@@post page", "动态"},
      {"zh", "动态", "动态"},
      {"zh", "a@@b", "a@@b"},
      {"en", "a@@b", "a@@b"},
      {"zh", "@@", "@@"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate(QString::fromUtf8(c.language), QString::fromUtf8(c.text)), QString::fromUtf8(c.expected))
        << c.language << " " << c.text;
  }
}

// The notification center's tabs and rows take their words from a table of kinds, not from literals in a
// call to tr, so the check of every literal does not see them: in English two tabs and two rows read Chinese.
TEST(TranslationTable, EveryNotificationKindReadsInEnglish) {
  for (const veko::SocialNotificationKind& kind : veko::socialNotificationKinds()) {
    for (const QString& text : {kind.label, kind.action})
      EXPECT_TRUE(veko::englishTable().contains(text)) << kind.key.toStdString() << ": " << text.toStdString();
  }
}

// This is the desktop build, used with a mouse, a keyboard and a touchpad: an English hint names the action
// that does it here, never a phone's tap, pinch, swipe or long press. (The image viewer said "pinch" and
// "tap", the favourites "long-press", the members page "press and hold".)
TEST(TranslationTable, EnglishHintsNameTheDesktopsActions) {
  const struct {
    const char* key;
    const char* english;
  } hints[] = {
      {"图片，可双指缩放，双击放大或还原，单击隐藏或显示工具栏",
       "Image: Ctrl+scroll to zoom, double-click to zoom in or reset, click to show or hide the toolbar"},
      {"点击动态的收藏按钮，或长按聊天消息即可收藏。失去访问权限的内容会自动隐藏。",
       "Click a post's favourite button or right-click a chat message to add it. Content you can no longer access "
       "is hidden automatically."},
      {"长按选择成员，每批最多100人", "Hold the mouse button on members to select them, up to 100 at a time"},
  };
  for (const auto& hint : hints)
    EXPECT_EQ(translate(QStringLiteral("en"), QString::fromUtf8(hint.key)), QString::fromUtf8(hint.english));
  static const QRegularExpression phone(
      QStringLiteral("\\b(tap|taps|tapping|double-tap|pinch|swipe|long-press|long press|press and hold)\\b"),
      QRegularExpression::CaseInsensitiveOption);
  for (auto it = veko::englishTable().constBegin(); it != veko::englishTable().constEnd(); ++it)
    EXPECT_FALSE(phone.match(it.value()).hasMatch()) << it.key().toStdString() << " -> " << it.value().toStdString();
}

TEST(Translation, ContextScopeAndProcessLanguage) {
  LanguageGuard guard;
  veko::setCurrentLanguage(QStringLiteral("zh"));
  QObject root;
  QObject child(&root);
  EXPECT_EQ(tr(&child, QStringLiteral("取消")), QStringLiteral("取消"));  // no scope: process language
  veko::VekoStrings::install(&root, QStringLiteral("en"));
  EXPECT_EQ(tr(&child, QStringLiteral("取消")), QStringLiteral("Cancel"));
  EXPECT_EQ(tr(nullptr, QStringLiteral("取消")), QStringLiteral("取消"));
  veko::setCurrentLanguage(QStringLiteral("en"));
  EXPECT_EQ(tr(nullptr, QStringLiteral("刚刚")), QStringLiteral("Just now"));

  EXPECT_TRUE(
      veko::VekoStrings::isSupported(QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan)));
  EXPECT_TRUE(veko::VekoStrings::isSupported(QLocale(QLocale::English)));
  EXPECT_FALSE(veko::VekoStrings::isSupported(QLocale(QLocale::Japanese)));
}

// A shown text comes back in the scope's language whichever language it was shown in; a text of no row
// (a person's name) as it is.
TEST(Translation, RetranslatesAShownText) {
  QObject root;
  veko::VekoStrings::install(&root, QStringLiteral("en"));
  EXPECT_EQ(veko::retranslate(&root, QStringLiteral("取消")), QStringLiteral("Cancel"));
  EXPECT_EQ(veko::retranslate(&root, QStringLiteral("Cancel")), QStringLiteral("Cancel"));
  EXPECT_EQ(veko::retranslate(&root, QStringLiteral("林小满")), QStringLiteral("林小满"));
  veko::VekoStrings::install(&root, QStringLiteral("zh"));
  EXPECT_EQ(veko::retranslate(&root, QStringLiteral("Cancel")), QStringLiteral("取消"));
  EXPECT_EQ(veko::retranslate(&root, QStringLiteral("取消")), QStringLiteral("取消"));
  EXPECT_EQ(veko::retranslate(&root, QStringLiteral("Mia Chen")), QStringLiteral("Mia Chen"));
}

namespace {

// The source with its comments blanked (string literals, raw ones included, kept as they are), so that
// a scan sees only code.
QString codeOnly(const QString& source) {
  QString out = source;
  qsizetype i = 0;
  const qsizetype n = source.size();
  while (i < n) {
    const QChar c = source[i];
    if (c == u'/' && i + 1 < n && source[i + 1] == u'/') {
      while (i < n && source[i] != u'\n') out[i++] = u' ';
    } else if (c == u'/' && i + 1 < n && source[i + 1] == u'*') {
      const qsizetype end = source.indexOf(QStringLiteral("*/"), i + 2);
      const qsizetype stop = end < 0 ? n : end + 2;
      for (; i < stop; ++i) {
        if (source[i] != u'\n') out[i] = u' ';
      }
    } else if (c == u'R' && i + 1 < n && source[i + 1] == u'"' && (i == 0 || !source[i - 1].isLetterOrNumber())) {
      const qsizetype open = source.indexOf(u'(', i + 2);
      if (open < 0) break;
      const QString close = QStringLiteral(")") + source.mid(i + 2, open - i - 2) + QStringLiteral("\"");
      const qsizetype end = source.indexOf(close, open);
      i = end < 0 ? n : end + close.size();
    } else if (c == u'"' || (c == u'\'' && !(i > 0 && source[i - 1].isLetterOrNumber()))) {
      for (++i; i < n && source[i] != c; ++i) {
        if (source[i] == u'\\') ++i;
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The application's and the host's source files, read whole.
QList<QPair<QString, QString>> sources(const QStringList& folders) {
  QList<QPair<QString, QString>> found;
  for (const QString& folder : folders) {
    QDirIterator it(veko::test::qSourceDir() + QStringLiteral("/") + folder,
                    {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile f(path);
      if (!f.open(QIODevice::ReadOnly)) continue;
      found.append({path.mid(veko::test::qSourceDir().size() + 1), QString::fromUtf8(f.readAll())});
    }
  }
  return found;
}

// The text of adjacent string literals ("a" "b" across lines reads "ab").
QString joinedLiterals(const QString& run) {
  static const QRegularExpression piece(QStringLiteral("\"((?:[^\"\\\\]|\\\\.)*)\""));
  QString text;
  for (auto it = piece.globalMatch(run); it.hasNext();) text += unescape(it.next().captured(1));
  return text;
}

QStringList tableRows() {
  QFile file(veko::test::qSourceDir() + QStringLiteral("/app/core/data/translation_en.tsv"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

}  // namespace

// Every literal given to tr in the application is a key of the table or one of the texts that stay
// Chinese on purpose; and no call with a literal is left unqualified, where a class's own QObject::tr
// would silently take it.
TEST(TranslationSources, EveryLiteralHasARow) {
  QSet<QString> allowed;
  for (auto it = veko::englishTable().constBegin(); it != veko::englishTable().constEnd(); ++it) allowed << it.key();
  QFile extra(veko::test::qSourceDir() + QStringLiteral("/tests/ui/data/untranslated.txt"));
  ASSERT_TRUE(extra.open(QIODevice::ReadOnly));
  QSet<QString> listed;
  for (const QString& line : QString::fromUtf8(extra.readAll()).split(u'\n', Qt::SkipEmptyParts)) {
    if (!line.startsWith(u'#')) listed << unescape(line);
  }

  static const QRegularExpression call(
      QStringLiteral("(veko::|::|\\b)tr\\(\\s*(?:(?:[A-Za-z_][\\w:.>()-]*|nullptr)\\s*,\\s*)?"
                     "(?:QStringLiteral\\(|QString::fromUtf8\\(|utf8Text\\(|u)?((?:\"(?:[^\"\\\\]|\\\\.)*\"\\s*)+)"));
  int literals = 0;
  QStringList problems;
  for (const auto& [where, source] : sources({QStringLiteral("app")})) {
    const QString code = codeOnly(source);
    for (auto m = call.globalMatch(code); m.hasNext();) {
      const auto match = m.next();
      const QString text = joinedLiterals(match.captured(2));
      ++literals;
      if (match.captured(1) != QLatin1String("veko::"))
        problems << where + ": write veko::tr(...) for \"" + text + "\"";
      if (!allowed.contains(text) && !listed.contains(text))
        problems << where + ": no English row for \"" + text + "\"";
      if (allowed.contains(text) && listed.contains(text))
        problems << "\"" + text + "\" has a row and is listed as untranslated";
    }
  }
  EXPECT_GT(literals, 0);
  EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}

// The texts the services and pages keep as named constants (their refusals, notices and states) reach the
// screen through tr as a thrown message or a status, where the check of every literal in a call to tr does
// not see them: each has an English row, or is one of the texts that read the same in every language on
// purpose. (Dozens of refusals, the group editor's and the encryption client's among them, read Chinese.)
TEST(TranslationSources, EveryNamedTextConstantHasARow) {
  // The provider store's write failure keeps one wording in every language, which the provider list's
  // test expects as written in an English window; the runner's texts go to the model; "[图片]" stands for a
  // picture in stored text.
  const QSet<QString> sameInEveryLanguage{
      QStringLiteral("无法保存到设备安全存储，请重试"),
      QStringLiteral("模型地址无效"),
      QStringLiteral("模型未返回文字"),
      QStringLiteral("[图片]"),
  };
  static const QRegularExpression constant(QStringLiteral(
      "\\bconst QString (k\\w+Text)\\s*=\\s*(?:QStringLiteral|utf8Text)\\(\"((?:[^\"\\\\]|\\\\.)*)\"\\)"));
  static const QRegularExpression han(QStringLiteral("\\p{Han}"));
  int seen = 0;
  QStringList missing;
  for (const auto& [where, source] : sources({QStringLiteral("app")})) {
    for (auto m = constant.globalMatch(codeOnly(source)); m.hasNext();) {
      const auto match = m.next();
      const QString text = unescape(match.captured(2));
      if (!text.contains(han)) continue;
      ++seen;
      if (!veko::englishTable().contains(text) && !sameInEveryLanguage.contains(text))
        missing << where + ": " + match.captured(1) + " \"" + text + "\"";
    }
  }
  EXPECT_GT(seen, 0);
  EXPECT_TRUE(missing.isEmpty()) << missing.join(u'\n').toStdString();
}

// This is the Linux build: no shown text names Windows as this computer's system or calls this computer a
// phone. What the server reads ("platform": "windows") is lower case and is no shown text.
TEST(TranslationSources, NoShownTextNamesWindowsOrCallsThisComputerAPhone) {
  static const QRegularExpression windows(QStringLiteral("\\bWindows\\b|视窗"));
  static const QRegularExpression phone(QStringLiteral("这台手机|本手机|this phone"),
                                        QRegularExpression::CaseInsensitiveOption);
  static const QRegularExpression literal(QStringLiteral("\"((?:[^\"\\\\\\n]|\\\\.)*)\""));
  QStringList problems;
  for (const QString& row : tableRows()) {
    if (windows.match(row).hasMatch() || phone.match(row).hasMatch()) problems << "translation row: " + row;
  }
  for (const auto& [where, source] : sources({QStringLiteral("app"), QStringLiteral("host")})) {
    const QString code = codeOnly(source);
    for (auto m = literal.globalMatch(code); m.hasNext();) {
      const QString text = m.next().captured(1);
      if (windows.match(text).hasMatch() || phone.match(text).hasMatch()) problems << where + ": \"" + text + "\"";
    }
  }
  EXPECT_TRUE(problems.isEmpty()) << problems.join(u'\n').toStdString();
}
