// Pictures of the transcript views and the composer together, as the Agent tab arranges them, at
// the window's size and narrower, in both themes and both languages; saved when VEKO_GRAB_DIR names a
// folder, otherwise every state is still built and painted once.

#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_turn_views.h"
#include "tests/agent_ui/views_fixture.h"

#include <QPlainTextEdit>
#include <QScrollArea>
#include <QToolButton>

namespace veko::test {
namespace {

// Builds a complete Agent page from fixed data, a scrolling transcript above a composer, and
// paints it in several looks. page() makes a fresh widget tree on each call and leaves its
// composer in the shared field, so a test must call page() before it touches composer, and the
// pointer then belongs to the newest page. showHost takes the tree over and shows it. The tests
// then compare toolbar mode and style sheets and grab either the window or the single menus.
class ViewsGrabs : public ViewsTest {
 protected:
  // withMenus picks the composer's state: false gives a busy composer with a model change pending,
  // true an idle one with none. The returned root has no parent, so the caller must pass it on, as
  // showHost expects.
  QWidget* page(bool withMenus) {
    auto* root = new QWidget();
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 12);
    auto* scroll = new QScrollArea();
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget();
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 16, 0, 16);
    rows->setSpacing(10);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    AgentMessageContext context;
    context.agentName = "VEKO Agent";
    AgentMessage ask;
    ask.id = "u1";
    ask.role = "user";
    // The two files travel inside the message text itself; the bubble has to take their names back
    // out of it.
    ask.text = AgentAttachment::prompt(
        "阅读项目并找出需要修复的问题，顺便整理一份报告。",
        {AgentAttachment("/home/lin/docs/需求说明.md", 2048), AgentAttachment("/home/lin/docs/data.csv", 900)});
    rows->addWidget(new AgentChatMessage(context, ask));

    // Messages and activities are separate lists, and their sequence numbers run across both:
    // thought 1, listing 2, command 3.
    AgentTurnInput turn;
    turn.active = true;
    turn.state = "running";
    AgentMessage thought;
    thought.id = "m1";
    thought.role = "assistant";
    thought.reasoning = "先列出项目目录，确认构建方式，再读取需求说明。";
    thought.sequence = 1;
    AgentActivity list1;
    list1.callId = "c1";
    list1.toolName = "workspace_list";
    list1.arguments = QJsonObject{{"path", "."}};
    list1.state = "completed";
    list1.sequence = 2;
    list1.result = "src/ tests/ CMakeLists.txt README.md";
    AgentActivity run;
    run.callId = "c2";
    run.toolName = "execute";
    run.arguments = QJsonObject{{"command", "cmake --build build -j3 && ctest --output-on-failure"}};
    run.state = "running";
    run.output = "[1/42] Building CXX object src/main.cpp.o\n[2/42] Building CXX object src/parser.cpp.o";
    run.sequence = 3;
    turn.messages = {thought};
    turn.activities = {list1, run};
    auto* live = new AgentTurnProcess(turn);
    rows->addWidget(live);
    // Entries are looked up by "call:" plus the callId. Opening this one puts the running
    // command's output into the picture; if no entry is found it simply stays closed.
    if (AgentProcessEntry* entry = live->entry("call:c2")) entry->setContentOpen(true);

    // A second, finished panel that reuses list1 and has no messages, so both the running and the
    // completed look are in one picture.
    AgentTurnInput done;
    done.state = "completed";
    done.activities = {list1};
    rows->addWidget(new AgentTurnProcess(done));

    AgentMessage reply;
    reply.id = "a1";
    reply.role = "assistant";
    reply.model = "deepseek-chat";
    reply.text =
        "## 发现的问题\n\n1. **解析器**在空行处越界读取（`src/parser.cpp` 第 88 行）。\n2. 测试缺少对 `--help` "
        "的覆盖。\n\n```\nctest -R parser\n```\n\n![构建图](https://example.org/graph.png)\n\n"
        "参见[官方文档](https://example.org/docs)。";
    rows->addWidget(new AgentChatMessage(context, reply));
    rows->addStretch();

    AgentComposerActions actions;
    composer = new AgentComposer(actions);
    AgentComposerState state;
    AiProvider a;
    a.id = "p1";
    a.model = "deepseek-chat";
    a.label = "DeepSeek 官方";
    AiProvider b;
    b.id = "p2";
    b.model = "gpt-4o-mini-2024-07-18-long-model-name";
    b.label = "OpenAI 兼容";
    state.providers = {a, b};
    state.selectedProviderId = "p1";
    state.modelLabel = "deepseek-chat";
    state.offeredEfforts = {"low", "medium", "high"};
    state.defaultEffort = "medium";
    state.busy = withMenus ? false : true;
    state.attachments = {AgentAttachment("/home/lin/docs/季度报告-最终版-修订稿.docx", 123456),
                         AgentAttachment("/home/lin/docs/data.csv", 900)};
    state.pendingModel = withMenus ? std::nullopt : std::optional<QString>("gpt-4o-mini");
    composer->setState(state);
    auto* foot = new QHBoxLayout();
    foot->setContentsMargins(16, 0, 16, 0);
    foot->addWidget(composer);
    column->addLayout(foot);
    return root;
  }
  AgentComposer* composer = nullptr;
};

TEST_F(ViewsGrabs, TranscriptAndComposerInEveryLook) {
  // Two sizes, two themes and two languages give eight pages, each with its own picture name.
  for (const QSize size : {QSize(1280, 860), QSize(640, 860)}) {
    for (bool dark : {false, true}) {
      for (const char* language : {"zh", "en"}) {
        showHost(page(false), dark, QString::fromLatin1(language), size);
        composer->input()->setPlainText("把测试也补上");
        expectNamedIconButtons(host.get());
        grab(QStringLiteral("agent-views-%1-%2-%3").arg(size.width()).arg(dark ? "dark" : "light", language));
        // 1280 must give the wide toolbar and 640 the narrow one. The switch is tested against the
        // window's width, while the composer itself is 32 narrower because of the margins of 16 on
        // each side.
        EXPECT_EQ(composer->wideToolbar(), size.width() >= 1000);
      }
    }
  }
}

TEST_F(ViewsGrabs, TheLookFollowsAThemeChangeAtRunTime) {
  showHost(page(false), false, "zh", {1280, 860});
  // The page holds two of these panels; either will do, since the theme has to reach both.
  auto* panel = host->findChild<AgentTurnProcess*>();
  ASSERT_NE(panel, nullptr);
  // Taken before the switch, because applyTheme restyles these same widgets in place and the old
  // sheet would be gone.
  const QString lightSheet = composer->card()->styleSheet();
  ui::applyTheme(host.get(), ui::buildVekoTheme(true, true), ui::PreferenceTextScaler(), true);
  settle();
  EXPECT_NE(composer->card()->styleSheet(), lightSheet);
  EXPECT_TRUE(composer->card()->styleSheet().contains("171a1f", Qt::CaseInsensitive)) << "the dark surface";
  // QColor::name() returns "#rrggbb"; mid(1) drops the "#" so that just the digits are searched
  // for.
  EXPECT_TRUE(panel->styleSheet().contains(ui::VekoPalette(true).softSurface().name().mid(1), Qt::CaseInsensitive));
  grab("agent-views-switched-dark");
}

TEST_F(ViewsGrabs, ComposerMenus) {
  for (bool dark : {false, true}) {
    showHost(page(true), dark, "zh", {1280, 860});
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    for (const auto& [which, name] :
         {std::pair{AgentComposer::Menu::add, "add"}, std::pair{AgentComposer::Menu::permission, "permission"},
          std::pair{AgentComposer::Menu::model, "model"}, std::pair{AgentComposer::Menu::effort, "effort"}}) {
      // A menu is a window of its own and would be missing from a picture of the host, so it is
      // grabbed directly.
      QMenu* menu = composer->openMenu(which);
      ASSERT_NE(menu, nullptr) << name;
      settle();
      const QImage picture = menu->grab().toImage();
      EXPECT_FALSE(picture.isNull());
      // An unset variable reads as empty: the menu is still painted and checked, but no file is
      // written.
      if (!dir.isEmpty())
        picture.save(QStringLiteral("%1/agent-menu-%2-%3.png").arg(dir, name, dark ? "dark" : "light"));
      // Closed and settled before the next round, so that one menu at a time is open and none
      // outlasts the page it belongs to.
      menu->close();
      settle();
    }
  }
}

}  // namespace
}  // namespace veko::test
