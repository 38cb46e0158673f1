// Image actions through the desktop's own handler (and stand-ins for the codes only a platform gives),
// and photo picking through scripted dialogs and the loopback server.
#include "app/core/services/image_actions.h"
#include "app/core/base/platform_channel.h"
#include "app/core/session/photo_upload.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "app/platform/method_channel.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

namespace veko::test {
namespace {

// Eight signature bytes padded with 'x' to the wanted size. A size under eight cuts the signature
// short, and png(0) is empty, so callers can ask for boundary sizes exactly.
QByteArray png(qsizetype size) {
  QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'x');
  return bytes.left(size);
}

// The code and message an image action failed with; "ok" when it did not fail.
std::pair<QString, QString> outcome(QCoro::Task<void> task) {
  // Only ImageActionsException is turned into a result; anything else thrown by the task escapes
  // and fails the test.
  try {
    await(task);
  } catch (const ImageActionsException& e) {
    return {e.code(), e.message()};
  }
  return {"ok", ""};
}

TEST(ImageActionsTest, SizesAndKindsAreCheckedBeforeAnythingIsSent) {
  int calls = 0;
  VekoPlatformChannel::handlers().insert(ImageActions::kChannel, [&](QString, QVariant) -> QCoro::Task<QVariant> {
    ++calls;
    co_return QVariant();
  });
  // The explicit length matters: the literal holds NUL bytes, and without it the array would end
  // after "RIFF". 4 + 4 + 4 + 4 = 16 bytes.
  QByteArray webp("RIFF\0\0\0\0WEBPVP8 ", 16);
  QByteArray riffOther("RIFF\0\0\0\0WAVEfmt ", 16);
  struct Case {
    const char* name;
    QByteArray bytes;
    QString code;
  };
  // The limit is inclusive: 5 * 1024 * 1024 = 5,242,880 bytes pass and 5,242,881 do not. The last
  // row is one byte short of the full PNG signature.
  const QList<Case> cases = {
      {"empty", QByteArray(), "empty"},
      {"5 MiB PNG", png(5'242'880), "ok"},
      {"one byte more", png(5'242'881), "too_large"},
      {"JPEG", QByteArray("\xFF\xD8\xFF\xE0", 4), "ok"},
      {"WebP", webp, "ok"},
      {"RIFF without WEBP", riffOther, "invalid_image"},
      {"GIF", QByteArray("GIF89a\x01\x00\x01\x00", 10), "invalid_image"},
      {"7-byte PNG prefix", QByteArray("\x89PNG\r\n\x1a", 7), "invalid_image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = calls;
    EXPECT_EQ(outcome(ImageActions::share(c.bytes)).first, c.code);
    // The counter runs on across the cases, so the difference is compared: one call for an
    // accepted image, none for a refused one.
    EXPECT_EQ(calls - before, c.code == "ok" ? 1 : 0);
  }
  EXPECT_EQ(outcome(ImageActions::share(QByteArray())).second, "图片内容为空");
  EXPECT_EQ(outcome(ImageActions::share(png(5'242'881))).second, "图片超过 5MB");
  // The handler holds a reference to the local counter, so it must be gone before this test
  // returns.
  VekoPlatformChannel::handlers().remove(ImageActions::kChannel);
}

TEST(ImageActionsTest, PlatformCodesBecomeTheirTexts) {
  QString code;
  VekoPlatformChannel::handlers().insert(ImageActions::kChannel, [&](QString, QVariant) -> QCoro::Task<QVariant> {
    throw platform::PlatformError(code, "platform words");
    // Never reached, but it makes the lambda a coroutine, so the error surfaces when the task is
    // awaited and not at the call itself.
    co_return QVariant();
  });
  const QList<std::tuple<QString, QString, QString>> cases = {
      {"busy", "busy", "正在等待上一次保存完成"},
      {"closed", "closed", "操作已取消"},
      {"save_failed", "save_failed", "无法保存图片，请重试"},
      {"no_such_code", "unknown", "图片操作失败，请重试"},
  };
  for (const auto& [given, expected, text] : cases) {
    SCOPED_TRACE(given.toStdString());
    // The handler captured this variable by reference and throws whatever it holds at the time of
    // the call.
    code = given;
    // save() yields a bool while outcome() takes a task without a value, so a small coroutine
    // drops the result. It captures nothing, so it can outlive the temporary lambda.
    const auto [gotCode, gotText] = outcome([]() -> QCoro::Task<void> { co_await ImageActions::save(png(100)); }());
    EXPECT_EQ(gotCode, expected);
    EXPECT_EQ(gotText, text);
  }
  VekoPlatformChannel::handlers().remove(ImageActions::kChannel);

  // Nobody answers at all.
  platform::MethodChannel::setDefaultMessenger(nullptr);
  EXPECT_EQ(outcome([]() -> QCoro::Task<void> { co_await ImageActions::save(png(100)); }()),
            std::make_pair(QString("unavailable"), QString("当前版本暂不支持保存图片")));
  EXPECT_EQ(outcome(ImageActions::share(png(100))),
            std::make_pair(QString("unavailable"), QString("当前版本暂不支持分享图片")));
}

TEST(ImageActionsTest, SaveWritesThroughTheDesktopDialogOrNotAtAllWhenCancelled) {
  QTemporaryDir dir;
  // Set before the services start and unset at the end, because the environment is shared by the
  // whole process.
  qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
  std::shared_ptr<DesktopServices> services = await(DesktopServices::initialize());
  auto dialogs = std::make_shared<ScriptedDialogs>();
  services->setFileDialogs(dialogs);

  const QByteArray jpeg = QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(60, 'j');
  dialogs->saves << dir.filePath("saved.jpg");
  EXPECT_TRUE(await(ImageActions::save(jpeg)));
  QFile saved(dir.filePath("saved.jpg"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), jpeg);
  ASSERT_EQ(dialogs->suggested.size(), 1);
  // save() is handed only bytes, so the suggested name has to come from the app.
  EXPECT_TRUE(dialogs->suggested[0].startsWith("VEKO-") && dialogs->suggested[0].endsWith(".jpg"));

  // The single scripted path was used up by the first save, so this dialog has no answer. The
  // suggestion count still rises to 2: the dialog was asked.
  EXPECT_FALSE(await(ImageActions::save(png(64))));  // cancelled
  EXPECT_EQ(dialogs->suggested.size(), 2);
  qunsetenv("VEKO_DESKTOP_DATA_DIR");
}

class PickPhotoTest : public SessionTest {
 protected:
  QString file(const QString& name, qsizetype size) {
    QFile f(dir.filePath(name));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(png(size));
    return f.fileName();
  }
  // Queues one answer for the next open dialog, so it has to run before the pick it is meant for.
  void pick(const QString& path) { dialogs->opens << platform::PickedFile{path, QFileInfo(path).fileName(), {}}; }
  QString refusal(QCoro::Task<std::optional<QString>> task) {
    try {
      await(task);
    } catch (const ApiException& e) {
      EXPECT_EQ(e.status(), 0);
      return e.message();
    }
    return "<none>";
  }

  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

TEST_F(PickPhotoTest, BytesAreBoundedAndACancelIsQuiet) {
  // Nothing is queued yet, which stands for a cancel: an empty optional, no exception.
  EXPECT_FALSE(await(pickPhotoBytes(dialogs)).has_value());
  pick(file("max.png", 5'242'880));
  EXPECT_EQ(await(pickPhotoBytes(dialogs))->size(), 5'242'880);
  pick(file("big.png", 5'242'881));
  try {
    await(pickPhotoBytes(dialogs));
    // Without this, a pick that wrongly succeeds would skip the catch block and pass unnoticed.
    ADD_FAILURE() << "a file over 5 MiB was taken";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), "请选择小于5MB的图片");
  }
  pick(file("empty.png", 0));
  try {
    await(pickPhotoBytes(dialogs));
    ADD_FAILURE() << "an empty file was taken";
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), "图片为空或超过5MB，请重新选择");
  }
}

TEST_F(PickPhotoTest, UploadsForTheAccountThatPickedOnly) {
  signIn("u1", "tok-1");
  server.route("POST", "/uploads", TestResponse::json({{"imageId", "img-1"}}));
  pick(file("a.png", 100));
  EXPECT_EQ(await(pickPhoto(*session, dialogs)), QString("img-1"));
  const auto sent = server.last("POST", "/uploads");
  ASSERT_TRUE(sent);
  EXPECT_EQ(QByteArray::fromBase64(sent->json().value("base64").toString().toLatin1()), png(100));
  EXPECT_EQ(sent->header("authorization"), "Bearer tok-1");

  // An account switch while the upload is on its way.
  server.route("POST", "/uploads", TestResponse::held());
  pick(file("b.png", 100));
  auto picking = pickPhoto(*session, dialogs);
  // The count includes the first upload, so 2 means b.png has reached the server. Only then does
  // the account change, which puts the switch in the middle of the upload.
  ASSERT_TRUE(server.waitForRequest("POST", "/uploads", 2));
  signIn("u2", "tok-2");
  // The server reports success, yet the image id must not be handed to u2, who did not pick the
  // photo.
  server.answerHeld("/uploads", TestResponse::json({{"imageId", "img-2"}}));
  EXPECT_EQ(refusal(std::move(picking)), "账号已切换，请重新选择图片");

  // An account switch while the dialog is up: nothing is sent.
  pick(file("c.png", 100));
  dialogs->whileOpen = [this] { signIn("u3", "tok-3"); };
  EXPECT_EQ(refusal(pickPhoto(*session, dialogs)), "账号已切换，请重新选择图片");
  // Still the uploads of a.png and b.png; c.png was never sent.
  EXPECT_EQ(server.count("POST", "/uploads"), 2);

  // The demo never uploads.
  SessionProbe::demo(*session) = true;
  // A photo is queued so that the refusal cannot be mistaken for a cancelled dialog.
  pick(file("c.png", 100));
  EXPECT_EQ(refusal(pickPhoto(*session, dialogs)), "图片分享需要登录并连接服务；离线演示支持文字体验。");
  EXPECT_EQ(server.count("POST", "/uploads"), 2);
}

}  // namespace
}  // namespace veko::test
