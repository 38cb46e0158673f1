// The Agent tab's buttons that open a menu (a module's options in the sidebar, a saved file's actions in
// the steps panel) open it for a screen reader's press and for Space and Enter, not for the mouse alone.

#include "tests/agent_ui/workspace_fixture.h"

#include <QPushButton>

#include "app/ui/kit/accessibility.h"
#include "tests/support/menu_button.h"

using namespace veko;
using namespace veko::test;

TEST_F(WorkspaceTest, TheModuleAndSavedFileMenusOpenForAScreenReaderAndTheKeyboard) {
  ui::installAccessibilityRules();
  addProvider(provider());
  open();
  ASSERT_NO_FATAL_FAILURE(connectTab());
  AgentModuleDraft draft;
  draft.name = "Notes";
  draft.summary = "用途";
  draft.rules = "规则";
  draft.category = "general";
  const AgentModule module = AgentModule::create(draft);
  await(tab->modules()->install(module, true));
  model.script(
      FakeChatCompletions::Reply().toolCall("w1", "workspace_write", "{\"path\":\"notes.md\",\"content\":\"hello\"}"));
  model.script(FakeChatCompletions::Reply().text("已保存。"));
  tab->input()->setPlainText("写一个文件");
  sendNow();
  ASSERT_TRUE(waitUntil(
      [&] {
        if (auto* allow = find<QPushButton>("agent-review-allow"); allow && allow->isEnabled()) allow->click();
        return tab->controller()->selected() && !tab->controller()->busy() && model.requests().size() >= 2;
      },
      30000))
      << tab->controller()->errorCode().value_or("").toStdString();
  ASSERT_FALSE(tab->controller()->changes().isEmpty());

  const struct {
    const char* panel;  // the header button that shows the panel with the line
    QString line;
    QString button;
  } cases[] = {
      {"agent-history-toggle", "sidebar-module-" + module.id(), "模块选项"},
      {"agent-details-toggle", "agent-change", "文件操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button.toStdString());
    click(c.panel);
    frame();
    auto* line = find<QWidget>(c.line);
    ASSERT_TRUE(line);
    QToolButton* button = nullptr;
    for (QToolButton* b : line->findChildren<QToolButton*>())
      if (b->accessibleName() == c.button) button = b;
    ASSERT_TRUE(button);
    EXPECT_EQ(waysThatOpenNoMenu(button), QStringList());
  }
}
