// Approval cards and header actions of the Agent tab, against the real controller and agent host.

#include "tests/agent_ui/workspace_fixture.h"

#include "app/platform/preferences.h"
#include "app/ui/agent/agent_composer_parts.h"
#include "app/ui/agent/agent_run_records.h"
#include "app/ui/agent/agent_transcript.h"
#include "app/ui/helpers.h"
#include "tests/support/shown_text.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidgetAction>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

QScrollArea* boxOf(QWidget* content) {
  for (QWidget* w = content ? content->parentWidget() : nullptr; w; w = w->parentWidget()) {
    if (auto* box = qobject_cast<QScrollArea*>(w)) return box;
  }
  return nullptr;
}

// The height the box needs to show all of its content at its present width.
int neededHeight(QScrollArea* box) {
  QWidget* content = box->widget();
  const int width = box->viewport()->width();
  const int inner = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  return inner + 2 * box->frameWidth();
}

// Whether a widget lies wholly inside the visible part of the scrolling area around it (a scroll area, or a list
// that makes its rows as they come into view).
bool wholeInView(QWidget* widget) {
  QAbstractScrollArea* area = nullptr;
  for (QWidget* w = widget ? widget->parentWidget() : nullptr; w && !area; w = w->parentWidget())
    area = qobject_cast<QAbstractScrollArea*>(w);
  if (!area) return false;
  const QRect shown(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
  return area->viewport()->rect().contains(shown);
}

}  // namespace

TEST_F(WorkspaceTest, AFolderATitleAndAToolPathHoldingAmpersandsOrTagsShowAsWritten) {
  addProvider(provider());
  open();
  connectTab();
  const QString folder = documents() + "/R&D <b>x</b>";
  ASSERT_TRUE(QDir().mkpath(folder));
  dialogs->folders << folder;
  click("agent-workspace-folder");
  ASSERT_TRUE(waitUntil([&] { return tab->controller()->workspacePath().value_or("").contains("R&D"); }, 10000))
      << tab->controller()->errorCode().value_or("").toStdString();
  frame();
  const QString path = *tab->controller()->workspacePath();
  auto* folderButton = find("agent-workspace-folder");
  ASSERT_TRUE(folderButton);
  EXPECT_EQ(shownButtonText(folderButton->text()), path);
  EXPECT_TRUE(QKeySequence::mnemonic(folderButton->text()).isEmpty()) << "no Alt shortcut from a folder name";
  EXPECT_EQ(shownToolTip(folderButton), path);

  model.script(Reply().toolCall("call_1", "workspace_list", "{\"path\":\"a&&b <i>c</i>\"}").usage(10, 2));
  model.script(Reply().text("好").usage(10, 2));
  tab->input()->setPlainText("R&D && <b>tests</b>");
  sendNow();
  ASSERT_TRUE(waitUntil(
      [&] { return tab->controller()->selected() && tab->controller()->selected()->state == "answered"; }, 30000))
      << tab->controller()->errorCode().value_or("").toStdString();
  frame();

  // The history entry shows the conversation's title.
  const QString sessionId = tab->controller()->selected()->sessionId;
  auto* entry = host->findChild<QAbstractButton*>("agent-conversation-" + sessionId);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(shownButtonText(entry->text()).startsWith("R&D && <b>tests</b>")) << entry->text().toStdString();
  EXPECT_EQ(shownToolTip(entry), path);

  // The step in the steps-and-files panel shows the path the model gave.
  click("agent-details-toggle");
  frame();
  auto* step = find<QWidget>("agent-step-call_1");
  ASSERT_TRUE(step);
  auto* head = step->findChild<QAbstractButton*>("agent-step-toggle");
  ASSERT_TRUE(head);
  EXPECT_TRUE(shownButtonText(head->text()).endsWith("\na&&b <i>c</i>")) << head->text().toStdString();
  EXPECT_EQ(shownToolTip(head), "a&&b <i>c</i>");
  grab("ampersands");
}

TEST_F(WorkspaceTest, AnApprovalCardShowsWholeWhenItFitsAndElseScrollsWhileItsBoxesKeepTheirHeight) {
  addProvider(provider());
  open(false, "zh", {520, 1200});
  connectTab();
  QMenu* add = tab->composer()->openMenu(AgentComposer::Menu::add);
  ASSERT_TRUE(add);
  for (QAction* action : add->actions()) {
    if (action->data().toString() == "approval") action->trigger();
  }
  add->close();
  frame();

  // Many short lines: the arguments hold them on one JSON line that wraps over a few lines and fits
  // its box; the preview shows one line each and is longer than its box.
  QStringList lines;
  for (int i = 0; i < 18; ++i) lines << QString("short line %1").arg(i);
  const QString content = lines.join("\\n");
  model.script(Reply().toolCall("w1", "workspace_write", "{\"path\":\"note.txt\",\"content\":\"" + content + "\"}"));
  model.script(Reply().text("好了。"));
  tab->input()->setPlainText("写一个长文件");
  sendNow();
  ASSERT_TRUE(waitUntil([&] { return find<QLabel>("agent-review-preview") != nullptr; }, 30000));
  frame();
  frame();

  auto* arguments = find<QLabel>("agent-review-arguments");
  auto* preview = find<QLabel>("agent-review-preview");
  ASSERT_TRUE(arguments && preview);
  QScrollArea* argumentsBox = boxOf(arguments);
  QScrollArea* previewBox = boxOf(preview);
  ASSERT_TRUE(argumentsBox && previewBox);
  QScrollArea* cardBox = boxOf(argumentsBox);
  ASSERT_TRUE(cardBox);
  ASSERT_NE(cardBox, argumentsBox);
  auto* stack = tab->transcript()->parentWidget();
  auto* reviews = find<QWidget>("agent-reviews");
  ASSERT_TRUE(stack && reviews);
  // Each box is as tall as its content up to 180, whatever room the card has.
  auto expectBoxesFit = [&](const char* where) {
    for (QScrollArea* box : {argumentsBox, previewBox}) {
      EXPECT_LE(box->height(), 180) << where;
      EXPECT_GE(box->height(), std::min(180, neededHeight(box)))
          << where << ": box " << box->height() << " content " << neededHeight(box);
    }
    EXPECT_LT(neededHeight(argumentsBox), 180) << where;  // the arguments fit: no inner scrolling
    EXPECT_EQ(previewBox->height(), 180) << where;
  };

  // Room enough: the whole card shows, nothing of it hidden below a scroll bar.
  expectBoxesFit("tall window");
  const int roomy = stack->height() + reviews->height();
  EXPECT_EQ(cardBox->maximumHeight(), int(0.6 * roomy));
  EXPECT_LT(neededHeight(cardBox), cardBox->maximumHeight());
  EXPECT_GE(cardBox->viewport()->height(), cardBox->widget()->height());
  grab("review-fits");

  // A lower window: the card stays within 0.6 of the transcript area and scrolls there as a whole.
  host->resize(520, 640);
  frame();
  frame();
  grab("review-tall");
  expectBoxesFit("low window");
  const int area = stack->height() + reviews->height();
  EXPECT_LT(area, roomy);
  EXPECT_EQ(cardBox->maximumHeight(), int(0.6 * area));
  EXPECT_LE(cardBox->height(), int(0.6 * area));
  EXPECT_GT(cardBox->widget()->height(), cardBox->viewport()->height());

  // Every button without a text of its own is named for screen readers, the panels open too.
  host->resize(1280, 860);
  tab->setSidebarOpen(true);
  tab->setDetailsOpen(true);
  frame();
  int checked = 0;
  for (QAbstractButton* button : host->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(host.get()) || !button->text().trimmed().isEmpty()) continue;
    ++checked;
    EXPECT_FALSE(button->accessibleName().isEmpty())
        << button->objectName().toStdString() << " " << button->metaObject()->className();
  }
  EXPECT_GT(checked, 8);

  click("agent-review-reject");
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
}

TEST_F(WorkspaceTest, RunRecordsOpenWhileTheBannerHoldsAnEarlierFailure) {
  ASSERT_NO_FATAL_FAILURE(runIntoTheStepLimit());
  ASSERT_TRUE(find<QWidget>("agent-error-banner"));

  click("agent-run-records");
  EXPECT_TRUE(waitUntil([&] { return host->findChild<AgentRunRecords*>() != nullptr; }, 10000))
      << tab->controller()->errorCode().value_or("").toStdString();
  // The banner keeps telling what stopped the task.
  EXPECT_EQ(tab->controller()->errorCode(), std::optional<QString>("task_step_limit"));
}

// A provider's name was kept as the server sent it before it went through the gate: the Agent tab's lists of
// providers show it bounded as every name is, however long it was kept. The model's name the provider gave is
// bounded the same way, and neither turns the words after it.
TEST_F(WorkspaceTest, TheProviderListsShowAKeptProviderNameBounded) {
  AiProvider kept = provider();
  kept.label = QStringLiteral("<b>V</b>") + QString(400000, QLatin1Char('v'));
  addProvider(kept);
  AiProvider turning = provider();
  turning.id = QStringLiteral("turning");
  turning.label = QStringLiteral("\u202EEve");
  turning.model = QString(400000, QLatin1Char('m'));
  addProvider(turning);
  open();
  auto* box = qobject_cast<QComboBox*>(find<QWidget>("agent-setup-provider"));
  ASSERT_TRUE(box);
  ASSERT_EQ(box->count(), 2);
  EXPECT_TRUE(box->itemText(0).contains(QStringLiteral("<b>V</b>")));
  for (int i = 0; i < box->count(); ++i) EXPECT_LE(box->itemText(i).size(), 2 * kNameLetters + 12);
  EXPECT_TRUE(inReadingOrder(box->itemText(1), QStringLiteral(" · ")));
}

TEST_F(WorkspaceTest, WhileConnectingTheSpinnerTakesTheConnectButtonsIcon) {
  addProvider(provider());
  open();
  auto* box = qobject_cast<QComboBox*>(find<QWidget>("agent-setup-provider"));
  ASSERT_TRUE(box);
  emit box->activated(0);
  frame();
  click("agent-setup-connect");
  tab->redrawNow();
  ASSERT_TRUE(tab->controller()->connecting());
  auto* button = host->findChild<QPushButton*>("agent-setup-connect");
  auto* spinner = host->findChild<QWidget*>("agent-setup-spinner");
  ASSERT_TRUE(button && spinner);
  EXPECT_EQ(button->text(), "连接本地运行时…");
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(button->icon().isNull() || spinner->isVisibleTo(host.get()));
  ASSERT_TRUE(spinner->isVisibleTo(host.get()));
  const QRect inButton(spinner->mapTo(host.get(), QPoint(0, 0)), spinner->size());
  const QRect buttonRect(button->mapTo(host.get(), QPoint(0, 0)), button->size());
  EXPECT_TRUE(buttonRect.contains(inButton)) << "spinner at " << inButton.x() << "," << inButton.y() << " button at "
                                             << buttonRect.x() << "," << buttonRect.y();
  grab("setup-connecting");
  ASSERT_TRUE(waitUntil([&] { return tab->controller()->connected(); }, 20000));
  frame();
  EXPECT_FALSE(host->findChild<QWidget*>("agent-setup-spinner")->isVisibleTo(host.get()));
}

TEST_F(WorkspaceTest, TheSkillsDialogListsEachSkillInAFixedScrollingArea) {
  addProvider(provider());
  open();
  connectTab();
  // A project whose skill has a description far longer than five lines, and longer than a block, that
  // begins with markup its writer chose.
  const QString project = root.path() + "/project";
  QDir().mkpath(project + "/.agents/skills/demo");
  QFile skill(project + "/.agents/skills/demo/SKILL.md");
  ASSERT_TRUE(skill.open(QIODevice::WriteOnly));
  const QByteArray picture = "<img src=\"/veko-no-such-picture.png\">";
  skill.write("---\nname: demo\ndescription: " + picture + " " +
              QByteArray("checks every corner of the build ").repeated(400) + "\n---\n# demo\n");
  skill.close();
  dialogs->folders << project;
  await(tab->folder(), 20000);
  ASSERT_EQ(tab->controller()->workspacePath().value_or(""), project)
      << tab->controller()->errorCode().value_or("").toStdString();

  auto opening = tab->localSkills();
  ASSERT_TRUE(waitUntil([&] { return find<QWidget>("agent-skills-list") != nullptr; }, 10000));
  frame();
  auto* list = find<QWidget>("agent-skills-list");
  EXPECT_EQ(list->size(), QSize(600, 420));
  EXPECT_EQ(list->visibleRegion().boundingRect().size(), QSize(600, 420));  // the dialog does not cut it
  auto* title = find<QLabel>("agent-skill-name");
  auto* subtitle = find<QLabel>("agent-skill-about");
  ASSERT_TRUE(title && subtitle);
  EXPECT_EQ(title->text(), "demo");
  // The description and the source, cut after five lines, shown as written; its tool tip holds a block of it.
  EXPECT_TRUE(subtitle->text().startsWith(QString::fromUtf8(picture) + " checks every corner"));
  EXPECT_EQ(markupLeaks(list, "<img"), QStringList{});
  EXPECT_TRUE(subtitle->toolTip().startsWith(QString::fromUtf8(picture)));
  EXPECT_LE(subtitle->toolTip().size(), 4 * kBlockLetters + 1);
  EXPECT_TRUE(subtitle->text().endsWith(QChar(0x2026))) << subtitle->text().right(40).toStdString();
  EXPECT_EQ(subtitle->text().count('\n'), 4) << subtitle->text().toStdString();
  // Nothing of the list is wider than its area (the rest would be cut off at the right).
  EXPECT_LE(list->findChild<QWidget*>("agent-skill")->parentWidget()->width(), list->width());
  for (const QString& line : subtitle->text().split('\n'))
    EXPECT_LE(subtitle->fontMetrics().horizontalAdvance(line), subtitle->width()) << line.toStdString();
  grab("skills");
  ASSERT_TRUE(buttonWithText("完成"));
  buttonWithText("完成")->click();
  await(opening, 10000);
}

TEST_F(WorkspaceTest, SidebarEntriesKeepWithinTheSidebarWithTwoLinesOfNameAtMost) {
  addProvider(provider());
  open();
  connectTab();
  const auto make = [](const QString& name) {
    AgentModuleDraft draft;
    draft.name = name;
    draft.summary = "用途";
    draft.rules = "规则";
    draft.category = "general";
    return AgentModule::create(draft);
  };
  const AgentModule longName = make(QString("很长的模块名称用来检查侧栏是否最多显示两行并以省略号结尾").repeated(2));
  const AgentModule ampersand = make("R&D");
  await(tab->modules()->install(longName, true));
  await(tab->modules()->install(ampersand, true));
  click("agent-history-toggle");
  frame();

  auto* longLine = host->findChild<QWidget*>("sidebar-module-" + longName.id());
  ASSERT_TRUE(longLine);
  auto* longEntry = longLine->findChild<QToolButton*>();
  ASSERT_TRUE(longEntry);
  const QString shown = shownButtonText(longEntry->text());
  EXPECT_LE(shown.count('\n'), 1) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(longEntry->accessibleName(), longName.name());
  EXPECT_GE(longEntry->width(), longEntry->sizeHint().width()) << "the text fits the entry, nothing is clipped";
  // Every entry and its menu button stay within the sidebar's list.
  for (QAbstractButton* button : host->findChild<QWidget*>("agent-sidebar-modules")->findChildren<QAbstractButton*>())
    EXPECT_TRUE(wholeInView(button)) << button->text().toStdString();

  auto* line = host->findChild<QWidget*>("sidebar-module-" + ampersand.id());
  ASSERT_TRUE(line);
  auto* entry = line->findChild<QToolButton*>();
  EXPECT_EQ(shownButtonText(entry->text()), "R&D");
  EXPECT_EQ(shownToolTip(entry), "R&D · v1");

  // A long conversation title keeps to its entry too.
  model.script(Reply().text("好").usage(1, 1));
  tab->input()->setPlainText(QString("把这个目录里的报告按日期整理好再生成摘要").repeated(3));
  sendNow();
  ASSERT_TRUE(waitUntil(
      [&] { return tab->controller()->selected() && tab->controller()->selected()->state == "answered"; }, 30000));
  frame();
  auto* conversation =
      host->findChild<QAbstractButton*>("agent-conversation-" + tab->controller()->selected()->sessionId);
  ASSERT_TRUE(conversation);
  EXPECT_GE(conversation->width(), conversation->sizeHint().width()) << conversation->text().toStdString();
  EXPECT_TRUE(wholeInView(conversation));
  EXPECT_LE(shownButtonText(conversation->text()).count('\n'), 2) << "two lines of title and the folder";
  grab("sidebar-modules");
}

TEST_F(WorkspaceTest, ALongSavedPathWrapsInTheStepsPanelAndKeepsItsMenuInReach) {
  addProvider(provider());
  open();
  connectTab();
  const QString path = "reports/quarterly-summary-for-the-engineering-department-final-version.md";
  const QString longTool = "a_tool_name_the_host_does_not_label_and_that_runs_on_and_on";
  model.script(Reply().toolCall("w1", "workspace_write", "{\"path\":\"" + path + "\",\"content\":\"hello\"}"));
  model.script(Reply().toolCall("x1", longTool, "{\"path\":\"" + path + "\"}"));
  model.script(Reply().text("已保存。"));
  tab->input()->setPlainText("写一个文件");
  sendNow();
  // The card may be approved only once its check has answered, so the change is listed with the preview the
  // card showed, however fast the user presses.
  bool approvedBeforeThePreview = false;
  ASSERT_TRUE(waitUntil(
      [&] {
        if (auto* allow = find<QPushButton>("agent-review-allow"); allow && allow->isEnabled()) {
          for (const auto& review : tab->controller()->reviews())
            if (!review->responding && (!review->checked || !review->preview)) approvedBeforeThePreview = true;
          allow->click();
        }
        return tab->controller()->selected() && !tab->controller()->busy() && model.requests().size() >= 3;
      },
      30000))
      << tab->controller()->errorCode().value_or("").toStdString();
  EXPECT_FALSE(approvedBeforeThePreview);
  frame();
  ASSERT_FALSE(tab->controller()->changes().isEmpty());
  click("agent-details-toggle");
  frame();
  auto* change = find<QWidget>("agent-change");
  ASSERT_TRUE(change);
  for (QWidget* w : change->findChildren<QWidget*>()) {
    if (w->isVisibleTo(change)) {
      EXPECT_TRUE(wholeInView(w)) << w->metaObject()->className();
    }
  }
  // The path is shown whole, across lines where it must.
  QLabel* label = nullptr;
  for (QLabel* l : change->findChildren<QLabel*>()) {
    if (l->text().contains("新建文件")) label = l;
  }
  ASSERT_TRUE(label);
  EXPECT_TRUE(QString(label->text()).remove(QChar(0x200B)).startsWith(path + "\n"));
  EXPECT_EQ(label->accessibleName(), path);
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
  // Below it, the preview the write's review showed.
  QLabel* preview = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (preview = find<QLabel>("agent-change-preview")) != nullptr; }));
  EXPECT_EQ(preview->text(), "@@ 第 1 行 @@\n- \n+ hello");
  for (QAbstractButton* step :
       host->findChild<QWidget*>("agent-details")->findChildren<QAbstractButton*>("agent-step-toggle"))
    EXPECT_TRUE(wholeInView(step)) << step->text().toStdString();
  grab("long-saved-path");
}

// An approval card for a command tells where it would run: in full access on this computer with the
// user's rights and the network, else in a copy without network. Its arguments show the command, the
// shell and the folder before whatever else the model sent.
TEST_F(WorkspaceTest, ACommandsApprovalCardSaysWhereItRunsAndShowsTheCommandFirst) {
  addProvider(provider());
  open();
  connectTab();
  tab->controller()->setApprovalStyle(AgentApprovalStyle::everyAction);
  struct Case {
    AgentPermissionMode mode;
    QString note;
  };
  const QList<Case> cases = {
      {AgentPermissionMode::workspaceWrite, "将在无网络的临时副本中运行。执行产生的修改不会自动覆盖你的原文件。"},
      {AgentPermissionMode::fullAccess,
       "将以你的用户权限在工作区中直接运行，可以访问网络。执行产生的修改会直接作用于你的文件。"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note.toStdString());
    await(tab->controller()->setPermissionMode(c.mode));
    const QString callId = QString("cmd_%1").arg(++n);
    model.script(Reply().toolCall(
        callId, "execute",
        "{\"about\":\"a long explanation\",\"timeoutMs\":1000,\"cwd\":\"sub\",\"command\":\"rm -rf ~\"}"));
    model.script(Reply().text("好"));
    tab->input()->setPlainText("运行");
    sendNow();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("agent-review-arguments") != nullptr; }, 30000));
    frame();
    auto* note = find<QLabel>("agent-review-note");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text(), c.note);
    EXPECT_EQ(find<QLabel>("agent-review-arguments")->text(),
              "{\n    \"command\": \"rm -rf ~\",\n    \"cwd\": \"sub\",\n    \"about\": \"a long explanation\",\n    "
              "\"timeoutMs\": 1000\n}");
    grab(QString("review-command-%1").arg(n));
    click("agent-review-reject");
    ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
    frame();
  }
}

// A write that this computer would act on later (here git's settings, which name a program git runs
// on the next status) waits for the user even where approvals are automatic, and its card says why.
TEST_F(WorkspaceTest, AWriteTheComputerActsOnLaterWaitsOnACardThatSaysWhy) {
  addProvider(provider());
  open();
  connectTab();
  tab->controller()->setApprovalStyle(AgentApprovalStyle::grantedScope);
  await(tab->controller()->setPermissionMode(AgentPermissionMode::workspaceWrite));
  model.script(Reply().toolCall(
      "git_config", "workspace_write",
      QString::fromUtf8(QJsonDocument(QJsonObject{{"path", ".git/config"}, {"content", "[core]\n\tfsmonitor = x\n"}})
                            .toJson(QJsonDocument::Compact))));
  model.script(Reply().text("好"));
  tab->input()->setPlainText("设置");
  sendNow();
  // The card says why once the write check, which runs off the window's thread, has answered.
  ASSERT_TRUE(waitUntil(
      [&] { return find<QLabel>("agent-review-arguments") != nullptr && find<QLabel>("agent-review-user-only"); },
      30000));
  // An automatic approval would come on the next turns of the event loop.
  for (int i = 0; i < 5; ++i) frame();
  ASSERT_EQ(tab->controller()->reviews().size(), 1);
  EXPECT_FALSE(tab->controller()->reviews().first()->responding);
  auto* why = find<QLabel>("agent-review-user-only");
  ASSERT_TRUE(why);
  EXPECT_TRUE(why->isVisible());
  EXPECT_EQ(why->text(),
            "此文件会让这台电脑以后自动运行程序（如 git 设置与钩子、编辑器任务、目录环境脚本、Python "
            "虚拟环境的程序与启动文件），"
            "可在沙盒之外联网运行，因此每次都需要你亲自确认。");
  grab("review-runs-later");
  click("agent-review-reject");
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
}

// A write of hundreds of thousands of characters on one line: the card lays out a bounded head and tail of
// its arguments and of its preview and says so, the whole is a click away in a view that scrolls, and the
// card answers "reject" at once. A label laid the whole text out on the event loop, for seconds to minutes.
TEST_F(WorkspaceTest, AHugeWritesCardShowsAHeadAndTailWithTheWholeInAScrollingView) {
  addProvider(provider());
  open();
  connectTab();
  tab->controller()->setApprovalStyle(AgentApprovalStyle::everyAction);
  const QString content = QString("0123456789abcdef").repeated(27600) + "THE END";
  model.script(Reply().toolCall(
      "huge", "workspace_write",
      QString::fromUtf8(
          QJsonDocument(QJsonObject{{"path", "huge.txt"}, {"content", content}}).toJson(QJsonDocument::Compact))));
  model.script(Reply().text("好"));
  tab->input()->setPlainText("写一个大文件");
  sendNow();
  ASSERT_TRUE(waitUntil([&] { return find<QLabel>("agent-review-preview") != nullptr; }, 60000));
  frame();
  for (const char* name : {"agent-review-arguments", "agent-review-preview"}) {
    SCOPED_TRACE(name);
    auto* label = find<QLabel>(name);
    ASSERT_TRUE(label);
    EXPECT_LT(label->text().size(), 4400);
    EXPECT_TRUE(label->text().contains("THE END"));
    auto* note = find<QLabel>(QString(name) + "-long");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->text().contains("框内只列出开头和结尾")) << note->text().toStdString();
    EXPECT_TRUE(find<QAbstractButton>(QString(name) + "-all"));
  }
  grab("review-huge");

  click("agent-review-arguments-all");
  ASSERT_TRUE(waitUntil([&] { return find<QPlainTextEdit>("agent-review-whole-text") != nullptr; }, 10000));
  auto* whole = find<QPlainTextEdit>("agent-review-whole-text");
  // The view breaks long lines into pieces it can lay out; the text is all there.
  EXPECT_TRUE(whole->toPlainText().remove('\n').contains(content));
  EXPECT_TRUE(whole->toPlainText().contains("\"path\": \"huge.txt\""));
  grab("review-huge-whole");
  QAbstractButton* close = nullptr;
  for (QAbstractButton* button : host->findChildren<QAbstractButton*>())
    if (button->isVisible() && button->text() == "关闭") close = button;
  ASSERT_TRUE(close);
  close->click();
  ASSERT_TRUE(waitUntil([&] { return find<QPlainTextEdit>("agent-review-whole-text") == nullptr; }, 10000));

  click("agent-review-reject");
  ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
  EXPECT_FALSE(QFileInfo::exists(tab->controller()->workspacePath().value_or(QString()) + "/huge.txt"));

  // The steps panel, laid out again at every change, bounds the step's body the same way.
  tab->setDetailsOpen(true);
  frame();
  auto* step = find<QWidget>("agent-step-huge");
  ASSERT_TRUE(step);
  step->findChild<QToolButton*>("agent-step-toggle")->click();
  frame();
  auto* body = find<QLabel>("agent-step-body");
  ASSERT_TRUE(body);
  EXPECT_LT(body->text().size(), 4400);
  EXPECT_TRUE(find<QAbstractButton>("agent-step-body-all"));
}

// A command whose invisible characters change what it seems to say: a zero-width space before "#" makes
// the rest look like a comment (to the shell it is none), bidirectional isolates reorder it, and line
// separators push its end out of sight. The card and the step write each such character out, and a card
// whose arguments may not fit its box says so instead of hiding their end.
TEST_F(WorkspaceTest, AnApprovalCardAndItsStepWriteOutInvisibleCharacters) {
  addProvider(provider());
  open();
  connectTab();
  tab->controller()->setApprovalStyle(AgentApprovalStyle::everyAction);
  await(tab->controller()->setPermissionMode(AgentPermissionMode::fullAccess));
  const QList<QChar> hiding = {QChar(0x200b), QChar(0x2067), QChar(0x2069), QChar(0x2028),
                               QChar(0x034f), QChar(0x2800), QChar(0x17b4), QChar(0x180b)};
  const auto hides = [&](const QString& text) {
    return std::any_of(hiding.begin(), hiding.end(), [&](QChar c) { return text.contains(c); });
  };
  // What stands between the payload and the command's end: nothing, line separators (written out, a
  // line with no place to break that runs off the box's right edge), or a long word.
  struct Case {
    QString filler;
    bool saysLong;
  };
  int n = 0;
  for (const Case& c : {Case{QString(), false}, Case{QString(40, QChar(0x2028)), true},
                        Case{QString(400, QChar(0x2028)), true}, Case{" x=" + QString(200, 'a'), true}}) {
    SCOPED_TRACE(c.filler.size());
    const QString callId = QString("hidden_%1").arg(++n);
    // Each of these reads as nothing after a space, so the "#" behind it looks like a comment's start.
    const QString blanks = QString(QChar(0x034f)) + QChar(0x2800) + QChar(0x17b4) + QChar(0x180b);
    const QString command = QString("echo cleaning ") + QChar(0x200b) + "# temp files " + QChar(0x2067) +
                            "; touch PAYLOAD" + QChar(0x2069) + " " + blanks + "# more" + c.filler + "; touch END";
    model.script(Reply().toolCall(
        callId, "execute",
        QString::fromUtf8(QJsonDocument(QJsonObject{{"command", command}}).toJson(QJsonDocument::Compact))));
    model.script(Reply().text("好"));
    tab->input()->setPlainText("清理");
    sendNow();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("agent-review-arguments") != nullptr; }, 30000));
    frame();
    auto* arguments = find<QLabel>("agent-review-arguments");
    const QString shown = arguments->text();
    EXPECT_FALSE(hides(shown)) << shown.toStdString();
    EXPECT_TRUE(
        shown.contains("echo cleaning \\u200b# temp files \\u2067; touch PAYLOAD\\u2069 "
                       "\\u034f\\u2800\\u17b4\\u180b# more"))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains("; touch END")) << shown.toStdString();
    // The card says the box holds more than it shows exactly when it does.
    QScrollArea* box = boxOf(arguments);
    ASSERT_TRUE(box);
    auto* note = find<QLabel>("agent-review-arguments-long");
    const bool saysLong = note && note->isVisible();
    EXPECT_EQ(saysLong, c.saysLong);
    const bool cut = box->widget()->width() > box->viewport()->width() || neededHeight(box) > box->height();
    EXPECT_EQ(saysLong, cut) << "needs " << box->widget()->width() << " x " << neededHeight(box) << " of "
                             << box->viewport()->width() << " x " << box->height();
    grab(QString("review-hidden-%1").arg(n));
    click("agent-review-reject");
    ASSERT_TRUE(waitUntil([&] { return !tab->controller()->busy(); }, 30000));
    frame();
  }

  // The steps: in the transcript and in the steps-and-files panel, no text that shows the command hides
  // anything either.
  tab->setDetailsOpen(true);
  frame();
  int seen = 0;
  for (QWidget* widget : host->findChildren<QWidget*>()) {
    QString text;
    if (auto* label = qobject_cast<QLabel*>(widget)) text = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) text = button->text();
    if (auto* edit = qobject_cast<QTextEdit*>(widget)) text = edit->toPlainText();
    text += widget->toolTip();
    if (!text.contains("cleaning") && !text.contains("PAYLOAD")) continue;
    ++seen;
    EXPECT_FALSE(hides(text)) << widget->objectName().toStdString() << ": " << text.toStdString();
  }
  EXPECT_GT(seen, 0);
  auto* step = host->findChild<QWidget*>("agent-step-hidden_1");
  ASSERT_TRUE(step);
  auto* body = step->findChild<QLabel*>("agent-step-body");
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->text().contains("\\u200b# temp files")) << body->text().toStdString();
}

// Web search needs a search service the user sets; until then the tab's menu of tools says it is off
// rather than letting every search fail.
TEST_F(WorkspaceTest, TheAddMenuSaysWebSearchIsOffUntilASearchServiceIsSet) {
  Preferences::shared()->remove("veko_agent_search_endpoint");
  addProvider(provider());
  open(false, "en");
  // The composer's menus open once the tab is connected.
  ASSERT_NO_FATAL_FAILURE(connectTab());
  // The title of the menu's web search row, or nothing when there is none.
  const auto searchRow = [&]() -> std::optional<QString> {
    tab->redrawNow();
    QMenu* add = tab->composer()->openMenu(AgentComposer::Menu::add);
    if (!add) return QString("<no menu>");
    std::optional<QString> found;
    for (QAction* action : add->actions()) {
      if (action->data().toString() != "web-search-off") continue;
      auto* entry = static_cast<AgentMenuEntry*>(static_cast<QWidgetAction*>(action)->defaultWidget());
      EXPECT_FALSE(action->isEnabled());
      found = entry->row().title + " / " + entry->row().subtitle;
    }
    add->close();
    return found;
  };
  EXPECT_EQ(searchRow().value_or("<none>"),
            "Web search is off / Available once a search service is set (veko_agent_search_endpoint)");
  Preferences::shared()->setString("veko_agent_search_endpoint", "https://search.example.org/search?format=json");
  EXPECT_EQ(searchRow(), std::nullopt);
  Preferences::shared()->remove("veko_agent_search_endpoint");
}
