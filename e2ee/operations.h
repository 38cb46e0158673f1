#pragma once
#include <string>

#include "e2ee/request.h"
#include "e2ee/state.h"

namespace veko::e2ee {

// What one call works on: the request and the state loaded from it (or made by initialize).
struct CallContext {
  const Json& request;
  EngineState state;
};

inline constexpr const char* kProtocolText = "mls-1";

// Stateless; its result object is the whole output.
Json runVerify(const Json& request);

// Makes the new record for initialize (identity checks, new key pair).
EngineState makeInitialState(const Json& request);

// Puts the signer into the protocol storage, where the protocol layer expects to find it.
void storeSigner(EngineState& state);

Json runIdentity(CallContext& call);
Json runSign(CallContext& call);
Json runKeyPackage(CallContext& call);

}  // namespace veko::e2ee
