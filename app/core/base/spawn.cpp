#include "app/core/base/spawn.h"

#include <QLoggingCategory>

namespace veko::spawn_detail {

namespace {
Q_LOGGING_CATEGORY(lcTasks, "veko.tasks")
}

void logFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Most are refusals the task already showed to the user; worth a line when following a fault.
    qCDebug(lcTasks) << "an unawaited task failed:" << e.what();
  } catch (...) {
    qCWarning(lcTasks) << "an unawaited task failed with an unknown exception";
  }
}

}  // namespace veko::spawn_detail
