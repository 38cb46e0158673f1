#pragma once
// Files and folders the program keeps for itself (settings, the message store, caches, the agent's
// records) are private to the user whatever the umask: folders 0700, files 0600. A folder or file the
// user chose (a save target, a workspace) keeps the user's own modes; these helpers are not for them.

#include <QFileDevice>
#include <QString>

namespace veko::platform {

inline constexpr QFileDevice::Permissions kPrivateFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Creates `path` and its missing parents, each new folder 0700, and narrows `path` itself to 0700 when
// it already existed (a folder made before this rule). Parents that existed keep their modes: they may
// be the user's. False when the folder cannot be made.
bool makePrivateFolder(const QString& path);

// Narrows an existing file of the program's own to 0600 (one written before this rule); a missing file
// is no failure. Links are not followed.
void narrowToPrivateFile(const QString& path);

}  // namespace veko::platform
