// Group operations at 1, 10, 100 and 1000 added members, each with the size of the saved state.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "e2ee/mls/group.h"
#include "e2ee/mls/tree_validation.h"

using namespace veko::mls;

namespace {

struct Member {
  KeyPair signer = ed25519_generate();
  KeyPackageBundle bundle;
};

std::vector<Member> make_members(int n, uint64_t now) {
  std::vector<Member> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out[static_cast<size_t>(i)].bundle =
        make_key_package(Credential::basic(bytes_of("user:" + std::to_string(i))), out[static_cast<size_t>(i)].signer, now);
  return out;
}

std::vector<KeyPackage> packages(const std::vector<Member>& members) {
  std::vector<KeyPackage> out;
  for (const auto& m : members) out.push_back(m.bundle.key_package);
  return out;
}

// A creator, and a group it made by adding `n` members in one commit.
struct Scene {
  uint64_t now = unix_now();
  KeyPair creator_signer = ed25519_generate();
  std::vector<Member> members;
  Group creator;
  CommitOutput add;

  explicit Scene(int n) : members(make_members(n, now)) {
    creator = Group::create(bytes_of("bench-group"), Credential::basic(bytes_of("creator:0")), creator_signer, now);
    add = creator.commit(packages(members), {}, true, now);
    creator.merge_pending();
  }
  Group join_first() const {
    return Group::join(std::get<Welcome>(add.welcome->value), members[0].bundle, members[0].signer, std::nullopt, {}, now);
  }
};

void BM_CreateAndAdd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const uint64_t now = unix_now();
  const auto members = make_members(n, now);
  const auto kps = packages(members);
  const KeyPair signer = ed25519_generate();
  size_t state_size = 0, commit_size = 0, welcome_size = 0;
  for (auto _ : state) {
    Group g = Group::create(bytes_of("bench-group"), Credential::basic(bytes_of("creator:0")), signer, now);
    CommitOutput out = g.commit(kps, {}, true, now);
    g.merge_pending();
    state_size = g.serialize().size();
    commit_size = encode_mls_message(out.commit).size();
    welcome_size = encode_mls_message(*out.welcome).size();
  }
  state.counters["state_bytes"] = static_cast<double>(state_size);
  state.counters["commit_bytes"] = static_cast<double>(commit_size);
  state.counters["welcome_bytes"] = static_cast<double>(welcome_size);
}

// An existing member (added earlier) processes a commit that adds `n` more.
void BM_ProcessAddCommit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scene scene(1);
  const Bytes saved = scene.join_first().serialize();
  const auto more = make_members(n, scene.now);
  CommitOutput out = scene.creator.commit(packages(more), {}, true, scene.now);
  const MlsMessage commit = decode_mls_message(encode_mls_message(out.commit));
  size_t state_size = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Group member = Group::deserialize(saved);
    state.ResumeTiming();
    auto received = member.receive(commit, scene.now);
    member.merge(*received.commit);
    state_size = member.serialize().size();
  }
  state.counters["state_bytes"] = static_cast<double>(state_size);
}

void BM_JoinByWelcome(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  size_t state_size = 0;
  for (auto _ : state) {
    Group g = scene.join_first();
    state_size = g.serialize().size();
  }
  state.counters["state_bytes"] = static_cast<double>(state_size);
}

// Encrypt 1 KiB at the creator and decrypt it at a member, in a group of n + 1.
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  Group member = scene.join_first();
  const Bytes plaintext(1024, 0x61);
  const Bytes id = bytes_of("message-id");
  for (auto _ : state) {
    const Bytes wire = encode_mls_message(scene.creator.encrypt_application(plaintext, id));
    auto received = member.receive(decode_mls_message(wire), scene.now);
    benchmark::DoNotOptimize(received.application_data.data());
  }
  state.counters["state_bytes"] = static_cast<double>(member.serialize().size());
}

}  // namespace

BENCHMARK(BM_CreateAndAdd)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessAddCommit)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinByWelcome)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptDecrypt1KiB)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
