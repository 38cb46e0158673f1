#pragma once
// Picking one photo and uploading it for the signed-in account.
//
//   std::optional<QString> id = co_await pickPhoto(session);  // none: the user cancelled

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class Session;
namespace platform {
class FileDialogs;
}

// Picks one picture and uploads it through the session's backend; the server's image id, or none when
// the user cancelled. A picture picked or uploaded across an account switch is refused. Fails with
// ApiException (status 0) as pickPhotoBytes does. Null dialogs = the desktop's own.
QCoro::Task<std::optional<QString>> pickPhoto(Session& session,
                                              std::shared_ptr<platform::FileDialogs> dialogs = nullptr);

}  // namespace veko
