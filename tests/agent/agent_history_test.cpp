// Durable history: a new host on the same data folder rebuilds what the first one showed; the host's
// own answers to malformed requests.

#include "tests/agent/agent_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// Adds no members; it gives the history tests a suite of their own. GoogleTest builds a fresh
// fixture for each test, so the data folder, the scripted model and the tool log start empty each
// time.
class AgentHistoryTest : public AgentFixture {};

// What a controller shows, flattened to strings. The rows are copies, so they outlive the
// controller they came from, and comparing two lists checks order as well as content.
struct Snapshot {
  QStringList messages;
  QStringList activities;
  QStringList changes;
};

// Needs a selected conversation, since selected() is dereferenced unchecked. Fields are joined
// with bars and an empty field keeps its bar, so an answer without reasoning gives a row that ends
// in "|assistant|all written|".
Snapshot snapshot(const AgentController& controller) {
  Snapshot s;
  for (const auto& m : controller.selected()->messages)
    s.messages << m.id + QLatin1Char('|') + m.role + QLatin1Char('|') + m.text + QLatin1Char('|') + m.reasoning;
  for (const auto& a : controller.activities())
    s.activities << a->callId + QLatin1Char('|') + a->toolName + QLatin1Char('|') + a->state;
  for (const auto& c : controller.changes())
    s.changes << c.path + QLatin1Char('|') + c.backupId + QLatin1Char('|') + c.sha256;
  return s;
}

TEST_F(AgentHistoryTest, ANewHostRebuildsTranscriptActivitiesAndChangesFromSixHundredRecords) {
  // One prompt, 299 writes (an assistant record and a result record each) and a final answer: 600
  // transcript records, plus the task's state and receipt records, read back over several pages.
  constexpr int kCalls = 299;
  // Each scripted reply serves one model request: the tool runs, its result goes back, and the
  // next request takes the next reply. The number in the reasoning, call id and path makes each
  // row distinct, so a lost or swapped record shows up in the comparison.
  for (int n = 1; n <= kCalls; ++n) {
    model.script(Reply()
                     .reasoning(QStringLiteral("step %1").arg(n))
                     .toolCall(QStringLiteral("c%1").arg(n), QStringLiteral("workspace_write"),
                               QStringLiteral("{\"path\":\"f%1.txt\",\"content\":\"x\"}").arg(n))
                     .usage(10, 1));
  }
  model.script(Reply().text(QStringLiteral("all written")).usage(10, 1));
  // The content is a string holding JSON, not a nested object. The backup id and hash are built
  // from the path, so f7.txt yields b-f7.txt and s-f7.txt, and a change paired with the wrong file
  // can't go unnoticed.
  tools->answer = [](const ToolLog::Call& call) {
    if (call.name == QLatin1String("workspace_snapshot"))
      return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), QStringLiteral("{}")}};
    const QString path = call.args.value(QStringLiteral("path")).toString();
    const QJsonObject content{{QStringLiteral("path"), path},
                              {QStringLiteral("backupId"), QStringLiteral("b-") + path},
                              {QStringLiteral("sha256"), QStringLiteral("s-") + path},
                              {QStringLiteral("existed"), false}};
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("content"), QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Compact))}};
  };
  connected();
  // 300 model requests run one after another here, hence a limit of two minutes in place of the
  // default 20 seconds.
  EXPECT_EQ(run(QStringLiteral("write many files"), 120000), QStringLiteral("completed"));
  EXPECT_EQ(tools->count(QStringLiteral("workspace_write")), kCalls);
  const Snapshot live = snapshot(*controller);
  // 299 writes and one snapshot make 300 activities. These are assertions because the comparison
  // with the rebuilt state would prove little if the live lists were already short.
  ASSERT_EQ(live.activities.size(), kCalls + 1);  // the acceptance snapshot too
  ASSERT_EQ(live.changes.size(), kCalls);
  // The first controller goes before another is made over the same folders and account scope. The
  // tool log is shared and `live` holds copies, so both outlast it.
  controller.reset();

  auto second = makeController();
  // No prompt is sent through this controller, so the transcript it shows has to come from the
  // records in the data folder and not from the model.
  await(second->connect(provider()), 20000);
  ASSERT_TRUE(second->connected());
  ASSERT_EQ(second->conversations().size(), 1);
  await(second->select(second->conversations()[0]), 20000);
  ASSERT_TRUE(second->selected());
  EXPECT_FALSE(second->errorCode().has_value()) << second->errorCode()->toStdString();
  // From here the fixture's own helpers and its teardown work on the second controller.
  controller = std::move(second);
  const Snapshot rebuilt = snapshot(*controller);
  EXPECT_EQ(controller->selected()->state, QStringLiteral("completed"));
  EXPECT_EQ(controller->selected()->goal.value_or(QString()), QStringLiteral("write many files"));
  // 301 messages: the prompt, 299 assistant steps that each made a call, and the final answer.
  // Tool results are records too, but they appear as activities and not as messages.
  EXPECT_EQ(rebuilt.messages.size(), kCalls + 2);
  EXPECT_TRUE(rebuilt.messages.last().endsWith(QStringLiteral("|assistant|all written|")));
  EXPECT_EQ(rebuilt.messages, live.messages);
  // The acceptance snapshot is the host's own call, not part of the model's transcript.
  EXPECT_EQ(rebuilt.activities, live.activities.mid(0, kCalls));
  EXPECT_EQ(rebuilt.changes, live.changes);
  // Each of the 300 replies reported 10 input tokens, so the rebuilt total must be 3000. Usage is
  // therefore restored from the records along with the text.
  EXPECT_EQ(controller->selected()->inputTokens.value_or(0), 10 * (kCalls + 1));
}

// Talks to the host process directly over its standard streams, because the controller would not
// send such lines. One process takes all the cases, which also shows that none of these errors
// ends it.
TEST(AgentHostProtocol, MalformedRequestsGetErrorCodes) {
  QTemporaryDir data;
  QProcess host;
  host.setProgram(veko::test::qAgentRuntimeDir() + QStringLiteral("/veko-agent-host"));
  // The account given here is what `initialize` is checked against: the case that sends "other"
  // gets account_mismatch, the one that sends "scope" is accepted.
  host.setArguments({QStringLiteral("--data-dir"), data.path(), QStringLiteral("--account"), QStringLiteral("scope")});
  host.setProcessEnvironment(LocalAgentTransport::environment());
  host.start();
  ASSERT_TRUE(host.waitForStarted());
  struct Case {
    QByteArray line;
    const char* code;  // nullptr: answered with a result
  };
  // The order matters, since the host keeps its state between rows. The first two need a host that
  // is not yet initialized and the third initializes it; a session request placed above the third
  // would get not_initialized instead of its own error.
  const Case cases[] = {
      {"{\"id\":\"1\",\"method\":\"session.list\"}", "not_initialized"},
      {"{\"id\":\"2\",\"method\":\"initialize\",\"params\":{\"accountScope\":\"other\"}}", "account_mismatch"},
      {"{\"id\":\"3\",\"method\":\"initialize\",\"params\":{\"accountScope\":\"scope\"}}", nullptr},
      {"not json", "invalid_json"},
      {"[1,2]", "invalid_json"},
      {"{\"method\":\"session.list\"}", "invalid_request"},
      {"{\"id\":\"4\"}", "invalid_request"},
      {"{\"id\":\"5\",\"method\":\"no.such\"}", "method_not_found"},
      {"{\"id\":\"6\",\"method\":\"session.list\",\"params\":[]}", "invalid_params"},
      {"{\"id\":\"7\",\"method\":\"permissions.configure\",\"params\":{\"mode\":\"root\"}}", "invalid_params"},
      {"{\"id\":\"8\",\"method\":\"session.history\",\"params\":{\"sessionId\":\"nope\"}}", "session_not_found"},
      {"{\"id\":\"9\",\"method\":\"session.create\",\"params\":{\"workspaceId\":\"w\"}}", "workspace_not_open"},
      {"{\"id\":\"10\",\"method\":\"session.prompt\",\"params\":{\"sessionId\":\"nope\",\"text\":\"x\"}}",
       "session_not_found"},
      {"{\"id\":\"11\",\"method\":\"tool.resolve\",\"params\":{\"callId\":\"c\",\"sessionId\":\"s\",\"taskId\":\"t\","
       "\"result\":{}}}",
       "call_not_found"},
      {"{\"id\":\"12\",\"method\":\"approval.respond\",\"params\":{\"requestId\":\"r\",\"sessionId\":\"s\",\"taskId\":"
       "\"t\","
       "\"outcome\":\"maybe\"}}",
       "invalid_params"},
      {"{\"id\":\"13\",\"method\":\"provider.configure\",\"params\":{\"providerId\":\"veko-openai\",\"baseUrl\":"
       "\"http://10.0.0.1/v1\",\"model\":\"m\",\"apiKey\":\"k\"}}",
       nullptr},
  };
  // Kept across cases because a read can end in the middle of a line or run past it. Whatever
  // follows the line break belongs to the next answer.
  QByteArray pending;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    host.write(c.line + "\n");
    // Reads until a whole line is there. If the host exits or stays silent past the limit, the
    // assertion ends the test instead of looping on.
    while (!pending.contains('\n')) {
      ASSERT_TRUE(host.waitForReadyRead(patience(20000)));
      pending += host.readAllStandardOutput();
    }
    const qsizetype end = pending.indexOf('\n');
    // A line that isn't a JSON object parses to an empty one, which then fails either check below:
    // it has neither an error code nor a result.
    const QJsonObject answer = QJsonDocument::fromJson(pending.left(end)).object();
    pending.remove(0, end + 1);
    if (c.code) {
      EXPECT_EQ(answer.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
                QString::fromLatin1(c.code));
    } else {
      EXPECT_TRUE(answer.value(QStringLiteral("result")).isObject());
    }
    // Just one row holds this address. Its request still gets a result, so the refusal is visible
    // only in this flag; a missing flag would be undefined, which does not equal false.
    if (c.line.contains("10.0.0.1")) {
      // Plain http to another machine would carry the key in the clear: refused.
      EXPECT_EQ(answer.value(QStringLiteral("result")).toObject().value(QStringLiteral("baseUrlApplied")),
                QJsonValue(false));
    }
  }
  // The end of its input is the host's signal to finish. With the channel left open, the wait
  // below could run into its limit.
  host.closeWriteChannel();
  EXPECT_TRUE(host.waitForFinished(patience(20000)));
}

}  // namespace

namespace {

TEST(AgentHostProtocol, OverlongLinesAreRefusedAndBadUtf8EndsTheHost) {
  QTemporaryDir data;
  QProcess host;
  host.setProgram(veko::test::qAgentRuntimeDir() + QStringLiteral("/veko-agent-host"));
  host.setArguments({QStringLiteral("--data-dir"), data.path(), QStringLiteral("--account"), QStringLiteral("scope")});
  host.setProcessEnvironment(LocalAgentTransport::environment());
  host.start();
  ASSERT_TRUE(host.waitForStarted());
  // Returns the first line received and drops any bytes after it, so it suits one request at a
  // time. If no full line arrives, the result is an empty object and the caller's comparison
  // fails.
  const auto answer = [&]() {
    QByteArray got;
    while (!got.contains('\n') && host.waitForReadyRead(patience(20000))) got += host.readAllStandardOutput();
    return QJsonDocument::fromJson(got.left(got.indexOf('\n'))).object();
  };
  // One character over the cap, written in pieces as a pipe would deliver it.
  const QByteArray big = "{\"id\":\"x\",\"method\":\"session.list\",\"pad\":\"" + QByteArray(8388608, 'a') + "\"}\n";
  // The filler alone is 8 * 1024 * 1024 = 8388608 bytes, so the JSON around it takes the line past
  // 8 Mi. QProcess queues the bytes here and passes them on while answer() waits for output.
  host.write(big);
  EXPECT_EQ(answer().value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
            QStringLiteral("line_too_long"));
  // The host reads on after it: the next line is answered.
  host.write("{\"id\":\"y\",\"method\":\"initialize\",\"params\":{\"accountScope\":\"scope\"}}\n");
  EXPECT_EQ(answer().value(QStringLiteral("id")).toString(), QStringLiteral("y"));
  // The byte 0xff cannot occur in UTF-8. The hex escape ends at the backslash that follows; a hex
  // digit placed right after it would be read as part of the escape.
  host.write("{\"id\":\"z\",\"method\":\"session.list\",\"params\":{\"a\":\"\xff\"}}\n");
  EXPECT_EQ(answer().value(QStringLiteral("error")).toObject().value(QStringLiteral("code")).toString(),
            QStringLiteral("invalid_encoding"));
  // The input channel is still open here, so the host ends because of the bad byte and not because
  // its input ran out. The exit code must tell this from a normal end.
  EXPECT_TRUE(host.waitForFinished(patience(20000)));
  EXPECT_NE(host.exitCode(), 0);
}

TEST_F(AgentHistoryTest, AHistoryOfLargeToolResultsIsPagedUnderTheLineCap) {
  // Nine results of a million characters: 250 records in one line would pass the 8 Mi cap and end
  // the connection every time the session is opened.
  for (int n = 1; n <= 9; ++n)
    model.script(Reply().toolCall(QStringLiteral("r%1").arg(n), QStringLiteral("workspace_read"),
                                  QStringLiteral("{\"path\":\"f%1\"}").arg(n)));
  model.script(Reply().text(QStringLiteral("read them all")));
  tools->answer = [](const ToolLog::Call&) {
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), QString(1000000, QLatin1Char('x'))}};
  };
  connected();
  // A task that only reads ends as "answered". Those with a workspace_write in the other tests go
  // through a workspace_snapshot first and end as "completed" or "unverified".
  ASSERT_EQ(run(QStringLiteral("read nine big files"), 60000), QStringLiteral("answered"));
  const auto conversation = controller->selected();
  // Selects the conversation that is already open, to have its history read from the host again.
  // The results come to 9000000 characters against a cap of 8388608, so they must arrive in more
  // than one line; the connection check catches a line that was too long.
  await(controller->select(conversation), 60000);
  EXPECT_TRUE(controller->connected());
  EXPECT_FALSE(controller->errorCode()) << controller->errorCode().value_or(QString()).toStdString();
  ASSERT_EQ(activities().size(), 9);
  for (const auto& activity : activities()) {
    EXPECT_EQ(activity->state, QStringLiteral("completed"));
    // The controller holds the full result, even though the model is given only a shortened one
    // when a result is this long.
    EXPECT_EQ(activity->result.value_or(QString()).size(), 1000000);
  }
  ASSERT_FALSE(conversation->messages.isEmpty());
  EXPECT_EQ(conversation->messages.last().text, QStringLiteral("read them all"));
}

TEST_F(AgentHistoryTest, AnAnswerTooLargeForOneLineFailsItsTaskAndLeavesTheSessionReadable) {
  // Nine million characters in small deltas: each delta passes the line cap, the whole answer would not.
  Reply huge;
  // 9000 deltas of 1000 characters make 9000000, above the cap of 8388608, while each delta stays
  // far below it.
  for (int n = 0; n < 9000; ++n) huge.text(QString(1000, QLatin1Char('y')));
  model.script(huge);
  // Meant for the second prompt. If the failed task asked the model again, it would use up this
  // reply and the second run would not end with "short".
  model.script(Reply().text(QStringLiteral("short")));
  connected();
  EXPECT_EQ(run(QStringLiteral("say a lot"), 60000), QStringLiteral("failed"));
  EXPECT_TRUE(controller->connected());
  // Goes to the same conversation, so the failure must leave the session able to take a new prompt
  // as well as to be read.
  EXPECT_EQ(run(QStringLiteral("say little"), 60000), QStringLiteral("answered"));
  const auto conversation = controller->selected();
  await(controller->select(conversation), 60000);
  EXPECT_TRUE(controller->connected());
  EXPECT_FALSE(controller->errorCode()) << controller->errorCode().value_or(QString()).toStdString();
  ASSERT_FALSE(conversation->messages.isEmpty());
  EXPECT_EQ(conversation->messages.last().text, QStringLiteral("short"));
}

TEST_F(AgentHistoryTest, ARecordTheHostCannotKeepFailsTheTaskInsteadOfBeingShown) {
  model.script(Reply().text(QStringLiteral("never asked")));
  connected();
  // The conversation is made before the prompt is sent because its session id is needed to build
  // the path that gets blocked. A folder also blocks a privileged user, whom file permissions
  // would not stop.
  await(controller->newConversation(QStringLiteral("unwritable")));
  ASSERT_TRUE(controller->selected());
  // A folder where the session's record file belongs: no line can be appended to it.
  ASSERT_TRUE(QDir().mkpath(controller->dataFolder() + QStringLiteral("/host/sessions/") +
                            controller->selected()->sessionId + QStringLiteral(".jsonl")));
  EXPECT_EQ(run(QStringLiteral("hello")), QStringLiteral("failed"));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_failed"));
  // The scripted reply stays unused: the prompt has to be recorded before the model is asked, so a
  // failed write means no request at all.
  EXPECT_EQ(model.requests().size(), 0);
  for (const auto& message : controller->selected()->messages)
    EXPECT_FALSE(message.id.startsWith(QStringLiteral("user/message:"))) << message.id.toStdString();
}

class AgentHostTaskTest : public AgentFixture {};

TEST_F(AgentHostTaskTest, TheHostServesOutputReadsAndReviewsWhatChanged) {
  // 20007 characters in all. The model first gets 16000 of them; reading on from offset 16000
  // leaves 4007, fewer than the limit of 8000, so that one read reaches the end marker.
  const QString longText = QString(20000, QLatin1Char('x')) + QStringLiteral("THE-END");
  model.script(
      Reply().toolCall(QStringLiteral("big"), QStringLiteral("workspace_read"), QStringLiteral("{\"path\":\"log\"}")));
  model.script(Reply().toolCall(QStringLiteral("more"), QStringLiteral("tool_output_read"),
                                QStringLiteral("{\"callId\":\"big\",\"offset\":16000,\"limit\":8000}")));
  model.script(Reply().toolCall(QStringLiteral("w"), QStringLiteral("workspace_write"),
                                QStringLiteral("{\"path\":\"a\",\"content\":\"b\"}")));
  model.script(Reply().text(QStringLiteral("done")));
  // The failed snapshot is what makes the task end as "unverified" although the write itself
  // succeeded.
  tools->answer = [&](const ToolLog::Call& call) {
    if (call.name == QLatin1String("workspace_snapshot"))
      return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("snapshot_failed")}};
    return QJsonObject{
        {QStringLiteral("ok"), true},
        {QStringLiteral("content"), call.name == QLatin1String("workspace_read") ? longText : QStringLiteral("{}")}};
  };
  connected();
  EXPECT_EQ(run(QStringLiteral("read the log")), QStringLiteral("unverified"));
  // The host answered the output read itself; the application only ran the others.
  EXPECT_EQ(tools->count(QStringLiteral("tool_output_read")), 0);
  EXPECT_EQ(tools->count(QStringLiteral("workspace_snapshot")), 1);
  // The snapshot is the last call to reach the application, after the model has finished. Its call
  // id is derived from the task id, as there is no model call to take one from.
  EXPECT_EQ(tools->calls.last().args.value(QStringLiteral("_vekoCallId")).toString(),
            QStringLiteral("acceptance-") + controller->selected()->taskId.value_or(QString()));
  ASSERT_EQ(model.requests().size(), 4);
  // A request carries the results of the calls before it, so the index is one past the reply that
  // made the call: "big" came from reply 0 and first appears in request 1, "more" in request 2.
  const auto toolContent = [&](int request, const QString& callId) {
    for (const auto& value : model.requests()[request].messages()) {
      if (value.toObject().value(QStringLiteral("tool_call_id")).toString() == callId)
        return value.toObject().value(QStringLiteral("content")).toString();
    }
    return QString();
  };
  const QString cut = toolContent(1, QStringLiteral("big"));
  EXPECT_TRUE(cut.startsWith(QString(16000, QLatin1Char('x'))));
  EXPECT_FALSE(cut.contains(QStringLiteral("THE-END")));
  EXPECT_TRUE(cut.contains(QStringLiteral("tool_output_read")));
  const QJsonObject more = QJsonDocument::fromJson(toolContent(2, QStringLiteral("more")).toUtf8()).object();
  EXPECT_TRUE(more.value(QStringLiteral("text")).toString().endsWith(QStringLiteral("THE-END")));
  EXPECT_EQ(more.value(QStringLiteral("total")).toInt(), longText.size());
  // The controller shows the host's own call like any other.
  const auto shown = activities();
  // Searches a named copy because activities() returns a list by value; iterators from two
  // separate calls would belong to different lists.
  const auto found = std::find_if(shown.begin(), shown.end(),
                                  [](const auto& a) { return a->toolName == QLatin1String("tool_output_read"); });
  ASSERT_NE(found, shown.end());
  EXPECT_EQ((*found)->state, QStringLiteral("completed"));
}

// A cut of a tool result, and a read on from any offset, falls between characters: an emoji across the
// cut is kept whole on one side, so no model call of the conversation ever carries half of it.
TEST_F(AgentHostTaskTest, ToolResultCutsAndReadsFallBetweenCharacters) {
  const QString emoji = QStringLiteral("\U0001F600");
  // The emoji takes two UTF-16 units, at indexes 15999 and 16000, so a plain cut after 16000 units
  // would split it. The whole text is 15999 + 2 + 4 = 16005 units long.
  const QString longText = QString(15999, QLatin1Char('x')) + emoji + QStringLiteral("tail");
  struct Read {
    const char* args;
    QString text;  // what the read answers
  };
  // A start inside the emoji moves back to 15999. An end inside it moves back too, so 15998 with
  // limit 2 gives just "x", unless nothing would be left: 15999 with limit 1 grows to the whole
  // emoji, so a reader always gets ahead.
  const QList<Read> reads = {
      {"{\"callId\":\"big\",\"offset\":16000,\"limit\":8000}", emoji + QStringLiteral("tail")},
      {"{\"callId\":\"big\",\"offset\":15999,\"limit\":1}", emoji},
      {"{\"callId\":\"big\",\"offset\":15998,\"limit\":2}", QStringLiteral("x")},
  };
  model.script(
      Reply().toolCall(QStringLiteral("big"), QStringLiteral("workspace_read"), QStringLiteral("{\"path\":\"log\"}")));
  for (qsizetype i = 0; i < reads.size(); ++i)
    model.script(Reply().toolCall(QStringLiteral("r%1").arg(i), QStringLiteral("tool_output_read"),
                                  QString::fromLatin1(reads[i].args)));
  model.script(Reply().text(QStringLiteral("done")));
  tools->answer = [&](const ToolLog::Call&) {
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), longText}};
  };
  connected();
  EXPECT_EQ(run(QStringLiteral("read the log")), QStringLiteral("answered"));
  ASSERT_EQ(model.requests().size(), reads.size() + 2);
  // True if a high surrogate lacks a low one right after it, or a low one lacks a high one right
  // before it. The bounds checks count a half at either end of the text as alone.
  const auto loneHalf = [](const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
      if (text[i].isHighSurrogate() && (i + 1 == text.size() || !text[i + 1].isLowSurrogate())) return true;
      if (text[i].isLowSurrogate() && (i == 0 || !text[i - 1].isHighSurrogate())) return true;
    }
    return false;
  };
  // The last request repeats the whole conversation, so it holds the cut and all the reads at
  // once. Messages keep the order of the calls, which lets answers[i] be matched with reads[i].
  const auto last = model.requests().last().messages();
  QString cut;
  QStringList answers;
  for (const auto& value : last) {
    const QString content = value.toObject().value(QStringLiteral("content")).toString();
    EXPECT_FALSE(loneHalf(content)) << value.toObject().value(QStringLiteral("tool_call_id")).toString().toStdString();
    const QString id = value.toObject().value(QStringLiteral("tool_call_id")).toString();
    if (id == QLatin1String("big")) cut = content;
    if (id.startsWith(QLatin1Char('r')))
      answers << QJsonDocument::fromJson(content.toUtf8()).object().value(QStringLiteral("text")).toString();
  }
  // The cut falls one unit early, at 15999, and the note after it names that same offset. A model
  // that follows the note therefore starts with the whole emoji and misses nothing.
  EXPECT_TRUE(cut.startsWith(QString(15999, QLatin1Char('x')) + QLatin1Char('\n')));
  EXPECT_TRUE(cut.contains(QStringLiteral("offset 15999]"))) << cut.right(120).toStdString();
  ASSERT_EQ(answers.size(), reads.size());
  for (qsizetype i = 0; i < reads.size(); ++i) EXPECT_EQ(answers[i], reads[i].text) << reads[i].args;
}

}  // namespace

namespace {

// Asks a fresh host on `data` for the whole history of `sessionId` and ends it.
QJsonArray historyOfANewHost(const QString& data, const QString& sessionId) {
  QProcess host;
  host.setProgram(veko::test::qAgentRuntimeDir() + QStringLiteral("/veko-agent-host"));
  host.setArguments({QStringLiteral("--data-dir"), data, QStringLiteral("--account"), QStringLiteral("scope")});
  host.setProcessEnvironment(LocalAgentTransport::environment());
  host.start();
  if (!host.waitForStarted()) return {};
  QByteArray pending;
  // Sends one line and waits for one answer, keeping surplus bytes for the next call. Without an
  // answer it returns an empty object, which ends up as an empty history.
  const auto ask = [&](const QByteArray& line) {
    host.write(line + "\n");
    while (!pending.contains('\n') && host.waitForReadyRead(patience(20000))) pending += host.readAllStandardOutput();
    const qsizetype end = pending.indexOf('\n');
    const QJsonObject answer = QJsonDocument::fromJson(pending.left(end)).object();
    pending.remove(0, end + 1);
    return answer;
  };
  ask("{\"id\":\"1\",\"method\":\"initialize\",\"params\":{\"accountScope\":\"scope\"}}");
  // The id is put into the JSON as it is, so it must hold no quotes or backslashes. Only one
  // answer is read, which is enough for a history of a few records.
  const QJsonObject history =
      ask("{\"id\":\"2\",\"method\":\"session.history\",\"params\":{\"sessionId\":\"" + sessionId.toUtf8() + "\"}}");
  ask("{\"id\":\"3\",\"method\":\"shutdown\"}");
  // Waiting for the exit keeps two hosts from working on the same folder when the caller starts
  // the next one straight away.
  host.closeWriteChannel();
  host.waitForFinished(patience(20000));
  return history.value(QStringLiteral("result")).toObject().value(QStringLiteral("events")).toArray();
}

TEST(AgentHostRecords, ATornLastRecordIsCutSoThatLaterRecordsSurviveTheNextRestart) {
  // A host that died while writing left half a record behind a running task's state.
  QTemporaryDir data;
  ASSERT_TRUE(QDir().mkpath(data.filePath(QStringLiteral("host/sessions"))));
  QFile index(data.filePath(QStringLiteral("host/sessions.json")));
  ASSERT_TRUE(index.open(QIODevice::WriteOnly));
  // Written by hand so that the host knows session s1 without having created it; its record file
  // below is named after the same id.
  index.write("{\"version\":1,\"sessions\":[{\"id\":\"s1\",\"title\":\"t\",\"workspaceId\":\"w\",\"workspacePath\":\"" +
              data.path().toUtf8() + "\"}],\"workspaces\":{\"w\":\"" + data.path().toUtf8() + "\"}}");
  index.close();
  const QString recordsPath = data.filePath(QStringLiteral("host/sessions/s1.jsonl"));
  QFile records(recordsPath);
  ASSERT_TRUE(records.open(QIODevice::WriteOnly));
  // The second record has no line break. If the half stayed, the next record would be appended to
  // the same line and be unreadable after another restart.
  records.write(
      "{\"seq\":1,\"type\":\"task/state\",\"taskId\":\"t1\",\"data\":{\"state\":\"running\",\"goal\":\"g\"}}\n"
      "{\"seq\":2,\"type\":\"assistant/mess");
  records.close();

  // The first host marks the task interrupted; a second one must find that record as it was written.
  const QJsonArray first = historyOfANewHost(data.path(), QStringLiteral("s1"));
  // The running state and the added interrupted one; the torn half is not among them.
  ASSERT_EQ(first.size(), 2);
  EXPECT_EQ(first[1].toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("state")).toString(),
            QStringLiteral("interrupted"));
  const QJsonArray second = historyOfANewHost(data.path(), QStringLiteral("s1"));
  // Equality also shows that the second host adds nothing: the last state is now "interrupted", so
  // there is no running task left to mark.
  EXPECT_EQ(second, first);
  ASSERT_TRUE(records.open(QIODevice::ReadOnly));
  const QList<QByteArray> lines = records.readAll().split('\n');
  ASSERT_EQ(lines.size(), 3);  // two records, each ended by a line break
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(QJsonDocument::fromJson(lines[i]).isObject()) << lines[i].toStdString();

  // The prompts and titles are the user's alone: folders and records an older host left open to other
  // accounts are private once a host has used them.
  for (const QString& path :
       {data.filePath(QStringLiteral("host")), data.filePath(QStringLiteral("host/sessions")), recordsPath}) {
    // Qt keeps permissions as hex digits, with group and others in the last two. 0x6600 passes,
    // while 0x6644 leaves 0x044 and fails.
    EXPECT_EQ((QFile::permissions(path) & 0x077).toInt(), 0) << path.toStdString();
  }
}

}  // namespace
