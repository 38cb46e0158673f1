/*
 * Keeps one member's view of an MLS group, one epoch at a time, from creating or joining it to
 * saving it. Incoming messages go through open, which authenticates them, and then
 * receive_content, which hands out data, caches proposals or stages a commit. A commit, our own or
 * a received one, is worked out on a copy of EpochState and kept as a StagedCommit; a live group
 * changes epoch only when merge or merge_pending installs that copy. Committer and receivers
 * repeat the same steps in the same order, since one differing byte gives them different keys.
 * Protocol violations surface as ProtocolError, malformed stored state as DecodeError.
 */
#include "e2ee/mls/group.h"

#include <algorithm>

#include "e2ee/mls/cipher_suite.h"
#include "e2ee/mls/key_schedule.h"
#include "e2ee/mls/labels.h"
#include "e2ee/mls/transcript_hash.h"
#include "e2ee/mls/tree_validation.h"

namespace veko::mls {

namespace tm = tree_math;

namespace {

void require(bool ok, const char* what) {
  if (!ok) throw ProtocolError(what);
}

// Wipes a local secret however the function is left.
class WipeOnExit {
 public:
  // Holds a reference, not a copy, so it wipes whatever the variable contains at the end,
  // including a value assigned after the guard was made. Declare the guard after the secret:
  // locals are destroyed in reverse order, so the secret is still alive when it is wiped.
  explicit WipeOnExit(Bytes& secret) : secret_(secret) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { wipe(secret_); }

 private:
  Bytes& secret_;
};

Bytes encode_context(const GroupContext& c) { return encode_to_bytes(c); }

// ConfirmedTranscriptHashInput: wire format, content and signature of a commit.
Bytes confirmed_input(uint16_t wire_format, const FramedContent& content, const Bytes& signature) {
  // The committer and each receiver hash these bytes into the transcript, so the order of the
  // three fields is part of the protocol. The signature is included, which is why a commit must be
  // signed before its transcript hash can be computed.
  Writer w;
  w.u16(wire_format);
  encode(w, content);
  w.opaque(signature);
  return w.take();
}

// The state's tree must already be that of the epoch the secrets belong to, because the secret
// tree is sized by its leaf count. The joiner secret is not stored; commit reads it from its local
// EpochSecrets while it builds the welcome.
void install_secrets(EpochState& state, const EpochSecrets& s) {
  state.init_secret = s.init_secret;
  state.sender_data_secret = s.sender_data_secret;
  state.exporter_secret = s.exporter_secret;
  state.epoch_authenticator = s.epoch_authenticator;
  state.external_secret = s.external_secret;
  state.confirmation_key = s.confirmation_key;
  state.membership_key = s.membership_key;
  state.resumption_psk = s.resumption_psk;
  state.secret_tree = SecretTree(s.encryption_secret, state.tree.leaf_count());
}

// Keys of nodes that are blank (or gone) after a change of the tree are of no further use.
void prune_keys(EpochState& state) {
  // The width test comes first so that blank() is asked only about nodes inside the tree. When a
  // group shrinks from 8 leaves to 4, the node width drops from 15 to 7, and keys held for nodes 7
  // and up are erased.
  std::erase_if(state.keys.node_keys, [&](const auto& entry) {
    return entry.first >= state.tree.node_width() || state.tree.blank(entry.first);
  });
}

// A proposal together with the member it counts as coming from: the original sender for one taken
// from the cache, the committer for one carried inside the commit. An Update acts on that sender's
// leaf, so the two must stay paired.
struct ResolvedProposal {
  Proposal proposal;
  LeafIndex sender;
  KeyPackageSignatures signatures = KeyPackageSignatures::kUnchecked;  // of an Add's key package
};

// What the later steps need to know about the applied list. joiners and joiner_packages run in
// parallel, as do psks and psk_ids. The package pointers lead into the list given to
// apply_proposals, so that list must outlive them and must not be resized or moved from while they
// are in use.
struct Applied {
  std::vector<LeafIndex> joiners;
  std::vector<const KeyPackage*> joiner_packages;
  std::vector<PskInput> psks;
  std::vector<PreSharedKeyId> psk_ids;
  bool path_required = false;
};

// Checks the proposal list of a commit and applies it to `next` (tree and extensions) in the
// order the protocol fixes: extensions, updates, removes, adds, then pre-shared keys.
Applied apply_proposals(EpochState& next, const std::vector<ResolvedProposal>& list, LeafIndex committer, uint64_t now,
                        const ExternalPsks& psks) {
  Applied out;
  // A commit without proposals exists just to refresh the committer's keys, so it needs a path.
  out.path_required = list.empty();
  std::vector<LeafIndex> touched;
  // Records each leaf that an Update or Remove acts on. An Update from leaf 3 together with a
  // Remove of leaf 3, or two Removes of it, throws at the second one, so the result cannot depend
  // on which of them came first.
  auto touch = [&](LeafIndex l) {
    require(std::find(touched.begin(), touched.end(), l) == touched.end(), "two proposals change the same leaf");
    touched.push_back(l);
  };
  int gce = 0;
  // This first pass checks the list and collects pre-shared keys while the tree is still
  // unchanged, so a Remove is judged against the members of the current epoch. Leaves change in
  // the loops further down, whatever order the proposals were listed in.
  for (const auto& rp : list) {
    switch (rp.proposal.type()) {
      case proposal_type::kGroupContextExtensions: {
        require(++gce == 1, "more than one group context extensions proposal");
        const auto& ext = std::get<GroupContextExtensions>(rp.proposal.value).extensions;
        require(!has_duplicate_extensions(ext), "group context extension listed twice");
        next.context.extensions = ext;
        out.path_required = true;
        break;
      }
      case proposal_type::kUpdate:
        require(rp.sender != committer, "the committer cannot update itself by proposal");
        touch(rp.sender);
        out.path_required = true;
        break;
      case proposal_type::kRemove: {
        const LeafIndex removed = std::get<Remove>(rp.proposal.value).removed;
        require(removed != committer, "the committer cannot remove itself");
        require(next.tree.leaf(removed) != nullptr, "remove of a blank leaf");
        touch(removed);
        out.path_required = true;
        break;
      }
      // Adds and pre-shared keys leave path_required alone: a commit of nothing but these may go
      // without a path. The key package itself is checked later, against the tree the joiner will
      // enter.
      case proposal_type::kAdd:
        break;
      case proposal_type::kPsk: {
        const auto& id = std::get<PreSharedKey>(rp.proposal.value).psk;
        // The nonce is left out of the comparison, so the same key listed with two different
        // nonces still counts as used twice.
        for (const auto& seen : out.psk_ids) {
          require(!(seen.type == id.type && seen.psk_id == id.psk_id && seen.psk_group_id == id.psk_group_id &&
                    seen.psk_epoch == id.psk_epoch),
                  "pre-shared key used twice");
        }
        require(id.psk_nonce.size() == kHashSize, "pre-shared key nonce of the wrong length");
        Bytes value;
        if (id.type == PskType::kExternal) {
          auto it = psks.find(id.psk_id);
          require(it != psks.end(), "unknown pre-shared key");
          value = it->second;
        } else {
          // No past epoch is kept, so only the current epoch's resumption secret can be used.
          require(id.usage == 1, "resumption pre-shared key of a usage other than application");
          // next is still a copy of the current epoch here: its epoch number and resumption secret
          // are replaced only after this function returns. In epoch 7, an id naming epoch 7 passes
          // and one naming epoch 6 throws.
          require(id.psk_group_id == next.context.group_id && id.psk_epoch == next.context.epoch,
                  "resumption pre-shared key of an epoch that is not kept");
          value = next.resumption_psk;
        }
        // The identifier and its value are appended in list order, because the combined secret
        // depends on the order of the keys. The ids alone go into the welcome, from which joiners
        // look up the values themselves.
        out.psk_ids.push_back(id);
        out.psks.push_back(PskInput{encode_to_bytes(id), std::move(value)});
        break;
      }
      default:
        throw ProtocolError("proposal type not accepted in this group");
    }
  }
  // With the new extensions in place, every member leaf must still support them.
  if (gce) {
    // Blank leaves are skipped. Types 1 to 5 are defined by MLS itself and need not be listed in a
    // leaf's capabilities; a group extension of type 0xff00, for example, throws unless each
    // member leaf lists it.
    for (LeafIndex i = 0; i < next.tree.leaf_count(); ++i) {
      const LeafNode* leaf = next.tree.leaf(i);
      if (!leaf) continue;
      for (const auto& e : next.context.extensions)
        require((e.type >= 1 && e.type <= 5) ||
                    std::find(leaf->capabilities.extensions.begin(), leaf->capabilities.extensions.end(), e.type) !=
                        leaf->capabilities.extensions.end(),
                "a member does not support a group context extension");
    }
  }
  for (const auto& rp : list) {
    if (rp.proposal.type() != proposal_type::kUpdate) continue;
    // The new leaf is validated before it replaces the old one, against the context that already
    // carries any new extensions and at the index of the member who proposed it.
    const LeafNode& leaf = std::get<Update>(rp.proposal.value).leaf_node;
    validate_leaf(next.tree, next.context, leaf, rp.sender, LeafNodeSource::kUpdate, std::nullopt);
    next.tree.update_leaf(rp.sender, leaf);
  }
  // Removes come before adds so that a freed leaf can be filled again by the same commit. Members
  // that applied them the other way round would place joiners differently and end up with another
  // tree hash.
  for (const auto& rp : list) {
    if (rp.proposal.type() == proposal_type::kRemove)
      next.tree.remove_leaf(std::get<Remove>(rp.proposal.value).removed);
  }
  std::optional<LeafKeyIndex> members;  // built once, so a commit of many adds stays linear
  for (const auto& rp : list) {
    if (rp.proposal.type() != proposal_type::kAdd) continue;
    const KeyPackage& kp = std::get<Add>(rp.proposal.value).key_package;
    // Built after the updates and removes, so keys that have just left the tree are not counted as
    // belonging to members. A commit without adds skips the cost.
    if (!members) members.emplace(next.tree);
    validate_key_package(*members, next.context, kp, now, rp.signatures);
    // Joiners get their leaf indices in list order, and the package pointer is pushed in the same
    // step to keep both vectors aligned.
    out.joiners.push_back(next.tree.add_leaf(kp.leaf_node));
    out.joiner_packages.push_back(&kp);
  }
  return out;
}

void write_keys(Writer& w, const TreePrivateKeys& k) {
  w.u32(k.own_leaf);
  w.opaque(k.leaf_key);
  w.vector([&](Writer& v) {
    for (const auto& [node, key] : k.node_keys) {
      v.u32(node);
      v.opaque(key);
    }
  });
}

// Mirrors write_keys field by field. If a node were listed twice, the later key would replace the
// earlier one.
TreePrivateKeys read_keys(Reader& r) {
  TreePrivateKeys k;
  k.own_leaf = r.u32();
  k.leaf_key = r.opaque();
  r.vector([&](Reader& v) {
    const NodeIndex node = v.u32();
    k.node_keys[node] = v.opaque();
  });
  return k;
}

// What follows the context and the tree.
void write_state_rest(Writer& w, const EpochState& s) {
  // serialize_rest writes this part anew while the context and tree before it stay as stored, so
  // fields that change within an epoch, such as the ratchets in the secret tree, have to be
  // written here. The order of the pointers below must match read_state.
  write_keys(w, s.keys);
  for (const Bytes* b :
       {&s.interim_transcript_hash, &s.init_secret, &s.sender_data_secret, &s.exporter_secret, &s.epoch_authenticator,
        &s.external_secret, &s.confirmation_key, &s.membership_key, &s.resumption_psk})
    w.opaque(*b);
  // The serialized ratchets are key material in a temporary buffer, so the buffer is wiped once it
  // has been copied into the writer.
  Bytes secret_tree = s.secret_tree.serialize();
  w.opaque(secret_tree);
  wipe(secret_tree);
}

void write_state(Writer& w, const EpochState& s) {
  encode(w, s.context);
  w.opaque(s.tree.encoded());
  write_state_rest(w, s);
}

// Reads exactly what write_state wrote, in the same order. The fields carry no tags, so swapping
// two secrets in one of the functions would go unnoticed here and show up later as failed
// decryption.
EpochState read_state(Reader& r) {
  EpochState s;
  decode(r, s.context);
  s.tree = RatchetTree::decode(r.opaque());
  s.keys = read_keys(r);
  for (Bytes* b :
       {&s.interim_transcript_hash, &s.init_secret, &s.sender_data_secret, &s.exporter_secret, &s.epoch_authenticator,
        &s.external_secret, &s.confirmation_key, &s.membership_key, &s.resumption_psk})
    *b = r.opaque();
  Bytes secret_tree = r.opaque();
  const WipeOnExit wipe_secret_tree(secret_tree);
  // Callers loading a stored state see DecodeError for a bad secret tree too, instead of having to
  // know about the ratchet's own exception.
  try {
    s.secret_tree = SecretTree::deserialize(secret_tree);
  } catch (const RatchetError& e) {
    throw DecodeError(e.what());
  }
  return s;
}

// Leading byte of the serialized group. deserialize refuses another value, so a change of the
// layout needs a new number.
constexpr uint8_t kStateFormat = 1;

}  // namespace

OpenedWelcome::~OpenedWelcome() {
  wipe(secrets.joiner_secret);
  if (secrets.path_secret) wipe(*secrets.path_secret);
  wipe(psk_secret);
}

KeyPackageBundle::~KeyPackageBundle() {
  wipe(init_private_key);
  wipe(encryption_private_key);
}

EpochState::~EpochState() {
  // The interim transcript hash is left out because it is a hash over handshake data, not a key.
  for (Bytes* b : {&init_secret, &sender_data_secret, &exporter_secret, &epoch_authenticator, &external_secret,
                   &confirmation_key, &membership_key, &resumption_psk})
    wipe(*b);
}

Group::~Group() { wipe(signature_private_key_); }

// The extensions list is left empty. A group that adopts an extension outside the types 1 to 5
// will therefore be refused by apply_proposals while it has members with these capabilities.
Capabilities default_capabilities() {
  Capabilities c;
  c.versions = {kProtocolVersionMls10};
  c.cipher_suites = {kCipherSuite};
  c.credentials = {credential_type::kBasic};
  return c;
}

KeyPackageBundle make_key_package(const Credential& credential, const KeyPair& signer, uint64_t now) {
  return make_key_package(credential, SigningKey::loaded(signer.private_key), now);
}

// Generates two separate X25519 pairs: the init key opens the welcome, the leaf key serves in the
// tree afterwards. Both private halves stay in the bundle, which must be kept until join has used
// it.
KeyPackageBundle make_key_package(const Credential& credential, const SigningKey& signer, uint64_t now) {
  KeyPackageBundle b;
  KeyPair init = x25519_generate();
  KeyPair leaf_key = x25519_generate();
  b.init_private_key = init.private_key;
  b.encryption_private_key = leaf_key.private_key;
  KeyPackage& kp = b.key_package;
  kp.init_key = init.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = leaf_key.public_key;
  leaf.signature_key = signer.public_key();
  leaf.credential = credential;
  leaf.capabilities = default_capabilities();
  leaf.source = LeafNodeSource::kKeyPackage;
  // The subtraction is guarded because the times are unsigned. If kLifetimeBefore were 3600, a
  // clock of 100 would give a start of 0 instead of wrapping round to a huge number.
  leaf.lifetime = {now > kLifetimeBefore ? now - kLifetimeBefore : 0, now + kLifetimeAfter};
  // The leaf is signed first, since the key package's signature covers the finished leaf including
  // its signature. A leaf made for a key package is not yet tied to a group, hence the empty group
  // id and index 0.
  leaf.signature = sign_with_label(signer, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  kp.signature = sign_with_label(signer, "KeyPackageTBS", key_package_tbs(kp));
  return b;
}

bool StagedCommit::has_add() const {
  return std::any_of(proposals.begin(), proposals.end(),
                     [](const Proposal& p) { return p.type() == proposal_type::kAdd; });
}

bool StagedCommit::has_remove() const {
  return std::any_of(proposals.begin(), proposals.end(),
                     [](const Proposal& p) { return p.type() == proposal_type::kRemove; });
}

Group Group::create(const Bytes& group_id, const Credential& credential, const KeyPair& signer, uint64_t now) {
  Group g;
  g.signature_private_key_ = signer.private_key;
  // Must come before make_key_package, because signing_key() throws until the key object has been
  // loaded.
  g.load_signing_key();
  KeyPackageBundle b = make_key_package(credential, g.signing_key(), now);
  EpochState& s = g.state_;
  s.tree.add_leaf(b.key_package.leaf_node);
  // The first leaf added to an empty tree has index 0.
  s.keys.own_leaf = 0;
  s.keys.leaf_key = b.encryption_private_key;
  s.context.group_id = group_id;
  s.context.epoch = 0;
  // The tree hash has to be in place before the secrets are derived, since the encoded context
  // goes into the derivation. Epoch 0 starts from a random secret and, having no pre-shared keys,
  // the zero secret in their place.
  s.context.tree_hash = s.tree.tree_hash();
  s.context.confirmed_transcript_hash = {};
  EpochSecrets secrets = derive_epoch_secrets(random_bytes(kHashSize), zero_secret(), encode_context(s.context));
  install_secrets(s, secrets);
  // Epoch 0 has no commit to confirm; its interim hash follows from an empty confirmed hash.
  s.interim_transcript_hash =
      interim_transcript_hash(s.context.confirmed_transcript_hash,
                              confirmation_tag(secrets.confirmation_key, s.context.confirmed_transcript_hash));
  return g;
}

OpenedWelcome open_welcome(const Welcome& welcome, const KeyPackage& key_package,
                           std::span<const uint8_t> init_private_key, const ExternalPsks& psks) {
  require(welcome.cipher_suite == kCipherSuite, "welcome of another cipher suite");
  // The reference is a hash of the encoded key package. The committer computes the same one in
  // commit, and that is how a joiner finds its own entry among those of the others.
  const Bytes ref = make_key_package_ref(encode_to_bytes(key_package));
  auto entry = std::find_if(welcome.secrets.begin(), welcome.secrets.end(),
                            [&](const EncryptedGroupSecrets& e) { return e.new_member == ref; });
  require(entry != welcome.secrets.end(), "welcome holds nothing for this key package");
  // The encrypted group info serves as context of this decryption, so an entry copied into a
  // welcome with another group info does not open.
  auto gs_bytes =
      decrypt_with_label(init_private_key, key_package.init_key, "Welcome", welcome.encrypted_group_info,
                         entry->encrypted_group_secrets.kem_output, entry->encrypted_group_secrets.ciphertext);
  require(gs_bytes.has_value(), "group secrets do not decrypt");
  GroupSecrets gs = decode_from_bytes<GroupSecrets>(*gs_bytes, "group secrets");
  wipe(*gs_bytes);
  const WipeOnExit wipe_joiner_secret(gs.joiner_secret);  // empty once moved into the result

  std::vector<PskInput> psk_inputs;
  // Inputs are built in the order the committer listed them; another order would give another
  // psk_secret, and the group info below would fail to decrypt.
  for (const auto& id : gs.psks) {
    require(id.type == PskType::kExternal, "a joiner holds no resumption pre-shared keys");
    auto it = psks.find(id.psk_id);
    require(it != psks.end(), "unknown pre-shared key");
    psk_inputs.push_back(PskInput{encode_to_bytes(id), it->second});
  }
  Bytes psk_secret = derive_psk_secret(psk_inputs);
  const WipeOnExit wipe_psk_secret(psk_secret);
  const WelcomeKey wk = welcome_key(derive_welcome_secret(gs.joiner_secret, psk_secret));
  auto gi_bytes = aes_gcm_open(wk.key, wk.nonce, {}, welcome.encrypted_group_info);
  require(gi_bytes.has_value(), "group info does not decrypt");
  GroupInfo gi = decode_from_bytes<GroupInfo>(*gi_bytes, "group info");
  require(gi.group_context.version == kProtocolVersionMls10, "group of another protocol version");
  require(gi.group_context.cipher_suite == kCipherSuite, "group of another cipher suite");
  require(!has_duplicate_extensions(gi.extensions), "group info lists an extension twice");

  // psk_secret is copied, not moved, and the guard then wipes the local one. The copy is wiped by
  // the destructor of OpenedWelcome.
  return OpenedWelcome{std::move(gs), std::move(gi), psk_secret};
}

bool verify_group_info(const GroupInfo& group_info, std::span<const uint8_t> signer_public_key) {
  return verify_with_label(signer_public_key, "GroupInfoTBS", group_info_tbs(group_info), group_info.signature);
}

// Builds the state of a new member from a welcome. The tree, its signer and the confirmation tag
// are checked before the new Group is returned, and a failure throws without leaving a half-joined
// group behind.
Group Group::join(const Welcome& welcome, const KeyPackageBundle& bundle, const KeyPair& signer,
                  const std::optional<RatchetTree>& given_tree, const ExternalPsks& psks, uint64_t,
                  LeafIndex* welcome_sender, const WelcomeCheck& precheck) {
  OpenedWelcome opened = open_welcome(welcome, bundle.key_package, bundle.init_private_key, psks);
  GroupSecrets& gs = opened.secrets;
  const GroupInfo& gi = opened.group_info;
  const Bytes& psk_secret = opened.psk_secret;

  Group g;
  EpochState& s = g.state_;
  // A tree carried in the group info takes precedence; given_tree is used only when that extension
  // is absent.
  if (const Extension* ext = find_extension(gi.extensions, extension_type::kRatchetTree)) {
    s.tree = RatchetTree::decode(ext->data);
  } else {
    require(given_tree.has_value(), "no ratchet tree for the group");
    s.tree = *given_tree;
  }
  // The callback runs before the signature and the tree are verified, so it may turn a group down
  // early but must not treat what it sees as authenticated.
  if (precheck) precheck(gi, s.tree);
  const LeafNode* signer_leaf = s.tree.leaf(gi.signer);
  require(signer_leaf != nullptr, "group info signer is not a member");
  require(verify_group_info(gi, signer_leaf->signature_key), "group info signature does not verify");
  validate_tree(s.tree, gi.group_context);

  std::optional<LeafIndex> mine;
  // The welcome does not state the joiner's index, so it is found by comparing whole leaves,
  // signature included. The scan stops at the first match.
  for (LeafIndex i = 0; i < s.tree.leaf_count() && !mine; ++i) {
    const LeafNode* leaf = s.tree.leaf(i);
    if (leaf && *leaf == bundle.key_package.leaf_node) mine = i;
  }
  require(mine.has_value(), "our key package is not in the tree");
  require(signer.public_key == bundle.key_package.leaf_node.signature_key, "signer does not match the key package");
  s.keys.own_leaf = *mine;
  s.keys.leaf_key = bundle.encryption_private_key;
  if (gs.path_secret) {
    // The secret belongs to the lowest node that we and the committer share. With the committer at
    // leaf 0 and us at leaf 2, the nodes are 0 and 4 and their common ancestor is node 3. Without
    // a path secret we start with nothing but our leaf key.
    const NodeIndex at = tm::common_ancestor(tm::leaf_to_node(*mine), tm::leaf_to_node(gi.signer));
    install_path_secret(s.tree, s.keys, at, *gs.path_secret);
  }
  s.context = gi.group_context;
  EpochSecrets secrets = derive_epoch_secrets(gs.joiner_secret, psk_secret, encode_context(s.context));
  // A matching tag shows that we derived the same epoch secrets as the committer, so it is checked
  // before they are installed.
  require(verify_confirmation_tag(secrets.confirmation_key, s.context.confirmed_transcript_hash, gi.confirmation_tag),
          "group info confirmation tag does not verify");
  install_secrets(s, secrets);
  s.interim_transcript_hash = interim_transcript_hash(s.context.confirmed_transcript_hash, gi.confirmation_tag);
  g.signature_private_key_ = signer.private_key;
  g.load_signing_key();
  if (welcome_sender) *welcome_sender = gi.signer;
  wipe(gs.joiner_secret);
  return g;
}

const SigningKey& Group::signing_key() const {
  require(signing_key_.has_value(), "no signature key");
  return *signing_key_;
}

// Has to be called whenever signature_private_key_ is set, to keep the key object in step with the
// seed. A seed of another length leaves no key object: the group can still be loaded, but signing
// throws "no signature key".
void Group::load_signing_key() {
  if (signature_private_key_.size() == kEd25519SeedSize) {
    signing_key_ = SigningKey::loaded(signature_private_key_);
  } else {
    signing_key_.reset();
  }
}

// Signs under the context of the current epoch, for a commit too, because receivers verify it
// before they move on. The wire format is part of the signed bytes.
Bytes Group::sign_content(const FramedContent& content, uint16_t wire_format) const {
  return sign_with_label(signing_key(), "FramedContentTBS", framed_content_tbs(wire_format, content, &state_.context));
}

MlsMessage Group::protect(const FramedContent& content, const FramedContentAuthData& auth) {
  const RatchetType type =
      content.content_type() == ContentType::kApplication ? RatchetType::application : RatchetType::handshake;
  // Takes the next key from our own ratchet, so each call changes state_. Handshake and
  // application messages use separate ratchets, and the generation sent along tells the receiver
  // which key to derive.
  KeyAndNonce kn = state_.secret_tree.next_for_sending(own_leaf(), type);
  SenderData sd;
  sd.leaf_index = own_leaf();
  sd.generation = kn.generation;
  fill_public_random(sd.reuse_guard.data(), sd.reuse_guard.size());
  Bytes nonce = kn.nonce;
  // Four random bytes are mixed into the nonce so that a generation used again, say after an old
  // state was restored, is unlikely to repeat a nonce. A nonce byte 0x5a with guard byte 0x0f
  // becomes 0x55; the receiver gets 0x55 by the same XOR.
  for (size_t i = 0; i < 4; ++i) nonce[i] ^= sd.reuse_guard[i];

  PrivateMessage pm;
  // These header fields are authenticated along with the ciphertext and must be filled in before
  // private_content_aad reads them.
  pm.group_id = content.group_id;
  pm.epoch = content.epoch;
  pm.content_type = content.content_type();
  pm.authenticated_data = content.authenticated_data;
  Bytes plaintext = encode_private_content(content, auth, 0);
  pm.ciphertext = aes_gcm_seal(kn.key, nonce, private_content_aad(pm), plaintext);
  wipe(plaintext);
  // The sender data key is derived from the ciphertext, so the content must be sealed first.
  // unprotect goes the other way: sender data first, then the content key it points to.
  const SenderDataKey sk = derive_sender_data_key(state_.sender_data_secret, pm.ciphertext);
  pm.encrypted_sender_data = aes_gcm_seal(sk.key, sk.nonce, sender_data_aad(pm), encode_to_bytes(sd));
  return MlsMessage{kProtocolVersionMls10, std::move(pm)};
}

void Group::unprotect(const PrivateMessage& pm, FramedContent& content, FramedContentAuthData& auth) {
  const SenderDataKey sk = derive_sender_data_key(state_.sender_data_secret, pm.ciphertext);
  auto sd_bytes = aes_gcm_open(sk.key, sk.nonce, sender_data_aad(pm), pm.encrypted_sender_data);
  require(sd_bytes.has_value(), "sender data does not decrypt");
  const SenderData sd = decode_from_bytes<SenderData>(*sd_bytes, "sender data");
  require(state_.tree.leaf(sd.leaf_index) != nullptr, "sender is not a member");
  // Our own leaf's ratchet is used for sending; taking receiving keys from it would disturb the
  // generations.
  require(sd.leaf_index != own_leaf(), "message from our own leaf");
  const RatchetType type =
      pm.content_type == ContentType::kApplication ? RatchetType::application : RatchetType::handshake;
  KeyAndNonce kn;
  // A generation the ratchet cannot serve is reported as ProtocolError, like the other failures of
  // an incoming message.
  try {
    kn = state_.secret_tree.for_receiving(sd.leaf_index, type, sd.generation);
  } catch (const RatchetError& e) {
    throw ProtocolError(e.what());
  }
  Bytes nonce = kn.nonce;
  for (size_t i = 0; i < 4; ++i) nonce[i] ^= sd.reuse_guard[i];
  auto plaintext = aes_gcm_open(kn.key, nonce, private_content_aad(pm), pm.ciphertext);
  require(plaintext.has_value(), "message does not decrypt");
  content = FramedContent{};
  // Group, epoch and authenticated data are not repeated inside the ciphertext. They are taken
  // from the header, and the signature check in open covers the rebuilt content.
  content.group_id = pm.group_id;
  content.epoch = pm.epoch;
  content.sender = Sender{SenderType::kMember, sd.leaf_index};
  content.authenticated_data = pm.authenticated_data;
  decode_private_content(*plaintext, pm.content_type, content, auth);
  wipe(*plaintext);
}

Group Group::from_state(EpochState state, Bytes signature_private_key) {
  Group g;
  g.state_ = std::move(state);
  g.signature_private_key_ = std::move(signature_private_key);
  g.load_signing_key();
  return g;
}

ReceivedMessage Group::receive(const MlsMessage& message, uint64_t now) {
  // Zero stands for "use the system clock"; tests and callers with their own time pass another
  // value.
  if (now == 0) now = unix_now();
  const AuthenticatedContent opened = open(message);
  return receive_content(opened.content, opened.auth, opened.wire_format, now);
}

// Authenticates a message of the current epoch without applying it. Decrypting a private message
// does advance the sender's ratchet, so the result should be kept and passed on, not obtained by
// opening the message a second time.
AuthenticatedContent Group::open(const MlsMessage& message) {
  require(active_, "no longer a member of the group");
  FramedContent content;
  FramedContentAuthData auth;
  uint16_t wire = message.wire_format();
  if (const auto* pub = std::get_if<PublicMessage>(&message.value)) {
    require(pub->content.group_id == group_id(), "message for another group");
    require(pub->content.epoch == epoch(), "message from another epoch");
    require(pub->content.sender.type == SenderType::kMember, "sender is not a member");
    require(pub->content.content_type() != ContentType::kApplication, "application data must be encrypted");
    require(state_.tree.leaf(pub->content.sender.index) != nullptr, "sender is not a member");
    // The tag needs the epoch's membership key, which shows that a public message comes from
    // inside the group. The signature checked below then shows which member sent it.
    const Bytes tag =
        hmac_sha256(state_.membership_key, authenticated_content_tbm(pub->content, pub->auth, state_.context));
    require(equal_constant_time(tag, pub->membership_tag), "membership tag does not verify");
    content = pub->content;
    auth = pub->auth;
  } else if (const auto* priv = std::get_if<PrivateMessage>(&message.value)) {
    require(priv->group_id == group_id(), "message for another group");
    require(priv->epoch == epoch(), "message from another epoch");
    unprotect(*priv, content, auth);
  } else {
    throw ProtocolError("not a group message");
  }
  // Not null here: the public branch and unprotect have both checked that this leaf is occupied.
  const LeafNode* sender = state_.tree.leaf(content.sender.index);
  require(verify_with_label(sender->signature_key, "FramedContentTBS",
                            framed_content_tbs(wire, content, &state_.context), auth.signature),
          "message signature does not verify");
  return AuthenticatedContent{wire, std::move(content), std::move(auth)};
}

ReceivedMessage Group::receive_content(const FramedContent& content, const FramedContentAuthData& auth,
                                       uint16_t wire_format, uint64_t now) {
  ReceivedMessage out;
  out.sender = content.sender.index;
  const LeafNode* sender = state_.tree.leaf(out.sender);
  out.sender_credential = sender->credential;
  out.sender_signature_key = sender->signature_key;
  out.authenticated_data = content.authenticated_data;
  switch (content.content_type()) {
    case ContentType::kApplication:
      out.kind = ReceivedMessage::Kind::kApplication;
      out.application_data = std::get<Bytes>(content.content);
      break;
    case ContentType::kProposal: {
      out.kind = ReceivedMessage::Kind::kProposal;
      const Proposal& p = std::get<Proposal>(content.content);
      require(p.type() != proposal_type::kExternalInit, "external init outside an external commit");
      // The reference covers the wire format and signature as well as the proposal, so it must be
      // built from the message as received. A commit names the proposal by this value; until then
      // it is merely cached and changes nothing.
      const Bytes ref = make_proposal_ref(encode_to_bytes(AuthenticatedContent{wire_format, content, auth}));
      proposals_.push_back(CachedProposal{ref, p, out.sender});
      break;
    }
    case ContentType::kCommit:
      out.kind = ReceivedMessage::Kind::kCommit;
      // Our own commits take effect through merge_pending. unprotect already refuses encrypted
      // ones from our leaf, and this catches a public one.
      require(out.sender != own_leaf(), "our own commit came back");
      out.commit = stage_commit(content, auth, wire_format, now);
      break;
  }
  return out;
}

// Works on a copy and is const, so a commit that fails any check leaves the group and its cached
// proposals as they were. The caller looks at the result and decides whether to merge it.
StagedCommit Group::stage_commit(const FramedContent& content, const FramedContentAuthData& auth, uint16_t wire_format,
                                 uint64_t now) const {
  const Commit& commit = std::get<Commit>(content.content);
  const LeafIndex committer = content.sender.index;
  std::vector<ResolvedProposal> resolved;
  for (const auto& por : commit.proposals) {
    if (const auto* ref = std::get_if<Bytes>(&por.value)) {
      auto it =
          std::find_if(proposals_.begin(), proposals_.end(), [&](const CachedProposal& c) { return c.ref == *ref; });
      require(it != proposals_.end(), "commit refers to an unknown proposal");
      resolved.push_back({it->proposal, it->sender});
    } else {
      const Proposal& p = std::get<Proposal>(por.value);
      // An inline proposal counts as the committer's, and the committer renews its leaf through
      // the path instead.
      require(p.type() != proposal_type::kUpdate, "update proposals travel by reference only");
      resolved.push_back({p, committer});
    }
  }
  StagedCommit staged;
  staged.sender = committer;
  for (const auto& rp : resolved) staged.proposals.push_back(rp.proposal);

  auto next = std::make_shared<EpochState>(state_);
  const Applied applied = apply_proposals(*next, resolved, committer, now, psks_);
  require(!applied.path_required || commit.path.has_value(), "commit without the path its proposals require");
  // Looking at the leaf alone is not enough: an Add in the same commit may have filled the slot we
  // were removed from. The Remove proposals are therefore searched too. Once removed we cannot
  // derive the next epoch, so staged.next stays null.
  if (!next->tree.leaf(own_leaf()) ||
      std::any_of(staged.proposals.begin(), staged.proposals.end(), [&](const Proposal& p) {
        return p.type() == proposal_type::kRemove && std::get<Remove>(p.value).removed == own_leaf();
      })) {
    staged.removes_me = true;
    return staged;
  }
  // Without a path the commit secret stays at the zero secret, and the new epoch still differs
  // through its context and any pre-shared keys.
  Bytes commit_secret = zero_secret();
  const WipeOnExit wipe_commit_secret(commit_secret);
  if (commit.path) {
    validate_leaf(next->tree, next->context, commit.path->leaf_node, committer, LeafNodeSource::kCommit, std::nullopt);
    // Every key of the path must be new to the tree (the committer's own leaf and path keys
    // included) and stand at one node only: members below a copied key would refuse it while the
    // rest accept, splitting the group.
    check_new_path_keys(next->tree, *commit.path);
    // Merged only after the checks above, because merging overwrites the committer's old keys,
    // which the path's new keys are compared with.
    merge_update_path(next->tree, committer, *commit.path);
    check_unique_encryption_keys(next->tree);
    // The path was encrypted under the new epoch number and tree hash but the old confirmed
    // transcript hash. The new hash covers the commit, which contains these ciphertexts, so it
    // could not be known yet. Going from epoch 7 to 8, this context says 8 and carries epoch 7's
    // hash.
    GroupContext provisional = next->context;
    provisional.epoch = epoch() + 1;
    provisional.tree_hash = next->tree.tree_hash();
    // Joiners are passed so that both sides leave them out of the recipients: they receive their
    // path secret in the welcome. Otherwise the ciphertexts would be matched to the wrong nodes.
    commit_secret = decrypt_update_path(next->tree, committer, *commit.path, next->keys, encode_context(provisional),
                                        applied.joiners);
  }
  next->context.epoch = epoch() + 1;
  next->context.tree_hash = next->tree.tree_hash();
  // The transcript forms a chain: the old interim hash and this commit give the confirmed hash,
  // and that hash with the confirmation tag gives the next interim hash. The tag depends on
  // secrets derived from the confirmed hash, so the order is fixed.
  next->context.confirmed_transcript_hash =
      confirmed_transcript_hash(state_.interim_transcript_hash, confirmed_input(wire_format, content, auth.signature));
  Bytes psk_secret = derive_psk_secret(applied.psks);
  const WipeOnExit wipe_psk_secret(psk_secret);
  EpochSecrets secrets = advance_epoch(state_.init_secret, commit_secret, psk_secret, encode_context(next->context));
  // Must pass before anything is staged for merging. A mismatch means the committer arrived at
  // another tree, transcript or key, and merging would cut us off from the group.
  require(
      verify_confirmation_tag(secrets.confirmation_key, next->context.confirmed_transcript_hash, auth.confirmation_tag),
      "confirmation tag does not verify");
  install_secrets(*next, secrets);
  next->interim_transcript_hash =
      interim_transcript_hash(next->context.confirmed_transcript_hash, auth.confirmation_tag);
  prune_keys(*next);
  staged.next = std::move(next);
  return staged;
}

void Group::merge(const StagedCommit& staged) {
  if (staged.removes_me) {
    // The old epoch's state stays in place, but open, commit and encrypt_application refuse to
    // work from now on.
    active_ = false;
  } else {
    require(staged.next != nullptr, "staged commit without a next epoch");
    state_ = *staged.next;
  }
  // Cached proposals and a pending commit belong to the epoch just left, and neither could be used
  // in the next. Merging another member's commit therefore drops our own pending one, which has to
  // be made again.
  proposals_.clear();
  pending_.reset();
}

// Builds a commit from the cached proposals plus the given removes and adds, and keeps the
// resulting epoch in pending_. The group stays in its current epoch until merge_pending, so the
// caller can wait until the commit has been accepted and otherwise call discard_pending.
CommitOutput Group::commit(const std::vector<KeyPackage>& adds, const std::vector<LeafIndex>& removes, bool force_path,
                           uint64_t now, KeyPackageSignatures add_signatures) {
  require(active_, "no longer a member of the group");
  require(!pending_, "a commit is already pending");
  if (now == 0) now = unix_now();
  const LeafIndex me = own_leaf();
  Commit commit;
  std::vector<ResolvedProposal> resolved;
  // Proposals already received go in by reference and keep their original sender. They are all
  // taken, so one that no longer passes the checks makes the whole commit throw.
  for (const auto& cached : proposals_) {
    commit.proposals.push_back(ProposalOrRef{cached.ref});
    resolved.push_back({cached.proposal, cached.sender});
  }
  for (LeafIndex r : removes) {
    Proposal p{Remove{r}};
    commit.proposals.push_back(ProposalOrRef{p});
    resolved.push_back({p, me});
  }
  commit.proposals.reserve(commit.proposals.size() + adds.size());
  // Key packages are large, and reserving avoids moving them about as the list grows. From
  // apply_proposals on, the list must stay as it is, because applied.joiner_packages points into
  // it.
  resolved.reserve(resolved.size() + adds.size());
  for (const auto& kp : adds) {
    Proposal p{Add{kp}};
    commit.proposals.push_back(ProposalOrRef{p});
    resolved.push_back({std::move(p), me, add_signatures});
  }

  auto next = std::make_shared<EpochState>(state_);
  const Applied applied = apply_proposals(*next, resolved, me, now, psks_);
  Bytes commit_secret = zero_secret();
  const WipeOnExit wipe_commit_secret(commit_secret);
  std::optional<OwnPath> own;
  if (force_path || applied.path_required) {
    // Our leaf can be dereferenced because apply_proposals refuses to remove the committer. The
    // fresh path goes into the tree first, since the tree hash in the provisional context has to
    // cover the new keys. stage_commit rebuilds the same context to decrypt.
    own = apply_own_path(next->tree, me, *next->tree.leaf(me), signing_key(), group_id());
    GroupContext provisional = next->context;
    provisional.epoch = epoch() + 1;
    provisional.tree_hash = next->tree.tree_hash();
    commit.path = encrypt_own_path(next->tree, me, *own, encode_context(provisional), applied.joiners);
    next->keys = own->keys;
    commit_secret = own->commit_secret;
  }

  FramedContent content;
  content.group_id = group_id();
  content.epoch = epoch();
  content.sender = Sender{SenderType::kMember, me};
  content.content = commit;
  FramedContentAuthData auth;
  // Signed after the path has been added to the commit and before the transcript hash, which takes
  // in the signature.
  auth.signature = sign_content(content, wire_format::kPrivateMessage);

  next->context.epoch = epoch() + 1;
  next->context.tree_hash = next->tree.tree_hash();
  next->context.confirmed_transcript_hash = confirmed_transcript_hash(
      state_.interim_transcript_hash, confirmed_input(wire_format::kPrivateMessage, content, auth.signature));
  Bytes psk_secret = derive_psk_secret(applied.psks);
  const WipeOnExit wipe_psk_secret(psk_secret);
  // Starts from the init secret of the current epoch in state_, which is what receivers use as
  // well.
  EpochSecrets secrets = advance_epoch(state_.init_secret, commit_secret, psk_secret, encode_context(next->context));
  auth.confirmation_tag = confirmation_tag(secrets.confirmation_key, next->context.confirmed_transcript_hash);
  install_secrets(*next, secrets);
  next->interim_transcript_hash =
      interim_transcript_hash(next->context.confirmed_transcript_hash, auth.confirmation_tag);
  prune_keys(*next);

  CommitOutput out;
  out.next_epoch = epoch() + 1;
  // Protected with the current epoch's keys, as receivers have not moved on yet. Up to this call
  // the work was done on next; from here our handshake ratchet has advanced, and discarding the
  // commit does not turn it back.
  out.commit = protect(content, auth);

  if (!applied.joiners.empty()) {
    GroupInfo gi;
    gi.group_context = next->context;
    // The new tree travels inside the group info, so joiners need no other source for it.
    gi.extensions.push_back(Extension{extension_type::kRatchetTree, next->tree.encode()});
    gi.confirmation_tag = auth.confirmation_tag;
    gi.signer = me;
    gi.signature = sign_with_label(signing_key(), "GroupInfoTBS", group_info_tbs(gi));
    const WelcomeKey wk = welcome_key(derive_welcome_secret(secrets.joiner_secret, psk_secret));
    Welcome welcome;
    welcome.cipher_suite = kCipherSuite;
    // Sealed once for all joiners, and before their entries, because each entry is encrypted with
    // this ciphertext as its context.
    welcome.encrypted_group_info = aes_gcm_seal(wk.key, wk.nonce, {}, encode_to_bytes(gi));
    const LabeledSealer to_joiner("Welcome", welcome.encrypted_group_info);
    welcome.secrets.reserve(applied.joiners.size());
    for (size_t j = 0; j < applied.joiners.size(); ++j) {
      const KeyPackage& kp = *applied.joiner_packages[j];
      GroupSecrets gs;
      gs.joiner_secret = secrets.joiner_secret;
      gs.psks = applied.psk_ids;
      if (own) {
        const NodeIndex at = tm::common_ancestor(tm::leaf_to_node(me), tm::leaf_to_node(applied.joiners[j]));
        // nodes and path_secrets are parallel. With us at leaf 0 and the joiner at leaf 3, the
        // common ancestor is node 3; if nodes is {1, 3}, the joiner gets path_secrets[1] and can
        // derive the secrets above it, but not the one for node 1.
        auto it = std::find(own->nodes.begin(), own->nodes.end(), at);
        if (it != own->nodes.end()) gs.path_secret = own->path_secrets[static_cast<size_t>(it - own->nodes.begin())];
      }
      Bytes plain = encode_to_bytes(gs);
      wipe(gs.joiner_secret);
      if (gs.path_secret) wipe(*gs.path_secret);
      auto ct = to_joiner.encrypt(kp.init_key, plain);
      wipe(plain);
      welcome.secrets.push_back(
          EncryptedGroupSecrets{make_key_package_ref(encode_to_bytes(kp)),
                                HpkeCiphertext{std::move(ct.kem_output), std::move(ct.ciphertext)}});
    }
    out.welcome = MlsMessage{kProtocolVersionMls10, std::move(welcome)};
  }

  StagedCommit staged;
  staged.sender = me;
  staged.proposals.reserve(resolved.size());
  // The proposals are moved out only now, after the welcome has been built, because the joiners'
  // package pointers led into them.
  for (auto& rp : resolved) staged.proposals.push_back(std::move(rp.proposal));
  staged.next = std::move(next);
  pending_ = std::move(staged);
  return out;
}

void Group::merge_pending() {
  require(pending_.has_value(), "no pending commit");
  // Moved into a local first, since merge resets pending_ and would otherwise destroy the object
  // its own parameter refers to.
  StagedCommit staged = std::move(*pending_);
  merge(staged);
}

void Group::discard_pending() { pending_.reset(); }

// Always sends in the current epoch, even while a commit is pending. Each call uses up one key of
// the application ratchet, so a saved state is out of date afterwards.
MlsMessage Group::encrypt_application(std::span<const uint8_t> plaintext, std::span<const uint8_t> authenticated_data) {
  require(active_, "no longer a member of the group");
  FramedContent content;
  content.group_id = group_id();
  content.epoch = epoch();
  content.sender = Sender{SenderType::kMember, own_leaf()};
  content.authenticated_data.assign(authenticated_data.begin(), authenticated_data.end());
  content.content = Bytes(plaintext.begin(), plaintext.end());
  FramedContentAuthData auth;
  auth.signature = sign_content(content, wire_format::kPrivateMessage);
  return protect(content, auth);
}

// The result is tied to the current epoch: the same label and context give another secret after a
// merge, and a pending commit has no effect on it until then.
Bytes Group::export_secret(std::string_view label, std::span<const uint8_t> context, uint16_t length) const {
  return mls_exporter(state_.exporter_secret, label, context, length);
}

namespace {

void check_epoch_consistent(const EpochState& s, const KeyPair& signer) {
  const LeafNode* own = s.tree.leaf(s.keys.own_leaf);
  require(own != nullptr, "own leaf is blank or outside the tree");
  require(own->signature_key == signer.public_key, "own leaf carries another signature key");
  // install_secrets builds the secret tree with one leaf per tree leaf, so a difference means the
  // two come from different epochs.
  require(s.secret_tree.n_leaves() == s.tree.leaf_count(), "secret tree of another width than the tree");
  require(s.tree.unmerged_leaves_valid(), "stored tree with inconsistent unmerged leaves");
}

}  // namespace

// Meant for a state that was loaded or put together from parts: it throws if the signer, the
// current epoch and any pending epoch do not belong together.
void Group::check_consistent(const KeyPair& signer) const {
  require(signer.private_key.size() == kEd25519SeedSize, "signature key pair does not match its seed");
  require(equal_constant_time(signature_private_key_, signer.private_key), "group holds another signature key");
  // The group's key object was loaded from this very seed, so its public key is the seed's: a compare
  // settles the pair without deriving the key again.
  require(signing_key_.has_value() && signing_key_->public_key() == signer.public_key,
          "signature key pair does not match its seed");
  check_epoch_consistent(state_, signer);
  for (const auto& cached : proposals_)
    require(state_.tree.leaf(cached.sender) != nullptr, "cached proposal from a blank leaf");
  // pending_ is set by commit with ourselves as sender. The epoch it leads to must pass the same
  // checks, since merge_pending installs it without further ones.
  if (pending_) {
    require(pending_->sender == own_leaf(), "pending commit of another member");
    if (pending_->next) check_epoch_consistent(*pending_->next, signer);
  }
}

// The bytes contain the signature key and the epoch secrets unencrypted, so they need the same
// care as a private key.
Bytes Group::serialize() const {
  Writer w;
  // The tree is most of a large group's state; growing the buffer as it goes copied it again and again.
  const std::size_t trees = pending_ && pending_->next ? 2 : 1;
  // An estimate for reserving, not a limit. An encoded tree of 100,000 bytes with a pending epoch
  // reserves 2 * (100,000 + 16,384) = 232,768 bytes, taking the pending tree to be about as large
  // as the current one.
  w.reserve(trees * (state_.tree.encoded().size() + 16 * 1024));
  w.u8(kStateFormat);
  write_state(w, state_);
  write_rest(w);
  return w.take();
}

// Comes after the current epoch in both serialize and serialize_rest, and deserialize reads it in
// this order. Presence bytes of 0 or 1 precede the optional parts.
void Group::write_rest(Writer& w) const {
  w.opaque(signature_private_key_);
  w.u8(active_ ? 1 : 0);
  w.vector([&](Writer& v) {
    for (const auto& c : proposals_) {
      v.opaque(c.ref);
      encode(v, c.proposal);
      v.u32(c.sender);
    }
  });
  w.u8(pending_ ? 1 : 0);
  if (pending_) {
    w.u32(pending_->sender);
    encode_vec(w, pending_->proposals);
    w.u8(pending_->removes_me ? 1 : 0);
    w.u8(pending_->next ? 1 : 0);
    if (pending_->next) write_state(w, *pending_->next);
  }
}

std::optional<Bytes> Group::serialize_rest(const Bytes& stored, const std::shared_ptr<const Bytes>& written_tree,
                                           std::size_t& unchanged) const {
  const auto tree = state_.tree.encoded_shared();
  // Compares pointers, not contents, so it costs nothing for a large tree. The caller must pass
  // the tree object that was current when stored was written, because the tree bytes inside stored
  // are not compared here.
  if (!written_tree || written_tree != tree) return std::nullopt;
  Writer head;
  // Rebuilds what serialize puts before the tree's bytes: the format byte, the context and the
  // length prefix. This has to follow write_state exactly.
  head.u8(kStateFormat);
  encode(head, state_.context);
  head.varint(tree->size());
  const Bytes lead = head.take();
  // With a lead of 120 bytes and a tree of 50,000, unchanged becomes 50,120: the caller keeps that
  // many stored bytes and replaces what follows with the result. A changed context, as after a new
  // epoch, fails the comparison, and nullopt asks for a full serialize.
  const std::size_t prefix = lead.size() + tree->size();
  if (stored.size() < prefix || !std::equal(lead.begin(), lead.end(), stored.begin())) return std::nullopt;
  Writer w;
  w.reserve(stored.size() - prefix + 1024);
  write_state_rest(w, state_);
  write_rest(w);
  unchanged = prefix;
  return w.take();
}

// Reads the layout of serialize. It checks the form of the data but not whether its parts belong
// together, which is the task of check_consistent.
Group Group::deserialize(std::span<const uint8_t> data) {
  Reader r(data);
  if (r.u8() != kStateFormat) throw DecodeError("unknown group state format");
  Group g;
  g.state_ = read_state(r);
  g.signature_private_key_ = r.opaque();
  g.active_ = read_presence(r);
  r.vector([&](Reader& v) {
    CachedProposal c;
    c.ref = v.opaque();
    decode(v, c.proposal);
    c.sender = v.u32();
    g.proposals_.push_back(std::move(c));
  });
  if (read_presence(r)) {
    StagedCommit staged;
    staged.sender = r.u32();
    decode_vec(r, staged.proposals);
    staged.removes_me = read_presence(r);
    if (read_presence(r)) staged.next = std::make_shared<EpochState>(read_state(r));
    g.pending_ = std::move(staged);
  }
  // Left-over bytes are an error, so a longer or mismatched layout is not accepted by accident.
  r.expect_end("group state");
  g.load_signing_key();
  return g;
}

}  // namespace veko::mls
