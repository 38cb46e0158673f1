// The user data protector with its key from a real Secret Service (the test run's private keyring)
// and from the key file, in this process and in a child that has no session bus at all.
#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "app/platform/common/user_data_protector.h"

using namespace veko::platform;

namespace {

// A random 64-bit number as 16 hex digits, padded with zeros. A fresh name makes it practically
// certain that the keyring holds no key under it from another test or run.
QString uniqueService() {
  return QStringLiteral("veko-test-%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QChar('0'));
}

// Seals; an empty result means the protector refused (a sealed text is never empty).
QString sealWith(UserDataProtector& p, const QByteArray& plain, const QString& scope, const QString& context) {
  // ProtectorError alone counts as a refusal; another kind of exception is not quietly turned into
  // an empty result.
  QString out;
  QCoro::waitFor([&]() -> QCoro::Task<void> {
    try {
      out = co_await p.seal(plain, UserDataProtector::entropy(scope, context));
    } catch (const ProtectorError&) {
    }
  }());
  return out;
}

// Unseals, giving nothing when the protector refuses.
std::optional<QByteArray> unsealWith(UserDataProtector& p, const QString& sealed, const QString& scope,
                                     const QString& context) {
  // The optional is needed because an empty plaintext is a valid result and must stay distinct
  // from a refusal.
  std::optional<QByteArray> out;
  QCoro::waitFor([&]() -> QCoro::Task<void> {
    try {
      out = co_await p.unseal(sealed, UserDataProtector::entropy(scope, context));
    } catch (const ProtectorError&) {
    }
  }());
  return out;
}

TEST(UserDataProtector, EntropyIsLengthPrefixed) {
  // The form is the scope's length, a colon, the scope, then the context. Without the length, "ab"
  // with "c" and "a" with "bc" would both give "abc"; with it they give "2:abc" and "1:abc".
  EXPECT_EQ(UserDataProtector::entropy("chat", "42"), QByteArray("4:chat42"));
  EXPECT_EQ(UserDataProtector::entropy("ab", "c"), QByteArray("2:abc"));
  EXPECT_EQ(UserDataProtector::entropy("a", "bc"), QByteArray("1:abc"));
  // The length counts UTF-8 bytes, not characters: two Chinese characters of three bytes each give
  // 6.
  EXPECT_EQ(UserDataProtector::entropy(QStringLiteral("会话"), "x"),
            QByteArray("6:") + QStringLiteral("会话x").toUtf8());
}

TEST(UserDataProtector, KeyFileSealsAndOpensOnlyForTheSameScopeAndContext) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The "nested" folder does not exist yet, so sealing has to create it along with the key.
  const QString keyFile = dir.path() + "/nested/user-data.key";
  // With the service and account names empty, the key comes from the file, so this test needs no
  // session bus.
  UserDataProtector protector({QString(), QString(), keyFile});
  const QByteArray plain = QStringLiteral("聊天记录 secret").toUtf8();

  const QString sealed = sealWith(protector, plain, "chat", "42");
  EXPECT_EQ(protector.keyOrigin(), UserDataProtector::KeyOrigin::KeyFile);
  EXPECT_TRUE(sealed.startsWith("veko-dpapi-v1:"));
  EXPECT_FALSE(sealed.contains("secret"));
  EXPECT_NE(sealWith(protector, plain, "chat", "42"), sealed) << "every seal takes a fresh nonce";
  EXPECT_EQ(unsealWith(protector, sealed, "chat", "42"), plain);
  // Sealing nothing still gives a text, and opening it gives an empty array, not a refusal.
  EXPECT_EQ(unsealWith(protector, sealWith(protector, {}, "s", "c"), "s", "c"), QByteArray());

  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &st), 0);
  // The key lies in the file as 32 bytes, so the file's mode is what keeps other accounts from
  // reading it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  QString tampered = sealed;
  const int at = tampered.size() - 10;
  // Swaps one character for another base64 character: "A" becomes "B", anything else becomes "A".
  // The text differs and still decodes, so the refusal has to come from the check on the sealed
  // data. Ten from the end is also clear of any padding.
  tampered[at] = tampered[at] == QChar('A') ? QChar('B') : QChar('A');
  // Each row spoils one thing. The prefix "veko-dpapi-v1:" is 14 characters long, hence mid(14).
  // The truncated row loses eight base64 characters, two whole groups, so what remains can still
  // be decoded and must be refused for its content.
  struct Refused {
    const char* name;
    QString sealed;
    QString scope;
    QString context;
  } refused[] = {
      {"other scope", sealed, "chats", "42"},
      {"other context", sealed, "chat", "43"},
      {"length prefix keeps ab|c apart from a|bc", sealWith(protector, plain, "ab", "c"), "a", "bc"},
      {"tampered", tampered, "chat", "42"},
      {"no prefix", sealed.mid(14), "chat", "42"},
      {"prefix alone", "veko-dpapi-v1:", "chat", "42"},
      {"not base64", "veko-dpapi-v1:***", "chat", "42"},
      {"truncated", sealed.left(sealed.size() - 8), "chat", "42"},
  };
  // The protector that sealed the texts is used again, so its key is right and each refusal comes
  // from the row's own change.
  for (const auto& c : refused) EXPECT_FALSE(unsealWith(protector, c.sealed, c.scope, c.context)) << c.name;

  // Another protector on the same key file (the next run) opens what this one sealed.
  UserDataProtector nextRun({QString(), QString(), keyFile});
  EXPECT_EQ(unsealWith(nextRun, sealed, "chat", "42"), plain);
}

TEST(UserDataProtector, MalformedKeyFileIsRefusedAndKept) {
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/user-data.key";
  QFile f(keyFile);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("short");
  f.close();
  UserDataProtector protector({QString(), QString(), keyFile});
  // Sealing fails instead of making a new key. Replacing the file would lose the old key for good,
  // and with it everything sealed under it.
  EXPECT_TRUE(sealWith(protector, "x", "s", "c").isEmpty());
  EXPECT_EQ(QFileInfo(keyFile).size(), 5) << "a broken key file is never replaced";
}

TEST(UserDataProtector, KeyFromTheSecretService) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test run's private keyring";
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/user-data.key";
  const QString service = uniqueService();
  UserDataProtector protector({service, "user-data-key-v1", keyFile});
  const QString sealed = sealWith(protector, "payload", "chat", "1");
  EXPECT_EQ(protector.keyOrigin(), UserDataProtector::KeyOrigin::SecretService);
  // While the Secret Service holds the key, no copy of it is written to disk.
  EXPECT_FALSE(QFileInfo::exists(keyFile));

  // Shares nothing with the first protector but the names and the path, so opening the text proves
  // that the key was stored and found again.
  UserDataProtector nextRun({service, "user-data-key-v1", keyFile});
  EXPECT_EQ(unsealWith(nextRun, sealed, "chat", "1"), QByteArray("payload"));
  EXPECT_EQ(nextRun.keyOrigin(), UserDataProtector::KeyOrigin::SecretService);
}

TEST(UserDataProtector, AnExistingKeyFileWinsOverANewSecretServiceEntry) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test run's private keyring";
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/user-data.key";
  // Puts the key into the file first, by leaving out the service names.
  UserDataProtector withoutService({QString(), QString(), keyFile});
  const QString sealed = sealWith(withoutService, "kept", "s", "c");
  // Later the Secret Service answers but has no key: the data sealed under the file must still open.
  UserDataProtector withService({uniqueService(), "user-data-key-v1", keyFile});
  // The service name is new, so the keyring has no entry for it. Had the protector made a fresh
  // key there, this text would no longer open.
  EXPECT_EQ(unsealWith(withService, sealed, "s", "c"), QByteArray("kept"));
  EXPECT_EQ(withService.keyOrigin(), UserDataProtector::KeyOrigin::KeyFile);
}

// Runs in a child without a session bus: the Secret Service cannot be reached, so the key file
// must take over (the library's own fallback does not).
TEST(UserDataProtector, ChildWithoutSessionBus) {
  // The variable is both the child's input and its switch: in a normal run it is unset and the
  // test skips itself.
  const QString keyFile = qEnvironmentVariable("VEKO_PROTECTOR_CHILD_KEYFILE");
  if (keyFile.isEmpty()) GTEST_SKIP() << "runs only as the child of WithoutSessionBusTheKeyFileTakesOver";
  // The service is named here, so the use of the key file comes from the failed lookup and not
  // from empty names.
  UserDataProtector protector({uniqueService(), "user-data-key-v1", keyFile});
  const QString sealed = sealWith(protector, "offline", "scope", "ctx");
  EXPECT_EQ(protector.keyOrigin(), UserDataProtector::KeyOrigin::KeyFile);
  EXPECT_EQ(unsealWith(protector, sealed, "scope", "ctx"), QByteArray("offline"));
}

// The child of AKeyInTheKeyringIsNeverSplitByAStartWithoutIt: the key lives in the Secret Service,
// which this start cannot reach.
TEST(UserDataProtector, ChildWithoutTheKeyring) {
  const QString keyFile = qEnvironmentVariable("VEKO_PROTECTOR_CHILD_KEYRING_KEYFILE");
  if (keyFile.isEmpty()) GTEST_SKIP() << "runs only as the child of AKeyInTheKeyringIsNeverSplitByAStartWithoutIt";
  UserDataProtector protector({qEnvironmentVariable("VEKO_PROTECTOR_CHILD_SERVICE"), "user-data-key-v1", keyFile});
  // ChildWithoutSessionBus also starts with no bus and no key file, yet there a key is made. Here
  // an earlier protector has already used the keyring with this service and path, so that fact has
  // to be known without asking the keyring.
  EXPECT_TRUE(sealWith(protector, "split", "scope", "ctx").isEmpty());
  // Scope and context match those the parent sealed with, so the refusal is due to the key being
  // out of reach.
  EXPECT_FALSE(unsealWith(protector, qEnvironmentVariable("VEKO_PROTECTOR_CHILD_SEALED"), "s", "c"));
  EXPECT_FALSE(QFileInfo::exists(keyFile)) << "a second key was made";
}

TEST(UserDataProtector, AKeyInTheKeyringIsNeverSplitByAStartWithoutIt) {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the test run's private keyring";
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/user-data.key";
  const QString service = uniqueService();
  UserDataProtector first({service, "user-data-key-v1", keyFile});
  const QString sealed = sealWith(first, "kept", "s", "c");
  // Fatal, because the rest means something only if the key really went into the keyring.
  ASSERT_EQ(first.keyOrigin(), UserDataProtector::KeyOrigin::SecretService);

  // One start without the keyring: it refuses to seal or open, and makes no key of its own.
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  env.remove("DISPLAY");
  env.insert("VEKO_PROTECTOR_CHILD_KEYRING_KEYFILE", keyFile);
  env.insert("VEKO_PROTECTOR_CHILD_SERVICE", service);
  env.insert("VEKO_PROTECTOR_CHILD_SEALED", sealed);
  child.setProcessEnvironment(env);
  // Runs this same test program again with a filter for one test. The child needs its own process
  // because its environment must lack the bus from the start.
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=UserDataProtector.ChildWithoutTheKeyring"});
  ASSERT_TRUE(child.waitForFinished(60000)) << "the child hung without a session bus";
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  // The exit code is also 0 when the child skips its test or the filter matches none. The count in
  // the output shows that the test really ran.
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();

  // The keyring is back for the next start: everything sealed before still opens.
  UserDataProtector next({service, "user-data-key-v1", keyFile});
  EXPECT_EQ(unsealWith(next, sealed, "s", "c"), QByteArray("kept"));
  EXPECT_EQ(next.keyOrigin(), UserDataProtector::KeyOrigin::SecretService);
  // Neither the refused start nor this one has left a key file that could compete with the
  // keyring.
  EXPECT_FALSE(QFileInfo::exists(keyFile));
}

TEST(UserDataProtector, AKeyFileOthersMayReachIsRefusedAndKept) {
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/data/user-data.key";
  UserDataProtector maker({QString(), QString(), keyFile});
  const QString sealed = sealWith(maker, "x", "s", "c");
  // Fatal, because an empty text would be refused under any file mode and the loop below would
  // then prove nothing.
  ASSERT_FALSE(sealed.isEmpty());
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(dir.path() + "/data").constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the key folder is the user's alone";
  // The modes add group read, read for others, and group read and write to the owner's access. One
  // such bit is enough for a refusal.
  for (const mode_t mode : {mode_t(0640), mode_t(0604), mode_t(0660)}) {
    // A failure prints the mode as a decimal number, so 0640 shows up as 416.
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(QFile::encodeName(keyFile).constData(), mode), 0);
    // A new protector for each mode, so that the key has to be read from the changed file and not
    // from an earlier protector's memory.
    UserDataProtector next({QString(), QString(), keyFile});
    EXPECT_FALSE(unsealWith(next, sealed, "s", "c"));
    EXPECT_EQ(QFileInfo(keyFile).size(), 32) << "the key file is kept";
  }
}

TEST(UserDataProtector, WithoutSessionBusTheKeyFileTakesOver) {
  QTemporaryDir dir;
  const QString keyFile = dir.path() + "/user-data.key";
  QProcess child;
  auto env = QProcessEnvironment::systemEnvironment();
  env.remove("DBUS_SESSION_BUS_ADDRESS");
  env.remove("DISPLAY");  // no X11 autolaunch of a bus either
  env.insert("VEKO_PROTECTOR_CHILD_KEYFILE", keyFile);
  child.setProcessEnvironment(env);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=UserDataProtector.ChildWithoutSessionBus"});
  ASSERT_TRUE(child.waitForFinished(60000)) << "the child hung without a session bus";
  const QString output = QString::fromLocal8Bit(child.readAll());
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  // Checked from the parent after the child has ended: the key outlives the process that made it,
  // so a later start can open what was sealed.
  EXPECT_EQ(QFileInfo(keyFile).size(), 32);
}

}  // namespace
