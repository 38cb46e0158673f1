// What a hostile model can reach through the tools, driven through the controller, the real agent host
// and the real helper programs: the isolated run's way out to the host, a repository's own programs in
// read-only mode, the sizes of the sandbox's writable places, and host commands that leave their group.

#include "tests/agent/agent_fixture.h"

#include <fcntl.h>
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

}  // namespace
