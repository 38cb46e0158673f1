#pragma once

namespace veko {

// True once the desktop services have started (they set it; nothing clears it). The session prepares
// chat encryption and restores encrypted drafts only while it is set, and the update check stands down.
inline bool desktopServicesActive = false;

}  // namespace veko
