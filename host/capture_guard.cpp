/*
 * Supplies the stateless guard HostChannels falls back on when its options carry none; well-formed
 * screen protection requests then end in privacy_unavailable.
 */
#include "host/capture_guard.h"

namespace veko::host {

namespace {

class UnavailableCaptureGuard final : public CaptureGuard {
 public:
  bool setExcluded(QWidget*, bool) override { return false; }
  std::optional<bool> excluded(QWidget*) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<CaptureGuard> platformCaptureGuard() { return std::make_shared<UnavailableCaptureGuard>(); }

}  // namespace veko::host
