/*
 * Reads vector files into JSON and hex fields into bytes, throwing on a missing key or file so
 * that a test cannot quietly run on nothing.
 */
#pragma once

// Loading the official interop vectors: JSON files with lowercase hex for every byte string.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2ee/mls/bytes.h"
#include "tests/support/paths/build_paths.h"

namespace veko::mls::testing {

inline std::vector<uint8_t> hex_field(const nlohmann::json& j, const char* key) {
  return veko::mls::from_hex(j.at(key).get<std::string>());
}

inline std::string mls_vectors_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("VEKO_MLS_VECTORS_DIR"); dir && *dir) return dir;
  return veko::test::testdataDir() + "/mls";
}

inline nlohmann::json load_vectors(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  return nlohmann::json::parse(in);
}

// Reads from the test data folder whatever the environment variable says; only callers of
// mls_vectors_dir follow it.
inline nlohmann::json load_mls_vectors(const std::string& name) {
  return load_vectors(veko::test::testdataDir() + "/mls/" + name);
}

}  // namespace veko::mls::testing
