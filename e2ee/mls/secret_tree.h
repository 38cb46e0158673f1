#pragma once
// The secret tree of one epoch: from the epoch's encryption secret to a handshake and an application
// ratchet per member, and from each ratchet to one AEAD key and nonce per generation.
//
// Forward secrecy within the epoch rests on deleting what has been used: a node secret goes once its
// children are derived, a ratchet secret once the next one is, a key once it has decrypted or encrypted
// its message. Keys of skipped generations are kept only inside the out-of-order window.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "e2ee/mls/bytes.h"
#include "e2ee/mls/tree_math.h"

namespace veko::mls {

// A generation that can no longer be served (used, deleted, too old, too far ahead) or a leaf that is
// not in the tree. Receiving code treats it as a message that cannot be decrypted.
class RatchetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RatchetType : uint8_t { handshake = 0, application = 1 };

struct KeyAndNonce {
  uint32_t generation = 0;
  Bytes key;
  Bytes nonce;

  KeyAndNonce() = default;
  KeyAndNonce(uint32_t g, Bytes k, Bytes n) : generation(g), key(std::move(k)), nonce(std::move(n)) {}
  KeyAndNonce(const KeyAndNonce&) = default;
  KeyAndNonce& operator=(const KeyAndNonce&) = default;
  KeyAndNonce(KeyAndNonce&&) noexcept = default;
  KeyAndNonce& operator=(KeyAndNonce&&) noexcept = default;
  ~KeyAndNonce();
};

struct SecretTreeLimits {
  // How many generations behind the newest one a late message may still be.
  uint32_t out_of_order_tolerance = 1000;
  // How many generations a message may skip ahead of the next expected one.
  uint32_t maximum_forward_distance = 10000;
  friend bool operator==(const SecretTreeLimits&, const SecretTreeLimits&) = default;
};

class SecretTree {
 public:
  SecretTree() = default;
  SecretTree(ByteView encryption_secret, uint32_t n_leaves, SecretTreeLimits limits = {});

  // The key for the sender's own next message; the ratchet moves past it at once.
  KeyAndNonce next_for_sending(tree_math::LeafIndex leaf, RatchetType type);

  // The key for a received message of the given generation. Serves each generation once; throws
  // RatchetError for a generation already used, outside the window, or beyond the forward distance.
  KeyAndNonce for_receiving(tree_math::LeafIndex leaf, RatchetType type, uint32_t generation);

  uint32_t n_leaves() const { return n_leaves_; }
  const SecretTreeLimits& limits() const { return limits_; }

  // The whole state, for storing the group between calls, and its exact inverse. Deserialise throws
  // RatchetError on malformed bytes.
  Bytes serialize() const;
  static SecretTree deserialize(ByteView data);

  SecretTree(const SecretTree&) = default;
  SecretTree& operator=(const SecretTree&) = default;
  SecretTree(SecretTree&&) noexcept = default;
  SecretTree& operator=(SecretTree&&) noexcept = default;
  ~SecretTree();

  friend bool operator==(const SecretTree&, const SecretTree&) = default;

 private:
  struct Ratchet {
    Bytes secret;                                         // the ratchet secret of generation `next`
    uint32_t next = 0;                                    // the generation the ratchet stands at
    std::map<uint32_t, std::pair<Bytes, Bytes>> skipped;  // generation -> (key, nonce), not yet used
    friend bool operator==(const Ratchet&, const Ratchet&) = default;
  };
  struct LeafRatchets {
    Ratchet handshake;
    Ratchet application;
    friend bool operator==(const LeafRatchets&, const LeafRatchets&) = default;
  };

  LeafRatchets& ratchets_for(tree_math::LeafIndex leaf);
  Ratchet& ratchet(tree_math::LeafIndex leaf, RatchetType type);
  static KeyAndNonce derive_at(const Ratchet& r);
  static void step(Ratchet& r);

  uint32_t n_leaves_ = 0;
  SecretTreeLimits limits_;
  // Node secrets not yet consumed, by node index; sparse, so a large tree costs only its derived path.
  std::map<tree_math::NodeIndex, Bytes> nodes_;
  std::map<tree_math::LeafIndex, LeafRatchets> leaves_;  // ratchets of the leaves derived so far
};

// The AEAD key and nonce that protect a PrivateMessage's sender data, from the sender data secret and
// the first Nh bytes of the message's content ciphertext (all of it when shorter).
struct SenderDataKey {
  Bytes key;
  Bytes nonce;
};
SenderDataKey derive_sender_data_key(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace veko::mls
