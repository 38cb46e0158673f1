// A stand-in for the engine library with scripted answers, built as libveko_e2ee.so for the engine caller
// tests. The request {"reply": text} is answered with that text verbatim; {"null": true} with no reply.
// It counts calls and releases, checks that every reply comes back exactly once, and that the request
// buffer it was called with holds only zeros by the time its reply comes back.
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex guard;
// reply -> the request buffer it answered and that request's length
std::map<char*, std::pair<const char*, size_t>> outstanding;
int executed = 0;
int released = 0;
int badReleases = 0;
int unwipedRequests = 0;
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
  outstanding.emplace(text, std::make_pair(request, std::strlen(request)));
  return text;
}

#ifndef FAKE_ENGINE_WITHOUT_FREE
FAKE_EXPORT void veko_e2ee_free(char* reply) {
  if (reply == nullptr) return;
  std::lock_guard lock(guard);
  const auto found = outstanding.find(reply);
  if (found != outstanding.end()) {
    const auto [buffer, length] = found->second;
    for (size_t i = 0; i <= length; ++i) {
      if (buffer[i] != 0) {
        ++unwipedRequests;
        break;
      }
    }
    outstanding.erase(found);
    ++released;
    std::free(reply);
  } else {
    ++badReleases;
  }
}
#endif

// Read by the tests through their own handle on the library.
FAKE_EXPORT void fake_engine_stats(int* calls, int* frees, int* badFrees, int* pending, char* request, int size,
                                   int* unwiped) {
  std::lock_guard lock(guard);
  *unwiped = unwipedRequests;
  *calls = executed;
  *frees = released;
  *badFrees = badReleases;
  *pending = int(outstanding.size());
  std::strncpy(request, lastRequest.c_str(), size_t(size) - 1);
  request[size - 1] = '\0';
}
