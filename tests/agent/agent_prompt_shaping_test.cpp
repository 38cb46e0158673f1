// Modules, persona and attachments shaping prompts, through the real controller, the real agent host
// and the scripted model on loopback, with the module library and the profile on a real ChatStore.

#include "app/core/agent/agent_modules.h"
#include "app/core/agent/agent_profile.h"
#include "app/core/store/chat_store.h"
#include "tests/agent/agent_fixture.h"
#include "tests/support/memory_sealer.h"

#include <QJsonArray>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// Sends prompts through a controller wired to a module library and a profile, then looks at the
// system message the scripted model received. Library and profile share one store and scope. A
// test saves its modules and persona there first, and connectShaped then gives the controller two
// callbacks that fetch them for a task. The second test covers refusals, where the controller has
// to report an error and the model must get no request.
class AgentPromptShapingTest : public AgentFixture {
 protected:
  AgentPromptShapingTest() {
    modules = std::make_unique<AgentModules>(store, scope());
    profile = std::make_unique<AgentProfile>(store, scope());
  }

  AgentController& connectShaped() {
    AgentModules* library = modules.get();
    AgentProfile* agentProfile = profile.get();
    // The model is passed on with the session id, which lets the library refuse a module that does
    // not fit it; the second test relies on that.
    AgentController::TaskModules taskModules =
        [library](QString sessionId, std::optional<QString> model) -> QCoro::Task<std::optional<QStringList>> {
      co_return co_await library->taskModules(sessionId, model);
    };
    AgentController::TaskPersona taskPersona = [agentProfile]() { return agentProfile->taskPersona(); };
    controller = makeController(veko::test::qAgentRuntimeDir(), taskModules, taskPersona);
    await(controller->connect(provider()), 20000);
    // This is EXPECT and not ASSERT because a fatal gtest assertion needs a function that returns
    // void. The error code is printed to show why connecting failed.
    EXPECT_TRUE(controller->connected()) << controller->errorCode().value_or(QString()).toStdString();
    return *controller;
  }

  static AgentModule module(int n, QStringList models = {}) {
    AgentModuleDraft draft;
    draft.category = "general";
    // The number becomes eight hex digits at the head of the id, so module(1) gets
    // 00000001-0000-4000-8000-000000000000 and different numbers give different ids.
    draft.id = QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 16, QLatin1Char('0'));
    draft.name = QStringLiteral("Module %1").arg(n);
    draft.summary = "Summary";
    draft.rules = QStringLiteral("Rule number %1 for the agent.").arg(n);
    draft.models = models;
    return AgentModule::create(draft);
  }

  // The index must exist, so callers check the number of requests first.
  QString systemOf(int request) const {
    return model.requests().at(request).messages().first().toObject().value("content").toString();
  }

  QTemporaryDir storeDir;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  // Declared after storeDir and sealer because members are initialised in declaration order and
  // this one uses both.
  std::shared_ptr<ChatStore> store = std::make_shared<ChatStore>(storeDir.filePath("veko_messages.db"), sealer);
  std::unique_ptr<AgentModules> modules;
  std::unique_ptr<AgentProfile> profile;
};

TEST_F(AgentPromptShapingTest, ChosenModulesAndThePersonaReachTheModelButNotAResumedTask) {
  const AgentModule first = module(1);
  const AgentModule second = module(2, {"TEST"});
  await(modules->install(first, false));
  await(modules->install(second, false));
  // No conversation exists yet, so the choice is made without a session id and must still reach
  // the one the prompt starts.
  await(modules->choose(std::nullopt, {first, second}));
  await(profile->savePersona(AgentPersona::fromJson(QJsonObject{{"schema", 1},
                                                                {"enabled", true},
                                                                {"kind", "custom"},
                                                                {"identity", "A careful reviewer"},
                                                                {"principles", ""},
                                                                {"reasoning", "Check twice"},
                                                                {"style", ""},
                                                                {"references", "Not sent for custom"}})));
  // The 400 fails the first run after a single request and leaves a task that can be continued;
  // the second reply answers that continuation.
  model.script(Reply::error(400));
  model.script(Reply().text("Done.").usage(10, 2));
  connectShaped();

  EXPECT_EQ(run("Fix the build"), QStringLiteral("failed"));
  ASSERT_EQ(model.requests().size(), 1);
  const QString system = systemOf(0);
  EXPECT_TRUE(system.contains(first.text()));
  EXPECT_TRUE(system.contains(second.text()));
  // The rules must appear in the order given to choose.
  EXPECT_LT(system.indexOf(first.text()), system.indexOf(second.text()));
  EXPECT_TRUE(system.contains("A careful reviewer"));
  EXPECT_TRUE(system.contains("Check twice"));
  EXPECT_FALSE(system.contains("Not sent for custom"));

  await(controller->continueTask(), 20000);
  waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 20000);
  ASSERT_EQ(model.requests().size(), 2);
  EXPECT_FALSE(systemOf(1).contains(first.text()));
  EXPECT_FALSE(systemOf(1).contains("A careful reviewer"));
}

TEST_F(AgentPromptShapingTest, AModuleUnfitForTheModelAndNineAttachmentsFailBeforeAnythingIsSent) {
  const AgentModule other = module(3, {"deepseek"});
  await(modules->install(other, false));
  await(modules->choose(std::nullopt, {other}));
  connectShaped();
  // An empty conversation is opened first, so that the checks below can show that a refused send
  // leaves its messages and state untouched.
  await(controller->newConversation(), 20000);
  ASSERT_TRUE(controller->selected());

  await(controller->send("Hello"), 20000);
  EXPECT_EQ(controller->errorDetail().value_or(QString()), "「Module 3」适用的模型与当前模型不匹配，请切换模块");
  EXPECT_TRUE(controller->selected()->messages.isEmpty());
  EXPECT_EQ(controller->selected()->state, QStringLiteral("idle"));

  // Clearing the choice here and the error below removes the first refusal, so the next error can
  // come only from the attachments.
  await(modules->choose(std::nullopt, {}));
  QList<AgentAttachment> nine;
  for (int i = 0; i < 9; ++i) nine << AgentAttachment(QStringLiteral("/tmp/f%1.txt").arg(i), 1);
  controller->dismissError();
  await(controller->send("Hello", nine), 20000);
  EXPECT_EQ(controller->errorCode().value_or(QString()), "too_many_attachments");
  EXPECT_TRUE(controller->selected()->messages.isEmpty());
  // The list covers the whole test, so this one check at the end holds for both refused sends.
  EXPECT_TRUE(model.requests().isEmpty());
}

}  // namespace
