#include "e2ee/engine.h"

namespace veko::e2ee {

std::string execute(std::string_view request) {
  (void)request;
  return R"({"error":"unsupported_operation","ok":false})";
}

}  // namespace veko::e2ee
