// AppearancePreferences: what loads from the store, one save at a time, refused values, the race of a
// slow wallpaper read against a save, and the scope queries.
#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QWidget>

#include <QCoro/QCoroTimer>

#include "app/core/services/appearance.h"
#include "app/ui/appearance_scope.h"
#include "tests/ui/ui_test_support.h"

using namespace veko;
using veko::test::finish;
using veko::test::waitUntilSettled;

namespace {

// `dir` comes first: the settings need its path when made, and they are destroyed, writing what is
// pending, before the folder is removed.
struct Store {
  QTemporaryDir dir;
  QSettings settings{dir.filePath(QStringLiteral("prefs.ini")), QSettings::IniFormat};
};

}  // namespace

TEST(Appearance, LoadsNormalisedValues) {
  struct Case {
    QVariantMap stored;
    AppThemeStyle theme;
    QString language;
    double fontSize;
    double dim;
  };
  // An empty store gives the defaults. A dim of 2 is held to 0.85 and -1 to 0. Unknown values fall
  // back rather than being matched loosely: "neon" to standard, "EN" to "zh", and a size of 1.1 to
  // 1.0, although 1.3 is kept.
  const Case cases[] = {
      {{}, AppThemeStyle::standard, "zh", 1.0, 0.58},
      {{{"veko_appearance_theme", "black_gold_rain"},
        {"veko_language", "en"},
        {"veko_font_size", 1.3},
        {"veko_desktop_wallpaper_dim", 2}},
       AppThemeStyle::blackGoldRain,
       "en",
       1.3,
       0.85},
      {{{"veko_appearance_theme", "neon"},
        {"veko_language", "EN"},
        {"veko_font_size", 1.1},
        {"veko_desktop_wallpaper_dim", -1}},
       AppThemeStyle::standard,
       "zh",
       1.0,
       0.0},
  };
  for (const Case& c : cases) {
    Store store;
    for (auto it = c.stored.begin(); it != c.stored.end(); ++it) store.settings.setValue(it.key(), it.value());
    AppearancePreferences prefs(&store.settings);
    int notified = 0;
    QObject::connect(&prefs, &AppearancePreferences::changed, [&] { ++notified; });
    finish(prefs.load());
    EXPECT_EQ(prefs.themeStyle(), c.theme);
    EXPECT_EQ(prefs.language(), c.language);
    EXPECT_DOUBLE_EQ(prefs.fontSize(), c.fontSize);
    EXPECT_DOUBLE_EQ(prefs.wallpaperDim(), c.dim);
    // One load notifies once, however many values it changed.
    EXPECT_EQ(notified, 1);
  }
}

TEST(Appearance, SavesOneKeyAtATimeAndRefusesBadValues) {
  Store store;
  AppearancePreferences prefs(&store.settings);
  finish(prefs.setTheme(AppThemeStyle::whiteRime));
  EXPECT_EQ(store.settings.value("veko_appearance_theme").toString(), QStringLiteral("white_rime"));
  // Saving the theme must not write the other preferences' defaults beside it.
  EXPECT_FALSE(store.settings.contains("veko_language"));
  finish(prefs.setFontSize(1.15));
  EXPECT_DOUBLE_EQ(store.settings.value("veko_font_size").toDouble(), 1.15);
  EXPECT_FALSE(store.settings.contains("veko_language"));

  std::exception_ptr error;
  finish(prefs.setLanguage(QStringLiteral("fr")), &error);
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::invalid_argument);
  EXPECT_FALSE(store.settings.contains("veko_language"));
  // Cleared so that the next check cannot pass on the exception left by the refused language.
  error = nullptr;
  finish(prefs.setFontSize(1.1), &error);
  EXPECT_TRUE(error);
  EXPECT_DOUBLE_EQ(prefs.fontSize(), 1.15);
}

TEST(Appearance, ASecondSaveWhileOneRunsIsRefused) {
  Store store;
  AppearancePreferences prefs(&store.settings);
  std::exception_ptr error;
  // Start a save and, while its "saving" notification runs, try another one.
  QObject::connect(&prefs, &AppearancePreferences::changed, [&] {
    // Re-enters from inside the first save, the moment `saving()` is true; `!error` stops further
    // tries once one has been refused.
    if (prefs.saving() && !error) finish(prefs.setTheme(AppThemeStyle::blackDefault), &error);
  });
  finish(prefs.setLanguage(QStringLiteral("en")));
  ASSERT_TRUE(error);
  // std::invalid_argument is a logic_error too, so the message is what tells this refusal from a
  // bad value.
  try {
    std::rethrow_exception(error);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "请等待主题保存完成");
  }
  // The refused save leaves no trace, and the one already running still completes.
  EXPECT_EQ(prefs.language(), QStringLiteral("en"));
  EXPECT_EQ(prefs.themeStyle(), AppThemeStyle::standard);
}

TEST(Appearance, AFailedWriteKeepsTheOldValue) {
  QTemporaryDir dir;
  // A store whose file cannot be written: its path is a folder.
  QSettings broken(dir.path(), QSettings::IniFormat);
  AppearancePreferences prefs(&broken);
  std::exception_ptr error;
  finish(prefs.setLanguage(QStringLiteral("en")), &error);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "未能保存主题，请重试");
  }
  EXPECT_EQ(prefs.language(), QStringLiteral("zh"));
  // A failed save must also end the saving state, or each later save would be refused as a second
  // one.
  EXPECT_FALSE(prefs.saving());
}

// The first round lets the wallpaper arrive; the second saves another preference while the read
// hangs, and the late picture must then be dropped.
TEST(Appearance, WallpaperReadLosesAgainstALaterSave) {
  for (bool raceWithSave : {false, true}) {
    Store store;
    store.settings.setValue("veko_desktop_wallpaper", QString(32, u'a'));
    AppearancePreferences prefs(&store.settings);
    bool release = false;
    // Holds the read open until `release` is set, so the order of read and save does not depend on
    // timing.
    prefs.setWallpaperReader([&](QString) -> QCoro::Task<QByteArray> {
      while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(1));
      co_return QByteArray("picture");
    });
    int notified = 0;
    QObject::connect(&prefs, &AppearancePreferences::changed, [&] { ++notified; });
    bool loaded = false;
    // The coroutine reaches its captures through this lambda object, so it is named and outlives
    // the load; called as a temporary, it would leave them dangling.
    auto loadBody = [&]() -> QCoro::Task<void> {
      co_await prefs.load();
      loaded = true;
    };
    // A QCoro task starts at once, so the load is already under way when the save below begins.
    auto load = loadBody();
    if (raceWithSave) finish(prefs.setRimeMotion(false));
    // Notifications up to here belong to the load's stored values and to the save; only those
    // after the release concern the picture.
    const int beforeRelease = notified;
    release = true;
    ASSERT_TRUE(waitUntilSettled([&] { return loaded; }));
    // `loaded` turns true in both rounds: losing the race drops the picture but does not stall the
    // load.
    EXPECT_EQ(prefs.wallpaperBytes().has_value(), !raceWithSave);
    EXPECT_EQ(notified - beforeRelease, raceWithSave ? 0 : 1);
  }

  // A stored "none" means there is no picture to fetch, so the reader must not be called at all.
  Store none;
  none.settings.setValue("veko_desktop_wallpaper", "none");
  AppearancePreferences prefs(&none.settings);
  bool read = false;
  prefs.setWallpaperReader([&](QString) -> QCoro::Task<QByteArray> {
    read = true;
    co_return QByteArray();
  });
  finish(prefs.load());
  EXPECT_FALSE(read);
}

TEST(AppearanceScope, DesktopHidesArtworkAndCanvas) {
  Store store;
  AppearancePreferences prefs(&store.settings);
  finish(prefs.setTheme(AppThemeStyle::whiteRime));
  for (bool desktop : {true, false}) {
    QWidget root;
    QWidget child(&root);
    // Installed on the root but asked through the child, which shows that a widget finds the scope
    // of its ancestor.
    AppearanceScope::install(&root, &prefs, desktop);
    EXPECT_EQ(AppearanceScope::maybeOf(&child), &prefs);
    EXPECT_EQ(AppearanceScope::isWhiteRime(&child), !desktop);
    // Red is merely the caller's fallback: it comes back unchanged in a window, while the desktop
    // gets transparent instead.
    EXPECT_EQ(AppearanceScope::canvas(&child, Qt::red), desktop ? QColor(Qt::transparent) : QColor(Qt::red));
    EXPECT_EQ(themedAccent(&child), desktop ? QColor(0x006EB8) : QColor(0x00517F));
  }
  // Without a scope above it, a widget gets null and counts as not on the desktop.
  QWidget lone;
  EXPECT_EQ(AppearanceScope::maybeOf(&lone), nullptr);
  EXPECT_FALSE(AppearanceScope::isDesktop(&lone));
}
