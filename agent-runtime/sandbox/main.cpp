// veko-agent-executor: runs one program inside a job stage, confined by bubblewrap. One JSON request
// line on standard input, one JSON object on standard output.
//
// Run:     {"baseRoot", "stagingRoot", "executable", "arguments", "timeoutMs"}
//          -> {"ok": true, "appContainer", "networkCapabilities", "exitCode", "timedOut", "diskLimitExceeded",
//              "memoryLimitExceeded", "stdout", "stderr"}
// Cleanup: {"operation": "cleanup", "baseRoot", "stagingRoot"} -> {"ok": true, "result": {}}
// Output:  {"operation": "read-output", "baseRoot", "stagingRoot", "name"} -> {"ok": true, "result": {"base64"}}
// Refusals: {"ok": false, "code"}.
//
// The stage must be a real folder strictly below the base root. The run gets new user, network, pid,
// mount, ipc, uts and cgroup namespaces, an empty environment, a read-only /usr, a private /tmp of 256 MiB,
// a /dev/shm of 64 MiB and the stage as its only other writable place; no descriptor of the host's tree
// stays open in it, and no kernel keyring of the application or the user. It runs as an unprivileged uid,
// under resource limits (256 MiB per file; 512 MiB of disk for the whole stage, files removed but kept
// open included: a run past that is stopped and reported with "diskLimitExceeded"; 2 GiB of memory for
// all its processes together, measured the same way, "memoryLimitExceeded"), first in line when the
// machine runs out of memory, with a seccomp filter that refuses every socket but local ones, the
// keyring calls, preallocation past a file's size, System V IPC, memory files and new user namespaces.
// "appContainer" is true and "networkCapabilities" 0 only when bubblewrap reported the confined child
// started; otherwise the caller must not trust the run.

#include "agent-runtime/common/safe_paths.h"
#include "app/platform/common/text_cut.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QStringDecoder>

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/falloc.h>
#include <linux/filter.h>
#include <linux/keyctl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <iostream>

using namespace veko::helper;

namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr qint64 kOutputLimit = 1048576;  // characters kept per channel; the caller keeps far fewer
constexpr int kSandboxUid = 65534;
constexpr qint64 kTmpBytes = 256LL * 1024 * 1024;    // the private /tmp
constexpr qint64 kShmBytes = 64LL * 1024 * 1024;     // /dev/shm
constexpr qint64 kFileBytes = 256LL * 1024 * 1024;   // any one file the run writes
constexpr qint64 kStageBytes = 512LL * 1024 * 1024;  // everything in the stage, on the host's disk
constexpr qint64 kStageEntries = 100000;
constexpr qint64 kMemoryBytes = 2048LL * 1024 * 1024;  // memory of all the sandbox's processes together

void answer(const QJsonObject& object) {
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  line.append('\n');
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

// The stage, resolved, after checking that it is a folder (not a link) strictly below the base root.
QString checkedStage(const QJsonObject& request) {
  const QString base = request.value(QStringLiteral("baseRoot")).toString();
  const QString stage = request.value(QStringLiteral("stagingRoot")).toString();
  if (!base.startsWith(QLatin1Char('/')) || !stage.startsWith(QLatin1Char('/')))
    throw HelperFailure{QStringLiteral("stage_denied")};
  struct stat info {};
  if (::lstat(QFile::encodeName(stage).constData(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw HelperFailure{QStringLiteral("stage_denied")};
  const QString realBase = resolvedRoot(base);
  const QString realStage = resolvedRoot(stage);
  if (realStage == realBase || !within(realStage, realBase)) throw HelperFailure{QStringLiteral("stage_denied")};
  return realStage;
}

// A classic BPF program for seccomp: on x86-64, socket() and socketpair() are allowed only for
// AF_UNIX; every other syscall passes unless named below. The network namespace already has no interface
// but loopback; this keeps even that out of reach. Two doors around the socket check stay shut as well:
// x32 numbers share the x86-64 arch value (socket would arrive as another number), and io_uring can open
// sockets without a syscall the filter sees. Both answer ENOSYS, which callers already treat as "not here".
// The kernel's key store is no namespace of its own: the user's and the application's keyrings (and
// what the application keeps in them) would be reachable from inside, so keyctl, add_key and
// request_key answer EPERM. A preallocation that keeps the file's size escapes the per-file limit (the
// kernel checks that limit only against the size): fallocate with FALLOC_FL_KEEP_SIZE answers
// EOPNOTSUPP, as on a file system without it, and programs fall back to writing.
// The memory ceiling is measured over what the sandbox's processes map and keep open. System V segments
// and message queues hold memory that no process needs to map or keep open, and a user namespace made
// inside would let the run mount a memory file system of any size (and hand it capabilities over
// namespaces of its own, the usual way into kernel faults): the System V calls answer EPERM, and so do
// clone and unshare asking for a new user namespace. A memory file (memfd_create, memfd_secret) sent over a
// socket, even to the run itself, stays held while no process keeps it open or mapped, where no count can
// see it: both answer EPERM too. Nothing the tools run needs one; libffi falls back to a file in /tmp. clone3 passes
// its flags in memory the filter cannot read: it answers ENOSYS, and the C library falls back to clone.
QByteArray socketFilter() {
  constexpr __u32 x32SyscallBit = 0x40000000;
  enum Target : int { kNone = -1, kAllow, kEnosys, kEperm, kEacces, kEopnotsupp, kSocket, kFalloc, kNewUser, kTargets };
  struct Step {
    sock_filter op;
    Target whenTrue = kNone;
    Target whenFalse = kNone;
  };
  QList<Step> steps;
  const auto load = [&](__u32 offset) { steps.append(Step{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)}); };
  const auto jump = [&](__u16 code, __u32 value, Target yes, Target no = kNone) {
    steps.append(Step{BPF_JUMP(BPF_JMP | code | BPF_K, value, 0, 0), yes, no});
  };
  const auto ret = [&](__u32 value) { steps.append(Step{BPF_STMT(BPF_RET | BPF_K, value)}); };
  int at[kTargets] = {};
  const auto mark = [&](Target target) { at[target] = int(steps.size()); };

  load(offsetof(struct seccomp_data, arch));
  jump(BPF_JEQ, AUDIT_ARCH_X86_64, kNone, kNone);
  steps.last().op.jt = 1;
  ret(SECCOMP_RET_KILL_PROCESS);
  load(offsetof(struct seccomp_data, nr));
  jump(BPF_JGE, x32SyscallBit, kEnosys);
  for (const __u32 nr : {__NR_io_uring_setup, __NR_io_uring_enter, __NR_io_uring_register, __NR_clone3})
    jump(BPF_JEQ, nr, kEnosys);
  for (const __u32 nr : {__NR_keyctl, __NR_add_key, __NR_request_key, __NR_shmget, __NR_shmat, __NR_shmctl, __NR_shmdt,
                         __NR_msgget, __NR_msgsnd, __NR_msgrcv, __NR_msgctl, __NR_semget, __NR_semop, __NR_semtimedop,
                         __NR_semctl, __NR_memfd_create, __NR_memfd_secret})
    jump(BPF_JEQ, nr, kEperm);
  jump(BPF_JEQ, __NR_fallocate, kFalloc);
  jump(BPF_JEQ, __NR_socket, kSocket);
  jump(BPF_JEQ, __NR_socketpair, kSocket);
  jump(BPF_JEQ, __NR_clone, kNewUser);
  jump(BPF_JEQ, __NR_unshare, kNewUser);
  ret(SECCOMP_RET_ALLOW);
  // The checks of an argument; the answers follow them, since jumps only go forward.
  mark(kSocket);
  load(offsetof(struct seccomp_data, args[0]));
  jump(BPF_JEQ, AF_UNIX, kAllow, kEacces);
  mark(kFalloc);
  load(offsetof(struct seccomp_data, args[1]));
  jump(BPF_JSET, FALLOC_FL_KEEP_SIZE, kEopnotsupp, kAllow);
  mark(kNewUser);
  // The flags' low half (x86-64 is little-endian), where CLONE_NEWUSER lies, for clone and unshare alike.
  load(offsetof(struct seccomp_data, args[0]));
  jump(BPF_JSET, CLONE_NEWUSER, kEperm, kAllow);
  const auto errno_ = [](int code) { return __u32(SECCOMP_RET_ERRNO | (__u32(code) & SECCOMP_RET_DATA)); };
  mark(kAllow);
  ret(SECCOMP_RET_ALLOW);
  mark(kEnosys);
  ret(errno_(ENOSYS));
  mark(kEperm);
  ret(errno_(EPERM));
  mark(kEacces);
  ret(errno_(EACCES));
  mark(kEopnotsupp);
  ret(errno_(EOPNOTSUPP));

  QByteArray program;
  for (int i = 0; i < steps.size(); ++i) {
    sock_filter op = steps[i].op;
    // Jumps only go forward, by at most 255 steps; a branch left open falls through to the next step.
    if (steps[i].whenTrue != kNone) op.jt = __u8(at[steps[i].whenTrue] - i - 1);
    if (steps[i].whenFalse != kNone) op.jf = __u8(at[steps[i].whenFalse] - i - 1);
    program.append(reinterpret_cast<const char*>(&op), sizeof op);
  }
  return program;
}

// A file descriptor holding the filter, for bubblewrap's --seccomp.
int filterFd() {
  const int fd = ::memfd_create("veko-seccomp", 0);
  if (fd < 0) return -1;
  const QByteArray bytes = socketFilter();
  if (::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size() || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hands the stage to the sandbox uid, links included (never followed).
void chownTree(const QString& stage) {
  ::nftw(
      QFile::encodeName(stage).constData(),
      [](const char* path, const struct stat*, int, FTW*) {
        ::lchown(path, kSandboxUid, kSandboxUid);
        return 0;
      },
      64, FTW_PHYS);
}

// The disk space the stage takes, in allocated blocks (a sparse file counts for what it holds), and its
// number of entries. The walk stops once either passes its limit. A folder the run made unreadable is
// opened up again (it belongs to the run's uid, which this program is or stands above) and counted on the
// next walk.
struct StageUse {
  qint64 bytes = 0;
  qint64 entries = 0;
  bool hidden = false;
};
StageUse gStageUse;
QByteArray gStageRoot;  // the stage, resolved, for openUpFolder

// Gives the run's own unreadable folder back its owner's permissions. The run goes on while the stage is
// walked and may swap the folder for a link between the walk's look and this change: the folder is held
// by a descriptor that follows no link at its end, and changed through that descriptor only when it really
// lies in the stage and belongs to the run's uid, so no folder outside ever has its mode changed.
void openUpFolder(const char* path) {
  const int handle = ::open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return;
  const QByteArray own = "/proc/self/fd/" + QByteArray::number(handle);
  char real[PATH_MAX];
  const ssize_t n = ::readlink(own.constData(), real, sizeof real - 1);
  struct stat info {};
  const uid_t runs = ::geteuid() == 0 ? uid_t(kSandboxUid) : ::geteuid();
  if (n > 0 && ::fstat(handle, &info) == 0 && info.st_uid == runs) {
    const QByteArray resolved(real, int(n));
    if (resolved == gStageRoot || resolved.startsWith(gStageRoot + '/')) ::chmod(own.constData(), 0700);
  }
  ::close(handle);
}

StageUse stageUse(const QString& stage, qint64 held) {
  gStageUse = {};
  gStageUse.bytes = held;
  gStageRoot = QFile::encodeName(stage);
  ::nftw(
      QFile::encodeName(stage).constData(),
      [](const char* path, const struct stat* info, int type, FTW*) {
        if (type == FTW_DNR) {
          openUpFolder(path);
          gStageUse.hidden = true;
        }
        if (info) gStageUse.bytes += qint64(info->st_blocks) * 512;
        ++gStageUse.entries;
        return gStageUse.bytes > kStageBytes || gStageUse.entries > kStageEntries ? 1 : 0;
      },
      32, FTW_PHYS);
  return gStageUse;
}

// `held`: the stage's disk that no name shows any more (files the run removed but keeps open).
bool overStageLimit(const QString& stage, qint64 held) {
  StageUse use = stageUse(stage, held);
  if (use.hidden && use.bytes <= kStageBytes && use.entries <= kStageEntries) use = stageUse(stage, held);
  return use.bytes > kStageBytes || use.entries > kStageEntries;
}

struct Captured {
  QString text;
  bool truncated = false;
  QStringDecoder decoder{QStringDecoder::Utf8};
  void add(const QByteArray& bytes) {
    if (truncated) return;
    text += decoder(bytes);
    if (text.size() > kOutputLimit) {
      veko::platform::truncateBetweenCharacters(text, kOutputLimit);
      truncated = true;
    }
  }
};

// The parent and the state of a process, from "pid (name) state ppid ..."; the name may hold anything,
// so the fields are read after the last ")". False when the process is gone.
bool processState(const QString& pid, char* state, qint64* parent) {
  QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  if (close < 0 || close + 2 >= text.size()) return false;
  const QList<QByteArray> fields = text.mid(close + 2).split(' ');
  if (fields.size() < 2 || fields[0].isEmpty()) return false;
  *state = fields[0].at(0);
  *parent = fields[1].toLongLong();
  return true;
}

// Every process below this one (bubblewrap and the whole sandbox), however deep.
QList<qint64> descendants() {
  QHash<qint64, QList<qint64>> children;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    char state = 0;
    qint64 parent = 0;
    if (processState(pid, &state, &parent)) children[parent] << pid.toLongLong();
  }
  QList<qint64> below = children.value(::getpid());
  for (qsizetype i = 0; i < below.size(); ++i) below << children.value(below[i]);
  return below;
}

// What the sandbox's processes hold that no walk of the stage sees: their memory, and files kept open
// after their names were removed. Memory is each process's proportional share of the pages it maps:
// pages several processes share (a shared anonymous mapping, a memfd still mapped, a library) count
// once in all, split among them, and none escapes by being shared, as it would in a count of private
// pages only. Such a file on the stage's disk still takes that disk; one elsewhere (the
// memory-backed /tmp and /dev/shm, a memfd) takes memory. Each file counts once, however many hold it.
// A removed file of the stage that only a mapping holds (its descriptor closed) takes its disk too, but
// no reader outside the sandbox may see its size: it counts as the largest file the run may write.
struct HeldUse {
  qint64 memory = 0;
  qint64 disk = 0;
};

HeldUse heldUse(const QString& stage, dev_t stageDevice) {
  HeldUse use;
  QSet<std::pair<quint64, quint64>> seen;
  QSet<quint64> stageHeld;  // inodes of removed stage files already counted
  const QList<qint64> processes = descendants();
  for (const qint64 pid : processes) {
    const QString base = QStringLiteral("/proc/") + QString::number(pid);
    QFile rollup(base + QStringLiteral("/smaps_rollup"));
    if (rollup.open(QIODevice::ReadOnly)) {
      for (const QByteArray& line : rollup.readAll().split('\n')) {
        if (!line.startsWith("Pss:")) continue;
        use.memory += line.mid(4).trimmed().split(' ').value(0).toLongLong() * 1024;  // in kB
        break;
      }
    }
    const QString fds = base + QStringLiteral("/fd");
    for (const QString& fd : QDir(fds).entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
      const QByteArray link = QFile::encodeName(fds + QLatin1Char('/') + fd);
      char target[4096];
      const ssize_t n = ::readlink(link.constData(), target, sizeof target);
      if (n <= 0 || !QByteArray(target, int(n)).endsWith(" (deleted)")) continue;
      struct stat info {};
      if (::stat(link.constData(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (!seen.contains({quint64(info.st_dev), quint64(info.st_ino)})) {
        seen.insert({quint64(info.st_dev), quint64(info.st_ino)});
        (info.st_dev == stageDevice ? use.disk : use.memory) += qint64(info.st_blocks) * 512;
      }
      if (info.st_dev == stageDevice) stageHeld.insert(quint64(info.st_ino));
    }
  }
  // The sandbox sees the stage at its own path, and maps name a file as the sandbox sees it:
  // "start-end perms offset device inode   path".
  const QByteArray inStage = QFile::encodeName(stage) + '/';
  for (const qint64 pid : processes) {
    QFile maps(QStringLiteral("/proc/") + QString::number(pid) + QStringLiteral("/maps"));
    if (!maps.open(QIODevice::ReadOnly)) continue;
    for (const QByteArray& line : maps.readAll().split('\n')) {
      if (!line.endsWith(" (deleted)")) continue;
      qsizetype at = 0;
      QByteArray inode;
      for (int field = 0; field < 5 && at >= 0; ++field) {
        const qsizetype end = line.indexOf(' ', at);
        if (field == 4 && end > at) inode = line.mid(at, end - at);
        at = end < 0 ? -1 : end + 1;
      }
      if (at < 0 || !line.mid(at).trimmed().startsWith(inStage)) continue;
      bool number = false;
      const quint64 id = inode.toULongLong(&number);
      if (!number || stageHeld.contains(id)) continue;
      stageHeld.insert(id);
      use.disk += kFileBytes;
    }
  }
  return use;
}

// When bubblewrap is killed before its confined child took on the parent-death signal, that child
// (the first process of the sandbox's pid namespace) lives on, and is handed to this process, the
// subreaper. Each such leftover is killed, and the answer waits until each has ended: the end of the
// namespace's first process means every process inside it has ended too.
void killLeftovers() {
  const qint64 self = ::getpid();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < 5000) {
    bool left = false;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      char state = 0;
      qint64 parent = 0;
      if (!processState(pid, &state, &parent) || parent != self) continue;
      if (state == 'Z' || state == 'X') {
        ::waitpid(pid_t(pid.toLongLong()), nullptr, WNOHANG);
        continue;
      }
      left = true;
      ::kill(pid_t(pid.toLongLong()), SIGKILL);
    }
    if (!left) return;
    ::usleep(5000);
  }
}

QJsonObject run(const QJsonObject& request) {
  const QString stage = checkedStage(request);
  const QString executable = request.value(QStringLiteral("executable")).toString();
  if (!executable.startsWith(QLatin1Char('/'))) throw HelperFailure{QStringLiteral("invalid_request")};
  QStringList arguments;
  for (const auto& value : request.value(QStringLiteral("arguments")).toArray()) {
    if (!value.isString()) throw HelperFailure{QStringLiteral("invalid_request")};
    arguments << value.toString();
  }
  const qint64 timeoutMs =
      std::clamp<qint64>(request.value(QStringLiteral("timeoutMs")).toInteger(120000), 100, 120000);
  if (!QFile::exists(QString::fromLatin1(kBubblewrap))) throw HelperFailure{QStringLiteral("isolation_unavailable")};

  if (!QFile::exists(QStringLiteral("/usr/bin/prlimit"))) throw HelperFailure{QStringLiteral("isolation_unavailable")};
  // Root's processes are exempt from the process limit, and the sandbox must not be root outside its
  // namespace either: the run drops to the unprivileged uid, which then owns the stage.
  const bool root = ::geteuid() == 0;
  if (root) chownTree(stage);
  // Opened now, so the sandbox binds this very folder even if a name on the way changes meanwhile.
  Fd stageFd(::open(QFile::encodeName(stage).constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!stageFd.valid()) throw HelperFailure{QStringLiteral("stage_denied")};
  const int seccomp = filterFd();
  if (seccomp < 0) throw HelperFailure{QStringLiteral("isolation_unavailable")};
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) throw HelperFailure{QStringLiteral("isolation_unavailable")};

  const QString uid = QString::number(kSandboxUid);
  QStringList bwrap{
      // No user namespace of its own inside: the filter refuses them too, this also closes the calls it
      // cannot read.
      QStringLiteral("--unshare-all"), QStringLiteral("--unshare-user"), QStringLiteral("--disable-userns"),
      QStringLiteral("--uid"), uid, QStringLiteral("--gid"), uid, QStringLiteral("--hostname"),
      QStringLiteral("sandbox"), QStringLiteral("--die-with-parent"), QStringLiteral("--new-session"),
      QStringLiteral("--cap-drop"), QStringLiteral("ALL"), QStringLiteral("--clearenv"), QStringLiteral("--setenv"),
      QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"), QStringLiteral("--setenv"), QStringLiteral("LANG"),
      QStringLiteral("C.UTF-8"), QStringLiteral("--setenv"), QStringLiteral("HOME"), stage, QStringLiteral("--setenv"),
      QStringLiteral("TMPDIR"), QStringLiteral("/tmp"), QStringLiteral("--ro-bind"), QStringLiteral("/usr"),
      QStringLiteral("/usr"), QStringLiteral("--symlink"), QStringLiteral("usr/bin"), QStringLiteral("/bin"),
      QStringLiteral("--symlink"), QStringLiteral("usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("--symlink"),
      QStringLiteral("usr/lib"), QStringLiteral("/lib"), QStringLiteral("--symlink"), QStringLiteral("usr/lib64"),
      QStringLiteral("/lib64"), QStringLiteral("--proc"), QStringLiteral("/proc"),
      // Each memory-backed folder has a size of its own: unsized, each could take half the
      // machine's memory. /dev itself is then made read-only so nothing else lands there.
      QStringLiteral("--dev"), QStringLiteral("/dev"), QStringLiteral("--size"), QString::number(kShmBytes),
      QStringLiteral("--tmpfs"), QStringLiteral("/dev/shm"), QStringLiteral("--remount-ro"), QStringLiteral("/dev"),
      QStringLiteral("--size"), QString::number(kTmpBytes), QStringLiteral("--tmpfs"), QStringLiteral("/tmp")};
  // The stage is bound through a descriptor that bubblewrap closes once the mount is made: a descriptor
  // of the host's tree left open in the sandbox would let its programs walk from it to the host's root.
  if (root)
    bwrap << QStringLiteral("--bind") << QStringLiteral("/tmp") << stage;
  else
    bwrap << QStringLiteral("--bind-fd") << QString::number(stageFd.get()) << stage;
  bwrap << QStringList{QStringLiteral("--chdir"), stage, QStringLiteral("--seccomp"), QString::number(seccomp),
                       QStringLiteral("--json-status-fd"), QString::number(status[1]),
                       // The process count is limited inside the new user namespace, where it counts only the
                       // sandbox's own processes.
                       QStringLiteral("--"), QStringLiteral("/usr/bin/prlimit"), QStringLiteral("--nproc=256:256"),
                       QStringLiteral("--"), executable};
  bwrap << arguments;

  QProcess process;
  process.setProgram(QString::fromLatin1(kBubblewrap));
  process.setArguments(bwrap);
  process.setProcessEnvironment(QProcessEnvironment());
  process.setWorkingDirectory(stage);
  const int seccompFd = seccomp;
  const int statusFd = status[1];
  const int boundFd = stageFd.get();
  const rlim_t cpuSeconds = rlim_t(timeoutMs / 1000 + 2);
  const QByteArray stagePath = QFile::encodeName(stage);
  process.setChildProcessModifier([seccompFd, statusFd, boundFd, cpuSeconds, root, stagePath] {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Only the descriptors bubblewrap is told about survive into it. Whatever else this program
    // inherited without close-on-exec (from the application or a library in it) would otherwise reach
    // the sandbox, and a folder among them is a way out of it.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::fcntl(seccompFd, F_SETFD, 0);
    ::fcntl(statusFd, F_SETFD, 0);
    if (!root) ::fcntl(boundFd, F_SETFD, 0);
    // The session keyring is inherited: the application's would be the sandbox's. A fresh anonymous
    // one goes first (the filter then refuses every keyring call inside, this one's included).
    ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
    // Each process has its own address-space limit, but nothing here can cap the sandbox as a whole
    // (no cgroup is ours to make on every machine): under memory pressure the kernel ends the sandbox's
    // processes before any other, the application included. Inherited by all of them.
    const int adjust = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adjust >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(adjust, "1000", 4);
      ::close(adjust);
    }
    if (root) {
      // The unprivileged uid may not be able to walk to the stage (a home folder of mode 0700), so the
      // stage is first bound, in a mount namespace of this child only, over /tmp, which anyone can reach.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(stagePath.constData(), "/tmp", nullptr, MS_BIND | MS_NOSYMFOLLOW, nullptr) != 0)
        ::_exit(126);
      if (::setgroups(0, nullptr) != 0 || ::setgid(kSandboxUid) != 0 || ::setuid(kSandboxUid) != 0) ::_exit(126);
    }
    const auto limit = [](int resource, rlim_t value) {
      const rlimit r{value, value};
      ::setrlimit(resource, &r);
    };
    limit(RLIMIT_CPU, cpuSeconds);
    limit(RLIMIT_CORE, 0);
    limit(RLIMIT_FSIZE, rlim_t(kFileBytes));
    limit(RLIMIT_NOFILE, 512);
    limit(RLIMIT_AS, rlim_t(4) * 1024 * 1024 * 1024);
  });
  Captured out;
  Captured err;
  QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { out.add(process.readAllStandardOutput()); });
  QObject::connect(&process, &QProcess::readyReadStandardError, [&] { err.add(process.readAllStandardError()); });
  process.start(QIODevice::ReadOnly);
  const bool started = process.waitForStarted(10000);
  ::close(status[1]);
  ::close(seccomp);
  bool timedOut = false;
  bool diskLimit = false;
  bool memoryLimit = false;
  struct stat stageInfo {};
  ::fstat(stageFd.get(), &stageInfo);
  if (started) {
    QElapsedTimer clock;
    clock.start();
    while (process.state() != QProcess::NotRunning) {
      const qint64 left = timeoutMs - clock.elapsed();
      if (left <= 0) {
        timedOut = true;
        break;
      }
      process.waitForFinished(int(std::min<qint64>(left, 200)));
      // The stage lies on the host's disk, where no size can be set for it, and the sandbox as a whole
      // has no memory limit of its own: both are measured instead, and a run past either is stopped.
      if (process.state() == QProcess::NotRunning) break;
      const HeldUse held = heldUse(stage, stageInfo.st_dev);
      if (held.memory > kMemoryBytes) {
        memoryLimit = true;
        break;
      }
      if (overStageLimit(stage, held.disk)) {
        diskLimit = true;
        break;
      }
    }
    if (timedOut || diskLimit || memoryLimit) {
      // The group holds bubblewrap; its confined child dies with it (parent-death signal, pid namespace).
      ::kill(-pid_t(process.processId()), SIGKILL);
      process.kill();
      process.waitForFinished(5000);
      killLeftovers();
    }
    out.add(process.readAllStandardOutput());
    err.add(process.readAllStandardError());
  }
  QByteArray statusText;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(status[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    statusText.append(buffer, int(n));
  }
  ::close(status[0]);
  bool childStarted = false;
  std::optional<int> childExit;
  for (const QByteArray& line : statusText.split('\n')) {
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.contains(QStringLiteral("child-pid"))) childStarted = true;
    if (object.contains(QStringLiteral("exit-code"))) childExit = object.value(QStringLiteral("exit-code")).toInt();
  }
  int exitCode = -1;
  if (!timedOut && !diskLimit && !memoryLimit && started)
    exitCode = childExit ? *childExit : (process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1);
  QString stderrText = err.text;
  if (!childStarted) stderrText = QStringLiteral("sandbox setup failed: ") + stderrText;
  if (diskLimit)
    stderrText += QStringLiteral("\n[stopped: the copy took more than %1 MiB of disk]").arg(kStageBytes / 1048576);
  if (memoryLimit)
    stderrText +=
        QStringLiteral("\n[stopped: the run's processes took more than %1 MiB of memory]").arg(kMemoryBytes / 1048576);
  return {{QStringLiteral("ok"), true},
          {QStringLiteral("appContainer"), childStarted},
          {QStringLiteral("networkCapabilities"), childStarted ? 0 : 1},
          {QStringLiteral("exitCode"), exitCode},
          {QStringLiteral("timedOut"), timedOut},
          {QStringLiteral("diskLimitExceeded"), diskLimit},
          {QStringLiteral("memoryLimitExceeded"), memoryLimit},
          {QStringLiteral("stdout"), out.text},
          {QStringLiteral("stderr"), stderrText},
          {QStringLiteral("stdoutTruncated"), out.truncated},
          {QStringLiteral("stderrTruncated"), err.truncated}};
}

QJsonObject readOutput(const QJsonObject& request) {
  const QString stage = checkedStage(request);
  Fd root = openRoot(stage, {});
  QStringList segments = relativeSegments(request.value(QStringLiteral("name")).toString());
  if (segments.isEmpty()) throw HelperFailure{QStringLiteral("path_denied")};
  const QString name = segments.takeLast();
  Fd dir = openFolder(root.get(), segments, {});
  Fd file(::openat(dir.get(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid())
    throw HelperFailure{errno == ENOENT ? QStringLiteral("file_unavailable") : QStringLiteral("path_denied")};
  const QByteArray bytes = readAll(file.get(), 31457280);
  return {{QStringLiteral("ok"), true},
          {QStringLiteral("result"), QJsonObject{{QStringLiteral("base64"), QString::fromLatin1(bytes.toBase64())}}}};
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Orphans of a killed bubblewrap come here rather than to init, so a time-out can end them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::signal(SIGPIPE, SIG_IGN);
  std::string line;
  std::getline(std::cin, line);
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
  try {
    if (!document.isObject()) throw HelperFailure{QStringLiteral("invalid_json")};
    const QJsonObject request = document.object();
    const QString operation = request.value(QStringLiteral("operation")).toString();
    if (operation == QLatin1String("cleanup")) {
      checkedStage(request);
      answer({{QStringLiteral("ok"), true}, {QStringLiteral("result"), QJsonObject()}});
    } else if (operation == QLatin1String("read-output")) {
      answer(readOutput(request));
    } else if (operation.isEmpty()) {
      answer(run(request));
    } else {
      throw HelperFailure{QStringLiteral("method_not_found")};
    }
  } catch (const HelperFailure& failure) {
    answer({{QStringLiteral("ok"), false}, {QStringLiteral("code"), failure.code}});
    return 1;
  }
  return 0;
}
