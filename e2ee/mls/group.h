#pragma once

// One member's view of one group: the current epoch's context, tree, private keys and secrets, the
// proposals received in this epoch, and at most one own commit waiting to be merged. The whole
// object serialises to bytes and restores exactly, so that a caller can keep it between calls.
//
// Handshake messages go out as PrivateMessage; received ones may be PublicMessage or PrivateMessage.
// No epoch but the current one is kept: once a commit is merged, older messages no longer decrypt.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "e2ee/mls/crypto.h"
#include "e2ee/mls/errors.h"
#include "e2ee/mls/key_package.h"
#include "e2ee/mls/messages.h"
#include "e2ee/mls/ratchet_tree.h"
#include "e2ee/mls/secret_tree.h"
#include "e2ee/mls/treekem.h"

namespace veko::mls {

// A new key package and the private keys that a later join needs.
struct KeyPackageBundle {
  KeyPackage key_package;
  Bytes init_private_key;
  Bytes encryption_private_key;

  KeyPackageBundle() = default;
  KeyPackageBundle(const KeyPackageBundle&) = default;
  KeyPackageBundle& operator=(const KeyPackageBundle&) = default;
  KeyPackageBundle(KeyPackageBundle&&) noexcept = default;
  KeyPackageBundle& operator=(KeyPackageBundle&&) noexcept = default;
  ~KeyPackageBundle();  // wipes the private keys
};

// Default capabilities and an 84-day lifetime starting an hour in the past (clock skew).
inline constexpr uint64_t kLifetimeBefore = 3600;
inline constexpr uint64_t kLifetimeAfter = 7257600;
Capabilities default_capabilities();
KeyPackageBundle make_key_package(const Credential& credential, const KeyPair& signer, uint64_t now);
KeyPackageBundle make_key_package(const Credential& credential, const SigningKey& signer, uint64_t now);

// External pre-shared keys the group may be asked to use, by psk_id.
using ExternalPsks = std::map<Bytes, Bytes>;

// The two halves of joining from a Welcome that need no tree: find and decrypt our group secrets,
// then the GroupInfo they unlock.
struct OpenedWelcome {
  GroupSecrets secrets;
  GroupInfo group_info;
  Bytes psk_secret;
  ~OpenedWelcome();  // wipes the secrets
};
OpenedWelcome open_welcome(const Welcome& welcome, const KeyPackage& key_package,
                           std::span<const uint8_t> init_private_key, const ExternalPsks& psks);
bool verify_group_info(const GroupInfo& group_info, std::span<const uint8_t> signer_public_key);

// Everything that belongs to one epoch.
struct EpochState {
  GroupContext context;
  RatchetTree tree;
  TreePrivateKeys keys;
  Bytes interim_transcript_hash;
  Bytes init_secret;
  Bytes sender_data_secret;
  Bytes exporter_secret;
  Bytes epoch_authenticator;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  SecretTree secret_tree;
  bool operator==(const EpochState&) const = default;

  EpochState() = default;
  EpochState(const EpochState&) = default;
  EpochState& operator=(const EpochState&) = default;
  EpochState(EpochState&&) noexcept = default;
  EpochState& operator=(EpochState&&) noexcept = default;
  ~EpochState();  // wipes every secret of the epoch
};

// A proposal received in the current epoch, kept until a commit refers to it.
struct CachedProposal {
  Bytes ref;
  Proposal proposal;
  LeafIndex sender = 0;
  bool operator==(const CachedProposal&) const = default;
};

// A commit that has been checked but not yet applied.
struct StagedCommit {
  LeafIndex sender = 0;
  std::vector<Proposal> proposals;  // by value and resolved references, in commit order
  bool removes_me = false;
  std::shared_ptr<const EpochState> next;  // absent when removes_me
  bool has_add() const;
  bool has_remove() const;
};

struct ReceivedMessage {
  enum class Kind { kApplication, kProposal, kCommit } kind = Kind::kApplication;
  LeafIndex sender = 0;
  Credential sender_credential;
  Bytes sender_signature_key;
  Bytes application_data;
  Bytes authenticated_data;
  std::optional<StagedCommit> commit;
};

// Run by join on the GroupInfo and the tree as received, before any signature is checked or the
// tree is walked: a caller's cheap refusal (who may be in the group) comes before the costly checks.
using WelcomeCheck = std::function<void(const GroupInfo&, const RatchetTree&)>;

struct CommitOutput {
  MlsMessage commit;
  std::optional<MlsMessage> welcome;
  uint64_t next_epoch = 0;
};

class Group {
 public:
  Group() = default;
  Group(const Group&) = default;
  Group& operator=(const Group&) = default;
  Group(Group&&) noexcept = default;
  Group& operator=(Group&&) noexcept = default;
  ~Group();  // wipes the signature private key

  // A group around an epoch state assembled elsewhere (the state's own leaf is ours).
  static Group from_state(EpochState state, Bytes signature_private_key);
  static Group create(const Bytes& group_id, const Credential& credential, const KeyPair& signer, uint64_t now);
  // Joins from a Welcome. `tree` is used when the GroupInfo carries no ratchet_tree extension.
  // `welcome_sender` (if given) receives the leaf of the member whose commit made the Welcome.
  // `precheck` (if given) runs before the tree is validated; whatever it throws ends the join.
  static Group join(const Welcome& welcome, const KeyPackageBundle& bundle, const KeyPair& signer,
                    const std::optional<RatchetTree>& tree = std::nullopt, const ExternalPsks& psks = {},
                    uint64_t now = 0, LeafIndex* welcome_sender = nullptr, const WelcomeCheck& precheck = {});

  // Builds a commit of `removes`, `adds` and every cached proposal, sent as PrivateMessage (`now`
  // as for receive). The commit stays pending until merge_pending() or discard_pending(). With
  // `force_path` false a path is still added whenever the proposals call for one. `add_signatures`
  // kVerified says the caller has just verified every package of `adds` on its own, so only their
  // signatures are not verified again.
  CommitOutput commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes, bool force_path,
                      uint64_t now, KeyPackageSignatures add_signatures = KeyPackageSignatures::kUnchecked);
  void merge_pending();
  void discard_pending();
  bool has_pending() const { return pending_.has_value(); }

  MlsMessage encrypt_application(std::span<const uint8_t> plaintext, std::span<const uint8_t> authenticated_data);
  // Verifies and decrypts; a proposal is cached, a commit is staged (not applied). `now` (seconds
  // since 1970, 0 for the system clock) judges the lifetimes of key packages a commit adds.
  ReceivedMessage receive(const MlsMessage& message, uint64_t now = 0);
  // The first half of receive: a message of this group and epoch, decrypted (PrivateMessage) or
  // checked against the membership tag (PublicMessage), its signature verified; nothing is acted on.
  AuthenticatedContent open(const MlsMessage& message);
  void merge(const StagedCommit& staged);

  void set_external_psks(ExternalPsks psks) { psks_ = std::move(psks); }

  bool active() const { return active_; }
  const Bytes& group_id() const { return state_.context.group_id; }
  uint64_t epoch() const { return state_.context.epoch; }
  LeafIndex own_leaf() const { return state_.keys.own_leaf; }
  const RatchetTree& tree() const { return state_.tree; }
  const GroupContext& context() const { return state_.context; }
  const Bytes& epoch_authenticator() const { return state_.epoch_authenticator; }
  Bytes export_secret(std::string_view label, std::span<const uint8_t> context, uint16_t length) const;

  Bytes serialize() const;
  // The stored form is the format, the group context and the tree, then the rest. When `stored`
  // is a stored form written while the tree's encoding was `written_tree` and the tree and context
  // have not changed since, only the rest need be written again: returns it, with the length of
  // the part of `stored` that stays. Otherwise nothing.
  std::optional<Bytes> serialize_rest(const Bytes& stored, const std::shared_ptr<const Bytes>& written_tree,
                                      std::size_t& unchanged) const;
  std::shared_ptr<const Bytes> tree_encoding() const { return state_.tree.encoded_shared(); }
  // Decodes the stored form; a value that decodes but does not describe a group this member can
  // act in (see check_consistent) is still returned, so callers check before use.
  static Group deserialize(std::span<const uint8_t> data);
  // A restored group fit to act in, for the member whose signature key pair is `signer`: its own
  // leaf exists and carries that signature key, the stored private key is that pair's, the secret
  // tree is as wide as the tree, and cached proposals and a pending commit name occupied leaves.
  // Throws ProtocolError naming the first broken rule.
  void check_consistent(const KeyPair& signer) const;
  bool operator==(const Group& other) const { return serialize() == other.serialize(); }

 private:
  // The stored form after the epoch state's context and tree: everything serialize writes there.
  void write_rest(Writer& w) const;
  // Tests build hostile commits from a member's real state with it; nothing else uses it.
  friend struct GroupInternals;

  StagedCommit stage_commit(const FramedContent& content, const FramedContentAuthData& auth, uint16_t wire_format,
                            uint64_t now) const;
  ReceivedMessage receive_content(const FramedContent& content, const FramedContentAuthData& auth, uint16_t wire_format,
                                  uint64_t now);
  Bytes sign_content(const FramedContent& content, uint16_t wire_format) const;
  // The key object of signature_private_key_, loaded once with the group (absent when the stored
  // seed is not 32 bytes, which check_consistent refuses).
  const SigningKey& signing_key() const;
  void load_signing_key();
  MlsMessage protect(const FramedContent& content, const FramedContentAuthData& auth);
  void unprotect(const PrivateMessage& message, FramedContent& content, FramedContentAuthData& auth);

  EpochState state_;
  Bytes signature_private_key_;
  std::optional<SigningKey> signing_key_;
  bool active_ = true;
  std::vector<CachedProposal> proposals_;
  std::optional<StagedCommit> pending_;
  ExternalPsks psks_;  // not part of the saved state: supplied by the caller each time
};

}  // namespace veko::mls
