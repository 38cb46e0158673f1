// Binds the engine's group steps to the protocol layer's group object.
#include "e2ee/group_session.h"

#include <chrono>
#include <stdexcept>

#include "e2ee/key_packages.h"
#include "e2ee/mls/group.h"
#include "e2ee/storage_keys.h"

namespace veko::e2ee {

namespace {

// Loading, creating, joining, saving and erasing all build the key here, so the serialised record
// and the decoded group are found under the same name.
mls::Bytes groupStorageKey(const mls::Bytes& groupId) { return storageKey("group", groupId); }

// A thin adapter that owns nothing: both the storage and the group are references, so a session
// must not outlive the storage or be used after erase.
class ProtocolGroupSession final : public GroupSession {
 public:
  // The group lives in the storage beside its serialised form, so that the storage can be kept
  // with it decoded after the call.
  ProtocolGroupSession(ProtocolStorage& storage, mls::Group& group) : storage_(storage), group_(group) {}

  mls::Bytes groupId() const override { return group_.group_id(); }
  std::uint64_t epoch() const override { return group_.epoch(); }

  GroupPhase phase() const override {
    // Tested first, so a removed device reports Inactive whether or not a commit is still pending.
    if (!group_.active()) return GroupPhase::Inactive;
    return group_.has_pending() ? GroupPhase::PendingCommit : GroupPhase::Operational;
  }

  std::vector<GroupMember> members() const override { return membersOf(group_.tree()); }

  void checkConsistent(const std::string& identity, const Signer& signer) const override {
    group_.check_consistent(protocolSigner(signer));
    // The result is used without a null check, which relies on check_consistent having thrown
    // already if the device's own leaf is absent.
    const mls::LeafNode* own = group_.tree().leaf(group_.own_leaf());
    if (own->credential.identity != mls::bytes_of(identity))
      throw std::invalid_argument("own leaf of another identity");
  }

  CommitMessages addMembers(const std::vector<mls::KeyPackage>& packages) override {
    return toMessages(group_.commit(packages, {}, true, 0, mls::KeyPackageSignatures::kVerified));
  }

  // One commit carries both changes, so swapping a device moves the group by one epoch instead of
  // two, and no epoch exists with only half the change.
  CommitMessages commitChanges(const std::vector<std::uint32_t>& removals,
                               const std::vector<mls::KeyPackage>& additions) override {
    // The group takes additions first and removals second, the reverse of this method's
    // parameters.
    return toMessages(group_.commit(additions, removals, true, 0, mls::KeyPackageSignatures::kVerified));
  }

  mls::MlsMessage removeMembers(const std::vector<std::uint32_t>& removals) override {
    // Only the commit is kept: with no additions there is nobody to welcome.
    return group_.commit({}, removals, false, 0).commit;
  }

  void mergePending() override {
    // Merging when nothing is pending changes nothing, so a repeated merge is harmless.
    if (group_.active() && !group_.has_pending()) return;
    // An inactive group also gets here, pending or not, and merge_pending decides the outcome.
    group_.merge_pending();
  }

  void clearPending() override { group_.discard_pending(); }

  mls::MlsMessage encrypt(const mls::Bytes& authenticatedData, const mls::Bytes& plaintext) override {
    // The order is the reverse of this method's parameters. Both have the same type, so a swap
    // would compile and send the plaintext as authenticated data, which MLS does not encrypt.
    return group_.encrypt_application(plaintext, authenticatedData);
  }

  // Translates the protocol layer's result into the engine's own type. A commit is only staged
  // here; the group enters the new epoch when the caller passes the result to mergeStaged.
  ReceivedMessage process(const mls::MlsMessage& message) override {
    // Handshake messages are accepted only encrypted, so that outsiders see no membership change;
    // application messages are never sent in the clear.
    if (!std::holds_alternative<mls::PrivateMessage>(message.value)) {
      throw std::invalid_argument("only PrivateMessage is accepted");
    }
    mls::ReceivedMessage received = group_.receive(message, 0);
    ReceivedMessage out;
    out.senderIdentity = received.sender_credential.identity;
    switch (received.kind) {
      case mls::ReceivedMessage::Kind::kApplication:
        out.kind = ReceivedMessage::Kind::Application;
        out.authenticatedData = std::move(received.authenticated_data);
        out.applicationData = std::move(received.application_data);
        break;
      case mls::ReceivedMessage::Kind::kProposal:
        out.kind = ReceivedMessage::Kind::Proposal;
        break;
      case mls::ReceivedMessage::Kind::kCommit:
        if (!received.commit) throw std::logic_error("commit without staged state");
        out.kind = ReceivedMessage::Kind::Commit;
        // Has to be read before the next line moves the commit away.
        out.addsOrRemoves = received.commit->has_add() || received.commit->has_remove();
        // The pointer is stored as shared_ptr<void>, which keeps the deleter of the real type, so
        // a commit that is never merged is still destroyed properly.
        out.staged = std::make_shared<mls::StagedCommit>(std::move(*received.commit));
        break;
    }
    return out;
  }

  void mergeStaged(const ReceivedMessage& commit) override {
    // The cast is unchecked, so this accepts only a result of kind Commit from process; for the
    // other kinds staged is null and would be dereferenced.
    group_.merge(*std::static_pointer_cast<mls::StagedCommit>(commit.staged));
  }

  // The group object is gone after this, with its record.
  void erase() override { storage_.remove(groupStorageKey(group_.group_id())); }
  // Only the key is passed, because the storage itself holds the decoded group that this session
  // has been changing.
  void save() override { storage_.writeGroup(groupStorageKey(group_.group_id())); }

 private:
  static CommitMessages toMessages(mls::CommitOutput output) {
    return CommitMessages{std::move(output.commit), std::move(output.welcome)};
  }

  ProtocolStorage& storage_;
  mls::Group& group_;
};

// Unlike a session, this owns its group by value. Dropping it before intoGroup leaves neither a
// decoded group nor a used-up key package in the storage.
class ProtocolStagedWelcome final : public StagedWelcome {
 public:
  ProtocolStagedWelcome(ProtocolStorage& storage, mls::Group group, mls::Bytes sender, mls::Bytes usedPackage)
      : storage_(storage), group_(std::move(group)), sender_(std::move(sender)), usedPackage_(std::move(usedPackage)) {}

  mls::Bytes senderIdentity() const override { return sender_; }

  // May be called once only, since it moves the group out into the storage and the new session
  // refers to it there. The record is not written until save.
  std::unique_ptr<GroupSession> intoGroup() override {
    // The key package's private keys have done their work; keeping them would let a replayed
    // Welcome be opened again.
    forgetKeyPackage(storage_, usedPackage_);
    // Computed before the group is moved, because the id is read from it.
    const mls::Bytes key = groupStorageKey(group_.group_id());
    return std::make_unique<ProtocolGroupSession>(storage_, storage_.keepDecodedGroup(key, std::move(group_)));
  }

 private:
  ProtocolStorage& storage_;
  mls::Group group_;
  mls::Bytes sender_;
  mls::Bytes usedPackage_;
};

}  // namespace

std::vector<GroupMember> membersOf(const mls::RatchetTree& tree) {
  std::vector<GroupMember> out;
  // Blank leaves are skipped but keep their number: a tree with leaves A, blank, C gives members
  // with indices 0 and 2.
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (const mls::LeafNode* leaf = tree.leaf(i)) out.push_back({i, leaf->credential.identity, leaf->signature_key});
  }
  return out;
}

// The signer is not used here, so loading says nothing about whose group it is; checkConsistent
// must follow before the group is used.
std::unique_ptr<GroupSession> GroupSession::load(ProtocolStorage& storage, const Signer&, const mls::Bytes& groupId) {
  const mls::Bytes key = groupStorageKey(groupId);
  const Bytes* stored = storage.find(key);
  // The record decides whether the group exists, before any decoded copy is considered.
  if (stored == nullptr) return nullptr;
  mls::Group* group = storage.decodedGroup(key);
  // Decoding happens only when no decoded copy is kept. The pointer must be to the storage's copy,
  // so that later changes reach save.
  if (group == nullptr) group = &storage.keepDecodedGroup(key, mls::Group::deserialize(*stored));
  return std::make_unique<ProtocolGroupSession>(storage, *group);
}

// Places the new group in the storage in decoded form only; the caller must still call save to
// write its record.
std::unique_ptr<GroupSession> GroupSession::create(ProtocolStorage& storage, const Signer& signer,
                                                   const std::string& identity, const mls::Bytes& groupId) {
  const auto credential = mls::Credential::basic(mls::bytes_of(identity));
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  mls::Group& group = storage.keepDecodedGroup(groupStorageKey(groupId),
                                               mls::Group::create(groupId, credential, protocolSigner(signer), now));
  return std::make_unique<ProtocolGroupSession>(storage, group);
}

std::unique_ptr<StagedWelcome> StagedWelcome::stage(ProtocolStorage& storage, const Signer& signer,
                                                    const mls::Welcome& welcome, const mls::WelcomeCheck& precheck) {
  // Looks for the first entry addressed to a key package this device still holds. If joining with
  // that one throws, later entries are not tried.
  for (const auto& secrets : welcome.secrets) {
    auto bundle = findKeyPackage(storage, secrets.new_member);
    if (!bundle) continue;
    mls::LeafIndex senderLeaf = 0;
    // The precheck runs inside join, so a roster it refuses never becomes a group here.
    mls::Group group =
        mls::Group::join(welcome, *bundle, protocolSigner(signer), std::nullopt, {}, 0, &senderLeaf, precheck);
    const mls::LeafNode* sender = group.tree().leaf(senderLeaf);
    if (sender == nullptr) throw std::runtime_error("welcome sender is not a member");
    return std::make_unique<ProtocolStagedWelcome>(storage, std::move(group), sender->credential.identity,
                                                   secrets.new_member);
  }
  // Also the outcome when a Welcome is replayed after its key package was forgotten by intoGroup.
  throw std::runtime_error("welcome names none of this device's key packages");
}

}  // namespace veko::e2ee
