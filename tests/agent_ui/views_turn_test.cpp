// The process panel of one turn: its labels, header and steps, and how it keeps the user's open and
// closed choices while the turn's records arrive.

#include "app/ui/agent/agent_turn_views.h"
#include "tests/agent_ui/views_fixture.h"

#include <QJsonDocument>
#include <QLabel>
#include <QTextEdit>
#include <QToolButton>

namespace veko::test {
namespace {

AgentMessage message(const QString& id, int sequence, const QString& text, const QString& reasoning = {},
                     bool streaming = false) {
  AgentMessage m;
  m.id = id;
  m.role = "assistant";
  m.text = text;
  m.reasoning = reasoning;
  m.streaming = streaming;
  m.sequence = sequence;
  return m;
}

AgentActivity call(const QString& id, const QString& tool, int sequence, const QString& state,
                   const QJsonObject& arguments = {}) {
  AgentActivity a;
  a.callId = id;
  a.toolName = tool;
  a.sequence = sequence;
  a.state = state;
  a.arguments = arguments;
  return a;
}

TEST(AgentTurnLabels, StatesAndToolsHaveTheirLabelsElseTheirOwnNames) {
  const QList<std::pair<QString, QString>> states = {
      {"completed", "已完成"},    {"running", "进行中"},         {"pending", "等待确认"}, {"failed", "未完成"},
      {"cancelled", "已停止"},    {"interrupted", "结果未确认"}, {"reviewing", "审查中"}, {"unverified", "待验证"},
      {"answered", "模型已结束"}, {"exploded", "exploded"}};
  for (const auto& [key, label] : states) EXPECT_EQ(agentActivityState(key), label) << key.toStdString();
  EXPECT_EQ(agentToolLabel("execute"), "运行命令");
  EXPECT_EQ(agentToolLabel("workspace_git_status"), "读取 Git 状态");
  EXPECT_EQ(agentToolLabel("task_review"), "审查反例与验证证据");
  EXPECT_EQ(agentToolLabel("web_fetch"), "读取网页");
  EXPECT_EQ(agentToolLabel("module_compile_check"), "module_compile_check");
}

TEST(AgentTurnLabels, HeaderTellsWhereTheTurnStands) {
  struct Case {
    const char* what;
    AgentTurnInput turn;
    QString header;
  };
  AgentTurnInput running;
  running.active = true;
  running.state = "running";
  running.activities = {call("c1", "execute", 1, "running")};
  AgentTurnInput pendingTwo = running;
  pendingTwo.activities = {call("c1", "execute", 1, "completed"), call("c2", "web_search", 2, "pending")};
  AgentTurnInput thinking;
  thinking.active = true;
  thinking.state = "running";
  AgentTurnInput cancelled;
  cancelled.state = "cancelled";
  cancelled.activities = {call("c1", "workspace_read", 1, "completed")};
  AgentTurnInput odd;
  odd.state = "half-done";
  AgentTurnInput idle;
  idle.state = "idle";
  AgentTurnInput completed;
  completed.state = "completed";
  AgentTurnInput answered;
  AgentTurnInput reviewing = running;
  reviewing.state = "reviewing";
  AgentTurnInput unknownTool = running;
  unknownTool.activities = {call("c1", "host_magic", 1, "weird")};
  const QList<Case> cases = {
      {"running execute", running, "运行命令 · 进行中 · 1 个步骤"},
      {"last call counts", pendingTwo, "检索资料 · 等待确认 · 2 个步骤"},
      {"no call yet", thinking, "正在思考 · 0 个步骤"},
      {"finished, cancelled", cancelled, "已停止 · 1 个步骤"},
      {"state outside the table", odd, "half-done · 0 个步骤"},
      {"idle is done", idle, "已完成 · 0 个步骤"},
      {"completed", completed, "已完成 · 0 个步骤"},
      {"answered", answered, "模型已结束 · 0 个步骤"},
      {"review wins", reviewing, "审查中 · 核对反例与验证证据 · 1 个步骤"},
      {"raw names", unknownTool, "host_magic · weird · 1 个步骤"},
  };
  for (const Case& c : cases) EXPECT_EQ(agentTurnHeader(c.turn), c.header) << c.what;
}

TEST(AgentTurnSteps, MessagesAndCallsBecomeStepsInSequenceOrder) {
  AgentTurnInput turn;
  turn.active = true;
  turn.state = "running";
  turn.messages = {message("m1", 1, "", "先看看目录", true), message("m2", 5, "已读完，开始修改"),
                   message("m3", 6, "", ""), message("m4", 7, "done", "why", false)};
  AgentActivity run = call("c1", "execute", 3, "running", QJsonObject{{"path", "src"}, {"command", "make -j2"}});
  run.output = "building…";
  run.result = "exit 0";
  AgentActivity wait = call("c2", "process_wait", 2, "completed", QJsonObject{{"pid", 7}});
  AgentActivity query = call("c3", "web_search", 4, "pending", QJsonObject{{"query", 42}, {"title", "t"}});
  AgentActivity title =
      call("c4", "document_create", 8, "failed", QJsonObject{{"command", QJsonValue::Null}, {"title", "报告"}});
  turn.activities = {run, wait, query, title};

  const QList<AgentProcessStep> steps = agentProcessSteps(turn);
  QStringList keys;
  for (const AgentProcessStep& step : steps) keys << step.key;
  EXPECT_EQ(keys, (QStringList{"message:m1", "call:c2", "call:c1", "call:c3", "message:m2", "message:m4", "call:c4"}))
      << "a message with neither text nor reasoning is no step";

  const AgentProcessStep& thinking = steps.at(0);
  EXPECT_EQ(thinking.title, "模型公开思考");
  EXPECT_EQ(thinking.summary, "先看看目录");
  EXPECT_EQ(thinking.content, "先看看目录");
  EXPECT_EQ(thinking.contentLabel, "完整公开内容");
  EXPECT_TRUE(thinking.open) << "streaming in the active turn";
  EXPECT_EQ(thinking.icon, AgentProcessStep::Icon::thinking);
  EXPECT_EQ(steps.at(4).title, "进度说明");
  EXPECT_FALSE(steps.at(4).open);
  EXPECT_EQ(steps.at(5).title, "模型公开思考");
  EXPECT_EQ(steps.at(5).summary, "done");
  EXPECT_EQ(steps.at(5).content, "why\n\ndone");

  const AgentProcessStep& command = steps.at(2);
  EXPECT_EQ(command.title, "运行命令 · 进行中");
  EXPECT_EQ(command.summary, "make -j2") << "the command goes before the path";
  EXPECT_EQ(command.content, "{\n  \"command\": \"make -j2\",\n  \"path\": \"src\"\n}\n\nbuilding…\nexit 0");
  EXPECT_EQ(command.contentLabel, "参数与完整结果");
  EXPECT_TRUE(command.open);
  EXPECT_EQ(command.icon, AgentProcessStep::Icon::terminal);
  EXPECT_EQ(steps.at(1).summary, "已完成") << "no argument to show: the state label";
  EXPECT_EQ(steps.at(1).content, "{\n  \"pid\": 7\n}\n\n\n");
  EXPECT_EQ(steps.at(1).icon, AgentProcessStep::Icon::done);
  EXPECT_FALSE(steps.at(1).open);
  EXPECT_EQ(steps.at(3).summary, "42");
  EXPECT_TRUE(steps.at(3).open) << "pending in the active turn";
  EXPECT_EQ(steps.at(6).summary, "报告") << "a null command is not present";

  turn.active = false;
  for (const AgentProcessStep& step : agentProcessSteps(turn)) EXPECT_FALSE(step.open) << step.key.toStdString();
}

class TurnPanel : public ViewsTest {};

TEST_F(TurnPanel, OpensWithItsTurnAndKeepsTheUsersChoiceInBetween) {
  AgentTurnInput turn;
  turn.active = true;
  turn.state = "running";
  auto* panel = new AgentTurnProcess(turn);
  showHost(panel);
  EXPECT_TRUE(panel->isOpen());
  EXPECT_TRUE(panel->waitingLine()->isVisibleTo(panel));
  EXPECT_EQ(panel->waitingLine()->text(), "等待模型返回公开内容");
  EXPECT_EQ(panel->header()->accessibleName(), "正在思考 · 0 个步骤");

  // The user closes the running panel; new records do not open it again.
  panel->header()->click();
  EXPECT_FALSE(panel->isOpen());
  turn.messages = {message("m1", 1, "", "想一想", true)};
  panel->setTurn(turn);
  EXPECT_FALSE(panel->isOpen());
  EXPECT_FALSE(panel->waitingLine()->isVisibleTo(panel));

  // The turn ends: closed; the user opens it and it stays open across redraws.
  turn.active = false;
  turn.state = "answered";
  panel->setTurn(turn);
  EXPECT_FALSE(panel->isOpen());
  panel->header()->click();
  EXPECT_TRUE(panel->isOpen());
  panel->setTurn(turn);
  EXPECT_TRUE(panel->isOpen());
  // It becomes active again (a resumed task): it opens by itself even after the user closed it.
  panel->setOpen(false);
  turn.active = true;
  turn.state = "running";
  panel->setTurn(turn);
  EXPECT_TRUE(panel->isOpen());
}

TEST_F(TurnPanel, StepRowsAreUpdatedInPlaceAndKeepTheirOwnOpenState) {
  AgentTurnInput turn;
  turn.active = true;
  turn.state = "running";
  turn.activities = {call("c1", "execute", 2, "running", QJsonObject{{"command", "ls"}})};
  turn.messages = {message("m1", 1, "看一下", "", false)};
  auto* panel = new AgentTurnProcess(turn);
  showHost(panel);
  ASSERT_EQ(panel->entries().size(), 2);
  AgentProcessEntry* note = panel->entry("message:m1");
  AgentProcessEntry* run = panel->entry("call:c1");
  ASSERT_TRUE(note && run);
  EXPECT_FALSE(note->isOpen());
  EXPECT_TRUE(run->isOpen());

  // The user opens the note and closes the running call.
  note->header()->click();
  run->header()->click();
  turn.activities[0].output = "a\nb\n";
  turn.activities.append(call("c0", "workspace_list", 0, "completed"));
  panel->setTurn(turn);
  EXPECT_EQ(panel->entry("message:m1"), note) << "same row, updated in place";
  EXPECT_EQ(panel->entry("call:c1"), run);
  EXPECT_TRUE(note->isOpen());
  EXPECT_FALSE(run->isOpen());
  ASSERT_EQ(panel->entries().size(), 3);
  EXPECT_EQ(panel->entries().first()->step().key, "call:c0") << "a new row goes where its sequence puts it";

  // The call completes: its open flag flips, so the row follows it (closed); a call that starts
  // running later opens by itself.
  run->setOpen(true);
  turn.activities[0].state = "completed";
  turn.activities.append(call("c2", "execute", 3, "running"));
  panel->setTurn(turn);
  EXPECT_FALSE(run->isOpen());
  EXPECT_TRUE(panel->entry("call:c2")->isOpen());
  EXPECT_TRUE(note->isOpen()) << "no flag of the note flipped";

  // A record that is gone takes its row with it.
  turn.activities.removeLast();
  panel->setTurn(turn);
  EXPECT_EQ(panel->entry("call:c2"), nullptr);
  EXPECT_EQ(panel->headerText(), "浏览文件 · 已完成 · 2 个步骤") << "the last call in list order";
}

// The model decides how many calls a turn makes: an open panel has rows for the steps in view alone, a folded one
// none, and a change of one call makes no row of the others again, whatever the number of calls.
TEST_F(TurnPanel, ATurnOfAnyLengthHasRowsForTheStepsInViewAlone) {
  for (const int calls : {20, 2000}) {
    SCOPED_TRACE(calls);
    AgentTurnInput turn;
    turn.active = true;
    turn.state = "running";
    for (int i = 0; i < calls; ++i)
      turn.activities << call(QString("c%1").arg(i), "workspace_read", i, "completed",
                              QJsonObject{{"path", QString("src/f%1.cpp").arg(i)}});
    auto* panel = new AgentTurnProcess(turn);
    showHost(panel);
    const auto rows = [&] { return panel->findChildren<AgentProcessEntry*>(); };
    ASSERT_TRUE(panel->isOpen());
    EXPECT_GT(rows().size(), 0);
    EXPECT_LE(rows().size(), 40);
    EXPECT_LE(panel->sizeHint().height(), AgentTurnProcess::kStepsMax + 80) << "the steps scroll inside the panel";
    ASSERT_NE(panel->entry("call:c0"), nullptr);
    EXPECT_EQ(panel->entry("call:c0")->step().title, "读取文件 · 已完成");

    // The first call changes, and another comes: the rows made stay, the changed one shows its new state.
    const QList<AgentProcessEntry*> before = rows();
    turn.activities[0].state = "failed";
    turn.activities << call("late", "execute", calls, "running");
    panel->setTurn(turn);
    settle();
    int made = 0;
    for (AgentProcessEntry* row : rows()) made += !before.contains(row);
    EXPECT_LE(made, 2);
    EXPECT_EQ(panel->entry("call:c0")->step().title, "读取文件 · 未完成");

    // Folded, the panel has no step rows at all; opened again, the rows in view come back.
    panel->setOpen(false);
    settle();
    EXPECT_EQ(rows().size(), 0);
    panel->setOpen(true);
    settle();
    EXPECT_GT(rows().size(), 0);
    EXPECT_LE(rows().size(), 40);
    host.reset();
    settle();
  }
}

TEST_F(TurnPanel, StepRowShowsASqueezedSummaryAndItsFullContentOnDemand) {
  AgentProcessStep step;
  step.key = "call:x";
  step.title = "运行命令 · 进行中";
  step.summary = QString("line one\n\n   line\ttwo  ") + QString(400, 'x');
  step.content = QString(200, '\n') + "end";
  step.contentLabel = "参数与完整结果";
  step.open = true;
  auto* entry = new AgentProcessEntry(step);
  auto* box = new QWidget();
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(entry);
  layout->addStretch();
  showHost(box, false, "zh", {600, 860});
  EXPECT_TRUE(entry->summaryLabel()->text().startsWith("line one line two xxx")) << "white space collapsed";
  EXPECT_LE(entry->summaryLabel()->height(), 3 * entry->summaryLabel()->fontMetrics().lineSpacing() + 2);
  EXPECT_EQ(entry->contentView(), nullptr) << "the full content is not laid out before it is asked for";
  entry->contentToggle()->click();
  settle();
  ASSERT_NE(entry->contentView(), nullptr);
  EXPECT_EQ(entry->contentView()->toPlainText(), step.content);
  EXPECT_LE(entry->contentView()->height(), AgentProcessEntry::kContentMax);
  EXPECT_TRUE(entry->contentView()->isReadOnly());
  // One line of hundreds of thousands of characters (a write's arguments as JSON) is all there, in lines a
  // layout takes in its stride: laid out as one line, it held the window for seconds.
  const QString single = step.content;
  step.content = QString("0123456789abcdef").repeated(27600);
  entry->setStep(step);
  settle();
  EXPECT_EQ(entry->contentView()->toPlainText().remove('\n'), step.content);
  EXPECT_GT(entry->contentView()->document()->blockCount(), 400);
  EXPECT_LE(entry->contentView()->height(), AgentProcessEntry::kContentMax);
  step.content = single;
  entry->setStep(step);
  EXPECT_EQ(entry->header()->accessibleName(), "运行命令 · 进行中");
  // Text from the host is never markup.
  step.title = "<b>bold</b>";
  entry->setStep(step);
  EXPECT_EQ(entry->header()->text(), "<b>bold</b>");
  // Nor is its tooltip: an image the model names there would be loaded from disk.
  step.title = "<img src=\"file:///etc/passwd\"> <b>bold</b>";
  entry->setStep(step);
  EXPECT_EQ(shownToolTip(entry->header()), step.title);
  EXPECT_EQ(entry->header()->accessibleName(), step.title);
  expectNamedIconButtons(host.get());
}

}  // namespace
}  // namespace veko::test
