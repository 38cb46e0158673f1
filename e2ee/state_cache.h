#pragma once
// Decoded states kept between calls. A caller sends the whole state record with every request and
// gets the whole new record back; decoding a large group from that text and encoding it again cost
// far more than the operation itself. So the engine keeps, for each record text it wrote, the state
// it decoded to, and a request whose state is exactly one of those texts starts from it. Any other
// text (unknown, older, edited) is decoded as before.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee/state.h"

namespace veko::e2ee {

// A value's Base64 text and the key's, as last written.
struct EncodedRecord {
  std::string key;
  std::string value;
  EncodedRecord() = default;
  EncodedRecord(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  EncodedRecord(const EncodedRecord&) = delete;
  EncodedRecord& operator=(const EncodedRecord&) = delete;
  EncodedRecord(EncodedRecord&&) noexcept = default;
  EncodedRecord& operator=(EncodedRecord&&) noexcept = default;
  ~EncodedRecord();  // the value text holds private keys: wiped
};
using RecordEncodings = std::map<Bytes, EncodedRecord>;

// Brings `encodings` (the records' texts as of the storage's last forgetChanges()) up to date: only
// the records changed since are encoded again, a long value only from its first changed byte on.
// Forgets the storage's changes.
void updateEncodings(EngineState& state, RecordEncodings& encodings);

// The state record's text as writeState and writeJson give it, laid out from the state and its
// record encodings without being put together: the reply is written from the pieces, and a later
// request's state text is compared with them, so a quarter-megabyte record is not copied once more
// into a text of its own. Points into `encodings`, which must outlive it unchanged.
class StateText {
 public:
  StateText(const EngineState& state, const RecordEncodings& encodings);
  StateText(const StateText&) = delete;
  StateText& operator=(const StateText&) = delete;
  ~StateText();  // the tail holds the private key: wiped

  std::size_t size() const { return size_; }
  // Writes the size() bytes of the text at `out`.
  void copyTo(char* out) const;
  bool equals(std::string_view text) const;

 private:
  template <class F>
  bool forEachPiece(F&& f) const;
  std::string head_;  // up to the first record
  std::vector<const EncodedRecord*> records_;
  std::string tail_;  // from the end of the records on
  std::size_t size_ = 0;
};

// A decoded state, the encodings of its records and what is needed to find it by its text.
struct CachedState {
  std::uint64_t digest = 0;  // textDigest of its text
  std::size_t size = 0;      // of its text
  EngineState state;
  RecordEncodings encodings;
};

// Where the value of the top-level member "state" lies in a request text: found only when the
// request is an object naming "state" exactly once, with no escaped member name at the top level.
// The text is not validated here; whoever uses the span checks the rest.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<TextSpan> findStateMember(std::string_view text);

// A 64-bit digest of a text, used to find candidates; a hit is always confirmed by comparing the
// whole text. It reads a fixed amount of a long text (its length, ends and evenly spaced windows),
// so equal texts always agree and most different ones differ.
std::uint64_t textDigest(std::string_view text);

// Thread-safe. A state taken out is no longer in the cache: two calls on one record text never
// share a decoded state, and a call that fails leaves nothing behind.
class StateCache {
 public:
  static StateCache& instance();

  std::optional<CachedState> take(std::string_view text);
  // Keeps `state` under its text, evicting the oldest entries beyond the bounds.
  void put(CachedState state);
  // Tests and callers that must not keep state: 0 entries turns the cache off.
  void setLimits(std::size_t entries, std::size_t bytes);
  std::size_t size() const;
  void clear();
  // Drops the kept states whose identity begins with `prefix` (one account's devices), and only them.
  void forgetIdentities(std::string_view prefix);

  static constexpr std::size_t kDefaultEntries = 16;
  static constexpr std::size_t kDefaultBytes = std::size_t{96} << 20;

 private:
  struct Entry;
  StateCache();
  ~StateCache();
  struct Impl;
  Impl* impl_;
};

}  // namespace veko::e2ee
