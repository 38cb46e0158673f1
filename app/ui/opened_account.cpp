/*
 * The constructor copies the session's backend and user id once; both checks compare later
 * sessions with that copy, and matches() also demands a backend.
 */
#include "app/ui/opened_account.h"

#include "app/core/session/session.h"

namespace veko {

OpenedAccount::OpenedAccount(const Session* session) {
  if (!session) return;
  backend = session->backend();
  userId = session->userId();
}

bool OpenedAccount::matches(const Session* session) const { return backend && sameAsOpened(session); }

bool OpenedAccount::sameAsOpened(const Session* session) const {
  return session && session->backend() == backend && session->userId() == userId;
}

}  // namespace veko
