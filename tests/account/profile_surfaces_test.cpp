// The profile surfaces on their own: dividers between rows, the value line of planned rows, the card
// photo's veil measured by pixel, preview bytes over image ids, where the backdrop paints, and no old
// photo after the account changed.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QBuffer>
#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>

#include "app/ui/appearance_scope.h"
#include "app/ui/kit/theme.h"
#include "app/ui/profile_surfaces.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell_facts.h"
#include "tests/support/manual_clock.h"

namespace veko::test {
namespace {

QByteArray png(const QColor& colour) {
  QImage image(16, 16, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Facts whose image reads wait until the test answers them.
struct Facts {
  ShellFacts facts;
  QList<std::pair<QString, QPointer<ImageRead>>> reads;
  Facts() {
    facts.setBackendIdentity("1");
    facts.setImageReader([this](const QString& id, ImageRead* read) { reads.append({id, read}); });
  }
};

// A themed holder: the surfaces read brightness and layout from above them.
std::unique_ptr<QWidget> holder(bool dark, bool desktop) {
  auto w = std::make_unique<QWidget>();
  ui::applyTheme(w.get(), ui::buildVekoTheme(dark, desktop));
  AppearanceScope::install(w.get(), nullptr, desktop);
  new QVBoxLayout(w.get());
  w->resize(400, 200);
  return w;
}

TEST(ProfileSurfaces, AGroupPutsOneDividerBetweenEachTwoRows) {
  for (int count : {1, 2, 3}) {
    QList<QWidget*> rows;
    for (int i = 0; i < count; ++i) rows << new ProfileSettingRow(ProfileIcon::tune, QString("行 %1").arg(i));
    ProfileSettingGroup group("外观", rows);
    const auto dividers = group.findChildren<ProfileDivider*>();
    EXPECT_EQ(dividers.size(), count - 1) << count;
    for (ProfileDivider* d : dividers) EXPECT_EQ(d->indent(), ProfileSettingRow::kTextIndent);
  }
}

TEST(ProfileSurfaces, TheValueLineOfARow) {
  struct Case {
    QString value, description;
    bool planned;
    QString line;
  };
  const QList<Case> cases{
      {"", "", true, "筹备中"},
      {"已开启", "", true, "已开启"},
      {"五个页面共用", "", false, "五个页面共用"},
      {"", "说明", false, ""},
      {"", "", false, ""},
  };
  int plain = 0;
  for (const Case& c : cases) {
    ProfileSettingRow row(ProfileIcon::bell, "通知与声音", {}, c.value, c.description, c.planned);
    EXPECT_EQ(row.valueLine(), c.line);
    auto* value = row.findChild<QLabel*>("profile-row-value");
    EXPECT_EQ(value ? value->text() : QString(), c.line);
    if (c.value.isEmpty() && c.description.isEmpty() && !c.planned) plain = row.sizeHint().height();
  }
  // A row with neither description, value nor plan is one line high: no taller than the minimum.
  ProfileSettingRow twoLines(ProfileIcon::bell, "通知与声音", {}, "值", "说明");
  EXPECT_LT(plain, twoLines.sizeHint().height());
  EXPECT_EQ(plain, 60);
}

TEST(ProfileSurfaces, ARowWithoutAnActionIgnoresTaps) {
  int taps = 0;
  ProfileSettingRow active(ProfileIcon::tune, "通用设置", [&] { ++taps; });
  ProfileSettingRow inert(ProfileIcon::tune, "通用设置");
  for (ProfileSettingRow* r : {&active, &inert}) {
    r->resize(300, 60);
    QTest::mouseClick(r, Qt::LeftButton, {}, QPoint(100, 30));
  }
  EXPECT_EQ(taps, 1);
  EXPECT_FALSE(inert.hasAction());
}

// A row that cannot open looks it, in both themes: its title loses the text colour and its chevron goes, and both
// come back when it opens again (the demo's account rows were drawn like open ones and did nothing).
TEST(ProfileSurfaces, ARowThatCannotOpenLooksIt) {
  for (bool dark : {false, true}) {
    auto page = holder(dark, true);
    auto* row = new ProfileSettingRow(ProfileIcon::widgets, "已登录设备", [] {});
    page->layout()->addWidget(row);
    page->show();
    auto* title = row->findChild<QLabel*>("profile-row-title");
    QLabel* chevron = nullptr;
    for (QLabel* l : row->findChildren<QLabel*>())
      if (l->size() == QSize(20, 20)) chevron = l;
    ASSERT_TRUE(title && chevron);
    auto inkOf = [&] {
      QApplication::processEvents();
      // Through the page, so the label's transparent ground is the page's own.
      return page->grab(QRect(title->mapTo(page.get(), QPoint(0, 0)), title->size())).toImage();
    };
    auto darkest = [&](const QImage& image) {
      int best = dark ? 0 : 255;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
          const int g = qGray(image.pixel(x, y));
          best = dark ? std::max(best, g) : std::min(best, g);
        }
      return best;
    };
    const int open = darkest(inkOf());
    EXPECT_TRUE(chevron->isVisible()) << dark;
    row->setEnabled(false);
    const int shut = darkest(inkOf());
    EXPECT_FALSE(chevron->isVisible()) << dark;
    EXPECT_GT(std::abs(open - shut), 40) << "dark " << dark << ": " << open << " vs " << shut;
    row->setEnabled(true);
    EXPECT_EQ(darkest(inkOf()), open) << dark;
    EXPECT_TRUE(chevron->isVisible()) << dark;
  }
}

// A screen reader presses a row through its accessible action; the mouse and each key press once.
TEST(ProfileSurfaces, EveryWayOfPressingARowRunsItsActionOnce) {
  int taps = 0;
  ProfileSettingRow row(ProfileIcon::tune, "通用设置", [&] { ++taps; });
  row.resize(300, 60);
  row.show();
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(100, 30));
  EXPECT_EQ(taps, 1);
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) QTest::keyClick(&row, key);
  EXPECT_EQ(taps, 4);
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&row);
  ASSERT_NE(accessible, nullptr);
  ASSERT_NE(accessible->actionInterface(), nullptr);
  accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(waitUntil([&] { return taps == 5; }));
  QTest::qWait(50);
  EXPECT_EQ(taps, 5);
}

TEST(ProfileSurfaces, TheCardPhotoLiesUnderItsVeil) {
  struct Case {
    bool dark;
    QColor expected;  // red under the veil
  };
  const QList<Case> cases{
      {false, QColor::fromRgbF(1.0f, 0.82f, 0.82f)},
      {true, QColor::fromRgbF(0.26f, 0.0f, 0.0f)},
  };
  for (const Case& c : cases) {
    auto w = holder(c.dark, false);
    auto* card = new PersonalInfoCard(nullptr, new QWidget(), {}, {true, {}, png(Qt::red)});
    w->layout()->addWidget(card);
    w->show();
    // Decoded off the UI thread.
    ASSERT_TRUE(waitUntil([&] { return !card->photo().isNull(); }));
    const QColor pixel = card->grab().toImage().pixelColor(card->width() / 2, card->height() / 2);
    EXPECT_NEAR(pixel.red(), c.expected.red(), 3) << c.dark;
    EXPECT_NEAR(pixel.green(), c.expected.green(), 3) << c.dark;
    EXPECT_NEAR(pixel.blue(), c.expected.blue(), 3) << c.dark;
  }
}

TEST(ProfileSurfaces, PreviewBytesWinAndBadBytesDrawNothing) {
  Facts f;
  f.facts.setUser({{"id", "u1"}, {"profileCardBackgroundImageId", "stored"}, {"profileBackgroundImageId", "back"}});
  PersonalInfoCard overId(&f.facts, new QWidget(), {}, {true, "preview-id", png(Qt::blue)});
  ProfileBackdrop overStored(&f.facts, new QWidget(), true, {true, "preview-id", png(Qt::blue)});
  EXPECT_TRUE(f.reads.isEmpty());
  ASSERT_TRUE(waitUntil([&] { return !overId.photo().isNull() && !overStored.photo().isNull(); }));
  EXPECT_EQ(overId.photo().pixelColor(0, 0), QColor(Qt::blue));
  EXPECT_EQ(overStored.photo().pixelColor(0, 0), QColor(Qt::blue));

  PersonalInfoCard broken(&f.facts, new QWidget(), {}, {true, {}, QByteArray("not a picture")});
  EXPECT_TRUE(broken.photo().isNull());
  // Without a preview the stored ids are read; a read that does not decode draws nothing either.
  PersonalInfoCard stored(&f.facts, new QWidget());
  ProfileBackdrop back(&f.facts, new QWidget(), true);
  ASSERT_EQ(f.reads.size(), 2);
  EXPECT_EQ(f.reads[0].first, "stored");
  EXPECT_EQ(f.reads[1].first, "back");
  f.reads[0].second->finish("garbage");
  f.reads[1].second->finish(png(Qt::green));
  ASSERT_TRUE(waitUntil([&] { return !back.photo().isNull(); }));
  EXPECT_TRUE(stored.photo().isNull());
  EXPECT_EQ(back.photo().pixelColor(0, 0), QColor(Qt::green));
  // A person without a card photo gets the plain card.
  PersonalInfoCard plain(&f.facts, new QWidget(), QVariantMap{{"id", "u2"}});
  EXPECT_EQ(f.reads.size(), 2);
  EXPECT_TRUE(plain.photo().isNull());
}

TEST(ProfileSurfaces, TheBackdropPaintsOutsideTheDesktopOrAsAPreview) {
  struct Case {
    bool desktop, painted, preview, paints;
  };
  const QList<Case> cases{
      {true, true, false, false}, {true, true, true, true},     {true, false, true, false},
      {false, true, false, true}, {false, false, false, false},
  };
  for (const Case& c : cases) {
    auto w = holder(false, c.desktop);
    auto* backdrop = new ProfileBackdrop(nullptr, new QWidget(), c.painted, {c.preview, {}, {}});
    w->layout()->addWidget(backdrop);
    w->show();
    QTest::qWait(5);
    EXPECT_EQ(backdrop->paints(), c.paints) << c.desktop << c.painted << c.preview;
    // What it paints is seen: the top of the quiet light gradient.
    if (c.paints) {
      const QColor top = backdrop->grab().toImage().pixelColor(backdrop->width() / 2, 0);
      EXPECT_NEAR(top.red(), 0xF5, 3);
      EXPECT_NEAR(top.blue(), 0xFB, 3);
    }
  }
}

// The tab shell paints the me tab's background behind its body on the fifth destination only, and
// in the desktop layout never.
TEST(ProfileSurfaces, TheShellPaintsTheBackdropOnTheMeTabOnly) {
  for (bool desktop : {false, true}) {
    ShellFacts facts;  // outlives the shell
    auto w = holder(false, desktop);
    auto* shell = new VekoShell(&facts, ShellRoutes{});
    w->layout()->addWidget(shell);
    w->resize(1280, 860);
    w->show();
    QTest::qWait(10);
    ASSERT_NE(shell->profileBackdrop(), nullptr);
    for (int index : {0, 1, 2, 3, 4}) {
      shell->selectDestination(index);
      EXPECT_EQ(shell->profileBackdrop()->painted(), index == 4) << index;
      EXPECT_EQ(shell->profileBackdrop()->paints(), index == 4 && !desktop) << index << desktop;
    }
  }
}

TEST(ProfileSurfaces, ASwitchNeverShowsThePreviousAccountsPhoto) {
  Facts f;
  f.facts.setUser({{"id", "a"}, {"profileCardBackgroundImageId", "same"}});
  PersonalInfoCard card(&f.facts, new QWidget());
  ASSERT_EQ(f.reads.size(), 1);
  QPointer<ImageRead> first = f.reads[0].second;
  // Another account with a photo of the same id, while the first read still runs.
  f.facts.setBackendIdentity("2");
  f.facts.setUser({{"id", "b"}, {"profileCardBackgroundImageId", "same"}});
  ASSERT_GE(f.reads.size(), 2);
  if (first) first->finish(png(Qt::red));
  EXPECT_TRUE(card.photo().isNull());
  ASSERT_TRUE(f.reads.last().second);
  f.reads.last().second->finish(png(Qt::green));
  ASSERT_TRUE(waitUntil([&] { return !card.photo().isNull(); }));
  EXPECT_EQ(card.photo().pixelColor(0, 0), QColor(Qt::green));
  // Signed out: the photo goes at once.
  f.facts.setBackendIdentity(QString());
  f.facts.setUser({});
  EXPECT_TRUE(card.photo().isNull());
}

}  // namespace
}  // namespace veko::test
