#pragma once
// The engine's view of one MLS group inside one call: the handful of protocol steps the group
// operations are built from. Every method throws on failure; the operations map each failure to
// the one error code of the step that made the call.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "e2ee/mls/group.h"
#include "e2ee/mls/messages.h"
#include "e2ee/state.h"

namespace veko::e2ee {

struct GroupMember {
  std::uint32_t index = 0;
  mls::Bytes identity;      // the Basic credential's content
  mls::Bytes signatureKey;  // the leaf's signature public key
};

// The occupied leaves of a tree, in leaf order.
std::vector<GroupMember> membersOf(const mls::RatchetTree& tree);

enum class GroupPhase { Operational, PendingCommit, Inactive };

struct CommitMessages {
  mls::MlsMessage commit;
  std::optional<mls::MlsMessage> welcome;
};

// What `process` found in a received message.
struct ReceivedMessage {
  enum class Kind { Application, Proposal, Commit };
  Kind kind = Kind::Application;
  mls::Bytes senderIdentity;
  mls::Bytes authenticatedData;
  mls::Bytes applicationData;
  bool addsOrRemoves = false;    // a commit carrying at least one Add or Remove proposal
  std::shared_ptr<void> staged;  // a commit's staged state, for mergeStaged
};

class GroupSession {
 public:
  virtual ~GroupSession() = default;

  // nullptr when the storage holds no such group; throws when the stored group cannot be read.
  static std::unique_ptr<GroupSession> load(ProtocolStorage& storage, const Signer& signer, const mls::Bytes& groupId);
  // A new group at epoch 0 with the device as its only member.
  static std::unique_ptr<GroupSession> create(ProtocolStorage& storage, const Signer& signer,
                                              const std::string& identity, const mls::Bytes& groupId);

  virtual mls::Bytes groupId() const = 0;
  virtual std::uint64_t epoch() const = 0;
  virtual GroupPhase phase() const = 0;
  virtual std::vector<GroupMember> members() const = 0;
  // Throws unless the stored group is one this device can act in: its own leaf present and holding
  // the record's signer and identity, the signer's public key its seed's, the secret tree as wide
  // as the tree (see mls::Group::check_consistent).
  virtual void checkConsistent(const std::string& identity, const Signer& signer) const = 0;

  // Commits stay pending in the group until mergePending or clearPending. The packages given to
  // add must have passed validateKeyPackage: their signatures are not verified a second time.
  virtual CommitMessages addMembers(const std::vector<mls::KeyPackage>& packages) = 0;
  virtual CommitMessages commitChanges(const std::vector<std::uint32_t>& removals,
                                       const std::vector<mls::KeyPackage>& additions) = 0;
  virtual mls::MlsMessage removeMembers(const std::vector<std::uint32_t>& removals) = 0;
  virtual void mergePending() = 0;
  virtual void clearPending() = 0;

  virtual mls::MlsMessage encrypt(const mls::Bytes& authenticatedData, const mls::Bytes& plaintext) = 0;
  virtual ReceivedMessage process(const mls::MlsMessage& message) = 0;
  virtual void mergeStaged(const ReceivedMessage& commit) = 0;

  // Removes the group and everything stored for it.
  virtual void erase() = 0;
  // Writes the group's current state back to the storage.
  virtual void save() = 0;
};

// A Welcome that has been decrypted with one of the device's key packages but not yet turned into
// a group.
class StagedWelcome {
 public:
  virtual ~StagedWelcome() = default;
  // `precheck` sees the GroupInfo and the tree before the tree is validated.
  static std::unique_ptr<StagedWelcome> stage(ProtocolStorage& storage, const Signer& signer,
                                              const mls::Welcome& welcome, const mls::WelcomeCheck& precheck);
  virtual mls::Bytes senderIdentity() const = 0;
  virtual std::unique_ptr<GroupSession> intoGroup() = 0;
};

}  // namespace veko::e2ee
