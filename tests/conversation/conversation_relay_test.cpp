// The conversation screen of one device while another account's device writes to it end to end
// encrypted through the relay: texts, an image and a file arrive on the open screen with its refresh.
#include "tests/conversation/relay_screen_support.h"

#include "app/ui/chat_panels.h"
#include "app/ui/display_elements.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QToolButton>

namespace veko::test {
namespace {

// Runs the conversation screen against messages a second account's device really sends. The
// fixture signs this device in, adds the peer and then the chat `d1` that names both. Each test
// opens the screen, has the peer send, and refreshes until the message is both decrypted and drawn
// as a row. It then compares what the screen shows with what was sent, and searches the requests
// the server recorded for the plain content.
class ConversationRelayTest : public RelayScreenTest {
 protected:
  void SetUp() override {
    signInWithDevice();
    addPeer("peer");
    addChat("d1", {"peer", "me"});
  }

  // Null when the screen's list has no such id. The pointer goes into that list, so the tests look
  // a message up again for each check instead of keeping it.
  const QJsonObject* shown(const QString& id) const {
    for (const QJsonObject& m : screen->messages()) {
      if (m.value("id") == QJsonValue(id)) return &m;
    }
    return nullptr;
  }
  // A missing `decrypted` flag counts as unreadable, since an undefined value never equals true.
  // The row must exist too, because callers go on to use `rowOf(id)` without a null check.
  bool readable(const QString& id) const {
    const QJsonObject* m = shown(id);
    return m && m->value("decrypted") == QJsonValue(true) && screen->rowOf(id);
  }
  static QStringList labels(QWidget* row) {
    QStringList out;
    for (auto* label : row->findChildren<QLabel*>()) out << label->text();
    return out;
  }
  // Matches the exact bytes in request bodies and targets; headers are not searched. An empty
  // `plain` would match the first request.
  bool serverSaw(const QByteArray& plain) const {
    for (const TestRequest& request : server.requests()) {
      if (request.body.contains(plain) || request.target.contains(plain)) return true;
    }
    return false;
  }
};

TEST_F(ConversationRelayTest, TheOpenScreenShowsThePeersMessageAndSaysWhatItCannotRead) {
  openScreen(direct("d1"));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  EXPECT_EQ(session->openChatId(), QString("d1"));

  const QJsonObject sent = sendFrom("peer", "d1", {{"body", "hello from the other device"}});
  const QString id = sent.value("id").toString();
  ASSERT_TRUE(refreshUntil([&] { return readable(id); }));
  EXPECT_EQ(shown(id)->value("body"), QJsonValue("hello from the other device"));
  EXPECT_EQ(shown(id)->value("senderId"), QJsonValue("peer"));
  // Joined with a line break so that the text has to stand within one label, not run across two.
  EXPECT_TRUE(labels(screen->rowOf(id)).join("\n").contains("hello from the other device"));
  EXPECT_FALSE(serverSaw("hello from the other device")) << "the server only ever held ciphertext";
  // The open chat is marked read with the device's signed marker.
  ASSERT_TRUE(waitUntil([&] { return !relay.reads("d1").isEmpty(); }));
  EXPECT_EQ(relay.reads("d1").last().value("messageId"), QJsonValue(id));

  // A row the server lists that this device was never sent the keys for.
  QJsonObject lost = serverRows("d1").at(0).toObject();
  lost.insert("id", "m-lost");
  lost.insert("clientId", "lost");
  lost.insert("sequence", 1000);
  extraRows.append(lost);
  // Waits for the row alone: `readable` would stay false for this message and run into the time
  // limit.
  ASSERT_TRUE(refreshUntil([&] { return shown("m-lost") && screen->rowOf("m-lost"); }));
  EXPECT_EQ(shown("m-lost")->value("decrypted"), QJsonValue(false));
  auto* placeholder = screen->rowOf("m-lost")->findChild<QLabel*>("message-unreadable");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->text(), "加密消息 · 本机暂时无法读取");
  EXPECT_TRUE(readable(id)) << "the readable message stays as it was";
  expectNoRefusals();
}

TEST_F(ConversationRelayTest, AnImageAndAFileFromThePeerOpenOnTheScreen) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  useRealFiles(dialogs);
  openScreen(direct("d1"));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  Peer& peer = peers["peer"];

  // The image: sealed on the peer's device, shown here once this device opened it.
  QImage sent(64, 48, QImage::Format_RGB32);
  sent.fill(QColor(200, 40, 40));
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  sent.save(&buffer, "PNG");
  // The upload comes first because the message carries only the id it returns.
  const QString imageId = await(peer.device->uploadImage("d1", png), 60000);
  const QString imageMessage =
      sendFrom("peer", "d1", {{"imageId", imageId}, {"body", "[图片]"}}).value("id").toString();

  // The file: picked and sent through the transfer object the peer's chat screen would use.
  QByteArray bytes(1536 * 1024 + 7, Qt::Uninitialized);
  // 37 is odd, so each run of 256 bytes holds every value once, and `i / 1024` shifts the pattern
  // by one per KiB: byte 0 is 0, byte 1024 is 1. A chunk lost, repeated or swapped with its
  // neighbour therefore changes the content.
  for (qsizetype i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 37 + i / 1024) & 0xff);
  const QString source = desktopDir.path() + "/report.bin";
  {
    // The block closes the file, which flushes it to disk before the picker and the upload use it.
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }
  dialogs->open = platform::PickedFile{source, "report.bin", "application/octet-stream"};
  const auto picked = await(ChatFilePicker::pick());
  ASSERT_TRUE(picked.has_value());
  auto device = peer.device;
  ChatFileTransfer sending(
      peer.backend, [] { return true; },
      [device](QString chatId, QJsonObject file, ChatFileTransfer::Progress progress) {
        return device->uploadFile(chatId, file, progress);
      });
  const QJsonObject uploaded = await(sending.upload("d1", QJsonObject::fromVariantMap(*picked)), 60000);
  EXPECT_EQ(sending.done(), sending.total());
  const QString fileMessage =
      sendFrom("peer", "d1", {{"fileId", uploaded.value("id")}, {"body", "[文件] report.bin"}}).value("id").toString();

  ASSERT_TRUE(refreshUntil([&] { return readable(imageMessage) && readable(fileMessage); }));
  auto* photo = screen->rowOf(imageMessage)->findChild<RemotePhoto*>("message-image");
  ASSERT_NE(photo, nullptr);
  // Any settled state ends the wait, so an image that fails to open is reported by the next check
  // instead of by the 30-second limit.
  ASSERT_TRUE(waitUntil(
      [&] { return photo->shown() != RemotePhoto::Shown::pending && photo->shown() != RemotePhoto::Shown::nothing; },
      30000));
  EXPECT_EQ(photo->shown(), RemotePhoto::Shown::image);
  screen->list()->scrollToKey(fileMessage);
  settle();
  picture("conversation-relay-image-file");

  const QJsonObject file = shown(fileMessage)->value("file").toObject();
  EXPECT_EQ(file.value("name"), QJsonValue("report.bin"));
  auto* card = screen->rowOf(fileMessage)->findChild<ChatFileCard*>();
  ASSERT_NE(card, nullptr);
  const QString saved = desktopDir.path() + "/saved-report.bin";
  // The answer must be in place before the click, which opens the save dialog.
  dialogs->save = saved;
  card->button()->click();
  // The toast marks the end of the save; only after it is the copy complete enough to compare.
  ASSERT_TRUE(waitUntil([&] { return toastText() == "文件已保存到你选择的位置"; }, 60000)) << toastText().toStdString();
  EXPECT_EQ(screen->transfer(), nullptr) << "the transfer row goes when it ends";
  QFile copy(saved);
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  // Compared inside `EXPECT_TRUE` so that a mismatch does not print two 1.5 MB arrays.
  EXPECT_TRUE(copy.readAll() == bytes);
  EXPECT_FALSE(serverSaw(bytes.mid(4096, 64))) << "the server only ever held sealed bytes";
  expectNoRefusals();
}

}  // namespace
}  // namespace veko::test
