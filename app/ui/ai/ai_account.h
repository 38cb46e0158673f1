#pragma once
// The profile of one of the user's AI accounts (nickname, introduction, picture) and the switch that
// lets this device answer in groups as that account.
//
//   auto opening = openAiAccount(this, session, accountId, filePhotoPicker());

#include "app/ui/photo_pick.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>

namespace veko {

class Session;

// Loads the account and shows its dialog over `opener`; load failures become toasts. Completes when
// the dialog has closed.
QCoro::Task<void> openAiAccount(QWidget* opener, Session* session, QString accountId,
                                PhotoPicker pickPhoto = filePhotoPicker());

}  // namespace veko
