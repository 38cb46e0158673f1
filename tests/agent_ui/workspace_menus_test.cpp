// The Agent tab's buttons that open a menu (a module's options in the sidebar, a saved file's actions in
// the steps panel) open it for a screen reader's press and for Space and Enter, not for the mouse alone.

#include "tests/agent_ui/workspace_fixture.h"

#include <QPushButton>

#include "app/ui/kit/accessibility.h"
#include "tests/support/keyboard_sweep.h"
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

// A module chosen from the keyboard makes the sidebar's list again: the keyboard stays on that module's entry as
// made again, and goes there straight (a screen reader speaks each control it passes).
TEST_F(WorkspaceTest, AModuleChosenFromTheKeyboardKeepsTheKeyboardOnItsEntry) {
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
  click("agent-history-toggle");
  frame();
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  const auto entry = [&]() -> QToolButton* {
    auto* line = find<QWidget>("sidebar-module-" + module.id());
    if (!line) return nullptr;
    for (QToolButton* b : line->findChildren<QToolButton*>())
      if (b->isCheckable()) return b;
    return nullptr;
  };
  for (const bool chosen : {true, false}) {
    SCOPED_TRACE(chosen ? "chosen" : "let go");
    QPointer<QToolButton> before = entry();
    ASSERT_TRUE(before);
    ASSERT_NE(before->isChecked(), chosen);
    before->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(QApplication::focusWidget(), before.data());
    FocusPath path;
    QTest::keyClick(before, Qt::Key_Space);
    ASSERT_TRUE(waitUntil([&] {
      frame();
      QToolButton* now = entry();
      return now && now != before && now->isChecked() == chosen;
    }));
    frame();
    QWidget* focus = QApplication::focusWidget();
    EXPECT_EQ(focus, entry()) << (focus ? describe(accessibleStop(focus)).toStdString() : "nothing") << " after "
                              << path.names.join(" > ").toStdString();
    EXPECT_LE(path.stops.size(), 1) << path.names.join(" > ").toStdString();
  }
}
