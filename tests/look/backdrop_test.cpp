// The animated backdrops: the artwork arithmetic (particle counts, splashes, the grid), the missing
// picture, the desktop layout that never draws, and the motion rule: the drift stops for every reason
// it must and comes back when the reason goes. Plus pictures of both artworks at rest and moving.
#include <gtest/gtest.h>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollArea>

#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/rime_artwork.h"
#include "app/ui/rime_backdrop.h"
#include "tests/look/look_support.h"

using namespace veko;
using namespace veko::test;

namespace {

// The counts stay within 80 and 220: an empty canvas still gets 80 and both large ones stop at
// 220. The 800 by 600 case, with 218, is the only one strictly between the limits, so it alone
// pins how the count grows with the canvas.
TEST(RimeArtworkMath, GoldParticleCountsKeepToTheirBounds) {
  struct Case {
    QSizeF canvas;
    int count;
  };
  const Case cases[] = {{{400, 300}, 80}, {{800, 600}, 218}, {{1280, 860}, 220}, {{2000, 1200}, 220}, {{0, 0}, 80}};
  for (const Case& c : cases) EXPECT_EQ(goldParticleCount(c.canvas), c.count) << c.canvas.width();
  // The seeds are fixed: two processes agree on every point.
  EXPECT_DOUBLE_EQ(goldSeeds()[0].a, QRandomGenerator(7103).generateDouble());
}

TEST(RimeArtworkMath, SplashesFallWhereAndWhenTheCycleSays) {
  const QSizeF canvas(1000, 800);
  auto at7 = snowImpacts(7.5, canvas);
  ASSERT_EQ(at7.size(), 1u);
  EXPECT_EQ(at7[0].point, QPointF(220, 232));
  EXPECT_DOUBLE_EQ(at7[0].time, 0);
  auto at22 = snowImpacts(22.5, canvas);
  ASSERT_EQ(at22.size(), 3u);
  // Three impacts surround the centre (780, 360): 16 to the left, 9 above and 16 to the right, in
  // that order.
  EXPECT_EQ(at22[0].point, QPointF(780 - 16, 360));
  EXPECT_EQ(at22[1].point, QPointF(780, 360 - 9));
  EXPECT_EQ(at22[2].point, QPointF(780 + 16, 360));
  EXPECT_EQ(at22[2].seed, 3);
  EXPECT_EQ(snowImpacts(6.6, canvas).size(), 0u);                           // before the crystal flies in
  EXPECT_LT(snowImpacts(6.7, canvas).at(0).time, 0);                        // flying in
  EXPECT_EQ(snowImpacts(12.3, canvas).size(), 0u);                          // melted
  EXPECT_EQ(snowImpacts(52.5, canvas).at(1).point, QPointF(700, 600 - 9));  // pattern 3
}

TEST(RimeArtworkMath, TheGridSwaysAboveAndStaysPutBelow) {
  RimeMesh mesh;
  mesh.build(QSizeF(1280, 860), QSizeF(1600, 1100));
  // The first two triangles split the cell with corners 0, 1, 15 and 16, so a row holds 15 points
  // and 14 cells. At two triangles a cell, 560 triangles make 280 cells, or 20 rows of them.
  ASSERT_EQ(RimeMesh::triangles().size(), 560u);
  EXPECT_EQ(RimeMesh::triangles()[0], (std::array<quint16, 3>{0, 1, 15}));
  EXPECT_EQ(RimeMesh::triangles()[1], (std::array<quint16, 3>{1, 16, 15}));
  // The grid reaches past the canvas on all sides: 15 to the left and right of 1280, and 6 above
  // and below 860.
  EXPECT_EQ(mesh.base()[0], QPointF(-15, -6));
  EXPECT_EQ(mesh.base()[RimeMesh::kVertices - 1], QPointF(1295, 866));
  // The picture is a centred cover crop of the grown canvas.
  const QPointF first = mesh.texture()[0], last = mesh.texture()[RimeMesh::kVertices - 1];
  // In a centred crop the first and last points lie equally far from the picture's edges, so their
  // coordinates add up to its full width and height, however much is cut off.
  EXPECT_NEAR(first.x() + last.x(), 1600, 1e-6);
  EXPECT_NEAR(first.y() + last.y(), 1100, 1e-6);
  for (double t : {0.0, 0.3, 0.77}) {
    mesh.sway(t);
    // Index 18 * 15 = 270 starts row 18. From there down the points must equal the base exactly,
    // not just nearly, at each phase tried.
    for (int k = 18 * 15; k < RimeMesh::kVertices; ++k) EXPECT_EQ(mesh.positions()[k], mesh.base()[k]) << k;
  }
  mesh.sway(0.1);
  // Point 7 is the middle of the top row. It is copied because the next sway() on the same mesh
  // moves it.
  const QPointF a = mesh.positions()[7];
  mesh.sway(0.35);
  EXPECT_NE(mesh.positions()[7], a);
  mesh.sway(1.0);
  const QPointF end = mesh.positions()[7];
  mesh.sway(0.0);
  EXPECT_NEAR(end.x(), mesh.positions()[7].x(), 1e-9);  // the loop is seamless
}

TEST(RimeArtworkMath, AMissingPictureLeavesPlainWhite) {
  EXPECT_TRUE(loadRimePicture(QStringLiteral("/nonexistent/white-rime-breeze.png")).isNull());
  EXPECT_FALSE(rimePicture().isNull());  // the one compiled in
  QImage canvas(120, 80, QImage::Format_RGB32);
  // Red shows up any sampled pixel that paintRime() leaves untouched. Phase 0.4 of the 60-second
  // cycle is second 24, shortly after the splash at 22.5, and snow is on, yet without a picture
  // only white may appear.
  canvas.fill(Qt::red);
  QPainter p(&canvas);
  RimeMesh mesh;
  paintRime(p, QSizeF(canvas.size()), QImage(), mesh, 0.4, true);
  p.end();
  for (int y = 0; y < canvas.height(); y += 7)
    for (int x = 0; x < canvas.width(); x += 7) ASSERT_EQ(canvas.pixelColor(x, y), QColor(Qt::white));
}

// The motion switches are shared by the whole test program, so they are set before and after each
// test: motion is on while a test runs and reduced again afterwards. A test calls build() before
// it touches the host, navigator or backdrop.
class RimeBackdropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Motion::setReduced(false);
    ui::Motion::setHighContrast(false);
    // Emitting the signal by hand does not change the application's real state; only code that
    // listens to the signal notices.
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
  }
  void TearDown() override {
    ui::Motion::setReduced(true);
    ui::Motion::setHighContrast(false);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
  }

  // A window with a navigator whose home holds the backdrop over a few rows of text.
  void build(AppThemeStyle style, bool desktop, QSize size = QSize(400, 300)) {
    finish(prefs.store.setTheme(style));
    // A second build() deletes the former window together with its navigator and backdrop. Both
    // raw pointers are set anew below, but copies a test took earlier are dangling.
    host = themedHost(&prefs.store, desktop, isDarkStyle(style), QStringLiteral("zh"), size);
    navigator = new ui::Navigator(host.get());
    host->layout()->addWidget(navigator);
    auto* home = new QWidget();
    auto* column = new QVBoxLayout(home);
    column->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget();
    auto* rows = new QVBoxLayout(content);
    for (int i = 0; i < 5; ++i) rows->addWidget(new QLabel(QStringLiteral("第 %1 行").arg(i + 1)));
    backdrop = new RimeBackdrop(content, true);
    column->addWidget(backdrop);
    navigator->setHome(home);
    host->show();
    // Delivers the pending show and layout events, so a test starts with a window that is laid
    // out.
    QCoreApplication::processEvents();
  }

  // Declared before the host so that it is destroyed after it: the window is built on a pointer to
  // this store.
  Prefs prefs;
  std::unique_ptr<QWidget> host;
  ui::Navigator* navigator = nullptr;
  RimeBackdrop* backdrop = nullptr;
};

TEST_F(RimeBackdropTest, TheDesktopLayoutOnlyShowsTheChild) {
  for (AppThemeStyle style : {AppThemeStyle::whiteRime, AppThemeStyle::blackGoldRain}) {
    build(style, /*desktop=*/true);
    EXPECT_FALSE(backdrop->active());
    EXPECT_FALSE(backdrop->animating());
    EXPECT_FALSE(backdrop->outlined());
    EXPECT_EQ(backdrop->child()->graphicsEffect(), nullptr);
    EXPECT_TRUE(backdrop->child()->isVisible());
    // The window has been shown and its events handled by now, so zero means that not even a rest
    // pose was drawn.
    EXPECT_EQ(backdrop->framesDrawn(), 0);
  }
  // Elsewhere a theme without artwork does not draw either.
  build(AppThemeStyle::blackDefault, false);
  EXPECT_FALSE(backdrop->active());
}

// Every reason to stop stops the drift (no timer, rest pose); taking the reason away resumes it.
TEST_F(RimeBackdropTest, TheDriftStopsForEveryReasonAndResumes) {
  build(AppThemeStyle::whiteRime, false);
  ASSERT_TRUE(backdrop->active());
  ASSERT_TRUE(backdrop->animating());
  // Shared by the two halves of the covering route below: stop creates the page and resume pops
  // that same page.
  QWidget* cover = nullptr;
  struct Reason {
    const char* name;
    std::function<void()> stop;
    std::function<void()> resume;
  };
  // The reasons run in turn on one backdrop, so each resume must fully undo its stop, or the later
  // entries fail as well.
  const Reason reasons[] = {
      {"hidden window", [&] { host->hide(); }, [&] { host->show(); }},
      {"inactive application", [] { emit qApp->applicationStateChanged(Qt::ApplicationInactive); },
       [] { emit qApp->applicationStateChanged(Qt::ApplicationActive); }},
      {"reduced motion", [] { ui::Motion::setReduced(true); }, [] { ui::Motion::setReduced(false); }},
      {"high contrast", [] { ui::Motion::setHighContrast(true); }, [] { ui::Motion::setHighContrast(false); }},
      {"covering route",
       [&] {
         cover = new QLabel(QStringLiteral("page"));
         auto pushing = navigator->push(cover);
         Q_UNUSED(pushing);
       },
       [&] { navigator->popRoute(cover); }},
      {"motion off", [&] { finish(prefs.store.setRimeMotion(false)); },
       [&] { finish(prefs.store.setRimeMotion(true)); }},
      {"hidden parent", [&] { backdrop->parentWidget()->hide(); }, [&] { backdrop->parentWidget()->show(); }},
  };
  for (const Reason& r : reasons) {
    r.stop();
    QCoreApplication::processEvents();
    EXPECT_FALSE(backdrop->animating()) << r.name;
    const double held = backdrop->drift();
    const int frames = backdrop->framesDrawn();
    // Three frame times are long enough for a timer still running to move the drift away from the
    // held value.
    QTest::qWait(3 * RimeBackdrop::kFrameMs);
    EXPECT_EQ(backdrop->drift(), held) << r.name;
    EXPECT_LE(backdrop->framesDrawn(), frames + 1) << r.name;  // at most the rest pose once
    r.resume();
    QCoreApplication::processEvents();
    EXPECT_TRUE(backdrop->animating()) << r.name;
    // animating() alone does not prove that frames arrive, so the drift itself has to move past
    // the held value.
    ASSERT_TRUE(waitUntilSettled([&] { return backdrop->drift() > held; })) << r.name;
  }
  ASSERT_TRUE(waitUntilSettled([&] { return backdrop->framesDrawn() > 3; }));
}

TEST_F(RimeBackdropTest, HighContrastShowsASolidBackgroundAndDropsTheOutline) {
  build(AppThemeStyle::blackGoldRain, false, QSize(400, 300));
  EXPECT_TRUE(backdrop->gold());
  EXPECT_TRUE(backdrop->outlined());
  EXPECT_NE(backdrop->child()->graphicsEffect(), nullptr);
  ui::Motion::setHighContrast(true);
  // No events are processed after the switch, so the backdrop has to drop its outline and effect
  // during the call itself.
  EXPECT_FALSE(backdrop->outlined());
  EXPECT_EQ(backdrop->child()->graphicsEffect(), nullptr);
  const QImage plain = backdrop->grab().toImage();
  // Three pixels in from the right edge the column misses the short row labels, leaving only
  // background to compare.
  for (int y = 0; y < plain.height(); y += 5) ASSERT_EQ(plain.pixelColor(plain.width() - 3, y), QColor(Qt::black)) << y;
  ui::Motion::setHighContrast(false);
  EXPECT_TRUE(backdrop->outlined());
  const QImage gold = backdrop->grab().toImage();
  bool bright = false;
  for (int y = 0; y < gold.height() && !bright; ++y)
    for (int x = 0; x < gold.width() && !bright; ++x) bright = gold.pixelColor(x, y).red() > 200;
  EXPECT_TRUE(bright);
}

// Stopped, the artwork is its rest pose: the grid at phase 0 and no flakes.
TEST_F(RimeBackdropTest, AtRestTheArtworkIsPhaseZeroWithoutSnow) {
  build(AppThemeStyle::whiteRime, false, QSize(400, 300));
  finish(prefs.store.setRimeMotion(false));
  ASSERT_FALSE(backdrop->animating());
  auto* child = backdrop->child();
  child->hide();  // the artwork alone
  // Images of different formats never compare equal, so the grab is converted to the format of the
  // expected one.
  const QImage shown = backdrop->grab().toImage().convertToFormat(QImage::Format_RGB32);
  QImage expected(backdrop->size(), QImage::Format_RGB32);
  QPainter p(&expected);
  RimeMesh mesh;
  // The expected image starts with undefined pixels, so the comparison also depends on paintRime()
  // covering all of it.
  paintRime(p, QSizeF(backdrop->size()), rimePicture(), mesh, 0.0, false);
  p.end();
  EXPECT_EQ(shown, expected);
}

// Pictures (build/look-grabs): rime at rest and mid-cycle, gold rain, each under a few rows.
TEST_F(RimeBackdropTest, Pictures) {
  build(AppThemeStyle::whiteRime, false, QSize(800, 560));
  finish(prefs.store.setRimeMotion(false));
  ASSERT_TRUE(backdrop->grab().save(grabDir() + "/rime-rest.png"));
  QImage moving(800, 560, QImage::Format_RGB32);
  {
    // The painter lives in its own block so that it has finished with the image before the save.
    // Phase 7.6 / 60 is a tenth of a second after the splash at 7.5.
    QPainter p(&moving);
    RimeMesh mesh;
    // Just after the first splash, drawn as a running frame is.
    paintRime(p, QSizeF(moving.size()), rimePicture(), mesh, 7.6 / 60, true, RimeBackdrop::kRunningResolution);
  }
  ASSERT_TRUE(moving.save(grabDir() + "/rime-mid-cycle.png"));
  finish(prefs.store.setRimeMotion(true));
  ASSERT_TRUE(backdrop->animating());
  const int frames = backdrop->framesDrawn();
  // Waits for at least three more frames, so that the picture shows the running drift and not the
  // rest pose left from before.
  ASSERT_TRUE(waitUntilSettled([&] { return backdrop->framesDrawn() > frames + 2; }));
  ASSERT_TRUE(host->grab().save(grabDir() + "/rime-running.png"));
  build(AppThemeStyle::blackGoldRain, false, QSize(800, 560));
  ASSERT_TRUE(host->grab().save(grabDir() + "/gold-rain.png"));
}

}  // namespace
