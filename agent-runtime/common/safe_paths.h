#pragma once
// Path handling shared by the helper programs. Every name a request gives is opened one segment at a
// time below an already opened folder with O_NOFOLLOW, so a symbolic link anywhere on the way is refused
// instead of followed; the folder that was really opened is then resolved through /proc and checked
// against the denied roots, which closes the gap between checking a name and using it.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace veko::helper {

// A failure the helper answers as {"ok": false, "code": code}.
struct HelperFailure {
  QString code;
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : _fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }

 private:
  int _fd = -1;
};

// Splits a request path into segments: "/" is the only separator, empty and "." segments are dropped,
// a leading "/" or any ".." segment is refused with "path_denied". "\" is an ordinary character here.
QStringList relativeSegments(const QString& path);

// The resolved form of a folder for comparisons: realpath when it exists, else the cleaned path.
QString resolvedRoot(const QString& path);
// True when the path equals the root or lies below it (case-sensitive, resolved paths).
bool within(const QString& path, const QString& root);
bool deniedBy(const QString& path, const QStringList& deniedRoots);

// What an open descriptor really names (through /proc/self/fd).
QString fdPath(int fd);

// Opens an absolute folder given by the application (which may itself be reached through links) and
// checks its resolved path against the denied roots.
Fd openRoot(const QString& root, const QStringList& deniedRoots);

// Opens the folder named by the segments below the root, never following a link. With create, missing
// folders are made (mode 0755). Fails with "path_denied" (a link, a non-folder, a denied place) or
// "file_unavailable".
Fd openFolder(int rootFd, const QStringList& segments, const QStringList& deniedRoots, bool create = false);

QByteArray sha256Hex(const QByteArray& bytes);
// Reads a whole regular file opened without following links; "file_too_large" past the limit.
QByteArray readAll(int fd, qint64 limit);

}  // namespace veko::helper
