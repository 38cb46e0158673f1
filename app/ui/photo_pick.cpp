/*
 * Wraps pickPhoto in a function object that shares its file dialogs between calls.
 */
#include "app/ui/photo_pick.h"

#include <QPointer>

#include "app/core/backend/api.h"
#include "app/core/services/image_actions.h"
#include "app/core/session/photo_upload.h"
#include "app/core/session/session.h"

namespace veko {

namespace {
QCoro::Task<std::optional<QString>> pickAndUpload(QPointer<Session> session,
                                                  std::shared_ptr<platform::FileDialogs> dialogs) {
  if (!session) co_return std::nullopt;
  auto picking = pickPhoto(*session, std::move(dialogs));
  co_return co_await picking;
}
}  // namespace

PhotoPicker filePhotoPicker(std::shared_ptr<platform::FileDialogs> dialogs) {
  return [dialogs](Session* session) -> QCoro::Task<std::optional<QString>> {
    // The lambda is no coroutine itself: the task keeps its own copies of these arguments, so it
    // outlives the picker, and the QPointer notices a session destroyed before the start.
    return pickAndUpload(QPointer<Session>(session), dialogs);
  };
}

}  // namespace veko
