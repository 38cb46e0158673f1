// Session: AI chat state and streaming.

#include "app/core/session.h"

namespace veko {

QCoro::Task<void> Session::refreshAiConversations() { co_return; }

}  // namespace veko
