#pragma once
// Choosing a picture that goes to the account's server (a provider's or account's photo, a group
// avatar): the platform file dialog gives the file, the one picture rule of the application checks it,
// and it is uploaded; the caller gets its image id. Pictures kept on this computer (a background) use
// `pickPhotoBytes` of the core instead.
//
//   auto picking = filePhotoPicker()(session);   // none: the user cancelled

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "app/platform/file_dialogs.h"

namespace veko {

class Session;

// Image id of the uploaded picture, or none when the user cancelled. Fails with ApiException (status
// 0) in the offline demo, for an empty or oversized file, and when the account changed meanwhile.
using PhotoPicker = std::function<QCoro::Task<std::optional<QString>>(Session*)>;

// The picker over the given dialogs (the desktop's own when none is given).
PhotoPicker filePhotoPicker(std::shared_ptr<platform::FileDialogs> dialogs = nullptr);

}  // namespace veko
