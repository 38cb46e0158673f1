// Attachments of the AI chat: the size labels and tile texts, the limits checked before anything is
// uploaded, an account switch under a held upload, and what the preview shows and fetches.

#include "tests/aichat/ai_chat_fixture.h"
#include "tests/support/inflated.h"
#include "tests/support/large_png.h"
#include "tests/support/widgets_made.h"

#include "app/ui/picture_decoder.h"

#include <QAccessible>

#include <QBuffer>
#include <QGraphicsPixmapItem>
#include <QGraphicsView>
#include <QPointer>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>

using namespace veko;
using namespace veko::test;

namespace {

AiAttachment record(const QString& id, const QString& mime, const QString& notice = {}, const QString& error = {}) {
  AiAttachment a;
  a.id = id;
  a.name = id + (mime.startsWith("image/") ? ".png" : ".pdf");
  a.mime = mime;
  a.size = 2048;
  a.analysisNotice = notice;
  a.analysisError = error;
  return a;
}

QByteArray pngBytes() {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Has the picker answer every pick with the same small text file, "a.txt" in `files`.
void pickSmallTextFile(AiScreen* view, const QTemporaryDir& files) {
  QFile f(files.filePath("a.txt"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("abc");
  f.close();
  const QString path = f.fileName();
  view->setPicker([path](bool, ImageSource) -> QCoro::Task<std::optional<platform::PickedFile>> {
    co_return platform::PickedFile{path, "a.txt", "text/plain"};
  });
}

}  // namespace

TEST(AiAttachmentText, SizeLabelsAndTileTexts) {
  const QList<QPair<qint64, QString>> sizes = {{0, "0 B"},          {1023, "1023 B"},      {1024, "1 KB"},
                                               {1025, "2 KB"},      {1048575, "1024 KB"},  {1048576, "1.0 MB"},
                                               {5242880, "5.0 MB"}, {1073741824, "1.0 GB"}};
  for (const auto& [bytes, label] : sizes) EXPECT_EQ(AiAttachment::sizeLabel(bytes), label) << bytes;

  struct Case {
    AiAttachment attachment;
    QString note, label;
  };
  const QList<Case> cases = {
      {record("a", "application/pdf"), "", "预览a.pdf"},
      {record("b", "application/pdf", "只读了前 20 页"), "已上传 · 仅分析节选", "预览b.pdf，仅分析节选"},
      {record("c", "application/pdf", "只读了前 20 页", "加密文件"), "已上传 · 暂不能分析", "预览c.pdf，暂不能分析"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AiAttachmentTile::noteOf(c.attachment), c.note);
    EXPECT_EQ(AiAttachmentTile::labelOf(nullptr, c.attachment), c.label);
  }
  EXPECT_TRUE(record("i", "image/png").isImage());
  EXPECT_FALSE(record("d", "application/pdf").isImage());
}

TEST_F(AiChatTest, TheSizeLimitIsCheckedBeforeReadingAndNothingIsUploaded) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  QTemporaryDir files;
  const auto makeFile = [&](const QString& name, qint64 size) {
    QFile f(files.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_TRUE(f.resize(size));
    return f.fileName();
  };
  const QString exact = makeFile("exact.txt", AiScreen::kAttachmentLimit);
  const QString over = makeFile("over.txt", AiScreen::kAttachmentLimit + 1);
  QString next;
  int picked = 0;
  view->setPicker([&](bool, ImageSource) -> QCoro::Task<std::optional<platform::PickedFile>> {
    ++picked;
    co_return platform::PickedFile{next, QFileInfo(next).fileName(), "text/plain"};
  });
  server.route("POST", "/ai/attachments",
               TestResponse::json(
                   {{"attachment",
                     QJsonObject{{"id", "f1"}, {"name", "exact.txt"}, {"mime", "text/plain"}, {"size", 5242880}}}}));
  next = over;
  await(view->addAttachment(false));
  EXPECT_EQ(toastText(), QStringLiteral("每个附件最多5MB"));
  EXPECT_EQ(server.count("POST", "/ai/attachments"), 0);
  EXPECT_TRUE(view->pendingAttachments().isEmpty());
  EXPECT_FALSE(view->adding());

  next = exact;
  await(view->addAttachment(false));
  EXPECT_EQ(server.count("POST", "/ai/attachments"), 1);
  ASSERT_EQ(view->pendingAttachments().size(), 1);
  EXPECT_EQ(view->pendingAttachments().first().bytes.size(), AiScreen::kAttachmentLimit);

  // With three pending, a fourth is refused before the picker opens.
  await(view->addAttachment(false));
  await(view->addAttachment(false));
  ASSERT_EQ(view->pendingAttachments().size(), 3);
  const int pickedBefore = picked;
  ui::SnackBarHost::of(nav)->dismissCurrent();
  await(view->addAttachment(false));
  EXPECT_EQ(toastText(), QStringLiteral("每条消息最多3个附件"));
  EXPECT_EQ(picked, pickedBefore);
  EXPECT_EQ(server.count("POST", "/ai/attachments"), 3);
}

// The pending tiles are kept by attachment: one added or removed beside a tile leaves that tile's
// control the same widget, and a removal (which holds the tiles back while it runs) the keyboard on it.
TEST_F(AiChatTest, ATileKeepsTheKeyboardWhileOthersComeAndGo) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  QTemporaryDir files;
  ASSERT_NO_FATAL_FAILURE(pickSmallTextFile(view, files));
  int uploaded = 0;
  server.route("POST", "/ai/attachments", [&](const TestRequest&) {
    const QString id = QString("f%1").arg(++uploaded);
    return TestResponse::json(
        {{"attachment", QJsonObject{{"id", id}, {"name", id + ".txt"}, {"mime", "text/plain"}, {"size", 3}}}});
  });
  await(view->addAttachment(false));
  await(view->addAttachment(false));
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  auto tileOf = [&](const QString& id) -> AiAttachmentTile* {
    for (auto* tile : view->tilesArea()->findChildren<AiAttachmentTile*>())
      if (tile->isVisibleTo(view) && tile->attachment().id == id) return tile;
    return nullptr;
  };
  ASSERT_TRUE(waitUntil([&] { return tileOf("f1") && tileOf("f2"); }));
  const QPointer<QToolButton> remove = tileOf("f1")->removeButton();
  ASSERT_TRUE(remove);
  // Adding lets the keyboard go on purpose (a file dialog takes it); the tile beside stays all the same.
  await(view->addAttachment(false));
  settle();
  ASSERT_TRUE(remove);
  remove->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), remove.data());
  server.route("DELETE", "/ai/attachments/f2", TestResponse::json({{"ok", true}}));
  await(view->removeAttachment("f2"));
  settle();
  ASSERT_TRUE(remove);
  EXPECT_TRUE(remove->isEnabled());
  EXPECT_EQ(QApplication::focusWidget(), remove.data());
  EXPECT_TRUE(tileOf("f3"));
  EXPECT_FALSE(tileOf("f2"));
}

TEST_F(AiChatTest, AnUploadHeldAcrossAnAccountSwitchIsDropped) {
  auto* page = open();
  AiScreen* view = page->view();
  ASSERT_NE(view, nullptr);
  QTemporaryDir files;
  ASSERT_NO_FATAL_FAILURE(pickSmallTextFile(view, files));
  server.route("POST", "/ai/attachments", TestResponse::held());
  auto adding = view->addAttachment(false);
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  EXPECT_TRUE(view->blocked());
  signIn("second", "tok2");
  emit session->changed();
  server.answerHeld(
      "/ai/attachments",
      TestResponse::json(
          {{"attachment", QJsonObject{{"id", "f9"}, {"name", "a.txt"}, {"mime", "text/plain"}, {"size", 3}}}}));
  await(adding);
  EXPECT_TRUE(view->pendingAttachments().isEmpty());
  EXPECT_FALSE(view->adding());
  EXPECT_GE(view->generation(), 1);
}

TEST_F(AiChatTest, AMalformedUploadReplyFailsWithAUserText) {
  server.route("POST", "/ai/attachments",
               TestResponse::json({{"attachment", QJsonObject{{"id", "f1"}, {"name", "a.txt"}}}}));
  try {
    await(session->uploadAiAttachment("a.txt", "abc"));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("附件上传结果不完整，请重试"));
  }
}

// A small file that declares a 4800 x 4800 picture (about the most a few kilobytes may declare) opens its
// preview inflating on the window's thread what an ordinary picture does: it is decoded on a worker, no larger
// than the card shows it.
TEST_F(AiChatTest, APictureDeclaringAHugeSizeOpensItsPreviewWithoutStallingTheWindow) {
  auto* page = open();
  ASSERT_NE(page->view(), nullptr);
  QImage ordinary(640, 480, QImage::Format_RGB32);
  ordinary.fill(Qt::darkCyan);
  QByteArray ordinaryBytes;
  QBuffer buffer(&ordinaryBytes);
  buffer.open(QIODevice::WriteOnly);
  ordinary.save(&buffer, "PNG");
  const auto opening = [&](const QByteArray& bytes, const QString& id, QSize* shown) {
    AiAttachment local = record(id, "image/png");
    local.bytes = bytes;
    AiAttachmentTile tile(session.get(), local, {}, true);
    tile.setParent(page->view());
    QGraphicsView* preview = nullptr;
    const qint64 inflated = inflatedHere([&] {
      tile.activate();
      EXPECT_TRUE(waitUntil([&] { return (preview = find<QGraphicsView>("ai-preview-image")) != nullptr; }));
    });
    if (!preview) return inflated;
    const auto pixmap = [&]() -> QGraphicsPixmapItem* {
      for (QGraphicsItem* item : preview->scene()->items()) {
        if (auto* p = dynamic_cast<QGraphicsPixmapItem*>(item)) return p;
      }
      return nullptr;
    };
    EXPECT_TRUE(waitUntil([&] { return pixmap() != nullptr; }, 30000));
    if (pixmap()) *shown = pixmap()->pixmap().size();
    nav->pop();
    settle();
    return inflated;
  };
  // What the window's thread inflated while the preview opened: the picture decodes on a worker.
  QSize ordinaryShown, largeShown;
  const QByteArray largeBytes = largePng(4800, 4800, 4800 * 4800 / 16);
  PictureDecoder::shared()->clear();
  const qint64 ordinaryInflated = opening(ordinaryBytes, QStringLiteral("o"), &ordinaryShown);
  PictureDecoder::shared()->clear();
  const qint64 largeInflated = opening(largeBytes, QStringLiteral("l"), &largeShown);
  // A picture's pixels inflate on a worker; what the window's own resources inflate stays within the slack.
  EXPECT_LE(largeInflated, ordinaryInflated + (256 << 10))
      << "the window's thread inflated " << largeInflated << " bytes for a large picture, against " << ordinaryInflated
      << " for an ordinary one";
  const qreal ratio = page->devicePixelRatioF();
  EXPECT_LE(ordinaryShown.width(), 640);  // never larger than the picture itself
  EXPECT_EQ(ordinaryShown.width() * 480 / 640, ordinaryShown.height());
  EXPECT_GT(largeShown.width(), 0);
  EXPECT_LE(largeShown.width(), qCeil(600 * ratio)) << "decoded at the size the card shows";
}

TEST_F(AiChatTest, PreviewsShowTheNotesFirstAndFetchSentPictures) {
  auto* page = open();
  ASSERT_NE(page->view(), nullptr);
  // A document: error, notice, then the text; the reply's own notes win.
  server.route("GET", "/ai/attachments/d%2F1",
               TestResponse::json({{"attachment", QJsonObject{{"analysisError", "第 3 页无法识别"},
                                                              {"analysisNotice", QJsonValue::Null}}},
                                   {"text", "正文内容"}}));
  AiAttachment doc = record("d/1", "application/pdf", "仅前 10 页", "旧的错误");
  const AiAttachmentPreview docPreview = await(loadAiAttachmentPreview(session.get(), doc));
  EXPECT_EQ(docPreview.text, QStringLiteral("第 3 页无法识别\n\n仅前 10 页\n\n正文内容"));
  EXPECT_EQ(server.count("GET", "/ai/attachments/d%2F1"), 1);  // the id stays one path segment

  // A picture of a sent message has no local bytes: it is fetched before the preview opens.
  const QByteArray png = pngBytes();
  server.route("GET", "/ai/attachments/p1", TestResponse::json({{"base64", QString::fromLatin1(png.toBase64())}}));
  AiAttachmentTile tile(session.get(), record("p1", "image/png"), {}, true);
  tile.setParent(page->view());
  tile.activate();
  ASSERT_TRUE(waitUntil([&] { return find<QGraphicsView>("ai-preview-image") != nullptr; }));
  EXPECT_EQ(server.count("GET", "/ai/attachments/p1"), 1);
  grab("ai-chat-preview-image");
  expectNamedIconButtons();
  nav->pop();
  settle();

  // An uploaded picture uses its own bytes: nothing is fetched.
  AiAttachment local = record("p2", "image/png");
  local.bytes = png;
  EXPECT_EQ(await(loadAiAttachmentPreview(session.get(), local)).bytes, png);
  EXPECT_EQ(server.count("GET", "/ai/attachments/p2"), 0);

  AiAttachmentTile docTile(session.get(), doc, {}, true);
  docTile.setParent(page->view());
  docTile.activate();
  ASSERT_TRUE(waitUntil([&] { return find<QTextEdit>("ai-preview-text") != nullptr; }));
  grab("ai-chat-preview-text");

  // A disabled tile does not open.
  nav->pop();
  settle();
  const int reads = server.count("GET", "/ai/attachments/d%2F1");
  AiAttachmentTile off(
      session.get(), doc, [] {}, false);
  off.activate();
  settle();
  EXPECT_EQ(server.count("GET", "/ai/attachments/d%2F1"), reads);
  // To assistive technology a tile is a button named for its preview; pressing a disabled one does nothing.
  QAccessibleInterface* offButton = QAccessible::queryAccessibleInterface(&off);
  ASSERT_NE(offButton, nullptr);
  EXPECT_EQ(offButton->role(), QAccessible::Button);
  EXPECT_EQ(offButton->text(QAccessible::Name), AiAttachmentTile::labelOf(&off, doc));
  EXPECT_TRUE(offButton->state().disabled);
  ASSERT_NE(offButton->actionInterface(), nullptr);
  offButton->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(server.count("GET", "/ai/attachments/d%2F1"), reads);
  AiAttachmentTile on(session.get(), doc, {}, true);
  on.setParent(page->view());
  QAccessibleInterface* onButton = QAccessible::queryAccessibleInterface(&on);
  ASSERT_NE(onButton, nullptr);
  EXPECT_FALSE(onButton->state().disabled);
  onButton->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(server.waitForRequest("GET", "/ai/attachments/d%2F1", reads + 1));
  ASSERT_TRUE(waitUntil([&] { return find<QTextEdit>("ai-preview-text") != nullptr; }));
  nav->pop();
  settle();
  EXPECT_FALSE(off.removeButton()->isEnabled());
  EXPECT_EQ(off.removeButton()->toolTip(), QStringLiteral("移除d/1.pdf"));
}

// A stored message lists its attachments as the server wrote them; the row makes the tiles an honest message
// can have (no more than sending allows), so a listing of thousands costs what a full honest one does.
TEST_F(AiChatTest, AStoredMessageListingThousandsOfAttachmentsMakesTheTilesAnHonestOneMakes) {
  const auto widgetsOpening = [this](int listed) {
    QJsonArray attachments;
    for (int i = 0; i < listed; ++i)
      attachments.append(QJsonObject{{"id", QString("f%1").arg(i)},
                                     {"name", QString("f%1.pdf").arg(i)},
                                     {"mime", "application/pdf"},
                                     {"size", 2048}});
    QJsonObject asked = aiMessage("a1", "user", "请看附件");
    asked.insert("attachments", attachments);
    history = QJsonArray{asked, aiMessage("a2", "assistant", "好的。")};
    routeHistory();
    WidgetsMade made;
    auto* page = open();
    auto* row = page->view()->list()->rowWidget("m:a1");
    const auto tiles = row ? row->findChildren<AiAttachmentTile*>() : QList<AiAttachmentTile*>();
    const qint64 count = made.count;
    nav->pop();
    settle();
    return std::pair<qint64, qsizetype>(count, tiles.size());
  };
  widgetsOpening(AiScreen::kMaxAttachments);  // the window and what a first page sets up once
  const auto [honest, honestTiles] = widgetsOpening(AiScreen::kMaxAttachments);
  EXPECT_EQ(honestTiles, AiScreen::kMaxAttachments);
  for (const int listed : {20, 20000}) {
    const auto [count, tiles] = widgetsOpening(listed);
    EXPECT_EQ(tiles, AiScreen::kMaxAttachments) << listed;
    EXPECT_EQ(count, honest) << listed << " attachments listed";
  }
}
