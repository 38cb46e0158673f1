#include "e2ee/engine.h"

#include <openssl/err.h>

#include "e2ee/errors.h"
#include "e2ee/group_operations.h"
#include "e2ee/operations.h"
#include "e2ee/request.h"
#include "e2ee/state.h"

namespace veko::e2ee {

namespace {

Json executeRequest(const Json& request) {
  const std::string& op = readRequiredString(request, "op");
  if (op == "verify") return runVerify(request);

  CallContext call{request, {}};
  if (op == "initialize") {
    call.state = makeInitialState(request);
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

  Json output = Json::object();
  output["result"] = std::move(result);
  output["state"] = writeState(call.state);
  return output;
}

}  // namespace

std::string execute(std::string_view text) {
  Json reply = Json::object();
  try {
    Json output = executeRequest(parseRequest(text));
    reply["ok"] = true;
    reply["output"] = std::move(output);
  } catch (const EngineError& error) {
    reply = Json::object();
    reply["error"] = std::string(errorText(error.code));
    reply["ok"] = false;
  }
  // Failed provider calls leave entries on this thread's error queue; none may outlive the call.
  ERR_clear_error();
  return writeJson(reply);
}

}  // namespace veko::e2ee
