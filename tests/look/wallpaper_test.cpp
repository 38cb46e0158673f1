// The desktop picture: stored through the real wallpaper handler and read back after a restart, the
// profile background that stands in until the user chooses, the dim and high contrast by pixel, the
// slider, a failed preferences write, the picker's limits, and the shell and screen in pictures.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "app/core/base/platform_channel.h"
#include "app/core/services/image_actions.h"
#include "app/ui/account/desktop_wallpaper_settings.h"
#include "app/ui/desktop_backdrop.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/motion.h"
#include "app/ui/picture_decoder.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell_facts.h"
#include "app/veko_app.h"
#include "tests/look/look_support.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/large_png.h"
#include "tests/ui/fake_root_session.h"

using namespace veko;
using namespace veko::test;

namespace {

const QString kChannel = QStringLiteral("app.veko/desktop_appearance");

class WallpaperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services = desktopServices();
    ui::Motion::setReduced(true);
    ui::Motion::setHighContrast(false);
  }
  void TearDown() override {
    ui::Motion::setHighContrast(false);
    restoreHandler();
  }

  // A picture file for the picker.
  QString pictureFile(QColor colour, QSize size = QSize(64, 40)) {
    const QString path = files.filePath(QStringLiteral("pick-%1.png").arg(++picked));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pngOf(colour, size));
    return path;
  }

  DesktopWallpaperSettings* openScreen(QWidget* host, AppearancePreferences* store, ShellFacts* factsIn = nullptr) {
    WallpaperSettingsHooks hooks;
    hooks.dialogs = dialogs;
    auto* screen = new DesktopWallpaperSettings(store, factsIn, hooks, host);
    host->layout()->addWidget(screen);
    host->show();
    QCoreApplication::processEvents();
    return screen;
  }

  static void click(QPushButton* button) {
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled());
    button->click();
  }

  // Lets a test put its own answer in front of the real handler for a while.
  void replaceHandler(VekoPlatformChannel::Handler handler) {
    VekoPlatformChannel::handlers().insert(kChannel, std::move(handler));
  }
  void restoreHandler() {
    auto services = this->services;
    VekoPlatformChannel::handlers().insert(kChannel, [services](QString method, QVariant argument) {
      return services->wallpaper(std::move(method), std::move(argument));
    });
  }

  static QColor centre(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
  }

  std::shared_ptr<DesktopServices> services;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  QTemporaryDir files;
  int picked = 0;
};

TEST_F(WallpaperTest, APickedPictureIsStoredAndComesBackAfterARestart) {
  Prefs prefs;
  auto host = themedHost(&prefs.store, true, false);
  auto* screen = openScreen(host.get(), &prefs.store);
  auto* choose = screen->findChild<QPushButton*>(QStringLiteral("wallpaper-choose"));
  EXPECT_EQ(choose->text(), QStringLiteral("选择图片"));

  dialogs->opens.append(ScriptedDialogs::file(pictureFile(Qt::red, QSize(300, 200))));
  dialogs->hold = true;
  click(choose);
  EXPECT_TRUE(screen->picking());
  EXPECT_EQ(choose->text(), QStringLiteral("正在选择…"));
  EXPECT_FALSE(choose->isEnabled());
  EXPECT_FALSE(screen->findChild<QPushButton*>(QStringLiteral("wallpaper-none"))->isEnabled());
  dialogs->hold = false;
  ASSERT_TRUE(waitUntilSettled([&] { return !screen->picking(); }));

  ASSERT_TRUE(prefs.store.wallpaperId());
  const QString id = *prefs.store.wallpaperId();
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern("[a-f0-9]{32}")).match(id).hasMatch())
      << id.toStdString();
  EXPECT_EQ(prefs.settings.value("veko_desktop_wallpaper").toString(), id);
  ASSERT_TRUE(prefs.store.wallpaperBytes());
  EXPECT_EQ(messagesOf(host.get()), QStringList{QStringLiteral("软件背景已更新")});
  EXPECT_TRUE(screen->preview()->showsPicture());
  EXPECT_EQ(screen->preview()->picture().width(), DesktopAppBackdrop::kDecodeWidth);

  // A new process: the store reads the id from the file and the picture through the channel.
  QSettings again(prefs.path, QSettings::IniFormat);
  AppearancePreferences restarted(&again);
  finish(restarted.load());
  ASSERT_TRUE(restarted.wallpaperBytes());
  EXPECT_EQ(*restarted.wallpaperBytes(), *prefs.store.wallpaperBytes());
  DesktopAppBackdrop backdrop(&restarted, nullptr, new QWidget());
  backdrop.resize(200, 120);
  EXPECT_TRUE(backdrop.showsPicture());

  // Cancelling the picker changes nothing and says nothing.
  dialogs->opens.append(std::nullopt);
  click(choose);
  ASSERT_TRUE(waitUntilSettled([&] { return !screen->picking(); }));
  EXPECT_EQ(prefs.store.wallpaperId(), id);
  EXPECT_TRUE(messagesOf(host.get()).isEmpty());
}

// Only the change the store took is announced: a second screen whose picture arrives while the first
// one's is being stored does nothing and says nothing.
TEST_F(WallpaperTest, AChangeHeldOffByARunningOneIsNotAnnounced) {
  Prefs prefs;
  auto host = themedHost(&prefs.store, true, false);
  auto* first = openScreen(host.get(), &prefs.store);
  auto secondDialogs = std::make_shared<ScriptedDialogs>();
  WallpaperSettingsHooks hooks;
  hooks.dialogs = secondDialogs;
  auto* second = new DesktopWallpaperSettings(&prefs.store, nullptr, hooks, host.get());
  host->layout()->addWidget(second);

  bool release = false;
  auto services = this->services;
  replaceHandler([&release, services](QString method, QVariant argument) -> QCoro::Task<QVariant> {
    while (!release) co_await QCoro::sleepFor(std::chrono::milliseconds(2));
    auto answering = services->wallpaper(std::move(method), std::move(argument));
    co_return co_await answering;
  });

  secondDialogs->opens.append(ScriptedDialogs::file(pictureFile(Qt::blue)));
  secondDialogs->hold = true;
  click(second->findChild<QPushButton*>(QStringLiteral("wallpaper-choose")));
  dialogs->opens.append(ScriptedDialogs::file(pictureFile(Qt::red)));
  click(first->findChild<QPushButton*>(QStringLiteral("wallpaper-choose")));
  ASSERT_TRUE(waitUntilSettled([&] { return prefs.store.saving(); }));
  EXPECT_FALSE(second->findChild<QPushButton*>(QStringLiteral("wallpaper-none"))->isEnabled());
  secondDialogs->hold = false;
  ASSERT_TRUE(waitUntilSettled([&] { return !second->picking(); }));
  release = true;
  ASSERT_TRUE(waitUntilSettled([&] { return !first->picking(); }));
  EXPECT_EQ(messagesOf(host.get()), QStringList{QStringLiteral("软件背景已更新")});
  const QImage stored = QImage::fromData(*prefs.store.wallpaperBytes());
  EXPECT_EQ(stored.pixelColor(0, 0), QColor(Qt::red));
}

TEST_F(WallpaperTest, NoPictureStoresNoneAndDropsTheProfileBackground) {
  Prefs prefs;
  ShellFacts facts;
  facts.setBackendIdentity(QStringLiteral("1"));
  facts.setServerUrl(QStringLiteral("https://veko.example"));
  QStringList reads;
  facts.setImageReader([&](const QString& id, ImageRead* read) {
    reads << id;
    read->finish(pngOf(Qt::blue));
  });
  facts.setUser({{"id", "u1"}, {"name", "林小雨"}, {"profileBackgroundImageId", "bg-1"}});
  auto host = themedHost(&prefs.store, true, false);
  auto* screen = openScreen(host.get(), &prefs.store, &facts);
  DesktopAppBackdrop* preview = screen->preview();
  ASSERT_TRUE(waitUntilSettled([&] { return preview->showsPicture(); }));
  EXPECT_EQ(reads, QStringList{QStringLiteral("bg-1")});
  // Blue under the default dim of 0.58 towards white.
  const QColor shown = preview->grab().toImage().pixelColor(4, 4);
  EXPECT_TRUE(near(shown, QColor(148, 148, 255), 4)) << shown.name().toStdString();

  click(screen->findChild<QPushButton*>(QStringLiteral("wallpaper-none")));
  ASSERT_TRUE(waitUntilSettled([&] { return prefs.store.wallpaperId().has_value(); }));
  EXPECT_EQ(*prefs.store.wallpaperId(), QStringLiteral("none"));
  EXPECT_EQ(prefs.settings.value("veko_desktop_wallpaper").toString(), QStringLiteral("none"));
  EXPECT_FALSE(preview->showsPicture());
  EXPECT_EQ(preview->grab().toImage().pixelColor(4, 4), QColor(Qt::white));
  // Another account's background does not come back either.
  facts.setUser({{"id", "u2"}, {"name", "王五"}, {"profileBackgroundImageId", "bg-2"}});
  EXPECT_FALSE(preview->showsPicture());
  EXPECT_EQ(reads.size(), 1);
}

TEST_F(WallpaperTest, TheDimShowsByPixelAndHighContrastShowsThePageColour) {
  Prefs prefs;
  finish(prefs.store.setDesktopWallpaper(pngOf(Qt::red)));
  struct Case {
    bool dark;
    double dim;
    QColor expected;
  };
  const Case cases[] = {
      {false, 0.0, QColor(255, 0, 0)},
      {false, 0.85, QColor(255, 217, 217)},  // 15 % of the red left over white
      {true, 0.0, QColor(255, 0, 0)},
      {true, 0.85, QColor(46, 9, 12)},  // over #090B0E
  };
  for (const Case& c : cases) {
    finish(prefs.store.setDesktopWallpaperDim(c.dim));
    auto host = themedHost(&prefs.store, true, c.dark, QStringLiteral("zh"), QSize(320, 200));
    auto* backdrop = new DesktopAppBackdrop(nullptr, nullptr, new QWidget(), host.get());
    host->layout()->addWidget(backdrop);
    host->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(backdrop->store(), &prefs.store);
    EXPECT_TRUE(near(centre(backdrop), c.expected))
        << c.dark << " " << c.dim << " " << centre(backdrop).name().toStdString();

    ui::Motion::setHighContrast(true);
    EXPECT_EQ(centre(backdrop), backdrop->pageColour());
    EXPECT_EQ(backdrop->pageColour(), c.dark ? QColor(0x090B0E) : QColor(Qt::white));
    ui::Motion::setHighContrast(false);
    EXPECT_TRUE(near(centre(backdrop), c.expected));
    EXPECT_DOUBLE_EQ(prefs.store.wallpaperDim(), c.dim);
  }
  // Out of range values are clamped before they are stored.
  finish(prefs.store.setDesktopWallpaperDim(3));
  EXPECT_DOUBLE_EQ(prefs.settings.value("veko_desktop_wallpaper_dim").toDouble(), 0.85);
}

TEST_F(WallpaperTest, TheSliderShowsTheDragAndSavesOnRelease) {
  Prefs prefs;
  auto host = themedHost(&prefs.store, true, false);
  auto* screen = openScreen(host.get(), &prefs.store);
  auto* slider = screen->findChild<QSlider*>(QStringLiteral("wallpaper-dim-slider"));
  auto* label = screen->findChild<QLabel*>(QStringLiteral("wallpaper-dim-value"));
  EXPECT_EQ(label->text(), QStringLiteral("58%"));

  slider->setSliderDown(true);
  slider->setSliderPosition(54);  // between steps: shown at the nearest one
  EXPECT_EQ(screen->dragValue(), 0.55);
  EXPECT_EQ(label->text(), QStringLiteral("55%"));
  EXPECT_EQ(slider->accessibleDescription(), QStringLiteral("55%"));
  // Assistive technology reads the same percentage as the value, not the slider's raw position.
  QAccessibleInterface* announced = QAccessible::queryAccessibleInterface(slider);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->role(), QAccessible::Slider);
  EXPECT_EQ(announced->text(QAccessible::Value), QStringLiteral("55%"));
  EXPECT_EQ(announced->text(QAccessible::Name), QStringLiteral("背景遮罩"));
  ASSERT_TRUE(announced->valueInterface());
  EXPECT_DOUBLE_EQ(prefs.store.wallpaperDim(), 0.58);  // dragging saves nothing
  EXPECT_FALSE(prefs.settings.contains("veko_desktop_wallpaper_dim"));
  slider->setSliderDown(false);
  ASSERT_TRUE(waitUntilSettled([&] { return !screen->dragValue(); }));
  EXPECT_DOUBLE_EQ(prefs.store.wallpaperDim(), 0.55);
  EXPECT_DOUBLE_EQ(prefs.settings.value("veko_desktop_wallpaper_dim").toDouble(), 0.55);
  EXPECT_EQ(label->text(), QStringLiteral("55%"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(slider)->text(QAccessible::Value), QStringLiteral("55%"));
}

// Keys move the dim a step of 0.05 and save at once; from the default 0.58, between steps, they land
// on the nearest step, so every stored dim is one of the slider's 17 steps.
TEST_F(WallpaperTest, SliderKeysSaveWholeSteps) {
  const struct {
    Qt::Key key;
    double stored;
  } cases[] = {
      {Qt::Key_Right, 0.65}, {Qt::Key_Left, 0.55}, {Qt::Key_PageUp, 0.65}, {Qt::Key_End, 0.85}, {Qt::Key_Home, 0.0}};
  for (const auto& c : cases) {
    Prefs prefs;
    auto host = themedHost(&prefs.store, true, false);
    auto* screen = openScreen(host.get(), &prefs.store);
    auto* slider = screen->findChild<QSlider*>(QStringLiteral("wallpaper-dim-slider"));
    auto* label = screen->findChild<QLabel*>(QStringLiteral("wallpaper-dim-value"));
    ASSERT_DOUBLE_EQ(prefs.store.wallpaperDim(), 0.58);
    QTest::keyClick(slider, c.key);
    ASSERT_TRUE(waitUntilSettled([&] { return prefs.settings.contains("veko_desktop_wallpaper_dim"); })) << c.key;
    EXPECT_DOUBLE_EQ(prefs.store.wallpaperDim(), c.stored) << c.key;
    EXPECT_DOUBLE_EQ(prefs.settings.value("veko_desktop_wallpaper_dim").toDouble(), c.stored) << c.key;
    EXPECT_EQ(label->text(), QString::number(std::lround(c.stored * 100)) + u'%') << c.key;
    EXPECT_EQ(slider->value(), std::lround(c.stored * 100)) << c.key;
  }
}

TEST_F(WallpaperTest, AFailedWriteKeepsTheOldPicture) {
  Prefs prefs;
  finish(prefs.store.setDesktopWallpaper(pngOf(Qt::red)));
  const auto oldId = prefs.store.wallpaperId();
  const auto oldBytes = prefs.store.wallpaperBytes();
  ASSERT_TRUE(oldId && oldBytes);
  auto host = themedHost(&prefs.store, true, false);
  auto* screen = openScreen(host.get(), &prefs.store);

  // A preferences file that cannot be written: its path is a folder.
  QSettings broken(prefs.dir.path(), QSettings::IniFormat);
  prefs.store.setStore(&broken);
  dialogs->opens.append(ScriptedDialogs::file(pictureFile(Qt::blue)));
  click(screen->findChild<QPushButton*>(QStringLiteral("wallpaper-choose")));
  ASSERT_TRUE(waitUntilSettled([&] { return !screen->picking(); }));
  EXPECT_EQ(messagesOf(host.get()), QStringList{QStringLiteral("背景设置未能保存，原背景已保留")});
  EXPECT_EQ(prefs.store.wallpaperId(), oldId);
  EXPECT_EQ(prefs.store.wallpaperBytes(), oldBytes);
  EXPECT_FALSE(prefs.store.saving());
  std::exception_ptr error;
  finish(prefs.store.setDesktopWallpaperDim(0.2), &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(errorText(error), QStringLiteral("未能保存背景设置"));
  EXPECT_DOUBLE_EQ(prefs.store.wallpaperDim(), AppearancePreferences::kDefaultDim);
  prefs.store.setStore(&prefs.settings);

  // A reply without the stored picture is refused the same way.
  replaceHandler([](QString, QVariant) -> QCoro::Task<QVariant> { co_return QVariantMap{{"id", "x"}}; });
  error = nullptr;
  std::optional<bool> took;
  auto attempt = [&]() -> QCoro::Task<void> {
    std::optional<QByteArray> blue = pngOf(Qt::blue);
    auto saving = prefs.store.setDesktopWallpaper(blue);
    took = co_await saving;
  };
  finish(attempt(), &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(errorText(error), QStringLiteral("背景图片未能保存"));
  EXPECT_EQ(prefs.store.wallpaperId(), oldId);
}

// The profile's background comes from the server and is read as others' pictures are: an SVG drawing a
// file of this computer, or a few bytes declaring 24 million pixels of one colour (which the reader would
// produce whole on the UI thread), padded or not, is no background; an ordinary picture is.
TEST(ProfileBackground, ReadsOnlyPicturesWhoseBytesCarryThem) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage red(64, 64, QImage::Format_RGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(dir.filePath("secret.png")));
  for (const QByteArray& refused :
       {veko::test::svgDrawing(dir.filePath("secret.png")), veko::test::webpOfOneColour({6000, 4000})}) {
    EXPECT_TRUE(DesktopAppBackdrop::decodeAtWidth(refused, 640, true).isNull()) << refused.left(8).toHex().data();
  }
  // Padding where no reader looks buys no pixels: the picture is read on the window's thread.
  for (const veko::test::PaddedPicture& padded : veko::test::paddedPictures())
    EXPECT_TRUE(DesktopAppBackdrop::decodeAtWidth(padded.bytes, 640, true).isNull()) << padded.name;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  red.save(&buffer, "PNG");
  EXPECT_EQ(DesktopAppBackdrop::decodeAtWidth(png, 640, true).width(), 640);
  // A JPEG's reader decodes smaller as it reads: two kilobytes declaring 24 million pixels are read no
  // larger than their bytes carry (a full-HD screen's pixels, a quarter each way), not at the backdrop's
  // width (a half each way, three times the pixels); a photograph whose bytes carry it is read at that width.
  const QByteArray flat = veko::test::baselineJpeg({6000, 4000}, 0).left(2000) + QByteArray("\xFF\xD9", 2);
  const QImage small = DesktopAppBackdrop::decodeAtWidth(flat, DesktopAppBackdrop::kDecodeWidth, true);
  EXPECT_FALSE(small.isNull());
  EXPECT_LE(qint64(small.width()) * small.height(), 2048LL * 1024);
  EXPECT_EQ(DesktopAppBackdrop::decodeAtWidth(veko::test::baselineJpeg({6000, 4000}, 20),
                                              DesktopAppBackdrop::kDecodeWidth, true)
                .width(),
            DesktopAppBackdrop::kDecodeWidth);
}

// The profile's background comes from the server: bytes that pay for 24 million pixels (half a second of a
// reader's work, a full picture's memory) are read off the window's thread by the shared decoder, and the
// picture shows once it is made; the window's thread makes none of its pixels.
TEST_F(WallpaperTest, TheProfileBackgroundIsReadOffTheWindowsThread) {
  Prefs prefs;
  ShellFacts facts;
  facts.setBackendIdentity(QStringLiteral("1"));
  facts.setServerUrl(QStringLiteral("https://veko.example"));
  const QByteArray large = veko::test::largePng(6000, 4000, 200 * 1024);
  facts.setImageReader([&](const QString&, ImageRead* read) { read->finish(large); });
  facts.setUser({{"id", "u1"}, {"name", "林小雨"}, {"profileBackgroundImageId", "bg-1"}});
  PictureDecoder::shared()->clear();
  DesktopAppBackdrop backdrop(&prefs.store, &facts, nullptr);
  EXPECT_FALSE(backdrop.showsPicture());
  EXPECT_EQ(PictureDecoder::shared()->decodesStarted(), 1);
  ASSERT_TRUE(waitUntilSettled([&] { return backdrop.showsPicture(); }));
  EXPECT_EQ(backdrop.picture().width(), DesktopAppBackdrop::kDecodeWidth);
  // Another account's background never lands on this one's, however late its picture is made.
  facts.setUser({{"id", "u2"}, {"name", "王五"}});
  EXPECT_FALSE(backdrop.showsPicture());
}

TEST_F(WallpaperTest, ThePickerKeepsToFiveMegabytes) {
  struct Case {
    qint64 size;
    QString error;  // empty: the bytes come back
  };
  const Case cases[] = {
      {0, QStringLiteral("图片为空或超过5MB，请重新选择")},
      {1, QString()},
      {DesktopWallpaperSettings::kMaxPhotoBytes, QString()},
      {DesktopWallpaperSettings::kMaxPhotoBytes + 1, QStringLiteral("请选择小于5MB的图片")},
  };
  for (const Case& c : cases) {
    const QString path = files.filePath(QStringLiteral("size-%1").arg(c.size));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(c.size, 'x'));
    file.close();
    dialogs->opens.append(ScriptedDialogs::file(path));
    std::optional<QByteArray> bytes;
    std::exception_ptr error;
    auto pick = [&]() -> QCoro::Task<void> {
      auto picking = pickPhotoBytes(dialogs);
      bytes = co_await picking;
    };
    finish(pick(), &error);
    if (c.error.isEmpty()) {
      ASSERT_FALSE(error) << c.size;
      ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), c.size);
    } else {
      ASSERT_TRUE(error) << c.size;
      EXPECT_EQ(errorText(error), c.error);
    }
  }
}

// The root of the application: the shell it shows for a signed-in account finds the root's store and
// paints the picture behind everything, in both palettes.
TEST_F(WallpaperTest, TheRootShowsThePictureBehindTheShell) {
  for (bool dark : {false, true}) {
    FakeRootSession session;
    finish(session.prefs().setDesktopWallpaper(pngOf(Qt::red)));
    if (dark) finish(session.prefs().setTheme(AppThemeStyle::blackDefault));
    session.isLoading = false;
    session.user = QStringLiteral("u1");
    VekoApp app(&session, /*desktop=*/true);
    app.resize(1280, 860);
    app.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(app.homeKind(), VekoApp::Home::shell);
    auto* backdrop = app.findChild<DesktopAppBackdrop*>();
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->store(), &session.prefs());
    EXPECT_TRUE(backdrop->showsPicture());
    EXPECT_EQ(backdrop->size(), QSize(1280, 860));
    const QImage picture = app.grab().toImage();
    // An empty corner of the content: red under the default dim towards the page colour.
    const QColor expected = dark ? QColor(112, 6, 8) : QColor(255, 148, 148);
    EXPECT_TRUE(near(picture.pixelColor(1270, 850), expected, 4)) << picture.pixelColor(1270, 850).name().toStdString();
    ASSERT_TRUE(picture.save(grabDir() + QStringLiteral("/root-wallpaper-%1.png").arg(dark ? "dark" : "light")));
    // Removing the picture leaves the page colour.
    finish(session.prefs().setDesktopWallpaper(std::nullopt));
    EXPECT_EQ(app.grab().toImage().pixelColor(1270, 850), dark ? QColor(0x090B0E) : QColor(Qt::white));
  }
}

// Pictures for a person to look at (build/look-grabs): the shell over a wallpaper at two widths and
// the settings screen, light and dark, Chinese and English.
TEST_F(WallpaperTest, Pictures) {
  Prefs prefs;
  // A picture with some structure, so the cover crop and the dim can be judged.
  QImage art(1600, 1000, QImage::Format_RGB32);
  {
    QPainter p(&art);
    QLinearGradient sky(0, 0, 1600, 1000);
    sky.setColorAt(0, QColor(0x2E6FB0));
    sky.setColorAt(0.6, QColor(0xF2A65A));
    sky.setColorAt(1, QColor(0x6B3E75));
    p.fillRect(art.rect(), sky);
    p.setBrush(QColor(0xFFF1C9));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(1150, 380), 150, 150);
    p.setBrush(QColor(0x203040));
    p.drawPolygon(QPolygonF({QPointF(0, 1000), QPointF(500, 520), QPointF(900, 800), QPointF(1250, 600),
                             QPointF(1600, 900), QPointF(1600, 1000)}));
  }
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  art.save(&buffer, "PNG");
  finish(prefs.store.setDesktopWallpaper(bytes));
  ShellFacts facts;
  facts.setUser({{"id", "u1"}, {"name", "林小雨"}, {"email", "lin@example.com"}});
  for (bool dark : {false, true}) {
    for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
      const QString name = QStringLiteral("%1-%2").arg(dark ? "dark" : "light", language);
      for (QSize size : {QSize(1280, 860), QSize(800, 860)}) {
        auto host = themedHost(&prefs.store, true, dark, language, size);
        auto* shell = new VekoShell(&facts, ShellRoutes{}, ShellScreens{}, host.get());
        host->layout()->addWidget(shell);
        host->show();
        QCoreApplication::processEvents();
        auto* backdrop = shell->findChild<DesktopAppBackdrop*>();
        ASSERT_TRUE(backdrop);
        EXPECT_TRUE(backdrop->showsPicture());
        EXPECT_EQ(backdrop->size(), size);
        const QImage picture = host->grab().toImage();
        ASSERT_TRUE(picture.save(grabDir() + QStringLiteral("/shell-wallpaper-%1-%2.png").arg(name).arg(size.width())));
      }
      auto host = themedHost(&prefs.store, true, dark, language, QSize(900, 860));
      openScreen(host.get(), &prefs.store, &facts);
      ASSERT_TRUE(host->grab().save(grabDir() + QStringLiteral("/wallpaper-settings-%1.png").arg(name)));
    }
  }
}

}  // namespace
