/*
 * Creates owner-only folders and tightens paths that already exist, both through one helper that
 * checks and changes an open descriptor.
 */
#include "app/platform/common/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace veko::platform {

namespace {

// Narrows an existing folder or file, never through a link, to `mode`.
void narrowPrivatePath(const QString& path, mode_t mode, int flags) {
  const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Working on the descriptor keeps the owner check and the mode change on the same object, even
  // if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode) ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

bool makePrivateFolder(const QString& path) {
  if (path.isEmpty()) return false;
  const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
  QStringList missing;
  QString existing = clean;
  while (!QFileInfo::exists(existing)) {
    // Prepending puts the outermost folder first, as mkdir needs: with only /a present, /a/b/c
    // gives /a/b, then /a/b/c.
    missing.prepend(existing);
    const QString parent = QFileInfo(existing).path();
    if (parent == existing) break;
    existing = parent;
  }
  for (const QString& folder : missing) {
    // EEXIST passes because something else may have made the folder since the walk; the isDir
    // check below rejects a non-folder.
    if (::mkdir(QFile::encodeName(folder).constData(), S_IRWXU) != 0 && errno != EEXIST) return false;
  }
  if (!QFileInfo(clean).isDir()) return false;
  narrowPrivatePath(clean, S_IRWXU, O_RDONLY | O_DIRECTORY);
  return true;
}

void narrowToPrivateFile(const QString& path) { narrowPrivatePath(path, S_IRUSR | S_IWUSR, O_RDONLY); }

}  // namespace veko::platform
