#pragma once
// The account a page was opened for: the session's backend and user at that moment. A page bound to it
// acts only while the session is still on both, so nothing it holds reaches another account or server.
//
//   _account(session)                                    // in the page's constructor
//   bool current() const { return !_disposed && _account.matches(_session); }
#include <QString>
#include <memory>
#include <optional>

#include "app/core/backend/api.h"

namespace veko {

class Session;

struct OpenedAccount {
  // Nothing is bound when `session` is null; such a page never matches.
  explicit OpenedAccount(const Session* session);

  // `session` is still on the backend and the user the page was opened for.
  bool matches(const Session* session) const;
  // matches(), except that a page opened signed out also goes on matching while the session stays
  // signed out (no backend, no user): for pages that show that state themselves.
  bool sameAsOpened(const Session* session) const;

  std::shared_ptr<Backend> backend;
  std::optional<QString> userId;
};

}  // namespace veko
