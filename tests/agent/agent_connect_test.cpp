// Connecting: which endpoints are accepted, which wire format and base URL the host is given, the
// second wire format end to end, and the records' small rules.

#include "tests/agent/agent_fixture.h"

#include "app/core/backend/api.h"
#include "app/platform/preferences.h"

#include <QJsonArray>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// Adds to the shared fixture a look into the running host process, so a test can check what the
// child was really given and not only what the controller reports about itself.
class AgentConnectTest : public AgentFixture {
 protected:
  // Works on Linux, where /proc/<pid>/environ holds the environment a process started with as
  // NAME=value entries separated by NUL bytes. The transport is dereferenced, so call this only
  // after a successful connect. A missing name and an unreadable file both give "(unset)", while a
  // variable set to nothing gives an empty string.
  QString hostEnvironment(const QString& name) const {
    QFile environ(QStringLiteral("/proc/%1/environ").arg(controller->transport()->processId()));
    environ.open(QIODevice::ReadOnly);
    for (const QByteArray& entry : environ.readAll().split('\0')) {
      // The '=' belongs to the prefix: without it a lookup of VEKO_PROVIDER could stop at
      // VEKO_PROVIDER_BASE_URL. The offset counts characters of the name but skips bytes of the
      // entry, which agree as long as names are ASCII.
      if (entry.startsWith(name.toUtf8() + '=')) return QString::fromUtf8(entry.mid(name.size() + 1));
    }
    return QStringLiteral("(unset)");
  }
};

TEST_F(AgentConnectTest, EndpointsAreCheckedBeforeAnythingStarts) {
  struct Case {
    const char* url;
    bool accepted;
  };
  // Plain http passes for localhost but not for a private network address. The query, fragment and
  // user-info rows each add one part to an https address that is otherwise accepted, so a failure
  // points at the rule for that part.
  const Case cases[] = {
      {"http://localhost:8080/v1", true},     {"https://models.example/v1", true},
      {"http://192.168.1.2/v1", false},       {"https://models.example/v1?x=1", false},
      {"https://models.example/v1#f", false}, {"https://user@models.example/v1", false},
      {"ftp://models.example/v1", false},     {"not a url", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // A new controller for each row keeps an error or transport left by the previous row from
    // deciding this one.
    controller = makeController();
    AiProvider p = provider();
    p.baseUrl = QString::fromLatin1(c.url);
    await(controller->connect(p), 20000);
    EXPECT_EQ(controller->connected(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("provider_endpoint_unsupported"));
      // A null transport shows that the refusal came before a host process was launched.
      EXPECT_EQ(controller->transport(), nullptr);
    }
  }
}

TEST_F(AgentConnectTest, TheOfficialHostSpeaksMessagesAtItsCompatibleEndpoint) {
  struct Case {
    const char* url;
    const char* baseUrl;
  };
  // The first row shows two changes: the upper-case host still matches and comes out lower-cased,
  // and /v1 is replaced by /anthropic. The second shows that another path, /beta, is passed on as
  // written.
  for (const Case c : {Case{"https://OFFICIAL.invalid/v1", "https://official.invalid/anthropic"},
                       Case{"https://official.invalid/beta", "https://official.invalid/beta"}}) {
    SCOPED_TRACE(c.url);
    controller = makeController();
    AiProvider p = provider();
    p.baseUrl = QString::fromLatin1(c.url);
    await(controller->connect(p), 20000);
    ASSERT_TRUE(controller->connected());
    // connect() was given no wire format here, so this value follows from the endpoint alone.
    EXPECT_EQ(controller->wireFormat().value_or(QString()), QStringLiteral("deepseek"));
    EXPECT_EQ(controller->providerId().value_or(QString()), QStringLiteral("deepseek-official"));
    EXPECT_EQ(hostEnvironment(QStringLiteral("VEKO_PROVIDER_BASE_URL")), QString::fromLatin1(c.baseUrl));
    EXPECT_EQ(hostEnvironment(QStringLiteral("VEKO_PROVIDER")), QStringLiteral("deepseek-official"));
    // The host's answer gave efforts, so the fallback three are not assumed.
    EXPECT_EQ(controller->efforts(), (QStringList{"low", "medium", "high"}));
    EXPECT_EQ(controller->defaultEffort().value_or(QString()), QStringLiteral("medium"));
  }
}

TEST_F(AgentConnectTest, AWholeTaskInTheMessagesWireFormat) {
  // Two replies are scripted because the task takes two requests: the first ends in a tool call,
  // and the second answers once the tool's result has been sent back.
  model.script(Reply()
                   .reasoning(QStringLiteral("think"))
                   .text(QStringLiteral("Reading."))
                   .splitToolCall(QStringLiteral("toolu_1"), QStringLiteral("workspace_read"),
                                  QStringLiteral("{\"path\":\"a\"}"))
                   .usage(40, 5));
  model.script(Reply().text(QStringLiteral("It says hi.")).usage(60, 4));
  // The "hi" returned here is followed through the test: it must reappear as the content of the
  // tool_result block in the second request.
  tools->answer = [](const ToolLog::Call&) {
    return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), QStringLiteral("hi")}};
  };
  controller = makeController();
  // The format is named explicitly, so this test does not depend on the provider's address to
  // select it.
  await(controller->connect(provider(), QStringLiteral("deepseek")), 20000);
  ASSERT_TRUE(controller->connected());
  EXPECT_EQ(run(QStringLiteral("read a")), QStringLiteral("answered"));

  // Fatal on a mismatch, because the lines below index both requests.
  ASSERT_EQ(model.requests().size(), 2);
  const auto& first = model.requests()[0];
  EXPECT_TRUE(first.path.endsWith("/v1/messages"));
  // In this format the key travels in x-api-key, and the bearer-style authorization header must be
  // absent.
  EXPECT_EQ(first.headers.value("x-api-key"), QByteArray(kKey));
  EXPECT_FALSE(first.headers.contains("authorization"));
  EXPECT_FALSE(first.json().value(QStringLiteral("system")).toString().isEmpty());
  // The tool's result came back as a tool_result block of the next user turn.
  const QJsonArray messages = model.requests()[1].messages();
  const QJsonObject last = messages.last().toObject();
  EXPECT_EQ(last.value(QStringLiteral("role")).toString(), QStringLiteral("user"));
  const QJsonObject block = last.value(QStringLiteral("content")).toArray().at(0).toObject();
  EXPECT_EQ(block.value(QStringLiteral("type")).toString(), QStringLiteral("tool_result"));
  EXPECT_EQ(block.value(QStringLiteral("tool_use_id")).toString(), QStringLiteral("toolu_1"));
  EXPECT_EQ(block.value(QStringLiteral("content")).toString(), QStringLiteral("hi"));

  ASSERT_EQ(tools->calls.size(), 1);
  EXPECT_EQ(tools->calls[0].args.value(QStringLiteral("path")).toString(), QStringLiteral("a"));
  const auto& transcript = controller->selected()->messages;
  // Index 1 is the reply that called the tool, with its reasoning kept, and index 2 is the closing
  // answer.
  ASSERT_EQ(transcript.size(), 3);
  EXPECT_EQ(transcript[1].reasoning, QStringLiteral("think"));
  EXPECT_EQ(transcript[2].text, QStringLiteral("It says hi."));
  // Usage is summed over both requests: 40 + 60 = 100 tokens in and 5 + 4 = 9 out.
  EXPECT_EQ(controller->selected()->inputTokens.value_or(0), 100);
  EXPECT_EQ(controller->selected()->outputTokens.value_or(0), 9);
}

TEST_F(AgentConnectTest, AnApiExceptionKeepsItsMessageBesideTheCode) {
  // The options are filled in by hand because this test passes its own modules callback to the
  // controller.
  AgentControllerOptions options;
  options.clock = &clock;
  options.appSupportFolder = appSupport();
  options.documentsFolder = documents();
  options.runtimeFolder = veko::test::qAgentRuntimeDir();
  options.officialApiHost = QStringLiteral("official.invalid");
  auto log = tools;
  // The lambda holds its own copy of the pointer, so whatever tools the factory makes report to
  // the same log the fixture reads.
  options.toolsFactory = [log](const AgentToolExecutor::Context&) { return std::make_unique<TestTools>(log); };
  const AgentController::TaskModules modules = [](QString,
                                                  std::optional<QString>) -> QCoro::Task<std::optional<QStringList>> {
    // The co_return after the throw is never reached, but it makes this lambda a coroutine. The
    // exception is therefore stored in the task and surfaces when that is awaited; without it, the
    // throw would escape from the call itself.
    throw ApiException(QStringLiteral("模块“审阅”已停用，请重新选择"));
    co_return std::nullopt;
  };
  controller = std::make_unique<AgentController>(scope(), modules, nullptr, options);
  watch(controller.get());
  await(controller->connect(provider()), 20000);
  ASSERT_TRUE(controller->connected());
  await(controller->send(QStringLiteral("go")));
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("agent_operation_failed"));
  EXPECT_EQ(controller->errorDetail().value_or(QString()), QStringLiteral("模块“审阅”已停用，请重新选择"));
  // The callback failed before the model was contacted, although connecting had succeeded.
  EXPECT_EQ(model.requests().size(), 0);
  controller->dismissError();
  EXPECT_FALSE(controller->errorDetail().has_value());
}

TEST(AgentRecords, StatesModesAndLabels) {
  struct StateCase {
    const char* state;
    bool busy;
    bool resumable;
  };
  // The last row is a state name the code does not know: it counts as neither busy nor resumable.
  for (const StateCase c :
       {StateCase{"reviewing", true, false}, StateCase{"queued", true, false}, StateCase{"answered", false, false},
        StateCase{"completed", false, false}, StateCase{"unverified", false, true},
        StateCase{"interrupted", false, true}, StateCase{"something-new", false, false}}) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(agent_state::busy(QString::fromLatin1(c.state)), c.busy);
    EXPECT_EQ(agent_state::canResume(QString::fromLatin1(c.state)), c.resumable);
  }
  EXPECT_TRUE(agentPermissionAllows(AgentPermissionMode::readOnly, QStringLiteral("workspace_read")));
  EXPECT_TRUE(agentPermissionAllows(AgentPermissionMode::readOnly, QStringLiteral("web_fetch")));
  // Read-only mode is not decided by a tool being about the web: web_fetch passes and
  // module_web_preview does not.
  EXPECT_FALSE(agentPermissionAllows(AgentPermissionMode::readOnly, QStringLiteral("module_web_preview")));
  EXPECT_TRUE(agentPermissionAllows(AgentPermissionMode::workspaceWrite, QStringLiteral("execute")));
  // No effort chosen and the effort "off" are different things and carry different labels.
  EXPECT_EQ(agentReasoningLabel(std::nullopt), QStringLiteral("模型默认"));
  EXPECT_EQ(agentReasoningLabel(QStringLiteral("off")), QStringLiteral("关闭"));
  EXPECT_EQ(agentReasoningLabel(QStringLiteral("xhigh")), QStringLiteral("Extra High"));
}

TEST(AgentAttachments, PromptBlockReferenceAndDisplay) {
  const AgentAttachment a(QStringLiteral("/Home/U/a.txt"), 12);
  const AgentAttachment lower(QStringLiteral("/home/u/a.txt"), 12);
  // The reference hashes the lower-cased path: both spellings of one path name the same attachment.
  EXPECT_EQ(a.reference(), lower.reference());
  EXPECT_EQ(a.reference(), AgentAttachment(QStringLiteral("/Home/U/a.txt"), 12).reference());
  EXPECT_TRUE(a.reference().startsWith(QStringLiteral(".veko-attachments/")));
  EXPECT_TRUE(a.reference().endsWith(QStringLiteral("/a.txt")));
  // The length pins the layout: the folder prefix, 16 characters derived from the path, then the 6
  // characters of "/a.txt".
  EXPECT_EQ(a.reference().size(), QStringLiteral(".veko-attachments/").size() + 16 + 6);
  // With no attachments the prompt is just the trimmed text, with no block added.
  EXPECT_EQ(AgentAttachment::prompt(QStringLiteral("  hi\n"), {}), QStringLiteral("hi"));
  const QString prompt =
      AgentAttachment::prompt(QStringLiteral("look"), {a, AgentAttachment(QStringLiteral("/x/b.md"), 1)});
  // The model is given the reference as the path, not the file's real location.
  EXPECT_TRUE(prompt.contains(QStringLiteral("{\"name\":\"a.txt\",\"path\":\"") + a.reference() +
                              QStringLiteral("\",\"size\":12}")));
  EXPECT_EQ(AgentAttachment::displayText(prompt), QStringLiteral("look\n\n附件：a.txt、b.md"));
  // One extra newline after the block is enough for the text not to be recognised, and it is then
  // returned unchanged.
  EXPECT_EQ(AgentAttachment::displayText(prompt + QStringLiteral("\n")), prompt + QStringLiteral("\n"));
  struct SizeCase {
    qint64 bytes;
    const char* label;
  };
  // Kilobytes round up, so 1025 bytes read "2 KB" and a single byte "1 KB", while zero stays "0
  // KB". Megabytes start at exactly 1048576; one byte less still reads "1024 KB". 1572864 /
  // 1048576 gives "1.5 MB".
  for (const SizeCase c : {SizeCase{0, "0 KB"}, SizeCase{1, "1 KB"}, SizeCase{1024, "1 KB"}, SizeCase{1025, "2 KB"},
                           SizeCase{1048575, "1024 KB"}, SizeCase{1048576, "1.0 MB"}, SizeCase{1572864, "1.5 MB"}}) {
    EXPECT_EQ(AgentAttachment(QStringLiteral("/f"), c.bytes).sizeLabel(), QString::fromLatin1(c.label)) << c.bytes;
  }
}

}  // namespace

namespace {

TEST_F(AgentConnectTest, TheOfficialHostIsAPreference) {
  auto preferences = Preferences::shared();
  // Must be stored before the controller is built; the options below leave officialApiHost unset
  // so that the preference can supply it.
  preferences->setString(QStringLiteral("veko_agent_official_api_host"), QStringLiteral("models.example"));
  AgentControllerOptions options;
  options.clock = &clock;
  options.appSupportFolder = appSupport();
  options.documentsFolder = documents();
  options.runtimeFolder = veko::test::qAgentRuntimeDir();
  auto log = tools;
  options.toolsFactory = [log](const AgentToolExecutor::Context&) { return std::make_unique<TestTools>(log); };
  controller = std::make_unique<AgentController>(scope(), nullptr, nullptr, options);
  watch(controller.get());
  // Removed before connecting, yet the host is still treated as official below, so the value was
  // taken when the controller was constructed.
  preferences->remove(QStringLiteral("veko_agent_official_api_host"));
  AiProvider p = provider();
  p.baseUrl = QStringLiteral("https://models.example/");
  await(controller->connect(p), 20000);
  ASSERT_TRUE(controller->connected());
  EXPECT_EQ(controller->wireFormat().value_or(QString()), QStringLiteral("deepseek"));
  EXPECT_EQ(hostEnvironment(QStringLiteral("VEKO_PROVIDER_BASE_URL")),
            QStringLiteral("https://models.example/anthropic"));
}

TEST_F(AgentConnectTest, ANewConversationWhoseEffortWasNotAppliedIsStillListedAndFollowed) {
  // The stand-in host makes sessions but never confirms "session.configure"; its prompt asks for one
  // "execute" at once.
  ASSERT_NO_FATAL_FAILURE(connectToStandIn("skipapproval"));
  // Chosen before the conversation exists, so creating it has an effort to apply, and that is the
  // step that fails.
  await(controller->setReasoningEffort(QStringLiteral("high")));
  await(controller->newConversation());
  EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("model_switch_failed"));
  // The error is reported, but the session already made on the host stays selected and listed.
  ASSERT_TRUE(controller->selected());
  EXPECT_TRUE(controller->conversations().contains(controller->selected()));

  await(controller->send(QStringLiteral("clean up")));
  // The tool request arrives some time after send(), hence the wait. Its reaching the tools shows
  // that the new session's events are being followed.
  EXPECT_TRUE(waitUntil([&] { return tools->count(QStringLiteral("execute")) == 1; }));
}

}  // namespace
