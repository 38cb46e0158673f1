// Three devices that talk only through the JSON call, and the group operations' refusals.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "e2ee/base64.h"
#include "engine_test_support.h"

namespace veko::e2ee::test {
namespace {

// Builds the `trustedMembers` list in the order the devices are passed. Tests that tamper with one
// entry rely on that order: in `trusted({&alice, &bob})` entry 1 is Bob.
Json trusted(const std::vector<const Device*>& devices) {
  Json list = Json::array();
  for (const auto* d : devices) list.push_back({{"identity", d->identity}, {"publicKey", d->publicKey}});
  return list;
}

// Runs one call on a device, keeps its new state on success, and returns the whole reply.
Json run(Device& device, Json request) {
  // The request is a by-value copy, so putting the state in it leaves the caller's object alone
  // and replaces any `state` it already held.
  request["state"] = device.state;
  const Json reply = call(request);
  // A refused call leaves the device on its previous state, so a test can provoke a refusal and
  // carry on with the same device.
  if (reply.at("ok").get<bool>()) device.state = stateOf(reply);
  return reply;
}

// Goes through `run` so that the device keeps the state returned along with the package; a later
// join with that package has to start from it.
std::string keyPackage(Device& device) { return resultOf(run(device, {{"op", "key_package"}})).at("keyPackage"); }

// Keeps the order of the reply, so comparing the result checks the members' positions as well as
// their names.
std::vector<std::string> identities(const Json& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.at("identity"));
  return out;
}

// Googletest builds a new fixture for each test, so no device state carries over between tests.
// The part of an identity after the colon is what `departedDevices` refers to: "root" stands for
// "carol:root".
class GroupOperations : public ::testing::Test {
 protected:
  Device alice = newDevice("alice:laptop");
  Device bob = newDevice("bob:phone");
  Device carol = newDevice("carol:root");
  const std::string group = "group-1";

  // Sets `op` and `groupId` last, overwriting whatever `fields` holds under those keys. A test
  // that needs another group id therefore calls `run` directly. `fields` is a copy, so a case
  // table can be reused.
  Json groupCall(Device& device, const std::string& op, Json fields = Json::object()) {
    fields["op"] = op;
    fields["groupId"] = group;
    return run(device, fields);
  }

  // Alice creates the group and adds Bob and Carol in one commit; both join.
  void formGroup() {
    // A failed ASSERT only returns from this helper, not from the test that called it, so the
    // caller has to check `HasFatalFailure()` before going on.
    ASSERT_EQ(errorOf(groupCall(alice, "create_group")), "");
    const Json all = trusted({&alice, &bob, &carol});
    // The order of the packages decides the positions: Alice is at index 0, Bob gets 1 and Carol
    // 2. The roster check in the main test and its `indices` of 2 for Carol depend on this.
    const Json added =
        groupCall(alice, "add", {{"keyPackages", {keyPackage(bob), keyPackage(carol)}}, {"trustedMembers", all}});
    ASSERT_EQ(errorOf(added), "") << added.dump();
    // `nextEpoch` is where the commit leads, not where Alice is: she stays at epoch 0 until the
    // merge below takes her to 1.
    EXPECT_EQ(resultOf(added).at("nextEpoch"), 1);
    ASSERT_EQ(errorOf(groupCall(alice, "merge", {{"trustedMembers", all}})), "");
    for (Device* joiner : {&bob, &carol}) {
      // One Welcome serves both joiners. Each enters directly at epoch 1, the epoch Alice reached
      // by merging.
      const Json joined =
          groupCall(*joiner, "join", {{"welcome", resultOf(added).at("welcome")}, {"trustedMembers", all}});
      ASSERT_EQ(errorOf(joined), "") << joined.dump();
      EXPECT_EQ(resultOf(joined).at("sender"), alice.identity);
      EXPECT_EQ(resultOf(joined).at("epoch"), 1);
    }
  }

  // Returns a value, so it can't use ASSERT, which needs a void function; a failed encryption is
  // recorded with EXPECT instead. The receiver must pass the same `id`, or the message is refused.
  std::string encrypt(Device& device, const std::string& text, const std::string& id) {
    const Json reply = groupCall(device, "encrypt", {{"plaintext", text}, {"messageId", id}});
    EXPECT_EQ(errorOf(reply), "") << reply.dump();
    return resultOf(reply).at("ciphertext");
  }
};

// Takes one group through its whole life: epoch 1 once formed, 2 after Alice removes Carol, 3
// after Bob's re-key. The steps build on each other, so their order matters.
TEST_F(GroupOperations, ThreeDevicesThroughTheJsonCall) {
  formGroup();
  // Stops here if forming the group failed; otherwise the calls below would run on devices that
  // never joined.
  ASSERT_FALSE(HasFatalFailure());
  const Json status = resultOf(groupCall(bob, "status"));
  EXPECT_EQ(identities(status.at("members")), (std::vector<std::string>{"alice:laptop", "bob:phone", "carol:root"}));
  EXPECT_EQ(status.at("members")[1].at("publicKey"), bob.publicKey);
  EXPECT_EQ(status.at("active"), true);
  EXPECT_EQ(status.at("pending"), false);

  // Messages both ways.
  const std::string fromAlice = encrypt(alice, "你好 Bob", "m-1");
  Json received = groupCall(bob, "receive", {{"ciphertext", fromAlice}, {"messageId", "m-1"}});
  EXPECT_EQ(resultOf(received), Json({{"kind", "message"}, {"plaintext", "你好 Bob"}, {"sender", "alice:laptop"}}));
  const std::string fromBob = encrypt(bob, "hi Alice", "m-2");
  EXPECT_EQ(resultOf(groupCall(alice, "receive", {{"ciphertext", fromBob}, {"messageId", "m-2"}})).at("plaintext"),
            "hi Alice");
  // Carol is a member and hasn't opened this message before, so the id alone is at fault: it was
  // encrypted as "m-2" and is presented as "m-3".
  EXPECT_EQ(errorOf(groupCall(carol, "receive", {{"ciphertext", fromBob}, {"messageId", "m-3"}})), "wrong_message");

  // Bob may not remove anyone: his commit is refused by members who only allow Alice.
  const Json bobRemoves = groupCall(bob, "remove", {{"indices", {2}}});
  // Bob's own device builds the commit without complaint. The restriction is applied by the
  // receiver, through `allowedCommitSenders`.
  ASSERT_EQ(errorOf(bobRemoves), "") << bobRemoves.dump();
  // The roster as it will be once Carol is gone; both Bob's refused commit and Alice's accepted
  // one lead to it.
  const Json two = trusted({&alice, &bob});
  EXPECT_EQ(errorOf(groupCall(alice, "receive",
                              {{"ciphertext", resultOf(bobRemoves).at("commit")},
                               {"allowedCommitSenders", {"alice:laptop"}},
                               {"trustedMembers", two}})),
            "unauthorized_commit");
  // Bob drops his own commit and stays at epoch 1, the epoch that Alice's commit below starts
  // from.
  ASSERT_EQ(errorOf(groupCall(bob, "discard_pending")), "");

  // A message of the old epoch no longer opens once the receiver has moved on.
  const std::string oldEpoch = encrypt(carol, "late", "m-late");

  // Alice removes Carol.
  const Json removed = groupCall(alice, "remove", {{"indices", {2}}});
  ASSERT_EQ(errorOf(removed), "") << removed.dump();
  ASSERT_EQ(errorOf(groupCall(alice, "merge", {{"trustedMembers", two}})), "");
  // The braces make a one-element array, not a plain string.
  const Json allowed = {"alice:laptop"};
  const Json bobSees = groupCall(
      bob, "receive",
      {{"ciphertext", resultOf(removed).at("commit")}, {"allowedCommitSenders", allowed}, {"trustedMembers", two}});
  ASSERT_EQ(errorOf(bobSees), "") << bobSees.dump();
  EXPECT_EQ(resultOf(bobSees).at("kind"), "commit");
  EXPECT_EQ(resultOf(bobSees).at("epoch"), 2);
  EXPECT_EQ(resultOf(bobSees).at("active"), true);
  EXPECT_EQ(identities(resultOf(bobSees).at("members")), (std::vector<std::string>{"alice:laptop", "bob:phone"}));
  // Carol passes no roster. The commit that removes her is still accepted, and she learns from it
  // that she is no longer active.
  const Json carolSees =
      groupCall(carol, "receive", {{"ciphertext", resultOf(removed).at("commit")}, {"allowedCommitSenders", allowed}});
  ASSERT_EQ(errorOf(carolSees), "") << carolSees.dump();
  EXPECT_EQ(resultOf(carolSees).at("active"), false);
  // The group stays in Carol's state after her removal: `status` answers with `active` false
  // rather than `missing_group`.
  EXPECT_EQ(resultOf(groupCall(carol, "status")).at("active"), false);
  EXPECT_EQ(errorOf(groupCall(bob, "receive", {{"ciphertext", oldEpoch}, {"messageId", "m-late"}})),
            "authentication_failed");

  // Re-key: an empty reconfigure is an update-only commit, accepted from any member.
  const Json rekey = groupCall(bob, "reconfigure",
                               {{"keyPackages", Json::array()}, {"indices", Json::array()}, {"trustedMembers", two}});
  ASSERT_EQ(errorOf(rekey), "") << rekey.dump();
  // Nobody was added, so there is no Welcome to send.
  EXPECT_TRUE(resultOf(rekey).at("welcome").is_null());
  ASSERT_EQ(errorOf(groupCall(bob, "merge", {{"trustedMembers", two}})), "");
  // No `allowedCommitSenders` is given here, yet Bob's commit passes because it neither adds nor
  // removes anyone.
  const Json aliceSees =
      groupCall(alice, "receive", {{"ciphertext", resultOf(rekey).at("commit")}, {"trustedMembers", two}});
  ASSERT_EQ(errorOf(aliceSees), "") << aliceSees.dump();
  EXPECT_EQ(resultOf(aliceSees).at("epoch"), 3);
  // A message that opens after the re-key shows that Alice and Bob hold the same keys at epoch 3,
  // not just the same epoch number.
  const std::string after = encrypt(alice, "after re-key", "m-4");
  EXPECT_EQ(resultOf(groupCall(bob, "receive", {{"ciphertext", after}, {"messageId", "m-4"}})).at("plaintext"),
            "after re-key");
}

TEST_F(GroupOperations, PendingCommitMergeAndDiscard) {
  ASSERT_EQ(errorOf(groupCall(alice, "create_group")), "");
  const Json two = trusted({&alice, &bob});
  ASSERT_EQ(errorOf(groupCall(alice, "add", {{"keyPackages", {keyPackage(bob)}}, {"trustedMembers", two}})), "");
  Json status = resultOf(groupCall(alice, "status"));
  // Until it is merged, the commit is only pending: the epoch is still 0, and discarding it brings
  // the roster back to Alice alone.
  EXPECT_EQ(status.at("pending"), true);
  EXPECT_EQ(status.at("epoch"), 0);
  ASSERT_EQ(errorOf(groupCall(alice, "discard_pending")), "");
  status = resultOf(groupCall(alice, "status"));
  EXPECT_EQ(status.at("pending"), false);
  EXPECT_EQ(status.at("members").size(), 1u);
  // Dropping an unpublished group, and refusing to once a commit has been merged.
  Device copy = alice;
  // Works on a copy, because Alice's own group is needed for the rest of the test. The discarded
  // commit doesn't count as merged, so deletion is still allowed.
  EXPECT_EQ(resultOf(groupCall(copy, "delete_unpublished_group")), Json({{"ok", true}}));
  EXPECT_EQ(errorOf(groupCall(copy, "status")), "missing_group");

  // reconfigure with no indices adds only and welcomes; with no packages it removes only.
  const Json added = groupCall(
      alice, "reconfigure", {{"keyPackages", {keyPackage(bob)}}, {"indices", Json::array()}, {"trustedMembers", two}});
  ASSERT_EQ(errorOf(added), "") << added.dump();
  EXPECT_TRUE(resultOf(added).at("welcome").is_string());
  const Json merged = groupCall(alice, "merge", {{"trustedMembers", two}});
  ASSERT_EQ(errorOf(merged), "") << merged.dump();
  EXPECT_EQ(resultOf(merged).at("epoch"), 1);
  // The merge to epoch 1 is what makes the difference: the same call succeeded on the copy at
  // epoch 0.
  EXPECT_EQ(errorOf(groupCall(alice, "delete_unpublished_group")), "published_group");
  const Json removed = groupCall(
      alice, "reconfigure", {{"keyPackages", Json::array()}, {"indices", {1}}, {"trustedMembers", trusted({&alice})}});
  ASSERT_EQ(errorOf(removed), "") << removed.dump();
  EXPECT_TRUE(resultOf(removed).at("welcome").is_null());
  EXPECT_EQ(resultOf(removed).at("nextEpoch"), 2);
  // The roster after the merge must match the list the caller gives.
  EXPECT_EQ(errorOf(groupCall(alice, "merge", {{"trustedMembers", two}})), "untrusted_members");
  // The refused merge left the pending commit in place, so the same commit goes through once the
  // list names Alice alone.
  const Json alone = groupCall(alice, "merge", {{"trustedMembers", trusted({&alice})}});
  ASSERT_EQ(errorOf(alone), "");
  EXPECT_EQ(resultOf(alone).at("members").size(), 1u);
}

TEST_F(GroupOperations, Refusals) {
  // The longest group id accepted: 128 characters pass, and one more is refused as
  // `invalid_group`.
  const std::string id128(128, 'g');
  EXPECT_EQ(errorOf(run(alice, {{"op", "create_group"}, {"groupId", id128 + "g"}})), "invalid_group");
  const Json created = run(alice, {{"op", "create_group"}, {"groupId", id128}});
  ASSERT_EQ(errorOf(created), "");
  EXPECT_EQ(resultOf(created).at("epoch"), 0);
  EXPECT_EQ(resultOf(created).at("members"),
            Json::array({{{"identity", "alice:laptop"}, {"index", 0}, {"publicKey", alice.publicKey}}}));
  EXPECT_EQ(errorOf(run(alice, {{"op", "create_group"}, {"groupId", id128}})), "group_exists");
  // Unknown operations are reported only once the group has been found.
  EXPECT_EQ(errorOf(run(alice, {{"op", "Status"}, {"groupId", id128}})), "unsupported_operation");
  EXPECT_EQ(errorOf(run(alice, {{"op", "Status"}, {"groupId", "other"}})), "missing_group");
  // Leaving out `groupId` altogether makes the request malformed, which is reported differently
  // from an id that isn't found.
  EXPECT_EQ(errorOf(run(alice, {{"op", "Status"}})), "invalid_request");

  // Alice now holds two groups in one state, the one with the long id and `group-1`; the cases
  // below use the second.
  ASSERT_EQ(errorOf(groupCall(alice, "create_group")), "");
  const Json two = trusted({&alice, &bob});
  const std::string bobPackage = keyPackage(bob);
  // An empty `error` means the call must succeed, as in "encrypt largest".
  struct Case {
    const char* name;
    std::string op;
    Json fields;
    std::string error;
  };
  // Pairs Bob's identity with Carol's key, so that the identity matches and only the comparison of
  // keys can refuse his package.
  Json otherKey = trusted({&alice, &carol});
  otherKey[1]["identity"] = bob.identity;
  // Several cases sit right at a limit: 4294967296 is one more than 32 bits can hold, and a
  // plaintext of 49,152 bytes passes where 49,153 is too large. Omitting `indices` in a
  // reconfigure is an error, whereas an empty array is valid.
  const std::vector<Case> cases = {
      {"add without packages", "add", {{"keyPackages", Json::array()}, {"trustedMembers", two}}, "invalid_request"},
      {"package not base64", "add", {{"keyPackages", {"*"}}, {"trustedMembers", two}}, "invalid_encoding"},
      {"package of random bytes", "add", {{"keyPackages", {"AAECAwQF"}}, {"trustedMembers", two}}, "invalid_package"},
      {"package element not text", "add", {{"keyPackages", {5}}, {"trustedMembers", two}}, "invalid_request"},
      {"package of another key",
       "add",
       {{"keyPackages", {bobPackage}}, {"trustedMembers", otherKey}},
       "untrusted_members"},
      {"package of unlisted identity",
       "add",
       {{"keyPackages", {bobPackage}}, {"trustedMembers", trusted({&alice})}},
       "untrusted_members"},
      {"reconfigure without indices",
       "reconfigure",
       {{"keyPackages", {bobPackage}}, {"trustedMembers", two}},
       "invalid_request"},
      {"remove of nobody", "remove", {{"indices", Json::array()}}, "invalid_request"},
      {"remove index too large", "remove", {{"indices", {4294967296}}}, "invalid_request"},
      {"encrypt empty", "encrypt", {{"plaintext", ""}, {"messageId", "m"}}, "invalid_request"},
      {"encrypt too large",
       "encrypt",
       {{"plaintext", std::string(49'153, 'x')}, {"messageId", "m"}},
       "message_too_large"},
      {"encrypt largest", "encrypt", {{"plaintext", std::string(49'152, 'x')}, {"messageId", "m"}}, ""},
      {"receive garbage", "receive", {{"ciphertext", "AAECAwQF"}}, "invalid_message"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the cases independent, since a successful call replaces the
    // device's state.
    Device copy = alice;
    EXPECT_EQ(errorOf(groupCall(copy, c.op, c.fields)), c.error) << c.name;
  }
}

TEST_F(GroupOperations, JoinChecksGroupAndRoster) {
  ASSERT_EQ(errorOf(groupCall(alice, "create_group")), "");
  const Json two = trusted({&alice, &bob});
  // Alice never merges this commit; Bob can join from the Welcome regardless.
  const Json added = groupCall(alice, "add", {{"keyPackages", {keyPackage(bob)}}, {"trustedMembers", two}});
  ASSERT_EQ(errorOf(added), "");
  const Json welcome = resultOf(added).at("welcome");
  const Device before = bob;
  // Uses `run` because `groupCall` would overwrite the differing group id.
  EXPECT_EQ(errorOf(run(bob, {{"op", "join"}, {"groupId", "other"}, {"welcome", welcome}, {"trustedMembers", two}})),
            "wrong_group");
  EXPECT_EQ(errorOf(groupCall(bob, "join", {{"welcome", welcome}})), "untrusted_members");
  // The roster must match in both directions: this list lacks Alice, who is in the group, and the
  // next one names Carol, who isn't.
  EXPECT_EQ(errorOf(groupCall(bob, "join", {{"welcome", welcome}, {"trustedMembers", trusted({&bob})}})),
            "untrusted_members");
  EXPECT_EQ(
      errorOf(groupCall(bob, "join", {{"welcome", welcome}, {"trustedMembers", trusted({&alice, &bob, &carol})}})),
      "untrusted_members");
  EXPECT_EQ(bob.state, before.state);  // failures return no state
  EXPECT_EQ(errorOf(groupCall(bob, "status")), "missing_group");
  // A commit is a valid message of the wrong kind, so it is refused as a Welcome.
  EXPECT_EQ(errorOf(groupCall(bob, "join", {{"welcome", resultOf(added).at("commit")}, {"trustedMembers", two}})),
            "invalid_message");
  // The earlier refusals didn't use up Bob's key package: the same Welcome still lets him in.
  EXPECT_EQ(errorOf(groupCall(bob, "join", {{"welcome", welcome}, {"trustedMembers", two}})), "");
  EXPECT_EQ(errorOf(groupCall(bob, "join", {{"welcome", welcome}, {"trustedMembers", two}})), "group_exists");
}

// A roster member whose account has left is named by its device alone: it counts once, never in place
// of a member listed with a key, and never for a device the caller did not name.
TEST_F(GroupOperations, ADepartedDeviceCountsInARosterByItsIdentityAlone) {
  ASSERT_EQ(errorOf(groupCall(alice, "create_group")), "");
  const Json all = trusted({&alice, &bob, &carol});
  const Json added =
      groupCall(alice, "add", {{"keyPackages", {keyPackage(bob), keyPackage(carol)}}, {"trustedMembers", all}});
  ASSERT_EQ(errorOf(added), "");
  const Json welcome = resultOf(added).at("welcome");
  const Json two = trusted({&alice, &bob});
  // Bob is listed with Carol's key. The case using it also names "phone" as departed, showing that
  // this doesn't excuse a wrong key for a listed member.
  Json wrongKey = two;
  wrongKey[1]["publicKey"] = carol.publicKey;
  // Lists a fourth device that isn't in the group; naming Carol as departed doesn't make up for
  // its absence.
  Json withDave = two;
  withDave.push_back({{"identity", "dave:pad"}, {"publicKey", carol.publicKey}});
  // The group has three members. In "carol named", Alice and Bob match by identity and key and
  // "root" accounts for Carol, so the join succeeds. With "phone" instead, Carol remains
  // unaccounted for.
  struct Case {
    const char* name;
    Json trustedMembers;
    Json departed;
    const char* error;
  } cases[] = {
      {"carol unnamed", two, Json::array(), "untrusted_members"},
      {"another device named", two, Json::array({"phone"}), "untrusted_members"},
      {"named twice", two, Json::array({"root", "root"}), "untrusted_members"},
      {"not a list", two, Json("root"), "untrusted_members"},
      {"an empty name", two, Json::array({""}), "untrusted_members"},
      {"bob's key wrong", wrongKey, Json::array({"root", "phone"}), "untrusted_members"},
      {"a listed member absent", withDave, Json::array({"root"}), "untrusted_members"},
      {"carol named", two, Json::array({"root"}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case joins from the same state, in which Bob holds his key package but no group.
    Device joiner = bob;
    EXPECT_EQ(errorOf(run(joiner, {{"op", "join"},
                                   {"groupId", group},
                                   {"welcome", welcome},
                                   {"trustedMembers", c.trustedMembers},
                                   {"departedDevices", c.departed}})),
              c.error);
  }
  // A departed device is never added: a key package needs a key the caller vouches for.
  EXPECT_EQ(errorOf(groupCall(alice, "add",
                              {{"keyPackages", {keyPackage(carol)}},
                               {"trustedMembers", trusted({&alice})},
                               {"departedDevices", {"root"}}})),
            "untrusted_members");
}

TEST_F(GroupOperations, CallsOnTwoThreadsAreIndependent) {
  Json first;
  Json second;
  // Uses `call` directly, because `run` would have both threads writing to `alice.state`. Here
  // they only read it, and each writes its own reply.
  std::thread a([&] { first = call({{"op", "create_group"}, {"state", alice.state}, {"groupId", "a"}}); });
  std::thread b([&] { second = call({{"op", "create_group"}, {"state", alice.state}, {"groupId", "b"}}); });
  // Both joins come before the assertions: the replies may only be read once the threads are done,
  // and an early return with a thread still joinable would terminate the program.
  a.join();
  b.join();
  ASSERT_EQ(errorOf(first), "");
  ASSERT_EQ(errorOf(second), "");
  // Each returned state holds only the group its own call created, although both calls started
  // from the same state.
  EXPECT_EQ(errorOf(call({{"op", "status"}, {"state", stateOf(first)}, {"groupId", "a"}})), "");
  EXPECT_EQ(errorOf(call({{"op", "status"}, {"state", stateOf(first)}, {"groupId", "b"}})), "missing_group");
  EXPECT_EQ(errorOf(call({{"op", "status"}, {"state", stateOf(second)}, {"groupId", "a"}})), "missing_group");
}

}  // namespace
}  // namespace veko::e2ee::test
