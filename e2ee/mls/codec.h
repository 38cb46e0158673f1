#pragma once

// TLS presentation language with the variable-length vectors of the group messaging protocol: every
// vector carries its byte length as a 1-, 2- or 4-byte varint (top two bits select the size). Decoding
// is strict: a length must use its shortest form, may not exceed 2^30 - 1, and may not run past the
// buffer. Every failure is a DecodeError; nothing reads outside the input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2ee/mls/bytes.h"

namespace veko::mls {

class DecodeError : public std::runtime_error {
 public:
  explicit DecodeError(const std::string& what) : std::runtime_error(what) {}
};

class EncodeError : public std::runtime_error {
 public:
  explicit EncodeError(const std::string& what) : std::runtime_error(what) {}
};

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;

class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void varint(uint64_t v);
  // opaque data<V>
  void opaque(std::span<const uint8_t> b) {
    varint(b.size());
    raw(b);
  }
  // A vector<V> whose elements are written by `body`; the length prefix is patched in afterwards.
  template <class F>
  void vector(F&& body) {
    Writer inner;
    body(inner);
    opaque(inner.out_);
    wipe(inner.out_);  // the stored group state passes through here, private keys included
  }
  template <class T, class F>
  void vector_of(const std::vector<T>& items, F&& each) {
    vector([&](Writer& w) {
      for (const auto& item : items) each(w, item);
    });
  }
  void reserve(std::size_t size) { out_.reserve(size); }
  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  uint64_t varint();
  Bytes raw(size_t n);
  Bytes opaque();
  // Reads a vector<V> header and hands a sub-reader over exactly that many bytes to `body`, which is
  // called until the sub-reader is exhausted.
  template <class F>
  void vector(F&& body) {
    Reader inner = sub_reader();
    while (!inner.empty()) {
      const size_t before = inner.position();
      body(inner);
      if (inner.position() == before) throw DecodeError("vector element consumed no bytes");
    }
  }
  template <class T, class F>
  std::vector<T> vector_of(F&& each) {
    std::vector<T> items;
    vector([&](Reader& r) { items.push_back(each(r)); });
    return items;
  }
  Reader sub_reader();
  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  void expect_end(const char* what) const;
  // Bytes from `from` up to the current position (for hashing exactly what was read).
  std::span<const uint8_t> consumed_since(size_t from) const { return data_.subspan(from, pos_ - from); }

 private:
  void need(size_t n, const char* what) const;
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// optional<T>: a presence octet (0 or 1; anything else is malformed), then the value.
template <class T, class F>
void write_optional(Writer& w, const std::optional<T>& v, F&& each) {
  if (!v) {
    w.u8(0);
  } else {
    w.u8(1);
    each(w, *v);
  }
}
bool read_presence(Reader& r);

// Primitive overloads so that the vector helpers below work for integer element types too.
inline void encode(Writer& w, uint8_t v) { w.u8(v); }
inline void encode(Writer& w, uint16_t v) { w.u16(v); }
inline void encode(Writer& w, uint32_t v) { w.u32(v); }
inline void encode(Writer& w, uint64_t v) { w.u64(v); }
inline void decode(Reader& r, uint8_t& v) { v = r.u8(); }
inline void decode(Reader& r, uint16_t& v) { v = r.u16(); }
inline void decode(Reader& r, uint32_t& v) { v = r.u32(); }
inline void decode(Reader& r, uint64_t& v) { v = r.u64(); }
// Bytes stands for opaque<V> wherever it appears as a field or element.
inline void encode(Writer& w, const Bytes& v) { w.opaque(v); }
inline void decode(Reader& r, Bytes& v) { v = r.opaque(); }

template <class T>
void encode(Writer& w, const std::optional<T>& v) {
  write_optional(w, v, [](Writer& ww, const T& x) { encode(ww, x); });
}
template <class T>
void decode(Reader& r, std::optional<T>& v) {
  v.reset();
  if (read_presence(r)) {
    T x{};
    decode(r, x);
    v = std::move(x);
  }
}

// vector<V> of T (not opaque: each element with its own encoding).
template <class T>
void encode_vec(Writer& w, const std::vector<T>& items) {
  w.vector_of(items, [](Writer& ww, const T& x) { encode(ww, x); });
}
template <class T>
void decode_vec(Reader& r, std::vector<T>& items) {
  items = r.vector_of<T>([](Reader& rr) {
    T x{};
    decode(rr, x);
    return x;
  });
}

// Convenience: encode a value with its `encode(Writer&, const T&)` overload.
template <class T>
Bytes encode_to_bytes(const T& v) {
  Writer w;
  encode(w, v);
  return w.take();
}

// Decode a whole buffer as one T; trailing bytes are an error.
template <class T>
T decode_from_bytes(std::span<const uint8_t> data, const char* what) {
  Reader r(data);
  T v{};
  decode(r, v);
  r.expect_end(what);
  return v;
}

// Length of the varint header at the start of `data`, and the value it carries.
struct VarintHeader {
  uint64_t value;
  size_t size;
};
VarintHeader read_varint_header(std::span<const uint8_t> data);

}  // namespace veko::mls
