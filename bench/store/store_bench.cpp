// Message store figures: writing 10,000 messages in one batch and reading a 40-message page from a
// 100,000-message chat, once with a pass-through sealer (the store's own cost) and once with an
// AES-256-GCM sealer like the device's; the sealing alone is measured on its own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>

#include "app/core/store/chat_store.h"

namespace {

using veko::ChatStore;
using veko::PayloadSealer;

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

// AES-256-GCM with the scope and context as associated data: the cryptographic part of the device's sealer.
class AesSealer final : public PayloadSealer {
 public:
  AesSealer() { RAND_bytes(_key, sizeof _key); }

  QCoro::Task<QString> seal(QString scope, QString context, QString value) override {
    co_return QString::fromLatin1(crypt(true, scope, context, value.toUtf8()).toBase64());
  }
  QCoro::Task<QString> unseal(QString scope, QString context, QString sealed) override {
    co_return QString::fromUtf8(crypt(false, scope, context, QByteArray::fromBase64(sealed.toLatin1())));
  }

 private:
  QByteArray crypt(bool encrypt, const QString& scope, const QString& context, const QByteArray& input) {
    const QByteArray aad = scope.toUtf8() + '\0' + context.toUtf8();
    unsigned char nonce[12];
    QByteArray body = input;
    if (encrypt) {
      RAND_bytes(nonce, sizeof nonce);
    } else {
      memcpy(nonce, input.constData(), sizeof nonce);
      body = input.mid(sizeof nonce, input.size() - qsizetype(sizeof nonce) - 16);
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, _key, nonce, encrypt ? 1 : 0);
    int length = 0;
    EVP_CipherUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.constData()), int(aad.size()));
    QByteArray out(body.size(), Qt::Uninitialized);
    EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &length,
                     reinterpret_cast<const unsigned char*>(body.constData()), int(body.size()));
    if (!encrypt) {
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(input.constData() + input.size() - 16));
    }
    int tail = 0;
    EVP_CipherFinal_ex(ctx, nullptr, &tail);
    QByteArray result;
    if (encrypt) {
      char tag[16];
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      result = QByteArray(reinterpret_cast<const char*>(nonce), sizeof nonce) + out + QByteArray(tag, 16);
    } else {
      result = out;
    }
    EVP_CIPHER_CTX_free(ctx);
    return result;
  }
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

template <typename Sealer>
void saveMessages10k(benchmark::State& state) {
  const QList<QJsonObject> batch = messages(0, 10000);
  for (auto _ : state) {
    state.PauseTiming();
    QTemporaryDir dir;
    ChatStore store(dir.filePath(QStringLiteral("veko_messages.db")), std::make_shared<Sealer>());
    run(store.database());
    state.ResumeTiming();
    run(store.saveMessages(kScope, QStringLiteral("chat"), batch));
    state.PauseTiming();
    run(store.close());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * batch.size());
}

void BM_SaveMessages10k_Store(benchmark::State& state) { saveMessages10k<PassSealer>(state); }
void BM_SaveMessages10k_StoreAndAesSealing(benchmark::State& state) { saveMessages10k<AesSealer>(state); }

// The sealing share of the figure above: 10,000 message payloads sealed, nothing stored.
void BM_Seal10k_AesOnly(benchmark::State& state) {
  const QList<QJsonObject> batch = messages(0, 10000);
  QList<QString> texts;
  for (const QJsonObject& m : batch) texts << QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact));
  AesSealer sealer;
  for (auto _ : state) {
    for (int i = 0; i < texts.size(); ++i) {
      benchmark::DoNotOptimize(run(sealer.seal(kScope, QStringLiteral("message:chat:m"), texts[i])));
    }
  }
  state.SetItemsProcessed(state.iterations() * texts.size());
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
void BM_ReadPage40Of100k_StoreAndAesUnsealing(benchmark::State& state) { readPage<AesSealer>(state); }

BENCHMARK(BM_SaveMessages10k_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveMessages10k_StoreAndAesSealing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Seal10k_AesOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadPage40Of100k_Store)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPage40Of100k_StoreAndAesUnsealing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
