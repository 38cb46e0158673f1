// The Agent tab's lists whose length the model or the user's history decides: the steps-and-files panel and
// the task history make rows for what is in view, and a redraw makes again only the rows whose record changed.

#include "tests/agent_ui/controller_access.h"
#include "tests/agent_ui/workspace_fixture.h"

#include "app/core/agent/agent_modules.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>

namespace veko::test {
namespace {

AgentActivity readCall(int i) {
  AgentActivity a;
  a.callId = QString("c%1").arg(i);
  a.toolName = "workspace_read";
  a.sessionId = "s1";
  a.turn = 1;
  a.sequence = i + 2;
  a.state = "completed";
  a.arguments = QJsonObject{{"path", QString("src/f%1.cpp").arg(i)}};
  a.output = "ok";
  return a;
}

// The widgets under `root` named by `pattern`.
QSet<QWidget*> named(QWidget* root, const QString& pattern) {
  const QList<QWidget*> found = root->findChildren<QWidget*>(QRegularExpression(pattern));
  return QSet<QWidget*>(found.begin(), found.end());
}

class WorkspaceListsTest : public WorkspaceTest {
 protected:
  // The tab, connected in its records only, over a conversation whose first turn the user asked.
  void openOver(std::shared_ptr<AgentConversation> conversation) {
    open();
    AgentController& c = *tab->controller();
    AgentMessage asked;
    asked.id = "u1";
    asked.role = "user";
    asked.turn = 1;
    asked.sequence = 1;
    asked.text = "读一遍";
    conversation->messages << asked;
    AgentControllerTestAccess::add(c, conversation);
    AgentControllerTestAccess::markConnected(c);
    tab->redrawNow();
    settle();
  }
  // Redraws the tab and answers how many widgets named by `pattern` under `root` it made.
  int madeByRedraw(QWidget* root, const QString& pattern) {
    const QSet<QWidget*> before = named(root, pattern);
    tab->redrawNow();
    settle();
    int made = 0;
    for (QWidget* w : named(root, pattern)) made += !before.contains(w);
    return made;
  }
};

// A redraw comes once a frame while a task runs: with hundreds of earlier calls it made an entry for each of them
// every time.
TEST_F(WorkspaceListsTest, TheStepsPanelMakesRowsForTheStepsInViewAtAnyLength) {
  auto conversation = std::make_shared<AgentConversation>("s1", "读文件", "w", std::nullopt);
  openOver(conversation);
  tab->setDetailsOpen(true);
  tab->redrawNow();
  settle();
  auto* details = find<QWidget>("agent-details");
  ASSERT_TRUE(details);
  const QString steps = "^agent-step-c\\d+$";
  AgentController& c = *tab->controller();
  int listed = 0;
  for (const int calls : {20, 600, 2000}) {
    SCOPED_TRACE(calls);
    for (; listed < calls; ++listed) AgentControllerTestAccess::activity(c, readCall(listed));
    tab->redrawNow();
    settle();
    const qsizetype shown = named(details, steps).size();
    EXPECT_GT(shown, 0);
    EXPECT_LE(shown, 60);
    // The first call's output grows, another call finishes: the rows of the rest stay as they are.
    c.activities().first()->output += "more";
    c.activities().last()->state = "failed";
    EXPECT_LE(madeByRedraw(details, steps), 2);
    EXPECT_LE(madeByRedraw(details, steps), 0) << "nothing changed";
  }
  // A saved file is listed after the steps, its row made when the panel is scrolled to it.
  AgentChange saved;
  saved.path = "src/new.cpp";
  saved.created = true;
  AgentControllerTestAccess::change(c, saved);
  tab->redrawNow();
  settle();
  auto* rows = details->findChild<QAbstractScrollArea*>("agent-detail-rows");
  ASSERT_TRUE(rows);
  rows->verticalScrollBar()->setValue(rows->verticalScrollBar()->maximum());
  settle();
  EXPECT_TRUE(find<QWidget>("agent-change"));
  EXPECT_LE(named(details, steps).size(), 60);
}

// A redraw comes once a frame while a task runs, and the steps panel and the line that counts the steps walked
// every call the controller held at each: what a redraw walks is the calls that came since the last one.
TEST_F(WorkspaceListsTest, ARedrawWalksOnlyTheCallsThatCameSinceTheLast) {
  auto conversation = std::make_shared<AgentConversation>("s1", "读文件", "w", std::nullopt);
  conversation->state = agent_state::kRunning;
  conversation->turn = 1;
  openOver(conversation);
  tab->setDetailsOpen(true);
  AgentController& c = *tab->controller();
  auto* busy = find<QLabel>("agent-busy-text");
  ASSERT_TRUE(busy);
  int listed = 0;
  for (const int calls : {20, 2000, 8000}) {
    SCOPED_TRACE(calls);
    for (; listed < calls; ++listed) AgentControllerTestAccess::activity(c, readCall(listed));
    tab->redrawNow();
    settle();
    EXPECT_TRUE(busy->text().contains(QString::number(calls))) << busy->text().toStdString();
    const qint64 walked = tab->stepsWalked();
    c.activities().last()->state = "failed";
    tab->redrawNow();
    EXPECT_EQ(tab->stepsWalked() - walked, 0) << "a call changed in place";
    AgentControllerTestAccess::activity(c, readCall(listed++));
    tab->redrawNow();
    settle();
    EXPECT_EQ(tab->stepsWalked() - walked, 1) << "one call came";
    EXPECT_TRUE(busy->text().contains(QString::number(calls + 1))) << busy->text().toStdString();
  }
  // Calls that leave the list (the history read again) are walked again once, the rest stay as they are.
  AgentControllerTestAccess::dropCalls(c, "s1");
  tab->redrawNow();
  settle();
  EXPECT_TRUE(busy->text().contains(QStringLiteral(" 0 "))) << busy->text().toStdString();
  EXPECT_TRUE(named(tab, "^agent-step-c\\d+$").isEmpty());
}

// The task history lists every conversation the user ever had: a title that changes makes its own row again.
TEST_F(WorkspaceListsTest, TheTaskHistoryMakesRowsForTheConversationsInViewAtAnyLength) {
  auto first = std::make_shared<AgentConversation>("s1", "第一个任务", "w", std::nullopt);
  openOver(first);
  tab->setSidebarOpen(true);
  tab->redrawNow();
  settle();
  AgentController& c = *tab->controller();
  const QString entries = "^agent-conversation-s\\d+$";
  int listed = 1;
  for (const int count : {20, 600}) {
    SCOPED_TRACE(count);
    for (; listed < count; ++listed) {
      AgentControllerTestAccess::list(
          c, std::make_shared<AgentConversation>(QString("s%1").arg(listed + 1), QString("任务 %1").arg(listed + 1),
                                                 "w", std::nullopt));
    }
    tab->redrawNow();
    settle();
    const qsizetype shown = named(tab, entries).size();
    EXPECT_GT(shown, 0);
    EXPECT_LE(shown, 60);
    first->title = QString("第一个任务（%1）").arg(count);
    EXPECT_LE(madeByRedraw(tab, entries), 1);
    EXPECT_LE(madeByRedraw(tab, entries), 0) << "nothing changed";
    auto* open = tab->findChild<QAbstractButton*>("agent-conversation-s1");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->isChecked());
    EXPECT_EQ(open->accessibleName(), first->title);
  }
}

// A redraw comes once a frame while a task runs, and the sidebar looks at the installed modules at each: every
// version the user ever installed was parsed from its text, twice, at every redraw.
TEST_F(WorkspaceListsTest, ARedrawParsesNoInstalledModuleAgain) {
  auto conversation = std::make_shared<AgentConversation>("s1", "读文件", "w", std::nullopt);
  openOver(conversation);
  AgentModules* modules = tab->modules();
  int installed = 0;
  for (const int count : {2, 40}) {
    SCOPED_TRACE(count);
    for (; installed < count; ++installed) {
      AgentModuleDraft draft;
      draft.id = QString("0a1b2c3d-0000-4000-8000-%1").arg(installed, 12, 10, QChar('0'));
      draft.name = QString("模块 %1").arg(installed);
      draft.summary = "s";
      draft.rules = QString("rule ").repeated(200);
      draft.category = "backend";
      draft.models = QStringList{"gpt"};
      draft.checks = "c";
      await(modules->install(AgentModule::create(draft), true));
    }
    tab->redrawNow();
    settle();
    EXPECT_TRUE(tab->findChild<QWidget*>(QString("sidebar-module-entry-") + modules->latest().last().id()));
    const qint64 parsed = modules->textsParsed();
    for (int i = 0; i < 5; ++i) {
      conversation->title += "…";
      tab->redrawNow();
    }
    EXPECT_EQ(modules->textsParsed() - parsed, 0);
  }
}
}  // namespace
}  // namespace veko::test
