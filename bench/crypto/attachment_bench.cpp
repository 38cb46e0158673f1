// Sealed attachments and the recovery backup through the loopback relay, with the real privacy helper
// as a child process: a 50 MiB file sealed, uploaded, downloaded and opened on a peer, as MB/s beside
// the floor of the same bytes in the same run (one AES-256-GCM pass and the two SHA-256 passes the
// format needs); and a backup of 10,000 messages (its size and time). The relay runs in the client's
// thread and keeps what it is sent on disk, as a server does: its share is measured apart and taken
// out, so the client's own figure moves with the client alone.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include "bench/bench_main.h"
#include "bench/bench_settle.h"

#include <memory>

#include "app/core/base/platform_channel.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/crypto/mls_engine.h"
#include "app/core/store/chat_store.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "tests/support/e2ee_relay.h"
#include "tests/support/manual_clock.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/paths/build_paths.h"
#include "tests/support/test_server.h"

namespace {

using namespace veko;
using namespace veko::test;
using veko::bench::settle;

constexpr qint64 kFileBytes = 50 * 1048576;

class Dialogs : public platform::FileDialogs {
 public:
  std::optional<platform::PickedFile> nextOpen;
  std::optional<QString> nextSave;
  QCoro::Task<std::optional<platform::PickedFile>> pickOpen() override {
    co_return std::exchange(nextOpen, std::nullopt);
  }
  QCoro::Task<std::optional<QString>> pickSave(QString) override { co_return std::exchange(nextSave, std::nullopt); }
};

struct Pair {
  Pair() {
    sealer->asynchronous = false;
    server.setLoggedBodyLimit(65536);
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    services = settle(DesktopServices::initialize(), 60000);
    services->setFileDialogs(dialogs);
    // VEKO_BENCH_PRIVACY_RUNTIME names another helper's folder, to compare two builds of it in one run.
    const QString runtime = qEnvironmentVariable("VEKO_BENCH_PRIVACY_RUNTIME");
    services->setPrivacyRuntime(runtime.isEmpty() ? veko::test::qBinDir() + QStringLiteral("/privacy-runtime")
                                                  : runtime);
    for (const QString& user : QStringList{QStringLiteral("alice"), QStringLiteral("bob")}) {
      const QString token = relay.addUser(user);
      stores.append(std::make_shared<ChatStore>(":memory:", sealer));
      auto backend = std::make_shared<RemoteBackend>(server.url(), token, &clock);
      clients.append(std::make_shared<ChatCrypto>(
          user, backend, [] { return true; }, stores.last(), engine, &clock));
      settle(clients.last()->bind(), 60000);
    }
    relay.addChat("d1", {"alice", "bob"});
    server.route("GET", "/chats/d1",
                 TestResponse::json(QJsonObject{{"id", "d1"}, {"memberIds", QJsonArray{"alice", "bob"}}}));
  }

  QVariant files(const QString& method, const QVariantMap& args = {}) {
    return settle(VekoPlatformChannel(QStringLiteral("app.veko/chat_files")).invokeMethod(method, args), 600000);
  }

  QTemporaryDir dir;
  TestServer server;
  E2eeRelay relay{server};
  ManualClock clock;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<NativeMlsEngine> engine = std::make_shared<NativeMlsEngine>(veko::test::qBinDir());
  std::shared_ptr<Dialogs> dialogs = std::make_shared<Dialogs>();
  std::shared_ptr<DesktopServices> services;
  QList<std::shared_ptr<ChatStore>> stores;
  QList<std::shared_ptr<ChatCrypto>> clients;
};

// CPU time of this process and of the helpers it has waited for, in milliseconds, and their page faults
// (a first touch of fresh memory is dear on some machines: a 50 MiB buffer can cost more than its crypto).
struct Usage {
  double cpuMs = 0;
  double faults = 0;
};
Usage usage() {
  Usage total;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage used{};
    getrusage(who, &used);
    total.cpuMs += double(used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1e3 +
                   double(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e3;
    total.faults += double(used.ru_minflt + used.ru_majflt);
  }
  return total;
}

// One AES-256-GCM pass over the bytes and two SHA-256 passes (plain and sealed), in milliseconds, into
// `sealed` (fresh when none is given: its first touch is part of this floor, as it always was).
double floorMs(const QByteArray& plain, QByteArray* into = nullptr) {
  QElapsedTimer timer;
  timer.start();
  unsigned char key[32] = {1};
  unsigned char nonce[12] = {2};
  QByteArray fresh;
  if (!into) fresh = QByteArray(plain.size() + 16, Qt::Uninitialized);
  QByteArray& sealed = into ? *into : fresh;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &length,
                    reinterpret_cast<const unsigned char*>(plain.constData()), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + length, &length);
  EVP_CIPHER_CTX_free(ctx);
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(plain.constData(), size_t(plain.size()), digest, &size, EVP_sha256(), nullptr);
  EVP_Digest(sealed.constData(), size_t(sealed.size()), digest, &size, EVP_sha256(), nullptr);
  benchmark::DoNotOptimize(digest);
  return double(timer.nsecsElapsed()) / 1e6;
}

void BM_FileThroughRelay(benchmark::State& state) {
  Pair pair;
  QByteArray bytes(kFileBytes, Qt::Uninitialized);
  for (qint64 i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 131 + i / 7) & 0xff);
  const QString source = pair.dir.path() + "/source.bin";
  {
    QFile file(source);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
  }
  double clientMs = 0;
  double serverMs = 0;
  double clientCpuMs = 0;
  double clientFaults = 0;
  double baseMs = 0;
  // The same passes into a buffer touched before: the crypto alone, without the page faults of a fresh
  // 50 MiB buffer (on some machines several times the crypto).
  double warmMs = 0;
  QByteArray warm(bytes.size() + 16, char(0));
  int round = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const Usage start = usage();
    const qint64 serverStart = pair.server.answeringNanoseconds();
    pair.dialogs->nextOpen = platform::PickedFile{source, "source.bin", "application/octet-stream"};
    const QJsonObject picked = QJsonObject::fromVariantMap(pair.files("pickRead").toMap());
    QJsonObject uploaded = settle(pair.clients[0]->uploadFile("d1", picked, nullptr), 600000);
    const QString target = pair.dir.path() + QStringLiteral("/copy-%1.bin").arg(round++);
    pair.dialogs->nextSave = target;
    const QString handle = pair.files("pickWrite", {{"name", "copy.bin"}}).toMap().value("handle").toString();
    settle(pair.clients[1]->saveFile(uploaded, handle, nullptr), 600000);
    clientMs += double(timer.nsecsElapsed()) / 1e6;
    serverMs += double(pair.server.answeringNanoseconds() - serverStart) / 1e6;
    const Usage end = usage();
    clientCpuMs += end.cpuMs - start.cpuMs;
    clientFaults += end.faults - start.faults;
    if (QFile(target).size() != bytes.size()) state.SkipWithError("the copy differs in size");
    QFile::remove(target);
    baseMs += floorMs(bytes);
    warmMs += floorMs(bytes, &warm);
  }
  const double n = double(state.iterations());
  const double megabytes = double(kFileBytes) / 1e6;
  const double ownMs = clientMs - serverMs;
  // The whole round trip, the relay's work in it, and what is left: the client's own, beside its floor.
  state.counters["client_MBps"] = clientMs > 0 ? megabytes * n / (clientMs / 1e3) : 0;
  state.counters["client_ms"] = clientMs / n;
  state.counters["server_ms"] = serverMs / n;
  state.counters["client_own_ms"] = ownMs / n;
  state.counters["client_own_MBps"] = ownMs > 0 ? megabytes * n / (ownMs / 1e3) : 0;
  state.counters["client_own_ratio"] = baseMs > 0 ? ownMs / baseMs : 0;
  state.counters["floor_MBps"] = baseMs > 0 ? megabytes * n / (baseMs / 1e3) : 0;
  state.counters["floor_ms"] = baseMs / n;
  state.counters["floor_warm_ms"] = warmMs / n;
  // Every thread of the process and the helper runs, user and system: what the round trip costs the machine.
  state.counters["client_cpu_ms"] = clientCpuMs / n;
  state.counters["client_faults"] = clientFaults / n;
}
BENCHMARK(BM_FileThroughRelay)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackupOfTenThousandMessages(benchmark::State& state) {
  Pair pair;
  const QString scope = ChatStore::scope(pair.server.url(), "alice");
  QList<QJsonObject> rows;
  for (int i = 0; i < 10000; ++i) {
    rows.append(QJsonObject{{"id", QStringLiteral("m%1").arg(i)},
                            {"chatId", "d1"},
                            {"senderId", i % 2 ? "alice" : "bob"},
                            {"sequence", i + 1},
                            {"body", QStringLiteral("message number %1 of the benchmark history").arg(i)},
                            {"decrypted", true}});
  }
  settle(pair.stores[0]->saveMessages(scope, "d1", rows), 600000);
  double elapsedMs = 0;
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    settle(pair.clients[0]->createRecoveryBackup(), 600000);
    elapsedMs = double(timer.nsecsElapsed()) / 1e6;
    state.SetIterationTime(elapsedMs / 1e3);
  }
  state.counters["ciphertext_bytes"] = double(pair.relay.backupOf("alice").value("ciphertext").toString().size());
  state.counters["backup_ms"] = elapsedMs;
}
BENCHMARK(BM_BackupOfTenThousandMessages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return veko::bench::runBenchmarks(argc, argv, [] { TestServer::trustTestCertificates(); });
}
