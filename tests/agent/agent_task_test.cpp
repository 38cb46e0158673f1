// Whole tasks through the real controller, the real agent host and a scripted model on loopback.

#include "tests/agent/agent_fixture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// Drives tasks from the prompt to their final state. A test scripts the model's replies in order
// and sends a prompt; the controller runs the tools the model asks for through the logged
// executor, and their results go into the next model request, so a task with one tool call needs
// two replies. The checks then compare the requests the model got, the logged tool calls and the
// conversation the controller shows. The last test also varies permission mode and approval style,
// which decide whether a call runs, waits for the user or is refused.
class AgentTaskTest : public AgentFixture {};

// The call id is needed because a later request can also carry results from earlier calls in the
// conversation. With no match the empty object gives an empty content string, so the caller's
// comparison fails without a crash.
QJsonObject toolMessage(const QJsonArray& messages, const QString& callId) {
  for (const auto& value : messages) {
    const QJsonObject message = value.toObject();
    if (message.value(QStringLiteral("role")).toString() == QLatin1String("tool") &&
        message.value(QStringLiteral("tool_call_id")).toString() == callId)
      return message;
  }
  return {};
}

// Joins nested and hidden files too, so one search covers the whole folder. Files that cannot be
// opened are skipped, so a caller proving that a text is absent must also check that something was
// read.
QByteArray readAllFiles(const QString& folder) {
  QByteArray all;
  QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    QFile file(it.next());
    if (file.open(QIODevice::ReadOnly)) all += file.readAll();
  }
  return all;
}

TEST_F(AgentTaskTest, AWholeTaskRunsOfflineAndTheKeyStaysInTheOneRequest) {
  model.script(Reply()
                   .reasoning(QStringLiteral("The user wants the file. "))
                   .reasoning(QStringLiteral("Read it first."))
                   .text(QStringLiteral("Let me look."))
                   .splitToolCall(QStringLiteral("call_1"), QStringLiteral("workspace_read"),
                                  QStringLiteral("{\"path\":\"a.txt\"}"))
                   .usage(100, 20));
  model.script(Reply().text(QStringLiteral("The file says ")).text(QStringLiteral("hello.")).usage(150, 10));
  tools->answer = [](const ToolLog::Call&) {
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), QStringLiteral("hello world")}};
  };
  connected();

  bool sawStreaming = false;
  // The streaming message is there only while the task runs, so it has to be caught from the
  // signal. "Read it" comes from the second reasoning part, so a hit means that this part was
  // shown before the message was finished.
  QObject::connect(controller.get(), &AgentController::changed, [&] {
    if (!controller->selected()) return;
    for (const auto& m : controller->selected()->messages) {
      if (m.streaming && m.id.startsWith(QStringLiteral("stream:")) && m.reasoning.contains(QStringLiteral("Read it")))
        sawStreaming = true;
    }
  });
  // The outer spaces and the newline must be gone by the time the prompt reaches the model and the
  // transcript, as both checks below expect.
  EXPECT_EQ(run(QStringLiteral("  What does a.txt say?\n")), QStringLiteral("answered"));

  // The tool ran once, through the executor, with the call's own arguments plus the routing marks.
  ASSERT_EQ(tools->calls.size(), 1);
  EXPECT_EQ(tools->calls[0].name, QStringLiteral("workspace_read"));
  EXPECT_EQ(tools->calls[0].args.value(QStringLiteral("path")).toString(), QStringLiteral("a.txt"));
  EXPECT_EQ(tools->calls[0].args.value(QStringLiteral("_vekoCallId")).toString(), QStringLiteral("call_1"));
  EXPECT_TRUE(sawStreaming);

  // Its result went into the next model request.
  ASSERT_EQ(model.requests().size(), 2);
  const QJsonObject result = toolMessage(model.requests()[1].messages(), QStringLiteral("call_1"));
  EXPECT_EQ(result.value(QStringLiteral("content")).toString(), QStringLiteral("hello world"));
  EXPECT_EQ(model.requests()[0].json().value(QStringLiteral("model")).toString(), QStringLiteral("test-model"));
  EXPECT_EQ(model.requests()[0].messages().last().toObject().value(QStringLiteral("content")).toString(),
            QStringLiteral("What does a.txt say?"));

  // The transcript: the prompt, the reasoning and text before the call, the final answer.
  const auto& conversation = *controller->selected();
  QStringList texts;
  for (const auto& m : conversation.messages) texts << m.role + QLatin1Char(':') + m.text;
  // The tool result is not a message of its own in the transcript; it is kept with the activity
  // checked further down.
  EXPECT_EQ(texts, (QStringList{QStringLiteral("user:What does a.txt say?"), QStringLiteral("assistant:Let me look."),
                                QStringLiteral("assistant:The file says hello.")}));
  EXPECT_EQ(conversation.messages[1].reasoning, QStringLiteral("The user wants the file. Read it first."));
  EXPECT_TRUE(conversation.messages[1].hasToolCalls);
  EXPECT_FALSE(conversation.messages[2].streaming);
  // Usage is summed over both requests: 100 + 150 tokens in, 20 + 10 out.
  EXPECT_EQ(conversation.inputTokens.value_or(-1), 250);
  EXPECT_EQ(conversation.outputTokens.value_or(-1), 30);
  ASSERT_EQ(activities().size(), 1);
  EXPECT_EQ(activities()[0]->state, QStringLiteral("completed"));
  EXPECT_EQ(activities()[0]->result.value_or(QString()), QStringLiteral("hello world"));

  // The key reached the model as the bearer token, and nowhere else.
  EXPECT_EQ(model.requests()[0].headers.value("authorization"), QByteArray("Bearer ") + kKey);
  // The process's environment and arguments are read from Linux's /proc, which needs it alive, so
  // this has to come before the disconnect.
  const qint64 pid = controller->transport()->processId();
  QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
  QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
  ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
  ASSERT_TRUE(cmdline.open(QIODevice::ReadOnly));
  const QByteArray env = environ.readAll();
  EXPECT_FALSE(env.contains(kKey));
  // This also matches longer names that end in PATH, such as LD_LIBRARY_PATH, so none of those may
  // be handed down either.
  EXPECT_FALSE(env.contains("PATH="));
  EXPECT_FALSE(cmdline.readAll().contains(kKey));
  const QJsonObject diagnostics = await(controller->diagnostics());
  EXPECT_FALSE(QJsonDocument(diagnostics).toJson().contains(kKey));
  ASSERT_EQ(diagnostics.value(QStringLiteral("taskRuns")).toArray().size(), 1);
  // This local hides the fixture's run() for the rest of the test.
  const QJsonObject run = diagnostics.value(QStringLiteral("taskRuns")).toArray()[0].toObject();
  EXPECT_EQ(run.value(QStringLiteral("state")).toString(), QStringLiteral("answered"));
  EXPECT_EQ(run.value(QStringLiteral("usage")).toObject().value(QStringLiteral("inputTokens")).toInt(), 250);
  EXPECT_EQ(diagnostics.value(QStringLiteral("receipts")).toArray().size(), 2);
  // Disconnecting before the search means that whatever is written on the way out is searched as
  // well.
  await(controller->disconnect());
  EXPECT_FALSE(readAllFiles(controller->dataFolder()).contains(kKey));
  // Without this check an empty or wrong folder would pass the search above.
  EXPECT_FALSE(readAllFiles(controller->dataFolder()).isEmpty());
}

TEST_F(AgentTaskTest, ADroppedStreamIsRetriedAndARefusedKeyFailsTheTask) {
  // The first reply breaks off in mid-stream and the retry takes the second, so one prompt costs
  // two requests.
  model.script(Reply().text(QStringLiteral("half an ans")).dropped());
  model.script(Reply().text(QStringLiteral("whole answer")));
  connected();
  EXPECT_EQ(run(QStringLiteral("hi")), QStringLiteral("answered"));
  EXPECT_EQ(model.requests().size(), 2);
  // The dropped attempt's streamed text does not survive as a message of its own.
  QStringList texts;
  for (const auto& m : controller->selected()->messages) texts << m.text;
  EXPECT_EQ(texts, (QStringList{QStringLiteral("hi"), QStringLiteral("whole answer")}));

  model.script(Reply::error(401));
  EXPECT_EQ(run(QStringLiteral("again")), QStringLiteral("failed"));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_failed"));
  EXPECT_EQ(model.requests().size(), 3);  // an authentication failure is not retried
}

TEST_F(AgentTaskTest, ApprovalStyles) {
  struct Case {
    const char* name;
    AgentPermissionMode mode;
    AgentApprovalStyle style;
    bool userAllows;  // answered by the test when the review waits for the user
    bool executed;
  };
  // The userAllows value counts only when a review appears. The granted-scope row has false and
  // still runs, and the read-only row has true and still does not.
  const Case cases[] = {
      {"granted scope answers by itself", AgentPermissionMode::workspaceWrite, AgentApprovalStyle::grantedScope, false,
       true},
      {"every action waits for the user", AgentPermissionMode::workspaceWrite, AgentApprovalStyle::everyAction, true,
       true},
      {"the user may say no", AgentPermissionMode::workspaceWrite, AgentApprovalStyle::everyAction, false, false},
      {"read-only refuses at once", AgentPermissionMode::readOnly, AgentApprovalStyle::everyAction, true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one conversation, so each call has its own id.
    const QString callId = QStringLiteral("w%1").arg(++round);
    tools->calls.clear();
    // The model keeps the requests of earlier rounds, so this marks where the round starts: before
    // is its first request and before + 1 the one that carries the tool result.
    const int before = int(model.requests().size());
    // Drops replies an earlier round may have left over, which would otherwise be used ahead of
    // the two scripted here.
    model.clearScript();
    model.script(Reply().toolCall(callId, QStringLiteral("workspace_write"),
                                  QStringLiteral("{\"path\":\"n.txt\",\"content\":\"x\"}")));
    model.script(Reply().text(QStringLiteral("ok")));
    // Only the first round connects; later ones change the mode and style of a controller that is
    // already connected.
    if (!controller) connected();
    await(controller->setPermissionMode(c.mode));
    controller->setApprovalStyle(c.style);
    // This has to return while the task is still running, because a review can be answered only
    // after it.
    await(controller->send(QStringLiteral("write n.txt")));
    if (c.style == AgentApprovalStyle::everyAction && c.mode != AgentPermissionMode::readOnly) {
      ASSERT_TRUE(waitUntil([&] { return !controller->reviews().isEmpty(); }));
      EXPECT_EQ(controller->reviews()[0]->toolName, QStringLiteral("workspace_write"));
      EXPECT_EQ(tools->calls.size(), 0);  // nothing runs while the user has not answered
      await(controller->respond(controller->reviews()[0], c.userAllows));
    }
    ASSERT_TRUE(waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 15000));
    EXPECT_EQ(tools->count(QStringLiteral("workspace_write")), c.executed ? 1 : 0);
    // A task that carried out the write ends as "completed", while one whose write was refused
    // ends as "answered", like the read-only task in the first test.
    EXPECT_EQ(controller->selected()->state, c.executed ? QStringLiteral("completed") : QStringLiteral("answered"));
    // The model is told of the refusal and goes on to its second reply. Read-only mode gives the
    // same text as a user's no, though no user was asked.
    if (!c.executed) {
      const QJsonObject result = toolMessage(model.requests()[before + 1].messages(), callId);
      EXPECT_EQ(result.value(QStringLiteral("content")).toString(), QStringLiteral("error: rejected_by_user"));
    }
  }
}

}  // namespace
