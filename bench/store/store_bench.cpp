// Message store figures: writing 10,000 messages in one batch and reading a 40-message page from a
// 100,000-message chat, once with a pass-through sealer (the store's own cost) and once with the
// device's own sealing; the sealing alone is measured on its own. The rows that seal print their floor
// beside them, measured in the same run: the same payloads sealed with raw libcrypto calls. Each ratio is
// given twice: by wall time (x_floor), which for the store includes waiting on the disk, and by the
// thread's CPU time (cpu_x_floor), which a loaded machine disturbs less.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <time.h>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "app/core/store/chat_store.h"
#include "app/platform/common/user_data_protector.h"
#include "bench/own_temporary_folder.h"

namespace {

using veko::ChatStore;
using veko::PayloadSealer;
using veko::platform::UserDataProtector;
using Clock = std::chrono::steady_clock;

// Seconds of CPU this thread has used.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Wall and CPU seconds of a stretch of work, added up over a bench's iterations.
struct Spent {
  double wall = 0;
  double cpu = 0;
};

class Stopwatch {
 public:
  explicit Stopwatch(Spent& into) : _into(into), _wall(Clock::now()), _cpu(threadSeconds()) {}
  ~Stopwatch() {
    _into.wall += std::chrono::duration<double>(Clock::now() - _wall).count();
    _into.cpu += threadSeconds() - _cpu;
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  Spent& _into;
  Clock::time_point _wall;
  double _cpu;
};

template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> value;
  bool done = false;
  QEventLoop loop;
  auto body = [&]() -> QCoro::Task<void> {
    value.emplace(co_await std::move(task));
    done = true;
    loop.quit();
  };
  auto running = body();
  if (!done) loop.exec();
  return std::move(*value);
}

void run(QCoro::Task<void> task) {
  bool done = false;
  QEventLoop loop;
  auto body = [&]() -> QCoro::Task<void> {
    co_await std::move(task);
    done = true;
    loop.quit();
  };
  auto running = body();
  if (!done) loop.exec();
}

class PassSealer final : public PayloadSealer {
 public:
  QCoro::Task<QString> seal(QString, QString, QString value) override { co_return value; }
  QCoro::Task<QString> unseal(QString, QString, QString sealed) override { co_return sealed; }
};

// The device's own sealing: the user data protector behind the host's secure storage channel (here
// called directly, without the channel), under a key file of its own.
class DeviceSealer final : public PayloadSealer {
 public:
  DeviceSealer() : _protector(keySource()) {}

  QCoro::Task<QString> seal(QString scope, QString context, QString value) override {
    co_return co_await _protector.seal(value.toUtf8(), UserDataProtector::entropy(scope, context));
  }
  QCoro::Task<QString> unseal(QString scope, QString context, QString sealed) override {
    co_return QString::fromUtf8(co_await _protector.unseal(sealed, UserDataProtector::entropy(scope, context)));
  }

 private:
  static veko::platform::UserDataKeySource keySource() {
    static QTemporaryDir dir;
    veko::platform::UserDataKeySource source;
    source.service.clear();
    source.keyFilePath = dir.filePath(QStringLiteral("user-data.key"));
    return source;
  }
  UserDataProtector _protector;
};

// The floor of sealing: raw libcrypto calls for each payload, a fresh nonce and AES-256-GCM over it with
// its scope and context as associated data, the cipher fetched once and one context reused.
class RawGcm {
 public:
  RawGcm() : _cipher(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)), _ctx(EVP_CIPHER_CTX_new()) {
    RAND_bytes(_key, sizeof _key);
  }
  ~RawGcm() {
    EVP_CIPHER_CTX_free(_ctx);
    EVP_CIPHER_free(_cipher);
  }
  RawGcm(const RawGcm&) = delete;
  RawGcm& operator=(const RawGcm&) = delete;

  // nonce || ciphertext || tag into `out`.
  void seal(const QByteArray& aad, const QByteArray& plain, std::vector<unsigned char>& out) {
    out.resize(12 + std::size_t(plain.size()) + 16);
    RAND_bytes(out.data(), 12);
    int length = 0;
    EVP_EncryptInit_ex(_ctx, _cipher, nullptr, _key, out.data());
    EVP_EncryptUpdate(_ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
    EVP_EncryptUpdate(_ctx, out.data() + 12, &length, reinterpret_cast<const unsigned char*>(plain.constData()),
                      int(plain.size()));
    EVP_EncryptFinal_ex(_ctx, out.data() + 12 + plain.size(), &length);
    EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
  }

 private:
  EVP_CIPHER* _cipher;
  EVP_CIPHER_CTX* _ctx;
  unsigned char _key[32];
};

const QString kScope = ChatStore::scope(QStringLiteral("https://chat.example"), QStringLiteral("bench-user"));

QJsonObject message(int index) {
  return QJsonObject{
      {QStringLiteral("id"), QStringLiteral("m%1").arg(index, 6, 10, QLatin1Char('0'))},
      {QStringLiteral("sequence"), index},
      {QStringLiteral("createdAt"), QStringLiteral("2026-12-14T09:%1Z").arg(index % 60, 2, 10, QLatin1Char('0'))},
      {QStringLiteral("senderId"), QStringLiteral("u-%1").arg(index % 7)},
      {QStringLiteral("body"), QStringLiteral("一条普通长度的聊天消息 number %1, with some words in it").arg(index)},
      {QStringLiteral("decrypted"), true}};
}

QList<QJsonObject> messages(int first, int count) {
  QList<QJsonObject> out;
  out.reserve(count);
  for (int i = first; i < first + count; ++i) out << message(i);
  return out;
}

// What the store seals for each message: its text, and its scope and context as the sealer binds them.
struct Payload {
  QByteArray aad;
  QByteArray plain;
};
std::vector<Payload> payloadsOf(const QList<QJsonObject>& batch) {
  std::vector<Payload> out;
  out.reserve(std::size_t(batch.size()));
  for (const QJsonObject& m : batch) {
    const QString context = QStringLiteral("message:chat:") + m.value(QStringLiteral("id")).toString();
    out.push_back({UserDataProtector::entropy(kScope, context), QJsonDocument(m).toJson(QJsonDocument::Compact)});
  }
  return out;
}

// The time raw libcrypto takes to seal the payloads, added to `floor`.
void sealFloor(RawGcm& gcm, const std::vector<Payload>& payloads, Spent& floor) {
  std::vector<unsigned char> out;
  Stopwatch watch(floor);
  for (const Payload& payload : payloads) {
    gcm.seal(payload.aad, payload.plain, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// The row's time beside its floor: floor_ms per iteration and the row's own time over it, by wall time
// (x_floor) and by CPU time (cpu_x_floor).
void reportFloor(benchmark::State& state, const Spent& spent, const Spent& floor) {
  if (floor.wall <= 0 || floor.cpu <= 0) return;
  state.counters["floor_ms"] = benchmark::Counter(floor.wall * 1000 / double(state.iterations()));
  state.counters["x_floor"] = benchmark::Counter(spent.wall / floor.wall);
  state.counters["cpu_ms"] = benchmark::Counter(spent.cpu * 1000 / double(state.iterations()));
  state.counters["cpu_x_floor"] = benchmark::Counter(spent.cpu / floor.cpu);
}

template <typename Sealer>
void saveMessages10k(benchmark::State& state, bool withFloor) {
  const QList<QJsonObject> batch = messages(0, 10000);
  const std::vector<Payload> payloads = payloadsOf(batch);
  RawGcm gcm;
  Spent spent;
  Spent floor;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    ChatStore store(dir.filePath(QStringLiteral("veko_messages.db")), std::make_shared<Sealer>());
    run(store.database());
    state.ResumeTiming();
    {
      Stopwatch watch(spent);
      run(store.saveMessages(kScope, QStringLiteral("chat"), batch));
    }
    state.PauseTiming();
    run(store.close());
    if (withFloor) sealFloor(gcm, payloads, floor);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch.size());
  if (withFloor) reportFloor(state, spent, floor);
}

void BM_SaveMessages10k_Store(benchmark::State& state) { saveMessages10k<PassSealer>(state, false); }
void BM_SaveMessages10k_StoreAndDeviceSealing(benchmark::State& state) { saveMessages10k<DeviceSealer>(state, true); }

// The sealing share of the figure above: 10,000 message payloads sealed by the device's sealer, nothing
// stored.
void BM_Seal10k_DeviceSealer(benchmark::State& state) {
  const QList<QJsonObject> batch = messages(0, 10000);
  const std::vector<Payload> payloads = payloadsOf(batch);
  QList<QString> texts;
  for (const QJsonObject& m : batch) texts << QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
  DeviceSealer sealer;
  RawGcm gcm;
  Spent spent;
  Spent floor;
  for (auto _ : state) {
    {
      Stopwatch watch(spent);
      for (int i = 0; i < texts.size(); ++i) {
        benchmark::DoNotOptimize(run(sealer.seal(kScope, QStringLiteral("message:chat:m"), texts[i])));
      }
    }
    state.PauseTiming();
    sealFloor(gcm, payloads, floor);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
  reportFloor(state, spent, floor);
}

// The floor on its own row: the same 10,000 payloads through raw libcrypto calls.
void BM_Seal10k_RawAesGcmFloor(benchmark::State& state) {
  const std::vector<Payload> payloads = payloadsOf(messages(0, 10000));
  RawGcm gcm;
  Spent floor;
  for (auto _ : state) sealFloor(gcm, payloads, floor);
  state.SetItemsProcessed(state.iterations() * std::int64_t(payloads.size()));
}

// What SQLite alone takes to write the same batch: the store's table and index in a new file, the
// payloads sealed beforehand, one prepared insert and one transaction, in the rollback journal with full
// syncs as the store runs it. Beside the rows above it shows what is left of them once the sealing and
// SQLite's own work are taken out.
void BM_SaveMessages10k_RawSqliteFloor(benchmark::State& state) {
  const QList<QJsonObject> batch = messages(0, 10000);
  struct Row {
    QByteArray chat, id, createdAt, payload;
    qint64 sequence;
  };
  std::vector<Row> rows;
  DeviceSealer sealer;
  for (const QJsonObject& m : batch) {
    const QString id = m.value(QStringLiteral("id")).toString();
    const QString plain = QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
    const QString sealed = run(sealer.seal(kScope, QStringLiteral("message:chat:") + id, plain));
    rows.push_back({QByteArrayLiteral("chat"), id.toUtf8(), m.value(QStringLiteral("createdAt")).toString().toUtf8(),
                    sealed.toUtf8(), qint64(m.value(QStringLiteral("sequence")).toInteger())});
  }
  const QByteArray scope = kScope.toUtf8();
  const auto exec = [&](sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
  };
  Spent spent;
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(dir.filePath(QStringLiteral("veko_messages.db"))).constData(), &db);
    exec(db, "PRAGMA secure_delete=ON");
    exec(db, "PRAGMA temp_store=MEMORY");
    exec(db, "PRAGMA journal_mode=DELETE");
    exec(db,
         "CREATE TABLE messages(scope TEXT NOT NULL, chat TEXT NOT NULL, id TEXT NOT NULL, sequence INTEGER NOT NULL, "
         "created_at TEXT NOT NULL, payload TEXT NOT NULL, PRIMARY KEY(scope, chat, id))");
    exec(db, "CREATE INDEX message_order ON messages(scope, chat, sequence, created_at, id)");
    state.ResumeTiming();
    {
      Stopwatch watch(spent);
      exec(db, "BEGIN IMMEDIATE");
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(db,
                         "INSERT OR REPLACE INTO messages(scope,chat,id,sequence,created_at,payload) "
                         "VALUES(?,?,?,?,?,?)",
                         -1, &insert, nullptr);
      sqlite3_bind_text(insert, 1, scope.constData(), int(scope.size()), SQLITE_STATIC);
      for (const Row& row : rows) {
        sqlite3_bind_text(insert, 2, row.chat.constData(), int(row.chat.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, row.id.constData(), int(row.id.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 4, row.sequence);
        sqlite3_bind_text(insert, 5, row.createdAt.constData(), int(row.createdAt.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 6, row.payload.constData(), int(row.payload.size()), SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      exec(db, "COMMIT");
    }
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(rows.size()));
  state.counters["cpu_ms"] = benchmark::Counter(spent.cpu * 1000 / double(state.iterations()));
}

// One 100,000-message chat per sealer, written once for all runs.
struct BigChat {
  QTemporaryDir dir;
  std::unique_ptr<ChatStore> store;
  template <typename Sealer>
  static BigChat* make() {
    auto* chat = new BigChat;
    chat->store =
        std::make_unique<ChatStore>(chat->dir.filePath(QStringLiteral("veko_messages.db")), std::make_shared<Sealer>());
    for (int first = 0; first < 100000; first += 10000) {
      run(chat->store->saveMessages(kScope, QStringLiteral("big"), messages(first, 10000)));
    }
    return chat;
  }
};

template <typename Sealer>
BigChat& bigChat() {
  static BigChat* chat = BigChat::make<Sealer>();
  return *chat;
}

template <typename Sealer>
void readPage(benchmark::State& state) {
  BigChat& chat = bigChat<Sealer>();
  // range(0): 0 = the newest page, 1 = a page from the middle of the history.
  const std::optional<QString> before =
      state.range(0) == 0 ? std::nullopt : std::optional<QString>(QStringLiteral("m050000"));
  for (auto _ : state) {
    const auto page = run(chat.store->messages(kScope, QStringLiteral("big"), before, 40));
    if (page.size() != 40) state.SkipWithError("short page");
  }
  state.SetItemsProcessed(state.iterations() * 40);
}

void BM_ReadPage40Of100k_Store(benchmark::State& state) { readPage<PassSealer>(state); }
void BM_ReadPage40Of100k_StoreAndDeviceUnsealing(benchmark::State& state) { readPage<DeviceSealer>(state); }

BENCHMARK(BM_SaveMessages10k_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMessages10k_StoreAndDeviceSealing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal10k_DeviceSealer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal10k_RawAesGcmFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMessages10k_RawSqliteFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPage40Of100k_Store)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPage40Of100k_StoreAndDeviceUnsealing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const veko::bench::OwnTemporaryFolder own;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
