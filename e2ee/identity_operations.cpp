// Operations on the device's own identity and keys, and the stateless signature check.
#include "e2ee/errors.h"
#include "e2ee/key_packages.h"
#include "e2ee/operations.h"
#include "e2ee/storage_keys.h"

namespace veko::e2ee {

namespace {

constexpr std::size_t kMaxIdentityBytes = 200;

}  // namespace

Json runVerify(const Json& request) {
  bool p256 = false;
  const auto algorithm = request.find("algorithm");
  // A value of another type is treated as absent: callers that predate the field send nothing.
  if (algorithm != request.end() && algorithm->is_string()) {
    const auto& name = algorithm->get_ref<const std::string&>();
    if (name == "p256") {
      p256 = true;
    } else if (name != "ed25519") {
      fail(Error::UnsupportedAlgorithm);
    }
  }
  const Bytes payload = readRequiredBase64(request, "payload");
  const Bytes publicKey = readRequiredBase64(request, "publicKey");
  const Bytes signature = readRequiredBase64(request, "signature");
  const bool valid = p256 ? verifyP256(publicKey, signature, payload) : verifyEd25519(publicKey, signature, payload);
  Json result = Json::object();
  result["valid"] = valid;
  return result;
}

EngineState makeInitialState(const Json& request) {
  const std::string& identity = readRequiredString(request, "identity");
  if (identity.size() > kMaxIdentityBytes || identity.find(':') == std::string::npos) fail(Error::InvalidIdentity);
  auto pair = generateEd25519();
  if (!pair) fail(Error::CryptoFailed);
  EngineState state;
  state.identity = identity;
  state.signer.scheme = SignatureScheme::Ed25519;
  state.signer.privateKey = std::move(pair->seed);
  state.signer.publicKey = std::move(pair->publicKey);
  return state;
}

void storeSigner(EngineState& state) {
  Bytes key = signerStorageKey(state.signer.publicKey);
  Bytes entry = encodeSignerEntry(state.signer);
  // Every call stores the signer; when the record already holds exactly this entry, writing it again
  // would change nothing but mark the record for encoding anew.
  if (const Bytes* stored = state.storage.find(key); stored != nullptr && *stored == entry) {
    mls::wipe(entry);
    return;
  }
  state.storage.write(std::move(key), std::move(entry));
}

Json runIdentity(CallContext& call) {
  Json result = Json::object();
  result["identity"] = call.state.identity;
  result["protocol"] = kProtocolText;
  result["publicKey"] = base64Encode(call.state.signer.publicKey);
  return result;
}

Json runSign(CallContext& call) {
  const Bytes payload = readRequiredBase64(call.request, "payload");
  const auto& signer = call.state.signer;
  auto signature = signWithScheme(signer.scheme, signer.privateKey, signer.publicKey, payload.data(), payload.size());
  if (!signature) fail(Error::CryptoFailed);
  Json result = Json::object();
  result["signature"] = base64Encode(*signature);
  return result;
}

Json runKeyPackage(CallContext& call) {
  Json result = Json::object();
  result["keyPackage"] = base64Encode(buildKeyPackage(call.state));
  return result;
}

}  // namespace veko::e2ee
