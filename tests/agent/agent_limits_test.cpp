// Task limits, cancelling, approvals that must not be skipped, and the loss of the host.

#include "tests/agent/agent_fixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTimer>

#include <csignal>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

class AgentLimitsTest : public AgentFixture {
 protected:
  Reply readCall(int n) {
    return Reply().toolCall(QStringLiteral("r%1").arg(n), QStringLiteral("workspace_read"),
                            QStringLiteral("{\"path\":\"f%1\"}").arg(n));
  }
};

TEST_F(AgentLimitsTest, StepLimitRefusesTheCallAfterTheLimit) {
  for (int n = 1; n <= 3; ++n) model.script(readCall(n));
  model.script(Reply().text(QStringLiteral("never")));
  connected();
  controller->stepLimit = 2;
  EXPECT_EQ(run(QStringLiteral("read three files")), QStringLiteral("cancelled"));
  EXPECT_EQ(tools->calls.size(), 2);
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_step_limit"));
  ASSERT_EQ(activities().size(), 3);
  EXPECT_EQ(activities()[2]->result.value_or(QString()), QStringLiteral("task_step_limit"));
  EXPECT_EQ(model.requests().size(), 3);
}

// The host answers reads of earlier outputs itself, without the application; they are steps of the task
// all the same. A model that asks for nothing else stops at the limit, whether it asks answer after
// answer or thousands of times in one answer.
TEST_F(AgentLimitsTest, ReadsOfEarlierOutputsTheHostServesCountAgainstTheStepLimit) {
  const auto reads = [](int first, int count) {
    Reply reply;
    for (int i = 0; i < count; ++i)
      reply.toolCall(QStringLiteral("o%1").arg(first + i), QStringLiteral("tool_output_read"),
                     QStringLiteral("{\"callId\":\"o%1\"}").arg(first), i);
    return reply;
  };
  for (int n = 0; n < 13; ++n) model.script(reads(n, 1));
  model.script(Reply().text(QStringLiteral("never")));
  connected();
  controller->stepLimit = 3;
  EXPECT_EQ(run(QStringLiteral("read on")), QStringLiteral("cancelled"));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_step_limit"));
  // The fourth read passes the limit: the model is not asked a fifth time.
  EXPECT_EQ(model.requests().size(), 4);

  controller->dismissError();
  model.clearScript();
  const qsizetype before = model.requests().size();
  model.script(reads(100, 2000));
  model.script(Reply().text(QStringLiteral("never")));
  EXPECT_EQ(run(QStringLiteral("read everything at once"), 60000), QStringLiteral("cancelled"));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_step_limit"));
  EXPECT_EQ(model.requests().size(), before + 1);
  EXPECT_EQ(tools->calls.size(), 0);
}

TEST_F(AgentLimitsTest, TheAcceptanceSnapshotIsNoStepOfTheLimit) {
  model.script(Reply().toolCall(QStringLiteral("w1"), QStringLiteral("workspace_write"),
                                QStringLiteral("{\"path\":\"a\",\"content\":\"b\"}")));
  model.script(Reply().text(QStringLiteral("written")));
  connected();
  controller->stepLimit = 1;
  EXPECT_EQ(run(QStringLiteral("write one file")), QStringLiteral("completed"));
  EXPECT_FALSE(controller->errorCode());
  EXPECT_EQ(tools->count(QStringLiteral("workspace_write")), 1);
  EXPECT_EQ(tools->count(QStringLiteral("workspace_snapshot")), 1);
}

TEST_F(AgentLimitsTest, AResultTooLargeForTheHostsLineCapIsAnsweredAsAnError) {
  model.script(readCall(1));
  model.script(Reply().text(QStringLiteral("could not read it")));
  tools->answer = [](const ToolLog::Call&) {
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), QString(8388608, QLatin1Char('z'))}};
  };
  connected();
  EXPECT_EQ(run(QStringLiteral("read a huge file"), 60000), QStringLiteral("answered"));
  ASSERT_EQ(activities().size(), 1);
  EXPECT_EQ(activities()[0]->state, QStringLiteral("failed"));
  EXPECT_TRUE(activities()[0]->result.value_or(QString()).contains(QStringLiteral("tool_output_too_large")));
  ASSERT_EQ(model.requests().size(), 2);
  EXPECT_TRUE(model.requests()[1].body.contains("tool_output_too_large"));
}

TEST_F(AgentLimitsTest, TokenLimitCancelsWhenReportedTokensReachIt) {
  model.script(readCall(1).usage(900, 100));
  model.script(Reply().text(QStringLiteral("never")));
  connected();
  controller->tokenLimit = 1000;
  EXPECT_EQ(run(QStringLiteral("count")), QStringLiteral("cancelled"));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_token_limit"));
  EXPECT_EQ(model.requests().size(), 1);
}

TEST_F(AgentLimitsTest, MinuteLimitRunsOnTheClockInSixtyFourBits) {
  tools->hold = true;
  connected();
  // 40,000 minutes is 2.4e9 ms: in 32 bits it would wrap and fire at once.
  controller->minuteLimit = 40000;
  model.script(readCall(1));
  await(controller->send(QStringLiteral("slow")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  clock.advance(std::chrono::minutes(2));
  EXPECT_TRUE(controller->selected()->busy());
  await(controller->cancel());
  ASSERT_TRUE(waitForState(QStringLiteral("cancelled")));

  controller->minuteLimit = 1;
  model.script(readCall(2));
  await(controller->send(QStringLiteral("slow again")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  const QString taskId = controller->selected()->taskId.value_or(QString());
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(controller->selected()->busy());
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(waitForState(QStringLiteral("cancelled")));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_time_limit"));
  EXPECT_TRUE(tools->cancelled.contains(taskId));
}

TEST_F(AgentLimitsTest, CancelMidToolStopsTheToolAndTheTask) {
  tools->hold = true;
  model.script(readCall(1));
  model.script(Reply().text(QStringLiteral("never")));
  connected();
  await(controller->send(QStringLiteral("long job")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  const QString taskId = controller->selected()->taskId.value_or(QString());
  await(controller->cancel());
  EXPECT_EQ(controller->selected()->state, QStringLiteral("cancelled"));
  EXPECT_TRUE(tools->cancelled.contains(taskId));
  ASSERT_TRUE(
      waitUntil([&] { return activities().size() == 1 && activities()[0]->state == QLatin1String("cancelled"); }));
  EXPECT_EQ(model.requests().size(), 1);  // the model never heard of the call's result

  // The host remembers the task as cancelled: a second controller reads it back.
  await(controller->disconnect());
  await(controller->connect(provider()));
  ASSERT_EQ(controller->conversations().size(), 1);
  await(controller->select(controller->conversations()[0]));
  EXPECT_EQ(controller->selected()->state, QStringLiteral("cancelled"));
}

TEST_F(AgentLimitsTest, AModeChangeVoidsAPendingAutomaticApproval) {
  model.script(Reply().toolCall(QStringLiteral("w1"), QStringLiteral("workspace_write"),
                                QStringLiteral("{\"path\":\"a\",\"content\":\"b\"}")));
  connected();
  bool switched = false;
  QObject::connect(controller.get(), &AgentController::changed, [&] {
    // The review has just arrived; its automatic answer waits for the next turn of the loop.
    if (switched || controller->reviews().isEmpty()) return;
    switched = true;
    controller->setPermissionMode(AgentPermissionMode::fullAccess);
  });
  await(controller->send(QStringLiteral("write")));
  ASSERT_TRUE(waitUntil([&] { return switched && !controller->changingPermission(); }));
  ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }));
  EXPECT_EQ(controller->selected()->state, QStringLiteral("cancelled"));
  EXPECT_EQ(tools->calls.size(), 0);
  EXPECT_TRUE(controller->reviews().isEmpty());
}

TEST_F(AgentLimitsTest, AStyleChangeToEveryActionLeavesAQueuedAutomaticApprovalToTheUser) {
  model.script(Reply().toolCall(QStringLiteral("w1"), QStringLiteral("workspace_write"),
                                QStringLiteral("{\"path\":\"a\",\"content\":\"b\"}")));
  model.script(Reply().text(QStringLiteral("written")));
  connected();
  bool switched = false;
  QObject::connect(controller.get(), &AgentController::changed, [&] {
    // The review has just arrived under grantedScope and its automatic answer is queued for the next
    // turn of the loop; the user's switch lands on that turn, just before it.
    if (switched || controller->reviews().isEmpty()) return;
    switched = true;
    QTimer::singleShot(0, controller.get(), [&] { controller->setApprovalStyle(AgentApprovalStyle::everyAction); });
  });
  await(controller->send(QStringLiteral("write")));
  ASSERT_TRUE(waitUntil([&] { return switched; }));
  // Several turns of the loop later the review still waits and nothing ran.
  QElapsedTimer settle;
  settle.start();
  waitUntil([&] { return settle.elapsed() > 300; }, 1000);
  ASSERT_EQ(controller->reviews().size(), 1);
  EXPECT_FALSE(controller->reviews()[0]->responding);
  EXPECT_EQ(tools->calls.size(), 0);
  EXPECT_TRUE(controller->selected()->busy());

  await(controller->respond(controller->reviews()[0], true));
  ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
  ASSERT_EQ(tools->count(QStringLiteral("workspace_write")), 1);
}

TEST_F(AgentLimitsTest, EveryActionRefusesAnActingToolTheUserNeverApproved) {
  // A stand-in host that asks to run a command without asking for approval first.
  ASSERT_NO_FATAL_FAILURE(connectToStandIn("skipapproval"));
  controller->setApprovalStyle(AgentApprovalStyle::everyAction);
  await(controller->send(QStringLiteral("clean up")));
  QFile log(controller->dataFolder() + QStringLiteral("/received.log"));
  ASSERT_TRUE(waitUntil([&] {
    log.open(QIODevice::ReadOnly);
    const bool resolved = log.readAll().contains("tool.resolve");
    log.close();
    return resolved;
  }));
  log.open(QIODevice::ReadOnly);
  const QByteArray received = log.readAll();
  EXPECT_TRUE(received.contains("\"error\":\"approval_required\"")) << received.toStdString();
  EXPECT_EQ(tools->calls.size(), 0);
}

TEST_F(AgentLimitsTest, AnAllowedOnceRunsOneCallOnly) {
  // A stand-in host that, once its "execute" was allowed and ran, asks to run the same call again
  // without asking; by then the user has switched to approving every action.
  ASSERT_NO_FATAL_FAILURE(connectToStandIn("replayapproval"));
  await(controller->send(QStringLiteral("build it")));
  QFile log(controller->dataFolder() + QStringLiteral("/received.log"));
  const auto received = [&] {
    log.open(QIODevice::ReadOnly);
    const QByteArray text = log.readAll();
    log.close();
    return text;
  };
  ASSERT_TRUE(waitUntil([&] { return received().contains("\"callId\":\"c1\""); }));
  controller->setApprovalStyle(AgentApprovalStyle::everyAction);
  QFile proceed(controller->dataFolder() + QStringLiteral("/proceed"));
  ASSERT_TRUE(proceed.open(QIODevice::WriteOnly));
  proceed.close();
  ASSERT_TRUE(waitUntil([&] { return received().contains("\"callId\":\"c2\""); }));
  const QByteArray text = received();
  const QByteArray second = text.mid(text.indexOf("\"callId\":\"c2\""));
  EXPECT_TRUE(second.contains("\"error\":\"approval_required\"")) << text.toStdString();
  EXPECT_EQ(tools->calls.size(), 1);
}

TEST_F(AgentLimitsTest, AKilledHostLeavesTheTaskInterruptedAndANewHostSaysSo) {
  tools->hold = true;
  model.script(readCall(1));
  connected();
  await(controller->send(QStringLiteral("work")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  QStringList events;
  QObject::connect(controller->transport(), &LocalAgentTransport::event,
                   [&](const QJsonObject& event) { events << event.value(QStringLiteral("type")).toString(); });
  ::kill(pid_t(controller->transport()->processId()), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return !controller->connected(); }));
  EXPECT_EQ(events.last(), QStringLiteral("transport.closed"));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("runtime_disconnected"));
  EXPECT_EQ(controller->selected()->state, QStringLiteral("interrupted"));
  EXPECT_EQ(controller->tools(), nullptr);
  tools->release();

  auto second = makeController();
  await(second->connect(provider()));
  ASSERT_TRUE(second->connected());
  ASSERT_EQ(second->conversations().size(), 1);
  await(second->select(second->conversations()[0]));
  ASSERT_TRUE(second->selected());
  EXPECT_EQ(second->selected()->state, QStringLiteral("interrupted"));
  EXPECT_TRUE(second->selected()->canResume());
  ASSERT_EQ(second->activities().size(), 1);
  EXPECT_EQ(second->activities()[0]->state, QStringLiteral("interrupted"));
  EXPECT_EQ(second->activities()[0]->result.value_or(QString()), AgentController::kUnconfirmedResult);

  // Continuing sends the resume instruction with the old goal; the unanswered call reaches the model
  // as a result that is not known.
  model.script(Reply().text(QStringLiteral("checked and finished")));
  await(second->continueTask());
  ASSERT_TRUE(waitUntil([&] { return second->selected()->state == QLatin1String("answered"); }, 15000));
  const QJsonArray messages = model.requests().last().messages();
  const QString resume = messages.last().toObject().value(QStringLiteral("content")).toString();
  EXPECT_TRUE(resume.startsWith(AgentController::kResumeInstruction));
  EXPECT_TRUE(resume.endsWith(QStringLiteral("\n\n上一轮目标：\nwork")));
  bool unknown = false;
  for (const auto& m : messages) {
    if (m.toObject().value(QStringLiteral("tool_call_id")).toString() == QLatin1String("r1"))
      unknown = m.toObject().value(QStringLiteral("content")).toString().contains(QStringLiteral("unknown"));
  }
  EXPECT_TRUE(unknown);
}

}  // namespace

namespace {

TEST_F(AgentLimitsTest, ApprovalPreviewsShowTheLineDiff) {
  struct Case {
    const char* name;
    const char* tool;
    const char* args;
    const char* current;  // nullptr: the file does not exist
    const char* preview;
  };
  const Case cases[] = {
      {"new file", "workspace_write", "{\"path\":\"n.txt\",\"content\":\"a\\nb\"}", nullptr,
       "@@ 第 1 行 @@\n- \n+ a\n+ b"},
      {"edit in the middle", "workspace_edit", "{\"path\":\"e.txt\",\"oldText\":\"two\",\"newText\":\"2\"}",
       "one\ntwo\nthree", "@@ 第 2 行 @@\n- two\n+ 2"},
  };
  connected();
  controller->setApprovalStyle(AgentApprovalStyle::everyAction);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model.clearScript();
    model.script(
        Reply().toolCall(QStringLiteral("p%1").arg(++round), QString::fromLatin1(c.tool), QString::fromUtf8(c.args)));
    model.script(Reply().text(QStringLiteral("ok")));
    tools->fileFailure = c.current ? QString() : QStringLiteral("file_unavailable");
    tools->fileContent = QString::fromUtf8(c.current ? c.current : "");
    await(controller->send(QStringLiteral("change it")));
    ASSERT_TRUE(
        waitUntil([&] { return !controller->reviews().isEmpty() && controller->reviews()[0]->preview.has_value(); }));
    EXPECT_EQ(controller->reviews()[0]->preview.value_or(QString()), QString::fromUtf8(c.preview));
    await(controller->respond(controller->reviews()[0], false));
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }));
  }
  // A files helper that fails otherwise gives the fixed text.
  model.clearScript();
  model.script(
      Reply().toolCall(QStringLiteral("p9"), QStringLiteral("workspace_write"), QStringLiteral("{\"path\":\"x\"}")));
  model.script(Reply().text(QStringLiteral("ok")));
  tools->fileFailure = QStringLiteral("path_denied");
  await(controller->send(QStringLiteral("again")));
  ASSERT_TRUE(
      waitUntil([&] { return !controller->reviews().isEmpty() && controller->reviews()[0]->preview.has_value(); }));
  EXPECT_EQ(controller->reviews()[0]->preview.value_or(QString()),
            QStringLiteral("暂无法预览；操作仍会校验文件哈希，文件变化时将拒绝覆盖。"));
}

TEST_F(AgentLimitsTest, AProviderSwitchWaitsForTheRunningTask) {
  tools->hold = true;
  model.script(readCall(1));
  model.script(Reply().text(QStringLiteral("done")));
  connected();
  await(controller->send(QStringLiteral("work")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  AiProvider next = provider();
  next.id = QStringLiteral("provider-2");
  next.model = QStringLiteral("other-model");
  await(controller->switchProvider(next));
  EXPECT_EQ(controller->provider()->id, QStringLiteral("provider-1"));
  ASSERT_TRUE(controller->pendingProvider().has_value());
  tools->hold = false;
  tools->release();
  ASSERT_TRUE(waitUntil(
      [&] {
        return controller->provider() && controller->provider()->id == QLatin1String("provider-2") &&
               controller->connected() && !controller->switching();
      },
      20000));
  EXPECT_FALSE(controller->pendingProvider().has_value());
  // The conversation came back selected and now runs the new provider's model.
  ASSERT_TRUE(controller->selected());
  EXPECT_EQ(controller->selected()->state, QStringLiteral("answered"));
  EXPECT_EQ(controller->selected()->model.value_or(QString()), QStringLiteral("other-model"));
  EXPECT_TRUE(controller->modelMatches(*controller->selected()));
}

}  // namespace

namespace {

TEST_F(AgentLimitsTest, HistoryPagesThatDoNotChainLeaveTheSelectionAlone) {
  QTemporaryDir workspace;
  const QString root = QFileInfo(workspace.path()).canonicalFilePath();
  ASSERT_NO_FATAL_FAILURE(connectToStandIn("badcursor " + AgentToolExecutor::workspaceId(root).toUtf8()));
  await(controller->openWorkspace(root));
  ASSERT_EQ(controller->workspacePath().value_or(QString()), root);
  ASSERT_EQ(controller->conversations().size(), 1);
  EXPECT_EQ(controller->conversations()[0]->title, QStringLiteral("任务"));  // listed without a title
  await(controller->select(controller->conversations()[0]));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("history_cursor_invalid"));
  EXPECT_EQ(controller->selected(), nullptr);
  EXPECT_FALSE(controller->selecting());
}

}  // namespace

namespace {

TEST_F(AgentLimitsTest, StreamedToolOutputIsCoalescedIntoOneNotificationPerSixtyMilliseconds) {
  tools->hold = true;
  model.script(
      Reply().toolCall(QStringLiteral("x1"), QStringLiteral("execute"), QStringLiteral("{\"command\":\"make\"}")));
  connected();
  await(controller->send(QStringLiteral("build")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  const QString taskId = controller->selected()->taskId.value_or(QString());
  int notified = 0;
  QObject::connect(controller.get(), &AgentController::changed, [&] { ++notified; });
  tools->output(taskId, QStringLiteral("x1"), QStringLiteral("stdout"), QStringLiteral("a"));
  tools->output(taskId, QStringLiteral("x1"), QStringLiteral("stderr"), QStringLiteral("b"));
  tools->output(taskId, QStringLiteral("x1"), QStringLiteral("stdout"), QStringLiteral("c"));
  // Output of another task's call or an unknown call is not shown.
  tools->output(QStringLiteral("other"), QStringLiteral("x1"), QStringLiteral("stdout"), QStringLiteral("!"));
  tools->output(taskId, QStringLiteral("nope"), QStringLiteral("stdout"), QStringLiteral("!"));
  EXPECT_EQ(notified, 0);
  clock.advance(std::chrono::milliseconds(AgentController::kOutputNotifyMs - 1));
  EXPECT_EQ(notified, 0);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(notified, 1);
  const auto shown = activities();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0]->output, QStringLiteral("a[stderr] bc"));
  await(controller->cancel());
}

}  // namespace

namespace {

TEST_F(AgentLimitsTest, DisposeEndsNotificationsAndTheHost) {
  tools->hold = true;
  model.script(readCall(1));
  connected();
  await(controller->send(QStringLiteral("work")));
  ASSERT_TRUE(waitUntil([&] { return tools->running == 1; }));
  const qint64 pid = controller->transport()->processId();
  int notified = 0;
  QObject::connect(controller.get(), &AgentController::changed, [&] { ++notified; });
  controller->dispose();
  tools->release();
  // The host is asked to shut down and goes; nothing reaches the listeners any more.
  // A process that is gone (or a zombie) has no command line left to read.
  const auto alive = [pid] {
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    return cmdline.open(QIODevice::ReadOnly) && !cmdline.readAll().isEmpty();
  };
  ASSERT_TRUE(alive());
  EXPECT_TRUE(waitUntil([&] { return !alive(); }, 10000));
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(controller->tools(), nullptr);
}

}  // namespace
