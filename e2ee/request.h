#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace veko::e2ee {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxRequestBytes = 67'108'864;
inline constexpr std::size_t kMaxStringBytes = 8'388'608;
inline constexpr std::size_t kMaxGroupIdBytes = 128;
inline constexpr std::size_t kMaxKeyPackages = 50'000;
// Objects and arrays may nest this deep and no deeper.
inline constexpr std::size_t kMaxNesting = 127;

// Measures, checks and parses one request text (InvalidRequest on any failure). A key repeated
// within one object keeps its last value.
Json parseRequest(std::string_view text);

// Compact text with object members in ascending byte order of their keys (std::map<std::string>
// compares as unsigned bytes) and control characters escaped.
std::string writeJson(const Json& value);

// The readers shared by the operations; each fails with the code the request frame assigns.
const std::string& readRequiredString(const Json& request, const char* key);
// A required string that must also be canonical Base64 (InvalidEncoding otherwise).
std::vector<std::uint8_t> readRequiredBase64(const Json& request, const char* key);
const std::string& readGroupId(const Json& request);
const Json& readKeyPackages(const Json& request, bool allowEmpty);
std::vector<std::uint32_t> readLeafIndices(const Json& array);

using TrustedMembers = std::map<std::string, std::string>;  // identity -> Base64 public key
TrustedMembers readTrustedMembers(const Json& request);
// Devices (the part of an identity after its last ':') whose accounts have left: the caller has no key
// to compare for them, so a roster member of such a device counts by its identity alone.
std::set<std::string> readDepartedDevices(const Json& request);
bool isAllowedCommitter(const Json& request, std::string_view identity);

}  // namespace veko::e2ee
