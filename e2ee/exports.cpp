#include "e2ee/veko_e2ee.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "e2ee/engine.h"

namespace {

// Each reply carries its allocation size in a header just before the text, so that free can wipe
// the whole block (text and spare capacity) without trusting the text's length.
struct ReplyHeader {
  std::size_t capacity;
};

void secureZero(void* p, std::size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n--) *v++ = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

}  // namespace

extern "C" char* veko_e2ee_execute(const char* request) {
  if (request == nullptr) return nullptr;
  std::string reply;
  try {
    reply = veko::e2ee::execute(std::string_view(request, std::strlen(request)));
  } catch (...) {
    reply = R"({"error":"storage_failed","ok":false})";
  }
  const std::size_t capacity = reply.size() + 1;
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(ReplyHeader) + capacity));
  if (block == nullptr) return nullptr;
  reinterpret_cast<ReplyHeader*>(block)->capacity = capacity;
  char* text = reinterpret_cast<char*>(block + sizeof(ReplyHeader));
  std::memcpy(text, reply.data(), reply.size());
  text[reply.size()] = '\0';
  secureZero(reply.data(), reply.size());
  return text;
}

extern "C" void veko_e2ee_free(char* reply) {
  if (reply == nullptr) return;
  auto* block = reinterpret_cast<unsigned char*>(reply) - sizeof(ReplyHeader);
  const std::size_t capacity = reinterpret_cast<ReplyHeader*>(block)->capacity;
  // Spare capacity first (the terminator onwards), then the text, then the header.
  const std::size_t length = strnlen(reply, capacity);
  secureZero(reply + length, capacity - length);
  secureZero(reply, length);
  secureZero(block, sizeof(ReplyHeader));
  std::free(block);
}
