#include "e2ee/group_operations.h"

#include "e2ee/errors.h"
#include "e2ee/storage_keys.h"

namespace veko::e2ee {

namespace {

Bytes groupKey(const std::string& groupId) { return storageKey("group", groupId); }

}  // namespace

Json runCreateGroup(CallContext& call) {
  const std::string& groupId = readGroupId(call.request);
  if (call.state.storage.find(groupKey(groupId)) != nullptr) fail(Error::GroupExists);
  fail(Error::CryptoFailed);
}

Json runJoin(CallContext& call) {
  const std::string& groupId = readGroupId(call.request);
  if (call.state.storage.find(groupKey(groupId)) != nullptr) fail(Error::GroupExists);
  fail(Error::AuthenticationFailed);
}

Json runOnExistingGroup(CallContext& call, const std::string& op) {
  const std::string& groupId = readGroupId(call.request);
  if (call.state.storage.find(groupKey(groupId)) == nullptr) fail(Error::MissingGroup);
  (void)op;
  fail(Error::UnsupportedOperation);
}

}  // namespace veko::e2ee
