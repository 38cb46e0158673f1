#include "app/core/agent/agent_stage_tree.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace veko {

namespace {

using StageTreeId = std::pair<quint64, quint64>;

StageTreeId stageTreeId(const struct stat& info) { return {quint64(info.st_dev), quint64(info.st_ino)}; }

// Opens the folder `name` in `parent` for reading, never through a link, and gives its owner read, write
// and search permission on it so that what it holds can be listed and removed. A folder without read or
// search permission is first reached by an O_PATH descriptor and changed through that descriptor's own
// entry in /proc, which names this folder and no other whatever happens to its name meanwhile.
// A folder on which something is mounted belongs to what is mounted there, not to the stage: it is never
// entered or changed (its removal then fails, and the stage is reported).
bool stageTreeMounted(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0) return true;
  return (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

int stageTreeOpen(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    const int handle = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return -1;
    if (stageTreeMounted(handle)) {
      ::close(handle);
      errno = EBUSY;
      return -1;
    }
    char own[64];
    std::snprintf(own, sizeof own, "/proc/self/fd/%d", handle);
    ::chmod(own, 0700);
    fd = ::open(own, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(handle);
  }
  if (fd < 0) return -1;
  if (stageTreeMounted(fd)) {
    ::close(fd);
    errno = EBUSY;
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 0700) != 0700) ::fchmod(fd, (info.st_mode & 07777) | 0700);
  return fd;
}

bool stageTreeSame(int fd, const StageTreeId& id) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && stageTreeId(info) == id;
}

}  // namespace

bool agentRemoveTree(const QString& parent, const QString& name) {
  const int top = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return errno == ENOENT;
  const QByteArray first = QFile::encodeName(name);
  int current = stageTreeOpen(top, first.constData());
  if (current < 0) {
    const bool gone = errno == ENOENT;
    ::close(top);
    return gone;
  }
  // The way down, as names and identities; the way up goes through "..", checked against them, so only
  // one folder is open at a time however deep the tree.
  QList<QByteArray> names{first};
  QList<StageTreeId> ids;
  {
    struct stat info {};
    ::fstat(current, &info);
    ids << stageTreeId(info);
  }
  QSet<StageTreeId> stuck;  // folders that could not be emptied or removed; not entered again
  bool whole = true;
  for (;;) {
    QByteArray below;
    StageTreeId belowId;
    // The copy shares the folder's read position: a scan after an earlier one must start at the top.
    ::lseek(current, 0, SEEK_SET);
    if (DIR* stream = ::fdopendir(::dup(current))) {
      while (const dirent* entry = ::readdir(stream)) {
        const QByteArray entryName(entry->d_name);
        if (entryName == "." || entryName == "..") continue;
        struct stat info {};
        if (::fstatat(current, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
          if (stuck.contains(stageTreeId(info))) continue;
          below = entryName;
          belowId = stageTreeId(info);
          break;
        }
        if (::unlinkat(current, entry->d_name, 0) != 0) whole = false;
      }
      ::closedir(stream);
    } else {
      whole = false;
    }
    if (!below.isEmpty()) {
      const int child = stageTreeOpen(current, below.constData());
      if (child >= 0 && stageTreeSame(child, belowId)) {
        ::close(current);
        current = child;
        names << below;
        ids << belowId;
        continue;
      }
      if (child >= 0) ::close(child);
      if (::unlinkat(current, below.constData(), AT_REMOVEDIR) != 0) {
        whole = false;
        stuck.insert(belowId);
      }
      continue;
    }
    // This folder holds nothing more that can go: remove it from its parent.
    const QByteArray done = names.takeLast();
    const StageTreeId doneId = ids.takeLast();
    if (names.isEmpty()) {
      ::close(current);
      const bool removed = ::unlinkat(top, done.constData(), AT_REMOVEDIR) == 0;
      ::close(top);
      return removed && whole;
    }
    const int up = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(current);
    if (up < 0 || !stageTreeSame(up, ids.last())) {
      // Something moved the tree while it was walked: stop rather than remove in a folder not known.
      if (up >= 0) ::close(up);
      ::close(top);
      return false;
    }
    current = up;
    if (::unlinkat(current, done.constData(), AT_REMOVEDIR) != 0) {
      whole = false;
      stuck.insert(doneId);
    }
  }
}

}  // namespace veko
