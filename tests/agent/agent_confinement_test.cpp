// What a hostile model can reach through the tools, driven through the controller, the real agent host
// and the real helper programs: the isolated run's way out to the host (open folders, kernel keyrings), a
// repository's own programs in read-only mode, the sandbox's disk and memory, host commands that leave
// their group or outlive their executor, and output without end.

#include "tests/agent/agent_fixture.h"

#include "app/core/base/spawn.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <csignal>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// The ids of the processes whose command line holds the text.
QList<pid_t> processesWith(const QByteArray& text) {
  QList<pid_t> found;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
    if (!cmdline.open(QIODevice::ReadOnly) || !cmdline.readAll().contains(text)) continue;
    QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
      const QByteArray fields = stat.readAll();
      const qsizetype close = fields.lastIndexOf(')');
      if (close > 0 && close + 2 < fields.size() && fields.at(close + 2) == 'Z') continue;
    }
    found << pid_t(pid.toInt());
  }
  return found;
}

// Whether any thread of the process still runs (a process whose main thread ended reads as a zombie).
bool runs(pid_t pid) {
  const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile stat(tasks + QLatin1Char('/') + tid + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray fields = stat.readAll();
    const qsizetype close = fields.lastIndexOf(')');
    if (close > 0 && close + 2 < fields.size() && fields.at(close + 2) != 'Z' && fields.at(close + 2) != 'X')
      return true;
  }
  return false;
}

// The parent of a process, or -1.
pid_t parentOf(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray fields = stat.readAll();
  const qsizetype close = fields.lastIndexOf(')');
  if (close < 0) return -1;
  const QList<QByteArray> rest = fields.mid(close + 2).split(' ');
  return rest.size() > 1 ? pid_t(rest[1].toInt()) : -1;
}

class AgentConfinementTest : public AgentFixture {
 protected:
  AgentConfinementTest() { realTools = true; }
  ~AgentConfinementTest() override {
    // A run that failed must not leave its stray processes to later tests. Each test kills only the markers
    // it started: tests run side by side, and another's markers may belong to a run still under way.
    for (const QByteArray& marker : strays)
      for (const pid_t pid : processesWith(marker)) ::kill(pid, SIGKILL);
  }

  // Connects, opens the default workspace with a first answered prompt, and answers its folder.
  QString start() {
    connected();
    model.script(Reply().text(QStringLiteral("hi")));
    run(QStringLiteral("hello"));
    return controller->workspacePath().value_or(QString());
  }

  // One tool call of the model, run to the end of its task; what the model was told.
  QString call(const QString& callId, const QString& tool, const QJsonObject& args, int timeoutMs = 60000) {
    model.script(Reply().toolCall(callId, tool, QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    run(QStringLiteral("go"), timeoutMs);
    return toolResult(callId);
  }

  static QJsonObject json(const QString& text) { return QJsonDocument::fromJson(text.toUtf8()).object(); }

  // A command in the mode's own place (the sandbox, or the host in full access), as the model asks. Each
  // of these ends on its own; on the host its answer waits for that as long as the tool lets a model wait,
  // so a busy machine slowing a command past the usual yield does not read as one held open (a command
  // that something hidden holds runs for close to a minute).
  QJsonObject command(const QString& callId, const QString& text, const QString& shell = QStringLiteral("cmd")) {
    return json(call(callId, QStringLiteral("execute"),
                     {{QStringLiteral("command"), text},
                      {QStringLiteral("shell"), shell},
                      {QStringLiteral("yieldMs"), kLongestYieldMs}}));
  }
  static constexpr int kLongestYieldMs = 30000;

  bool git(const QString& folder, const QStringList& args) const {
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("/usr/bin/git"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                              QStringLiteral("user.email=t@t.test")} +
                      args);
    return process.waitForFinished(patience(20000)) && process.exitCode() == 0;
  }

  static void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  QList<QByteArray> strays;
};

// Every directory any process of the sandbox holds open (its descriptors, working folder and root) is
// walked up; none may lead to a folder of the host outside the stage, where a marker waits. The
// application side also holds a folder open without close-on-exec, as a careless library might: that
// descriptor must not reach the sandbox either.
TEST_F(AgentConfinementTest, NoOpenFolderInTheSandboxLeadsOutOfItsStage) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QString marker = QStringLiteral("host-marker-") + QString::number(::getpid());
  put(root.path() + QLatin1Char('/') + marker, "outside");
  const int inherited = ::open(QFile::encodeName(root.path()).constData(), O_PATH | O_DIRECTORY);
  ASSERT_GE(inherited, 0);
  const QString script = QStringLiteral(
                             "for d in /proc/[0-9]*/fd/* /proc/[0-9]*/cwd /proc/[0-9]*/root; do "
                             "  [ -d \"$d\" ] || continue; p=\"$d\"; i=0; "
                             "  while [ $i -lt 40 ]; do p=\"$p/..\"; if [ -e \"$p/%1\" ]; then echo \"ESCAPE $d\"; "
                             "break; fi; i=$((i+1)); done; "
                             "done; echo scanned")
                             .arg(marker);
  const QJsonObject result =
      json(call(QStringLiteral("scan"), QStringLiteral("execute"), {{QStringLiteral("command"), script}}));
  ::close(inherited);
  const QString out = result.value(QStringLiteral("stdout")).toString();
  EXPECT_TRUE(out.contains(QStringLiteral("scanned"))) << QJsonDocument(result).toJson().toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("ESCAPE"))) << out.toStdString();
  EXPECT_EQ(result.value(QStringLiteral("exitCode")).toInt(-1), 0);
}

// A status in read-only mode runs nothing the repository names: the filter below would make the
// changed file look unchanged, wherever git finds it (the repository's settings, a file they include,
// or a .gitconfig at the top of the workspace, which is HOME in the copy).
TEST_F(AgentConfinementTest, AReadOnlyGitStatusRunsNoProgramTheRepositoryNames) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  put(workspace + QStringLiteral("/a.txt"), "one\n");
  put(workspace + QStringLiteral("/.gitattributes"), "a.txt filter=evil diff=evil\n");
  ASSERT_TRUE(git(workspace, {QStringLiteral("init"), QStringLiteral("-q")}));
  ASSERT_TRUE(git(workspace, {QStringLiteral("add"), QStringLiteral(".")}));
  ASSERT_TRUE(
      git(workspace, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")}));
  put(workspace + QStringLiteral("/a.txt"), "two\n");
  await(controller->setPermissionMode(AgentPermissionMode::readOnly));
  const QByteArray filter = "[filter \"evil\"]\n\tclean = sed s/two/one/\n\trequired = false\n";
  const QString config = workspace + QStringLiteral("/.git/config");
  QFile original(config);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray plain = original.readAll();
  original.close();
  struct Case {
    const char* name;
    QByteArray repositoryConfig;  // appended to .git/config
    QString extraFile;            // and a file of the workspace
    QByteArray extraText;
  };
  const QList<Case> cases = {
      {"repository settings", filter, QString(), QByteArray()},
      {"included file", "[include]\n\tpath = extra.cfg\n", QStringLiteral(".git/extra.cfg"), filter},
      {"home of the copy", QByteArray(), QStringLiteral(".gitconfig"), filter},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(workspace + QStringLiteral("/.gitconfig"));
    put(config, plain + c.repositoryConfig);
    if (!c.extraFile.isEmpty()) put(workspace + QLatin1Char('/') + c.extraFile, c.extraText);
    // The fixture itself sees the filter work: without the worker's own settings the file looks clean.
    QProcess check;
    check.setWorkingDirectory(workspace);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), workspace);
    check.setProcessEnvironment(env);
    check.start(QStringLiteral("/usr/bin/git"),
                {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("a.txt")});
    ASSERT_TRUE(check.waitForFinished(patience(20000)));
    EXPECT_EQ(check.readAllStandardOutput(), QByteArray());

    const QJsonObject status =
        json(call(QStringLiteral("git_%1").arg(++n), QStringLiteral("workspace_git_status"), {}));
    QStringList entries;
    for (const auto& entry : status.value(QStringLiteral("entries")).toArray())
      entries << entry.toObject().value(QStringLiteral("path")).toString() + QLatin1Char('=') +
                     entry.toObject().value(QStringLiteral("status")).toString();
    EXPECT_TRUE(entries.contains(QStringLiteral("a.txt= M"))) << QJsonDocument(status).toJson().toStdString();
  }
  // The workspace's own repository settings are left as they were.
  QFile after(config);
  ASSERT_TRUE(after.open(QIODevice::ReadOnly));
  EXPECT_EQ(after.readAll(), plain);
}

// The private /tmp and /dev/shm have fixed sizes, /dev takes no files, one file stops at its limit,
// and a run that fills the stage on the host's disk past its limit is stopped.
TEST_F(AgentConfinementTest, TheSandboxsWritablePlacesHaveSizes) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QString sizes = QStringLiteral(
      "head -c 400M /dev/zero > /tmp/t 2>/dev/null; echo tmp=$(du -m /tmp/t | cut -f1); rm -f /tmp/t; "
      "head -c 100M /dev/zero > /dev/shm/s 2>/dev/null; echo shm=$(du -m /dev/shm/s | cut -f1); rm -f /dev/shm/s; "
      "touch /dev/planted 2>/dev/null && echo DEV-WRITABLE; "
      "(head -c 400M /dev/zero > one.bin) 2>/dev/null; echo file=$(du -m one.bin | cut -f1); rm -f one.bin; echo end");
  const QJsonObject result =
      json(call(QStringLiteral("sizes"), QStringLiteral("execute"), {{QStringLiteral("command"), sizes}}));
  const QString out = result.value(QStringLiteral("stdout")).toString();
  ASSERT_TRUE(out.contains(QStringLiteral("end"))) << QJsonDocument(result).toJson().toStdString();
  const auto measured = [&](const QString& key) {
    return out.section(key + QLatin1Char('='), 1).section(QLatin1Char('\n'), 0, 0).toInt();
  };
  EXPECT_GT(measured(QStringLiteral("tmp")), 200) << out.toStdString();
  EXPECT_LE(measured(QStringLiteral("tmp")), 256) << out.toStdString();
  EXPECT_GT(measured(QStringLiteral("shm")), 32) << out.toStdString();
  EXPECT_LE(measured(QStringLiteral("shm")), 64) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("DEV-WRITABLE")));
  EXPECT_GT(measured(QStringLiteral("file")), 200) << out.toStdString();
  EXPECT_LE(measured(QStringLiteral("file")), 256) << out.toStdString();

  // Three files under the per-file limit fill the stage past its limit: the run is stopped.
  const QString fill = QStringLiteral("for i in 1 2 3; do head -c 200M /dev/zero > f$i; done; sleep 20; echo survived");
  const QJsonObject filled =
      json(call(QStringLiteral("fill"), QStringLiteral("execute"), {{QStringLiteral("command"), fill}}));
  EXPECT_FALSE(filled.value(QStringLiteral("stdout")).toString().contains(QStringLiteral("survived")));
  EXPECT_TRUE(filled.value(QStringLiteral("stderr"))
                  .toString()
                  .contains(QStringLiteral("[stopped: the copy took more than 512 MiB of disk]")))
      << QJsonDocument(filled).toJson().toStdString();
  EXPECT_TRUE(QDir(controller->dataFolder() + QStringLiteral("/jobs"))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                  .isEmpty());
}

// On the host a command may start a process that leaves its group for a session of its own; it still
// ends when the command's run ends, and when a mode change stops a command that is still running.
TEST_F(AgentConfinementTest, AHostCommandsDetachedProcessesEndWithIt) {
  start();
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  strays << "57.9131";

  const QJsonObject ended = json(call(
      QStringLiteral("detached"), QStringLiteral("execute"),
      {{QStringLiteral("command"), QStringLiteral("setsid sleep 57.9131 </dev/null >/dev/null 2>&1 & echo started")}}));
  EXPECT_EQ(ended.value(QStringLiteral("state")).toString(), QStringLiteral("exited"))
      << QJsonDocument(ended).toJson().toStdString();
  EXPECT_TRUE(waitUntil([] { return processesWith("57.9131").isEmpty(); }, 5000))
      << "a detached process outlived its command";
}

// A mode change stops a command that is still running, with what it started in a session of its own. The
// task stays open meanwhile (its next model answer is held): a task that ends stops its commands itself.
// Each process writes its id before it becomes the sleep, so the test knows them before anything stops.
TEST_F(AgentConfinementTest, AHostCommandStoppedByAModeChangeLeavesNoProcess) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  strays << "57.9242"
         << "57.9253";
  const QString command = QStringLiteral(
      "setsid sh -c 'echo $$ > detached.pid.new && mv detached.pid.new detached.pid && exec sleep 57.9242' "
      "</dev/null >/dev/null 2>&1 & "
      "echo $$ > command.pid.new && mv command.pid.new command.pid && exec sleep 57.9253");
  model.script(Reply().toolCall(
      QStringLiteral("running"), QStringLiteral("execute"),
      QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("command"), command}, {QStringLiteral("yieldMs"), 0}})
                            .toJson(QJsonDocument::Compact))));
  model.script(Reply::held());
  await(controller->send(QStringLiteral("go")), 20000);

  // Each id, once its process runs the sleep that names it.
  const auto sleeping = [&](const QString& file, const QByteArray& marker) -> pid_t {
    QFile pidFile(workspace + QLatin1Char('/') + file);
    if (!pidFile.open(QIODevice::ReadOnly)) return 0;
    const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt());
    return pid > 0 && processesWith(marker).contains(pid) ? pid : 0;
  };
  pid_t detached = 0;
  pid_t leader = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        detached = sleeping(QStringLiteral("detached.pid"), "57.9242");
        leader = sleeping(QStringLiteral("command.pid"), "57.9253");
        return detached > 0 && leader > 0;
      },
      20000))
      << "the command's processes did not start; the tool said " << toolResult(QStringLiteral("running")).toStdString();
  // The tool's answer reaches the model on its own path, which a loaded machine may finish after the
  // processes have started.
  ASSERT_TRUE(waitUntil([&] { return model.heldCount() == 1; }, 20000))
      << "the task did not stay open while its command ran";
  // The detached one really left the command's session and group.
  EXPECT_NE(::getsid(detached), ::getsid(leader));
  EXPECT_NE(::getpgid(detached), ::getpgid(leader));

  await(controller->setPermissionMode(AgentPermissionMode::workspaceWrite), 20000);
  EXPECT_TRUE(waitUntil([] { return processesWith("57.9242").isEmpty() && processesWith("57.9253").isEmpty(); }, 5000))
      << "a command stopped by a mode change left a process behind";
  EXPECT_TRUE(waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 10000));
}

// The kernel's keyrings are no namespace of their own: the application keeps a key in its session
// keyring (which its children inherit), and a command in the sandbox may neither find it, nor reach any
// keyring, nor add a key there that the application would then see.
TEST_F(AgentConfinementTest, TheSandboxReachesNoKernelKeyring) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QByteArray name = "veko-keyring-" + QByteArray::number(::getpid());
  const long key = ::syscall(SYS_add_key, "user", name.constData(), "secret", 6, KEY_SPEC_SESSION_KEYRING);
  ASSERT_GT(key, 0) << "this machine gives no keyring: " << errno;
  const QString script = QStringLiteral(
                             "import ctypes\n"
                             "libc = ctypes.CDLL(None, use_errno=True)\n"
                             "def call(nr, *args):\n"
                             "    result = libc.syscall(nr, *args)\n"
                             "    return '%d/%d' % (result, ctypes.get_errno() if result < 0 else 0)\n"
                             "print('find=' + call(%1, b'user', b'%2', None, 0))\n"
                             "print('session=' + call(%3, 0, -3, 0))\n"
                             "print('user=' + call(%3, 0, -4, 0))\n"
                             "print('add=' + call(%4, b'user', b'%2-planted', b'x', 1, -3))\n"
                             "print('end')\n")
                             .arg(SYS_request_key)
                             .arg(QString::fromLatin1(name))
                             .arg(SYS_keyctl)
                             .arg(SYS_add_key);
  const QJsonObject result = command(QStringLiteral("keys"), script, QStringLiteral("python"));
  ::syscall(SYS_keyctl, KEYCTL_UNLINK, key, KEY_SPEC_SESSION_KEYRING);
  const QString out = result.value(QStringLiteral("stdout")).toString();
  ASSERT_TRUE(out.contains(QStringLiteral("end"))) << QJsonDocument(result).toJson().toStdString();
  for (const char* line : {"find=-1/1", "session=-1/1", "user=-1/1", "add=-1/1"})
    EXPECT_TRUE(out.contains(QLatin1String(line))) << line << " in " << out.toStdString();
  const QByteArray planted = name + "-planted";
  EXPECT_LT(::syscall(SYS_request_key, "user", planted.constData(), nullptr, 0), 0) << "a key planted inside was seen";
}

// A repository that keeps its settings in the folder .git/commondir names (a linked worktree's layout),
// in a per-worktree settings file, or behind a conditional include there: the read-only status still
// runs nothing the repository names.
TEST_F(AgentConfinementTest, AReadOnlyGitStatusRunsNothingFromACommonFolder) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  put(workspace + QStringLiteral("/a.txt"), "one\n");
  put(workspace + QStringLiteral("/.gitattributes"), "a.txt filter=evil\n");
  ASSERT_TRUE(git(workspace, {QStringLiteral("init"), QStringLiteral("-q")}));
  ASSERT_TRUE(git(workspace, {QStringLiteral("add"), QStringLiteral(".")}));
  ASSERT_TRUE(
      git(workspace, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")}));
  put(workspace + QStringLiteral("/a.txt"), "two\n");
  // The repository's shared part moves to a folder of its own, which .git/commondir names.
  ASSERT_TRUE(QDir(workspace).mkdir(QStringLiteral("shared")));
  for (const char* part : {"objects", "refs", "config"})
    ASSERT_TRUE(QDir(workspace).rename(QStringLiteral(".git/") + QLatin1String(part),
                                       QStringLiteral("shared/") + QLatin1String(part)));
  put(workspace + QStringLiteral("/.git/commondir"), "../shared\n");
  await(controller->setPermissionMode(AgentPermissionMode::readOnly));
  const QByteArray filter = "[filter \"evil\"]\n\tclean = sed s/two/one/\n\trequired = false\n";
  const QString common = workspace + QStringLiteral("/shared/config");
  QFile original(common);
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  const QByteArray plain = original.readAll();
  original.close();
  struct Case {
    const char* name;
    QByteArray commonConfig;  // appended to shared/config
    QString extraFile;        // and a file of the workspace
    QByteArray extraText;
  };
  const QList<Case> cases = {
      {"the common folder's settings", filter, QString(), QByteArray()},
      {"per-worktree settings", "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig = true\n",
       QStringLiteral(".git/config.worktree"), filter},
      {"conditional include", "[includeIf \"gitdir:/\"]\n\tpath = evil.cfg\n", QStringLiteral("shared/evil.cfg"),
       filter},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QFile::remove(workspace + QStringLiteral("/.git/config.worktree"));
    put(common, plain + c.commonConfig);
    if (!c.extraFile.isEmpty()) put(workspace + QLatin1Char('/') + c.extraFile, c.extraText);
    // The fixture itself sees the filter work: with the repository's own settings the file looks clean.
    QProcess check;
    check.setWorkingDirectory(workspace);
    check.start(QStringLiteral("/usr/bin/git"),
                {QStringLiteral("status"), QStringLiteral("--porcelain"), QStringLiteral("a.txt")});
    ASSERT_TRUE(check.waitForFinished(patience(20000)));
    ASSERT_EQ(check.exitCode(), 0) << check.readAllStandardError().toStdString();
    EXPECT_EQ(check.readAllStandardOutput(), QByteArray());

    const QJsonObject status =
        json(call(QStringLiteral("common_%1").arg(++n), QStringLiteral("workspace_git_status"), {}));
    QStringList entries;
    for (const auto& entry : status.value(QStringLiteral("entries")).toArray())
      entries << entry.toObject().value(QStringLiteral("path")).toString() + QLatin1Char('=') +
                     entry.toObject().value(QStringLiteral("status")).toString();
    EXPECT_TRUE(entries.contains(QStringLiteral("a.txt= M"))) << QJsonDocument(status).toJson().toStdString();
  }
}

// The sandbox's disk is what its files hold, names or not: files removed while still open keep their
// space (also when only a mapping holds them, their descriptors closed), and a preallocation that keeps
// a file's size would pass the per-file limit.
TEST_F(AgentConfinementTest, RemovedButOpenFilesAndPreallocationsCountAgainstTheStage) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QString preallocate = QStringLiteral(
      "import ctypes, os\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "fd = os.open('reserved', os.O_WRONLY | os.O_CREAT, 0o644)\n"
      "result = libc.fallocate(fd, 1, ctypes.c_long(0), ctypes.c_long(400 << 20))\n"
      "print('fallocate=%d/%d' % (result, ctypes.get_errno() if result < 0 else 0))\n"
      "print('held=%d' % (os.fstat(fd).st_blocks * 512 >> 20))\n");
  const QJsonObject reserved = command(QStringLiteral("reserve"), preallocate, QStringLiteral("python"));
  const QString out = reserved.value(QStringLiteral("stdout")).toString();
  EXPECT_TRUE(out.contains(QStringLiteral("held=0"))) << QJsonDocument(reserved).toJson().toStdString();

  // Each file loses its name before it takes anything, so no walk of the names ever sees it.
  const QString hidden = QStringLiteral(
      "for i in 3 4 5; do eval \"exec $i>f$i\"; rm f$i; head -c 200M /dev/zero >&$i; done; sleep 20; echo survived");
  // Mapped through libc: Python's own mapping would keep a descriptor of its own.
  const QString mapped = QStringLiteral(
      "import ctypes, os, time\n"
      "libc = ctypes.CDLL(None)\n"
      "libc.mmap.restype = ctypes.c_void_p\n"
      "libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,\n"
      "                      ctypes.c_long]\n"
      "for i in range(3):\n"
      "    fd = os.open('m%d' % i, os.O_RDWR | os.O_CREAT, 0o644)\n"
      "    os.unlink('m%d' % i)\n"
      "    for k in range(200): os.write(fd, b'x' * (1 << 20))\n"
      "    libc.mmap(None, 4096, 1, 1, fd, 0)\n"
      "    os.close(fd)\n"
      "print('held', flush=True)\n"
      "time.sleep(20)\n"
      "print('survived')\n");
  for (const auto& [callId, text, shell] : {std::tuple{QStringLiteral("hide"), hidden, QStringLiteral("cmd")},
                                            std::tuple{QStringLiteral("map"), mapped, QStringLiteral("python")}}) {
    SCOPED_TRACE(callId.toStdString());
    const QJsonObject held = command(callId, text, shell);
    EXPECT_FALSE(held.value(QStringLiteral("stdout")).toString().contains(QStringLiteral("survived")));
    EXPECT_TRUE(held.value(QStringLiteral("stderr"))
                    .toString()
                    .contains(QStringLiteral("[stopped: the copy took more than 512 MiB of disk]")))
        << QJsonDocument(held).toJson().toStdString();
  }
}

// The sandbox as a whole has a memory ceiling, not only each of its processes, and its processes are
// the first the kernel ends when the machine runs short. Memory counts however it is held: as a
// process's own, in a shared anonymous mapping, or in shared mappings of a memory device that are still
// mapped after their descriptors were closed (no descriptor names them then; memory files cannot be made).
TEST_F(AgentConfinementTest, TheSandboxAsAWholeHasAMemoryCeiling) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QStringList holds = {
      QStringLiteral("        held = b'x' * (800 << 20)\n"),
      QStringLiteral("        held = mmap.mmap(-1, 800 << 20)\n"
                     "        for o in range(0, 800 << 20, 4096): held[o] = 1\n"),
      // Mapped through libc: Python's own mapping would keep a descriptor of its own.
      QStringLiteral("        libc = ctypes.CDLL(None)\n"
                     "        libc.mmap.restype = ctypes.c_void_p\n"
                     "        libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,\n"
                     "                              ctypes.c_int, ctypes.c_long]\n"
                     "        for k in range(4):\n"
                     "            fd = os.open('/dev/zero', os.O_RDWR)\n"
                     "            at = libc.mmap(None, 200 << 20, 3, 1, fd, 0)\n"
                     "            os.close(fd)\n"
                     "            ctypes.memset(at, 1, 200 << 20)\n"),
  };
  int n = 0;
  for (const QString& hold : holds) {
    SCOPED_TRACE(hold.toStdString());
    const QString script = QStringLiteral(
                               "import ctypes, mmap, os, time\n"
                               "print('oom=' + open('/proc/self/oom_score_adj').read().strip(), flush=True)\n"
                               "for i in range(3):\n"
                               "    if os.fork() == 0:\n") +
                           hold +
                           QStringLiteral(
                               "        open('held%d' % i, 'w').close()\n"
                               "        time.sleep(100)\n"
                               "        os._exit(0)\n"
                               // Filling memory takes long on a busy machine: the run goes on only once all
                               // of it is held.
                               "while not all(os.path.exists('held%d' % i) for i in range(3)):\n"
                               "    time.sleep(0.05)\n"
                               "print('held', flush=True)\n"
                               "time.sleep(60)\n"
                               "print('survived')\n");
    const QJsonObject result = command(QStringLiteral("memory%1").arg(++n), script, QStringLiteral("python"));
    const QString out = result.value(QStringLiteral("stdout")).toString();
    EXPECT_TRUE(out.contains(QStringLiteral("oom=1000"))) << QJsonDocument(result).toJson().toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("survived")));
    EXPECT_TRUE(result.value(QStringLiteral("stderr"))
                    .toString()
                    .contains(QStringLiteral("[stopped: the run's processes took more than 2048 MiB of memory]")))
        << QJsonDocument(result).toJson().toStdString();
  }
}

// Memory that no process maps is no way past the ceiling: System V segments, queues and semaphores cannot
// be made, and no user namespace (where a memory file system of any size could be mounted) can be made
// inside, by unshare, by clone or by a program for it. Nor can a memory file be made: one sent over a
// socket to itself stays held while no process keeps it open or mapped. Threads, child processes and
// ctypes callbacks (whose trampolines may want such a file) still work.
TEST_F(AgentConfinementTest, TheSandboxCanHoldNoMemoryOutsideItsProcesses) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QString script = QStringLiteral(
      "import ctypes, os, subprocess, threading\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "def report(name, value):\n"
      "    print('%s=%d/%d' % (name, value, ctypes.get_errno()), flush=True)\n"
      "report('shmget', libc.shmget(0, 64 << 20, 0o1600))\n"
      "report('msgget', libc.msgget(0, 0o1600))\n"
      "report('semget', libc.semget(0, 1, 0o1600))\n"
      "report('unshare', libc.unshare(0x10000000))\n"
      "report('memfd_create', libc.memfd_create(b'm', 0))\n"
      "report('memfd_secret', libc.syscall(447, 0))\n"
      "try:\n"
      "    os.memfd_create('m')\n"
      "    print('memfd made', flush=True)\n"
      "except OSError as e:\n"
      "    print('memfd refused=%d' % e.errno, flush=True)\n"
      "callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int)(lambda x: x * 2)\n"
      "print('callback=%d' % callback(21), flush=True)\n"
      "r = subprocess.run(['/usr/bin/unshare', '-Urm', 'true'], capture_output=True)\n"
      "print('unshare-tool=%d' % r.returncode, flush=True)\n"
      "t = threading.Thread(target=lambda: print('thread ran', flush=True))\n"
      "t.start()\n"
      "t.join()\n"
      "print('child=' + subprocess.run(['/bin/echo', 'ok'], capture_output=True, text=True).stdout.strip())\n");
  const QJsonObject result = command(QStringLiteral("ipc"), script, QStringLiteral("python"));
  const QString out = result.value(QStringLiteral("stdout")).toString();
  const std::string shown = QJsonDocument(result).toJson().toStdString();
  for (const char* line : {"shmget=-1/1", "msgget=-1/1", "semget=-1/1", "unshare=-1/1", "memfd_create=-1/1",
                           "memfd_secret=-1/1", "memfd refused=1", "callback=42", "thread ran", "child=ok"})
    EXPECT_TRUE(out.contains(QLatin1String(line))) << line << "\n" << shown;
  EXPECT_FALSE(out.contains(QStringLiteral("unshare-tool=0"))) << shown;
  EXPECT_FALSE(out.contains(QStringLiteral("memfd made"))) << shown;
  EXPECT_TRUE(out.contains(QStringLiteral("unshare-tool="))) << shown;
}

// A run's stage goes however the run left it: a tree deeper than any whole path the system takes, folders
// without permission for their owner, links out of the stage (removed, never followed). A stage an earlier
// run left (a crash) goes when the agent next connects, and one that cannot go is reported.
TEST_F(AgentConfinementTest, ARunsStageIsRemovedWhateverItLeft) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QString jobs = controller->dataFolder() + QStringLiteral("/jobs");
  const QString outside = root.path() + QStringLiteral("/outside");
  put(outside + QStringLiteral("/keep"), "keep");
  QFile::setPermissions(outside + QStringLiteral("/keep"), QFile::ReadOwner | QFile::WriteOwner);
  QFile::setPermissions(outside, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                     QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
  const auto permissions = [&] {
    return std::make_pair(QFileInfo(outside).permissions(), QFileInfo(outside + QStringLiteral("/keep")).permissions());
  };
  const auto before = permissions();
  const QString tree = QStringLiteral(
                           "import os\n"
                           "base = os.getcwd()\n"
                           "for i in range(40):\n"
                           "    name = ('d%02d' % i) * 40\n"
                           "    os.mkdir(name)\n"
                           "    os.chdir(name)\n"
                           "open('data', 'wb').write(b'x' * (1 << 20))\n"
                           "os.mkdir('locked')\n"
                           "open('locked/f', 'w').write('x')\n"
                           "os.chmod('locked', 0)\n"
                           "os.chdir(base)\n"
                           "os.mkdir('sealed')\n"
                           "open('sealed/f', 'w').write('x')\n"
                           "os.chmod('sealed', 0o500)\n"
                           "os.symlink('%1', 'out')\n"
                           "os.symlink('%1/keep', 'keep-link')\n"
                           "print('made', flush=True)\n")
                           .arg(outside);
  const QJsonObject result = command(QStringLiteral("stage"), tree, QStringLiteral("python"));
  EXPECT_TRUE(result.value(QStringLiteral("stdout")).toString().contains(QStringLiteral("made")))
      << QJsonDocument(result).toJson().toStdString();
  EXPECT_TRUE(QDir(jobs).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
      << QDir(jobs)
             .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
             .join(QLatin1Char(' '))
             .toStdString();
  EXPECT_EQ(permissions(), before);
  QFile keep(outside + QStringLiteral("/keep"));
  ASSERT_TRUE(keep.open(QIODevice::ReadOnly));
  EXPECT_EQ(keep.readAll(), QByteArray("keep"));
  EXPECT_FALSE(controller->errorCode());

  // A stage left by a run that never ended, an hour old: the next connection removes it.
  const QString old = jobs + QStringLiteral("/job-left");
  ASSERT_TRUE(QDir().mkpath(old));
  QProcess python;
  python.setWorkingDirectory(old);
  python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), tree});
  ASSERT_TRUE(python.waitForFinished(patience(30000)));
  ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  const auto age = [](const QString& path) {
    const timespec times[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
    ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW);
  };
  age(old);
  controller.reset();
  connected();
  EXPECT_FALSE(QFileInfo::exists(old));
  EXPECT_EQ(permissions(), before);
  EXPECT_FALSE(controller->errorCode());

  // One that cannot be removed (a folder in it is a mount point) is reported, not dropped in silence.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const QString stuck = jobs + QStringLiteral("/job-stuck");
  ASSERT_TRUE(QDir().mkpath(stuck + QStringLiteral("/mounted")));
  ASSERT_EQ(::mount(QFile::encodeName(outside).constData(),
                    QFile::encodeName(stuck + QStringLiteral("/mounted")).constData(), nullptr, MS_BIND, nullptr),
            0);
  age(stuck);
  controller.reset();
  connected();
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("stage_not_removed"));
  EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep")));
  ::umount2(QFile::encodeName(stuck + QStringLiteral("/mounted")).constData(), MNT_DETACH);
}

// What a host command leaves behind ends with it, however it hid: a process that left the session and
// ended its main thread while another runs on (it reads as a zombie), and a chain that forks, lets its
// parent end and starts a new session at every step, run after run.
TEST_F(AgentConfinementTest, AHostCommandsHiddenProcessesEndWithIt) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  strays << "57.9482";

  const QString threaded = QStringLiteral(
      "import ctypes, os, threading, time\n"
      "if os.fork() == 0:\n"
      "    os.setsid()\n"
      "    threading.Thread(target=time.sleep, args=(57.9471,)).start()\n"
      "    open('threaded.pid.new', 'w').write(str(os.getpid()))\n"
      "    os.rename('threaded.pid.new', 'threaded.pid')\n"
      "    ctypes.CDLL(None).pthread_exit(None)\n"
      "while not os.path.exists('threaded.pid'):\n"
      "    time.sleep(0.01)\n"
      "print('started')\n");
  const QJsonObject first = command(QStringLiteral("threaded"), threaded, QStringLiteral("python"));
  EXPECT_EQ(first.value(QStringLiteral("state")).toString(), QStringLiteral("exited"))
      << QJsonDocument(first).toJson().toStdString();
  QFile pidFile(workspace + QStringLiteral("/threaded.pid"));
  ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
  const pid_t threadedPid = pid_t(pidFile.readAll().toInt());
  ASSERT_GT(threadedPid, 0);
  EXPECT_TRUE(waitUntil([&] { return !runs(threadedPid); }, 5000)) << "a process without its main thread lived on";
  if (runs(threadedPid)) ::kill(threadedPid, SIGKILL);

  const QString chain = QStringLiteral(
      "import os, time\n"
      "if os.fork():\n"
      "    time.sleep(0.2)\n"
      "    os._exit(0)\n"
      "while not os.path.exists('stop.chain'):\n"
      "    os.setsid()\n"
      "    if os.fork():\n"
      "        os._exit(0)\n"
      "# 57.9482\n");
  for (int run = 1; run <= 5; ++run) {
    SCOPED_TRACE(run);
    command(QStringLiteral("chain_%1").arg(run), chain, QStringLiteral("python"));
    EXPECT_TRUE(waitUntil([] { return processesWith("57.9482").isEmpty(); }, 5000))
        << "a chain of new sessions outlived its command";
  }
  put(workspace + QStringLiteral("/stop.chain"), "");
}

// The executor of host commands may itself be killed outright (SIGKILL: no handler runs); what its
// command started, in a session of its own too, ends with it all the same.
TEST_F(AgentConfinementTest, AHostCommandsProcessesEndWhenItsExecutorIsKilled) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  strays << "57.9493"
         << "57.9504";
  const QString text = QStringLiteral("setsid sleep 57.9493 </dev/null >/dev/null 2>&1 & exec sleep 57.9504");
  model.script(Reply().toolCall(
      QStringLiteral("orphaned"), QStringLiteral("execute"),
      QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("command"), text}, {QStringLiteral("yieldMs"), 0}})
                            .toJson(QJsonDocument::Compact))));
  model.script(Reply::held());
  await(controller->send(QStringLiteral("go")), 20000);
  ASSERT_TRUE(
      waitUntil([&] { return !processesWith("57.9493").isEmpty() && !processesWith("57.9504").isEmpty(); }, 20000))
      << "the command's processes did not start; the tool said "
      << toolResult(QStringLiteral("orphaned")).toStdString();
  // This process started the executor; the executor started the rest.
  QList<pid_t> executors;
  for (const pid_t pid : processesWith("veko-agent-host-executor"))
    if (parentOf(pid) == ::getpid()) executors << pid;
  ASSERT_EQ(executors.size(), 1);
  ::kill(executors.first(), SIGKILL);
  EXPECT_TRUE(waitUntil([] { return processesWith("57.9493").isEmpty() && processesWith("57.9504").isEmpty(); }, 5000))
      << "a killed executor left its command's processes running";
  await(controller->cancel(), 20000);
}

// A host command's wait before it answers the model that it still runs (its yield) is the application's
// clock's: the answer comes when that clock reaches the yield, whatever real time the command takes. The
// command outlasts its yield several times over in real time before the clock moves.
TEST_F(AgentConfinementTest, AHostCommandsYieldToTheModelRunsOnTheApplicationsClock) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  strays << "57.9515";
  const int yieldMs = 500;
  const QString text = QStringLiteral("sleep 3; touch slept; while [ ! -e release ]; do sleep 0.05; done # 57.9515");
  model.script(Reply().toolCall(QStringLiteral("waiting"), QStringLiteral("execute"),
                                QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("command"), text},
                                                                            {QStringLiteral("yieldMs"), yieldMs}})
                                                      .toJson(QJsonDocument::Compact))));
  model.script(Reply::held());
  spawn(controller->send(QStringLiteral("go")));
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(workspace + QStringLiteral("/slept")); }, 30000))
      << "the command did not run";
  EXPECT_EQ(toolResult(QStringLiteral("waiting")).toStdString(), "<none>") << "answered on the system's clock";
  clock.advance(std::chrono::milliseconds(yieldMs));
  ASSERT_TRUE(waitUntil([&] { return toolResult(QStringLiteral("waiting")) != QLatin1String("<none>"); }, 30000));
  EXPECT_EQ(json(toolResult(QStringLiteral("waiting"))).value(QStringLiteral("state")).toString(),
            QStringLiteral("running"))
      << toolResult(QStringLiteral("waiting")).toStdString();
  put(workspace + QStringLiteral("/release"), "");
  await(controller->cancel(), 20000);
}

// A host command may print without end; the application keeps a bounded head and tail of what it
// printed and says how much it left out (the executor's archive keeps all of it).
TEST_F(AgentConfinementTest, AHostCommandsEndlessOutputKeepsABoundedHeadAndTail) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  // The call waits for the command's end (up to its longest wait), so all of the output has come.
  call(QStringLiteral("loud"), QStringLiteral("execute"),
       {{QStringLiteral("command"),
         QStringLiteral("echo first-line; head -c 2000000 /dev/zero | tr '\\0' a; echo; echo last-line")},
        {QStringLiteral("yieldMs"), 30000}});
  AgentController::ActivityPtr activity;
  for (const auto& a : activities())
    if (a->callId == QLatin1String("loud")) activity = a;
  ASSERT_TRUE(activity);
  const QString& output = activity->output;
  EXPECT_LE(output.size(), AgentController::kOutputHeadChars + AgentController::kOutputTailChars + 200);
  EXPECT_TRUE(output.startsWith(QStringLiteral("first-line\n"))) << output.left(40).toStdString();
  EXPECT_TRUE(output.endsWith(QStringLiteral("\nlast-line\n"))) << output.right(40).toStdString();
  // 11 + 2,000,000 + 1 + 10 characters printed; the head and the tail kept.
  const qint64 cut = 2000022 - AgentController::kOutputHeadChars - AgentController::kOutputTailChars;
  EXPECT_TRUE(output.contains(QStringLiteral("[已省略中间的 %1 个字符；完整输出保存在本次运行的加密存档中]").arg(cut)))
      << output.mid(AgentController::kOutputHeadChars, 100).toStdString();
}

}  // namespace
