// Engine calls through the exported C boundary, as the application makes them, each beside its floor
// (crypto_floor.h): encrypt is one Ed25519 signature plus one AES-128-GCM seal, receive one
// verification plus one open, and join and add the signatures, verifications, key agreements, seals
// and hashes they need. Joining is measured both ways: accepting a valid Welcome, and refusing an
// outsider's Welcome of 32,767 signed leaves (x_accept_1000: the refusal's time over the valid
// 1,000-member join's, below 1 when refusing costs less than accepting).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/e2ee/crypto_floor.h"
#include "e2ee/base64.h"
#include "e2ee/mls/crypto.h"
#include "e2ee/mls/messages.h"
#include "e2ee/veko_e2ee.h"
#include "tests/e2ee/forged_welcome.h"

namespace {

using Json = nlohmann::json;

Json call(const Json& request) {
  char* reply = veko_e2ee_execute(request.dump().c_str());
  Json parsed = Json::parse(reply);
  veko_e2ee_free(reply);
  if (!parsed.at("ok").get<bool>()) throw std::runtime_error(parsed.dump());
  return parsed.at("output");
}

double perIteration(veko::bench::ThreadClock::time_point start, const benchmark::State& state) {
  const auto elapsed = std::chrono::duration<double, std::nano>(veko::bench::ThreadClock::now() - start).count();
  return state.iterations() > 0 ? elapsed / static_cast<double>(state.iterations()) : 0;
}

Json newState(const std::string& identity) { return call({{"op", "initialize"}, {"identity", identity}}).at("state"); }

// A group of `size` members made through the JSON call: alice creates it and adds everyone in one
// commit, bob joins from the Welcome. Built once per size and reused, since calls never change
// the records they are given.
struct BenchGroup {
  Json alice;
  Json bob;
  Json bobBeforeJoin;  // holds the key package the Welcome was made for
  Json trusted;
  std::string welcome;
  std::string ciphertext;  // 1 KiB from alice, for bob to receive
  std::string error;
};

const std::string kPlaintext(1024, 'x');

Json device(const std::string& identity, Json& trusted) {
  const Json out = call({{"op", "initialize"}, {"identity", identity}});
  trusted.push_back({{"identity", identity}, {"publicKey", out.at("result").at("publicKey")}});
  return out.at("state");
}

std::pair<Json, std::string> keyPackage(const Json& state) {
  const Json out = call({{"op", "key_package"}, {"state", state}});
  return {out.at("state"), out.at("result").at("keyPackage")};
}

const BenchGroup& benchGroup(int size) {
  static std::map<int, BenchGroup> groups;
  auto [it, fresh] = groups.try_emplace(size);
  BenchGroup& g = it->second;
  if (!fresh) return g;
  try {
    g.trusted = Json::array();
    g.alice = device("alice:bench", g.trusted);
    g.alice = call({{"op", "create_group"}, {"state", g.alice}, {"groupId", "bench"}}).at("state");
    Json packages = Json::array();
    Json bob = device("bob:bench", g.trusted);
    auto [bobState, bobPackage] = keyPackage(bob);
    g.bobBeforeJoin = bobState;
    packages.push_back(bobPackage);
    for (int i = 2; i < size; ++i) {
      const Json member = device("member:" + std::to_string(i), g.trusted);
      packages.push_back(keyPackage(member).second);
    }
    const Json added = call({{"op", "add"},
                             {"state", g.alice},
                             {"groupId", "bench"},
                             {"keyPackages", packages},
                             {"trustedMembers", g.trusted}});
    g.welcome = added.at("result").at("welcome");
    g.alice = call({{"op", "merge"}, {"state", added.at("state")}, {"groupId", "bench"}, {"trustedMembers", g.trusted}})
                  .at("state");
    g.bob = call({{"op", "join"},
                  {"state", g.bobBeforeJoin},
                  {"groupId", "bench"},
                  {"welcome", g.welcome},
                  {"trustedMembers", g.trusted}})
                .at("state");
    g.ciphertext = call({{"op", "encrypt"},
                         {"state", g.alice},
                         {"groupId", "bench"},
                         {"plaintext", kPlaintext},
                         {"messageId", "m"}})
                       .at("result")
                       .at("ciphertext");
  } catch (const std::exception& e) {
    g.error = e.what();
  }
  return g;
}

void reportStateSize(benchmark::State& state, const std::string& reply) {
  const Json parsed = Json::parse(reply);
  if (parsed.at("ok").get<bool>()) {
    state.counters["state_bytes"] = static_cast<double>(parsed.at("output").at("state").dump().size());
  }
}

std::string timedReply(const std::string& text) {
  char* reply = veko_e2ee_execute(text.c_str());
  std::string out(reply);
  veko_e2ee_free(reply);
  return out;
}

// The size of the Base64 message `field` of a reply's result, decoded.
std::size_t messageBytes(const Json& result, const char* field) {
  return veko::e2ee::base64Decode(result.at(field).get<std::string>())->size();
}

// The encrypted GroupInfo of a Welcome: what a joiner opens, hashes and verifies, about the size of
// the tree it carries.
std::size_t groupInfoBytes(const std::string& welcome) {
  const auto message = veko::mls::decode_mls_message(*veko::e2ee::base64Decode(welcome));
  return std::get<veko::mls::Welcome>(message.value).encrypted_group_info.size();
}

using RecipeOf = std::function<veko::bench::Recipe(const Json& result)>;

// Runs `request` and reports its floor, from the recipe `floorOf` makes out of the call's result.
// Returns the time per call.
double runGroupCall(benchmark::State& state, const std::string& request, const RecipeOf& floorOf) {
  std::string reply;
  const auto start = veko::bench::ThreadClock::now();
  for (auto _ : state) reply = timedReply(request);
  const double perCall = perIteration(start, state);
  const Json parsed = Json::parse(reply);
  if (!parsed.at("ok").get<bool>()) {
    state.SkipWithError(reply.c_str());
    return perCall;
  }
  reportStateSize(state, reply);
  veko::bench::Floor(floorOf(parsed.at("output").at("result"))).report(state, perCall);
  return perCall;
}

// A join into a group of `members`: the joiner's group secrets (one HPKE open), the GroupInfo opened,
// hashed once into the HPKE context, its signature and every leaf's verified, the tree hashed for its
// hash and its parent hashes, and the path keys above the joiner derived.
veko::bench::Recipe joinRecipe(std::size_t members, std::size_t groupInfo) {
  veko::bench::Recipe r;
  r.hpke_open(100).open(groupInfo).hash(groupInfo).verify(groupInfo).verify(200, static_cast<int>(members));
  r.hash(groupInfo, 2);
  r.x25519_keygens += veko::bench::pathLength(members);
  return r;
}

// A commit adding `added` members to a group of `members`: each key package's two signatures
// verified, a new leaf key and path keys, the path secret sealed to each old member but the committer,
// the commit, its new leaf and the GroupInfo signed, the commit sealed and hashed into the transcript,
// the tree hashed, and the Welcome: the GroupInfo sealed and hashed once, group secrets sealed to
// each joiner.
veko::bench::Recipe addRecipe(std::size_t members, std::size_t added, std::size_t commit, std::size_t groupInfo) {
  veko::bench::Recipe r;
  const int joiners = static_cast<int>(added);
  r.verify(250, 2 * joiners);
  r.x25519_keygens += 1 + veko::bench::pathLength(members + added);
  r.hpke_seal(100, static_cast<int>(members) - 1);
  r.sign(200).sign(commit).sign(groupInfo);
  r.seal(commit).hash(commit).hash(groupInfo);
  r.seal(groupInfo).hash(groupInfo).hpke_seal(100, joiners);
  return r;
}

void BM_Initialize(benchmark::State& state) {
  runGroupCall(state, R"({"op":"initialize","identity":"acct:dev"})", [](const Json&) {
    veko::bench::Recipe r;
    r.ed25519_keygens = 1;
    return r;
  });
}
BENCHMARK(BM_Initialize);

void BM_Sign1KiB(benchmark::State& state) {
  const Json device = newState("acct:dev");
  runGroupCall(state, Json({{"op", "sign"}, {"state", device}, {"payload", std::string(1368, 'A')}}).dump(),
               [](const Json&) { return veko::bench::Recipe().sign(1026); });
}
BENCHMARK(BM_Sign1KiB);

void BM_KeyPackage(benchmark::State& state) {
  const Json device = newState("acct:dev");
  // The leaf and the package signed, an init key and a leaf key made.
  runGroupCall(state, Json({{"op", "key_package"}, {"state", device}}).dump(), [](const Json&) {
    veko::bench::Recipe r;
    r.sign(200).sign(250).x25519_keygens = 2;
    return r;
  });
}
BENCHMARK(BM_KeyPackage);

void BM_Encrypt1KiB(benchmark::State& state) {
  const BenchGroup& g = benchGroup(static_cast<int>(state.range(0)));
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  runGroupCall(
      state,
      Json({{"op", "encrypt"}, {"state", g.alice}, {"groupId", "bench"}, {"plaintext", kPlaintext}, {"messageId", "m"}})
          .dump(),
      [](const Json&) { return veko::bench::Recipe().sign(1024).seal(1024); });
}
BENCHMARK(BM_Encrypt1KiB)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);

void BM_Receive1KiB(benchmark::State& state) {
  const BenchGroup& g = benchGroup(static_cast<int>(state.range(0)));
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  runGroupCall(
      state,
      Json(
          {{"op", "receive"}, {"state", g.bob}, {"groupId", "bench"}, {"ciphertext", g.ciphertext}, {"messageId", "m"}})
          .dump(),
      [](const Json&) { return veko::bench::Recipe().verify(1024).open(1024); });
}
BENCHMARK(BM_Receive1KiB)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);

// The record text of a reply, as the application keeps it for its next call: the last member of
// the output ("state" sorts after "result").
std::string stateTextOf(const std::string& reply) {
  const auto at = reply.rfind(",\"state\":");
  if (at == std::string::npos || reply.size() < at + 11) throw std::runtime_error(reply);
  return reply.substr(at + 9, reply.size() - at - 9 - 2);
}

std::string stringField(const std::string& reply, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const auto at = reply.find(key);
  if (at == std::string::npos) throw std::runtime_error(reply);
  const auto start = at + key.size();
  return reply.substr(start, reply.find('"', start) - start);
}

// A request whose members all sort before "state", with `stateText` added as its last member.
std::string withState(const Json& request, const std::string& stateText) {
  std::string text = request.dump();
  text.pop_back();
  return text + ",\"state\":" + stateText + "}";
}

// The application's way: each call is given the record the previous call returned, so the engine
// finds its decoded group from the last call. Only the engine calls are timed.
void BM_Encrypt1KiBChained(benchmark::State& state) {
  const BenchGroup& g = benchGroup(static_cast<int>(state.range(0)));
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const Json request = {{"op", "encrypt"}, {"groupId", "bench"}, {"plaintext", kPlaintext}, {"messageId", "m"}};
  std::string alice = g.alice.dump();
  std::string reply;
  double spent = 0;
  try {
    for (auto _ : state) {
      const std::string text = withState(request, alice);
      const auto start = veko::bench::ThreadClock::now();
      reply = timedReply(text);
      spent += std::chrono::duration<double, std::nano>(veko::bench::ThreadClock::now() - start).count();
      alice = stateTextOf(reply);
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const double perCall = state.iterations() > 0 ? spent / static_cast<double>(state.iterations()) : 0;
  state.counters["call_us"] = perCall / 1000.0;
  reportStateSize(state, reply);
  veko::bench::Floor(veko::bench::Recipe().sign(1024).seal(1024)).report(state, perCall);
}
BENCHMARK(BM_Encrypt1KiBChained)->Arg(2)->Arg(1000);

// Alice encrypts (not timed) and bob receives, each from the record of the previous call.
void BM_Receive1KiBChained(benchmark::State& state) {
  const BenchGroup& g = benchGroup(static_cast<int>(state.range(0)));
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const Json encrypt = {{"op", "encrypt"}, {"groupId", "bench"}, {"plaintext", kPlaintext}, {"messageId", "m"}};
  std::string alice = g.alice.dump();
  std::string bob = g.bob.dump();
  std::string reply;
  double spent = 0;
  try {
    for (auto _ : state) {
      const std::string sent = timedReply(withState(encrypt, alice));
      alice = stateTextOf(sent);
      const std::string text = withState({{"op", "receive"},
                                          {"groupId", "bench"},
                                          {"ciphertext", stringField(sent, "ciphertext")},
                                          {"messageId", "m"}},
                                         bob);
      const auto start = veko::bench::ThreadClock::now();
      reply = timedReply(text);
      spent += std::chrono::duration<double, std::nano>(veko::bench::ThreadClock::now() - start).count();
      bob = stateTextOf(reply);
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const double perCall = state.iterations() > 0 ? spent / static_cast<double>(state.iterations()) : 0;
  state.counters["call_us"] = perCall / 1000.0;
  reportStateSize(state, reply);
  veko::bench::Floor(veko::bench::Recipe().verify(1024).open(1024)).report(state, perCall);
}
BENCHMARK(BM_Receive1KiBChained)->Arg(2)->Arg(1000);

// Time per accepted join, by group size, for the refusal below to be compared with.
std::map<int, double> joinNanoseconds;

void BM_Join(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const BenchGroup& g = benchGroup(size);
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  const std::size_t groupInfo = groupInfoBytes(g.welcome);
  joinNanoseconds[size] =
      runGroupCall(state,
                   Json({{"op", "join"},
                         {"state", g.bobBeforeJoin},
                         {"groupId", "bench"},
                         {"welcome", g.welcome},
                         {"trustedMembers", g.trusted}})
                       .dump(),
                   [&](const Json&) { return joinRecipe(static_cast<std::size_t>(size), groupInfo); });
}
BENCHMARK(BM_Join)->Arg(2)->Arg(10)->Arg(100)->Arg(1000);

// A Welcome from someone outside the device's group: any holder of one of its key packages can
// invent a group of `leaves` members, each leaf signed with a key of its own. The device trusts
// only the two members of its real group.
struct OutsiderWelcome {
  std::string request;
  std::string error;
  std::size_t groupInfo = 0;
};

const OutsiderWelcome& outsiderWelcome(int leaves) {
  static std::map<int, OutsiderWelcome> made;
  auto [it, fresh] = made.try_emplace(leaves);
  OutsiderWelcome& w = it->second;
  if (!fresh) return w;
  try {
    namespace forge = veko::mls::forge;
    Json trusted = Json::array();
    const Json victim = device("victim:bench", trusted);
    device("friend:bench", trusted);
    const auto [victimState, published] = keyPackage(victim);
    const auto package = forge::decode_key_package(*veko::e2ee::base64Decode(published));
    const forge::Member forger = forge::member("forger:0");
    std::vector<forge::Member> crowd;
    crowd.reserve(static_cast<std::size_t>(leaves));
    std::vector<const forge::Member*> others;
    for (int i = 2; i < leaves; ++i) {
      crowd.push_back(forge::member("crowd:" + std::to_string(i)));
      others.push_back(&crowd.back());
    }
    const auto groupId = veko::mls::bytes_of("outsider");
    const auto tree = forge::tree(forger, package.leaf_node, others, groupId);
    const auto welcome = forge::welcome(package, groupId, tree.to_nodes(), 0, forger.signer);
    w.groupInfo = groupInfoBytes(veko::e2ee::base64Encode(welcome));
    w.request = Json({{"op", "join"},
                      {"state", victimState},
                      {"groupId", "outsider"},
                      {"welcome", veko::e2ee::base64Encode(welcome)},
                      {"trustedMembers", trusted}})
                    .dump();
  } catch (const std::exception& e) {
    w.error = e.what();
  }
  return w;
}

void BM_JoinRefusesOutsider(benchmark::State& state) {
  const OutsiderWelcome& w = outsiderWelcome(static_cast<int>(state.range(0)));
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  std::string reply;
  const auto start = veko::bench::ThreadClock::now();
  for (auto _ : state) reply = timedReply(w.request);
  const double refusal = perIteration(start, state);
  if (Json::parse(reply).value("error", "") != "untrusted_members") return state.SkipWithError(reply.c_str());
  state.counters["request_bytes"] = static_cast<double>(w.request.size());
  if (joinNanoseconds.count(1000) && joinNanoseconds[1000] > 0) {
    state.counters["x_accept_1000"] = refusal / joinNanoseconds[1000];
  }
  // The least that shows the roster: the group secrets and the GroupInfo opened.
  veko::bench::Recipe r;
  r.hpke_open(100).open(w.groupInfo).hash(w.groupInfo);
  veko::bench::Floor(r).report(state, refusal);
}
BENCHMARK(BM_JoinRefusesOutsider)->Arg(32767);

// Adding `count` new members to a 2-member group in one commit.
void BM_Add(benchmark::State& state) {
  const BenchGroup& g = benchGroup(2);
  if (!g.error.empty()) return state.SkipWithError(g.error.c_str());
  Json trusted = g.trusted;
  Json packages = Json::array();
  try {
    for (int i = 0; i < state.range(0); ++i) {
      const Json member = device("new:" + std::to_string(i), trusted);
      packages.push_back(keyPackage(member).second);
    }
  } catch (const std::exception& e) {
    return state.SkipWithError(e.what());
  }
  const auto added = static_cast<std::size_t>(state.range(0));
  runGroupCall(state,
               Json({{"op", "add"},
                     {"state", g.alice},
                     {"groupId", "bench"},
                     {"keyPackages", packages},
                     {"trustedMembers", trusted}})
                   .dump(),
               [&](const Json& result) {
                 return addRecipe(2, added, messageBytes(result, "commit"), groupInfoBytes(result.at("welcome")));
               });
}
BENCHMARK(BM_Add)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
