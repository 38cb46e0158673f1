// Module avatars: initials by grapheme cluster, the picture pipeline from a picked file to a 96 x 96
// PNG (header checked before decoding, centred square), and the customisation dialog over a real
// module library.
#include "app/core/services/image_actions.h"
#include "app/ui/agent/agent_module_avatar.h"
#include "app/ui/agent/agent_module_market.h"
#include "app/ui/agent/module_catalog_widgets.h"
#include "app/ui/helpers.h"
#include "app/ui/picture_decoder.h"
#include "tests/agent_ui/modules_fixture.h"
#include "tests/support/inflated.h"
#include "tests/support/large_png.h"
#include "tests/support/text_shaping.h"

#include <QJsonObject>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <memory>

namespace veko::test {
namespace {

TEST(ModuleInitials, TakeTheFirstTwoGraphemeClusters) {
  const struct {
    QString name;
    QString initials;
  } cases[] = {
      {"Rust 审查", "Ru"},
      {"前端验收", "前端"},
      {QString::fromUtf8("😀ab"), QString::fromUtf8("😀a")},
      // A thumbs-up with a skin tone is one character to the eye, two code points to the machine.
      {QString::fromUtf8("👍🏽ok"), QString::fromUtf8("👍🏽o")},
      {QString::fromUtf8("e\u0301fg"), QString::fromUtf8("e\u0301f")},
      {"A", "A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(moduleInitials(c.name), c.initials) << c.name.toStdString();
}

// A picture of three vertical bands: red on the left, green in the middle, blue on the right.
QImage bands(int width, int height, int edge, QImage::Format format = QImage::Format_RGB32) {
  QImage image(width, height, format);
  image.fill(Qt::green);
  QPainter p(&image);
  p.fillRect(0, 0, edge, height, Qt::red);
  p.fillRect(width - edge, 0, edge, height, Qt::blue);
  return image;
}

QImage avatarImage(const QString& text) { return QImage::fromData(QByteArray::fromBase64(text.toLatin1()), "PNG"); }

void expectOnlyGreen(const QImage& image) {
  for (const QPoint at : {QPoint(0, 0), QPoint(95, 0), QPoint(0, 95), QPoint(95, 95), QPoint(48, 48)}) {
    const QColor c = image.pixelColor(at);
    EXPECT_GT(c.green(), 200) << at.x() << "," << at.y();
    EXPECT_LT(c.red(), 40) << at.x() << "," << at.y();
    EXPECT_LT(c.blue(), 40) << at.x() << "," << at.y();
  }
}

TEST(ModuleAvatarPicture, CentredSquareBecomes96Pixels) {
  // 4000 x 3000: decoded at 192 x 144, the middle 144 x 144 kept: the side bands (400 wide) are cut.
  const QString large = moduleAvatarFromImage(encodeImage(bands(4000, 3000, 400), "JPG"));
  EXPECT_NO_THROW(validateModuleAvatar(large));
  const QImage big = avatarImage(large);
  EXPECT_EQ(big.size(), QSize(96, 96));
  expectOnlyGreen(big);
  // 100 x 50 is decoded as it is; its middle 50 x 50 (from x = 25) is enlarged.
  const QImage small = avatarImage(moduleAvatarFromImage(encodeImage(bands(100, 50, 20))));
  EXPECT_EQ(small.size(), QSize(96, 96));
  expectOnlyGreen(small);
}

TEST(ModuleAvatarPicture, SizeLimitsComeFromTheHeader) {
  const QString tooLarge = QStringLiteral("请使用尺寸较小的头像图片");
  const struct {
    QSize size;
    bool accepted;
  } cases[] = {
      {{8192, 1953}, true},   // 15,998,976 pixels
      {{8192, 1954}, false},  // 16,007,168 pixels
      {{8193, 1}, false},
      {{1, 8193}, false},
  };
  for (const auto& c : cases) {
    QImage image(c.size, QImage::Format_Mono);
    image.fill(1);
    const QByteArray png = encodeImage(image);
    if (c.accepted) {
      EXPECT_EQ(avatarImage(moduleAvatarFromImage(png)).size(), QSize(96, 96));
    } else {
      try {
        moduleAvatarFromImage(png);
        ADD_FAILURE() << c.size.width() << "x" << c.size.height() << " was accepted";
      } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), tooLarge);
        EXPECT_EQ(e.status(), 0);
      }
    }
  }
  // Not a picture at all: the decoder's own failure, never a crash.
  EXPECT_THROW(moduleAvatarFromImage("not an image"), ApiException);
}

class ModuleAvatarTest : public ModulesScreenTest {
 protected:
  ModuleImagePicker picker() {
    return [d = dialogs]() { return pickPhotoBytes(d); };
  }
};

TEST_F(ModuleAvatarTest, ScriptedPicksGoThroughThePhotoPicker) {
  offerPicture(encodeImage(bands(4000, 3000, 400), "JPG"), "photo.jpg");
  const std::optional<QString> picked = await(pickModuleAvatar(picker()));
  ASSERT_TRUE(picked);
  EXPECT_EQ(avatarImage(*picked).size(), QSize(96, 96));

  QImage huge(8192, 1954, QImage::Format_Mono);
  huge.fill(0);
  offerPicture(encodeImage(huge), "huge.png");
  try {
    await(pickModuleAvatar(picker()));
    ADD_FAILURE() << "8192 x 1954 was accepted";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), "请使用尺寸较小的头像图片");
  }
  // Cancelled: nothing, no failure.
  EXPECT_FALSE(await(pickModuleAvatar(picker())));
}

TEST_F(ModuleAvatarTest, AvatarShowsAValidPictureElseInitials) {
  const QString valid = moduleAvatarFromImage(encodeImage(bands(60, 60, 10)));
  AgentModuleAvatar withPicture("Rust", valid, 52);
  waitUntil([&] { return withPicture.showsPicture(); });
  EXPECT_TRUE(withPicture.showsPicture());
  EXPECT_EQ(withPicture.sizeHint(), QSize(52, 52));
  // Too large a PNG (200 px) fails the module avatar check and is never drawn.
  const QString oversized = QString::fromLatin1(encodeImage(bands(200, 200, 10)).toBase64());
  for (const std::optional<QString>& avatar : {std::optional<QString>(), std::optional<QString>(oversized),
                                               std::optional<QString>("%%%"), std::optional<QString>("")}) {
    AgentModuleAvatar avatarView("Rust 审查", avatar, 36);
    EXPECT_FALSE(avatarView.showsPicture());
    EXPECT_EQ(avatarView.initials(), "Ru");
  }
}

// A market module's avatar is someone else's picture: it is decoded as every such picture is, off the
// window's thread and without the PNG's text chunks (a few kilobytes of them inflate to tens of
// megabytes). Making an avatar of them inflates nothing on the window's thread, as an ordinary one.
TEST_F(ModuleAvatarTest, AMarketAvatarCostsTheWindowWhatAnOrdinaryOneCosts) {
  const QByteArray plain = encodeImage(bands(96, 96, 10));
  const QString hostile = QString::fromLatin1(pngWithTextChunks(plain, 5, 8 * 1024 * 1024).toBase64());
  ASSERT_LE(hostile.size(), 65536);
  QImage noise(120, 120, QImage::Format_RGB32);
  QRandomGenerator random(96);
  for (int y = 0; y < noise.height(); ++y)
    for (int x = 0; x < noise.width(); ++x) noise.setPixel(x, y, random.generate() | 0xFF000000u);
  const QString ordinary = QString::fromLatin1(encodeImage(noise).toBase64());
  ASSERT_GT(ordinary.size(), hostile.size() / 2);
  std::unique_ptr<AgentModuleAvatar> shownOrdinary, shownHostile;
  PictureDecoder::shared()->clear();
  const qint64 ordinaryBytes =
      inflatedHere([&] { shownOrdinary = std::make_unique<AgentModuleAvatar>("Rust", ordinary, 52); });
  PictureDecoder::shared()->clear();
  const qint64 hostileBytes =
      inflatedHere([&] { shownHostile = std::make_unique<AgentModuleAvatar>("Rust", hostile, 52); });
  // A picture's bytes inflate on a worker; what the window's own resources inflate stays within the slack.
  EXPECT_LE(hostileBytes, ordinaryBytes + (256 << 10))
      << "the window's thread inflated " << hostileBytes << " bytes for an avatar of text chunks, against "
      << ordinaryBytes << " for an ordinary one";
  waitUntil([&] { return shownHostile->showsPicture() && shownOrdinary->showsPicture(); });
  EXPECT_TRUE(shownHostile->showsPicture());
}

TEST_F(ModuleAvatarTest, AssistiveTechnologyPassesOverTheAvatar) {
  // The name stands beside every avatar; the circle of initials would only repeat part of it.
  QWidget box;
  auto* avatarView = new AgentModuleAvatar("Rust 审查", std::nullopt, 36, &box);
  box.show();
  QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(avatarView);
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(shown->state().invisible);
  EXPECT_FALSE(shown->state().focusable);
  EXPECT_TRUE(shown->text(QAccessible::Name).isEmpty());
}

TEST_F(ModuleAvatarTest, ANameCutAtEightyKeepsWholeCharacters) {
  const AgentModule module = makeModule(moduleId(2), 1, "前端验收");
  install(module);
  showHost();
  auto opened = customizeAgentModule(home, modules.get(), module, picker());
  settle();
  auto* name = find<QLineEdit>("module-customize-name");
  ASSERT_NE(name, nullptr);
  // An emoji is two UTF-16 units: at 79 it no longer fits, and half of it must not stay behind.
  name->setText(QString(79, 'n'));
  name->end(false);
  name->insert(QString::fromUtf8("😀"));
  EXPECT_EQ(name->text(), QString(79, 'n'));
  name->setCursorPosition(10);
  name->insert(QString::fromUtf8("😀x"));
  EXPECT_EQ(name->text(), QString(79, 'n'));
  EXPECT_EQ(name->cursorPosition(), 10);
  name->setText(QString(78, 'n'));
  name->end(false);
  name->insert(QString::fromUtf8("😀"));
  EXPECT_EQ(name->text(), QString(78, 'n') + QString::fromUtf8("😀"));
  click(find("module-customize-save"));
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  await(opened);
  EXPECT_EQ(modules->displayName(module), QString(78, 'n') + QString::fromUtf8("😀"));
}

TEST_F(ModuleAvatarTest, CustomisationSavesRefusesAndRestores) {
  const AgentModule module = makeModule(moduleId(1), 1, "后端审查");
  install(module);
  showHost();
  auto opened = customizeAgentModule(home, modules.get(), module, picker());
  settle();
  auto* dialog = find<QWidget>("module-customize-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->accessibleName(), "模块头像与名称");
  auto* name = find<QLineEdit>("module-customize-name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "后端审查");
  EXPECT_EQ(name->maxLength(), 80);
  grab("modules-customize-light-zh");

  // A blank name is refused in the dialog, which stays open.
  name->setText("   ");
  click(find("module-customize-save"));
  waitUntil([&] { return find<QLabel>("module-customize-error") != nullptr; });
  EXPECT_EQ(find<QLabel>("module-customize-error")->text(), "名称需为 1–80 个字");
  EXPECT_TRUE(find("module-customize-save")->isEnabled());

  // A picked picture shows in the preview; saving stores name and avatar.
  offerPicture(encodeImage(bands(300, 200, 40)));
  click(find("module-customize-pick"));
  auto* preview = find<AgentModuleAvatar>("module-customize-preview");
  waitUntil([&] { return preview->showsPicture(); });
  EXPECT_TRUE(preview->showsPicture());
  EXPECT_EQ(find<QLabel>("module-customize-error"), nullptr);
  name->setText("我的审查");
  EXPECT_EQ(preview->initials(), "我的");
  click(find("module-customize-save"));
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  await(opened);
  EXPECT_EQ(modules->displayName(module), "我的审查");
  ASSERT_TRUE(modules->avatar(module));
  EXPECT_EQ(avatarImage(*modules->avatar(module)).size(), QSize(96, 96));

  // A library opened later on the same store sees the local look.
  AgentModules again(chatStore, scope);
  await(again.load());
  EXPECT_EQ(again.displayName(module), "我的审查");

  // Restoring brings back the module's own name and no avatar.
  auto reopened = customizeAgentModule(home, modules.get(), module, picker());
  settle();
  EXPECT_EQ(find<QLineEdit>("module-customize-name")->text(), "我的审查");
  click(find("module-customize-restore"));
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(modules->displayName(module), "后端审查");
  EXPECT_FALSE(modules->avatar(module));
}

TEST_F(ModuleAvatarTest, PictureFailureShowsInTheDialog) {
  const AgentModule module = makeModule(moduleId(2), 1, "Python");
  install(module);
  showHost(true);
  auto opened = customizeAgentModule(home, modules.get(), module, picker());
  settle();
  QImage huge(8193, 1, QImage::Format_Mono);
  huge.fill(0);
  offerPicture(encodeImage(huge));
  click(find("module-customize-pick"));
  waitUntil([&] { return find<QLabel>("module-customize-error") != nullptr; });
  ASSERT_NE(find<QLabel>("module-customize-error"), nullptr);
  EXPECT_EQ(find<QLabel>("module-customize-error")->text(), "请使用尺寸较小的头像图片");
  // The dark theme's own red, not the light theme's.
  EXPECT_EQ(find<QLabel>("module-customize-error")->palette().color(QPalette::WindowText),
            ui::VekoPalette(true).error());
  grab("modules-customize-dark-error");
  click(find("module-customize-cancel"));
  EXPECT_TRUE(waitUntil([&] { return nav->depth() == 1; }));
  EXPECT_EQ(modules->displayName(module), "Python");
  EXPECT_FALSE(modules->avatar(module));
}

TEST(ModuleCatalogRows, LaysItemsOutInRowsAndBuildsOnlyAskedRows) {
  int made = 0;
  ModuleCatalogRows rows(3, 2, [&](int index) {
    ++made;
    auto* w = new QLabel(QString::number(index));
    w->setObjectName("item");
    return w;
  });
  EXPECT_EQ(rows.rowCount(), 2);
  EXPECT_EQ(rows.itemsOf(0), QList<int>({0, 1}));
  EXPECT_EQ(rows.itemsOf(1), QList<int>({2}));
  EXPECT_EQ(made, 0);
  std::unique_ptr<QWidget> second(rows.buildRow(1));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(second->findChildren<QLabel*>("item").size(), 1);
  EXPECT_EQ(second->findChildren<QWidget*>("module-catalog-empty-cell").size(), 1);
  EXPECT_EQ(ModuleCatalogRows(0, 2, {}).rowCount(), 0);
  EXPECT_EQ(ModuleCatalogRows(5, 0, {}).columns(), 1);
}

// Every card's button and chip read alike ("查看与安装", "启用"); each must say which module it acts on.
// A market listing's texts are someone else's words: six cards each with one field of 200,000 letters
// lay out what six cards of a listing of long ordinary words do (made and painted).
TEST(ModuleCatalogCard, AListingsTextsCostWhatOrdinaryOnesCost) {
  const auto cost = [](const QString& field, const QString& text) {
    return laidOutBy([&] {
      QWidget box;
      auto* column = new QVBoxLayout(&box);
      for (int i = 0; i < 6; ++i) {
        QJsonObject entry{{"id", "m" + QString::number(i)},
                          {"name", "Python"},
                          {"summary", "读代码、写测试的助手"},
                          {"author", "林工"},
                          {"category", "backend"},
                          {"version", 1}};
        if (!field.isEmpty()) entry.insert(field, text);
        const MarketEntry shown = MarketEntry::from(entry);
        ModuleCatalogCard::Fields fields;
        fields.title = shown.name;
        fields.summary = shown.summary;
        fields.category = shown.category;
        fields.footnote = shown.author;
        fields.actionLabel = QStringLiteral("查看与安装");
        column->addWidget(new ModuleCatalogCard(std::move(fields)));
      }
      box.resize(900, 1200);
      box.grab();
    });
  };
  const QString long_ = QStringLiteral("长文字 long words ").repeated(200000 / 16);
  for (const char* field : {"name", "summary", "author", "category"}) {
    SCOPED_TRACE(field);
    // Ordinary words in that field as long as a card ever shows of it.
    const Shaped ordinary = cost(QString::fromLatin1(field), long_.left(kBlockLetters));
    EXPECT_TRUE(laidOutWithin(cost(QString::fromLatin1(field), long_), ordinary, 1.5, 200, kLongestLetter));
  }
}

TEST(ModuleCatalogCard, ActionAndChipNameTheirModuleForScreenReaders) {
  for (const QString& title : {QStringLiteral("Python"), QStringLiteral("R&D <b>审查</b>")}) {
    ModuleCatalogCard::Fields fields;
    fields.title = title;
    fields.actionLabel = QStringLiteral("查看与安装");
    fields.onOpen = [] {};
    fields.chip = new QPushButton(QStringLiteral("启用"));
    ModuleCatalogCard card(std::move(fields));
    EXPECT_EQ(card.actionButton()->text(), QStringLiteral("查看与安装"));
    EXPECT_EQ(card.actionButton()->accessibleDescription(), title);
    EXPECT_EQ(card.chip()->accessibleDescription(), title);
    EXPECT_EQ(card.title(), title);
  }
}

}  // namespace
}  // namespace veko::test
