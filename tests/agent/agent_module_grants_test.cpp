// Module tools granted through the real path: the module library on a real ChatStore, the controller,
// the real agent host naming the task's module tools, and the real tool executor checking the grant.

#include "app/core/agent/agent_modules.h"
#include "app/core/agent/agent_tools.h"
#include "app/core/store/chat_store.h"
#include "tests/agent/agent_fixture.h"
#include "tests/support/memory_sealer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

class AgentModuleGrantsTest : public AgentFixture {
 protected:
  AgentModuleGrantsTest() {
    realTools = true;
    modules = std::make_unique<AgentModules>(store, scope());
  }

  void connectWithModules() {
    AgentModules* library = modules.get();
    AgentController::TaskModules taskModules =
        [library](QString sessionId, std::optional<QString> model) -> QCoro::Task<std::optional<QStringList>> {
      co_return co_await library->taskModules(sessionId, model);
    };
    controller = makeController(veko::test::qAgentRuntimeDir(), taskModules);
    await(controller->connect(provider()), 20000);
    ASSERT_TRUE(controller->connected()) << controller->errorCode().value_or(QString()).toStdString();
    // The first prompt opens the default workspace.
    model.script(Reply().text(QStringLiteral("ready")));
    run(QStringLiteral("hello"));
    ASSERT_TRUE(controller->workspacePath().has_value());
    QFile source(*controller->workspacePath() + QStringLiteral("/shapes.py"));
    ASSERT_TRUE(source.open(QIODevice::WriteOnly));
    source.write(
        "class Circle:\n    def area(self) -> float:\n        return 3.14\n\ndef main() -> str:\n    return 1\n");
  }

  static AgentModule module(int n, QStringList tools) {
    AgentModuleDraft draft;
    draft.category = "python";
    draft.id = QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'));
    draft.name = QStringLiteral("Module %1").arg(n);
    draft.summary = "Summary";
    draft.rules = QStringLiteral("Rule number %1.").arg(n);
    draft.tools = tools;
    return AgentModule::create(draft);
  }

  // Sends a prompt whose model answer calls `tool` once and then finishes.
  QString callOnce(const QString& callId, const QString& tool, const QJsonObject& args, int timeoutMs = 20000) {
    model.script(Reply().toolCall(callId, tool, QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    run(QStringLiteral("use the tool"), timeoutMs);
    return toolResult(callId);
  }

  // The tool names offered to the model in request `index`.
  QStringList offered(int index) const {
    QStringList names;
    for (const auto& tool : model.requests().at(index).json().value(QStringLiteral("tools")).toArray())
      names << tool.toObject().value(QStringLiteral("function")).toObject().value(QStringLiteral("name")).toString();
    return names;
  }

  QTemporaryDir storeDir;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<ChatStore> store = std::make_shared<ChatStore>(storeDir.filePath("veko_messages.db"), sealer);
  std::unique_ptr<AgentModules> modules;
};

TEST_F(AgentModuleGrantsTest, TheChosenModulesToolsAreGrantedToThatTaskOnly) {
  const AgentModule mapper = module(1, {QStringLiteral("module_code_map")});
  const AgentModule prober = module(2, {QStringLiteral("module_code_map"), QStringLiteral("module_sql_probe")});
  await(modules->install(mapper, false));
  await(modules->install(prober, false));
  connectWithModules();
  const QString path = QStringLiteral("shapes.py");

  // Without a chosen module the host offers no module tool and the executor refuses the call.
  const int before = int(model.requests().size());
  EXPECT_EQ(callOnce(QStringLiteral("m0"), QStringLiteral("module_code_map"), {{QStringLiteral("path"), path}}),
            QStringLiteral("error: module_tool_not_granted"));
  EXPECT_FALSE(offered(before).contains(QStringLiteral("module_code_map")));

  // Two modules naming tools: each tool once, offered to the model and granted to the task.
  await(modules->choose(std::nullopt, {mapper, prober}));
  const int granted = int(model.requests().size());
  const QString outline =
      callOnce(QStringLiteral("m1"), QStringLiteral("module_code_map"), {{QStringLiteral("path"), path}});
  EXPECT_TRUE(outline.contains(QLatin1String("Circle")) && outline.contains(QLatin1String("main")))
      << outline.toStdString();
  const QStringList names = offered(granted);
  EXPECT_EQ(names.count(QStringLiteral("module_code_map")), 1);
  EXPECT_TRUE(names.contains(QStringLiteral("module_sql_probe")));
  EXPECT_FALSE(names.contains(QStringLiteral("module_python_inspect")));
  // The task's run record names its modules by name and version.
  const QJsonObject diagnostics = await(controller->diagnostics(), 20000);
  const QJsonArray runs = diagnostics.value(QStringLiteral("taskRuns")).toArray();
  ASSERT_FALSE(runs.isEmpty());
  EXPECT_EQ(
      runs.last().toObject().value(QStringLiteral("modules")).toArray(),
      (QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("Module 1")}, {QStringLiteral("version"), 1}},
                  QJsonObject{{QStringLiteral("name"), QStringLiteral("Module 2")}, {QStringLiteral("version"), 1}}}));
  // A tool no chosen module names stays refused within the same kind of task.
  EXPECT_EQ(callOnce(QStringLiteral("m2"), QStringLiteral("module_python_inspect"), {{QStringLiteral("path"), path}}),
            QStringLiteral("error: module_tool_not_granted"));

  // The grant ends with its task: a resumed task carries no modules and so no module tools.
  model.script(Reply::error(400));
  run(QStringLiteral("fails at once"));
  ASSERT_EQ(controller->selected()->state, QStringLiteral("failed"));
  model.script(Reply().toolCall(QStringLiteral("m3"), QStringLiteral("module_code_map"),
                                QStringLiteral("{\"path\":\"shapes.py\"}")));
  model.script(Reply().text(QStringLiteral("done")));
  await(controller->continueTask(), 20000);
  waitUntil([&] { return !controller->selected()->busy(); }, 20000);
  EXPECT_EQ(toolResult(QStringLiteral("m3")), QStringLiteral("error: module_tool_not_granted"));
}

TEST_F(AgentModuleGrantsTest, ACompileCheckRunsThroughTheHostInFullAccessOnly) {
  const AgentModule checker = module(3, {QStringLiteral("module_compile_check")});
  await(modules->install(checker, false));
  await(modules->choose(std::nullopt, {checker}));
  connectWithModules();
  const QJsonObject args{{QStringLiteral("path"), QStringLiteral("shapes.py")},
                         {QStringLiteral("language"), QStringLiteral("python")}};

  EXPECT_EQ(callOnce(QStringLiteral("c1"), QStringLiteral("module_compile_check"), args),
            QStringLiteral("error: module_requires_full_access"));

  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  const QString checked = callOnce(QStringLiteral("c2"), QStringLiteral("module_compile_check"), args, 90000);
  const QJsonObject answer = QJsonDocument::fromJson(checked.toUtf8()).object();
  const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
  EXPECT_FALSE(result.value(QStringLiteral("passed")).toBool(true)) << checked.toStdString();
  EXPECT_TRUE(QJsonDocument(result.value(QStringLiteral("diagnostics")).toArray()).toJson().contains("return-value"))
      << checked.toStdString();
  EXPECT_EQ(controller->selected()->state, QStringLiteral("completed"));
}

}  // namespace
