// A stand-in for the engine library with scripted answers, built as libveko_e2ee.so for the engine caller
// tests. The request {"reply": text} is answered with that text verbatim; {"null": true} with no reply.
// It counts calls and releases and checks that every reply comes back exactly once.
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex guard;
std::set<char*> outstanding;
int executed = 0;
int released = 0;
int badReleases = 0;
std::string lastRequest;
}  // namespace

FAKE_EXPORT char* veko_e2ee_execute(const char* request) {
  if (request == nullptr) return nullptr;
  const QJsonObject object = QJsonDocument::fromJson(QByteArray(request)).object();
  std::lock_guard lock(guard);
  ++executed;
  lastRequest = request;
  if (object.value(QStringLiteral("null")).toBool()) return nullptr;
  const QByteArray reply = object.value(QStringLiteral("reply")).toString().toUtf8();
  char* text = static_cast<char*>(std::malloc(size_t(reply.size()) + 1));
  std::memcpy(text, reply.constData(), size_t(reply.size()) + 1);
  outstanding.insert(text);
  return text;
}

#ifndef FAKE_ENGINE_WITHOUT_FREE
FAKE_EXPORT void veko_e2ee_free(char* reply) {
  if (reply == nullptr) return;
  std::lock_guard lock(guard);
  if (outstanding.erase(reply) == 1) {
    ++released;
    std::free(reply);
  } else {
    ++badReleases;
  }
}
#endif

// Read by the tests through their own handle on the library.
FAKE_EXPORT void fake_engine_stats(int* calls, int* frees, int* badFrees, int* pending, char* request, int size) {
  std::lock_guard lock(guard);
  *calls = executed;
  *frees = released;
  *badFrees = badReleases;
  *pending = int(outstanding.size());
  std::strncpy(request, lastRequest.c_str(), size_t(size) - 1);
  request[size - 1] = '\0';
}
