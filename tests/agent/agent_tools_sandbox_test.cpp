// The tool executor on its own: its gate, the sandbox measured from inside a command, the helper
// programs fed bad input, and what survives a new executor (skill folders, backups).

#include "app/core/agent/agent_tools.h"
#include "tests/agent/run_later_layouts.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;

namespace {

const QString kRuntime = veko::test::qAgentRuntimeDir();

class AgentToolsSandboxTest : public ::testing::Test {
 protected:
  AgentToolsSandboxTest() {
    QDir().mkpath(workspace());
    QDir().mkpath(dataFolder());
  }
  QString workspace() const { return root.path() + QStringLiteral("/ws"); }
  QString appSupport() const { return root.path() + QStringLiteral("/app"); }
  QString dataFolder() const { return appSupport() + QStringLiteral("/agent/scope1"); }

  std::unique_ptr<AgentTools> makeTools(AgentPermissionMode mode, const QString& runtime = kRuntime) {
    auto tools = std::make_unique<AgentTools>(
        runtime, dataFolder(), [this](const AgentChange& c) { changes << c; }, QStringList{appSupport()},
        QStringLiteral("scope1"));
    tools->setPermission(mode);
    if (QFileInfo(workspace()).isDir()) await(tools->selectWorkspace(workspace(), std::nullopt));
    return tools;
  }

  static void put(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
  }

  // The failure code of a call, or "ok".
  template <typename T>
  static QString code(QCoro::Task<T>&& task) {
    try {
      await(std::move(task), 60000);
      return QStringLiteral("ok");
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
  }

  static QJsonObject content(const QJsonObject& result) {
    return QJsonDocument::fromJson(result.value(QStringLiteral("content")).toString().toUtf8()).object();
  }

  QTemporaryDir root;
  QList<AgentChange> changes;
};

TEST_F(AgentToolsSandboxTest, TheExecutorsOwnGateRefusesBeforeAnythingStarts) {
  put(workspace() + QStringLiteral("/a.txt"), "hello\n");
  struct Case {
    AgentPermissionMode mode;
    const char* tool;
    QJsonObject args;
    const char* code;
  };
  using M = AgentPermissionMode;
  const QList<Case> cases = {
      {M::readOnly,
       "workspace_write",
       {{QStringLiteral("path"), QStringLiteral("a.txt")}, {QStringLiteral("content"), QStringLiteral("x")}},
       "permission_read_only"},
      {M::readOnly, "execute", {{QStringLiteral("command"), QStringLiteral("touch z")}}, "permission_read_only"},
      {M::readOnly, "document_create", {{QStringLiteral("path"), QStringLiteral("a.md")}}, "permission_read_only"},
      {M::readOnly, "module_test_run", {}, "permission_read_only"},
      {M::workspaceWrite, "module_web_preview", {}, "module_tool_not_granted"},
      {M::workspaceWrite,
       "process_wait",
       {{QStringLiteral("processId"), QString(32, QLatin1Char('a'))}},
       "full_access_not_granted"},
      {M::workspaceWrite,
       "execute",
       {{QStringLiteral("command"), QString(16001, QLatin1Char('x'))}},
       "invalid_command"},
      {M::workspaceWrite,
       "execute",
       {{QStringLiteral("command"), QStringLiteral("true")}, {QStringLiteral("cwd"), QStringLiteral("a\\b")}},
       "permission_outside_workspace"},
      {M::fullAccess, "execute", {{QStringLiteral("command"), QStringLiteral("   ")}}, "invalid_command"},
      {M::fullAccess,
       "execute",
       {{QStringLiteral("command"), QStringLiteral("true")}, {QStringLiteral("verification"), QStringLiteral("unit")}},
       "verification_marker_required"},
      {M::workspaceWrite, "web_fetch", {{QStringLiteral("url"), QStringLiteral("http://example.com/")}}, "url_denied"},
      {M::workspaceWrite,
       "web_fetch",
       {{QStringLiteral("url"), QStringLiteral("https://example.com:8443/")}},
       "url_denied"},
      {M::workspaceWrite,
       "web_fetch",
       {{QStringLiteral("url"), QStringLiteral("https://u:p@example.com/")}},
       "url_denied"},
      {M::workspaceWrite, "web_fetch", {{QStringLiteral("url"), QStringLiteral("https://10.0.0.5/")}}, "url_denied"},
      {M::workspaceWrite, "web_fetch", {{QStringLiteral("url"), QStringLiteral("https://[fe80::1]/")}}, "url_denied"},
      {M::workspaceWrite, "web_search", {{QStringLiteral("query"), QString(1001, QLatin1Char('q'))}}, "invalid_query"},
      {M::workspaceWrite, "task_review", {{QStringLiteral("checks"), QJsonArray()}}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    auto tools = makeTools(c.mode);
    EXPECT_EQ(code(tools->execute(QString::fromLatin1(c.tool), c.args, QStringLiteral("t1"))),
              QString::fromLatin1(c.code));
    EXPECT_EQ(tools->runningHelpers(), 0);
  }
  EXPECT_FALSE(QFileInfo::exists(dataFolder() + QStringLiteral("/process-output")));
  EXPECT_TRUE(
      QDir(dataFolder() + QStringLiteral("/jobs")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
  QFile a(workspace() + QStringLiteral("/a.txt"));
  ASSERT_TRUE(a.open(QIODevice::ReadOnly));
  EXPECT_EQ(a.readAll(), QByteArray("hello\n"));

  // Public addresses, by the table's edges.
  const auto v4 = [](int a, int b, int c, int d) {
    QByteArray bytes(4, 0);
    bytes[0] = char(a);
    bytes[1] = char(b);
    bytes[2] = char(c);
    bytes[3] = char(d);
    return bytes;
  };
  EXPECT_FALSE(AgentTools::publicAddress(v4(192, 2, 3, 4)));
  EXPECT_TRUE(AgentTools::publicAddress(v4(192, 1, 2, 3)));
  EXPECT_TRUE(AgentTools::publicAddress(v4(198, 52, 0, 1)));
  EXPECT_TRUE(AgentTools::publicAddress(v4(100, 128, 0, 1)));
  EXPECT_FALSE(AgentTools::publicAddress(v4(100, 127, 255, 255)));
  EXPECT_FALSE(AgentTools::publicAddress(v4(127, 0, 0, 1)));
  EXPECT_TRUE(AgentTools::publicAddress(QByteArray::fromHex("26064700000000000000000000001111")));
  EXPECT_FALSE(AgentTools::publicAddress(QByteArray::fromHex("20010db8000000000000000000000001")));
  EXPECT_FALSE(AgentTools::publicAddress(QByteArray::fromHex("00000000000000000000ffff7f000001")));
}

TEST_F(AgentToolsSandboxTest, WorkspacePolicyOnPosixPaths) {
  const QString home = qEnvironmentVariable("HOME");
  ASSERT_FALSE(home.isEmpty());
  QDir().mkpath(home + QStringLiteral("/projects/p"));
  // Made private, as whatever the program keeps there is: the suite checks it.
  const QString otherSettings =
      qEnvironmentVariable("XDG_CONFIG_HOME", home + QStringLiteral("/.config")) + QStringLiteral("/x");
  QDir().mkpath(otherSettings);
  QFile::setPermissions(otherSettings, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  QDir().mkpath(dataFolder() + QStringLiteral("/inner"));
  QDir().mkpath(root.path() + QStringLiteral("/Link-target"));
  QFile::link(root.path() + QStringLiteral("/Link-target"), root.path() + QStringLiteral("/link"));
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  struct Case {
    QString folder;
    std::optional<QString> expected;
    const char* code;
  };
  const QList<Case> cases = {
      {QStringLiteral("/"), std::nullopt, "workspace_denied"},
      {QStringLiteral("/usr/share"), std::nullopt, "workspace_denied"},
      {QStringLiteral("/etc"), std::nullopt, "workspace_denied"},
      {home, std::nullopt, "workspace_denied"},
      {qEnvironmentVariable("XDG_CONFIG_HOME", home + QStringLiteral("/.config")) + QStringLiteral("/x"), std::nullopt,
       "workspace_denied"},
      {dataFolder() + QStringLiteral("/inner"), std::nullopt, "workspace_denied"},
      {appSupport(), std::nullopt, "workspace_denied"},
      {kRuntime, std::nullopt, "workspace_denied"},
      {QStringLiteral("/home/someone-else"), std::nullopt, "workspace_denied"},
      {root.path() + QStringLiteral("/missing"), std::nullopt, "workspace_denied"},
      // A known workspace replaced by a link to elsewhere is refused when reopened.
      {root.path() + QStringLiteral("/link"), root.path() + QStringLiteral("/link"), "workspace_denied"},
      {home + QStringLiteral("/projects/p"), std::nullopt, "ok"},
      {root.path() + QStringLiteral("/link"), std::nullopt, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.toStdString());
    EXPECT_EQ(code(tools->selectWorkspace(c.folder, c.expected)), QString::fromLatin1(c.code));
  }
  EXPECT_EQ(tools->workspaceRoot().value_or(QString()), root.path() + QStringLiteral("/Link-target"));
  // Ids and containment are case-sensitive on resolved paths.
  EXPECT_NE(AgentTools::workspaceId(QStringLiteral("/a/B")), AgentTools::workspaceId(QStringLiteral("/a/b")));
  EXPECT_TRUE(AgentTools::inside(QStringLiteral("/a/b/c"), QStringLiteral("/a/b/")));
  EXPECT_FALSE(AgentTools::inside(QStringLiteral("/a/bc"), QStringLiteral("/a/b")));
  EXPECT_FALSE(AgentTools::inside(QStringLiteral("/a/B/c"), QStringLiteral("/a/b")));
}

TEST_F(AgentToolsSandboxTest, AnIsolatedCommandIsConfined) {
  const QString home = qEnvironmentVariable("HOME");
  put(home + QStringLiteral("/canary.txt"), "canary-4711");
  put(workspace() + QStringLiteral("/src/a.txt"), "workspace file\n");
  // A Linux file name with backslashes stays one name inside the stage.
  put(workspace() + QStringLiteral("/..\\..\\x"), "odd name");
  QTcpServer listener;
  ASSERT_TRUE(listener.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
  const QString tmpLeak = QStringLiteral("/tmp/veko-leak-") + QString::number(QCoreApplication::applicationPid());
  const QString script =
      QStringLiteral(
          "echo uid=$(id -u); cat src/a.txt; ls -A; "
          "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", %1), timeout=2)' 2>/dev/null && echo "
          "CONNECTED; "
          "python3 -c 'import socket; socket.getaddrinfo(\"localhost\", 80)' 2>/dev/null && echo RESOLVED; "
          // io_uring can open sockets the socket filter never sees; an x32 number is socket() by another name.
          "python3 -c 'import ctypes; c = ctypes.CDLL(None); p = ctypes.create_string_buffer(120); "
          "print(\"URING\" if c.syscall(425, 1, p) >= 0 else \"\"); "
          "print(\"X32\" if c.syscall(0x40000000 | 41, 2, 1, 0) >= 0 else \"\")'; "
          "cat %2/canary.txt 2>/dev/null && echo CANARY; "
          "touch %3/leak %2/leak %4 made-here 2>/dev/null; "
          // Forked from Python, which gives up at the first refused fork where the shell would wait and
          // retry until earlier children had ended: the count is of processes alive at once.
          "python3 -c 'import os, time\n"
          "n = 0\n"
          "try:\n"
          "    while n < 600:\n"
          "        if os.fork() == 0:\n"
          "            time.sleep(30)\n"
          "            os._exit(0)\n"
          "        n += 1\n"
          "except OSError:\n"
          "    pass\n"
          "print(\"procs=%d\" % n)'")
          .arg(listener.serverPort())
          .arg(home, workspace(), tmpLeak);
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const QJsonObject result = content(await(
      tools->execute(QStringLiteral("execute"), {{QStringLiteral("command"), script}}, QStringLiteral("t1")), 60000));
  const QString out = result.value(QStringLiteral("stdout")).toString();
  EXPECT_EQ(result.value(QStringLiteral("exitCode")).toInt(), 0)
      << result.value(QStringLiteral("stderr")).toString().toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("workspace file"))) << out.toStdString();
  EXPECT_TRUE(out.contains(QStringLiteral("..\\..\\x"))) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("uid=0\n")));
  EXPECT_TRUE(out.contains(QStringLiteral("uid=")));
  EXPECT_FALSE(out.contains(QStringLiteral("CONNECTED")));
  EXPECT_FALSE(out.contains(QStringLiteral("RESOLVED")));
  EXPECT_FALSE(out.contains(QStringLiteral("URING")));
  EXPECT_FALSE(out.contains(QStringLiteral("X32")));
  EXPECT_FALSE(out.contains(QStringLiteral("CANARY")));
  const int procs = out.section(QStringLiteral("procs="), 1).trimmed().toInt();
  EXPECT_GT(procs, 0) << out.toStdString();
  EXPECT_LT(procs, 300) << out.toStdString();
  EXPECT_FALSE(listener.waitForNewConnection(100));
  EXPECT_FALSE(QFileInfo::exists(workspace() + QStringLiteral("/leak")));
  EXPECT_FALSE(QFileInfo::exists(workspace() + QStringLiteral("/made-here")));
  EXPECT_FALSE(QFileInfo::exists(home + QStringLiteral("/leak")));
  // A leak that did reach the system's temporary folder fails the test, and is taken away all the same.
  const bool leaked = QFileInfo::exists(tmpLeak);
  QFile::remove(tmpLeak);
  EXPECT_FALSE(leaked);
  EXPECT_FALSE(QFileInfo::exists(dataFolder() + QStringLiteral("/x")));
  EXPECT_FALSE(QFileInfo::exists(appSupport() + QStringLiteral("/agent/x")));
  EXPECT_TRUE(QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

  // A command past its limit is stopped with everything it started. Its own end lies far beyond the wait
  // for the answer (however busy the machine stretches that wait), so an answer at all is one given at
  // the limit.
  const QJsonObject slow =
      content(await(tools->execute(QStringLiteral("execute"),
                                   {{QStringLiteral("command"), QStringLiteral("sleep 961.4321 & sleep 961.4321")},
                                    {QStringLiteral("timeoutMs"), 500}},
                                   QStringLiteral("t1")),
                    30000));
  EXPECT_TRUE(slow.value(QStringLiteral("timedOut")).toBool());
  bool survivor = false;
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains("961.4321")) survivor = true;
  }
  EXPECT_FALSE(survivor);

  // Output is bounded for the model.
  const QJsonObject loud = content(
      await(tools->execute(QStringLiteral("execute"),
                           {{QStringLiteral("command"), QStringLiteral("head -c 70000 /dev/zero | tr '\\0' a")}},
                           QStringLiteral("t1")),
            60000));
  EXPECT_EQ(loud.value(QStringLiteral("stdout")).toString(),
            QString(60000, QLatin1Char('a')) + QStringLiteral("\n[output truncated]"));
  EXPECT_TRUE(QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// Whether a process whose command line holds the text runs anywhere on this machine.
bool processRunning(const QByteArray& text) {
  for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
    if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text)) return true;
  }
  return false;
}

QCoro::Task<void> runTool(AgentTools* tools, QString name, QJsonObject args, QString taskId, QString* code) {
  try {
    co_await tools->execute(name, args, taskId);
    *code = QStringLiteral("ok");
  } catch (const AgentFailure& failure) {
    *code = failure.code();
  }
}

// Cancelling a task or changing the mode kills the executor of its isolated command; what the command
// started must end with it (bubblewrap dies with its parent, and the sandbox with bubblewrap).
TEST_F(AgentToolsSandboxTest, AnIsolatedCommandEndsWhenItsTaskIsStopped) {
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  struct Case {
    const char* marker;
    std::function<void()> stop;
  };
  const QList<Case> cases = {
      {"58.1357", [&] { tools->cancel(QStringLiteral("c1")); }},
      {"58.2468", [&] { tools->setPermission(AgentPermissionMode::fullAccess); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    const QString taskId = QStringLiteral("c") + QString::number(++index);
    const QString command = QStringLiteral("sleep %1 & sleep %1").arg(QLatin1String(c.marker));
    QString result;
    auto running =
        runTool(tools.get(), QStringLiteral("execute"), {{QStringLiteral("command"), command}}, taskId, &result);
    ASSERT_TRUE(waitUntil([&] { return processRunning(c.marker); }, 20000));
    c.stop();
    ASSERT_TRUE(waitUntil([&] { return !result.isEmpty(); }, 20000));
    EXPECT_EQ(result, QStringLiteral("cancelled"));
    EXPECT_TRUE(waitUntil([&] { return !processRunning(c.marker); }, 5000)) << "the command outlived its stopped task";
  }
}

// The bounds of a command and of the copy it runs in, each at its edge.
TEST_F(AgentToolsSandboxTest, CommandAndStageLimitsHoldAtTheirEdges) {
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const auto run = [&](const QString& command) {
    return tools->execute(QStringLiteral("execute"), {{QStringLiteral("command"), command}}, QStringLiteral("t1"));
  };
  const auto noStage = [&] {
    return QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty();
  };

  // 16,000 characters run in the copy (16,001 are refused by the gate table above).
  const QString longest = QStringLiteral(": ") + QString(15998, QLatin1Char('x'));
  EXPECT_EQ(content(await(run(longest), 60000)).value(QStringLiteral("exitCode")).toInt(-1), 0);
  // Standard error keeps its first 20,000 characters.
  const QJsonObject loud = content(await(run(QStringLiteral("head -c 25000 /dev/zero | tr '\\0' b >&2")), 60000));
  EXPECT_EQ(loud.value(QStringLiteral("stderr")).toString(),
            QString(20000, QLatin1Char('b')) + QStringLiteral("\n[output truncated]"));

  // 1,501 entries outside the generated folders are too many; the copy fails before any is read.
  for (int i = 0; i < 1501; ++i) QDir().mkpath(workspace() + QStringLiteral("/many/d%1").arg(i));
  QDir().rename(workspace() + QStringLiteral("/many"), workspace() + QStringLiteral("/Coverage"));
  EXPECT_EQ(code(run(QStringLiteral("true"))), QStringLiteral("ok"));  // under a generated folder they are not copied
  for (int i = 0; i < 1501; ++i)
    QDir().rename(workspace() + QStringLiteral("/Coverage/d%1").arg(i), workspace() + QStringLiteral("/d%1").arg(i));
  QDir(workspace() + QStringLiteral("/Coverage")).removeRecursively();
  EXPECT_EQ(code(run(QStringLiteral("true"))), QStringLiteral("workspace_too_large"));
  EXPECT_TRUE(noStage());
  QDir(workspace() + QStringLiteral("/d0")).removeRecursively();  // 1,500 entries
  EXPECT_EQ(code(run(QStringLiteral("true"))), QStringLiteral("ok"));
  for (int i = 1; i < 1501; ++i) QDir(workspace() + QStringLiteral("/d%1").arg(i)).removeRecursively();

  // 30 MiB of files are copied; one byte more is too much.
  put(workspace() + QStringLiteral("/half1.bin"), QByteArray(15728640, 'a'));
  put(workspace() + QStringLiteral("/half2.bin"), QByteArray(15728640, 'b'));
  EXPECT_EQ(code(run(QStringLiteral("test $(cat half1.bin half2.bin | wc -c) = 31457280"))), QStringLiteral("ok"));
  put(workspace() + QStringLiteral("/one.bin"), "1");
  EXPECT_EQ(code(run(QStringLiteral("true"))), QStringLiteral("workspace_too_large"));
  EXPECT_TRUE(noStage());

  // On the host a command may have 12,000 characters, not one more.
  auto full = makeTools(AgentPermissionMode::fullAccess);
  EXPECT_EQ(code(full->execute(QStringLiteral("execute"),
                               {{QStringLiteral("command"), QString(12001, QLatin1Char('x'))}}, QStringLiteral("t1"))),
            QStringLiteral("invalid_command"));
  const QString hostLongest = QStringLiteral(": ") + QString(11998, QLatin1Char('x'));
  EXPECT_EQ(
      code(full->execute(QStringLiteral("execute"), {{QStringLiteral("command"), hostLongest}}, QStringLiteral("t1"))),
      QStringLiteral("ok"));
}

TEST_F(AgentToolsSandboxTest, AnExecutorThatCannotConfineIsNeverTrusted) {
  // A runtime whose executor answers like a system without bubblewrap.
  QTemporaryDir runtime;
  QDir().mkpath(runtime.path() + QStringLiteral("/bin"));
  QFile::link(kRuntime + QStringLiteral("/bin/veko-agent-files"),
              runtime.path() + QStringLiteral("/bin/veko-agent-files"));
  put(runtime.path() + QStringLiteral("/bin/veko-agent-executor"),
      "#!/bin/sh\nread line\necho "
      "'{\"ok\":true,\"appContainer\":false,\"networkCapabilities\":1,\"exitCode\":0,\"timedOut\":false,"
      "\"stdout\":\"ran\",\"stderr\":\"\"}'\n");
  QFile(runtime.path() + QStringLiteral("/bin/veko-agent-executor"))
      .setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  auto tools = makeTools(AgentPermissionMode::workspaceWrite, runtime.path());
  EXPECT_EQ(code(tools->execute(QStringLiteral("execute"), {{QStringLiteral("command"), QStringLiteral("true")}},
                                QStringLiteral("t1"))),
            QStringLiteral("isolation_unavailable"));
  EXPECT_TRUE(QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// A document that could never be saved where it is asked for is refused before its worker starts.
TEST_F(AgentToolsSandboxTest, ADocumentForAPlaceTheModeRefusesStartsNoWorker) {
  QTemporaryDir runtime;
  QTemporaryDir outside;
  const QString started = runtime.path() + QStringLiteral("/started");
  QDir().mkpath(runtime.path() + QStringLiteral("/bin"));
  QFile::link(kRuntime + QStringLiteral("/bin/veko-agent-files"),
              runtime.path() + QStringLiteral("/bin/veko-agent-files"));
  // An executor that only notes that it ran.
  put(runtime.path() + QStringLiteral("/bin/veko-agent-executor"),
      "#!/bin/sh\nread line\ntouch '" + QFile::encodeName(started) + "'\necho '{\"ok\":false,\"code\":\"ran\"}'\n");
  QFile(runtime.path() + QStringLiteral("/bin/veko-agent-executor"))
      .setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  auto tools = makeTools(AgentPermissionMode::workspaceWrite, runtime.path());
  const QList<std::pair<QString, QString>> cases = {
      {outside.path() + QStringLiteral("/report.md"), QStringLiteral("permission_outside_workspace")},
      {QStringLiteral(".VEKO-attachments/0123456789abcdef/report.md"), QStringLiteral("attachment_not_authorized")},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(code(tools->execute(QStringLiteral("document_create"),
                                  {{QStringLiteral("path"), path}, {QStringLiteral("content"), QStringLiteral("x")}},
                                  QStringLiteral("t1"))),
              expected);
    EXPECT_FALSE(QFileInfo::exists(started));
  }
  EXPECT_TRUE(QDir(outside.path()).isEmpty());
  EXPECT_TRUE(QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(AgentToolsSandboxTest, HelpersRefuseBadInputAndTouchNothing) {
  QTemporaryDir outside;
  put(outside.path() + QStringLiteral("/secret.txt"), "secret");
  put(workspace() + QStringLiteral("/a.txt"), "hello");
  QFile::link(outside.path(), workspace() + QStringLiteral("/out"));
  QFile::link(outside.path() + QStringLiteral("/secret.txt"), workspace() + QStringLiteral("/s.txt"));
  QDir().mkpath(workspace() + QStringLiteral("/denied"));
  put(workspace() + QStringLiteral("/denied/d.txt"), "d");
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const QString files = kRuntime + QStringLiteral("/bin/veko-agent-files");
  const QString executor = kRuntime + QStringLiteral("/bin/veko-agent-executor");
  const QJsonArray deny{workspace() + QStringLiteral("/denied")};
  const auto fileRequest = [&](const QString& method, const QString& path) {
    return QJsonObject{{QStringLiteral("method"), method},
                       {QStringLiteral("root"), workspace()},
                       {QStringLiteral("path"), path},
                       {QStringLiteral("denyRoots"), deny},
                       {QStringLiteral("content"), QStringLiteral("x")},
                       {QStringLiteral("backupRoot"), dataFolder() + QStringLiteral("/backups")},
                       {QStringLiteral("accountScope"), QStringLiteral("scope1")}};
  };
  struct Case {
    QJsonObject request;
    const char* code;
  };
  const QList<Case> fileCases = {
      {fileRequest(QStringLiteral("read"), QStringLiteral("../ws/a.txt")), "path_denied"},
      {fileRequest(QStringLiteral("read"), QStringLiteral("s.txt")), "path_denied"},
      {fileRequest(QStringLiteral("read"), QStringLiteral("out/secret.txt")), "path_denied"},
      {fileRequest(QStringLiteral("list"), QStringLiteral("out")), "path_denied"},
      {fileRequest(QStringLiteral("read"), QStringLiteral("denied/d.txt")), "path_denied"},
      {fileRequest(QStringLiteral("write"), QStringLiteral("denied/new.txt")), "path_denied"},
      {fileRequest(QStringLiteral("write"), QStringLiteral("s.txt")), "path_denied"},
      {fileRequest(QStringLiteral("write"), QStringLiteral("out/new.txt")), "path_denied"},
      {fileRequest(QStringLiteral("write"), QStringLiteral("/tmp/abs.txt")), "path_denied"},
      {fileRequest(QStringLiteral("read"), QStringLiteral("missing.txt")), "file_unavailable"},
      {fileRequest(QStringLiteral("frob"), QStringLiteral("a.txt")), "method_not_found"},
      {fileRequest(QStringLiteral("open"), QStringLiteral("s.txt")), "path_denied"},
      {fileRequest(QStringLiteral("reveal"), QStringLiteral("denied/d.txt")), "path_denied"},
  };
  for (const auto& c : fileCases) {
    SCOPED_TRACE(QJsonDocument(c.request).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(code(tools->helper(files, c.request, QStringLiteral("t1"))), QString::fromLatin1(c.code));
  }
  // The listing offers neither links nor denied folders.
  const QJsonObject listed =
      await(tools->helper(files, fileRequest(QStringLiteral("list"), QStringLiteral(".")), QStringLiteral("t1")));
  const QJsonArray entries =
      listed.value(QStringLiteral("result")).toObject().value(QStringLiteral("entries")).toArray();
  QStringList names;
  for (const auto& entry : entries) names << entry.toObject().value(QStringLiteral("path")).toString();
  EXPECT_EQ(names, QStringList{QStringLiteral("a.txt")});

  QDir().mkpath(root.path() + QStringLiteral("/elsewhere/job-1"));
  QDir().mkpath(tools->jobsFolder() + QStringLiteral("/job-1"));
  QFile::link(root.path() + QStringLiteral("/elsewhere/job-1"), tools->jobsFolder() + QStringLiteral("/job-link"));
  const auto stageRequest = [&](const QString& stage, const QString& operation) {
    QJsonObject r{{QStringLiteral("baseRoot"), tools->jobsFolder()},
                  {QStringLiteral("stagingRoot"), stage},
                  {QStringLiteral("executable"), QStringLiteral("/bin/touch")},
                  {QStringLiteral("arguments"), QJsonArray{QStringLiteral("made")}},
                  {QStringLiteral("timeoutMs"), 5000},
                  {QStringLiteral("name"), QStringLiteral("../../x")}};
    if (!operation.isEmpty()) r.insert(QStringLiteral("operation"), operation);
    return r;
  };
  const QList<Case> stageCases = {
      {stageRequest(root.path() + QStringLiteral("/elsewhere/job-1"), QString()), "stage_denied"},
      {stageRequest(tools->jobsFolder(), QString()), "stage_denied"},
      {stageRequest(tools->jobsFolder() + QStringLiteral("/job-link"), QString()), "stage_denied"},
      {stageRequest(tools->jobsFolder() + QStringLiteral("/job-1/../../x"), QString()), "stage_denied"},
      {stageRequest(tools->jobsFolder() + QStringLiteral("/job-1"), QStringLiteral("read-output")), "path_denied"},
  };
  for (const auto& c : stageCases) {
    SCOPED_TRACE(QJsonDocument(c.request).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(code(tools->helper(executor, c.request, QStringLiteral("t1"))), QString::fromLatin1(c.code));
  }
  EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/elsewhere/job-1/made")));
  EXPECT_FALSE(QFileInfo::exists(workspace() + QStringLiteral("/denied/new.txt")));
  EXPECT_FALSE(QFileInfo::exists(outside.path() + QStringLiteral("/new.txt")));
  EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/abs.txt")));
  QFile secret(outside.path() + QStringLiteral("/secret.txt"));
  ASSERT_TRUE(secret.open(QIODevice::ReadOnly));
  EXPECT_EQ(secret.readAll(), QByteArray("secret"));
}

// A write is refused only after the folders of its path were looked at; refusing it must not have
// made any of them on the way.
TEST_F(AgentToolsSandboxTest, ARefusedWriteLeavesNoNewFolder) {
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const QString files = kRuntime + QStringLiteral("/bin/veko-agent-files");
  const QString deniedLater = workspace() + QStringLiteral("/guarded");  // a protected place not made yet
  const auto request = [&](const QString& path, bool withBackup, const QString& expected) {
    QJsonObject r{{QStringLiteral("method"), QStringLiteral("write")},
                  {QStringLiteral("root"), workspace()},
                  {QStringLiteral("path"), path},
                  {QStringLiteral("denyRoots"), QJsonArray{deniedLater}},
                  {QStringLiteral("content"), QStringLiteral("x")},
                  {QStringLiteral("accountScope"), QStringLiteral("scope1")}};
    if (withBackup) r.insert(QStringLiteral("backupRoot"), dataFolder() + QStringLiteral("/backups"));
    if (!expected.isEmpty()) r.insert(QStringLiteral("expectedSha256"), expected);
    return r;
  };
  struct Case {
    QJsonObject request;
    const char* code;
    const char* untouched;
  };
  const QList<Case> cases = {
      {request(QStringLiteral("fresh/deeper/x.txt"), true, QString(64, QLatin1Char('0'))), "file_changed_read_first",
       "fresh"},
      {request(QStringLiteral("guarded/inner/x.txt"), true, QString()), "path_denied", "guarded"},
      {request(QStringLiteral("unsealed/x.txt"), false, QString()), "backup_unavailable", "unsealed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.untouched);
    EXPECT_EQ(code(tools->helper(files, c.request, QStringLiteral("t1"))), QString::fromLatin1(c.code));
    EXPECT_FALSE(QFileInfo::exists(workspace() + QLatin1Char('/') + QLatin1String(c.untouched)));
  }
  // The same tool call through the gate, and a write that may go ahead still makes its folders.
  QJsonObject changed{{QStringLiteral("path"), QStringLiteral("viaTool/x.txt")},
                      {QStringLiteral("content"), QStringLiteral("x")},
                      {QStringLiteral("expectedSha256"), QString(64, QLatin1Char('a'))}};
  EXPECT_EQ(code(tools->execute(QStringLiteral("workspace_write"), changed, QStringLiteral("t1"))),
            QStringLiteral("file_changed_read_first"));
  EXPECT_FALSE(QFileInfo::exists(workspace() + QStringLiteral("/viaTool")));
  changed.remove(QStringLiteral("expectedSha256"));
  EXPECT_EQ(code(tools->execute(QStringLiteral("workspace_write"), changed, QStringLiteral("t1"))),
            QStringLiteral("ok"));
  QFile written(workspace() + QStringLiteral("/viaTool/x.txt"));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(), QByteArray("x"));
}

// A write that this computer acts on later reaches the files helper as the user's own decision only (the
// controller marks the call it ran on the user's approval); any other way, the helper refuses it,
// however the path is spelled and wherever it puts the root.
TEST_F(AgentToolsSandboxTest, TheFilesHelperRefusesAWriteTheHostActsOnLaterWithoutTheUser) {
  auto tools = makeTools(AgentPermissionMode::fullAccess);
  put(workspace() + QStringLiteral("/.git/config"), "[core]\n");
  const QString planted = QStringLiteral("[core]\n\tfsmonitor = \"touch /tmp/planted\"\n");
  const auto args = [](std::initializer_list<std::pair<QString, QString>> members) {
    QJsonObject object;
    for (const auto& [key, value] : members) object.insert(key, value);
    return object;
  };
  const QList<std::pair<QString, QJsonObject>> cases = {
      {QStringLiteral("workspace_write"),
       args({{QStringLiteral("path"), QStringLiteral(".git/config")}, {QStringLiteral("content"), planted}})},
      {QStringLiteral("workspace_write"),
       args({{QStringLiteral("path"), QStringLiteral("a/./.Git/hooks/post-checkout")},
             {QStringLiteral("content"), QStringLiteral("#!/bin/sh\n")}})},
      // Absolute, as full access allows: the helper's root is then the repository's folder itself.
      {QStringLiteral("workspace_write"), args({{QStringLiteral("path"), workspace() + QStringLiteral("/.git/config")},
                                                {QStringLiteral("content"), planted}})},
      {QStringLiteral("workspace_edit"), args({{QStringLiteral("path"), QStringLiteral(".git/config")},
                                               {QStringLiteral("oldText"), QStringLiteral("[core]")},
                                               {QStringLiteral("newText"), planted}})},
      {QStringLiteral("workspace_write"), args({{QStringLiteral("path"), QStringLiteral("lib/.gitattributes")},
                                                {QStringLiteral("content"), QStringLiteral("* filter=x\n")}})},
      {QStringLiteral("workspace_write"),
       args({{QStringLiteral("path"), QStringLiteral(".envrc")}, {QStringLiteral("content"), QStringLiteral("x\n")}})},
      {QStringLiteral("document_create"), args({{QStringLiteral("path"), QStringLiteral(".vscode/tasks.txt")},
                                                {QStringLiteral("content"), QStringLiteral("x")}})},
  };
  for (const auto& [tool, call] : cases) {
    SCOPED_TRACE(QJsonDocument(call).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(code(tools->execute(tool, call, QStringLiteral("t1"))), QStringLiteral("approval_required"));
    // A model's own mark is no approval: the controller always sets it.
    QJsonObject marked = call;
    marked.insert(QStringLiteral("_vekoUserApproved"), QStringLiteral("true"));
    EXPECT_EQ(code(tools->execute(tool, marked, QStringLiteral("t1"))), QStringLiteral("approval_required"));
  }
  QFile config(workspace() + QStringLiteral("/.git/config"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  EXPECT_EQ(config.readAll(), QByteArray("[core]\n"));
  config.close();
  for (const char* path : {"a", "lib", ".envrc", ".vscode"})
    EXPECT_FALSE(QFileInfo::exists(workspace() + QLatin1Char('/') + QLatin1String(path))) << path;
  EXPECT_TRUE(changes.isEmpty());

  // With the user's approval the same write goes through.
  QJsonObject approved = cases.first().second;
  approved.insert(QStringLiteral("_vekoUserApproved"), true);
  EXPECT_EQ(code(tools->execute(QStringLiteral("workspace_write"), approved, QStringLiteral("t1"))),
            QStringLiteral("ok"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(config.readAll()), planted);
}

// The helper reads what git and the interpreter read, not only names: a host that skipped the approval
// gets none of these written, in the default mode or in full access.
TEST_F(AgentToolsSandboxTest, TheFilesHelperRefusesWhatGitOrTheEnvironmentRunsLaterUnderAnyName) {
  const QStringList paths = prepareRunLaterLayouts(workspace());
  ASSERT_FALSE(paths.isEmpty());
  for (const AgentPermissionMode mode : {AgentPermissionMode::workspaceWrite, AgentPermissionMode::fullAccess}) {
    auto tools = makeTools(mode);
    for (const QString& path : paths) {
      SCOPED_TRACE(path.toStdString());
      const QString file = workspace() + QLatin1Char('/') + path;
      QFile before(file);
      const QByteArray old = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray("<none>");
      before.close();
      const QJsonObject call{{QStringLiteral("path"), path}, {QStringLiteral("content"), QStringLiteral("x\n")}};
      EXPECT_EQ(code(tools->execute(QStringLiteral("workspace_write"), call, QStringLiteral("t1"))),
                QStringLiteral("approval_required"));
      QFile after(file);
      EXPECT_EQ(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray("<none>"), old);
    }
    // Beside them, an ordinary file is written.
    const QJsonObject plain{{QStringLiteral("path"), QStringLiteral("tools/other.py")},
                            {QStringLiteral("content"), QStringLiteral("x")}};
    EXPECT_EQ(code(tools->execute(QStringLiteral("workspace_write"), plain, QStringLiteral("t1"))),
              QStringLiteral("ok"));
  }
}

// The same where no hook or setting names the file as written: hooks that build its path at run time or
// hand over to a hook manager, settings and hooks reached through links, and settings that name programs in
// other keys and files. A link git reads through is not replaced by a write either.
TEST_F(AgentToolsSandboxTest, TheFilesHelperRefusesWhatGitRunsThroughHooksLinksAndOtherSettings) {
  const RunLaterIndirect layouts = prepareIndirectRunLaterLayouts(workspace());
  ASSERT_FALSE(layouts.held.isEmpty());
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const auto write = [&](const QString& path) {
    const QJsonObject call{{QStringLiteral("path"), path}, {QStringLiteral("content"), QStringLiteral("x\n")}};
    return code(tools->execute(QStringLiteral("workspace_write"), call, QStringLiteral("t1")));
  };
  for (const QString& path : layouts.held) {
    SCOPED_TRACE(path.toStdString());
    const QString file = workspace() + QLatin1Char('/') + path;
    QFile before(file);
    const QByteArray old = before.open(QIODevice::ReadOnly) ? before.readAll() : QByteArray("<none>");
    before.close();
    EXPECT_EQ(write(path), QStringLiteral("approval_required"));
    QFile after(file);
    EXPECT_EQ(after.open(QIODevice::ReadOnly) ? after.readAll() : QByteArray("<none>"), old);
  }
  EXPECT_NE(write(QStringLiteral("inc/team.link")), QStringLiteral("ok"));
  EXPECT_TRUE(QFileInfo(workspace() + QStringLiteral("/inc/team.link")).isSymLink());
  for (const QString& path : layouts.plain) {
    SCOPED_TRACE(path.toStdString());
    EXPECT_EQ(write(path), QStringLiteral("ok"));
  }
}

// The helper judges a repository's folder built by hand as it will be after the write, in any order of its
// parts: the first is an ordinary file, and each after it is refused without the user's approval.
TEST_F(AgentToolsSandboxTest, TheFilesHelperRefusesTheRestOfARepositoryFolderBuiltByHand) {
  auto steps = runLaterRepositoryBuild(workspace(), workspace() + QStringLiteral("/PLANTED"));
  std::reverse(steps.begin(), steps.end());
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  for (qsizetype i = 0; i < steps.size(); ++i) {
    const auto& [path, content] = steps[i];
    SCOPED_TRACE(path.toStdString());
    const QJsonObject call{{QStringLiteral("path"), path}, {QStringLiteral("content"), content}};
    EXPECT_EQ(code(tools->execute(QStringLiteral("workspace_write"), call, QStringLiteral("t1"))),
              i == 0 ? QStringLiteral("ok") : QStringLiteral("approval_required"));
    EXPECT_EQ(QFileInfo::exists(workspace() + QLatin1Char('/') + path), i == 0);
  }
}

// A page of a file ends and starts between characters, so an emoji across a page's edge reaches the model
// whole, and the next page starts where this one ended.
TEST_F(AgentToolsSandboxTest, AReadPageEndsBetweenCharacters) {
  const QString emoji = QStringLiteral("\U0001F600");
  put(workspace() + QStringLiteral("/e.txt"), (QStringLiteral("xxx") + emoji + QStringLiteral("y")).toUtf8());
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  struct Page {
    int offset;
    int limit;
    QString content;
    int answeredOffset;
  };
  const QList<Page> pages = {{0, 4, QStringLiteral("xxx"), 0},
                             {3, 1, emoji, 3},
                             {4, 10, emoji + QStringLiteral("y"), 3},
                             {5, 10, QStringLiteral("y"), 5}};
  for (const Page& page : pages) {
    SCOPED_TRACE(page.offset);
    const QJsonObject read = await(tools->files(QStringLiteral("read"),
                                                {{QStringLiteral("path"), QStringLiteral("e.txt")},
                                                 {QStringLiteral("offset"), page.offset},
                                                 {QStringLiteral("limit"), page.limit}},
                                                QStringLiteral("t1")));
    EXPECT_EQ(read.value(QStringLiteral("content")).toString(), page.content);
    EXPECT_EQ(read.value(QStringLiteral("offset")).toInt(), page.answeredOffset);
  }
}

TEST_F(AgentToolsSandboxTest, SkillImportsAndBackupsSurviveANewExecutor) {
  put(workspace() + QStringLiteral("/notes.md"), "first version");
  {
    auto tools = makeTools(AgentPermissionMode::workspaceWrite);
    const QJsonObject written = content(await(tools->execute(
        QStringLiteral("workspace_write"),
        {{QStringLiteral("path"), QStringLiteral("notes.md")}, {QStringLiteral("content"), QStringLiteral("second")}},
        QStringLiteral("t1"))));
    EXPECT_EQ(written.value(QStringLiteral("existed")), QJsonValue(true));
    EXPECT_FALSE(written.contains(QStringLiteral("before")));
    ASSERT_EQ(changes.size(), 1);
    EXPECT_FALSE(changes[0].created);
    EXPECT_EQ(changes[0].backupId, written.value(QStringLiteral("backupId")).toString());
    for (int i = 0; i < AgentTools::kSkillFolderLimit; ++i) {
      QDir().mkpath(root.path() + QStringLiteral("/skills/%1").arg(i));
      await(tools->importSkills(root.path() + QStringLiteral("/skills/%1").arg(i)));
    }
    QDir().mkpath(root.path() + QStringLiteral("/skills/extra"));
    EXPECT_EQ(code(tools->importSkills(root.path() + QStringLiteral("/skills/extra"))),
              QStringLiteral("skill_folder_limit"));
    EXPECT_EQ(code(tools->importSkills(appSupport())), QStringLiteral("path_denied"));
    EXPECT_EQ(tools->importedSkillFolders().size(), AgentTools::kSkillFolderLimit);
  }
  auto again = makeTools(AgentPermissionMode::workspaceWrite);
  await(again->loadSkillImports());
  EXPECT_EQ(again->importedSkillFolders().size(), AgentTools::kSkillFolderLimit);
  EXPECT_EQ(again->importedSkillFolders().first(),
            QFileInfo(root.path() + QStringLiteral("/skills/0")).canonicalFilePath());
  // The backup is kept sealed: the old text is not readable from the file.
  QFile backup(dataFolder() + QStringLiteral("/backups/") + changes[0].backupId + QStringLiteral(".backup"));
  ASSERT_TRUE(backup.open(QIODevice::ReadOnly));
  const QByteArray sealed = backup.readAll();
  EXPECT_TRUE(sealed.startsWith("veko-dpapi-v1:"));
  EXPECT_FALSE(sealed.contains("first version"));
  EXPECT_FALSE(QByteArray::fromBase64(sealed.mid(14)).contains("first version"));
}

// The tools close (a new mode, the tab gone) while their skill catalog is still reading: the listing ends
// with an error, and nothing it resumes into belongs to the closed tools.
TEST_F(AgentToolsSandboxTest, ToolsClosedWhileTheirSkillCatalogReadsEndTheListing) {
  for (int i = 0; i < 12; ++i)
    put(workspace() + QStringLiteral("/skills/s%1/SKILL.md").arg(i),
        QByteArrayLiteral("---\nname: s") + QByteArray::number(i) + "\ndescription: One of many\n---\nbody\n");
  for (const bool dialog : {false, true}) {
    auto tools = makeTools(AgentPermissionMode::readOnly);
    auto listing = dialog ? tools->skillCatalog(workspace())
                          : tools->execute(QStringLiteral("skills_list"), {}, QStringLiteral("t1"));
    tools.reset();
    bool ended = false;
    try {
      await(listing, 60000);
      ended = true;
    } catch (const AgentFailure&) {
      ended = true;
    }
    EXPECT_TRUE(ended);
  }
}

// The skill tools run in every mode through the real files helper; only what the last listing showed can
// be read, and a resource path cannot climb out of its skill.
TEST_F(AgentToolsSandboxTest, SkillToolsListReadAndPlanInEveryMode) {
  put(workspace() + QStringLiteral("/skills/demo/SKILL.md"),
      "---\nname: demo\ndescription: A demo skill\n---\nDo the demo.\n");
  put(workspace() + QStringLiteral("/skills/demo/ref.md"), "reference text");
  put(workspace() + QStringLiteral("/secret.txt"), "secret");
  auto tools = makeTools(AgentPermissionMode::readOnly);
  const auto run = [&](const QString& tool, const QJsonObject& args) {
    return code(tools->execute(tool, args, QStringLiteral("t1")));
  };
  EXPECT_EQ(run(QStringLiteral("skill_read"), {{QStringLiteral("name"), QStringLiteral("demo")}}),
            QStringLiteral("skill_not_authorized"));
  const QJsonObject listed =
      content(await(tools->execute(QStringLiteral("skills_list"), {}, QStringLiteral("t1")), 60000));
  const QJsonArray skills = listed.value(QStringLiteral("skills")).toArray();
  ASSERT_EQ(skills.size(), 1) << QJsonDocument(listed).toJson().toStdString();
  const QString id = skills[0].toObject().value(QStringLiteral("id")).toString();
  const QJsonObject body = content(
      await(tools->execute(QStringLiteral("skill_read"), {{QStringLiteral("name"), id}}, QStringLiteral("t1")), 60000));
  EXPECT_TRUE(body.value(QStringLiteral("content")).toString().contains(QStringLiteral("Do the demo.")))
      << QJsonDocument(body).toJson().toStdString();
  const QJsonObject ref =
      content(await(tools->execute(QStringLiteral("skill_read"),
                                   {{QStringLiteral("name"), id}, {QStringLiteral("path"), QStringLiteral("ref.md")}},
                                   QStringLiteral("t1")),
                    60000));
  EXPECT_TRUE(ref.value(QStringLiteral("content")).toString().contains(QStringLiteral("reference text")));
  EXPECT_EQ(run(QStringLiteral("skill_read"),
                {{QStringLiteral("name"), id}, {QStringLiteral("path"), QStringLiteral("../../secret.txt")}}),
            QStringLiteral("path_denied"));
  const QJsonArray steps{QJsonObject{{QStringLiteral("title"), QStringLiteral("look")},
                                     {QStringLiteral("status"), QStringLiteral("pending")}}};
  EXPECT_EQ(run(QStringLiteral("task_plan"), {{QStringLiteral("steps"), steps}}), QStringLiteral("ok"));
  EXPECT_EQ(run(QStringLiteral("task_plan"), {{QStringLiteral("steps"), QJsonArray()}}),
            QStringLiteral("invalid_plan"));

  // A skill folder that is a link out of the workspace is not followed, neither by the listing nor by a
  // read.
  put(root.path() + QStringLiteral("/elsewhere/leak/SKILL.md"),
      "---\nname: leak\ndescription: Outside\n---\nprivate\n");
  ASSERT_TRUE(QDir().mkpath(workspace() + QStringLiteral("/.claude")));
  ASSERT_TRUE(QFile::link(root.path() + QStringLiteral("/elsewhere"), workspace() + QStringLiteral("/.claude/skills")));
  const QJsonObject again =
      content(await(tools->execute(QStringLiteral("skills_list"), {}, QStringLiteral("t1")), 60000));
  EXPECT_EQ(again.value(QStringLiteral("skills")).toArray().size(), 1) << QJsonDocument(again).toJson().toStdString();
  EXPECT_FALSE(QJsonDocument(again).toJson().contains("leak"));

  // The skills dialog's catalog sees the workspace's skills and an imported folder's.
  put(root.path() + QStringLiteral("/imported/other/SKILL.md"), "---\nname: other\ndescription: Imported\n---\nbody\n");
  await(tools->importSkills(root.path() + QStringLiteral("/imported")));
  const QJsonObject dialog = await(tools->skillCatalog(workspace()), 60000);
  QStringList names;
  for (const auto& entry : dialog.value(QStringLiteral("skills")).toArray())
    names << entry.toObject().value(QStringLiteral("name")).toString();
  names.sort();
  EXPECT_EQ(names, (QStringList{QStringLiteral("demo"), QStringLiteral("other")}))
      << QJsonDocument(dialog).toJson().toStdString();
}

TEST_F(AgentToolsSandboxTest, SixDocumentFormatsRoundTripThroughTheStage) {
  put(workspace() + QStringLiteral("/notes.md"), "old notes");
  put(workspace() + QStringLiteral("/README"), "no extension");
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const QJsonArray rows{QJsonArray{QStringLiteral("name"), QStringLiteral("count")},
                        QJsonArray{QStringLiteral("apples"), 3}};
  for (const QString& format : {QStringLiteral("txt"), QStringLiteral("md"), QStringLiteral("csv"),
                                QStringLiteral("docx"), QStringLiteral("xlsx"), QStringLiteral("pdf")}) {
    SCOPED_TRACE(format.toStdString());
    const QString path =
        format == QLatin1String("md") ? QStringLiteral("notes.md") : QStringLiteral("out/report.") + format;
    const QJsonObject created =
        content(await(tools->execute(QStringLiteral("document_create"),
                                     {{QStringLiteral("path"), path},
                                      {QStringLiteral("title"), QStringLiteral("Quarterly report")},
                                      {QStringLiteral("content"), QStringLiteral("first line\nsecond line")},
                                      {QStringLiteral("rows"), rows}},
                                     QStringLiteral("t1")),
                      60000));
    EXPECT_EQ(created.value(QStringLiteral("format")).toString(), format);
    EXPECT_EQ(created.value(QStringLiteral("existed")).toBool(), format == QLatin1String("md"));
    EXPECT_EQ(changes.last().created, format != QLatin1String("md"));
    EXPECT_EQ(changes.last().path, path);
    EXPECT_EQ(QFileInfo(workspace() + QLatin1Char('/') + path).size(),
              created.value(QStringLiteral("size")).toInteger());
    const QJsonObject read = content(
        await(tools->execute(QStringLiteral("document_read"), {{QStringLiteral("path"), path}}, QStringLiteral("t1")),
              60000));
    const QString text = read.value(QStringLiteral("text")).toString();
    if (format == QLatin1String("csv") || format == QLatin1String("xlsx")) {
      EXPECT_TRUE(text.contains(QStringLiteral("apples"))) << text.toStdString();
      EXPECT_EQ(read.value(QStringLiteral("rows")).toArray().size(), 2);
    } else {
      EXPECT_TRUE(text.contains(QStringLiteral("Quarterly report"))) << text.toStdString();
      EXPECT_TRUE(text.contains(QStringLiteral("second line"))) << text.toStdString();
    }
  }
  EXPECT_EQ(code(tools->execute(QStringLiteral("document_read"), {{QStringLiteral("path"), QStringLiteral("README")}},
                                QStringLiteral("t1"))),
            QStringLiteral("format_not_supported"));
  EXPECT_EQ(content(await(tools->execute(QStringLiteral("document_read"),
                                         {{QStringLiteral("path"), QStringLiteral("README")},
                                          {QStringLiteral("format"), QStringLiteral("txt")}},
                                         QStringLiteral("t1"))))
                .value(QStringLiteral("text"))
                .toString(),
            QStringLiteral("no extension"));
  EXPECT_TRUE(QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

TEST_F(AgentToolsSandboxTest, GitStatusOmitsProtectedAndGeneratedEntries) {
  put(workspace() + QStringLiteral("/a.txt"), "one\n");
  put(workspace() + QStringLiteral("/private/secret.txt"), "secret\n");
  put(workspace() + QStringLiteral("/build/out.txt"), "generated\n");
  const auto git = [&](const QStringList& args) {
    QProcess process;
    process.setWorkingDirectory(workspace());
    process.start(QStringLiteral("/usr/bin/git"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                              QStringLiteral("user.email=t@t.test")} +
                      args);
    return process.waitForFinished(patience(20000)) && process.exitCode() == 0;
  };
  ASSERT_TRUE(git({QStringLiteral("init"), QStringLiteral("-q")}));
  ASSERT_TRUE(git({QStringLiteral("add"), QStringLiteral(".")}));
  ASSERT_TRUE(git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")}));
  put(workspace() + QStringLiteral("/a.txt"), "two\n");
  put(workspace() + QStringLiteral("/new.txt"), "new\n");
  // The copy lacks the protected private folder and the generated build folder, so git reports both
  // tracked files as deleted: the filter withholds the one, the generated-folder rule the other.
  auto tools = std::make_unique<AgentTools>(kRuntime, dataFolder(), nullptr,
                                            QStringList{appSupport(), workspace() + QStringLiteral("/private")},
                                            QStringLiteral("scope1"));
  await(tools->selectWorkspace(workspace(), std::nullopt));
  const QJsonObject status =
      content(await(tools->execute(QStringLiteral("workspace_git_status"), {}, QStringLiteral("t1")), 60000));
  QStringList paths;
  for (const auto& entry : status.value(QStringLiteral("entries")).toArray())
    paths << entry.toObject().value(QStringLiteral("path")).toString() + QLatin1Char('=') +
                 entry.toObject().value(QStringLiteral("status")).toString();
  paths.sort();
  EXPECT_EQ(paths, (QStringList{QStringLiteral("a.txt= M"), QStringLiteral("new.txt=??")}))
      << QJsonDocument(status).toJson().toStdString();
  EXPECT_EQ(status.value(QStringLiteral("omittedProtectedFiles")).toInt(), 2);
  EXPECT_TRUE(status.value(QStringLiteral("snapshot")).toObject().value(QStringLiteral("repository")).toBool());
  EXPECT_TRUE(QDir(tools->jobsFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

}  // namespace
