#include "e2ee/request.h"

#include "e2ee/base64.h"
#include "e2ee/errors.h"
#include "e2ee/utf8.h"

namespace veko::e2ee {

namespace {

// The standard DOM builder, refusing to open a container beyond the nesting bound. Counting here
// rather than after parsing keeps a deeply nested request from costing more than the bound.
class BoundedDomBuilder {
 public:
  explicit BoundedDomBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  bool enter() { return ++depth_ <= kMaxNesting; }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

Json parseRequest(std::string_view text) {
  if (text.size() > kMaxRequestBytes || !isValidUtf8(text)) fail(Error::InvalidRequest);
  Json root;
  BoundedDomBuilder builder(root);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) fail(Error::InvalidRequest);
  return root;
}

std::string writeJson(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

const std::string& readRequiredString(const Json& request, const char* key) {
  if (!request.is_object()) fail(Error::InvalidRequest);
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) fail(Error::InvalidRequest);
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxStringBytes) fail(Error::InvalidRequest);
  return text;
}

std::vector<std::uint8_t> readRequiredBase64(const Json& request, const char* key) {
  auto bytes = base64Decode(readRequiredString(request, key));
  if (!bytes) fail(Error::InvalidEncoding);
  return std::move(*bytes);
}

const std::string& readGroupId(const Json& request) {
  const auto& id = readRequiredString(request, "groupId");
  if (id.size() > kMaxGroupIdBytes) fail(Error::InvalidGroup);
  return id;
}

const Json& readKeyPackages(const Json& request, bool allowEmpty) {
  const auto it = request.find("keyPackages");
  if (it == request.end() || !it->is_array() || it->size() > kMaxKeyPackages) fail(Error::InvalidRequest);
  if (!allowEmpty && it->empty()) fail(Error::InvalidRequest);
  return *it;
}

std::vector<std::uint32_t> readLeafIndices(const Json& array) {
  std::vector<std::uint32_t> indices;
  indices.reserve(array.size());
  for (const auto& element : array) {
    // Only a number written as a plain non-negative integer parses as unsigned; a minus sign,
    // fraction or exponent gives another number type.
    if (!element.is_number_unsigned()) fail(Error::InvalidRequest);
    const auto value = element.get<Json::number_unsigned_t>();
    if (value > 0xFFFF'FFFFull) fail(Error::InvalidRequest);
    indices.push_back(static_cast<std::uint32_t>(value));
  }
  return indices;
}

TrustedMembers readTrustedMembers(const Json& request) {
  const auto it = request.find("trustedMembers");
  if (it == request.end() || !it->is_array()) fail(Error::UntrustedMembers);
  TrustedMembers members;
  for (const auto& element : *it) {
    if (!element.is_object()) fail(Error::UntrustedMembers);
    const auto identity = element.find("identity");
    const auto key = element.find("publicKey");
    if (identity == element.end() || key == element.end() || !identity->is_string() || !key->is_string()) {
      fail(Error::UntrustedMembers);
    }
    // One identity with two entries is ambiguous even when both carry the same key.
    if (!members.emplace(identity->get<std::string>(), key->get<std::string>()).second) {
      fail(Error::UntrustedMembers);
    }
  }
  return members;
}

std::set<std::string> readDepartedDevices(const Json& request) {
  std::set<std::string> devices;
  const auto it = request.find("departedDevices");
  if (it == request.end()) return devices;
  if (!it->is_array()) fail(Error::UntrustedMembers);
  for (const auto& element : *it) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) fail(Error::UntrustedMembers);
    if (!devices.insert(element.get<std::string>()).second) fail(Error::UntrustedMembers);
  }
  return devices;
}

bool isAllowedCommitter(const Json& request, std::string_view identity) {
  const auto it = request.find("allowedCommitSenders");
  if (it == request.end() || !it->is_array()) return false;
  for (const auto& element : *it) {
    if (element.is_string() && element.get_ref<const std::string&>() == identity) return true;
  }
  return false;
}

}  // namespace veko::e2ee
