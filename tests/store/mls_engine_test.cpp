// The engine caller against a scripted engine library in a folder of the test's own, and against the
// real library for the error path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "app/core/crypto/mls_engine.h"
#include "tests/support/failure_of.h"
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

const QString kLaunchFailed = QStringLiteral("无法启动加密组件，消息未发送");
const QString kGeneric = QStringLiteral("加密操作未完成，消息未改为明文发送");
const QString kUntrusted = QStringLiteral("聊天设备身份未通过验证，消息未发送");
const QString kNotReady = QStringLiteral("加密会话尚未就绪，请等待对方更新并连接");
const QString kRejected = QStringLiteral("消息验证失败，原记录已保留");

// One of the scripted stand-ins, where this folder's build lays it out.
std::string fakeEngine(const char* variant) {
  return veko::test::buildDir() + "/tests/store-fake-engine/" + variant + "/libveko_e2ee.so";
}

// A folder holding a copy of one of the scripted libraries, kept loaded by the test so that its counters
// survive the caller's own open and close of it.
struct ScriptedEngine {
  QTemporaryDir dir;
  void* handle = nullptr;
  NativeMlsEngine engine{dir.path()};

  explicit ScriptedEngine(const std::string& built = fakeEngine("full")) {
    const QString target = dir.filePath(QString::fromLatin1(NativeMlsEngine::kLibraryName));
    EXPECT_TRUE(QFile::copy(QString::fromStdString(built), target));
    handle = dlopen(target.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
  }
  ~ScriptedEngine() {
    if (handle) dlclose(handle);
  }
  QJsonObject reply(const QString& text) {
    return await(
        engine.execute(QJsonObject{{QStringLiteral("op"), QStringLiteral("x")}, {QStringLiteral("reply"), text}}));
  }
  QString failure(const QString& text) {
    return failureOf([&] { reply(text); });
  }
  struct Stats {
    int calls, frees, badFrees, pending;
    std::string request;
    int unwiped;  // request buffers that still held request bytes when their reply came back
  };
  Stats stats() {
    using StatsFn = void (*)(int*, int*, int*, int*, char*, int, int*);
    auto read = reinterpret_cast<StatsFn>(dlsym(handle, "fake_engine_stats"));
    Stats out{};
    char request[4096];
    read(&out.calls, &out.frees, &out.badFrees, &out.pending, request, sizeof request, &out.unwiped);
    out.request = request;
    return out;
  }
};

TEST(MlsEngine, ReturnsTheOutputOfASuccessfulReply) {
  ScriptedEngine fake;
  const QJsonObject output =
      fake.reply(QStringLiteral(R"({"ok":true,"output":{"result":{"epoch":3},"state":{"v":1}}})"));
  EXPECT_EQ(output.value(QStringLiteral("result")).toObject().value(QStringLiteral("epoch")).toInt(), 3);
  EXPECT_EQ(output.value(QStringLiteral("state")).toObject().value(QStringLiteral("v")).toInt(), 1);
  // The request reaches the engine as the compact JSON of the map.
  const auto stats = fake.stats();
  EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(stats.request)).object().value("op").toString(),
            QStringLiteral("x"));
}

TEST(MlsEngine, MapsEveryErrorCodeToItsText) {
  ScriptedEngine fake;
  const std::vector<std::pair<const char*, QString>> cases = {
      {"untrusted_members", kUntrusted},   {"unauthorized_commit", kUntrusted},
      {"missing_group", kNotReady},        {"authentication_failed", kRejected},
      {"wrong_message", kRejected},        {"invalid_request", kGeneric},
      {"invalid_encoding", kGeneric},      {"missing_state", kGeneric},
      {"invalid_state", kGeneric},         {"storage_failed", kGeneric},
      {"crypto_failed", kGeneric},         {"invalid_identity", kGeneric},
      {"unsupported_algorithm", kGeneric}, {"group_exists", kGeneric},
      {"invalid_group", kGeneric},         {"wrong_group", kGeneric},
      {"unsupported_operation", kGeneric}, {"invalid_message", kGeneric},
      {"commit_failed", kGeneric},         {"encoding_failed", kGeneric},
      {"encrypt_failed", kGeneric},        {"message_too_large", kGeneric},
      {"unsupported_message", kGeneric},   {"published_group", kGeneric},
      {"invalid_package", kGeneric},       {"never_heard_of_it", kGeneric},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(fake.failure(QStringLiteral(R"({"ok":false,"error":"%1"})").arg(QLatin1String(code))), text) << code;
  }
}

TEST(MlsEngine, MalformedRepliesFailCleanly) {
  ScriptedEngine fake;
  const std::vector<std::pair<QString, QString>> cases = {
      {QStringLiteral(R"({"ok":false})"), kGeneric},                    // no error code
      {QStringLiteral(R"({"ok":false,"error":7})"), kGeneric},          // not a text
      {QStringLiteral(R"({"ok":"true","output":{}})"), kGeneric},       // text, not the boolean
      {QStringLiteral(R"({"output":{}})"), kGeneric},                   // no ok at all
      {QStringLiteral(R"({"ok":true,"output":[1]})"), kLaunchFailed},   // output not an object
      {QStringLiteral(R"({"ok":true})"), kLaunchFailed},                // no output
      {QStringLiteral(R"([{"ok":true,"output":{}}])"), kLaunchFailed},  // reply not an object
      {QStringLiteral("not json"), kLaunchFailed},
      {QString(), kLaunchFailed},  // empty reply
  };
  for (const auto& [reply, text] : cases) EXPECT_EQ(fake.failure(reply), text) << reply.toStdString();
  EXPECT_EQ(failureOf([&] { await(fake.engine.execute(QJsonObject{{QStringLiteral("null"), true}})); }), kLaunchFailed);
  // Every reply went back to the library exactly once; the null one was never handed back.
  const auto stats = fake.stats();
  EXPECT_EQ(stats.calls, int(cases.size()) + 1);
  EXPECT_EQ(stats.frees, int(cases.size()));
  EXPECT_EQ(stats.badFrees, 0);
  EXPECT_EQ(stats.pending, 0);
}

TEST(MlsEngine, TheReplyAndTheWipedRequestAreReleasedEvenWhenCopyingTheReplyFails) {
  ScriptedEngine fake;
  const QByteArray request = R"({"op":"x","state":"private key bytes","reply":"{\"ok\":true,\"output\":{}}"})";
  const auto failingCopy = [](const char*) -> QByteArray { throw std::bad_alloc(); };
  EXPECT_THROW(NativeMlsEngine::_run(fake.dir.path(), request, failingCopy), std::bad_alloc);
  EXPECT_TRUE(NativeMlsEngine::_run(fake.dir.path(), request).has_value());
  const auto stats = fake.stats();
  EXPECT_EQ(stats.calls, 2);
  EXPECT_EQ(stats.frees, 2);
  EXPECT_EQ(stats.pending, 0);
  EXPECT_EQ(stats.unwiped, 0) << "a request buffer still held its bytes when it was let go";
}

TEST(MlsEngine, OverlappingCallsEachGetTheirOwnAnswer) {
  ScriptedEngine fake;
  std::vector<QCoro::Task<QJsonObject>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(fake.engine.execute(
        QJsonObject{{QStringLiteral("reply"), QStringLiteral(R"({"ok":true,"output":{"n":%1}})").arg(i)}}));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(await(std::move(calls[size_t(i)])).value(QStringLiteral("n")).toInt(), i);
  EXPECT_EQ(fake.stats().frees, 8);
}

// Opening the engine costs more than most calls into it: the caller opens it once and keeps it, so it
// stays loaded after everyone else let go of it.
TEST(MlsEngine, TheLibraryIsOpenedOnceAndKeptLoaded) {
  ScriptedEngine fake;
  EXPECT_TRUE(NativeMlsEngine::_run(fake.dir.path(), R"({"reply":"{\"ok\":true,\"output\":{}}"})").has_value());
  EXPECT_TRUE(NativeMlsEngine::_run(fake.dir.path(), R"({"reply":"{\"ok\":true,\"output\":{}}"})").has_value());
  EXPECT_EQ(fake.stats().calls, 2);
  const QByteArray path = fake.dir.filePath(QString::fromLatin1(NativeMlsEngine::kLibraryName)).toLocal8Bit();
  dlclose(fake.handle);
  fake.handle = nullptr;
  void* still = dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr) << "the engine was closed after its calls";
  if (still) dlclose(still);
}

TEST(MlsEngine, ALibraryThatCannotBeUsedFailsToLaunch) {
  const QJsonObject request{{QStringLiteral("op"), QStringLiteral("identity")}};
  QTemporaryDir empty;
  EXPECT_EQ(failureOf([&] { await(NativeMlsEngine(empty.path()).execute(request)); }), kLaunchFailed);

  QTemporaryDir garbage;
  {
    QFile file(garbage.filePath(QString::fromLatin1(NativeMlsEngine::kLibraryName)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("this is not a shared library");
  }
  EXPECT_EQ(failureOf([&] { await(NativeMlsEngine(garbage.path()).execute(request)); }), kLaunchFailed);

  ScriptedEngine withoutFree(fakeEngine("without_free"));
  EXPECT_EQ(withoutFree.failure(QStringLiteral(R"({"ok":true,"output":{}})")), kLaunchFailed);
  EXPECT_EQ(withoutFree.stats().calls, 0);  // nothing is sent to a library that cannot take its reply back
}

TEST(MlsEngine, RealLibraryRoundTrip) {
  NativeMlsEngine engine(veko::test::qBinDir());
  const QJsonObject initialized = await(engine.execute(QJsonObject{
      {QStringLiteral("op"), QStringLiteral("initialize")}, {QStringLiteral("identity"), QStringLiteral("u1:d1")}}));
  EXPECT_EQ(initialized.value(QStringLiteral("result")).toObject().value(QStringLiteral("identity")).toString(),
            QStringLiteral("u1:d1"));
  ASSERT_TRUE(initialized.contains(QStringLiteral("state")));
  // A group the state does not hold is the engine's missing_group.
  EXPECT_EQ(failureOf([&] {
              await(engine.execute(QJsonObject{{QStringLiteral("op"), QStringLiteral("status")},
                                               {QStringLiteral("state"), initialized.value(QStringLiteral("state"))},
                                               {QStringLiteral("groupId"), QStringLiteral("veko:c1")}}));
            }),
            kNotReady);
}

TEST(MlsEngine, RealLibraryAnswersAnUnknownOperationWithTheGenericText) {
  NativeMlsEngine engine(veko::test::qBinDir());
  EXPECT_EQ(failureOf([&] {
              await(engine.execute(QJsonObject{{QStringLiteral("op"), QStringLiteral("no_such_op")}}));
            }),
            kGeneric);
}

}  // namespace
}  // namespace veko::test
