// Group operations at 1, 10, 100 and 1000 added members, each with the size of the saved state and
// beside its floor (crypto_floor.h): the primitive calls the operation needs, on bare libcrypto.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/e2ee/crypto_floor.h"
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
    out[static_cast<size_t>(i)].bundle = make_key_package(Credential::basic(bytes_of("user:" + std::to_string(i))),
                                                          out[static_cast<size_t>(i)].signer, now);
  return out;
}

std::vector<KeyPackage> packages(const std::vector<Member>& members) {
  std::vector<KeyPackage> out;
  for (const auto& m : members) out.push_back(m.bundle.key_package);
  return out;
}

using veko::bench::Floor;
using veko::bench::pathLength;
using veko::bench::Recipe;

double seconds_to_ns(veko::bench::ThreadClock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

size_t group_info_bytes(const MlsMessage& welcome) {
  return std::get<Welcome>(welcome.value).encrypted_group_info.size();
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
    return Group::join(std::get<Welcome>(add.welcome->value), members[0].bundle, members[0].signer, std::nullopt, {},
                       now);
  }
};

void BM_CreateAndAdd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const uint64_t now = unix_now();
  const auto members = make_members(n, now);
  const auto kps = packages(members);
  const KeyPair signer = ed25519_generate();
  Group g;
  CommitOutput out;
  veko::bench::ThreadClock::duration spent{};
  for (auto _ : state) {
    const auto start = veko::bench::ThreadClock::now();
    g = Group::create(bytes_of("bench-group"), Credential::basic(bytes_of("creator:0")), signer, now);
    out = g.commit(kps, {}, true, now);
    g.merge_pending();
    spent += veko::bench::ThreadClock::now() - start;
  }
  const size_t commit_size = encode_mls_message(out.commit).size();
  const size_t group_info = group_info_bytes(*out.welcome);
  state.counters["state_bytes"] = static_cast<double>(g.serialize().size());
  state.counters["commit_bytes"] = static_cast<double>(commit_size);
  state.counters["welcome_bytes"] = static_cast<double>(encode_mls_message(*out.welcome).size());
  // The creator's leaf key and signature; each package's two signatures verified; a new leaf key and
  // the path keys above it (the joiners are left off the path, so nothing is sealed to them there); the
  // leaf, the commit and the GroupInfo signed; the commit sealed and hashed; the tree hashed; the
  // Welcome's GroupInfo sealed and hashed once; group secrets sealed to each joiner.
  Recipe r;
  r.x25519_keygens = 2 + pathLength(static_cast<size_t>(n) + 1);
  r.sign(200).verify(250, 2 * n).sign(200).sign(commit_size).sign(group_info);
  r.seal(commit_size).hash(commit_size).hash(group_info);
  r.seal(group_info).hash(group_info).hpke_seal(100, n);
  Floor(r).report(state, seconds_to_ns(spent) / static_cast<double>(state.iterations()));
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
  veko::bench::ThreadClock::duration spent{};
  for (auto _ : state) {
    state.PauseTiming();
    Group member = Group::deserialize(saved);
    state.ResumeTiming();
    const auto start = veko::bench::ThreadClock::now();
    auto received = member.receive(commit, scene.now);
    member.merge(*received.commit);
    spent += veko::bench::ThreadClock::now() - start;
    state_size = member.serialize().size();
  }
  state.counters["state_bytes"] = static_cast<double>(state_size);
  // The commit opened, its signature, its new leaf's and each added package's two verified, the path
  // secret opened (one HPKE open) and the path keys above the member derived, the tree and the
  // commit hashed.
  const size_t commit_size = encode_mls_message(out.commit).size();
  const size_t tree_size = group_info_bytes(*out.welcome);
  Recipe r;
  r.open(commit_size).verify(commit_size).verify(200).verify(250, 2 * n).hpke_open(100);
  r.x25519_keygens = pathLength(static_cast<size_t>(n) + 2);
  r.hash(tree_size).hash(commit_size);
  Floor(r).report(state, seconds_to_ns(spent) / static_cast<double>(state.iterations()));
}

void BM_JoinByWelcome(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Scene scene(n);
  size_t state_size = 0;
  veko::bench::ThreadClock::duration spent{};
  for (auto _ : state) {
    const auto start = veko::bench::ThreadClock::now();
    Group g = scene.join_first();
    spent += veko::bench::ThreadClock::now() - start;
    state_size = g.serialize().size();
  }
  state.counters["state_bytes"] = static_cast<double>(state_size);
  // The group secrets (one HPKE open), the GroupInfo opened and hashed once into the HPKE context, its
  // signature and each of the n + 1 leaves' verified, the tree hashed for its hash and its parent
  // hashes, and the path keys above the joiner derived.
  const size_t group_info = group_info_bytes(*scene.add.welcome);
  Recipe r;
  r.hpke_open(100).open(group_info).hash(group_info).verify(group_info).verify(200, n + 1).hash(group_info, 2);
  r.x25519_keygens = pathLength(static_cast<size_t>(n) + 1);
  Floor(r).report(state, seconds_to_ns(spent) / static_cast<double>(state.iterations()));
}

// Encrypt 1 KiB at the creator and decrypt it at a member, in a group of n + 1.
void BM_EncryptDecrypt1KiB(benchmark::State& state) {
  Scene scene(static_cast<int>(state.range(0)));
  Group member = scene.join_first();
  const Bytes plaintext(1024, 0x61);
  const Bytes id = bytes_of("message-id");
  const auto start = veko::bench::ThreadClock::now();
  for (auto _ : state) {
    const Bytes wire = encode_mls_message(scene.creator.encrypt_application(plaintext, id));
    auto received = member.receive(decode_mls_message(wire), scene.now);
    benchmark::DoNotOptimize(received.application_data.data());
  }
  const double per_iteration =
      seconds_to_ns(veko::bench::ThreadClock::now() - start) / static_cast<double>(state.iterations());
  state.counters["state_bytes"] = static_cast<double>(member.serialize().size());
  Floor(Recipe().sign(1024).seal(1024).verify(1024).open(1024)).report(state, per_iteration);
}

}  // namespace

BENCHMARK(BM_CreateAndAdd)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessAddCommit)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JoinByWelcome)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptDecrypt1KiB)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
