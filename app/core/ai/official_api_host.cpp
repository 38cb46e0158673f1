#include "app/core/ai/official_api_host.h"

#include "app/platform/preferences.h"

#include <exception>

namespace veko {

QString officialApiHost() {
  try {
    if (const auto stored = Preferences::shared()->string(kOfficialApiHostKey); stored && !stored->trimmed().isEmpty())
      return stored->trimmed().toLower();
  } catch (const std::exception&) {
    // An unreadable preferences file leaves the built-in host.
  }
  return QString(kBuiltInOfficialApiHost);
}

}  // namespace veko
