/*
 * Carries out the group requests: each run function reads its fields from the call's JSON, drives
 * a GroupSession over the call's storage and builds the JSON result. Creating and joining set up
 * their own group, while the other operations go through runOnExistingGroup, which loads the
 * group, checks it, dispatches on the op name and then saves it, except after status and deletion.
 * Failures leave as EngineError, which skips that save. A commit made here stays pending until a
 * later merge or discard request settles it.
 */
#include "e2ee/group_operations.h"

#include <set>

#include "e2ee/errors.h"
#include "e2ee/group_session.h"
#include "e2ee/key_packages.h"
#include "e2ee/mls/codec.h"
#include "e2ee/utf8.h"

namespace veko::e2ee {

namespace {

// Counts bytes, not characters, and is inclusive: 49,152 bytes (48 * 1024) are encrypted, 49,153
// fail with MessageTooLarge.
inline constexpr std::size_t kMaxPlaintextBytes = 49'152;

// Runs one protocol step; whatever it throws becomes the step's code. Engine errors raised inside
// (already mapped) pass through unchanged.
template <class F>
auto step(Error code, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const EngineError&) {
    // Must stand before the catch-all, because handlers are tried in order. The precheck in
    // runJoin, for example, fails with WrongGroup inside a step whose own code is
    // AuthenticationFailed.
    throw;
  } catch (...) {
    fail(code);
  }
}

mls::Bytes bytesOf(const std::string& text) { return mls::bytes_of(text); }

std::string textOf(const mls::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Identities taken from credentials must be text; the caller compares them with its own lists.
std::string identityText(const mls::Bytes& content) {
  std::string text = textOf(content);
  if (!isValidUtf8(text)) fail(Error::InvalidIdentity);
  return text;
}

// An identity that is not valid UTF-8 is converted here rather than refused as in identityText, so
// a status reply can still show that member. The index is the leaf's place in the tree, not in
// this array, so it can have gaps.
Json memberList(const GroupSession& group) {
  Json members = Json::array();
  for (const auto& member : group.members()) {
    Json record = Json::object();
    record["identity"] = utf8Lossy(textOf(member.identity));
    record["index"] = member.index;
    record["publicKey"] = base64Encode(member.signatureKey);
    members.push_back(std::move(record));
  }
  return members;
}

std::string encodeMessage(const mls::MlsMessage& message) {
  return step(Error::EncodingFailed, [&] { return base64Encode(mls::encode_mls_message(message)); });
}

// The caller names exactly who may be in the group; any other roster is refused, so a member
// cannot be added or re-keyed behind the caller's back. The count is compared first, so a roster
// of any size that the caller did not list costs almost nothing to refuse.
// A device of an account that has left is named by the caller without a key: it matches one member at
// most, and only one the caller did not list with a key.
void checkRosterMembers(const std::vector<GroupMember>& members, const Json& request) {
  const TrustedMembers trusted = readTrustedMembers(request);
  std::set<std::string> departed = readDepartedDevices(request);
  // With 3 trusted members and 1 departed device, rosters of 3 or 4 go on to the full comparison;
  // 2 or 5 are refused here.
  if (members.size() < trusted.size() || members.size() > trusted.size() + departed.size()) {
    fail(Error::UntrustedMembers);
  }
  std::set<std::string> seen;
  std::size_t listed = 0;
  for (const auto& member : members) {
    const std::string identity = identityText(member.identity);
    // A repeated identity is refused, since otherwise one trusted member present twice would raise
    // the count of listed members and hide that another is missing.
    if (!seen.insert(identity).second) fail(Error::UntrustedMembers);
    const auto it = trusted.find(identity);
    if (it != trusted.end()) {
      // Keys are compared as base64 text, so the trusted entry has to match base64Encode's output
      // character for character.
      if (it->second != base64Encode(member.signatureKey)) fail(Error::UntrustedMembers);
      ++listed;
      continue;
    }
    // The device name is what follows the last colon: "a:b:c" gives "c". Erasing the name uses it
    // up, so a second leaf with the same device name fails even under another account.
    const auto colon = identity.rfind(':');
    if (colon == std::string::npos || departed.erase(identity.substr(colon + 1)) == 0) fail(Error::UntrustedMembers);
  }
  // The size check alone lets a departed device stand in for a trusted one: with 3 trusted and 1
  // departed, a roster of two trusted members plus the departed device has a valid size, but
  // listed is 2 and it is refused.
  if (listed != trusted.size()) fail(Error::UntrustedMembers);
}

void checkRoster(const GroupSession& group, const Json& request) {
  // Once this device is out of the group there is no roster to enforce, so a commit that removes
  // it can still be received and saved.
  if (group.phase() == GroupPhase::Inactive) return;
  checkRosterMembers(group.members(), request);
}

// Turns the base64 key packages of a request into decoded ones, in the same order. One bad element
// fails the whole request before any commit is built.
std::vector<mls::KeyPackage> acceptKeyPackages(const Json& elements, const TrustedMembers& trusted) {
  std::vector<mls::KeyPackage> packages;
  packages.reserve(elements.size());
  for (const auto& element : elements) {
    if (!element.is_string()) fail(Error::InvalidRequest);
    const auto bytes = base64Decode(element.get_ref<const std::string&>());
    if (!bytes) fail(Error::InvalidEncoding);
    auto package =
        step(Error::InvalidPackage, [&] { return mls::decode_from_bytes<mls::KeyPackage>(*bytes, "key package"); });
    // The session's add methods tell the protocol layer that package signatures are already
    // verified, so no package may reach the result without passing this check.
    if (!validateKeyPackage(package)) fail(Error::AuthenticationFailed);
    const std::string identity = identityText(package.leaf_node.credential.identity);
    const auto it = trusted.find(identity);
    // The new member must already be in the request's trusted list under this very signature key;
    // a valid package alone is not enough.
    if (it == trusted.end() || it->second != base64Encode(package.leaf_node.signature_key)) {
      fail(Error::UntrustedMembers);
    }
    packages.push_back(std::move(package));
  }
  return packages;
}

// A group that must not exist yet (create_group, join).
void requireNewGroup(CallContext& call, const mls::Bytes& groupId) {
  // Any stored group counts as existing, an inactive one included. A record that cannot be read
  // gives StorageFailed, not GroupExists.
  const auto existing =
      step(Error::StorageFailed, [&] { return GroupSession::load(call.state.storage, call.state.signer, groupId); });
  if (existing) fail(Error::GroupExists);
}

Json epochResult(const GroupSession& group) {
  Json result = Json::object();
  result["epoch"] = group.epoch();
  return result;
}

// The epoch passed in is the one the commit was built in. From epoch 4 the reply says nextEpoch 5,
// though the group itself stays at 4 until the commit is merged.
Json commitResult(const mls::MlsMessage& commit, std::uint64_t epoch) {
  Json result = Json::object();
  result["commit"] = encodeMessage(commit);
  result["nextEpoch"] = epoch + 1;
  return result;
}

// Serves both "add" and "reconfigure". The latter also takes leaf indices to remove, and puts
// removals and additions into a single commit.
Json runAdd(CallContext& call, GroupSession& group, bool reconfigure) {
  const Json& elements = readKeyPackages(call.request, reconfigure);
  const TrustedMembers trusted = readTrustedMembers(call.request);
  const auto packages = acceptKeyPackages(elements, trusted);
  const std::uint64_t epoch = group.epoch();
  CommitMessages messages;
  if (reconfigure) {
    const auto indices = call.request.find("indices");
    if (indices == call.request.end() || !indices->is_array()) fail(Error::InvalidRequest);
    const auto removals = readLeafIndices(*indices);
    messages = step(Error::CommitFailed, [&] { return group.commitChanges(removals, packages); });
  } else {
    messages = step(Error::CommitFailed, [&] { return group.addMembers(packages); });
  }
  Json result = commitResult(messages.commit, epoch);
  if (messages.welcome) {
    result["welcome"] = encodeMessage(*messages.welcome);
  } else if (reconfigure) {
    // A reconfigure that welcomes nobody still carries the field, as null, so its reply has the
    // same shape every time.
    result["welcome"] = nullptr;
  } else {
    fail(Error::EncodingFailed);  // an add always welcomes someone
  }
  return result;
}

Json runRemove(CallContext& call, GroupSession& group) {
  const auto indices = call.request.find("indices");
  // An empty list is refused here, so a remove request cannot produce a commit that removes
  // nobody.
  if (indices == call.request.end() || !indices->is_array() || indices->empty()) fail(Error::InvalidRequest);
  const auto removals = readLeafIndices(*indices);
  const std::uint64_t epoch = group.epoch();
  const auto commit = step(Error::CommitFailed, [&] { return group.removeMembers(removals); });
  return commitResult(commit, epoch);
}

// The roster can only be compared once the merge has produced it. If it does not match, the throw
// comes before runOnExistingGroup writes the merged group to its record. Repeating the request
// with nothing pending returns the current epoch and members, after the same roster check.
Json runMerge(CallContext& call, GroupSession& group) {
  step(Error::CommitFailed, [&] { group.mergePending(); });
  checkRoster(group, call.request);
  Json result = epochResult(group);
  result["members"] = memberList(group);
  return result;
}

Json runStatus(GroupSession& group) {
  const GroupPhase phase = group.phase();
  Json result = epochResult(group);
  result["active"] = phase != GroupPhase::Inactive;
  result["members"] = memberList(group);
  // False for an inactive group even if it still holds a commit, because phase reports inactivity
  // first.
  result["pending"] = phase == GroupPhase::PendingCommit;
  return result;
}

// The message id travels as authenticated data beside the plaintext, and the receiver must name
// the same id to get the text back in runReceive.
Json runEncrypt(CallContext& call, GroupSession& group) {
  const std::string& plaintext = readRequiredString(call.request, "plaintext");
  if (plaintext.size() > kMaxPlaintextBytes) fail(Error::MessageTooLarge);
  const std::string& messageId = readRequiredString(call.request, "messageId");
  const auto message =
      step(Error::EncryptFailed, [&] { return group.encrypt(bytesOf(messageId), bytesOf(plaintext)); });
  Json result = Json::object();
  result["ciphertext"] = encodeMessage(message);
  result["epoch"] = group.epoch();
  return result;
}

Json runReceive(CallContext& call, GroupSession& group) {
  const auto bytes = readRequiredBase64(call.request, "ciphertext");
  const auto message = step(Error::InvalidMessage, [&] { return mls::decode_mls_message(bytes); });
  // A PublicMessage passes this check but is refused by process, so it ends as
  // AuthenticationFailed; a Welcome, for instance, ends here as InvalidMessage.
  if (!std::holds_alternative<mls::PublicMessage>(message.value) &&
      !std::holds_alternative<mls::PrivateMessage>(message.value)) {
    fail(Error::InvalidMessage);
  }
  const auto received = step(Error::AuthenticationFailed, [&] { return group.process(message); });
  const std::string sender = identityText(received.senderIdentity);
  Json result = Json::object();
  switch (received.kind) {
    case ReceivedMessage::Kind::Application: {
      const std::string& messageId = readRequiredString(call.request, "messageId");
      // The sender bound its message id to the ciphertext, so a ciphertext delivered under another
      // id is refused although it decrypted correctly.
      if (received.authenticatedData != bytesOf(messageId)) fail(Error::WrongMessage);
      std::string plaintext = textOf(received.applicationData);
      if (!isValidUtf8(plaintext)) fail(Error::InvalidMessage);
      result["kind"] = "message";
      result["plaintext"] = std::move(plaintext);
      result["sender"] = sender;
      return result;
    }
    case ReceivedMessage::Kind::Proposal:
      // A proposal sent on its own is not supported; membership changes are accepted only inside a
      // commit. The call never returns, so control cannot fall into the next case.
      fail(Error::UnsupportedMessage);
    case ReceivedMessage::Kind::Commit:
      break;
  }
  // Checked while the commit is only staged, so a refusal leaves the group in its old epoch. A
  // commit without adds or removes may come from any member, but checkRoster still compares every
  // signature key after the merge.
  if (received.addsOrRemoves && !isAllowedCommitter(call.request, sender)) fail(Error::UnauthorizedCommit);
  step(Error::CommitFailed, [&] { group.mergeStaged(received); });
  checkRoster(group, call.request);
  result["active"] = group.phase() != GroupPhase::Inactive;
  result["epoch"] = group.epoch();
  result["kind"] = "commit";
  result["members"] = memberList(group);
  result["sender"] = sender;
  return result;
}

Json runDeleteUnpublished(GroupSession& group) {
  // A new group starts at epoch 0 and moves on only when a commit is merged. A commit that is
  // still pending therefore does not prevent deletion.
  if (group.epoch() != 0) fail(Error::PublishedGroup);
  step(Error::StorageFailed, [&] { group.erase(); });
  Json result = Json::object();
  result["ok"] = true;
  return result;
}

void saveGroup(GroupSession& group) {
  step(Error::StorageFailed, [&] { group.save(); });
}

}  // namespace

Json runCreateGroup(CallContext& call) {
  const mls::Bytes groupId = bytesOf(readGroupId(call.request));
  requireNewGroup(call, groupId);
  auto group = step(Error::CryptoFailed, [&] {
    return GroupSession::create(call.state.storage, call.state.signer, call.state.identity, groupId);
  });
  saveGroup(*group);
  Json result = epochResult(*group);
  result["members"] = memberList(*group);
  return result;
}

Json runJoin(CallContext& call) {
  const mls::Bytes groupId = bytesOf(readGroupId(call.request));
  // A device removed from a group keeps it as inactive; a later welcome into the same group replaces
  // that husk, or a removed member could never be invited back. A live group is never replaced.
  auto existing =
      step(Error::StorageFailed, [&] { return GroupSession::load(call.state.storage, call.state.signer, groupId); });
  if (existing) {
    if (existing->phase() != GroupPhase::Inactive) fail(Error::GroupExists);
    step(Error::StorageFailed, [&] { existing->erase(); });
  }
  const auto bytes = readRequiredBase64(call.request, "welcome");
  const auto message = step(Error::InvalidMessage, [&] { return mls::decode_mls_message(bytes); });
  const auto* welcome = std::get_if<mls::Welcome>(&message.value);
  if (welcome == nullptr) fail(Error::InvalidMessage);
  // Who may be in the group is settled before the tree is validated: anyone holding one of our key
  // packages can send a Welcome, and validating a large tree costs far more than refusing it.
  const mls::WelcomeCheck precheck = [&](const mls::GroupInfo& info, const mls::RatchetTree& tree) {
    if (info.group_context.group_id != groupId) fail(Error::WrongGroup);
    checkRosterMembers(membersOf(tree), call.request);
  };
  // Errors raised by the precheck keep their own codes, WrongGroup or UntrustedMembers among them;
  // other failures to open or join become AuthenticationFailed.
  auto staged = step(Error::AuthenticationFailed,
                     [&] { return StagedWelcome::stage(call.state.storage, call.state.signer, *welcome, precheck); });
  const auto senderBytes = step(Error::AuthenticationFailed, [&] { return staged->senderIdentity(); });
  // The sender is checked before intoGroup, which forgets the key package, so an identity that is
  // not text fails while the package is still stored.
  const std::string sender = identityText(senderBytes);
  auto group = step(Error::AuthenticationFailed, [&] { return staged->intoGroup(); });
  if (group->groupId() != groupId) fail(Error::WrongGroup);
  saveGroup(*group);
  Json result = epochResult(*group);
  result["members"] = memberList(*group);
  result["sender"] = sender;
  return result;
}

// The load and the consistency check come before the op name is looked at, so a missing group is
// reported as such even for an unknown op.
Json runOnExistingGroup(CallContext& call, const std::string& op) {
  const mls::Bytes groupId = bytesOf(readGroupId(call.request));
  auto group =
      step(Error::StorageFailed, [&] { return GroupSession::load(call.state.storage, call.state.signer, groupId); });
  if (!group) fail(Error::MissingGroup);
  // A record edited or damaged outside the engine must be refused here, before any operation
  // trusts the group's own leaf.
  step(Error::InvalidState, [&] { group->checkConsistent(call.state.identity, call.state.signer); });

  Json result;
  if (op == "add") {
    result = runAdd(call, *group, false);
  } else if (op == "reconfigure") {
    result = runAdd(call, *group, true);
  } else if (op == "remove") {
    result = runRemove(call, *group);
  } else if (op == "merge") {
    result = runMerge(call, *group);
  } else if (op == "discard_pending") {
    step(Error::StorageFailed, [&] { group->clearPending(); });
    result = epochResult(*group);
  } else if (op == "status") {
    // Returns past the save below, as reading the status changes nothing.
    return runStatus(*group);
  } else if (op == "encrypt") {
    result = runEncrypt(call, *group);
  } else if (op == "receive") {
    result = runReceive(call, *group);
  } else if (op == "delete_unpublished_group") {
    // Must return here: erase has destroyed the group object that the session refers to, so the
    // save below would use a dead reference and the record would have to stay deleted.
    return runDeleteUnpublished(*group);
  } else {
    fail(Error::UnsupportedOperation);
  }
  // Needed after encrypt and receive as well as after membership changes: MLS uses up a key for
  // each message, and a record left at the older state would offer the same keys again.
  saveGroup(*group);
  return result;
}

}  // namespace veko::e2ee
