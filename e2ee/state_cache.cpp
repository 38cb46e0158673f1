#include "e2ee/state_cache.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <vector>

#include "e2ee/mls/bytes.h"

#include "e2ee/request.h"

namespace veko::e2ee {

namespace {

void wipeText(std::string& text) noexcept {
  if (!text.empty()) mls::secure_zero(text.data(), text.size());
}

// Replaces text[from..] with `tail`'s encoding without leaving any of the old text in a freed or
// unused buffer.
void replaceTail(std::string& text, std::size_t from, const std::uint8_t* tail, std::size_t size) {
  const std::size_t needed = from + (size + 2) / 3 * 4;
  if (needed > text.capacity()) {
    std::string grown;
    grown.reserve(needed + needed / 8);
    grown.append(text, 0, from);
    wipeText(text);
    text = std::move(grown);
  } else {
    mls::secure_zero(text.data() + from, text.size() - from);
    text.resize(from);
  }
  base64Append(text, tail, size);
}

// The value's text again, keeping the quartets that cover only its first `same` bytes.
void reencode(std::string& text, const Bytes& value, std::size_t same) {
  const std::size_t groups = std::min(same, value.size()) / 3;
  const std::size_t keep = std::min(groups * 4, text.size());
  const std::size_t from = keep / 4 * 3;
  replaceTail(text, keep, value.data() + from, value.size() - from);
}

// The decimal text of each byte value followed by a comma, and its length without the comma.
struct ByteTexts {
  char text[256][4];
  std::uint8_t length[256];
  ByteTexts() {
    for (unsigned v = 0; v < 256; ++v) {
      char digits[4];
      int n = 0;
      unsigned rest = v;
      do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      } while (rest != 0);
      length[v] = static_cast<std::uint8_t>(n);
      for (int i = 0; i < n; ++i) text[v][i] = digits[n - 1 - i];
      text[v][n] = ',';
    }
  }
};

void appendByteArray(std::string& out, const Bytes& bytes) {
  static const ByteTexts texts;
  // Written into place a whole number at a time: the signer's two keys are written on every call.
  const std::size_t start = out.size();
  out.resize(start + 2 + 4 * bytes.size());
  char* at = out.data() + start;
  *at++ = '[';
  for (const std::uint8_t b : bytes) {
    std::memcpy(at, texts.text[b], 4);
    at += texts.length[b] + 1;
  }
  if (!bytes.empty()) --at;  // the last comma
  *at++ = ']';
  out.resize(static_cast<std::size_t>(at - out.data()));
}

std::string jsonString(const std::string& text) { return writeJson(Json(text)); }

}  // namespace

EncodedRecord::~EncodedRecord() { wipeText(value); }

void updateEncodings(EngineState& state, RecordEncodings& encodings) {
  const auto& entries = state.storage.entries();
  for (const auto& [key, same] : state.storage.changes()) {
    const auto entry = entries.find(key);
    auto encoded = encodings.find(key);
    if (entry == entries.end()) {
      if (encoded != encodings.end()) encodings.erase(encoded);
    } else if (encoded == encodings.end()) {
      encodings.emplace(key, EncodedRecord(base64Encode(key), base64Encode(entry->second)));
    } else {
      reencode(encoded->second.value, entry->second, same);
    }
  }
  state.storage.forgetChanges();
  // Records the storage gained some other way than through write (none today) are encoded whole.
  for (const auto& [key, value] : entries) {
    if (!encodings.count(key)) encodings.emplace(key, EncodedRecord(base64Encode(key), base64Encode(value)));
  }
  if (encodings.size() != entries.size()) {
    for (auto it = encodings.begin(); it != encodings.end();)
      it = entries.count(it->first) ? std::next(it) : encodings.erase(it);
  }
}

StateText::StateText(const EngineState& state, const RecordEncodings& encodings) {
  records_.reserve(encodings.size());
  for (const auto& [key, encoded] : encodings) records_.push_back(&encoded);
  // Byte order of the key text, as writeState sorts.
  std::sort(records_.begin(), records_.end(), [](const auto* a, const auto* b) { return a->key < b->key; });

  head_ = "{\"identity\":";
  head_ += jsonString(state.identity);
  head_ += ",\"records\":[";
  // Room for the whole tail up front: a reallocation would free a copy of the private key unwiped.
  tail_.reserve(128 + 4 * (state.signer.privateKey.size() + state.signer.publicKey.size()));
  tail_ = "],\"signer\":{\"private\":";
  appendByteArray(tail_, state.signer.privateKey);
  tail_ += ",\"public\":";
  appendByteArray(tail_, state.signer.publicKey);
  tail_ += ",\"signature_scheme\":";
  tail_ += jsonString(std::string(signatureSchemeName(state.signer.scheme)));
  tail_ += "},\"version\":1}";
  forEachPiece([&](std::string_view piece) {
    size_ += piece.size();
    return true;
  });
}

StateText::~StateText() { wipeText(tail_); }

// Calls f with each piece of the text in order, while f returns true.
template <class F>
bool StateText::forEachPiece(F&& f) const {
  if (!f(std::string_view(head_))) return false;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    if (!f(std::string_view(i == 0 ? "[\"" : ",[\"")) || !f(std::string_view(records_[i]->key)) ||
        !f(std::string_view("\",\"")) || !f(std::string_view(records_[i]->value)) || !f(std::string_view("\"]"))) {
      return false;
    }
  }
  return f(std::string_view(tail_));
}

void StateText::copyTo(char* out) const {
  forEachPiece([&](std::string_view piece) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
    return true;
  });
}

bool StateText::equals(std::string_view text) const {
  if (text.size() != size_) return false;
  std::size_t at = 0;
  return forEachPiece([&](std::string_view piece) {
    const bool same = std::memcmp(text.data() + at, piece.data(), piece.size()) == 0;
    at += piece.size();
    return same;
  });
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && isSpace(t[i])) ++i;
}

// From just after an opening quote to just after its closing quote. `escaped` tells whether the
// string held any escape.
bool skipString(std::string_view t, std::size_t& i, bool& escaped) {
  escaped = false;
  while (i < t.size()) {
    const void* quote = std::memchr(t.data() + i, '"', t.size() - i);
    if (quote == nullptr) return false;
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - t.data());
    const void* slash = std::memchr(t.data() + i, '\\', q - i);
    if (slash == nullptr) {
      i = q + 1;
      return true;
    }
    escaped = true;
    i = static_cast<std::size_t>(static_cast<const char*>(slash) - t.data()) + 2;
  }
  return false;
}

bool skipValue(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return false;
  bool escaped = false;
  if (t[i] == '"') {
    ++i;
    return skipString(t, i, escaped);
  }
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i++];
      if (c == '"') {
        if (!skipString(t, i, escaped)) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  const std::size_t start = i;
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i > start;
}

}  // namespace

std::optional<TextSpan> findStateMember(std::string_view t) {
  std::size_t i = 0;
  skipSpace(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  std::optional<TextSpan> found;
  skipSpace(t, i);
  if (i < t.size() && t[i] == '}') return std::nullopt;
  while (true) {
    skipSpace(t, i);
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    const std::size_t keyStart = ++i;
    bool escaped = false;
    if (!skipString(t, i, escaped) || escaped) return std::nullopt;
    const std::string_view key = t.substr(keyStart, i - 1 - keyStart);
    skipSpace(t, i);
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skipSpace(t, i);
    const std::size_t valueStart = i;
    if (!skipValue(t, i)) return std::nullopt;
    if (key == "state") {
      if (found) return std::nullopt;  // the last one would count; leave that to the full parse
      found = TextSpan{valueStart, i};
    }
    skipSpace(t, i);
    if (i >= t.size()) return std::nullopt;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    if (t[i] != '}') return std::nullopt;
    ++i;
    break;
  }
  skipSpace(t, i);
  if (i != t.size()) return std::nullopt;
  return found;
}

namespace {

std::uint64_t rotl(std::uint64_t h, int r) { return (h << r) | (h >> (64 - r)); }

constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t kMul2 = 0xC2B2AE3D27D4EB4Full;

std::uint64_t mix(std::uint64_t h, std::uint64_t v) { return rotl(h ^ (v * kMul2), 27) * kMul; }

// Folds text[from, from + size) into h, eight bytes at a time.
std::uint64_t absorb(std::uint64_t h, const char* p, std::size_t size) {
  while (size >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    h = mix(h, v);
    p += 8;
    size -= 8;
  }
  std::uint64_t last = 0;
  std::memcpy(&last, p, size);
  return mix(h, last ^ (static_cast<std::uint64_t>(size) << 56));
}

}  // namespace

std::uint64_t textDigest(std::string_view text) {
  // Only picks candidates: a hit is confirmed by comparing the whole text, so reading all of a
  // quarter-megabyte record here (twice per call) bought nothing. The digest covers the length,
  // both ends in full, and evenly spaced windows between them; texts that differ only elsewhere
  // merely cost a failed comparison.
  constexpr std::size_t kEnd = 1024;
  constexpr std::size_t kWindow = 64;
  constexpr std::size_t kWindows = 64;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t h = n * kMul;
  if (n <= 2 * kEnd + kWindow * kWindows) {
    h = absorb(h, p, n);
  } else {
    h = absorb(h, p, kEnd);
    const std::size_t middle = n - 2 * kEnd;
    for (std::size_t w = 0; w < kWindows; ++w) {
      h = absorb(h, p + kEnd + middle / kWindows * w, kWindow);
    }
    h = absorb(h, p + n - kEnd, kEnd);
  }
  h ^= h >> 29;
  h *= kMul2;
  h ^= h >> 32;
  return h;
}

namespace {

// Whether two kept states were written as the same text.
bool sameText(const CachedState& a, const CachedState& b) {
  const StateText y(b.state, b.encodings);
  std::string text(y.size(), '\0');
  y.copyTo(text.data());
  const bool same = StateText(a.state, a.encodings).equals(text);
  wipeText(text);
  return same;
}

}  // namespace

struct StateCache::Entry {
  std::size_t weight = 0;
  CachedState state;
};

struct StateCache::Impl {
  mutable std::mutex mutex;
  std::list<Entry> entries;  // oldest first
  std::size_t bytes = 0;
  std::size_t maxEntries = kDefaultEntries;
  std::size_t maxBytes = kDefaultBytes;

  // Takes out what no longer fits; the caller destroys it outside the lock.
  std::list<Entry> trim() {
    std::list<Entry> out;
    while (!entries.empty() && (entries.size() > maxEntries || bytes > maxBytes)) {
      bytes -= entries.front().weight;
      out.splice(out.end(), entries, entries.begin());
    }
    return out;
  }
};

StateCache::StateCache() : impl_(new Impl) {}
StateCache::~StateCache() { delete impl_; }

StateCache& StateCache::instance() {
  // Destroyed when the library is unloaded or the process ends, wiping what it holds.
  static StateCache cache;
  return cache;
}

std::optional<CachedState> StateCache::take(std::string_view text) {
  const std::uint64_t digest = textDigest(text);
  std::list<Entry> taken;
  {
    const std::lock_guard lock(impl_->mutex);
    for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
      if (it->state.digest == digest && it->state.size == text.size() &&
          StateText(it->state.state, it->state.encodings).equals(text)) {
        impl_->bytes -= it->weight;
        taken.splice(taken.end(), impl_->entries, it);
        break;
      }
    }
  }
  if (taken.empty()) return std::nullopt;
  return std::move(taken.front().state);
}

void StateCache::put(CachedState state) {
  // Text, decoded records, their encodings and the decoded groups: a few times the text.
  const std::size_t weight = state.size * 5 + 4096;
  // A state the record reader would refuse must not come back through the cache either.
  if (state.state.storage.entries().size() > kMaxStateRecords) return;
  Entry entry{weight, std::move(state)};
  std::list<Entry> dropped;
  {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->maxEntries == 0 || weight > impl_->maxBytes) return;
    for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
      if (it->state.digest == entry.state.digest && it->state.size == entry.state.size &&
          sameText(it->state, entry.state)) {
        impl_->bytes -= it->weight;
        dropped.splice(dropped.end(), impl_->entries, it);
        break;
      }
    }
    impl_->bytes += weight;
    impl_->entries.push_back(std::move(entry));
    dropped.splice(dropped.end(), impl_->trim());
  }
}

void StateCache::setLimits(std::size_t entries, std::size_t bytes) {
  std::list<Entry> dropped;
  const std::lock_guard lock(impl_->mutex);
  impl_->maxEntries = entries;
  impl_->maxBytes = bytes;
  dropped = impl_->trim();
}

std::size_t StateCache::size() const {
  const std::lock_guard lock(impl_->mutex);
  return impl_->entries.size();
}

void StateCache::clear() {
  std::list<Entry> dropped;
  const std::lock_guard lock(impl_->mutex);
  dropped.swap(impl_->entries);
  impl_->bytes = 0;
}

void StateCache::forgetIdentities(std::string_view prefix) {
  std::list<Entry> dropped;  // destroyed (and wiped) after the lock is let go
  const std::lock_guard lock(impl_->mutex);
  for (auto it = impl_->entries.begin(); it != impl_->entries.end();) {
    const auto next = std::next(it);
    if (it->state.state.identity.starts_with(prefix)) {
      impl_->bytes -= it->weight;
      dropped.splice(dropped.end(), impl_->entries, it);
    }
    it = next;
  }
}

}  // namespace veko::e2ee
