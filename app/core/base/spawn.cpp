#include "app/core/base/spawn.h"

namespace veko::spawn_detail {

namespace {
Q_LOGGING_CATEGORY(lcTasks, "veko.tasks")

// "a task of ChatScreen", or the plain form for work no object owns.
QString subject(const Owner& owner) {
  if (!owner.className) return QStringLiteral("an unawaited task");
  return QStringLiteral("a task of %1").arg(QLatin1String(owner.className));
}
}  // namespace

const QLoggingCategory& tasksCategory() { return lcTasks(); }

void logFailure(std::exception_ptr error, const Owner& owner, const QLoggingCategory& category) {
  // Only the pointer's state is read: the owner may be gone, and then it is named, never touched.
  const QString after = owner.className && !owner.object ? QStringLiteral(" after its owner was destroyed") : QString();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Most are refusals the task already showed to the user; worth a line when following a fault.
    qCDebug(category).noquote() << subject(owner) + QStringLiteral(" failed") + after + QLatin1Char(':') << e.what();
  } catch (...) {
    qCWarning(category).noquote() << subject(owner) + QStringLiteral(" failed") + after +
                                         QStringLiteral(" with an unknown exception");
  }
}

}  // namespace veko::spawn_detail
