#pragma once
// Keeping the window out of screenshots, screen recordings and task previews.

#include <memory>
#include <optional>

class QWidget;

namespace veko::host {

class CaptureGuard {
 public:
  virtual ~CaptureGuard() = default;
  // Excludes the window from captures (true) or lets it be captured again (false); false when the
  // system refuses.
  virtual bool setExcluded(QWidget* window, bool excluded) = 0;
  // Whether the window is excluded now; nothing when the system cannot tell.
  virtual std::optional<bool> excluded(QWidget* window) const = 0;
};

// The guard of this platform. X11 and Wayland have no way for a window to keep itself out of other
// programs' captures, so it refuses every change and reads nothing back: callers report protection
// as unavailable instead of pretending it is on.
std::shared_ptr<CaptureGuard> platformCaptureGuard();

}  // namespace veko::host
