/*
 * Holds the engine's state in memory and converts it to and from JSON. The storage maps byte keys
 * to byte values and keeps decoded groups beside them, so that a group can be changed in place and
 * then written back with writeGroup. For a changed key it notes how many leading bytes stayed the
 * same. Values are wiped before they are replaced or dropped, since they may hold secrets. The
 * bytes in the entries are what writeState saves, so a changed group must be written back before
 * that.
 */
#include "e2ee/state.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "e2ee/errors.h"
#include "e2ee/mls/bytes.h"

namespace veko::e2ee {

// Returns a copy, which later writes do not touch and this storage does not wipe. find avoids the
// copy, but its pointer must not be used after the key is written or removed.
std::optional<Bytes> ProtocolStorage::read(const Bytes& key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

const Bytes* ProtocolStorage::find(const Bytes& key) const {
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Signer::~Signer() { mls::wipe(privateKey); }

void ProtocolStorage::wipeValues() noexcept {
  for (auto& entry : entries_) mls::wipe(entry.second);
}

ProtocolStorage::~ProtocolStorage() { wipeValues(); }

ProtocolStorage& ProtocolStorage::operator=(ProtocolStorage&& other) noexcept {
  // Without this test a self-move would wipe the very values it should keep.
  if (this != &other) {
    // Comes before the moves, because replacing the map frees the old values' memory as it is.
    wipeValues();
    entries_ = std::move(other.entries_);
    groups_ = std::move(other.groups_);
    writtenTrees_ = std::move(other.writtenTrees_);
    changes_ = std::move(other.changes_);
  }
  return *this;
}

// Finds the length of the common prefix; a new key has none and gets 0. For two 5000-byte values
// that first differ at offset 4500, one block matches, a second would pass the end, and the byte
// loop goes on from 4096 to 4500.
void ProtocolStorage::noteChange(const Bytes& key, const Bytes* before, const Bytes& after) {
  std::size_t same = 0;
  if (before != nullptr) {
    // Block by block with memcmp, then byte by byte inside the first block that differs.
    const std::size_t n = std::min(before->size(), after.size());
    constexpr std::size_t kBlock = 4096;
    while (same + kBlock <= n && std::memcmp(before->data() + same, after.data() + same, kBlock) == 0) same += kBlock;
    while (same < n && (*before)[same] == after[same]) ++same;
  }
  noteUnchanged(key, same);
}

void ProtocolStorage::noteUnchanged(const Bytes& key, std::size_t same) {
  // Several writes in one call: the prefix unchanged through all of them.
  const auto [it, fresh] = changes_.try_emplace(key, same);
  // If one write keeps 300 bytes and the next keeps 120, only 120 are unchanged through both; a
  // later write that keeps 500 does not raise it again.
  if (!fresh) it->second = std::min(it->second, same);
}

void ProtocolStorage::write(Bytes key, Bytes value) {
  // A raw write may no longer match the decoded group, so the group and its remembered tree are
  // dropped. Pointers from decodedGroup for this key end here.
  groups_.erase(key);
  writtenTrees_.erase(key);
  const auto it = entries_.find(key);
  // Must run while the old value is still intact and before the key is moved from.
  noteChange(key, it == entries_.end() ? nullptr : &it->second, value);
  Bytes& slot = it == entries_.end() ? entries_[std::move(key)] : it->second;
  // Wiped first because the move assignment below may release the old buffer.
  mls::wipe(slot);
  slot = std::move(value);
}

void ProtocolStorage::remove(const Bytes& key) {
  // Dropped even when nothing is stored, since a group can be kept before its first writeGroup.
  groups_.erase(key);
  writtenTrees_.erase(key);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return;
  // No prefix survives a removal, and the minimum taken in noteUnchanged keeps this 0 if the key
  // is written again.
  changes_[key] = 0;
  mls::wipe(it->second);
  entries_.erase(it);
}

mls::Group* ProtocolStorage::decodedGroup(const Bytes& key) {
  const auto it = groups_.find(key);
  return it == groups_.end() ? nullptr : it->second.get();
}

// Only keeps the group; the entries change when writeGroup is called. The group lives on the heap,
// so the reference stays good while other groups are added, until this key's group is replaced,
// written over or removed.
mls::Group& ProtocolStorage::keepDecodedGroup(const Bytes& key, mls::Group group) {
  writtenTrees_.erase(key);  // the stored value is not known to be this group's writing
  auto& slot = groups_[key];
  slot = std::make_unique<mls::Group>(std::move(group));
  return *slot;
}

// Stores the decoded group's current content. If the stored value is known to come from this
// group, serialize_rest may supply only the bytes after a prefix that can stay; otherwise the
// whole group is serialized.
void ProtocolStorage::writeGroup(const Bytes& key) {
  const auto group = groups_.find(key);
  if (group == groups_.end()) throw std::logic_error("no decoded group under the key");
  auto it = entries_.find(key);
  const auto written = writtenTrees_.find(key);
  if (it != entries_.end() && written != writtenTrees_.end()) {
    std::size_t prefix = 0;
    if (auto rest = group->second->serialize_rest(it->second, written->second, prefix)) {
      Bytes& stored = it->second;
      std::size_t same = prefix;
      // With a prefix of 1000, 1500 stored bytes and a rest of 600, at most 500 bytes can be
      // compared. If the first 20 agree, same ends at 1020. This has to happen before the old tail
      // is zeroed.
      const std::size_t common = std::min(stored.size() - prefix, rest->size());
      while (same - prefix < common && stored[same] == (*rest)[same - prefix]) ++same;
      noteUnchanged(key, same);
      // The part after the tree holds the secrets; it is wiped before the buffer may be reallocated.
      mls::secure_zero(stored.data() + prefix, stored.size() - prefix);
      stored.resize(prefix);
      stored.insert(stored.end(), rest->begin(), rest->end());
      mls::wipe(*rest);
      return;
    }
  }
  Bytes value = group->second->serialize();
  noteChange(key, it == entries_.end() ? nullptr : &it->second, value);
  // The entry is created only after serializing, so an exception there leaves no empty value
  // behind.
  if (it == entries_.end()) it = entries_.emplace(key, Bytes{}).first;
  mls::wipe(it->second);
  it->second = std::move(value);
  // Remembered so that the next writeGroup can try the shorter path.
  writtenTrees_[key] = group->second->tree_encoding();
}

namespace {

[[noreturn]] void badState() { fail(Error::InvalidState); }

// Members by name from the object form, or by position from the array form.
std::vector<const Json*> fields(const Json& value, std::initializer_list<const char*> names) {
  // The pointers lead into value, which must outlive them, and follow the order of names in both
  // forms.
  std::vector<const Json*> out;
  if (value.is_object()) {
    for (const char* name : names) {
      const auto it = value.find(name);
      if (it == value.end()) badState();
      out.push_back(&*it);
    }
  } else if (value.is_array()) {
    // The array form needs the exact count, while extra members of an object are ignored.
    if (value.size() != names.size()) badState();
    for (const auto& element : value) out.push_back(&element);
  } else {
    badState();
  }
  return out;
}

// Takes [0, 255] but refuses 256, -1 and 1.0, the last two because they do not parse as unsigned
// numbers.
Bytes byteArray(const Json& value) {
  if (!value.is_array()) badState();
  Bytes out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_number_unsigned()) badState();
    const auto v = element.get<Json::number_unsigned_t>();
    if (v > 255) badState();
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Json byteArrayJson(const Bytes& bytes) {
  // Starts as an array so that no bytes give [] and not null, which byteArray would refuse.
  Json out = Json::array();
  for (const auto b : bytes) out.push_back(static_cast<unsigned>(b));
  return out;
}

}  // namespace

EngineState readState(const Json& value) {
  const auto parts = fields(value, {"version", "identity", "signer", "records"});
  const Json& version = *parts[0];
  const Json& identity = *parts[1];
  const Json& records = *parts[3];
  if (!version.is_number_unsigned() || version.get<Json::number_unsigned_t>() > 255) badState();
  if (!identity.is_string()) badState();

  EngineState state;
  const auto signer = fields(*parts[2], {"private", "public", "signature_scheme"});
  state.signer.privateKey = byteArray(*signer[0]);
  state.signer.publicKey = byteArray(*signer[1]);
  if (!signer[2]->is_string()) badState();
  const auto scheme = signatureSchemeFromName(signer[2]->get_ref<const std::string&>());
  if (!scheme) badState();
  state.signer.scheme = *scheme;

  if (!records.is_array()) badState();
  // The shape of all pairs is checked before any is decoded, so a malformed last pair gives
  // InvalidState even if the first holds bad Base64.
  for (const auto& pair : records) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) badState();
  }
  state.identity = identity.get<std::string>();

  // The earlier test asks only for a number up to 255; a version of 7 passes there and is refused
  // here.
  if (version.get<Json::number_unsigned_t>() != 1) badState();
  if (records.size() > kMaxStateRecords) badState();
  for (const auto& pair : records) {
    auto key = base64Decode(pair[0].get_ref<const std::string&>());
    if (!key) fail(Error::InvalidEncoding);
    auto stored = base64Decode(pair[1].get_ref<const std::string&>());
    if (!stored) fail(Error::InvalidEncoding);
    state.storage.write(std::move(*key), std::move(*stored));  // a later pair for a key wins
  }
  return state;
}

Json writeState(const EngineState& state) {
  // The order is that of the encoded text, not of the raw keys: in standard Base64 the byte 0xF8
  // is "+A==", which sorts before "AA==" for the byte 0x00.
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(state.storage.entries().size());
  for (const auto& [key, value] : state.storage.entries()) pairs.emplace_back(base64Encode(key), base64Encode(value));
  // Byte order of the key text; a prefix sorts first. std::string compares as unsigned bytes.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json records = Json::array();
  for (auto& [key, value] : pairs) records.push_back(Json::array({std::move(key), std::move(value)}));

  Json signer = Json::object();
  signer["private"] = byteArrayJson(state.signer.privateKey);
  signer["public"] = byteArrayJson(state.signer.publicKey);
  signer["signature_scheme"] = std::string(signatureSchemeName(state.signer.scheme));
  Json out = Json::object();
  out["identity"] = state.identity;
  out["records"] = std::move(records);
  out["signer"] = std::move(signer);
  out["version"] = 1;
  return out;
}

}  // namespace veko::e2ee
