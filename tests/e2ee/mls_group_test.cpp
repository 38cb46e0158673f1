// Groups made and run by our own members: create, add by Welcome, application messages both ways,
// removal, path-only commits, pending commits, the saved state, and the refusals that matter.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "e2ee/mls/group.h"
#include "e2ee/mls/tree_validation.h"
#include "tests/e2ee/mls_vectors.h"

using namespace veko::mls;

namespace {

constexpr uint64_t kT0 = 1'800'000'000;
constexpr uint64_t kDay = 86'400;

struct Device {
  std::string name;
  KeyPair signer = ed25519_generate();
  Credential credential = Credential::basic(bytes_of(name));
  std::optional<Group> group;

  explicit Device(std::string n) : name(std::move(n)) {}
  KeyPackageBundle key_package(uint64_t now) const { return make_key_package(credential, signer, now); }
};

// Bytes on the wire and back, as every message travels.
MlsMessage wire(const MlsMessage& m) { return decode_mls_message(encode_mls_message(m)); }

void join(Device& d, const MlsMessage& welcome, const KeyPackageBundle& kp) {
  LeafIndex sender = 99;
  d.group = Group::join(std::get<Welcome>(wire(welcome).value), kp, d.signer, std::nullopt, {}, kT0, &sender);
  EXPECT_EQ(sender, 0u);  // alice made every Welcome here
}

// Everyone but the committer takes the commit in.
void deliver_commit(const MlsMessage& commit, std::vector<Device*> to) {
  const MlsMessage m = wire(commit);
  for (Device* d : to) {
    auto received = d->group->receive(m, kT0);
    ASSERT_EQ(received.kind, ReceivedMessage::Kind::kCommit) << d->name;
    d->group->merge(*received.commit);
  }
}

class MlsGroupFlow : public ::testing::Test {
 protected:
  Device alice{"alice:1"}, bob{"bob:1"}, carol{"carol:1"};

  void SetUp() override {
    alice.group = Group::create(bytes_of("group-1"), alice.credential, alice.signer, kT0);
    const auto kb = bob.key_package(kT0);
    const auto kc = carol.key_package(kT0);
    CommitOutput out = alice.group->commit({kb.key_package, kc.key_package}, {}, true, kT0);
    ASSERT_TRUE(out.welcome.has_value());
    EXPECT_EQ(out.next_epoch, 1u);
    alice.group->merge_pending();
    join(bob, *out.welcome, kb);
    join(carol, *out.welcome, kc);
  }

  void expect_in_step(std::vector<Device*> devices) {
    for (Device* d : devices) {
      EXPECT_EQ(d->group->epoch(), devices[0]->group->epoch()) << d->name;
      EXPECT_EQ(d->group->epoch_authenticator(), devices[0]->group->epoch_authenticator()) << d->name;
      EXPECT_EQ(d->group->tree(), devices[0]->group->tree()) << d->name;
    }
  }

  void expect_message(Device& from, Device& to, const std::string& text, const std::string& id) {
    const MlsMessage m = wire(from.group->encrypt_application(bytes_of(text), bytes_of(id)));
    const auto received = to.group->receive(m, kT0);
    EXPECT_EQ(received.kind, ReceivedMessage::Kind::kApplication);
    EXPECT_EQ(received.application_data, bytes_of(text));
    EXPECT_EQ(received.authenticated_data, bytes_of(id));
    EXPECT_EQ(received.sender, from.group->own_leaf());
    EXPECT_EQ(received.sender_credential, from.credential);
  }
};

}  // namespace

TEST_F(MlsGroupFlow, AddedMembersShareTheEpochAndTalkBothWays) {
  expect_in_step({&alice, &bob, &carol});
  EXPECT_EQ(alice.group->epoch(), 1u);
  EXPECT_EQ(bob.group->own_leaf(), 1u);
  EXPECT_EQ(carol.group->own_leaf(), 2u);
  expect_message(bob, alice, "hi alice", "m1");
  expect_message(alice, bob, "hi bob", "m2");
  expect_message(carol, bob, "from carol", "m3");
  EXPECT_EQ(alice.group->export_secret("x", {}, 32), carol.group->export_secret("x", {}, 32));
}

TEST_F(MlsGroupFlow, RemovedMemberTurnsInactiveAndTheRestCarryOn) {
  CommitOutput out = alice.group->commit({}, {carol.group->own_leaf()}, false, kT0);
  EXPECT_FALSE(out.welcome.has_value());
  alice.group->merge_pending();
  deliver_commit(out.commit, {&bob});
  const auto received = carol.group->receive(wire(out.commit), kT0);
  ASSERT_TRUE(received.commit.has_value());
  EXPECT_TRUE(received.commit->removes_me);
  EXPECT_TRUE(received.commit->has_remove());
  carol.group->merge(*received.commit);
  EXPECT_FALSE(carol.group->active());
  expect_in_step({&alice, &bob});
  EXPECT_EQ(alice.group->tree().leaf(2), nullptr);
  expect_message(alice, bob, "without carol", "m4");
  // A message from the new epoch means nothing to carol.
  EXPECT_THROW(carol.group->receive(wire(alice.group->encrypt_application(bytes_of("x"), {})), kT0), ProtocolError);
}

TEST_F(MlsGroupFlow, PathOnlyCommitFromAnyMemberRekeys) {
  const Bytes before = alice.group->epoch_authenticator();
  CommitOutput out = bob.group->commit({}, {}, false, kT0);  // an empty commit needs a path anyway
  bob.group->merge_pending();
  deliver_commit(out.commit, {&alice, &carol});
  expect_in_step({&alice, &bob, &carol});
  EXPECT_NE(alice.group->epoch_authenticator(), before);
  expect_message(carol, bob, "after rekey", "m5");
}

TEST_F(MlsGroupFlow, OldEpochMessagesAndReplaysAreRefused) {
  const MlsMessage old = wire(bob.group->encrypt_application(bytes_of("late"), {}));
  const MlsMessage once = wire(bob.group->encrypt_application(bytes_of("once"), {}));
  EXPECT_NO_THROW(carol.group->receive(once, kT0));
  EXPECT_THROW(carol.group->receive(once, kT0), ProtocolError);

  CommitOutput out = alice.group->commit({}, {}, true, kT0);
  alice.group->merge_pending();
  deliver_commit(out.commit, {&carol});
  EXPECT_THROW(carol.group->receive(old, kT0), ProtocolError);

  // A flipped ciphertext byte does not decrypt.
  MlsMessage tampered = wire(alice.group->encrypt_application(bytes_of("t"), {}));
  std::get<PrivateMessage>(tampered.value).ciphertext.back() ^= 1;
  EXPECT_THROW(carol.group->receive(tampered, kT0), ProtocolError);
}

TEST_F(MlsGroupFlow, PendingCommitSurvivesTheSavedStateAndCanBeDiscarded) {
  const Device dave{"dave:1"};
  const auto kd = dave.key_package(kT0);
  CommitOutput out = alice.group->commit({kd.key_package}, {}, true, kT0);
  EXPECT_TRUE(alice.group->has_pending());
  EXPECT_THROW(alice.group->commit({}, {}, true, kT0), ProtocolError);

  Group restored = Group::deserialize(alice.group->serialize());
  EXPECT_TRUE(restored == *alice.group);
  EXPECT_TRUE(restored.has_pending());
  EXPECT_EQ(restored.epoch(), 1u);

  Group discarded = restored;
  discarded.discard_pending();
  EXPECT_FALSE(discarded.has_pending());
  EXPECT_EQ(discarded.epoch(), 1u);

  restored.merge_pending();
  EXPECT_EQ(restored.epoch(), 2u);
  deliver_commit(out.commit, {&bob});
  EXPECT_EQ(restored.epoch_authenticator(), bob.group->epoch_authenticator());

  // Malformed saved state is a decode error, never a crash.
  Bytes state = restored.serialize();
  state.pop_back();
  EXPECT_THROW(Group::deserialize(state), DecodeError);
}

TEST_F(MlsGroupFlow, KeyPackagesAreCheckedBeforeTheyAreAdded) {
  Device dave{"dave:1"};
  // Expired: made 100 days before the commit.
  const auto old_kp = dave.key_package(kT0 - 100 * kDay);
  EXPECT_THROW(alice.group->commit({old_kp.key_package}, {}, true, kT0), ProtocolError);
  EXPECT_FALSE(alice.group->has_pending());
  // A bad signature.
  auto forged = dave.key_package(kT0);
  forged.key_package.signature.back() ^= 1;
  EXPECT_THROW(alice.group->commit({forged.key_package}, {}, true, kT0), ProtocolError);
  // The same device twice (same signature key).
  EXPECT_THROW(alice.group->commit({bob.key_package(kT0).key_package}, {}, true, kT0), ProtocolError);
  // One new device twice in the same commit: the second is checked against the first.
  EXPECT_THROW(
      alice.group->commit({dave.key_package(kT0).key_package, dave.key_package(kT0).key_package}, {}, true, kT0),
      ProtocolError);
  EXPECT_FALSE(alice.group->has_pending());
}

// A leaf keeps the lifetime of the key package its member joined with until that member commits.
// A newcomer still joins a tree holding such an expired leaf.
TEST(MlsGroupLifetime, ExpiredLeafInTheTreeDoesNotBlockAJoin) {
  Device alice{"alice:1"}, bob{"bob:1"}, carol{"carol:1"};
  alice.group = Group::create(bytes_of("group-2"), alice.credential, alice.signer, kT0);
  const auto kb = bob.key_package(kT0);
  CommitOutput first = alice.group->commit({kb.key_package}, {}, true, kT0);
  alice.group->merge_pending();

  const uint64_t later = kT0 + 100 * kDay;  // bob's leaf lifetime has run out
  ASSERT_LT(alice.group->tree().leaf(1)->lifetime.not_after, later);
  const auto kc = carol.key_package(later);
  CommitOutput second = alice.group->commit({kc.key_package}, {}, true, later);
  alice.group->merge_pending();
  ASSERT_TRUE(second.welcome.has_value());
  carol.group = Group::join(std::get<Welcome>(wire(*second.welcome).value), kc, carol.signer, std::nullopt, {}, later);
  EXPECT_EQ(carol.group->epoch_authenticator(), alice.group->epoch_authenticator());
}

// The framing of the interop vectors: a proposal, a commit and application data from leaf 1, as
// PrivateMessage and (but for application data) PublicMessage, open to the right content.
TEST(MlsGroupFraming, MessageProtectionVectors) {
  using veko::mls::testing::hex_field;
  size_t seen = 0;
  for (const auto& c : veko::mls::testing::load_mls_vectors("message-protection.json")) {
    if (c.at("cipher_suite").get<int>() != 1) continue;
    ++seen;
    EpochState s;
    s.context.group_id = hex_field(c, "group_id");
    s.context.epoch = c.at("epoch").get<uint64_t>();
    s.context.tree_hash = hex_field(c, "tree_hash");
    s.context.confirmed_transcript_hash = hex_field(c, "confirmed_transcript_hash");
    for (const Bytes& sig : {ed25519_generate().public_key, hex_field(c, "signature_pub")}) {
      LeafNode leaf;
      leaf.encryption_key = x25519_generate().public_key;
      leaf.signature_key = sig;
      s.tree.add_leaf(leaf);
    }
    s.sender_data_secret = hex_field(c, "sender_data_secret");
    s.membership_key = hex_field(c, "membership_key");
    s.secret_tree = SecretTree(hex_field(c, "encryption_secret"), 2);
    // Each message is protected on its own (several use generation 0), so each gets a fresh group.
    auto open = [&](const char* field) {
      Group group = Group::from_state(s, {});
      const AuthenticatedContent a = group.open(decode_mls_message(hex_field(c, field)));
      EXPECT_EQ(a.content.sender.index, 1u) << field;
      return a.content;
    };
    const Proposal proposal = decode_from_bytes<Proposal>(hex_field(c, "proposal"), "proposal");
    const Commit commit = decode_from_bytes<Commit>(hex_field(c, "commit"), "commit");
    EXPECT_EQ(std::get<Proposal>(open("proposal_priv").content), proposal);
    EXPECT_EQ(std::get<Proposal>(open("proposal_pub").content), proposal);
    EXPECT_EQ(std::get<Commit>(open("commit_priv").content), commit);
    EXPECT_EQ(std::get<Commit>(open("commit_pub").content), commit);
    EXPECT_EQ(std::get<Bytes>(open("application_priv").content), hex_field(c, "application"));
    // Each generation opens once.
    Group group = Group::from_state(s, {});
    group.open(decode_mls_message(hex_field(c, "application_priv")));
    EXPECT_THROW(group.open(decode_mls_message(hex_field(c, "application_priv"))), ProtocolError);
    // Application data never travels as PublicMessage.
    MlsMessage as_public = decode_mls_message(hex_field(c, "proposal_pub"));
    std::get<PublicMessage>(as_public.value).content.content = Bytes{1, 2, 3};
    EXPECT_THROW(group.open(as_public), ProtocolError);

    // A wrong membership key fails the tag of a PublicMessage.
    EpochState wrong = s;
    wrong.membership_key.back() ^= 1;
    Group other = Group::from_state(wrong, {});
    EXPECT_THROW(other.open(decode_mls_message(hex_field(c, "proposal_pub"))), ProtocolError);
  }
  EXPECT_GT(seen, 0u);
}

// Mutated commits and application messages are refused with an exception, never a crash (this
// program also runs under the address and undefined-behaviour sanitizers).
TEST_F(MlsGroupFlow, MutatedMessagesAreRefusedCleanly) {
  CommitOutput out = alice.group->commit({}, {}, true, kT0);
  const Bytes commit = encode_mls_message(out.commit);
  const Bytes app = encode_mls_message(alice.group->encrypt_application(bytes_of("hello"), bytes_of("id")));
  const Bytes saved = bob.group->serialize();
  std::mt19937_64 rng(7);
  for (const Bytes* valid : {&commit, &app}) {
    for (int i = 0; i < 200; ++i) {
      Bytes in = *valid;
      in[rng() % in.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      Group g = Group::deserialize(saved);
      try {
        g.receive(decode_mls_message(in), kT0);
        ADD_FAILURE() << "a mutated message was accepted";
      } catch (const std::exception&) {
      }
    }
  }
}

namespace {

// A package the caller has verified on its own is not verified again in the commit, but every check
// that is not a signature still holds; a package nobody vouched for has its signatures verified.
TEST(MlsGroupAdd, KeyPackageChecksWithAndWithoutTheCallersVerification) {
  Device alice{"alice:1"}, dave{"dave:1"};
  const auto tamper_package = [](KeyPackage& kp) { kp.signature.back() ^= 1; };
  const auto tamper_leaf = [](KeyPackage& kp) { kp.leaf_node.signature.back() ^= 1; };
  const auto expire = [](KeyPackage& kp) { kp.leaf_node.lifetime.not_after = kT0 - 1; };
  const auto same_keys = [](KeyPackage& kp) { kp.init_key = kp.leaf_node.encryption_key; };
  struct Case {
    const char* what;
    std::function<void(KeyPackage&)> edit;
    bool refused_unchecked;
    bool refused_verified;
  } cases[] = {
      {"as made", [](KeyPackage&) {}, false, false},       {"package signature", tamper_package, true, false},
      {"leaf signature", tamper_leaf, true, false},        {"lifetime over", expire, true, true},
      {"init key equals leaf key", same_keys, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyPackage kp = dave.key_package(kT0).key_package;
    c.edit(kp);
    for (auto signatures : {KeyPackageSignatures::kUnchecked, KeyPackageSignatures::kVerified}) {
      Group g = Group::create(bytes_of("group-add"), alice.credential, alice.signer, kT0);
      const bool refused = signatures == KeyPackageSignatures::kUnchecked ? c.refused_unchecked : c.refused_verified;
      if (refused) {
        EXPECT_THROW(g.commit({kp}, {}, true, kT0, signatures), ProtocolError);
      } else {
        EXPECT_NO_THROW(g.commit({kp}, {}, true, kT0, signatures));
      }
    }
  }
}

}  // namespace
