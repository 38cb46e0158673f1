#include "tests/support/paths/build_paths.h"

namespace veko::test {

const std::string& buildDir() {
  static const std::string dir = VEKO_BUILD_DIR;
  return dir;
}

const std::string& binDir() {
  static const std::string dir = VEKO_BIN_DIR;
  return dir;
}

const std::string& sourceDir() {
  static const std::string dir = VEKO_SOURCE_DIR;
  return dir;
}

const std::string& testdataDir() {
  static const std::string dir = VEKO_TESTDATA_DIR;
  return dir;
}

}  // namespace veko::test
