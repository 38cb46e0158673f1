#pragma once
// Asking to join a group with the invite code one of its managers handed out. The request waits for a
// manager's approval, so nothing changes here; failures (a refused or revoked code, no connection) show
// as a toast.
//
//   auto asking = requestJoinCommunity(this, session);
#include <QCoro/QCoroTask>

class QWidget;

namespace veko {

class Session;

// The longest invite code the field takes.
constexpr int kInviteCodeLimit = 43;

// Shows the code dialog over `context`'s navigator and, on "申请", sends the trimmed code. Never fails.
QCoro::Task<void> requestJoinCommunity(QWidget* context, Session* session);

}  // namespace veko
