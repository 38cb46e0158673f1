#include "app/core/crypto/mls_engine.h"

#include <dlfcn.h>
#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QtConcurrent/QtConcurrentRun>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "app/core/backend/api.h"

Q_LOGGING_CATEGORY(lcEngine, "veko.crypto.engine")

namespace veko {

namespace {

const QString kLaunchFailed = QStringLiteral("无法启动加密组件，消息未发送");

using ExecuteFn = char* (*)(const char*);
using FreeFn = void (*)(char*);
using ForgetFn = void (*)();
using ForgetOfFn = void (*)(const char*);

// Requests carry engine states with private keys; the buffer is wiped before it goes back to the heap.
void wipe(void* data, std::size_t size) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
  while (size--) *bytes++ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The engine's entry points in one opened library.
struct EngineEntry {
  ExecuteFn execute = nullptr;
  FreeFn release = nullptr;
  ForgetFn forget = nullptr;      // absent in an older library
  ForgetOfFn forgetOf = nullptr;  // the same
};

struct OpenedEngines {
  std::mutex guard;
  std::map<QByteArray, EngineEntry> byPath;
};
OpenedEngines& openedEngines() {
  static OpenedEngines opened;
  return opened;
}

// Opening the 5 MB engine costs far more than most calls into it, so each library path is opened
// once per process and kept; a library that fails to open is tried again on the next call.
std::optional<EngineEntry> openEngine(const QByteArray& path) {
  OpenedEngines& opened = openedEngines();
  std::lock_guard<std::mutex> lock(opened.guard);
  if (const auto found = opened.byPath.find(path); found != opened.byPath.end()) return found->second;
  void* handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    qCWarning(lcEngine) << "cannot open the engine library:" << dlerror();
    return std::nullopt;
  }
  EngineEntry entry{reinterpret_cast<ExecuteFn>(dlsym(handle, "veko_e2ee_execute")),
                    reinterpret_cast<FreeFn>(dlsym(handle, "veko_e2ee_free")),
                    reinterpret_cast<ForgetFn>(dlsym(handle, "veko_e2ee_forget_states")),
                    reinterpret_cast<ForgetOfFn>(dlsym(handle, "veko_e2ee_forget_states_of"))};
  if (entry.execute == nullptr || entry.release == nullptr) {
    qCWarning(lcEngine) << "the engine library lacks its entry points";
    dlclose(handle);
    return std::nullopt;
  }
  opened.byPath.emplace(path, entry);
  return entry;
}

QString executableFolder() {
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

}  // namespace

void NativeMlsEngine::forgetKeptStates() {
  OpenedEngines& opened = openedEngines();
  std::lock_guard<std::mutex> lock(opened.guard);
  for (const auto& [path, entry] : opened.byPath)
    if (entry.forget != nullptr) entry.forget();
}

void NativeMlsEngine::forgetKeptStates(const QString& accountId) {
  const QByteArray prefix = (accountId + QLatin1Char(':')).toUtf8();
  OpenedEngines& opened = openedEngines();
  std::lock_guard<std::mutex> lock(opened.guard);
  for (const auto& [path, entry] : opened.byPath) {
    // A library without the narrower call drops every account's states, as it always did.
    if (entry.forgetOf != nullptr)
      entry.forgetOf(prefix.constData());
    else if (entry.forget != nullptr)
      entry.forget();
  }
}

NativeMlsEngine::NativeMlsEngine(QString libraryFolder) : _libraryFolder(std::move(libraryFolder)) {}

QString NativeMlsEngine::errorText(const QJsonValue& code) {
  const QString error = code.isString() ? code.toString() : QString();
  if (error == QLatin1String("untrusted_members") || error == QLatin1String("unauthorized_commit")) {
    return QStringLiteral("聊天设备身份未通过验证，消息未发送");
  }
  if (error == QLatin1String("missing_group")) return QStringLiteral("加密会话尚未就绪，请等待对方更新并连接");
  if (error == QLatin1String("authentication_failed") || error == QLatin1String("wrong_message")) {
    return QStringLiteral("消息验证失败，原记录已保留");
  }
  return QStringLiteral("加密操作未完成，消息未改为明文发送");
}

std::optional<QByteArray> NativeMlsEngine::_run(const QString& libraryFolder, const QByteArray& request,
                                                QByteArray (*copyReply)(const char*)) {
  const QString folder = libraryFolder.isEmpty() ? executableFolder() : libraryFolder;
  const QByteArray path = (folder + QLatin1Char('/') + QLatin1String(kLibraryName)).toLocal8Bit();
  const std::optional<EngineEntry> engine = openEngine(path);
  if (!engine) return std::nullopt;
  const ExecuteFn execute = engine->execute;
  const FreeFn release = engine->release;
  // Each of these lets go of what it holds on every way out, a throw included; they end in reverse
  // order: the reply goes back to the library, then the wiped request is freed.
  struct RequestBuffer {
    char* data;
    std::size_t size;
    ~RequestBuffer() {
      if (data == nullptr) return;
      wipe(data, size);
      std::free(data);
    }
  } buffer{nullptr, std::size_t(request.size()) + 1};
  buffer.data = static_cast<char*>(std::calloc(buffer.size, 1));
  if (buffer.data == nullptr) return std::nullopt;
  std::memcpy(buffer.data, request.constData(), std::size_t(request.size()));
  struct Answer {
    char* text;
    FreeFn release;
    ~Answer() {
      if (text != nullptr) release(text);
    }
  } answer{execute(buffer.data), release};
  // The engine is done with the request: its private keys leave memory before anything else happens.
  wipe(buffer.data, buffer.size);
  if (answer.text == nullptr) return std::nullopt;
  return copyReply != nullptr ? copyReply(answer.text) : QByteArray(answer.text);
}

QCoro::Task<QJsonObject> NativeMlsEngine::execute(QJsonObject request) const {
  const QByteArray text = QJsonDocument(request).toJson(QJsonDocument::Compact);
  const QString folder = _libraryFolder;
  // The worker leaves its answer here; the await itself carries no value (g++ 12 destroys a value
  // returned through co_await on a future twice).
  auto reply = std::make_shared<std::optional<QByteArray>>();
  QFuture<void> worker = QtConcurrent::run([folder, text, reply] {
    try {
      *reply = _run(folder, text);
    } catch (...) {
      reply->reset();
    }
  });
  co_await worker;
  if (!*reply) throw ApiException(kLaunchFailed, 0);

  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(**reply, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    qCWarning(lcEngine) << "the engine answered something that is not a JSON object";
    throw ApiException(kLaunchFailed, 0);
  }
  const QJsonObject answer = document.object();
  if (answer.value(QStringLiteral("ok")) == QJsonValue(true)) {
    const QJsonValue output = answer.value(QStringLiteral("output"));
    if (!output.isObject()) throw ApiException(kLaunchFailed, 0);
    co_return output.toObject();
  }
  throw ApiException(errorText(answer.value(QStringLiteral("error"))), 0);
}

}  // namespace veko
