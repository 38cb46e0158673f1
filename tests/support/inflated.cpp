/*
 * Wraps zlib's inflate and adds the growth of the stream's output to a process-wide total and a
 * per-thread one, which the two readers report.
 */
#include "tests/support/inflated.h"

#include <dlfcn.h>
#include <zlib.h>

#include <atomic>

namespace {

std::atomic<qint64> everywhere{0};
thread_local qint64 here = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int inflate(z_streamp stream, int flush) {
  using Inflate = int (*)(z_streamp, int);
  // RTLD_NEXT skips this definition; calling inflate by name would recurse.
  static const auto real = reinterpret_cast<Inflate>(dlsym(RTLD_NEXT, "inflate"));
  if (!real) return Z_STREAM_ERROR;
  // total_out accumulates over calls: going from 100 to 350 adds 250.
  const uLong before = stream ? stream->total_out : 0;
  const int result = real(stream, flush);
  if (stream && stream->total_out > before) {
    const auto bytes = qint64(stream->total_out - before);
    everywhere.fetch_add(bytes, std::memory_order_relaxed);
    here += bytes;
  }
  return result;
}

namespace veko::test {

// Taking a difference lets calls nest without a reset.
qint64 inflatedHere(const std::function<void()>& work) {
  const qint64 before = here;
  work();
  return here - before;
}

qint64 inflatedSoFar() { return everywhere.load(); }

}  // namespace veko::test
