#include "e2ee/engine.h"

#include <cstring>
#include <initializer_list>

#include <openssl/err.h>
#include "e2ee/mls/bytes.h"

#include "e2ee/errors.h"
#include "e2ee/group_operations.h"
#include "e2ee/operations.h"
#include "e2ee/request.h"
#include "e2ee/state.h"
#include "e2ee/state_cache.h"

namespace veko::e2ee {

namespace {

// A successful call: its result and, for every operation but verify, the state it leaves.
struct CallOutcome {
  Json result;
  std::optional<EngineState> state;
};

// `known` is the request's state already decoded (from the cache), or null to read it from the
// request. It is moved from only when the operation needs a state.
CallOutcome executeRequest(const Json& request, EngineState* known) {
  const std::string& op = readRequiredString(request, "op");
  if (op == "verify") return {runVerify(request), std::nullopt};

  CallContext call{request, {}};
  if (op == "initialize") {
    call.state = makeInitialState(request);
  } else if (known != nullptr) {
    call.state = std::move(*known);
  } else {
    const auto state = request.find("state");
    if (state == request.end()) fail(Error::MissingState);
    call.state = readState(*state);
  }
  storeSigner(call.state);

  Json result;
  if (op == "identity" || op == "initialize") {
    result = runIdentity(call);
  } else if (op == "sign") {
    result = runSign(call);
  } else if (op == "key_package") {
    result = runKeyPackage(call);
  } else if (op == "create_group") {
    result = runCreateGroup(call);
  } else if (op == "join") {
    result = runJoin(call);
  } else {
    // Unknown names are reported only once the named group has been found, as callers rely on
    // the group errors coming first.
    result = runOnExistingGroup(call, op);
  }
  return {std::move(result), std::move(call.state)};
}

void wipeText(std::string& text) {
  if (!text.empty()) mls::secure_zero(text.data(), text.size());
}

// The request with its state's value replaced by null, when that value is a state text the cache
// holds; the cached state comes with it.
struct KnownState {
  Json request;
  CachedState cached;
};

std::optional<KnownState> withKnownState(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return std::nullopt;
  const auto span = findStateMember(text);
  if (!span) return std::nullopt;
  auto cached = StateCache::instance().take(text.substr(span->begin, span->end - span->begin));
  if (!cached) return std::nullopt;
  // The state's text is one this engine wrote, so it is valid UTF-8 and valid JSON of fixed depth;
  // the rest of the request gets the usual checks. Swapping one complete value for another leaves
  // the request valid or invalid as it was.
  // The rest of the request may hold secrets of its own (a plaintext to encrypt),
  // so its copy is wiped however the parse ends.
  std::string rest;
  struct WipeRest {
    std::string& text;
    ~WipeRest() { wipeText(text); }
  } wipeRest{rest};
  rest.reserve(text.size() - (span->end - span->begin) + 4);
  rest.append(text.substr(0, span->begin));
  rest.append("null");
  rest.append(text.substr(span->end));
  try {
    return KnownState{parseRequest(rest), std::move(*cached)};
  } catch (const EngineError&) {
    StateCache::instance().put(std::move(*cached));
    return std::nullopt;
  }
}

// Writes `pieces` one after another into the caller's buffer.
void writeReply(std::initializer_list<std::string_view> pieces, const std::function<char*(std::size_t)>& allocate) {
  std::size_t size = 0;
  for (const auto piece : pieces) size += piece.size();
  char* out = allocate(size);
  if (out == nullptr) return;
  for (const auto piece : pieces) {
    std::memcpy(out, piece.data(), piece.size());
    out += piece.size();
  }
}

}  // namespace

void executeInto(std::string_view text, const std::function<char*(std::size_t)>& allocate) {
  std::string reply;
  try {
    CallOutcome outcome;
    RecordEncodings encodings;
    if (auto known = withKnownState(text)) {
      outcome = executeRequest(known->request, &known->cached.state);
      if (outcome.state) {
        encodings = std::move(known->cached.encodings);
      } else {
        StateCache::instance().put(std::move(known->cached));  // verify: the state was not used
      }
    } else {
      outcome = executeRequest(parseRequest(text), nullptr);
    }
    if (!outcome.state) {
      Json envelope = Json::object();
      envelope["ok"] = true;
      envelope["output"] = std::move(outcome.result);
      reply = writeJson(envelope);
    } else {
      // Written as writeJson would write {"ok":true,"output":{"result":…,"state":…}}, without
      // building the state as a JSON value or as a text of its own first.
      updateEncodings(*outcome.state, encodings);
      CachedState next;
      {
        const StateText state(*outcome.state, encodings);
        std::string result = writeJson(outcome.result);
        ERR_clear_error();
        constexpr std::string_view kHead = R"({"ok":true,"output":{"result":)";
        constexpr std::string_view kState = R"(,"state":)";
        constexpr std::string_view kEnd = "}}";
        char* out = allocate(kHead.size() + result.size() + kState.size() + state.size() + kEnd.size());
        if (out != nullptr) {
          char* at = out;
          for (const std::string_view piece : {kHead, std::string_view(result), kState}) {
            std::memcpy(at, piece.data(), piece.size());
            at += piece.size();
          }
          state.copyTo(at);
          std::memcpy(at + state.size(), kEnd.data(), kEnd.size());
          next.digest = textDigest(std::string_view(at, state.size()));
          next.size = state.size();
        }
        wipeText(result);
        if (out == nullptr) return;  // no reply: nothing for a later request to name
      }
      next.state = std::move(*outcome.state);
      next.encodings = std::move(encodings);
      StateCache::instance().put(std::move(next));
      return;
    }
  } catch (const EngineError& error) {
    Json failure = Json::object();
    failure["error"] = std::string(errorText(error.code));
    failure["ok"] = false;
    reply = writeJson(failure);
  }
  // Failed provider calls leave entries on this thread's error queue; none may outlive the call.
  ERR_clear_error();
  writeReply({reply}, allocate);
  wipeText(reply);
}

std::string execute(std::string_view text) {
  std::string reply;
  executeInto(text, [&](std::size_t size) {
    reply.resize(size);
    return reply.data();
  });
  return reply;
}

}  // namespace veko::e2ee
