#include "e2ee/veko_e2ee.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "e2ee/mls/bytes.h"

#include "e2ee/engine.h"
#include "e2ee/state_cache.h"

namespace {

// Each reply carries its allocation size in a header just before the text, so that free can wipe
// the whole block (text and spare capacity) without trusting the text's length.
struct ReplyHeader {
  std::size_t capacity;
};

// A reply holds the whole state record, private keys included, and may be a quarter of a megabyte:
// a byte-at-a-time volatile loop cost more than the call's cryptography.
void secureZero(void* p, std::size_t n) { veko::mls::secure_zero(p, n); }

}  // namespace

extern "C" char* veko_e2ee_execute(const char* request) {
  if (request == nullptr) return nullptr;
  char* text = nullptr;
  const auto allocate = [&](std::size_t size) -> char* {
    if (text != nullptr) return nullptr;  // one reply per call
    const std::size_t capacity = size + 1;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(ReplyHeader) + capacity));
    if (block == nullptr) return nullptr;
    reinterpret_cast<ReplyHeader*>(block)->capacity = capacity;
    text = reinterpret_cast<char*>(block + sizeof(ReplyHeader));
    text[size] = '\0';
    return text;
  };
  try {
    veko::e2ee::executeInto(std::string_view(request, std::strlen(request)), allocate);
  } catch (...) {
    if (text != nullptr) veko_e2ee_free(text);
    text = nullptr;
    constexpr std::string_view kFailure = R"({"error":"storage_failed","ok":false})";
    if (char* out = allocate(kFailure.size())) std::memcpy(out, kFailure.data(), kFailure.size());
  }
  return text;
}

extern "C" void veko_e2ee_free(char* reply) {
  if (reply == nullptr) return;
  auto* block = reinterpret_cast<unsigned char*>(reply) - sizeof(ReplyHeader);
  const std::size_t capacity = reinterpret_cast<ReplyHeader*>(block)->capacity;
  // The text with its spare capacity, then the header.
  secureZero(reply, capacity);
  secureZero(block, sizeof(ReplyHeader));
  std::free(block);
}

extern "C" void veko_e2ee_forget_states(void) { veko::e2ee::StateCache::instance().clear(); }

extern "C" void veko_e2ee_forget_states_of(const char* identity_prefix) {
  if (identity_prefix == nullptr) return;
  veko::e2ee::StateCache::instance().forgetIdentities(identity_prefix);
}
