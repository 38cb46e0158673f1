// The chat screen's file transfers: plain server files in checked ranges, encrypted ones through the
// encryption client, cancellation, the picker and the discard of unsent uploads.
#include "app/core/store/chat_files.h"
#include "app/core/base/platform_channel.h"
#include "app/core/crypto/private_attachments.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "tests/crypto/chat_fixture.h"
#include "tests/support/scripted_dialogs.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

// Fills the buffer with bytes computed from their offset, so a lost, repeated or swapped range
// shows up when files are compared. i * 7 alone repeats every 256 bytes and would look the same at
// every 1 MiB boundary; the i / 1000 term shifts it: offset 0 holds 0, offset 1048576 holds 1048 &
// 0xff = 24.
QByteArray pattern(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 1000) & 0xff);
  return bytes;
}

// Serves a plain file in ranges the way the server does; `total` may lie about the size.
TestResponse rangeOf(const TestRequest& request, const QByteArray& file, qint64 total) {
  // Only one closed range matches. A missing header or an open one such as "bytes=5-" gets 416, so
  // a download that stops asking for exact ranges fails here.
  static const QRegularExpression range(QRegularExpression::anchoredPattern("bytes=(\\d+)-(\\d+)"));
  const auto match = range.match(QString::fromLatin1(request.header("range")));
  if (!match.hasMatch()) return TestResponse::raw(416, "");
  const qint64 start = match.captured(1).toLongLong();
  const qint64 end = match.captured(2).toLongLong();
  // Both ends of an HTTP range are inclusive, hence the + 1: bytes=0-99 is 100 bytes. mid() stops
  // at the end of the file, while the header below still repeats the requested end.
  TestResponse response = TestResponse::raw(206, file.mid(start, end - start + 1), "application/octet-stream");
  response.headers.append(
      {QByteArray("Content-Range"), QStringLiteral("bytes %1-%2/%3").arg(start).arg(end).arg(total).toLatin1()});
  return response;
}

// Drives ChatFileTransfer with scripted dialogs, against a plain backend logged in as alice or the
// encryption clients of the base fixture. Targets and source files live in one temporary directory
// per test.
class ChatFilesTest : public ChatTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Has to be set before initialize(), which starts the services that are to keep their data
    // under the temporary directory.
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    services = await(DesktopServices::initialize());
    services->setFileDialogs(dialogs);
    services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
    backend = std::make_shared<RemoteBackend>(server.url(), tokens.value("alice"));
  }

  // Without arguments both encrypted callbacks stay empty, which leaves only plain downloads
  // working. The lambda holds this and reads alive at each call, so a transfer must not outlive
  // the fixture.
  std::unique_ptr<ChatFileTransfer> transfer(ChatFileTransfer::Upload up = {}, ChatFileTransfer::Download down = {}) {
    return std::make_unique<ChatFileTransfer>(
        backend, [this] { return alive; }, up, down);
  }
  // Looks only at the top level of dir, where the tests put their save targets; a part file in a
  // subfolder would go unnoticed.
  QStringList leftovers() const { return QDir(dir.path()).entryList({"*.veko-part-*"}, QDir::Files); }
  // The marker keeps a file that cannot be opened from comparing equal to an empty one.
  static QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }

  // Declared first and so destroyed last: the directory is removed after the fixture has let go of
  // services and backend.
  QTemporaryDir dir;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<DesktopServices> services;
  std::shared_ptr<RemoteBackend> backend;
  bool alive = true;
};

TEST_F(ChatFilesTest, PlainFilesArriveInCheckedRanges) {
  // The 300 bytes past 2 MiB leave a short last range when the file is fetched in 1 MiB steps.
  const QByteArray file = pattern(2 * 1048576 + 300);
  struct Case {
    const char* name;
    qint64 size;         // the record's size
    qint64 servedTotal;  // what the server's content-range names
    bool ranged206;
    QString text;  // empty: saved
  };
  // The last size is 2^30 + 1, a single byte over the limit. "ranged 200" sends the complete,
  // correct file and must still fail, because the status is not 206.
  const QList<Case> cases{
      {"whole file", file.size(), file.size(), true, ""},
      {"other total", file.size(), file.size() + 1, true, ChatFileTransfer::kIncompleteText},
      {"ranged 200", file.size(), file.size(), false, ChatFileTransfer::kNoRangesText},
      {"size 0", 0, 0, true, ChatFileTransfer::kSizeText},
      {"size past 1 GiB", 1073741825, 1073741825, true, ChatFileTransfer::kSizeText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/files/f1/content", [&](const TestRequest& request) {
      if (!c.ranged206) return TestResponse::raw(200, file, "application/octet-stream");
      return rangeOf(request, file, c.servedTotal);
    });
    const QString saved = dir.path() + "/" + c.name + ".bin";
    dialogs->saves << saved;
    auto t = transfer();
    const QJsonObject record{
        {"id", "f1"}, {"name", "plain.bin"}, {"mime", "application/octet-stream"}, {"size", double(c.size)}};
    // One block checks both outcomes: a refusal case that returns normally trips over its
    // non-empty text, and a "whole file" case that throws has its message compared with an empty
    // one.
    try {
      EXPECT_TRUE(await(t->download(record), 60000));
      EXPECT_TRUE(c.text.isEmpty());
      EXPECT_TRUE(read(saved) == file);
      EXPECT_EQ(t->done(), file.size());
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), c.text);
      EXPECT_FALSE(QFile::exists(saved));
    }
    EXPECT_TRUE(leftovers().isEmpty());
  }
  // Ids come from peers: a dot segment or an empty id never becomes a request, and the target is discarded.
  for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
    SCOPED_TRACE(id.toStdString());
    const QString saved = dir.path() + "/dot.bin";
    dialogs->saves << saved;
    try {
      await(transfer()->download(QJsonObject{{"id", id}, {"name", "x"}, {"size", 5}}));
      ADD_FAILURE() << "a dot id was downloaded";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), ChatFileTransfer::kIdText);
    }
    EXPECT_FALSE(QFile::exists(saved));
    EXPECT_TRUE(leftovers().isEmpty());
  }
  // A dismissed save dialog asks the server nothing.
  const int before = server.count("GET", "/files/f1/content");
  EXPECT_FALSE(await(transfer()->download(QJsonObject{{"id", "f1"}, {"name", "x"}, {"size", 5}})));
  // The cases above already requested this path, so the count is compared with the earlier one,
  // not with zero.
  EXPECT_EQ(server.count("GET", "/files/f1/content"), before);
}

TEST_F(ChatFilesTest, ATargetThatCannotTakeItsNameFailsAndLeavesNoPartFile) {
  const QByteArray file = pattern(3000);
  server.route("GET", "/files/f1/content",
               [&](const TestRequest& request) { return rangeOf(request, file, file.size()); });
  // The chosen name is taken by a folder by the time the file is complete: the rename cannot happen.
  const QString taken = dir.path() + "/taken";
  // The subfolder keeps the target from being an empty directory and lets the last check show that
  // its content survived.
  ASSERT_TRUE(QDir().mkpath(taken + "/inside"));
  dialogs->saves << taken;
  auto t = transfer();
  const QJsonObject record{{"id", "f1"}, {"name", "taken"}, {"mime", "application/octet-stream"}, {"size", 3000}};
  bool failed = false;
  try {
    await(t->download(record), 60000);
  } catch (const std::exception&) {
    // Any exception will do; what matters is that download() does not return as if the file were
    // saved.
    failed = true;
  }
  EXPECT_TRUE(failed) << "a file that was never saved was reported saved";
  EXPECT_TRUE(leftovers().isEmpty());
  EXPECT_TRUE(QFileInfo(taken + "/inside").isDir());
}

TEST_F(ChatFilesTest, EncryptedFilesGoThroughTheClientAndCancelAtTheNextChunk) {
  addDevice("A1", "alice");
  addDevice("B1", "bob");
  relay.addChat("d1", {"alice", "bob"});
  auto alice = devices["A1"].client;
  const ChatFileTransfer::Upload up = [alice](QString chatId, QJsonObject picked, ChatFileTransfer::Progress p) {
    return alice->uploadFile(chatId, picked, p);
  };
  const QByteArray bytes = pattern(3 * 1048576);
  QFile source(dir.path() + "/source.bin");
  ASSERT_TRUE(source.open(QIODevice::WriteOnly));
  source.write(bytes);
  // Closing flushes QFile's buffer, so the upload reads all 3 MiB.
  source.close();

  // Cancelled while the first chunk travels: the upload fails when that chunk reports, and stays pending.
  dialogs->opens << platform::PickedFile{source.fileName(), "source.bin", "application/octet-stream"};
  auto cancelled = transfer(up);
  // Cancels on the first change that reports uploading. The cancelled() check keeps later changes
  // from calling cancel() again.
  QObject::connect(cancelled.get(), &ChatFileTransfer::changed, [&] {
    if (cancelled->status() == ChatFileTransfer::kUploadingText && !cancelled->cancelled()) cancelled->cancel();
  });
  const auto picked = await(ChatFilePicker::pick());
  ASSERT_TRUE(picked);
  expectRefusal([&] { await(cancelled->upload("d1", QJsonObject::fromVariantMap(*picked)), 60000); },
                ChatFileTransfer::kCancelledText);
  EXPECT_EQ(await(alice->draft("d1"))->value("uploadPending"), QJsonValue(true));
  // Only the chat id is passed: the upload continues from what the draft recorded, with no new
  // pick.
  const QJsonObject resumed = await(alice->resumeUpload("d1"), 60000);
  const QJsonObject file = resumed.value("file").toObject();

  // The peer saves it through its own client.
  await(alice->send("d1",
                    QJsonObject{{"clientId", resumed.value("clientId")}, {"body", ""}, {"fileId", file.value("id")}}));
  auto bob = devices["B1"].client;
  await(bob->sync());
  const ChatFileTransfer::Download down = [bob](QJsonObject f, QString target, ChatFileTransfer::Progress p) {
    return bob->saveFile(f, target, p);
  };
  dialogs->saves << dir.path() + "/copy.bin";
  auto downloading = transfer({}, down);
  EXPECT_TRUE(await(downloading->download(file), 60000));
  EXPECT_TRUE(read(dir.path() + "/copy.bin") == bytes);
  // Progress of an encrypted download is counted in ciphertext bytes, so the total is the record's
  // cipherSize, not the 3145728 bytes saved.
  EXPECT_EQ(downloading->total(), file.value("cipherSize").toInteger());

  // Without the encrypted callbacks neither direction starts.
  expectRefusal([&] { await(transfer()->upload("d1", QJsonObject())); }, ChatFileTransfer::kUploadNotReadyText);
  dialogs->saves << dir.path() + "/none.bin";
  // The transfer does have a backend here, yet an encrypted record must not fall back to the plain
  // download.
  expectRefusal([&] { await(transfer()->download(file)); }, ChatFileTransfer::kDownloadNotReadyText);
  EXPECT_FALSE(QFile::exists(dir.path() + "/none.bin"));
}

TEST_F(ChatFilesTest, DiscardRetriesOnlyWhileTheServerAnswersConflict) {
  struct Case {
    int status;
    int deletes;
  };
  // 409 is tried three times and then given up without an exception; 404 ends after one request,
  // just like success.
  for (const Case& c : QList<Case>{{409, 3}, {404, 1}, {200, 1}}) {
    SCOPED_TRACE(c.status);
    // A path per status, such as /files/o409, keeps the request counts of the cases apart.
    const QString path = QString("/files/o%1").arg(c.status);
    server.route("DELETE", path, TestResponse::json({{"error", "busy"}}, c.status));
    QElapsedTimer elapsed;
    elapsed.start();
    await(discardChatFile(backend, QString("o%1").arg(c.status), "/files"));
    EXPECT_EQ(server.count("DELETE", path), c.deletes);
    // Checks that the repeats are spaced out rather than sent back to back. There is no upper
    // bound, so a slow machine does not fail the test.
    if (c.deletes == 3) {
      EXPECT_GE(elapsed.elapsed(), 950);  // coarse timers may fire a little early
    }
  }
  // An id that would leave the base path is never sent.
  await(discardChatFile(backend, "..", "/files"));
  EXPECT_EQ(server.count("DELETE", "/files/.."), 0);
}

}  // namespace
}  // namespace veko::test
