// Host process sessions through the real executor helper: limits, owners, restarts, verification, and
// the executor's own answers to requests it cannot serve.

#include "app/core/agent/agent_processes.h"
#include "app/core/agent/agent_transport.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using veko::test::await;
using veko::test::waitUntil;

namespace {

// Both the session tests and the direct executor tests take the helper from this directory, so
// they exercise the same program.
const QString kRuntime = veko::test::qAgentRuntimeDir();

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool running(const QString& pid) {
  // Linux only. The stat text looks like "123 (sh) S 1", and the name in parentheses may itself
  // hold spaces or brackets, so the search runs from the last ')'. Here that is index 7, and the
  // state letter sits two further on, at index 9.
  QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
  // An entry that can't be opened counts as a process that is gone.
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  // The size check keeps an empty or cut-off read from indexing past the end. Such a read also
  // counts as not running.
  return close >= 0 && text.size() > close + 2 && text.at(close + 2) != 'Z';
}

// gtest builds a new fixture for each test, so directories and collected output are never shared
// between tests. Within a test they are shared by each manager that make() returns.
class ProcessesTest : public ::testing::Test {
 protected:
  // May be called more than once in a test. Each manager gets the same data directory and the same
  // scope, which is how a second one can find what the first stored and so play the part of a
  // restarted application.
  std::unique_ptr<AgentProcesses> make() {
    auto processes = std::make_unique<AgentProcesses>(kRuntime, data.path(), QStringLiteral("scope"));
    // Joins the four values into one entry, such as "t1|call-1|stderr|warn\n". The lambda holds
    // the fixture pointer, so a manager must not outlive the fixture; the tests keep theirs in
    // local variables.
    processes->setOutputListener(
        [this](const QString& task, const QString& call, const QString& channel, const QString& text) {
          output << task + QLatin1Char('|') + call + QLatin1Char('|') + channel + QLatin1Char('|') + text;
        });
    return processes;
  }

  // Builds a request that runs the script through /bin/sh in the work directory. The timeoutMs
  // here limits the command's own life and is separate from yieldMs in args(), which limits how
  // long a call waits for it. Without a marker an empty string is sent.
  QJsonObject command(const QString& script, const QString& marker = QString()) const {
    QJsonObject env;
    const auto fixed = LocalAgentTransport::environment();
    for (const QString& key : fixed.keys()) env.insert(key, fixed.value(key));
    return {{QStringLiteral("permission"), QStringLiteral("full-access")},
            {QStringLiteral("executable"), QStringLiteral("/bin/sh")},
            {QStringLiteral("arguments"), QJsonArray{QStringLiteral("-c"), script}},
            {QStringLiteral("successMarker"), marker},
            {QStringLiteral("cwd"), work.path()},
            {QStringLiteral("timeoutMs"), 20000},
            {QStringLiteral("environment"), env}};
  }

  // The caller's side of a start: the owning session, the call id that reappears in output
  // entries, and the wait. With yieldMs 0 a start returns while the command still runs; with 20000
  // a short command has ended by the time it returns.
  static QJsonObject args(const QString& session, qint64 yieldMs, const QString& call = QStringLiteral("call-1")) {
    return {{QStringLiteral("_vekoSessionId"), session},
            {QStringLiteral("_vekoCallId"), call},
            {QStringLiteral("yieldMs"), yieldMs}};
  }

  // Turns a refused call into its error code. A call that succeeds gives "(none)", so a test
  // expecting a code fails with a readable mismatch. Exceptions of other types pass through and
  // fail the test.
  static QString failure(QCoro::Task<QJsonObject>&& task) {
    try {
      await(task, 40000);
    } catch (const AgentFailure& f) {
      return f.code();
    }
    return QStringLiteral("(none)");
  }

  // Archives go here and commands run in work. Keeping the two apart means stored output can't
  // change the tree that the verification test snapshots.
  QTemporaryDir data;
  QTemporaryDir work;
  QStringList output;
};

TEST_F(ProcessesTest, AFinishedCommandReportsItsResultAndStaysReadableAfterARestart) {
  auto processes = make();
  const QJsonObject status =
      await(processes->start(command(QStringLiteral("echo hello; echo warn >&2; echo READY"), QStringLiteral("READY")),
                             args(QStringLiteral("s1"), 20000), QStringLiteral("t1")),
            40000);
  EXPECT_EQ(status.value(QStringLiteral("state")).toString(), QStringLiteral("exited"));
  // The default of -1 makes a missing exit code fail instead of reading as 0.
  EXPECT_EQ(status.value(QStringLiteral("exitCode")).toInt(-1), 0);
  EXPECT_EQ(status.value(QStringLiteral("successMarkerFound")), QJsonValue(true));
  EXPECT_EQ(status.value(QStringLiteral("outputArchiveComplete")), QJsonValue(true));
  EXPECT_EQ(status.value(QStringLiteral("outputHint")).toString(), AgentProcesses::kOutputHint);
  // The list is searched for a whole entry, so the stderr text must arrive in one piece with its
  // task, call and channel.
  EXPECT_TRUE(output.contains(QStringLiteral("t1|call-1|stderr|warn\n")));
  const QString id = status.value(QStringLiteral("processId")).toString();
  ASSERT_EQ(id.size(), 32);

  // The archive is sealed: the plain text is not on disk.
  QFile archive(data.path() + QStringLiteral("/process-output/") + id + QStringLiteral("/stdout.archive"));
  ASSERT_TRUE(archive.open(QIODevice::ReadOnly));
  EXPECT_FALSE(archive.readAll().contains("hello"));

  // The first manager is destroyed before the second opens the same data directory, as in a real
  // restart.
  processes.reset();
  auto later = make();
  const QJsonObject owner{{QStringLiteral("processId"), id}, {QStringLiteral("_vekoSessionId"), QStringLiteral("s1")}};
  // The task is now t9 instead of t1, yet the session is found: access goes by the session id. The
  // command had ended normally, but the new manager still reports it as interrupted.
  const QJsonObject waited = await(later->operate(QStringLiteral("process_wait"), owner, QStringLiteral("t9")));
  EXPECT_EQ(waited.value(QStringLiteral("state")).toString(), QStringLiteral("interrupted"));
  EXPECT_EQ(waited.value(QStringLiteral("message")).toString(), AgentProcesses::kRestartedMessage);
  // The stored stdout is "hello\nREADY\n". Offset 2 with limit 5 covers indexes 2 to 6, which is
  // "llo\nR", and the next read would begin at 2 + 5 = 7. No channel is named, and stdout is what
  // comes back.
  QJsonObject read = owner;
  read.insert(QStringLiteral("offset"), 2);
  read.insert(QStringLiteral("limit"), 5);
  const QJsonObject text = await(later->operate(QStringLiteral("process_output"), read, QStringLiteral("t9")), 40000);
  EXPECT_EQ(text.value(QStringLiteral("text")).toString(), QStringLiteral("llo\nR"));
  EXPECT_EQ(text.value(QStringLiteral("nextOffset")).toInt(), 7);
  EXPECT_EQ(text.value(QStringLiteral("processId")).toString(), id);
}

TEST_F(ProcessesTest, EightRunAtOnceAndANinthWaitsForOneToEnd) {
  auto processes = make();
  QStringList ids;
  // A yield of 0 returns at once, so the sleeps pile up until the limit is reached.
  for (int i = 0; i < AgentProcesses::kRunningLimit; ++i) {
    const QJsonObject status = await(
        processes->start(command(QStringLiteral("sleep 20")), args(QStringLiteral("s1"), 0), QStringLiteral("t1")));
    EXPECT_EQ(status.value(QStringLiteral("state")).toString(), QStringLiteral("running"));
    ids << status.value(QStringLiteral("processId")).toString();
  }
  // A start over the limit is refused with an error; it isn't queued until a slot frees.
  EXPECT_EQ(
      failure(processes->start(command(QStringLiteral("true")), args(QStringLiteral("s1"), 0), QStringLiteral("t1"))),
      QStringLiteral("process_limit"));
  // Cancelling one session must free its slot by the time the call returns, because the next start
  // follows directly.
  const QJsonObject cancelled = await(processes->operate(
      QStringLiteral("process_cancel"),
      {{QStringLiteral("processId"), ids[0]}, {QStringLiteral("_vekoSessionId"), QStringLiteral("s1")}},
      QStringLiteral("t1")));
  EXPECT_EQ(cancelled.value(QStringLiteral("state")).toString(), QStringLiteral("cancelled"));
  const QJsonObject ninth = await(
      processes->start(command(QStringLiteral("echo ok")), args(QStringLiteral("s1"), 20000), QStringLiteral("t1")),
      40000);
  EXPECT_EQ(ninth.value(QStringLiteral("state")).toString(), QStringLiteral("exited"));

  // Cancelling the task stops the rest and refuses new sessions for it.
  await(processes->cancel(QStringLiteral("t1")), 20000);
  EXPECT_EQ(processes->running(), 0);
  // Nothing runs any more, so the limit can't be the cause of this refusal. The code shows that
  // the task itself stays cancelled.
  EXPECT_EQ(
      failure(processes->start(command(QStringLiteral("true")), args(QStringLiteral("s1"), 0), QStringLiteral("t1"))),
      QStringLiteral("cancelled"));
}

TEST_F(ProcessesTest, IdsOwnersAndArgumentsAreChecked) {
  auto processes = make();
  const QJsonObject status = await(
      processes->start(command(QStringLiteral("echo x")), args(QStringLiteral("s1"), 20000), QStringLiteral("t1")),
      40000);
  const QString id = status.value(QStringLiteral("processId")).toString();
  struct Case {
    const char* tool;
    QJsonObject args;
    const char* code;
  };
  // Swaps only the first character, so "7f..." becomes "af..." and "a3..." becomes "b3...". The
  // result keeps the length of a real id but belongs to no session, which tests an unknown id
  // apart from a malformed one.
  const QString other =
      QString(id).replace(0, 1, id.at(0) == QLatin1Char('a') ? QStringLiteral("b") : QStringLiteral("a"));
  // A wrong owner gets the same code as an unknown or missing id, so the answer doesn't reveal
  // that the session exists. The range cases sit just outside what is allowed, and 2.5 is refused,
  // not rounded.
  const Case cases[] = {
      {"process_status", {{"processId", id.toUpper()}, {"_vekoSessionId", "s1"}}, "process_not_found"},
      {"process_status", {{"processId", id}, {"_vekoSessionId", "someone-else"}}, "process_not_found"},
      {"process_status", {{"processId", other}, {"_vekoSessionId", "s1"}}, "process_not_found"},
      {"process_status", {{"_vekoSessionId", "s1"}}, "process_not_found"},
      {"process_wait", {{"processId", id}, {"_vekoSessionId", "s1"}, {"yieldMs", 30001}}, "read_range_invalid"},
      {"process_wait", {{"processId", id}, {"_vekoSessionId", "s1"}, {"yieldMs", 2.5}}, "read_range_invalid"},
      {"process_output", {{"processId", id}, {"_vekoSessionId", "s1"}, {"limit", 0}}, "read_range_invalid"},
      {"process_output", {{"processId", id}, {"_vekoSessionId", "s1"}, {"limit", 32001}}, "read_range_invalid"},
      {"process_output", {{"processId", id}, {"_vekoSessionId", "s1"}, {"offset", -1}}, "read_range_invalid"},
      {"process_output", {{"processId", id}, {"_vekoSessionId", "s1"}, {"channel", "both"}}, "invalid_channel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + QJsonDocument(c.args).toJson(QJsonDocument::Compact).toStdString());
    // The cases share one finished session, and its id is valid in the range and channel cases, so
    // there only the bad argument can cause the error.
    EXPECT_EQ(failure(processes->operate(QString::fromLatin1(c.tool), c.args, QStringLiteral("t1"))),
              QString::fromLatin1(c.code));
  }
  // A start checks its wait as process_wait does, and 30001 is refused in both.
  EXPECT_EQ(failure(processes->start(command(QStringLiteral("true")), args(QStringLiteral("s1"), 30001),
                                     QStringLiteral("t1"))),
            QStringLiteral("read_range_invalid"));
}

TEST_F(ProcessesTest, VerificationPassesOnlyWhenTheSourceIsUntouched) {
  QDir(work.path()).mkpath(QStringLiteral("src"));
  QFile seed(work.path() + QStringLiteral("/src/a.txt"));
  ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
  seed.write("original\n");
  // Closing flushes the text to disk before the first snapshot reads the tree.
  seed.close();
  auto processes = make();
  struct Case {
    const char* script;
    bool passed;
  };
  // The order matters: the second script leaves a.txt changed for the third. The snapshot is taken
  // afresh in each pass, so the third fails only for its missing marker.
  for (const Case c : {Case{"cat src/a.txt; echo TESTS-OK", true},
                       Case{"echo changed > src/a.txt; echo TESTS-OK", false}, Case{"echo no marker", false}}) {
    SCOPED_TRACE(c.script);
    QJsonObject request = command(QString::fromLatin1(c.script), QStringLiteral("TESTS-OK"));
    // Must be taken before the start, since it is the state that the tree is compared with after
    // the command ends.
    request.insert(QStringLiteral("_sourceBefore"), AgentProcesses::plainSourceSnapshot(work.path(), {}));
    request.insert(QStringLiteral("_sourceRoot"), work.path());
    request.insert(QStringLiteral("_sourceDeniedRoots"), QJsonArray());
    request.insert(QStringLiteral("_verificationLabel"), QStringLiteral("unit tests"));
    const QJsonObject status =
        await(processes->start(request, args(QStringLiteral("s1"), 20000), QStringLiteral("t1")), 40000);
    ASSERT_EQ(status.value(QStringLiteral("state")).toString(), QStringLiteral("exited"));
    // All three scripts exit with 0, so a failed verification comes from the changed file or the
    // absent marker, not from the exit code.
    EXPECT_EQ(status.value(QStringLiteral("exitCode")).toInt(-1), 0);
    const QJsonObject verification = status.value(QStringLiteral("verification")).toObject();
    EXPECT_EQ(verification.value(QStringLiteral("passed")).toBool(), c.passed);
    EXPECT_EQ(verification.value(QStringLiteral("label")).toString(), QStringLiteral("unit tests"));
  }
}

TEST(AgentExecutor, RequestsItCannotServeGetErrorCodes) {
  QTemporaryDir out;
  struct Case {
    QByteArray line;
    const char* code;
  };
  const QByteArray root = out.path().toUtf8();
  // Each request breaks one thing. Those without a method ask to run a command, and they carry the
  // other fields so that the check under test is the one that answers.
  const Case cases[] = {
      {"not json", "invalid_json"},
      {"{\"permission\":\"workspace-write\",\"executable\":\"/bin/true\"}", "permission_denied"},
      {"{\"permission\":\"full-access\",\"method\":\"format_disk\"}", "method_not_found"},
      {"{\"permission\":\"full-access\",\"executable\":\"/bin/true\",\"cwd\":\"/nonexistent\",\"timeoutMs\":1000,"
       "\"outputRoot\":\"" +
           root + "\",\"outputScope\":\"s\"}",
       "invalid_request"},
      {"{\"permission\":\"full-access\",\"executable\":\"/bin/true\",\"cwd\":\"/\",\"timeoutMs\":0,"
       "\"outputRoot\":\"" +
           root + "\",\"outputScope\":\"s\"}",
       "invalid_request"},
      {"{\"permission\":\"full-access\",\"executable\":\"/bin/true\",\"cwd\":\"/"
       "\",\"timeoutMs\":1000,\"arguments\":[1],"
       "\"outputRoot\":\"" +
           root + "\",\"outputScope\":\"s\"}",
       "invalid_request"},
      {"{\"permission\":\"full-access\",\"executable\":\"/no/such/program\",\"cwd\":\"/\",\"timeoutMs\":1000,"
       "\"outputRoot\":\"" +
           root + "\",\"outputScope\":\"s\"}",
       "start_failed"},
      {"{\"permission\":\"full-access\",\"method\":\"read_output\",\"outputRoot\":\"" + root +
           "\",\"outputScope\":\"s\",\"channel\":\"stdin\",\"offset\":0,\"limit\":10}",
       "invalid_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    QProcess executor;
    executor.setProgram(AgentProcesses::executorProgram(kRuntime));
    executor.setProcessEnvironment(LocalAgentTransport::environment());
    executor.start();
    ASSERT_TRUE(executor.waitForStarted());
    // A request is one line of JSON, ended by the newline.
    executor.write(c.line + "\n");
    // Closes the executor's stdin once the request is written, so it sees the end of its input.
    executor.closeWriteChannel();
    ASSERT_TRUE(executor.waitForFinished(20000));
    // The answer is the last line of stdout. Trimming first drops the final newline, which would
    // otherwise leave an empty last element.
    const QList<QByteArray> lines = executor.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject answer = QJsonDocument::fromJson(lines.last()).object();
    // Compared as a JSON value because toBool() would also give false for a missing key or an
    // answer that didn't parse.
    EXPECT_EQ(answer.value(QStringLiteral("ok")), QJsonValue(false));
    EXPECT_EQ(answer.value(QStringLiteral("error")).toString(), QString::fromLatin1(c.code));
    EXPECT_NE(executor.exitCode(), 0);
  }
}

TEST(AgentExecutor, NothingTheCommandStartedOutlivesIt) {
  struct Case {
    const char* name;
    const char* tail;  // what the shell does after starting a background sleep
    int timeoutMs;
    bool timedOut;
  };
  // The limit leaves a loaded machine time to start the shell and its background child first.
  for (const Case c :
       {Case{"time runs out", "; wait", 2000, true}, Case{"the command exits", "; exit 0", 20000, false}}) {
    SCOPED_TRACE(c.name);
    QTemporaryDir out;
    QTemporaryDir work;
    // The shell writes the background sleep's pid here through $!, which lets the test follow a
    // process that it didn't start itself.
    const QString pidFile = work.path() + QStringLiteral("/child.pid");
    // With "; wait" the shell stays until the 2000 ms limit ends it. With "; exit 0" it leaves at
    // once while its sleep still has about 30 seconds to go.
    QJsonObject request{
        {QStringLiteral("permission"), QStringLiteral("full-access")},
        {QStringLiteral("executable"), QStringLiteral("/bin/sh")},
        {QStringLiteral("arguments"), QJsonArray{QStringLiteral("-c"), QStringLiteral("sleep 30 & echo $! > ") +
                                                                           pidFile + QString::fromLatin1(c.tail)}},
        {QStringLiteral("cwd"), work.path()},
        {QStringLiteral("timeoutMs"), c.timeoutMs},
        {QStringLiteral("environment"), QJsonObject()},
        {QStringLiteral("outputRoot"), out.path()},
        {QStringLiteral("outputScope"), QStringLiteral("s")}};
    QProcess executor;
    executor.setProgram(AgentProcesses::executorProgram(kRuntime));
    executor.setProcessEnvironment(LocalAgentTransport::environment());
    executor.start();
    ASSERT_TRUE(executor.waitForStarted());
    executor.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
    executor.closeWriteChannel();
    ASSERT_TRUE(executor.waitForFinished(20000));
    const QList<QByteArray> lines = executor.readAllStandardOutput().trimmed().split('\n');
    const QJsonObject result =
        QJsonDocument::fromJson(lines.last()).object().value(QStringLiteral("result")).toObject();
    // Confirms that the command ended in the way the case intends, so each of the two paths is
    // really covered.
    EXPECT_EQ(result.value(QStringLiteral("timedOut")).toBool(), c.timedOut);
    QFile file(pidFile);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString background = QString::fromLatin1(file.readAll().trimmed());
    ASSERT_FALSE(background.isEmpty());
    // Polls, since the child may vanish a moment after the executor ends. The 20 second wait
    // normally runs out before the 30 second sleep would end by itself: 2 + 20 = 22 in the timeout
    // case.
    EXPECT_TRUE(waitUntil([&] { return !running(background); }, 20000))
        << "background " << background.toStdString() << " survived";
  }
}

TEST(AgentExecutor, ItsCommandDiesWithTheApplicationThatStartedIt) {
  QTemporaryDir out;
  QTemporaryDir work;
  const QString pidFile = work.path() + QStringLiteral("/command.pid");
  // The exec keeps the shell's pid, so the number written by echo $$ is that of the sleep itself.
  // The 60000 ms limit is longer than the sleep, so a timeout can't be what ends the command.
  const QJsonObject request{
      {QStringLiteral("permission"), QStringLiteral("full-access")},
      {QStringLiteral("executable"), QStringLiteral("/bin/sh")},
      {QStringLiteral("arguments"),
       QJsonArray{QStringLiteral("-c"), QStringLiteral("echo $$ > ") + pidFile + QStringLiteral("; exec sleep 30")}},
      {QStringLiteral("cwd"), work.path()},
      {QStringLiteral("timeoutMs"), 60000},
      {QStringLiteral("environment"), QJsonObject()},
      {QStringLiteral("outputRoot"), out.path()},
      {QStringLiteral("outputScope"), QStringLiteral("s")}};
  QFile requestFile(work.path() + QStringLiteral("/request.json"));
  ASSERT_TRUE(requestFile.open(QIODevice::WriteOnly));
  requestFile.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
  requestFile.close();
  // A shell stands in for the application: it starts the executor, stays its parent, and is killed.
  QProcess application;
  application.setProgram(QStringLiteral("/bin/sh"));
  // The arguments after the script become $0, the executor, and $1, the request file. The trailing
  // echo gives the shell work to do afterwards, so it can't replace itself with the executor and
  // must remain its parent.
  application.setArguments({QStringLiteral("-c"), QStringLiteral("\"$0\" < \"$1\"; echo over"),
                            AgentProcesses::executorProgram(kRuntime), requestFile.fileName()});
  application.setProcessEnvironment(LocalAgentTransport::environment());
  application.start();
  ASSERT_TRUE(application.waitForStarted());
  QFile file(pidFile);
  // The redirection creates the file before echo fills it, so the test waits for content, not just
  // for the file to exist.
  ASSERT_TRUE(waitUntil([&] { return file.size() > 0; }, 10000));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString command = QString::fromLatin1(file.readAll().trimmed());
  // The command must be seen alive before the kill; otherwise the last check would pass for one
  // that never ran.
  ASSERT_TRUE(waitUntil([&] { return running(command); }, 20000));
  // On Unix this sends SIGKILL to the shell alone. The shell can't catch it or pass anything on,
  // so the executor side has to notice the loss of its parent.
  application.kill();
  ASSERT_TRUE(application.waitForFinished(5000));
  EXPECT_TRUE(waitUntil([&] { return !running(command); }, 20000))
      << "command " << command.toStdString() << " survived";
}

}  // namespace
