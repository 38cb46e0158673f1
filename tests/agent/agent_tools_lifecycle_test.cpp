// How helper runs end: output and time limits, cancellation and mode changes; and the attachment
// check and grants.

#include "app/core/agent/agent_tools.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>
#include <cerrno>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;

namespace {

// Exercises the tool executor directly, without controller or model, to see how helper processes
// end and who may read an attachment. Shell scripts take the place of real helpers, and failures
// arrive as exceptions whose codes the tests compare. The fixture creates the workspace before
// selecting it and keeps one executor for the whole test. A cancelled task name stays cancelled,
// so the steps of a test use separate names and closing the executor comes last.
class AgentToolsLifecycleTest : public ::testing::Test {
 protected:
  AgentToolsLifecycleTest() {
    QDir().mkpath(workspace());
    tools = std::make_unique<AgentTools>(veko::test::qAgentRuntimeDir(), appSupport() + QStringLiteral("/agent/s"),
                                         nullptr, QStringList{appSupport()}, QStringLiteral("s"));
    await(tools->selectWorkspace(workspace(), std::nullopt));
  }
  QString workspace() const { return root.path() + QStringLiteral("/ws"); }
  QString appSupport() const { return root.path() + QStringLiteral("/app"); }

  // Gives "ok" or the code of the failure, so that one comparison covers both. The outer wait of
  // 30 seconds lies above the time limits passed in by the tests, which lets the helper's own
  // limit act first.
  QString helperCode(const QString& script, const QString& requester, qint64 maxOutput, int timeoutMs) {
    try {
      await(
          tools->helper(QStringLiteral("/bin/sh"), {}, requester, {QStringLiteral("-c"), script}, maxOutput, timeoutMs),
          30000);
      return QStringLiteral("ok");
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
  }

  // Makes a file of an exact size without writing its contents, since the size checks need only
  // the length.
  static void sized(const QString& path, qint64 size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
  }

  // Declared before tools, so it is destroyed after it and the folders still exist while the
  // executor shuts down.
  QTemporaryDir root;
  std::unique_ptr<AgentTools> tools;
};

// Runs a helper to its end and records how it ended, without a nested loop of its own.
QCoro::Task<void> runHelper(AgentTools* tools, QString script, QString requester, QString* code) {
  // The strings are taken by value, so the coroutine keeps its own copies while it is suspended.
  // The tools and code pointers have to stay valid until it ends.
  const QJsonObject request;
  const QStringList arguments = {QStringLiteral("-c"), script};
  try {
    co_await tools->helper(QStringLiteral("/bin/sh"), request, requester, arguments, 1000, 20000);
    *code = QStringLiteral("ok");
  } catch (const AgentFailure& failure) {
    *code = failure.code();
  }
}

TEST_F(AgentToolsLifecycleTest, HelperRunsEndAtTheirLimitsAndOnCancel) {
  EXPECT_EQ(helperCode(QStringLiteral("echo '{\"ok\":true}'"), QStringLiteral("t1"), 1000, 5000), QStringLiteral("ok"));
  // A helper's JSON decides the outcome even when the process itself ends well: "ok" false without
  // a code becomes tool_failed, and a code of its own is passed on as it is.
  EXPECT_EQ(helperCode(QStringLiteral("echo '{\"ok\":false}'"), QStringLiteral("t1"), 1000, 5000),
            QStringLiteral("tool_failed"));
  EXPECT_EQ(helperCode(QStringLiteral("echo '{\"ok\":false,\"code\":\"own_code\"}'"), QStringLiteral("t1"), 1000, 5000),
            QStringLiteral("own_code"));
  // One byte over the limit of 1000. The script then sleeps past its 20 second time limit, so a
  // run that was not stopped for its output would end as tool_timeout instead.
  EXPECT_EQ(
      helperCode(QStringLiteral("head -c 1001 /dev/zero | tr '\\0' a; sleep 30"), QStringLiteral("t1"), 1000, 20000),
      QStringLiteral("output_too_large"));
  // Stopped at its limit: the command's own end lies far beyond the wait for the answer, so an answer at
  // all is one given at the limit.
  EXPECT_EQ(helperCode(QStringLiteral("sleep 900"), QStringLiteral("t1"), 1000, 300), QStringLiteral("tool_timeout"));

  // A mode change stops a running helper; its caller learns "cancelled".
  QTimer::singleShot(300, [&] { tools->setPermission(AgentPermissionMode::fullAccess); });
  // The timer set above fires while this call waits, so the mode changes with the helper in mid
  // run.
  EXPECT_EQ(helperCode(QStringLiteral("sleep 30"), QStringLiteral("t2"), 1000, 20000), QStringLiteral("cancelled"));
  EXPECT_EQ(tools->runningHelpers(), 0);

  // A cancelled task starts nothing more.
  QTimer::singleShot(300, [&] { tools->cancel(QStringLiteral("t3")); });
  EXPECT_EQ(helperCode(QStringLiteral("sleep 30"), QStringLiteral("t3"), 1000, 20000), QStringLiteral("cancelled"));
  const QString marker = root.path() + QStringLiteral("/started");
  // The cancel outlasts the helper it stopped. The marker file tells a refused start from one that
  // ran and was then reported as cancelled.
  EXPECT_EQ(helperCode(QStringLiteral("touch ") + marker, QStringLiteral("t3"), 1000, 5000),
            QStringLiteral("cancelled"));
  EXPECT_FALSE(QFileInfo::exists(marker));
  // The same holds for a tool call, not just for a bare helper.
  try {
    await(tools->execute(QStringLiteral("workspace_list"), {}, QStringLiteral("t3")));
    ADD_FAILURE() << "a cancelled task listed the workspace";
  } catch (const AgentFailure& failure) {
    EXPECT_EQ(failure.code(), QStringLiteral("cancelled"));
  }
  // After this even a task that was never cancelled is refused.
  tools->close();
  EXPECT_EQ(helperCode(QStringLiteral("true"), QStringLiteral("t4"), 1000, 5000), QStringLiteral("cancelled"));
}

// Stopping a task must not freeze the loop while its helpers end, yet once the cancel is through none
// of them is still running.
TEST_F(AgentToolsLifecycleTest, CancelEndsHelpersWithoutBlockingTheLoop) {
  const QString pidPath = root.path() + QStringLiteral("/pid");
  // The helper ignores SIGTERM (the ignore survives the exec), so only a kill ends it.
  const QString script = QStringLiteral("trap '' TERM; echo $$ > ") + pidPath + QStringLiteral("; exec sleep 30");
  QString code;
  auto running = runHelper(tools.get(), script, QStringLiteral("t5"), &code);
  // The script sets its trap before it writes the pid, so a filled file means that SIGTERM is
  // already being ignored when the cancel arrives.
  ASSERT_TRUE(waitUntil([&] { return tools->runningHelpers() == 1 && QFileInfo(pidPath).size() > 0; }, 5000));
  QFile pidFile(pidPath);
  ASSERT_TRUE(pidFile.open(QIODevice::ReadOnly));
  const pid_t pid = pid_t(pidFile.readAll().trimmed().toLongLong());
  // Text that is no number would give 0, and kill with pid 0 addresses the caller's own process
  // group.
  ASSERT_GT(pid, 0);

  // A timer with interval 0 fires whenever the loop is free, so any tick counted during the cancel
  // proves that the loop kept turning.
  int ticks = 0;
  QTimer ticker;
  ticker.setInterval(0);
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start();
  auto cancelling = tools->cancel(QStringLiteral("t5"));
  EXPECT_FALSE(cancelling.isReady()) << "cancel held the loop until its helper ended";
  await(cancelling, 5000);
  ticker.stop();
  EXPECT_GT(ticks, 0);
  // The helper has ended (and been reaped) by the time the cancel is through.
  errno = 0;
  // Signal 0 sends nothing and only asks whether the process exists. One that had ended but was
  // not yet reaped would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The code is written when the waiting coroutine resumes, which may be after the cancel itself
  // is through.
  ASSERT_TRUE(waitUntil([&] { return !code.isEmpty(); }, 5000));
  EXPECT_EQ(code, QStringLiteral("cancelled"));
  EXPECT_EQ(tools->runningHelpers(), 0);
}

TEST_F(AgentToolsLifecycleTest, AttachmentsAreCheckedAndReadOnlyByTheirTask) {
  const QString files = root.path() + QStringLiteral("/files");
  // The size limit depends on the format: a PDF of 15 MiB passes, while 600 KiB of text is too
  // large. The upper-case ending must be recognised as well.
  sized(files + QStringLiteral("/report.PDF"), 15 * 1024 * 1024);
  sized(files + QStringLiteral("/notes.txt"), 600 * 1024);
  sized(files + QStringLiteral("/image.png"), 10);
  // Lies in the application's own folder. The link below gives it an ordinary name elsewhere, and
  // the check has to judge the target.
  sized(appSupport() + QStringLiteral("/agent/s/inner.txt"), 10);
  QFile::link(appSupport() + QStringLiteral("/agent/s/inner.txt"), files + QStringLiteral("/linked.txt"));
  QFile small(files + QStringLiteral("/small.txt"));
  ASSERT_TRUE(small.open(QIODevice::WriteOnly));
  small.write("attached text");
  small.close();
  const auto check = [&](const QString& name) {
    try {
      await(tools->inspectAttachment(files + QLatin1Char('/') + name));
      return QStringLiteral("ok");
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
  };
  EXPECT_EQ(check(QStringLiteral("report.PDF")), QStringLiteral("ok"));
  EXPECT_EQ(check(QStringLiteral("notes.txt")), QStringLiteral("file_too_large"));
  EXPECT_EQ(check(QStringLiteral("image.png")), QStringLiteral("format_not_supported"));
  EXPECT_EQ(check(QStringLiteral("linked.txt")), QStringLiteral("path_denied"));

  const AgentAttachment attachment = await(tools->inspectAttachment(files + QStringLiteral("/small.txt")));
  tools->authorizeAttachmentReads(QStringLiteral("t1"), {attachment});
  // Changes the case of the whole reference, so the read works only if the grant is matched
  // without regard to case.
  const QString reference = attachment.reference().toUpper().replace(QStringLiteral(".VEKO-ATTACHMENTS"),
                                                                     QStringLiteral(".Veko-Attachments"));
  const QJsonObject read = await(
      tools->execute(QStringLiteral("workspace_read"), {{QStringLiteral("path"), reference}}, QStringLiteral("t1")));
  EXPECT_TRUE(read.value(QStringLiteral("content")).toString().contains(QStringLiteral("attached text")));
  // Sends content along for reads too, so the same call serves both tools.
  const auto code = [&](const QString& tool, const QString& task) {
    try {
      await(tools->execute(
          tool, {{QStringLiteral("path"), attachment.reference()}, {QStringLiteral("content"), QStringLiteral("x")}},
          task));
      return QStringLiteral("ok");
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
  };
  // A grant covers reading by the named task: writing is refused to t1, and reading is refused to
  // t2.
  EXPECT_EQ(code(QStringLiteral("workspace_write"), QStringLiteral("t1")), QStringLiteral("attachment_not_authorized"));
  EXPECT_EQ(code(QStringLiteral("workspace_read"), QStringLiteral("t2")), QStringLiteral("attachment_not_authorized"));
  tools->revokeAttachmentReads(QStringLiteral("t1"));
  EXPECT_EQ(code(QStringLiteral("workspace_read"), QStringLiteral("t1")), QStringLiteral("attachment_not_authorized"));
  // The refused write must not have reached the user's original file either.
  QFile again(files + QStringLiteral("/small.txt"));
  ASSERT_TRUE(again.open(QIODevice::ReadOnly));
  EXPECT_EQ(again.readAll(), QByteArray("attached text"));
}

}  // namespace
