// The in-process file, image, recovery and wallpaper handlers, with the real privacy helper as a
// child process and stand-in helpers for its failures.
#include <gtest/gtest.h>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/core/backend/api.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "app/platform/method_channel.h"
#include "tests/desktop/desktop_test_support.h"
#include "tests/support/paths/build_paths.h"
#include "tests/support/scripted_dialogs.h"

using namespace veko;
using veko::test::apiMessage;
using veko::test::run;
using veko::test::ScriptedDialogs;

namespace {

// Calls the desktop handlers by method name with an argument map, as a channel caller would, and
// judges them by the reply, the failure and the bytes on disk. The fixture builds the service over
// a temporary folder, and scripted dialogs supply the paths. Picks and creations return handles
// that later calls pass back: read handles feed sealing, write handles take the opened plaintext,
// and cipher handles name files in the transfers folder. Sealing and opening run through a helper
// program, which the failure tests replace with shell scripts.
template <typename E>
bool failsWith(std::exception_ptr failure) {
  // A null pointer means the call succeeded. It must not reach rethrow_exception, which requires a
  // real exception, and false lets the caller's expectation fail.
  if (!failure) return false;
  try {
    // An exception_ptr can only be inspected by rethrowing it. Catching by const reference also
    // accepts types derived from E, and the catch-all turns every other type into false instead of
    // ending the test.
    std::rethrow_exception(failure);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Dialogs that answer from a script: the next picked file or save path, or a cancel.

class Handlers : public ::testing::Test {
 protected:
  // The data directory variable is set before initialize(), so the service works inside this
  // test's folder. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    auto [made, failure] = run(DesktopServices::initialize());
    ASSERT_TRUE(made) << "initialize failed";
    services = *made;
    // The fixture and the service share this object, so a test can queue answers later and read
    // back the names that were suggested.
    services->setFileDialogs(dialogs);
    services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
  }

  QString path(const QString& name) const { return dir.path() + "/" + name; }

  // The assertions leave only this helper, not the test that called it, though the test is still
  // marked failed. The file is closed when f goes out of scope, so the bytes are on disk for the
  // next step.
  void writeFile(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }

  // The marker text keeps a file that cannot be opened apart from one that is empty.
  static QByteArray readFile(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return "<missing>";
    return f.readAll();
  }

  // The first half holds the reply and the second the failure. A reply may itself be a null
  // QVariant, so test the optional for success and the variant for content.
  std::pair<std::optional<QVariant>, std::exception_ptr> files(const QString& method, const QVariantMap& args = {}) {
    return run(services->files(method, args));
  }

  QString cipherFile(const QString& handle) const {
    return services->dataDirectory() + "/transfers/" + handle + ".enc";
  }

  // A stand-in helper: a shell script in a folder of its own.
  QString fakeHelper(const QString& name, const QByteArray& body) {
    // The runtime setting names a folder and the helper's file name is fixed, so each script needs
    // its own folder. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    const QString folder = path(name);
    EXPECT_TRUE(QDir().mkpath(folder));
    writeFile(folder + "/veko-privacy-helper", "#!/bin/sh\n" + body);
    // Without the owner's execute bit the script could not be started, and a case would test a
    // start failure instead of its script.
    QFile::setPermissions(folder + "/veko-privacy-helper", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return folder;
  }

  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  // Declared before services, so it is destroyed after it: the fixture lets go of the service
  // before the folder is deleted.
  QTemporaryDir dir;
  std::shared_ptr<DesktopServices> services;
};

// Without the i / 7 term the bytes would repeat every 256, and swapped 1 MiB chunks would look
// alike. With it they repeat every 1792, which does not divide 1 MiB. Byte 7, for example, is (917
// + 1) & 0xff = 150.
QByteArray pattern(qint64 size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 7) & 0xff);
  return bytes;
}

TEST_F(Handlers, SealedFilesOpenAgainIntoTheChosenFile) {
  // One byte, exactly 1 MiB, one byte more, and 50 MiB: the smallest file, both sides of a chunk
  // edge, and many chunks.
  for (const qint64 size : {qint64(1), qint64(1 << 20), qint64((1 << 20) + 1), qint64(50) << 20}) {
    SCOPED_TRACE(size);
    const QByteArray plain = pattern(size);
    const QString source = path(QStringLiteral("source-%1.bin").arg(size));
    writeFile(source, plain);

    dialogs->opens << platform::PickedFile{source, "source.bin", ""};
    const auto [picked, pickFailure] = files("pickRead");
    ASSERT_TRUE(picked && picked->isValid()) << apiMessage(pickFailure).toStdString();
    const QVariantMap pick = picked->toMap();
    EXPECT_EQ(pick.value("size").toLongLong(), size);
    // The dialog gave an empty type, so the reply falls back to the generic one.
    EXPECT_EQ(pick.value("mime"), QVariant("application/octet-stream"));

    const auto [sealed, sealFailure] =
        files("sealReader", {{"handle", pick.value("handle")}, {"size", pick.value("size")}, {"aad", "chat-1"}});
    ASSERT_TRUE(sealed) << apiMessage(sealFailure).toStdString();
    // The sealed record doubles as the argument map for opening; only the target handle has to be
    // added.
    QVariantMap record = sealed->toMap();
    const QString cache = record.value("handle").toString();
    EXPECT_TRUE(QFileInfo(cipherFile(cache)).isFile());
    EXPECT_EQ(QFileInfo(cipherFile(cache)).size(), record.value("cipherSize").toLongLong());
    // The helper's replies carry "ok" as their own success flag, and it must not reach the caller.
    EXPECT_FALSE(record.contains("ok"));
    // The read handle was used up.
    EXPECT_EQ(apiMessage(files("read", {{"handle", pick.value("handle")}, {"count", 1}}).second), "源文件已关闭");

    const QString chosen = path(QStringLiteral("opened-%1.bin").arg(size));
    dialogs->saves << chosen;
    const auto [target, targetFailure] = files("pickWrite", {{"name", "x.bin"}});
    ASSERT_TRUE(target);
    record.insert("target", target->toMap().value("handle"));
    const auto [opened, openFailure] = files("decryptToWriter", record);
    ASSERT_FALSE(openFailure) << apiMessage(openFailure).toStdString();
    // Compared inside EXPECT_TRUE so that a mismatch does not print up to 50 MiB of bytes.
    EXPECT_TRUE(readFile(chosen) == plain);
    // Part files would stand beside the chosen file, so an empty list shows that the commit left
    // none behind.
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.veko-part-*"}).isEmpty());
    EXPECT_EQ(readFile(source), plain);
    // Opening leaves the cipher file in place; it is closeCipher that deletes it.
    ASSERT_FALSE(files("closeCipher", {{"handle", cache}}).second);
    EXPECT_FALSE(QFileInfo::exists(cipherFile(cache)));
    QFile::remove(source);
    QFile::remove(chosen);
  }
}

TEST_F(Handlers, SealedBytesOpenAsAnImageAndTheWrongAadIsRefused) {
  const QByteArray image = pattern(70'000);
  const auto [sealed, failure] = files("sealBytes", {{"bytes", image}, {"size", image.size()}, {"aad", "a"}});
  ASSERT_TRUE(sealed) << apiMessage(failure).toStdString();
  QVariantMap record = sealed->toMap();
  const auto [opened, openFailure] = files("decryptImage", record);
  ASSERT_TRUE(opened) << apiMessage(openFailure).toStdString();
  EXPECT_TRUE(opened->toByteArray() == image);

  // Only the aad differs from the call that just succeeded, so the refusal can come from nothing
  // else.
  record.insert("aad", "b");
  EXPECT_EQ(apiMessage(files("decryptImage", record).second), "文件或恢复凭据验证未通过，原数据已保留");
}

TEST_F(Handlers, PickedFilesOutsideOneByteToOneGibibyteAreRefused) {
  // The bounds are inclusive: 1,073,741,824 bytes pass and one more is refused. The empty file
  // gets the same message as the one that is too large.
  const struct {
    const char* name;
    qint64 size;
    bool accepted;
  } cases[] = {{"empty", 0, false}, {"one GiB", 1ll << 30, true}, {"one GiB + 1", (1ll << 30) + 1, false}};
  for (const auto& c : cases) {
    const QString file = path(c.name);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.resize(c.size));  // sparse
    f.close();
    dialogs->opens << platform::PickedFile{file, c.name, "text/plain"};
    const auto [picked, failure] = files("pickRead");
    if (c.accepted) {
      ASSERT_TRUE(picked) << c.name;
      EXPECT_EQ(picked->toMap().value("mime"), QVariant("text/plain"));
      EXPECT_EQ(picked->toMap().value("name"), QVariant(c.name));
    } else {
      EXPECT_EQ(apiMessage(failure), "文件最大 1GB") << c.name;
    }
    QFile::remove(file);
  }
  // Cancelled dialogs give null.
  const auto [cancelled, failure] = files("pickRead");
  // A cancel is a successful call with a null reply, not a failure, so the optional is set and the
  // variant inside it is null.
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->isNull());
}

TEST_F(Handlers, WriteTargetsCommitOnlyWhenClosedAndDiscardLeavesTheOldFile) {
  dialogs->saves << path("out.txt");
  // The name holds both kinds of separator, and only the part after the last of either is offered:
  // "c.txt".
  const auto [made, failure] = files("pickWrite", {{"name", "a/b\\c.txt"}});
  ASSERT_TRUE(made);
  EXPECT_EQ(dialogs->suggested.last(), "c.txt");
  const QString handle = made->toMap().value("handle").toString();
  EXPECT_TRUE(QDir(dir.path()).entryList({"out.txt*"}).isEmpty());  // nothing on disk yet

  // One byte over the 1 MiB limit. The refusal does not close the target, as the two writes that
  // follow still succeed.
  EXPECT_EQ(apiMessage(files("write", {{"handle", handle}, {"bytes", QByteArray(1'048'577, 'x')}}).second),
            "目标文件已关闭或分块大小无效");
  ASSERT_FALSE(files("write", {{"handle", handle}, {"bytes", QByteArray("one,")}}).second);
  ASSERT_FALSE(files("write", {{"handle", handle}, {"bytes", QByteArray("two")}}).second);
  // Written bytes stay out of the chosen path until closeWrite commits them.
  EXPECT_FALSE(QFileInfo::exists(path("out.txt")));
  ASSERT_FALSE(files("closeWrite", {{"handle", handle}}).second);
  EXPECT_EQ(readFile(path("out.txt")), "one,two");
  EXPECT_EQ(QDir(dir.path()).entryList({"out.txt*"}), QStringList{"out.txt"});
  // The message covers both a closed target and a bad size. One byte is a valid size, so here it
  // means that closing used up the handle.
  EXPECT_EQ(apiMessage(files("write", {{"handle", handle}, {"bytes", QByteArray("x")}}).second),
            "目标文件已关闭或分块大小无效");

  // Discarded: the existing file stays as it was and no part file remains.
  dialogs->saves << path("out.txt");
  const QString second = files("pickWrite").first->toMap().value("handle").toString();
  // Without a name argument the dialog is offered this default.
  EXPECT_EQ(dialogs->suggested.last(), "VEKO-file");
  ASSERT_FALSE(files("write", {{"handle", second}, {"bytes", QByteArray("new")}}).second);
  ASSERT_FALSE(files("closeWrite", {{"handle", second}, {"discard", true}}).second);
  EXPECT_EQ(readFile(path("out.txt")), "one,two");
  EXPECT_EQ(QDir(dir.path()).entryList({"out.txt*"}), QStringList{"out.txt"});
}

TEST_F(Handlers, CipherAppendsContinueTheFileExactly) {
  const QString handle = files("createCipherWriter").first->toMap().value("handle").toString();
  const QString file = cipherFile(handle);
  EXPECT_EQ(QFileInfo(file).size(), 0);
  ASSERT_FALSE(files("appendCipher", {{"handle", handle}, {"offset", 0}, {"bytes", QByteArray("abcd")}}).second);
  // An append must start exactly at the current size, here 4. Offset 3 would overlap, 5 would
  // leave a gap and 0 would overwrite.
  for (const int offset : {3, 5, 0}) {
    EXPECT_EQ(
        apiMessage(files("appendCipher", {{"handle", handle}, {"offset", offset}, {"bytes", QByteArray("x")}}).second),
        "附件分块无效")
        << offset;
  }
  // The offset is right this time, so the refusal comes from the chunk being one byte over 1 MiB.
  EXPECT_EQ(
      apiMessage(
          files("appendCipher", {{"handle", handle}, {"offset", 4}, {"bytes", QByteArray(1'048'577, 'x')}}).second),
      "附件分块无效");
  EXPECT_EQ(readFile(file), "abcd");

  // Past 1 GiB + 2 MiB in total is refused (the file made sparse to stand near the bound).
  {
    QFile f(file);
    // The file is resized behind the service's back and the append below still continues from
    // there, so the offset is checked against the file itself and not a remembered count.
    ASSERT_TRUE(f.resize(1'075'838'976 - 2));
  }
  // Three bytes from two below the bound would end one past it. The two bytes of the next call end
  // exactly on it and are accepted.
  EXPECT_EQ(apiMessage(files("appendCipher",
                             {{"handle", handle}, {"offset", 1'075'838'976ll - 2}, {"bytes", QByteArray("xyz")}})
                           .second),
            "附件分块无效");
  ASSERT_FALSE(
      files("appendCipher", {{"handle", handle}, {"offset", 1'075'838'976ll - 2}, {"bytes", QByteArray("xy")}}).second);
  {
    QFile f(file);
    // Cuts the file back to "abcd" for the reads below.
    ASSERT_TRUE(f.resize(4));
  }

  const auto readAt = [&](QVariantMap args) {
    args.insert("handle", handle);
    return files("readCipher", args);
  };
  EXPECT_EQ(readAt({{"offset", 1}, {"count", 2}}).first->toByteArray(), "bc");
  // Without a count the read runs on to the end of this short file.
  EXPECT_EQ(readAt({{"offset", 1}}).first->toByteArray(), "bcd");
  // An offset equal to the size is valid and reads nothing, which lets a reader find the end.
  // Offset 5, one further, is an error below.
  const auto atEnd = readAt({{"offset", 4}});
  ASSERT_TRUE(atEnd.first);
  EXPECT_TRUE(atEnd.first->toByteArray().isEmpty());
  for (const QVariantMap& bad :
       {QVariantMap{{"offset", 5}}, QVariantMap{{"offset", -1}}, QVariantMap{{"offset", 0}, {"count", 0}},
        QVariantMap{{"offset", 0}, {"count", 1'048'577}}}) {
    EXPECT_EQ(apiMessage(readAt(bad).second), "附件分块无效");
  }
  // A number sent as text is a type error; it is not converted.
  EXPECT_TRUE(failsWith<platform::ChannelTypeError>(readAt({{"offset", "0"}}).second));

  // Retaining does not stack up closes: a single closeCipher afterwards still ends the cache.
  ASSERT_FALSE(files("retainCipher", {{"handle", handle}}).second);
  ASSERT_FALSE(files("closeCipher", {{"handle", handle}}).second);
  EXPECT_EQ(apiMessage(files("openCipher", {{"handle", handle}}).second), "附件缓存已关闭");
  // The handle is well formed but its file is gone, so this surfaces as a file system error
  // instead of a refused chunk.
  EXPECT_TRUE(failsWith<FileSystemError>(
      files("appendCipher", {{"handle", handle}, {"offset", 0}, {"bytes", QByteArray("x")}}).second));
}

TEST_F(Handlers, MalformedHandlesAreRefusedBeforeAnyFileIsTouched) {
  // A file that a path-walking handle would reach if it were used as given.
  writeFile(services->dataDirectory() + "/victim.enc", "keep");
  const QString good = files("createCipherWriter").first->toMap().value("handle").toString();
  // Each value breaks one rule: type, letter case, length or characters. The path value is 9 + 23
  // = 32 characters, so a length check alone would let it through. The trailing newline matters
  // because "$" in a regular expression also matches just before one.
  const QVariant bad[] = {QVariant(),
                          QVariant(42),
                          QVariant(good.toUpper()),
                          QVariant(good.left(31)),
                          QVariant(good + "0"),
                          QVariant(good + "\n"),
                          QVariant("../victim" + good.left(23)),
                          QVariant(QByteArray(good.toLatin1()))};
  for (const QVariant& handle : bad) {
    for (const char* method : {"read", "closeRead", "write", "closeWrite", "sealReader", "appendCipher", "retainCipher",
                               "openCipher", "readCipher", "closeCipher", "decryptImage"}) {
      // The sealReader call lacks its size and aad, yet the expected error is still the handle's,
      // so the handle must be checked before the other arguments.
      const QVariantMap args{{"handle", handle}, {"count", 1}, {"offset", 0}, {"bytes", QByteArray("x")}};
      EXPECT_EQ(apiMessage(files(method, args).second), "文件句柄无效")
          << method << " " << handle.toString().toStdString();
    }
  }
  EXPECT_EQ(readFile(services->dataDirectory() + "/victim.enc"), "keep");
  EXPECT_EQ(QFileInfo(cipherFile(good)).size(), 0);
  // This handle belongs to a cipher file and not to an open read, yet the count is what is
  // reported: the range is checked before the handle is looked up.
  EXPECT_EQ(apiMessage(files("read", {{"handle", good}, {"count", 0}}).second), "分块大小无效");
  EXPECT_EQ(apiMessage(files("read", {{"handle", good}, {"count", 1'048'577}}).second), "分块大小无效");
  EXPECT_TRUE(failsWith<platform::ChannelTypeError>(files("read", {{"handle", good}}).second));
  // The arguments must be a map even for a method that needs none.
  EXPECT_TRUE(failsWith<platform::ChannelTypeError>(run(services->files("createCipherWriter", QVariant("x"))).second));
  EXPECT_TRUE(failsWith<platform::MissingHandlerError>(files("rename").second));
}

TEST_F(Handlers, HelperFailuresComeBackAsClearErrors) {
  const auto sealBytes = [&] { return files("sealBytes", {{"bytes", QByteArray("x")}, {"size", 1}, {"aad", "a"}}); };
  // The scripts first drain their input so that the service can finish sending its request. The
  // sleep uses exec to replace the shell, so stopping the child stops the sleep as well.
  const struct {
    const char* name;
    QByteArray script;
    QString expected;
  } cases[] = {
      {"exit 1", "cat >/dev/null\necho '{\"ok\":false}'\nexit 1\n", "文件或恢复凭据验证未通过，原数据已保留"},
      {"ok false", "cat >/dev/null\necho '{\"ok\":false,\"error\":\"invalid_request\"}'\n",
       "加密组件未完成验证，原数据已保留"},
      {"ok missing", "cat >/dev/null\necho '{\"value\":\"\"}'\n", "加密组件未完成验证，原数据已保留"},
      {"too much", "cat >/dev/null\nhead -c 5000 /dev/zero | tr '\\0' 'a'\n", "文件或恢复凭据验证未通过，原数据已保留"},
      {"hangs", "exec sleep 600\n", "文件加密超时，原文件已保留"},
  };
  for (const auto& c : cases) {
    // The limits are 1.5 seconds and 4000 bytes of reply, so the 600 second sleep and the 5000
    // byte output both go over.
    services->setPrivacyRuntime(fakeHelper(c.name, c.script), std::chrono::milliseconds(1500), 4000);
    const auto [reply, failure] = sealBytes();
    EXPECT_EQ(apiMessage(failure), c.expected) << c.name;
    // Yields the status of an ApiException, or -1 for any other type, so the check for 0 proves
    // both the type and that no HTTP status is claimed.
    const auto e = [&] {
      try {
        std::rethrow_exception(failure);
      } catch (const ApiException& e) {
        return e.status();
      } catch (...) {
        return -1;
      }
    }();
    EXPECT_EQ(e, 0) << c.name;
  }

  // Just inside the reply bound passes; output that is not a JSON object is a format failure.
  services->setPrivacyRuntime(
      fakeHelper(
          "fits",
          "cat >/dev/null\nprintf '{\"ok\":true,\"v\":\"'\nhead -c 100 /dev/zero | tr '\\0' 'a'\nprintf '\"}'\n"),
      std::chrono::seconds(60), 100 + 18);
  // The reply is 16 bytes of opening, 100 letters and 2 of closing: 118, exactly the limit of 100
  // + 18, so the bound is inclusive.
  const auto [fits, fitsFailure] = sealBytes();
  ASSERT_TRUE(fits) << apiMessage(fitsFailure).toStdString();
  EXPECT_EQ(fits->toMap().value("v").toString().size(), 100);
  services->setPrivacyRuntime(fakeHelper("not json", "cat >/dev/null\necho '[1]'\n"));
  // An array is valid JSON but not an object. It comes back as invalid_argument, apart from the
  // ApiException of the cases above.
  EXPECT_TRUE(failsWith<std::invalid_argument>(sealBytes().second));

  // No helper at all: nothing is started.
  services->setPrivacyRuntime(path("nowhere"));
  EXPECT_EQ(apiMessage(sealBytes().second), "加密运行组件缺失，请重新解压完整的 Linux 安装包");
}

TEST_F(Handlers, AFailedOpenDeletesThePartFileAndKeepsTheTarget) {
  writeFile(path("existing.txt"), "old");
  dialogs->saves << path("existing.txt");
  const QString target = files("pickWrite").first->toMap().value("handle").toString();
  // These bytes must not survive: the final content is "secret", so opening into a target replaces
  // what was written to it before.
  ASSERT_FALSE(files("write", {{"handle", target}, {"bytes", QByteArray("partial")}}).second);
  const auto [sealed, failure] = files("sealBytes", {{"bytes", QByteArray("secret")}, {"size", 6}, {"aad", "a"}});
  ASSERT_TRUE(sealed) << apiMessage(failure).toStdString();
  QVariantMap record = sealed->toMap();
  record.insert("target", target);
  // The rest of the record is right, so only the comparison with the plaintext's hash can refuse
  // it.
  record.insert("plainHash", QString(64, QChar('0')));
  EXPECT_EQ(apiMessage(files("decryptToWriter", record).second), "文件或恢复凭据验证未通过，原数据已保留");
  EXPECT_EQ(readFile(path("existing.txt")), "old");
  EXPECT_EQ(QDir(dir.path()).entryList({"existing.txt*"}), QStringList{"existing.txt"});
  // The target is still there: the right record commits it.
  record = sealed->toMap();
  record.insert("target", target);
  ASSERT_FALSE(files("decryptToWriter", record).second);
  EXPECT_EQ(readFile(path("existing.txt")), "secret");
  // A successful open commits and uses up the target, unlike the failed one, which left it usable.
  EXPECT_EQ(apiMessage(files("decryptToWriter", record).second), "目标文件已关闭");
}

}  // namespace
