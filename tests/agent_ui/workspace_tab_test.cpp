// The Agent tab against the real controller and agent host, with a scripted model on loopback.

#include "tests/agent_ui/workspace_fixture.h"
#include "tests/support/accessibility.h"

#include <QMenu>
#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_errors.h"
#include "app/ui/agent/agent_run_records.h"
#include "app/ui/agent/agent_transcript.h"
#include "app/ui/agent/agent_turn_views.h"

#include <signal.h>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocument>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// Running, not merely waiting to be reaped.
bool processAlive(qint64 pid) {
  QFile stat(QString("/proc/%1/stat").arg(pid));
  // A pid of zero or less is refused before the file is opened. For a process that has been
  // reaped, the directory under /proc is gone, so the open fails and it counts as ended.
  if (pid <= 0 || !stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  // The command name stands in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. The state letter sits two characters further on: in "812 (agent) S 1" the last
  // ')' is at 10 and the "S" at 12. "Z" is a zombie, a process that has ended but that its parent
  // has not waited for yet.
  const int close = text.lastIndexOf(')');
  return close > 0 && text.mid(close + 2, 1) != "Z";
}

// Replaces what the file held before and hands the path back, so that a call can stand inside a
// list of files to pick. The folder must exist already, since QFile makes none. The file closes as
// the function returns, so the bytes are out of its buffer before a test uses the path.
QString writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  file.write(bytes);
  return path;
}

// The shown texts under `root` (labels, button texts, placeholders, tooltips, accessible names) that
// hold Chinese characters.
QStringList chineseTexts(QWidget* root) {
  // Static, so the pattern is compiled once and not at every call.
  static const QRegularExpression han(QStringLiteral("\\p{Han}"));
  QStringList found;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // A widget under a hidden parent is not visible either, so pages that are built but not shown
    // are left out. The window has to be shown before this is called, or the list is empty for
    // want of anything to check.
    if (!w->isVisible()) continue;
    QStringList texts = {w->toolTip(), w->accessibleName(), w->accessibleDescription()};
    if (auto* label = qobject_cast<QLabel*>(w)) texts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) texts << button->text();
    if (auto* edit = qobject_cast<QPlainTextEdit*>(w)) texts << edit->placeholderText();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) texts << edit->placeholderText();
    // One widget can add several lines, one for each of its texts that matches. The class and
    // object name in front tell which widget to look for when a test prints the list.
    for (const QString& text : texts) {
      if (han.match(text).hasMatch())
        found << QString::fromLatin1(w->metaObject()->className()) + "#" + w->objectName() + ": " + text;
    }
  }
  return found;
}

}  // namespace

// In English the setup and the connected tab read in English, and every shown control has a name that a
// screen reader can say.
TEST_F(WorkspaceTest, SetupAndTheConnectedTabReadInEnglishWithEveryControlNamed) {
  addProvider(provider());
  open(false, "en");
  grab("setup-light-en");
  EXPECT_TRUE(chineseTexts(host.get()).isEmpty()) << chineseTexts(host.get()).join('\n').toStdString();
  EXPECT_TRUE(unnamedControls(host.get()).isEmpty()) << unnamedControls(host.get()).join('\n').toStdString();
  // A failed ASSERT inside a helper returns from the helper alone. This wrapper ends the test as
  // well, so the checks below do not run on a tab that is not connected.
  ASSERT_NO_FATAL_FAILURE(connectTab());
  grab("connected-light-en");
  EXPECT_TRUE(chineseTexts(host.get()).isEmpty()) << chineseTexts(host.get()).join('\n').toStdString();
  EXPECT_TRUE(unnamedControls(host.get()).isEmpty()) << unnamedControls(host.get()).join('\n').toStdString();
}

// The provider list changes twice while the setup page is open: one is added, then removed. The
// box and the button are looked up again after a frame each time, so the test does not depend on
// the page keeping the same widgets.
TEST_F(WorkspaceTest, SetupWithoutProviderCannotConnectAndOnlyManagesModels) {
  open();
  ASSERT_TRUE(find<QWidget>("agent-setup"));
  auto* connect = find<QPushButton>("agent-setup-connect");
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_EQ(connect->text(), "同意并连接");
  EXPECT_EQ(qobject_cast<QComboBox*>(find<QWidget>("agent-setup-provider"))->count(), 0);
  click("agent-setup-manage");
  EXPECT_EQ(providerPages, 1);
  grab("setup-light-zh");

  // A provider appears; choosing it enables the connect; removing it disables it again.
  addProvider(provider());
  frame();
  auto* box = qobject_cast<QComboBox*>(find<QWidget>("agent-setup-provider"));
  ASSERT_EQ(box->count(), 1);
  // As a person reads it: the marks that set the names apart are not seen.
  EXPECT_EQ(QString(box->itemText(0)).remove(QChar(0x2068)).remove(QChar(0x2069)), "Test AI · test-model");
  // Even a single provider is not chosen in advance. The index stays at -1 until a person picks
  // one, and the connect button depends on that choice.
  EXPECT_EQ(box->currentIndex(), -1);
  // QComboBox emits activated for a choice made by a person, not for setCurrentIndex() called from
  // code. Emitting it by hand therefore takes the path of a real choice.
  emit box->activated(0);
  frame();
  EXPECT_TRUE(find<QPushButton>("agent-setup-connect")->isEnabled());
  await(session->aiProviders()->remove("p1"));
  frame();
  EXPECT_FALSE(find<QPushButton>("agent-setup-connect")->isEnabled());
  EXPECT_EQ(tab->setupFormat(), "auto");
}

TEST_F(WorkspaceTest, AFailedConnectStaysOnSetupWithTheBanner) {
  // Nothing creates this folder, so the connect has no runtime to start. It is set before open(),
  // ahead of the tab and its controller.
  runtime = root.path() + "/no-runtime";
  addProvider(provider());
  open(true, "en");
  auto* box = qobject_cast<QComboBox*>(find<QWidget>("agent-setup-provider"));
  emit box->activated(0);
  frame();
  click("agent-setup-connect");
  // connecting() is also false before an attempt begins, so it cannot show by itself that one has
  // ended. The error code is what tells a failed attempt from one that has not started.
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->connecting() && tab->controller()->errorCode(); }, 10000));
  frame();
  EXPECT_FALSE(tab->controller()->connected());
  ASSERT_TRUE(find<QWidget>("agent-error-banner"));
  const QString code = *tab->controller()->errorCode();
  const auto detail = tab->controller()->errorDetail();
  // The banner speaks the tab's language: the English row of the error's text.
  auto* errorText = find<QLabel>("agent-error-text");
  // A detail that is present and not empty wins over the table. Otherwise the text is the table's
  // message for the code, translated for the label that shows it.
  EXPECT_EQ(errorText->text(), detail && !detail->isEmpty() ? *detail : veko::tr(errorText, agentError(code)));
  EXPECT_TRUE(find<QWidget>("agent-setup"));
  grab("setup-failed-dark-en");
  click("agent-error-close");
  frame();
  EXPECT_FALSE(find<QWidget>("agent-error-banner"));
}

// One turn goes through the whole path: files are picked, the model asks for a tool, the host runs
// it, and a second reply closes the turn. The checks then follow that turn through the requests
// sent, the transcript entries, the details panel and the run records.
TEST_F(WorkspaceTest, APromptWithTwoAttachmentsStreamsStepsAndTheAnswer) {
  addProvider(provider());
  open();
  connectTab();
  EXPECT_TRUE(find<QWidget>("agent-empty"));
  grab("empty-light-zh");
  // A suggestion fills the input and sends nothing.
  click("agent-suggestion-1");
  EXPECT_EQ(tab->input()->toPlainText(), "整理文件，生成一份 Word 报告和 Excel 表格");
  EXPECT_TRUE(model.requests().isEmpty());
  tab->input()->clear();

  const QString a = writeFile(documents() + "/notes.md", "# notes\nalpha\n");
  const QString b = writeFile(documents() + "/data.csv", "x,y\n1,2\n");
  addFiles({a, b});
  EXPECT_EQ(dialogs->lastTypes.label, "文档与代码");
  EXPECT_TRUE(dialogs->lastTypes.extensions.contains("pdf"));
  ASSERT_EQ(tab->attachments().size(), 2);
  EXPECT_EQ(tab->composer()->chips().size(), 2);
  // The same file again, its path differing only in case, adds nothing.
  writeFile(documents() + "/NOTES.md", "# other\n");
  // The two files hold different bytes, so the match rests on the path and not on the contents.
  addFiles({QString(a).replace("notes.md", "NOTES.md")});
  EXPECT_EQ(tab->attachments().size(), 2);
  // More than eight in all attaches nothing of the pick and says why.
  QStringList many;
  for (int i = 0; i < 7; ++i) many << writeFile(documents() + QString("/m%1.txt").arg(i), "m");
  addFiles(many);
  // Two attached and seven picked make nine, one over the limit. The pick is refused as a whole;
  // the six that would still fit are not taken.
  EXPECT_EQ(tab->attachments().size(), 2);
  EXPECT_EQ(ui::SnackBarHost::of(tab)->currentText(), "每轮最多添加 8 个附件。")
      << ui::SnackBarHost::of(tab)->queued() << " " << (ui::SnackBarHost::of(tab) == ui::SnackBarHost::of(host.get()))
      << " " << tab->attachments().size();

  // Replies are used in the order they are scripted: the first request gets the tool call, and the
  // one that follows the tool's result gets the answer. The id "call_1" returns below in the
  // object name of the step's row.
  model.script(Reply()
                   .reasoning("先看看工作区里有什么。")
                   .toolCall("call_1", "workspace_list", "{\"path\":\".\"}")
                   .usage(100, 20));
  model.script(Reply().text("## 结果\n\n两个文件都读过了。![图](http://127.0.0.1:9/x.png)").usage(150, 30));
  // Spaces alone count as no text, so the turn goes out with the prompt kept for attachments
  // without a message.
  tab->input()->setPlainText("  ");
  sendNow();
  ASSERT_TRUE(waitUntil(
      [&] { return tab->controller()->selected() && tab->controller()->selected()->state == "answered"; }, 30000))
      << tab->controller()->errorCode().value_or("").toStdString();
  frame();
  frame();

  // Attachments alone send the summarising prompt, and they left the composer.
  EXPECT_TRUE(tab->attachments().isEmpty());
  // A turn with one tool call takes two requests, one that brings the call and one that brings the
  // answer. The first of them carries the prompt that is checked next.
  ASSERT_GE(model.requests().size(), 2);
  EXPECT_TRUE(QString::fromUtf8(model.requests()[0].body).contains(AgentWorkspace::kAttachmentsPrompt));

  const auto entries = agentTranscriptEntries(*tab->controller(), *tab->controller()->selected());
  // The prompt, the panel with the turn's steps, and the answer. Their keys lead to the row
  // widgets below, as rowWidget() takes an entry's key and not its index.
  ASSERT_EQ(entries.size(), 3);
  EXPECT_EQ(entries[0].message.role, "user");
  EXPECT_EQ(entries[1].kind, AgentTranscriptEntry::Kind::process);
  EXPECT_EQ(entries[2].message.role, "assistant");
  auto* answer = qobject_cast<AgentChatMessage*>(tab->transcript()->rowWidget(entries[2].key));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->answer());
  EXPECT_TRUE(answer->answer()->toPlainText().contains("两个文件都读过了"));
  EXPECT_TRUE(answer->answer()->toPlainText().contains("[远程图片未自动加载]"));
  // The placeholder text alone would not prove that nothing was loaded. This count shows that the
  // document did not even ask for the image.
  EXPECT_EQ(answer->answer()->resourceRequests(), 0);
  auto* user = qobject_cast<AgentChatMessage*>(tab->transcript()->rowWidget(entries[0].key));
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->promptText()->text().contains("notes.md"));
  auto* process = qobject_cast<AgentTurnProcess*>(tab->transcript()->rowWidget(entries[1].key));
  ASSERT_TRUE(process);
  // The header counts one step for the turn's single tool call, and the panel is folded once the
  // turn is over.
  EXPECT_EQ(process->headerText(), "模型已结束 · 1 个步骤");
  EXPECT_FALSE(process->isOpen());
  EXPECT_TRUE(process->entries().isEmpty()) << "a folded panel makes no step rows";
  process->setOpen(true);
  settle();
  // Two rows for one counted step: besides the tool call, the turn has the reasoning that came
  // before it.
  EXPECT_EQ(process->entries().size(), 2);
  process->setOpen(false);

  // The steps-and-files panel: the step, and the usage the provider reported.
  click("agent-details-toggle");
  frame();
  EXPECT_TRUE(find<QWidget>("agent-step-call_1"));
  // The sum over both requests of the turn: 100 and 150 input tokens.
  EXPECT_TRUE(shows("输入：250 token")) << labelTexts().join("|").toStdString();
  // The scripted replies report tokens but no price, so the cost is shown as unknown and not as
  // zero.
  EXPECT_TRUE(shows("费用：未知"));
  grab("task-light-zh");
  // Only the model was asked anything: the image in the answer was never fetched.
  for (const auto& request : model.requests()) EXPECT_TRUE(request.path.endsWith("/chat/completions"));

  // The run records of the conversation open from the header, over the host's diagnostics.
  click("agent-run-records");
  ASSERT_TRUE(waitUntil([&] { return host->findChild<AgentRunRecords*>() != nullptr; }, 10000))
      << tab->controller()->errorCode().value_or("").toStdString();
  grab("run-records");
}

// Two turns in one conversation, each with a write that waits for a person. The first is allowed
// and the second rejected, and the files on disk decide whether the answer was obeyed.
TEST_F(WorkspaceTest, AskingEveryActionShowsTheCardAllowSavesAndRejectRefuses) {
  addProvider(provider());
  open(true);
  connectTab();
  QMenu* add = tab->composer()->openMenu(AgentComposer::Menu::add);
  ASSERT_TRUE(add);
  for (QAction* action : add->actions()) {
    // Actions are matched by their data and not by their text, so the lookup does not depend on
    // the language of the menu.
    if (action->data().toString() == "approval") action->trigger();
  }
  add->close();
  frame();
  // This has to hold before anything is sent. Under another style the write might run without a
  // card, and the wait below would only time out.
  ASSERT_EQ(tab->controller()->approvalStyle(), AgentApprovalStyle::everyAction);

  model.script(Reply().toolCall("w1", "workspace_write", "{\"path\":\"note.txt\",\"content\":\"hello agent\"}"));
  model.script(Reply().text("已保存。"));
  tab->input()->setPlainText("写一个文件");
  sendNow();
  ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("agent-review-allow") != nullptr; }, 30000));
  frame();
  EXPECT_TRUE(shows("请求：保存文件"));
  EXPECT_TRUE(find<QLabel>("agent-busy-text")->text() == "等待你的操作确认");
  // The preview is waited for on its own, since it may appear later than the buttons of the card.
  EXPECT_TRUE(waitUntil([&] { return find<QLabel>("agent-review-preview") != nullptr; }, 10000));
  grab("review-dark-zh");
  click("agent-review-allow");
  // Not being busy is not enough while the conversation still stands as queued, so the wait asks
  // for both before the file is read.
  ASSERT_TRUE(
      waitUntil([&] { return !tab->controller()->busy() && tab->controller()->selected()->state != "queued"; }, 30000));
  frame();
  const QString workspace = tab->controller()->workspacePath().value_or("");
  // Read from the disk at the controller's workspace path, so the check does not rely on what the
  // tab says was saved.
  QFile saved(workspace + "/note.txt");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly)) << workspace.toStdString();
  EXPECT_EQ(saved.readAll(), "hello agent");
  click("agent-details-toggle");
  frame();
  EXPECT_TRUE(shows("已保存到工作文件夹"));
  EXPECT_TRUE(shows("新建文件 · 已保存"));

  model.script(Reply().toolCall("w2", "workspace_write", "{\"path\":\"other.txt\",\"content\":\"no\"}"));
  model.script(Reply().text("好的，不写了。"));
  tab->input()->setPlainText("再写一个");
  sendNow();
  ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("agent-review-reject") != nullptr; }, 30000));
  click("agent-review-reject");
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
  // The workspace path is the one taken in the first turn, as both writes belong to the same
  // conversation.
  EXPECT_FALSE(QFile::exists(workspace + "/other.txt"));
}

TEST_F(WorkspaceTest, LimitsPermissionConsentAndTheNarrowDrawer) {
  addProvider(provider());
  open();
  connectTab();

  // Limits: invalid input keeps the dialog open and changes nothing.
  click("agent-limits");
  auto* steps = find<QLineEdit>("agent-limit-0");
  auto* minutes = find<QLineEdit>("agent-limit-1");
  auto* tokens = find<QLineEdit>("agent-limit-2");
  ASSERT_TRUE(steps && minutes && tokens);
  // A limit that is not set shows as "0", the same value the controller holds for it.
  EXPECT_EQ(minutes->text(), "0");
  steps->setText("10");
  // Only the minutes are wrong here, while the steps field holds a valid 10. That stepLimit stays
  // 0 shows the dialog saves all of its fields or none. The last value is a proper number but too
  // large: the most that fits is 35791 minutes, since the time in milliseconds must fit an int.
  for (const QString& bad : {QString(""), QString("-1"), QString("x"), QString("99999999")}) {
    minutes->setText(bad);
    click("agent-limits-save");
    EXPECT_TRUE(find<QLineEdit>("agent-limit-1")) << bad.toStdString();
    EXPECT_EQ(tab->controller()->stepLimit, 0);
    EXPECT_EQ(tab->controller()->minuteLimit, 0);
  }
  minutes->setText("5");
  click("agent-limits-save");
  // The field can no longer be found, so a valid save closes the dialog. The three limits then
  // arrive together, with the untouched tokens still at 0.
  EXPECT_FALSE(find<QLineEdit>("agent-limit-1"));
  EXPECT_EQ(tab->controller()->stepLimit, 10);
  EXPECT_EQ(tab->controller()->minuteLimit, 5);
  EXPECT_EQ(tab->controller()->tokenLimit, 0);

  // Full access asks first; cancelling changes nothing.
  auto chooseFullAccess = [&] {
    QMenu* menu = tab->composer()->openMenu(AgentComposer::Menu::permission);
    ASSERT_TRUE(menu);
    for (QAction* action : menu->actions()) {
      if (action->data().toString() == agentPermissionWire(AgentPermissionMode::fullAccess)) action->trigger();
    }
    menu->close();
    // Gives the consent dialog time to open, so that callers can look for its buttons straight
    // away.
    settle();
  };
  chooseFullAccess();
  ASSERT_TRUE(buttonWithText("我同意，开启完全权限"));
  grab("full-access-consent");
  buttonWithText("取消")->click();
  settle();
  frame();
  // The mode is still the one the tab connected with, although the menu action was triggered. The
  // change waits for consent.
  EXPECT_EQ(tab->controller()->permissionMode(), AgentPermissionMode::workspaceWrite);
  chooseFullAccess();
  buttonWithText("我同意，开启完全权限")->click();
  // The mode is waited for because it need not change within the click itself.
  ASSERT_TRUE(waitUntil([&] { return tab->controller()->permissionMode() == AgentPermissionMode::fullAccess; }, 10000));

  // Narrow: the history is a drawer over a barrier whose tap closes it.
  host->resize(900, 760);
  frame();
  // The layout turns narrow somewhere between the two widths used here: 900 is narrow and 1050 is
  // wide.
  EXPECT_FALSE(tab->wide());
  click("agent-history-toggle");
  frame();
  EXPECT_TRUE(find<QWidget>("agent-drawer"));
  EXPECT_EQ(find<QAbstractButton>("agent-history-toggle")->toolTip(), "隐藏任务历史");
  grab("drawer-narrow");
  click("agent-drawer-barrier");
  frame();
  EXPECT_FALSE(tab->sidebarOpen());
  EXPECT_FALSE(find<QWidget>("agent-drawer"));
  EXPECT_EQ(find<QAbstractButton>("agent-history-toggle")->toolTip(), "显示任务历史");
  // The details panel takes the main column's place.
  click("agent-details-toggle");
  frame();
  EXPECT_FALSE(find<QWidget>("agent-composer"));
  EXPECT_TRUE(find<QWidget>("agent-details"));
  host->resize(1050, 760);
  frame();
  EXPECT_TRUE(tab->wide());
  // The details panel was not closed in between. Widening the window is enough to bring the
  // composer back.
  EXPECT_TRUE(find<QWidget>("agent-composer"));
}

TEST_F(WorkspaceTest, AFailedSendPutsTheTextAndAttachmentsBack) {
  addProvider(provider());
  open();
  connectTab();
  const QString a = writeFile(documents() + "/a.txt", "a");
  addFiles({a});
  ASSERT_EQ(tab->attachments().size(), 1);
  // The host goes away under the tab: nothing can start.
  const qint64 pid = tab->controller()->transport()->processId();
  ::kill(pid_t(pid), SIGKILL);
  // Wait until the controller has noticed the loss. Sending earlier would test a connection that
  // still looks alive, not one that is known to be gone.
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->connected(); }, 10000));
  tab->input()->setPlainText("请总结");
  // send() reports failure through its result. The checks below show that the input, the
  // attachments and the sending flag are then as they were before the call.
  const bool sent = await(tab->send(), 10000);
  EXPECT_FALSE(sent);
  EXPECT_EQ(tab->input()->toPlainText(), "请总结");
  EXPECT_EQ(tab->attachments().size(), 1);
  EXPECT_FALSE(tab->sending());
}

TEST_F(WorkspaceTest, ClosingTheTabEndsTheAgentHost) {
  addProvider(provider());
  open();
  connectTab();
  // Taken while the tab exists, because the controller that knows the pid goes away with it. After
  // the home page is replaced, only the number is used.
  const qint64 pid = tab->controller()->transport()->processId();
  ASSERT_TRUE(processAlive(pid));
  // Another account gets another shell: the old tab goes, and its host with it.
  nav->setHome(new QWidget());
  settle();
  // The process ends in its own time after the tab is gone, so this is polled. A zombie already
  // counts as ended, which keeps the test from depending on when it is reaped.
  EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 10000));
}

TEST_F(WorkspaceTest, AStepLimitStopsTheTaskAndTheTaskCanBeResumed) {
  ASSERT_NO_FATAL_FAILURE(runIntoTheStepLimit());
  EXPECT_EQ(find<QLabel>("agent-error-text")->text(), "已达到这项任务的工具步骤上限，任务已停止。");
  auto* resume = find<QPushButton>("agent-resume");
  ASSERT_TRUE(resume) << tab->controller()->selected()->state.toStdString();
  EXPECT_EQ(resume->text(), "继续未完成任务");
  grab("step-limit");

  // Lifted before the resume, or the continued task could stop at the same limit again. The reply
  // is scripted before the click as well, since the click is what starts the request.
  tab->controller()->stepLimit = 0;
  model.script(Reply().text("继续完成了。"));
  resume->click();
  ASSERT_TRUE(waitUntil([&] { return tab->controller()->selected()->state == "answered"; }, 30000))
      << tab->controller()->selected()->state.toStdString();
  frame();
  // The offer to resume belongs to the stopped state and goes once the conversation is answered.
  EXPECT_FALSE(find<QPushButton>("agent-resume"));
}

TEST_F(WorkspaceTest, ANewTabStartsFreshAndTheHostsHistoryReturnsAfterReconnecting) {
  addProvider(provider());
  open();
  connectTab();
  model.script(Reply().text("第一轮的回答。"));
  tab->input()->setPlainText("记住这一轮");
  sendNow();
  ASSERT_TRUE(waitUntil(
      [&] { return tab->controller()->selected() && tab->controller()->selected()->state == "answered"; }, 30000));
  // A value other than the default, so that the 0 read after the restart proves that the limit is
  // not carried over.
  tab->controller()->stepLimit = 7;
  const qint64 firstHost = tab->controller()->transport()->processId();

  // The application starts again: a new tab for the same account.
  open();
  EXPECT_TRUE(find<QWidget>("agent-setup"));
  EXPECT_FALSE(tab->setupProviderId().has_value());
  EXPECT_EQ(tab->setupFormat(), "auto");
  EXPECT_FALSE(find<QPushButton>("agent-setup-connect")->isEnabled());
  connectTab();
  // A different pid shows that the second tab started a host of its own. What it lists below
  // therefore came from stored history and not from a process still running.
  EXPECT_NE(tab->controller()->transport()->processId(), firstHost);
  EXPECT_EQ(tab->controller()->stepLimit, 0);
  EXPECT_EQ(tab->controller()->permissionMode(), AgentPermissionMode::workspaceWrite);
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->conversations().isEmpty(); }, 10000));
  const auto conversation = tab->controller()->conversations().first();
  // The conversation was started in a folder the new controller has not opened: it asks first.
  auto opening = tab->openHistory(conversation);
  // openHistory() is not awaited yet, because it cannot finish before the dialog is answered.
  // Awaiting it first would block the test until the timeout.
  ASSERT_TRUE(waitUntil([&] { return buttonWithText("打开工作区") != nullptr; }, 10000));
  EXPECT_TRUE(shows(*conversation->workspacePath));
  grab("reopen-workspace");
  buttonWithText("打开工作区")->click();
  await(opening, 20000);
  // The conversation can be selected before its messages have arrived, so the wait is for the
  // answer's text and not just for a selection.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto selected = tab->controller()->selected();
        if (!selected) return false;
        for (const auto& m : selected->messages) {
          if (m.text.contains("第一轮的回答。")) return true;
        }
        return false;
      },
      20000))
      << tab->controller()->errorCode().value_or("").toStdString();
  frame();
  // The prompt and the answer. This turn had neither a tool call nor reasoning, so no panel stands
  // between them.
  EXPECT_EQ(tab->transcript()->count(), 2);
}

TEST_F(WorkspaceTest, StopEndsTheTaskAndAnotherProvidersHostNeedsConsent) {
  addProvider(provider());
  open(false, "en", {1000, 760});
  connectTab();
  model.script(Reply::held());
  tab->input()->setPlainText("a long task");
  sendNow();
  // The request has reached the model and gets no answer, so the task is certainly running when it
  // is stopped. Without this wait the stop could come before there was anything to interrupt.
  ASSERT_TRUE(waitUntil([&] { return model.heldCount() > 0; }, 20000));
  frame();
  EXPECT_TRUE(find<QWidget>("agent-busy-line"));
  grab("running-narrow-en");
  // While busy the send button stops the task.
  tab->composer()->sendButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 20000));
  EXPECT_EQ(tab->controller()->selected()->state, "cancelled");

  // The provider in use with a matching conversation: nothing to do, nothing asked.
  await(tab->chooseModel(provider()), 10000);
  // The tab speaks English here: its consent reads from the English rows.
  const QString agree = veko::translate("en", "同意并切换");
  EXPECT_FALSE(buttonWithText(agree));
  // Another host while a conversation holds messages asks first; cancelling changes nothing.
  AiProvider other = provider("p2");
  other.baseUrl = "http://127.0.0.1:9/v1";
  addProvider(other);
  auto choosing = tab->chooseModel(other);
  // The choice stays pending while the question is open, so the dialog is answered before the
  // result is awaited further down.
  ASSERT_TRUE(waitUntil([&] { return buttonWithText(agree) != nullptr; }, 10000));
  // The sentence is put together from two translated halves with the host between them. Only the
  // host is named, without the port or path of the base URL.
  EXPECT_TRUE(shows(veko::translate("en", "继续任务时，这个会话的历史、已授权读取的文件和工具结果会发送至 ") +
                    "127.0.0.1" + veko::translate("en", "。是否同意？")));
  grab("model-consent");
  // The English table has its own word for cancel.
  QAbstractButton* no = buttonWithText(veko::translate("en", "取消"));
  ASSERT_TRUE(no);
  no->click();
  await(choosing, 10000);
  // Asserted first because the next line reads through it.
  ASSERT_TRUE(tab->controller()->provider());
  EXPECT_EQ(tab->controller()->provider()->id, "p1");
  // Cancelling has to leave no half-made switch behind: no provider waiting to take over, and no
  // switch still marked as in progress.
  EXPECT_FALSE(tab->controller()->pendingProvider());
  EXPECT_FALSE(tab->controller()->switching());
}
