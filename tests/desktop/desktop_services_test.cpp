// DesktopServices start-up, the in-process channel map, and the device data sealer going through the
// in-process security handler to the real host channels.
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWidget>

#include <sys/stat.h>

#include "app/core/backend/api.h"
#include "app/core/base/desktop_flag.h"
#include "app/core/base/platform_channel.h"
#include "app/core/store/chat_store.h"
#include "app/core/store/data_sealer.h"
#include "app/desktop/services.h"
#include "app/platform/common/method_handler.h"
#include "app/platform/method_channel.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"
#include "tests/desktop/desktop_test_support.h"

using namespace veko;
using veko::test::run;

namespace {

// Rethrows the pointer that run() hands back and tells whether it holds an E; since the catch is
// by reference, a class derived from E counts too. A null pointer, meaning the task succeeded, and
// an exception of another type both give false. The expectations inside check report on their own
// and do not change the result, so a wrong message still returns true but fails the test.
template <typename E>
bool failsWith(std::exception_ptr failure, const std::function<void(const E&)>& check = {}) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    if (check) check(e);
    return true;
  } catch (...) {
  }
  return false;
}

// Remembers one environment variable when constructed and puts it back when destroyed, so it has
// to be declared before the test changes that variable. Only the pointer to the name is kept, so
// the name must outlive the guard, as a string literal does.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {}
  ~EnvGuard() {
    if (_had)
      qputenv(_name, _old);
    else
      qunsetenv(_name);
  }

 private:
  const char* _name;
  // Keeps unset apart from set but empty: qgetenv gives no bytes for either, and restoring an
  // unset variable as an empty one would leave the environment changed.
  bool _had;
  QByteArray _old;
};

TEST(DesktopServices, DataDirectoryFromTheEnvironmentOrTheApplicationFolder) {
  EnvGuard dataDir("VEKO_DESKTOP_DATA_DIR");
  EnvGuard xdg("XDG_DATA_HOME");
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // Has to come before writableLocation, which on Linux derives the application folder from this
  // variable.
  qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + "/xdg"));
  const QString appFolder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/desktop";
  // Stops the test if the redirection did not take effect; the first two cases would otherwise
  // create folders outside the temporary directory.
  ASSERT_TRUE(appFolder.startsWith(root.path()));

  // An empty variable counts as unset and falls back to the application folder. A set path is used
  // exactly as written: the spaces in "/ spaced " survive, and the missing parents of "/a/b/data"
  // are created.
  const struct {
    const char* name;
    std::optional<QString> env;
    QString expected;
  } cases[] = {
      {"unset", std::nullopt, appFolder},
      {"empty", QString(""), appFolder},
      {"set, with parents to make", root.path() + "/a/b/data", root.path() + "/a/b/data"},
      {"set, kept as written", root.path() + "/ spaced ", root.path() + "/ spaced "},
  };
  for (const auto& c : cases) {
    if (c.env)
      qputenv("VEKO_DESKTOP_DATA_DIR", c.env->toUtf8());
    else
      qunsetenv("VEKO_DESKTOP_DATA_DIR");
    const auto [services, failure] = run(DesktopServices::initialize());
    // The outer optional is empty when initialize threw, the inner pointer could still be null;
    // both are ruled out before the dereferences below.
    ASSERT_TRUE(services && *services) << c.name;
    EXPECT_EQ((*services)->dataDirectory(), c.expected) << c.name;
    EXPECT_TRUE(QFileInfo(c.expected + "/transfers").isDir()) << c.name;
    EXPECT_EQ((*services)->privacyRuntimeDirectory(), QCoreApplication::applicationDirPath() + "/privacy-runtime");
    EXPECT_EQ((*services)->createChatStore()->path(), c.expected + "/veko_messages.db") << c.name;
  }
  EXPECT_TRUE(desktopServicesActive);
  for (const char* channel :
       {"app.veko/chat_files", "app.veko/image_actions", "app.veko/security_storage", "app.veko/desktop_appearance"}) {
    EXPECT_TRUE(VekoPlatformChannel::hasHandler(channel)) << channel;
  }
  // This channel gets no in-process handler, so a call on it goes on to the host.
  EXPECT_FALSE(VekoPlatformChannel::hasHandler("app.veko/screen_privacy"));
}

TEST(DesktopServices, ADataDirectoryThatCannotBeMadeFailsTheStart) {
  EnvGuard dataDir("VEKO_DESKTOP_DATA_DIR");
  QTemporaryDir root;
  // A regular file stands where a parent folder would be needed, so creating the directory fails
  // whatever rights the test runs with; a folder made read-only would not stop root.
  QFile blocker(root.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(root.path() + "/file/data"));
  const auto [services, failure] = run(DesktopServices::initialize());
  EXPECT_FALSE(services);
  EXPECT_TRUE(failsWith<ApiException>(failure, [&](const ApiException& e) {
    EXPECT_TRUE(e.message().contains(root.path() + "/file/data")) << e.message().toStdString();
  }));
}

TEST(DesktopServices, NewHandleIsThirtyTwoLowercaseHexAndFresh) {
  const QRegularExpression pattern("^[a-f0-9]{32}$");
  // The set drops duplicates, so a final size of 64 proves that no handle came twice.
  QSet<QString> seen;
  for (int i = 0; i < 64; ++i) {
    const QString handle = DesktopServices::newHandle();
    EXPECT_TRUE(pattern.match(handle).hasMatch()) << handle.toStdString();
    seen.insert(handle);
  }
  EXPECT_EQ(seen.size(), 64);
}

// The program's arrangement: desktop services in the application, the real host channels behind the
// messenger.
class WithHost : public ::testing::Test {
 protected:
  // The order matters: the data directory is set before initialize reads it, and the host channels
  // and default messenger are in place before any test makes a call. Settings and key file lie in
  // the temporary directory, so each test starts without those of an earlier one.
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    host::HostChannelsOptions options;
    options.settingsPath = dir.path() + "/desktop.ini";
    options.keySource = {QString(), QString(), dir.path() + "/user-data.key"};
    channels = std::make_unique<host::HostChannels>(messenger, &window, options);
    platform::MethodChannel::setDefaultMessenger(&messenger);
    auto [made, failure] = run(DesktopServices::initialize());
    ASSERT_TRUE(made) << "initialize failed";
    services = *made;
  }
  // The default messenger is a process-wide pointer to a member of this fixture, so it is cleared
  // before the fixture is destroyed and the pointer would dangle.
  void TearDown() override { platform::MethodChannel::setDefaultMessenger(nullptr); }

  // Members are destroyed in reverse order. The guard comes first, so the variable is restored
  // last, and channels comes after messenger and window because it is built on both and must go
  // before them. The guard also reads the old value before SetUp overwrites it.
  EnvGuard dataDir{"VEKO_DESKTOP_DATA_DIR"};
  QTemporaryDir dir;
  host::HostMessenger messenger;
  QWidget window;
  std::unique_ptr<host::HostChannels> channels;
  std::shared_ptr<DesktopServices> services;
};

TEST_F(WithHost, SecurityAnswersItsOwnMethodsAndPassesTheRestToTheHost) {
  const VekoPlatformChannel security("app.veko/security_storage");
  const QVariantMap args{{"scope", "s"}, {"context", "c"}, {"value", "v"}};
  const auto [sealed, sealFailure] = run(security.invokeMethod("seal", args));
  ASSERT_TRUE(sealed) << "seal failed";
  // The prefix marks a value sealed by the host, which shows that the in-process handler passed
  // the call on instead of answering it.
  EXPECT_TRUE(sealed->toString().startsWith("veko-dpapi-v1:"));

  // Host errors arrive as the host's platform error, its not-implemented as a missing handler.
  EXPECT_TRUE(failsWith<platform::PlatformError>(
      run(security.invokeMethod("secureDisplay", QVariantMap{{"enabled", true}})).second,
      [](const platform::PlatformError& e) { EXPECT_EQ(e.code(), "privacy_unavailable"); }));
  EXPECT_TRUE(failsWith<platform::PlatformError>(
      run(security.invokeMethod("seal", QVariantMap{{"scope", ""}})).second,
      [](const platform::PlatformError& e) { EXPECT_EQ(e.code(), "invalid_request"); }));
  EXPECT_TRUE(failsWith<platform::MissingHandlerError>(run(security.invokeMethod("rotate", QVariantMap{})).second));

  // The host is never asked for what the application answers itself, even if it would answer.
  platform::setMethodCallHandler(messenger, "app.veko/image_actions",
                                 [](const platform::MethodCall&, platform::MethodResult r) { r.success("host"); });
  // The planted host handler would answer any method with "host", so a missing-handler failure
  // here proves that the call never left the process.
  EXPECT_TRUE(failsWith<platform::MissingHandlerError>(
      run(VekoPlatformChannel("app.veko/image_actions").invokeMethod("unknownMethod", QByteArray("x"))).second));
  // This channel refuses an unknown method with an ApiException, unlike image_actions above, which
  // reports a missing handler.
  EXPECT_TRUE(failsWith<ApiException>(
      run(VekoPlatformChannel("app.veko/desktop_appearance").invokeMethod("unknownMethod", QVariantMap{})).second));

  // A channel without an in-process handler goes to the host.
  const auto [info, infoFailure] = run(VekoPlatformChannel("app.veko/app_updates").invokeMapMethod("appInfo"));
  // Two optionals are nested: the outer one from run() is empty on a failure, the inner one from
  // invokeMapMethod when there is no map. Hence the double dereference below.
  ASSERT_TRUE(info && *info);
  // Compares with a literal version, so this line has to change together with the version that the
  // host reports.
  EXPECT_EQ((**info).value("versionName"), QVariant("0.4.11+28"));
}

TEST_F(WithHost, DeviceDataSealerRoundTripAndItsOneFailure) {
  const QString refusal = QStringLiteral("无法访问此设备的加密存储，原有数据已保留");
  DeviceDataSealer sealer;
  const QString value = QStringLiteral("草稿：明天见");
  const auto [sealed, failure] = run(sealer.seal("chat", "42", value));
  ASSERT_TRUE(sealed) << "seal failed";
  EXPECT_EQ(run(sealer.unseal("chat", "42", *sealed)).first, value);

  // Checks that every refusal looks the same to the caller: one message and status 0, whatever the
  // cause. A call that unexpectedly succeeds gives a null pointer, which failsWith turns into
  // false, and the label names the case.
  const auto refused = [&](std::exception_ptr f, const char* label) {
    EXPECT_TRUE(failsWith<ApiException>(f, [&](const ApiException& e) {
      EXPECT_EQ(e.message(), refusal) << label;
      EXPECT_EQ(e.status(), 0) << label;
    })) << label;
  };
  // Scope and context are both bound into the sealed value: what was sealed for "chat" and "42"
  // opens neither with "43" nor with "chats".
  refused(run(sealer.unseal("chat", "43", *sealed)).second, "other context");
  refused(run(sealer.unseal("chats", "42", *sealed)).second, "other scope");
  refused(run(sealer.seal("", "42", value)).second, "out of bounds");

  // A host answering null, or no host at all, is the same refusal.
  auto& handlers = VekoPlatformChannel::handlers();
  // The handler map is shared by the whole process, so the real handler is copied before it is
  // replaced.
  const auto saved = handlers.value("app.veko/security_storage");
  handlers.insert("app.veko/security_storage",
                  [](QString, QVariant) -> QCoro::Task<QVariant> { co_return QVariant(); });
  refused(run(sealer.seal("chat", "42", value)).second, "null answer");
  // The real handler goes back before the last case, so that the call gets as far as the absent
  // host instead of meeting the null answer again. Later tests need it as well.
  handlers.insert("app.veko/security_storage", saved);
  platform::MethodChannel::setDefaultMessenger(nullptr);
  refused(run(sealer.seal("chat", "42", value)).second, "no host");
}

TEST_F(WithHost, TheStoreKeepsItsPayloadsSealedByTheHost) {
  auto store = services->createChatStore();
  const QString scope = ChatStore::scope("https://127.0.0.1:8443", "u1");
  const QJsonObject snapshot{{"title", QStringLiteral("私密的标题")}};
  // For a task without a value run() returns just the exception pointer, so false means that the
  // save succeeded.
  ASSERT_FALSE(run(store->saveSnapshot(scope, "account", snapshot)));

  // The database with its journal, as they lie on disk.
  QByteArray bytes;
  // The wildcard takes in SQLite's side files too. The store is still open, and a fresh write may
  // so far lie only in the journal and not in the main file.
  for (const QFileInfo& file : QDir(services->dataDirectory()).entryInfoList({"veko_messages.db*"}, QDir::Files)) {
    QFile f(file.filePath());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    bytes += f.readAll();
  }
  EXPECT_FALSE(bytes.contains(QStringLiteral("私密的标题").toUtf8())) << "stored in the clear";
  // Keeps the check above from passing for nothing: with no files found, or empty ones, the title
  // would be absent as well.
  EXPECT_TRUE(bytes.contains("veko-dpapi-v1:"));
}

TEST_F(WithHost, TheDataFolderAndTheDatabaseFilesAreTheUsersAlone) {
  // The mask leaves only the permission bits, without the file type. The struct starts zeroed, so
  // a failed stat yields mode 0 and the comparison fails too.
  const auto modeOf = [](const QString& path) {
    struct stat st {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0) << path.toStdString();
    return st.st_mode & 0777;
  };
  EXPECT_EQ(modeOf(services->dataDirectory()), 0700u);
  EXPECT_EQ(modeOf(services->dataDirectory() + "/transfers"), 0700u);
  // Lists the folder anew on each call, because side files can appear and vanish as a store opens
  // and closes.
  const auto storeFiles = [&] {
    return QDir(services->dataDirectory()).entryInfoList({"veko_messages.db*"}, QDir::Files);
  };
  {
    // The inner block destroys this store before the modes are loosened, so the later check runs
    // against files opened afresh.
    auto store = services->createChatStore();
    ASSERT_FALSE(run(store->saveSnapshot(ChatStore::scope("https://127.0.0.1:8443", "u1"), "account", {{"a", 1}})));
    ASSERT_GE(storeFiles().size(), 2);  // the messages and the device identities
    for (const QFileInfo& file : storeFiles())
      EXPECT_EQ(modeOf(file.filePath()), 0600u) << file.fileName().toStdString();
  }
  // What an earlier build left open to every local user is closed again at the next start.
  for (const QFileInfo& file : storeFiles()) ::chmod(QFile::encodeName(file.filePath()).constData(), 0644);
  ::chmod(QFile::encodeName(services->dataDirectory()).constData(), 0755);
  // Starts again over the same folder, which now has mode 0755. The directory must be back at 0700
  // as soon as initialize is done, before any store is created.
  auto [again, failure] = run(DesktopServices::initialize());
  ASSERT_TRUE(again);
  EXPECT_EQ(modeOf(services->dataDirectory()), 0700u);
  auto store = (*again)->createChatStore();
  // The database files are checked only after a read through a new store, so their modes may be
  // tightened either at the start or when the store opens them.
  ASSERT_FALSE(run(store->snapshot(ChatStore::scope("https://127.0.0.1:8443", "u1"), "account")).second);
  for (const QFileInfo& file : storeFiles()) EXPECT_EQ(modeOf(file.filePath()), 0600u) << file.fileName().toStdString();
}

}  // namespace
