// Preferences, secure storage (Secret Service, sealed file fallback) and the clock seam.

#include "app/platform/clock.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <vector>

#include <sys/stat.h>

using namespace veko;
using namespace veko::test;
using namespace std::chrono_literals;

TEST(Preferences, KeysWithAnyTextSurviveReopening) {
  QTemporaryDir dir;
  const QString path = dir.filePath("prefs/preferences.ini");
  const QString scoped = QStringLiteral("veko_desktop_lock:[\"https://a.test/x\\\\y\",\"u1\"]");
  {
    Preferences prefs(path);
    prefs.setString("veko_api_url", "https://a.test");
    prefs.setBool(scoped, true);
    prefs.setBool("veko_desktop_lock:other", false);
    prefs.setInteger("veko_count", 42);
  }
  Preferences prefs(path);
  EXPECT_EQ(prefs.string("veko_api_url"), QStringLiteral("https://a.test"));
  EXPECT_EQ(prefs.boolean(scoped), true);
  EXPECT_EQ(prefs.boolean("veko_desktop_lock:other"), false);
  EXPECT_EQ(prefs.integer("veko_count"), 42);
  EXPECT_FALSE(prefs.boolean("veko_missing").has_value());
  prefs.remove(scoped);
  EXPECT_FALSE(prefs.contains(scoped));
  EXPECT_TRUE(prefs.contains("veko_desktop_lock:other"));  // a key never reaches into another
  EXPECT_THROW(prefs.setString("api_url", "x"), std::invalid_argument);
}

namespace {
mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 07777;
}
}  // namespace

// Lock flags and account scopes are the user's alone, whatever the umask the program starts with, and a
// store an older version left open to other accounts still loads and is narrowed.
TEST(Preferences, TheFileAndTheFoldersMadeForItArePrivateWhateverTheUmask) {
  QTemporaryDir dir;
  const QString fresh = dir.filePath("config/veko/preferences.ini");
  const QString old = dir.filePath("old/preferences.ini");
  ASSERT_TRUE(QDir().mkpath(dir.filePath("old")));
  QFile::setPermissions(dir.filePath("old"), QFileDevice::Permissions(0x7755));
  {
    QFile file(old);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[General]\nveko_api_url=https://old.test\n");
  }
  QFile::setPermissions(old, QFileDevice::Permissions(0x6644));
  const mode_t umaskBefore = ::umask(0);
  {
    Preferences prefs(fresh);
    prefs.setBool("veko_desktop_lock:a", true);
    Preferences older(old);
    EXPECT_EQ(older.string("veko_api_url"), QStringLiteral("https://old.test"));
    older.setString("veko_api_url", "https://a.test");
  }
  ::umask(umaskBefore);
  for (const QString& folder : {dir.filePath("config"), dir.filePath("config/veko"), dir.filePath("old")})
    EXPECT_EQ(modeOf(folder), mode_t(0700)) << folder.toStdString();
  for (const QString& file : {fresh, old}) EXPECT_EQ(modeOf(file), mode_t(0600)) << file.toStdString();
  EXPECT_EQ(Preferences(old).string("veko_api_url"), QStringLiteral("https://a.test"));
}

namespace {
// A reversible stand-in for the user data protector; the marker shows the file is never plain.
SealFunction fakeSeal() {
  return [](QByteArray plain) -> QCoro::Task<QByteArray> {
    QByteArray out = "sealed:" + plain;
    for (int i = 7; i < out.size(); ++i) out[i] = char(out[i] ^ 0x5a);
    co_return out;
  };
}
SealFunction fakeUnseal() {
  return [](QByteArray sealed) -> QCoro::Task<QByteArray> {
    if (!sealed.startsWith("sealed:")) throw std::runtime_error("not sealed");
    QByteArray out = sealed.mid(7);
    for (auto& c : out) c = char(c ^ 0x5a);
    co_return out;
  };
}
}  // namespace

TEST(SealedFileStore, RoundTripIsSealedAndOwnerOnly) {
  QTemporaryDir dir;
  const QString path = dir.filePath("data/secure_store.sealed");
  {
    SealedFileStore store(path, fakeSeal(), fakeUnseal());
    EXPECT_FALSE(await(store.read("veko_session")).has_value());
    // Two writes in flight at once: both land.
    auto a = store.write("veko_session", "token-secret");
    auto b = store.write("veko_saved", "{}");
    await(a);
    await(b);
  }
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_FALSE(file.readAll().contains("token-secret"));
  EXPECT_EQ(file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());

  SealedFileStore reopened(path, fakeSeal(), fakeUnseal());
  EXPECT_EQ(await(reopened.read("veko_session")), QStringLiteral("token-secret"));
  EXPECT_EQ(await(reopened.read("veko_saved")), QStringLiteral("{}"));
  await(reopened.remove("veko_session"));
  SealedFileStore again(path, fakeSeal(), fakeUnseal());
  EXPECT_FALSE(await(again.read("veko_session")).has_value());

  // A damaged file is an error, not an empty store that a write would then overwrite.
  QFile damaged(path);
  damaged.open(QIODevice::WriteOnly);
  damaged.write("garbage");
  damaged.close();
  SealedFileStore broken(path, fakeSeal(), fakeUnseal());
  EXPECT_THROW(await(broken.read("veko_saved")), SecureStorageError);
  EXPECT_THROW(await(broken.write("veko_saved", "x")), SecureStorageError);
}

TEST(KeychainSecureStore, RoundTripThroughTheSecretService) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  QTemporaryDir dir;
  auto fallback = std::make_shared<SealedFileStore>(dir.filePath("f.sealed"), fakeSeal(), fakeUnseal());
  KeychainSecureStore store(QStringLiteral("veko-test-") + QUuid::createUuid().toString(QUuid::Id128), fallback);
  await(store.write("veko_session", "tok"));
  EXPECT_EQ(await(store.read("veko_session")), QStringLiteral("tok"));
  await(store.remove("veko_session"));
  EXPECT_FALSE(await(store.read("veko_session")).has_value());
}

// Runs in a child started without a session bus (the bus address is read once per process, so the
// parent, whose earlier tests reached the keyring, cannot show it).
TEST(KeychainSecureStore, ChildWithoutSessionBus) {
  const QString sealedFile = qEnvironmentVariable("VEKO_STORAGE_CHILD_SEALED_FILE");
  if (sealedFile.isEmpty()) GTEST_SKIP() << "runs only as the child of FallsBackToTheSealedFileWithoutSecretService";
  auto fallback = std::make_shared<SealedFileStore>(sealedFile, fakeSeal(), fakeUnseal());
  KeychainSecureStore store(QStringLiteral("veko-test-nobus"), fallback);
  await(store.write("veko_session", "tok"));
  EXPECT_TRUE(QFile::exists(sealedFile));
  EXPECT_EQ(await(store.read("veko_session")), QStringLiteral("tok"));
  EXPECT_EQ(await(fallback->read("veko_session")), QStringLiteral("tok"));
  await(store.remove("veko_session"));
  EXPECT_FALSE(await(fallback->read("veko_session")).has_value());
}

TEST(KeychainSecureStore, FallsBackToTheSealedFileWithoutSecretService) {
  // No bus at all: qtkeychain reports an error and the sealed file takes the value. Any failure of the
  // fallback fails the child, and so this test.
  QTemporaryDir dir;
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veko-bus");
  env.remove("DISPLAY");  // no X11 autolaunch of a bus either
  env.insert("VEKO_STORAGE_CHILD_SEALED_FILE", dir.filePath("f.sealed"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=KeychainSecureStore.ChildWithoutSessionBus"});
  ASSERT_TRUE(child.waitForFinished(60000)) << "the child hung without a session bus";
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

TEST(SystemClock, TimersFireAndCancel) {
  int single = 0, repeated = 0, cancelled = 0;
  auto a = Clock::system().singleShot(1ms, [&] { ++single; });
  auto b = Clock::system().periodic(1ms, [&] { ++repeated; });
  auto c = Clock::system().singleShot(1ms, [&] { ++cancelled; });
  c->cancel();
  std::unique_ptr<TimerHandle> self;
  self = Clock::system().singleShot(1ms, [&] { self.reset(); });  // a callback may drop its own handle
  ASSERT_TRUE(waitUntil([&] { return single == 1 && repeated >= 3 && !self; }));
  EXPECT_FALSE(a->active());
  b.reset();
  const int after = repeated;
  waitUntil([] { return false; }, 30);
  EXPECT_EQ(repeated, after);
  EXPECT_EQ(cancelled, 0);
}

TEST(SystemClock, DelaysBeyondThirtyTwoBitMillisecondsNeitherVanishNorFireEarly) {
  // In QTimer's int, 2^31 ms turns negative (the timer never starts) and 2^32 ms + 100 fires after 100 ms.
  int fired = 0;
  std::vector<std::unique_ptr<TimerHandle>> handles;
  for (const qint64 ms : {qint64(1) << 31, (qint64(1) << 32) + 100}) {
    handles.push_back(Clock::system().singleShot(std::chrono::milliseconds(ms), [&] { ++fired; }));
    handles.push_back(Clock::system().periodic(std::chrono::milliseconds(ms), [&] { ++fired; }));
  }
  waitUntil([&] { return fired > 0; }, 400);
  EXPECT_EQ(fired, 0);
  for (const auto& handle : handles) EXPECT_TRUE(handle->active());
}
