#pragma once
// The name an account's own files and records are kept under on this computer: lower-case hex SHA-256
// of the server URL, a line feed and the user id, so that two accounts (or one user id on two servers)
// never share them and the folder name gives away neither. The URL is taken as written: the caller
// passes the form it stores.

#include <QString>

namespace veko {

QString accountScope(const QString& serverUrl, const QString& userId);

}  // namespace veko
