/*
 * Hands out one AEAD key and nonce per message generation, deriving secrets only when a leaf is
 * first used. Sending and receiving both go through ratchet() to ratchets_for(), which turns a
 * held node secret into the leaf's two ratchets; derive_at() then reads the current key and step()
 * moves on. A leaf's way to its keys moves from nodes_ to leaves_ on first use, so the two maps
 * must be stored and restored together. serialize() and deserialize() do that and have to agree
 * field by field.
 */
#include "e2ee/mls/secret_tree.h"

#include <limits>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/labels.h"

namespace veko::mls {
namespace tm = tree_math;

namespace {

constexpr uint16_t kNh = static_cast<uint16_t>(kHashSize);
constexpr uint16_t kNk = static_cast<uint16_t>(kAeadKeySize);
constexpr uint16_t kNn = static_cast<uint16_t>(kAeadNonceSize);
// Written first and compared first on reading; a change to the field order in serialize() needs a
// new value, or old records would be misread.
constexpr uint8_t kFormatVersion = 1;

// The stored form is our own (it never leaves the device's state record): fixed-width big-endian
// integers and length-prefixed byte strings, every length checked on the way back in.
void put_u32(Bytes& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& out, ByteView v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  out.insert(out.end(), v.begin(), v.end());
}

// Cursor over the stored bytes. pos_ stays at or below the data size because reads call need()
// before advancing, which is also why the subtraction in need() cannot wrap.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  uint8_t u8() {
    need(1);
    return data_[pos_++];
  }
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
    return v;
  }
  // The stored length must equal the expected one exactly, so a wrong prefix is refused before
  // anything is copied.
  Bytes bytes(size_t expected) {
    if (u32() != expected) throw RatchetError("secret tree state: bad length");
    need(expected);
    Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
              data_.begin() + static_cast<std::ptrdiff_t>(pos_ + expected));
    pos_ += expected;
    return out;
  }
  bool done() const { return pos_ == data_.size(); }

 private:
  void need(size_t n) const {
    if (data_.size() - pos_ < n) throw RatchetError("secret tree state: truncated");
  }
  ByteView data_;
  size_t pos_ = 0;
};

}  // namespace

KeyAndNonce::~KeyAndNonce() {
  wipe(key);
  wipe(nonce);
}

// Only the root secret is stored at first: with 4 leaves the map holds just node 3, and the rest
// is derived on demand.
SecretTree::SecretTree(ByteView encryption_secret, uint32_t n_leaves, SecretTreeLimits limits)
    : n_leaves_(n_leaves), limits_(limits) {
  if (n_leaves == 0) throw RatchetError("secret tree needs at least one leaf");
  if (encryption_secret.size() != kHashSize) throw RatchetError("encryption secret must be Nh bytes");
  nodes_[tm::root(n_leaves)].assign(encryption_secret.begin(), encryption_secret.end());
}

SecretTree::~SecretTree() {
  for (auto& [index, secret] : nodes_) wipe(secret);
  for (auto& [leaf, lr] : leaves_) {
    for (Ratchet* r : {&lr.handshake, &lr.application}) {
      wipe(r->secret);
      for (auto& [g, kn] : r->skipped) {
        wipe(kn.first);
        wipe(kn.second);
      }
    }
  }
}

// With 4 leaves and a fresh tree, leaf 2 is node 4 and its path is 4, 5, 3. Node 3 yields 1 and 5,
// node 5 yields 4 and 6, and node 4 becomes the ratchets. Nodes 1 and 6 stay held for the other
// leaves. The returned reference survives later insertions, since std::map does not move its
// elements.
SecretTree::LeafRatchets& SecretTree::ratchets_for(tm::LeafIndex leaf) {
  if (leaf >= n_leaves_) throw RatchetError("sender leaf outside the tree");
  if (auto it = leaves_.find(leaf); it != leaves_.end()) return it->second;

  // Walk up to the nearest node whose secret is still held, then derive back down to the leaf,
  // consuming each secret on the way (both children are derived, so neither subtree loses its root).
  const tm::NodeIndex target = tm::leaf_to_node(leaf);
  std::vector<tm::NodeIndex> path = tm::direct_path(target, n_leaves_);
  path.insert(path.begin(), target);
  size_t held = 0;
  while (held < path.size() && nodes_.count(path[held]) == 0) ++held;
  if (held == path.size()) throw RatchetError("leaf secret no longer available");
  const uint32_t width = tm::node_width(n_leaves_);
  const uint8_t left_label[] = {'l', 'e', 'f', 't'};
  const uint8_t right_label[] = {'r', 'i', 'g', 'h', 't'};
  for (size_t j = held; j > 0; --j) {
    auto node = nodes_.find(path[j]);
    const tm::NodeIndex l = tm::left(path[j]), r = tm::right(path[j]);
    if (l < width) nodes_[l] = expand_with_label(node->second, "tree", left_label, kNh);
    if (r < width) nodes_[r] = expand_with_label(node->second, "tree", right_label, kNh);
    // Wiped only after both children are derived, as both read this secret; the iterator is still
    // valid because inserting into a std::map invalidates none.
    wipe(node->second);
    nodes_.erase(node);
  }
  auto leaf_node = nodes_.find(target);
  LeafRatchets lr;
  lr.handshake.secret = expand_with_label(leaf_node->second, "handshake", {}, kNh);
  lr.application.secret = expand_with_label(leaf_node->second, "application", {}, kNh);
  wipe(leaf_node->second);
  nodes_.erase(leaf_node);
  return leaves_.emplace(leaf, std::move(lr)).first->second;
}

// The first call for a leaf changes nodes_ and leaves_, even if the caller then refuses the
// generation.
SecretTree::Ratchet& SecretTree::ratchet(tm::LeafIndex leaf, RatchetType type) {
  LeafRatchets& lr = ratchets_for(leaf);
  return type == RatchetType::handshake ? lr.handshake : lr.application;
}

// Reads the ratchet without moving it, so it has to run before step(), which wipes the secret it
// needs.
KeyAndNonce SecretTree::derive_at(const Ratchet& r) {
  return KeyAndNonce(r.next, derive_tree_secret(r.secret, "key", r.next, kNk),
                     derive_tree_secret(r.secret, "nonce", r.next, kNn));
}

// The limit check precedes any change and keeps next from wrapping to 0, which would repeat
// generation numbers.
void SecretTree::step(Ratchet& r) {
  if (r.next == std::numeric_limits<uint32_t>::max()) throw RatchetError("ratchet generations exhausted");
  Bytes next = derive_tree_secret(r.secret, "secret", r.next, kNh);
  wipe(r.secret);
  r.secret = std::move(next);
  ++r.next;
}

KeyAndNonce SecretTree::next_for_sending(tm::LeafIndex leaf, RatchetType type) {
  Ratchet& r = ratchet(leaf, type);
  KeyAndNonce out = derive_at(r);
  step(r);
  return out;
}

KeyAndNonce SecretTree::for_receiving(tm::LeafIndex leaf, RatchetType type, uint32_t generation) {
  Ratchet& r = ratchet(leaf, type);
  if (generation < r.next) {
    // A late message: its key is moved out and the entry erased, so asking for the same generation
    // again throws.
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end()) throw RatchetError("generation already used or outside the window");
    KeyAndNonce out(generation, std::move(it->second.first), std::move(it->second.second));
    r.skipped.erase(it);
    return out;
  }
  // Here generation is at least r.next, so the subtraction cannot wrap. Checking first also bounds
  // the derivations below: with the default limits and next at 5, generation 10005 is accepted and
  // 10006 refused.
  if (generation - r.next > limits_.maximum_forward_distance) throw RatchetError("generation too far ahead");
  // Keys of the generations jumped over are kept for late messages, but only those that will still be
  // inside the window once this generation is consumed (the ratchet then stands at generation + 1).
  while (r.next < generation) {
    // With a tolerance of 2, next at 0 and generation 5, only generation 4 is kept, since 6 - 4 =
    // 2. The sum is 64-bit because generation + 1 could overflow 32 bits.
    if (static_cast<uint64_t>(generation) + 1 - r.next <= limits_.out_of_order_tolerance) {
      KeyAndNonce kn = derive_at(r);
      r.skipped.emplace(r.next, std::make_pair(std::move(kn.key), std::move(kn.nonce)));
    }
    step(r);
  }
  KeyAndNonce out = derive_at(r);
  step(r);
  // The map is ordered by generation, so pruning starts at the oldest and stops at the first key
  // inside the window. In the example above, receiving generation 6 next moves the ratchet to 7
  // and drops 4.
  while (!r.skipped.empty() && r.next - r.skipped.begin()->first > limits_.out_of_order_tolerance) {
    wipe(r.skipped.begin()->second.first);
    wipe(r.skipped.begin()->second.second);
    r.skipped.erase(r.skipped.begin());
  }
  return out;
}

// Maps are written in ascending key order, so equal trees give equal bytes. The output contains
// the live secrets unencrypted.
Bytes SecretTree::serialize() const {
  Bytes out;
  out.push_back(kFormatVersion);
  put_u32(out, n_leaves_);
  put_u32(out, limits_.out_of_order_tolerance);
  put_u32(out, limits_.maximum_forward_distance);
  put_u32(out, static_cast<uint32_t>(nodes_.size()));
  for (const auto& [index, secret] : nodes_) {
    put_u32(out, index);
    put_bytes(out, secret);
  }
  put_u32(out, static_cast<uint32_t>(leaves_.size()));
  for (const auto& [leaf, lr] : leaves_) {
    put_u32(out, leaf);
    for (const Ratchet* r : {&lr.handshake, &lr.application}) {
      put_bytes(out, r->secret);
      put_u32(out, r->next);
      put_u32(out, static_cast<uint32_t>(r->skipped.size()));
      for (const auto& [g, kn] : r->skipped) {
        put_u32(out, g);
        put_bytes(out, kn.first);
        put_bytes(out, kn.second);
      }
    }
  }
  return out;
}

// Builds a local tree and returns it only after the last check, so a caller gets no partly read
// state.
SecretTree SecretTree::deserialize(ByteView data) {
  Reader in(data);
  if (in.u8() != kFormatVersion) throw RatchetError("secret tree state: unknown version");
  SecretTree t;
  t.n_leaves_ = in.u32();
  // Checked before node_width(), which would report a larger count as std::out_of_range instead of
  // RatchetError.
  if (t.n_leaves_ == 0 || t.n_leaves_ > (uint32_t{1} << 31)) throw RatchetError("secret tree state: bad size");
  t.limits_.out_of_order_tolerance = in.u32();
  t.limits_.maximum_forward_distance = in.u32();
  const uint32_t width = tm::node_width(t.n_leaves_);
  const uint32_t held = in.u32();
  if (held > width) throw RatchetError("secret tree state: too many nodes");
  // Every container grows one read entry at a time, so a forged count cannot make us allocate more
  // than the bytes present can describe.
  for (uint32_t i = 0; i < held; ++i) {
    const uint32_t index = in.u32();
    if (index >= width || t.nodes_.count(index) != 0) throw RatchetError("secret tree state: bad node");
    t.nodes_[index] = in.bytes(kHashSize);
  }
  const uint32_t leaf_count = in.u32();
  if (leaf_count > t.n_leaves_) throw RatchetError("secret tree state: too many leaves");
  for (uint32_t i = 0; i < leaf_count; ++i) {
    const uint32_t leaf = in.u32();
    if (leaf >= t.n_leaves_ || t.leaves_.count(leaf) != 0) throw RatchetError("secret tree state: bad leaf");
    LeafRatchets lr;
    for (Ratchet* r : {&lr.handshake, &lr.application}) {
      r->secret = in.bytes(kHashSize);
      r->next = in.u32();
      const uint32_t skipped = in.u32();
      // for_receiving() prunes to this same bound, so a state it left behind passes.
      if (skipped > t.limits_.out_of_order_tolerance) throw RatchetError("secret tree state: too many keys");
      for (uint32_t k = 0; k < skipped; ++k) {
        const uint32_t g = in.u32();
        // Skipped keys are looked up only for generations below next, and the pruning subtraction
        // relies on that order too.
        if (g >= r->next || r->skipped.count(g) != 0) throw RatchetError("secret tree state: bad generation");
        Bytes key = in.bytes(kAeadKeySize);
        Bytes nonce = in.bytes(kAeadNonceSize);
        r->skipped.emplace(g, std::make_pair(std::move(key), std::move(nonce)));
      }
    }
    t.leaves_.emplace(leaf, std::move(lr));
  }
  if (!in.done()) throw RatchetError("secret tree state: trailing bytes");
  return t;
}

// The sample comes from the ciphertext, so a sender must encrypt the content before deriving this
// key. Taking the minimum keeps first() within a ciphertext shorter than a hash.
SenderDataKey derive_sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  const ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashSize));
  return SenderDataKey{expand_with_label(sender_data_secret, "key", sample, kNk),
                       expand_with_label(sender_data_secret, "nonce", sample, kNn)};
}

}  // namespace veko::mls
