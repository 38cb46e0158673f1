// The theme screen: light or dark on the desktop, the four styles and the motion switch elsewhere,
// the announcement after a change, controls that ignore taps during a save, and pictures of both.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLabel>

#include "app/ui/account/theme_settings.h"
#include "app/ui/kit/motion.h"
#include "tests/look/look_support.h"

using namespace veko;
using namespace veko::test;

namespace {

// Each test drives a real theme screen over a store backed by a throwaway preferences file, then
// checks the outcome in the store, in the file and in the host's message area. The usual path is
// to save a starting style, build a host, open the screen in it, click a control and wait until
// the store is no longer saving. Prefs is declared before the host throughout, so the host and the
// screen inside it are destroyed while the store still exists. Reading the messages also empties
// the queue, so a later read sees just what came after.
class ThemeSettingsTest : public ::testing::Test {
 protected:
  // The flag is static and belongs to no widget, so it is set before a test builds its host.
  void SetUp() override { ui::Motion::setReduced(true); }

  // The host must already have a layout, as themedHost gives it. The returned pointer is not the
  // caller's to delete: the host owns the screen.
  ThemeSettingsScreen* open(QWidget* host, AppearancePreferences* store) {
    // Built first, placed afterwards, as the navigator does with a pushed page.
    auto* screen = new ThemeSettingsScreen(store);
    // The screen was made without a parent; adding it to the layout makes it a child of the host,
    // which brings it under the host's scope, language and theme.
    host->layout()->addWidget(screen);
    host->show();
    QCoreApplication::processEvents();
    return screen;
  }

  // Searches the whole tree below the screen. A missing name is recorded as a failure and null is
  // returned; a fatal assertion cannot be used in a function that returns a value.
  template <typename T = QAbstractButton>
  static T* find(QWidget* screen, const QString& name) {
    auto* found = screen->findChild<T*>(name);
    EXPECT_TRUE(found) << name.toStdString();
    return found;
  }
};

TEST_F(ThemeSettingsTest, DesktopRowsChooseLightOrDarkAndAnnounceIt) {
  struct Case {
    QString language;
    AppThemeStyle from;
    const char* row;
    AppThemeStyle saved;
    QString message;
  };
  const Case cases[] = {
      {"zh", AppThemeStyle::blackGoldRain, "desktop-theme-light", AppThemeStyle::standard, "已切换为默认主题"},
      {"en", AppThemeStyle::blackGoldRain, "desktop-theme-light", AppThemeStyle::standard, "Switched to Default theme"},
      // The selected dark row saves plain dark: the gold rain style has no place on the desktop.
      {"zh", AppThemeStyle::blackGoldRain, "desktop-theme-dark", AppThemeStyle::blackDefault, "已切换为黑色默认"},
      {"en", AppThemeStyle::whiteRime, "desktop-theme-dark", AppThemeStyle::blackDefault, "Switched to Black default"},
  };
  for (const Case& c : cases) {
    Prefs prefs;
    // Saved before the host and screen exist, so the message list read after the click holds the
    // click's announcement alone.
    finish(prefs.store.setTheme(c.from));
    auto host = themedHost(&prefs.store, true, isDarkStyle(c.from), c.language);
    auto* screen = open(host.get(), &prefs.store);
    ASSERT_TRUE(screen->desktopLayout());
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("look-app-bar-title"))->text(),
              c.language == "en" ? QStringLiteral("Appearance") : QStringLiteral("界面明暗"));
    auto* light = find(screen, "desktop-theme-light");
    auto* dark = find(screen, "desktop-theme-dark");
    // A row stands for light or dark, not for one exact style: blackGoldRain checks the dark row
    // although that row would save blackDefault, and whiteRime checks the light one.
    EXPECT_EQ(dark->isChecked(), isDarkStyle(c.from));
    EXPECT_EQ(light->isChecked(), !isDarkStyle(c.from));
    EXPECT_TRUE(screen->findChildren<QAbstractButton*>(QRegularExpression("^theme-choice-")).isEmpty());

    find(screen, c.row)->click();
    ASSERT_TRUE(waitUntilSettled([&] { return !prefs.store.saving(); }));
    EXPECT_EQ(prefs.store.themeStyle(), c.saved);
    EXPECT_EQ(prefs.settings.value("veko_appearance_theme").toString(), storedText(c.saved));
    EXPECT_EQ(messagesOf(host.get()), QStringList{c.message}) << c.language.toStdString();
    EXPECT_EQ(dark->isChecked(), isDarkStyle(c.saved));
  }
}

// While a save runs, every control is disabled and a tap starts nothing; the saving line shows.
TEST_F(ThemeSettingsTest, ControlsIgnoreTapsDuringASave) {
  for (bool desktop : {true, false}) {
    Prefs prefs;
    // This style leaves the motion switch enabled outside the desktop, so finding it disabled
    // below is due to the save and not to the style.
    finish(prefs.store.setTheme(AppThemeStyle::whiteRime));
    auto host = themedHost(&prefs.store, desktop, false);
    auto* screen = open(host.get(), &prefs.store);
    const QStringList names =
        desktop ? QStringList{"desktop-theme-light", "desktop-theme-dark"}
                : QStringList{"theme-choice-default", "theme-choice-white_rime", "theme-choice-black_default",
                              "theme-choice-black_gold_rain", "rime-motion-switch"};
    int checked = 0;
    // The checks run inside the signal because that is where the test can observe a save still in
    // progress. With the screen as context, the connection ends when the screen does.
    QObject::connect(&prefs.store, &AppearancePreferences::changed, screen, [&] {
      // Signals that arrive with no save running are skipped, which keeps the count to the saving
      // phase.
      if (!prefs.store.saving()) return;
      ++checked;
      for (const QString& name : names) {
        auto* control = screen->findChild<QAbstractButton*>(name);
        ASSERT_TRUE(control) << name.toStdString();
        EXPECT_FALSE(control->isEnabled()) << name.toStdString();
        control->click();  // a disabled button does not react
      }
      if (!desktop) {
        auto* line = screen->findChild<QLabel*>(QStringLiteral("theme-saving"));
        EXPECT_TRUE(line->isVisibleTo(screen));
        EXPECT_EQ(line->text(), QStringLiteral("正在保存主题…"));
      }
    });
    // A language save raises the same saving state as a theme save, so the controls must lock for
    // it too. It leaves the style alone: a tap that got through would show as a style other than
    // whiteRime.
    finish(prefs.store.setLanguage(QStringLiteral("zh")));
    // Proves the checks in the lambda ran; had no signal come during the save, they would have
    // been skipped silently.
    EXPECT_EQ(checked, 1);
    EXPECT_EQ(prefs.store.themeStyle(), AppThemeStyle::whiteRime);
    EXPECT_TRUE(messagesOf(host.get()).isEmpty());  // not even "请等待主题保存完成"
    for (const QString& name : names)
      EXPECT_TRUE(screen->findChild<QAbstractButton*>(name)->isEnabled()) << name.toStdString();
    if (!desktop) {
      EXPECT_FALSE(screen->findChild<QLabel*>(QStringLiteral("theme-saving"))->isVisibleTo(screen));
    }
  }
}

TEST_F(ThemeSettingsTest, FourCardsAndAMotionSwitchOutsideTheDesktop) {
  struct Case {
    AppThemeStyle style;
    bool switchEnabled;
  };
  // The switch can be changed for the two styles with an effect, whiteRime and blackGoldRain, and
  // is locked for the two plain ones.
  const Case cases[] = {{AppThemeStyle::standard, false},
                        {AppThemeStyle::whiteRime, true},
                        {AppThemeStyle::blackDefault, false},
                        {AppThemeStyle::blackGoldRain, true}};
  for (const Case& c : cases) {
    Prefs prefs;
    finish(prefs.store.setTheme(c.style));
    auto host = themedHost(&prefs.store, false, isDarkStyle(c.style));
    auto* screen = open(host.get(), &prefs.store);
    ASSERT_FALSE(screen->desktopLayout());
    EXPECT_EQ(screen->findChild<QLabel*>(QStringLiteral("look-app-bar-title"))->text(), QStringLiteral("主题"));
    const auto cards = screen->findChildren<QAbstractButton*>(QRegularExpression("^theme-choice-"));
    ASSERT_EQ(cards.size(), 4);
    QStringList order;
    for (auto* card : cards) order << card->objectName();
    // findChildren follows the order of children in the object tree, so this pins the sequence of
    // the cards as well as their names.
    EXPECT_EQ(order, (QStringList{"theme-choice-default", "theme-choice-white_rime", "theme-choice-black_default",
                                  "theme-choice-black_gold_rain"}));
    for (auto* card : cards) {
      // A card's name ends in the text its style is stored as, so the card of the current style is
      // checked and the other three are not.
      EXPECT_EQ(card->isChecked(), card->objectName() == "theme-choice-" + storedText(c.style));
      EXPECT_TRUE(card->isEnabled());
    }
    auto* motion = find(screen, "rime-motion-switch");
    EXPECT_TRUE(motion->isChecked());  // the stored value shows, changeable or not
    EXPECT_EQ(motion->isEnabled(), c.switchEnabled);
    if (c.switchEnabled) {
      motion->click();
      ASSERT_TRUE(waitUntilSettled([&] { return !prefs.store.saving(); }));
      EXPECT_FALSE(prefs.store.rimeMotion());
      EXPECT_EQ(prefs.settings.value("veko_rime_motion").toBool(), false);
      EXPECT_FALSE(motion->isChecked());
      EXPECT_TRUE(messagesOf(host.get()).isEmpty());  // no announcement for the switch
    }
  }
}

TEST_F(ThemeSettingsTest, ACardSavesItsStyleAndAClosedScreenSaysNothing) {
  Prefs prefs;
  auto host = themedHost(&prefs.store, false, false, "en");
  auto* screen = open(host.get(), &prefs.store);
  find(screen, "theme-choice-black_gold_rain")->click();
  ASSERT_TRUE(waitUntilSettled([&] { return !prefs.store.saving(); }));
  EXPECT_EQ(prefs.store.themeStyle(), AppThemeStyle::blackGoldRain);
  // This read also drains the first announcement, so the empty list expected at the end speaks for
  // the second save alone.
  EXPECT_EQ(messagesOf(host.get()), QStringList{"Switched to Black official · Fiery Rain, Flowing Gold"});
  EXPECT_TRUE(find(screen, "theme-choice-black_gold_rain")->isChecked());

  // The screen goes while its save runs: the change is kept, nobody is told.
  QPointer<ThemeSettingsScreen> alive(screen);
  // Deletes the screen from within the signal, while the save is running. The QPointer turns null
  // at once, so a later signal does not delete twice.
  auto closeOnSave = QObject::connect(&prefs.store, &AppearancePreferences::changed, [&] {
    if (prefs.store.saving() && alive) delete alive;
  });
  find(screen, "theme-choice-white_rime")->click();
  ASSERT_TRUE(waitUntilSettled([&] { return !prefs.store.saving(); }));
  // The connection has no context object and its lambda refers to a local, so it is cut by hand
  // before that local goes out of scope.
  QObject::disconnect(closeOnSave);
  EXPECT_FALSE(alive);
  EXPECT_EQ(prefs.store.themeStyle(), AppThemeStyle::whiteRime);
  EXPECT_TRUE(messagesOf(host.get()).isEmpty());
}

// The root re-themes the window after a dark style is saved; the screen follows with dark cards.
TEST_F(ThemeSettingsTest, FollowsTheRootsThemeAfterASave) {
  Prefs prefs;
  auto host = themedHost(&prefs.store, false, false);
  QWidget* root = host.get();
  // Plays the part of the application's root: whenever the store changes, the host gets the
  // palette of the current style. The host is the context, so the link ends with it.
  QObject::connect(&prefs.store, &AppearancePreferences::changed, root,
                   [&] { ui::applyTheme(root, ui::buildVekoTheme(isDarkStyle(prefs.store.themeStyle()), false)); });
  auto* screen = open(host.get(), &prefs.store);
  find(screen, "theme-choice-black_default")->click();
  ASSERT_TRUE(waitUntilSettled([&] { return !prefs.store.saving(); }));
  // Outside a running event loop, processEvents() can leave objects given to deleteLater()
  // waiting. They are removed here first, so that the lookup by name below cannot return a widget
  // that is on its way out.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  auto* card = find(screen, "theme-choice-black_default");
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->isChecked());
  const QImage picture = card->grab().toImage();
  // Sampled at half the card's width and 6 pixels above its bottom edge, to read the card's own
  // fill.
  EXPECT_EQ(picture.pixelColor(picture.width() / 2, picture.height() - 6), QColor(0x171A1F));
  // Sampled 4 pixels in from the lower left corner of the screen, where the page colour shows
  // beside the cards.
  EXPECT_EQ(screen->grab().toImage().pixelColor(4, screen->height() - 4), QColor(0x090B0E));
}

// Pictures (build/look-grabs): the desktop rows and the four cards, light and dark, Chinese and English.
TEST_F(ThemeSettingsTest, Pictures) {
  // Two languages, two layouts and two styles give eight pictures, such as theme-cards-dark-en.png
  // for English, cards and blackGoldRain.
  for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
    for (bool desktop : {true, false}) {
      for (AppThemeStyle style : {AppThemeStyle::standard, AppThemeStyle::blackGoldRain}) {
        Prefs prefs;
        finish(prefs.store.setTheme(style));
        const bool dark = isDarkStyle(style);
        auto host = themedHost(&prefs.store, desktop, dark, language, QSize(800, desktop ? 600 : 1500));
        auto* screen = open(host.get(), &prefs.store);
        QCoreApplication::processEvents();
        const QImage picture = host->grab().toImage();
        // grab() measures in device pixels and size() in logical ones, so the two agree at a pixel
        // ratio of 1.
        EXPECT_EQ(picture.size(), host->size());
        ASSERT_TRUE(
            picture.save(grabDir() + QStringLiteral("/theme-%1-%2-%3.png")
                                         .arg(desktop ? "desktop" : "cards", dark ? "dark" : "light", language)));
        Q_UNUSED(screen);
      }
    }
  }
}

}  // namespace
