#pragma once
#include <QString>

namespace veko::platform {

// The user's application-support folder (the per-application data location). Throws
// std::runtime_error when the system names none.
QString applicationSupportDirectory();

// The folder of the running executable, links resolved.
QString executableDirectory();

}  // namespace veko::platform
