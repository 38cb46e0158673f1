#pragma once
#include <string>

#include "e2ee/operations.h"

namespace veko::e2ee {

Json runCreateGroup(CallContext& call);
Json runJoin(CallContext& call);
// Loads the group named by groupId, then runs `op` on it; an unknown op fails only after that.
Json runOnExistingGroup(CallContext& call, const std::string& op);

}  // namespace veko::e2ee
