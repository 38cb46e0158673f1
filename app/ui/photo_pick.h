#pragma once
// Choosing a picture for an AI provider or account: the platform file dialog gives the file, which is
// uploaded to the account's server; the caller gets its image id. Stands in until the desktop
// services offer their own photo picking.

#include "app/platform/file_dialogs.h"

#include <QString>
#include <QCoro/QCoroTask>
#include <functional>
#include <memory>
#include <optional>

namespace veko {

class Session;

// Image id of the uploaded picture, or none when the user cancelled. Fails with ApiException (status
// 0) in the offline demo, for an empty or oversized file, and when the account changed meanwhile.
using PhotoPicker = std::function<QCoro::Task<std::optional<QString>>(Session*)>;

// The picker over the given dialogs (the desktop's own when none is given).
PhotoPicker filePhotoPicker(std::shared_ptr<platform::FileDialogs> dialogs = nullptr);

}  // namespace veko
