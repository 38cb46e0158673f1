// The real engine, built as libveko_e2ee.so in a folder of its own, that also tells how many requests
// carried a state text it kept decoded from an earlier reply (and so could start from that state) and
// how many carried one it did not know. Its check is the engine's own: the cache's exact-text lookup.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "e2ee/engine.h"
#include "e2ee/state_cache.h"

#define COUNTING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int> keptStates{0};
std::atomic<int> unknownStates{0};
}  // namespace

COUNTING_EXPORT char* veko_e2ee_execute(const char* request) {
  if (request == nullptr) return nullptr;
  const std::string_view text(request, std::strlen(request));
  if (const auto span = veko::e2ee::findStateMember(text)) {
    auto& cache = veko::e2ee::StateCache::instance();
    if (auto kept = cache.take(text.substr(span->begin, span->end - span->begin))) {
      ++keptStates;
      cache.put(std::move(*kept));
    } else {
      ++unknownStates;
    }
  }
  const std::string reply = veko::e2ee::execute(text);
  char* out = static_cast<char*>(std::malloc(reply.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, reply.c_str(), reply.size() + 1);
  return out;
}

COUNTING_EXPORT void veko_e2ee_free(char* reply) { std::free(reply); }

COUNTING_EXPORT void veko_e2ee_forget_states(void) { veko::e2ee::StateCache::instance().clear(); }
COUNTING_EXPORT void veko_e2ee_forget_states_of(const char* prefix) {
  if (prefix != nullptr) veko::e2ee::StateCache::instance().forgetIdentities(prefix);
}

COUNTING_EXPORT int veko_counting_kept_states(void) { return keptStates.load(); }
COUNTING_EXPORT int veko_counting_unknown_states(void) { return unknownStates.load(); }
