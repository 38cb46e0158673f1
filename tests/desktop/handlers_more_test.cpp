// Recovery codes and backups through the real privacy helper, and the wallpaper store.
#include <gtest/gtest.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include "app/core/backend/api.h"
#include "app/desktop/services.h"
#include "app/platform/method_channel.h"
#include "tests/desktop/desktop_test_support.h"
#include "tests/support/hostile_pictures.h"
#include "tests/support/paths/build_paths.h"

using namespace veko;
using veko::test::apiMessage;
using veko::test::run;

namespace {

// One flat colour compresses to very little, so even the 10,000 by 4,001 picture stays far below
// the 12 MiB limit on bytes and is refused for its dimensions instead.
QByteArray png(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// Calls the service methods directly, without a channel or a host messenger. The privacy runtime
// is set after initialize, which by itself points it at a folder beside the test program.
class MoreHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    auto [made, failure] = run(DesktopServices::initialize());
    ASSERT_TRUE(made) << "initialize failed";
    services = *made;
    services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
  }
  QTemporaryDir dir;
  std::shared_ptr<DesktopServices> services;
};

TEST_F(MoreHandlers, RecoveryCodesAreFreshUrlSafeAndOpenTheirBackups) {
  // 43 characters are what 32 bytes give in URL-safe base64 without padding: 256 bits at 6 per
  // character make 42.7, rounded up.
  const QRegularExpression shape("^[A-Za-z0-9_-]{43}$");
  QSet<QString> seen;
  for (int i = 0; i < 32; ++i) {
    const auto [code, failure] = run(services->security("newRecoveryCode", {}));
    ASSERT_TRUE(code);
    EXPECT_TRUE(shape.match(code->toString()).hasMatch()) << code->toString().toStdString();
    seen.insert(code->toString());
  }
  EXPECT_EQ(seen.size(), 32);

  const QString code = run(services->security("newRecoveryCode", {})).first->toString();
  // The explicit length is needed because the value holds a zero byte, where a plain C string
  // would end: 7 + 1 + 1 + 5 = 14 bytes. It shows that backups carry arbitrary bytes, not just
  // text.
  const QByteArray value("backup \x00\xff body", 14);
  const QVariantMap args{{"code", code}, {"context", "user-1"}, {"value", value}};
  const auto [sealed, sealFailure] = run(services->security("backupSeal", args));
  ASSERT_TRUE(sealed) << apiMessage(sealFailure).toStdString();
  // Checks the type itself, since toByteArray would also convert a string and hide a wrong one.
  ASSERT_EQ(sealed->typeId(), QMetaType::QByteArray);
  EXPECT_NE(sealed->toByteArray(), value);
  QVariantMap openArgs = args;
  openArgs.insert("value", *sealed);
  const auto [opened, openFailure] = run(services->security("backupOpen", openArgs));
  ASSERT_TRUE(opened) << apiMessage(openFailure).toStdString();
  EXPECT_EQ(opened->toByteArray(), value);

  // The code and the sealed bytes stay the same and only the context differs, so the refusal shows
  // that a backup is bound to the context it was sealed with.
  openArgs.insert("context", "user-2");
  EXPECT_EQ(apiMessage(run(services->security("backupOpen", openArgs)).second),
            "文件或恢复凭据验证未通过，原数据已保留");
  // Arguments of the wrong shape, here text for bytes and no context, fail with a
  // ChannelTypeError. The exception is caught by type because apiMessage would fold it into its
  // text for other exceptions.
  EXPECT_TRUE([&] {
    try {
      std::rethrow_exception(
          run(services->security("backupSeal", QVariantMap{{"code", code}, {"value", "text"}})).second);
    } catch (const platform::ChannelTypeError&) {
      return true;
    } catch (...) {
    }
    return false;
  }());
}

TEST_F(MoreHandlers, WallpapersAreStoredBoundedAndReadBack) {
  // The longer side is limited to 2560 and the ratio kept: 800 by 3000 becomes 800 * 2560 / 3000 =
  // 682.7, rounded to 683, by 2560. A picture within the limit keeps its size and is not enlarged.
  const struct {
    int width, height, storedWidth, storedHeight;
  } cases[] = {{5000, 2500, 2560, 1280}, {1000, 800, 1000, 800}, {800, 3000, 683, 2560}};
  for (const auto& c : cases) {
    const auto [written, failure] = run(services->wallpaper("write", QVariantMap{{"bytes", png(c.width, c.height)}}));
    ASSERT_TRUE(written) << apiMessage(failure).toStdString();
    const QVariantMap reply = written->toMap();
    const QString id = reply.value("id").toString();
    EXPECT_TRUE(QRegularExpression("^[a-f0-9]{32}$").match(id).hasMatch());
    QImage stored;
    ASSERT_TRUE(stored.loadFromData(reply.value("bytes").toByteArray(), "PNG"));
    EXPECT_EQ(stored.size(), QSize(c.storedWidth, c.storedHeight)) << c.width << "x" << c.height;
    const auto [read, readFailure] = run(services->wallpaper("read", QVariantMap{{"id", id}}));
    ASSERT_TRUE(read) << apiMessage(readFailure).toStdString();
    // A later read must return exactly the bytes that the write replied with, not a picture
    // encoded anew.
    EXPECT_EQ(read->toByteArray(), reply.value("bytes").toByteArray());
  }
  const QDir folder(services->dataDirectory() + "/backgrounds");
  EXPECT_EQ(folder.entryList({"*.png"}, QDir::Files).size(), 3);
  // No partial file may remain once a write has finished.
  EXPECT_TRUE(folder.entryList({"*.part"}, QDir::Files).isEmpty());

  // A file is named by its id plus ".png", so cutting four characters gives a valid id from which
  // the refused ones are made.
  const QString id = folder.entryList({"*.png"}, QDir::Files).first().chopped(4);
  // The id with a line feed matters because "$" in a regular expression also matches just before a
  // final line feed. 12 MiB is 12,582,912 bytes, so that case is one byte over.
  const struct {
    const char* name;
    QString method;
    QVariantMap args;
    QString expected;
  } refusals[] = {
      {"upper-case id", "read", {{"id", id.toUpper()}}, "背景图片标识无效"},
      {"missing id", "read", {}, "背景图片标识无效"},
      {"trailing line feed", "read", {{"id", id + "\n"}}, "背景图片标识无效"},
      {"empty", "write", {{"bytes", QByteArray()}}, "请选择 12 MB 以内的图片"},
      {"text", "write", {{"bytes", "png"}}, "请选择 12 MB 以内的图片"},
      {"over 12 MiB", "write", {{"bytes", QByteArray(12'582'913, 'x')}}, "请选择 12 MB 以内的图片"},
      {"not a picture", "write", {{"bytes", QByteArray("not a picture")}}, "背景图片转换未完成，原背景已保留"},
      {"too many pixels", "write", {{"bytes", png(10'000, 4'001)}}, "图片尺寸过大，请选择较小的图片"},
      {"other method", "delete", {{"id", id}}, "不支持的背景操作"},
  };
  for (const auto& r : refusals) {
    // If a call succeeds, apiMessage returns its "<no failure>" note, which matches no expected
    // text, so a missing refusal fails here too.
    EXPECT_EQ(apiMessage(run(services->wallpaper(r.method, r.args)).second), r.expected) << r.name;
  }
  // The count is unchanged: no refused write left a picture behind, and the refused delete removed
  // none.
  EXPECT_EQ(folder.entryList({"*.png"}, QDir::Files).size(), 3);
}

TEST_F(MoreHandlers, ImagesRefuseEmptyOrOverFiveMebibytesBeforeAnyDialog) {
  // 5 MiB is 5,242,880 bytes, so the second input is one byte over. Even the unknown method
  // "other" gets the size message, so the size is checked before the method.
  for (const QByteArray& bytes : {QByteArray(), QByteArray(5'242'881, '\x89')}) {
    for (const char* method : {"save", "share", "other"}) {
      EXPECT_EQ(apiMessage(run(services->images(method, bytes)).second), "图片最大 5MB") << method;
    }
  }
  // Small enough to pass the size check, but not decodable, hence the other message.
  EXPECT_EQ(apiMessage(run(services->images("share", QByteArray("no picture"))).second), "图片读取失败");
}

// The viewer copies someone else's picture: an SVG that draws a file of this computer, a JPEG of thousands
// of empty scans, or a few bytes declaring 24 million pixels of one colour (which the WebP, GIF and PNG
// readers would produce whole), padded where no reader looks or not, is no picture to copy.
TEST_F(MoreHandlers, SharingReadsOnlyRasterPicturesOfBoundedWork) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QImage red(64, 64, QImage::Format_RGB32);
  red.fill(Qt::red);
  // The file has to exist, or the SVG could be refused merely because the picture it points to is
  // missing.
  ASSERT_TRUE(red.save(dir.filePath("secret.png")));
  for (const QByteArray& bytes :
       {veko::test::svgDrawing(dir.filePath("secret.png")), veko::test::jpegWithScans({512, 512}, 2000),
        veko::test::webpOfOneColour({6000, 4000}), veko::test::gifWithFrame({6000, 4000}, {6000, 4000})}) {
    // The expected text is the one for unreadable pictures, not the 5MB one, so these inputs pass
    // the size check and are refused for their content. The first eight bytes in hex tell which
    // input failed.
    EXPECT_EQ(apiMessage(run(services->images("share", bytes)).second), "图片读取失败") << bytes.left(8).toHex().data();
  }
  for (const veko::test::PaddedPicture& padded : veko::test::paddedPictures())
    EXPECT_EQ(apiMessage(run(services->images("share", padded.bytes)).second), "图片读取失败") << padded.name;
}

}  // namespace
