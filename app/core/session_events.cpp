// Session: the live event stream and the poll.

#include "app/core/session.h"

namespace veko {

void Session::startPoll() {
  // The poll is not running yet: lists refresh on restore, on refresh() and on the foreground switch.
}

void Session::startRealtime() {
  // The live event stream is not followed yet.
}

}  // namespace veko
