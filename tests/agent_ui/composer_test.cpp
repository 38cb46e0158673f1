// The agent composer: when sending is possible and how it is triggered, which menus open in which
// state and what their rows report, the attachment chips, and the toolbar's one- or two-row layout.

#include "app/ui/agent/agent_composer.h"
#include "app/ui/agent/agent_composer_parts.h"
#include "tests/agent_ui/views_fixture.h"
#include "tests/support/keyboard_sweep.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

namespace veko::test {
namespace {

AiProvider provider(const QString& id, const QString& model, const QString& label) {
  AiProvider p;
  p.id = id;
  p.model = model;
  p.label = label;
  p.baseUrl = "https://" + id + ".example/v1";
  return p;
}

class Composer : public ViewsTest {
 protected:
  Composer() {
    actions.onSend = [this] { calls << "send"; };
    actions.onStop = [this] { calls << "stop"; };
    actions.onAddFiles = [this] { calls << "files"; };
    actions.onChooseFolder = [this] { calls << "folder"; };
    actions.onUseDefaultWorkspace = [this] { calls << "default-folder"; };
    actions.onModules = [this] { calls << "skills"; };
    actions.onManageModels = [this] { calls << "models"; };
    actions.onToggleApproval = [this] { calls << "approval"; };
    actions.onRemoveAttachment = [this](const AgentAttachment& a) { calls << "remove:" + a.path(); };
    actions.onChooseModel = [this](const AiProvider& p) { calls << "model:" + p.id; };
    actions.onPermission = [this](AgentPermissionMode m) { calls << "permission:" + agentPermissionWire(m); };
    actions.onEffort = [this](std::optional<QString> e) { calls << "effort:" + e.value_or("none"); };
    state.providers = {provider("p1", "deepseek-chat", "DeepSeek"), provider("p2", "gpt-4o-mini", "OpenAI")};
    state.selectedProviderId = "p2";
    state.modelLabel = "gpt-4o-mini";
    state.offeredEfforts = {"low", "medium", "high"};
    state.defaultEffort = "medium";
  }

  AgentComposer* make(QSize size = {1280, 860}, bool dark = false, const QString& language = "zh") {
    composer = new AgentComposer(actions);
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    column->addStretch();
    column->addWidget(composer);
    showHost(page, dark, language, size);
    composer->setState(state);
    settle();
    return composer;
  }
  void type(const QString& text) {
    composer->input()->setPlainText(text);
    settle();
  }
  void pressCtrlEnter(QWidget* target, Qt::KeyboardModifiers mods = Qt::ControlModifier) {
    QTest::keyClick(target, Qt::Key_Return, mods);
    settle();
  }

  AgentComposerActions actions;
  AgentComposerState state;
  AgentComposer* composer = nullptr;
  QStringList calls;
};

TEST_F(Composer, SendNeedsTextOrAnAttachmentAndAnIdleTab) {
  make();
  struct Case {
    const char* what;
    QString text;
    bool attachment, busy, locked, adding;
    bool sends;
  };
  const QList<Case> cases = {
      {"only white space", " \n\t ", false, false, false, false, false},
      {"text", "整理文件", false, false, false, false, true},
      {"attachment, empty input", "", true, false, false, false, true},
      {"locked", "整理文件", false, false, true, false, false},
      {"adding files", "整理文件", true, false, false, true, false},
      {"busy", "整理文件", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    state.attachments =
        c.attachment ? QList<AgentAttachment>{AgentAttachment("/w/a.txt", 3)} : QList<AgentAttachment>{};
    state.busy = c.busy;
    state.locked = c.locked;
    state.addingFiles = c.adding;
    composer->setState(state);
    type(c.text);
    calls.clear();
    EXPECT_EQ(composer->canSend(), c.sends) << c.what;
    if (!c.busy) {
      EXPECT_EQ(composer->sendButton()->isEnabled(), c.sends) << c.what;
      pressCtrlEnter(composer->input());
      EXPECT_EQ(calls, c.sends ? QStringList{"send"} : QStringList{}) << c.what;
    }
  }
}

TEST_F(Composer, ControlEnterSendsFromAnywhereInsideEnterAloneBreaksTheLine) {
  make();
  type("第一行");
  composer->input()->moveCursor(QTextCursor::End);
  QTest::keyClick(composer->input(), Qt::Key_Return);
  settle();
  EXPECT_EQ(composer->input()->toPlainText(), "第一行\n");
  EXPECT_TRUE(calls.isEmpty());
  pressCtrlEnter(composer->input(), Qt::ControlModifier | Qt::ShiftModifier);
  pressCtrlEnter(composer->input(), Qt::ControlModifier | Qt::AltModifier);
  EXPECT_TRUE(calls.isEmpty()) << "Shift or Alt with it does nothing";
  QTest::keyClick(composer->input(), Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier);
  EXPECT_EQ(calls, QStringList{"send"}) << "the keypad's Enter counts";
  calls.clear();
  composer->modelButton()->setFocus();
  pressCtrlEnter(composer->modelButton());
  EXPECT_EQ(calls, QStringList{"send"});
  composer->sendButton()->click();
  EXPECT_EQ(calls, (QStringList{"send", "send"}));
}

TEST_F(Composer, WhileATaskRunsTheButtonStopsAndOnlyTheEffortMenuIsClosed) {
  state.busy = true;
  state.locked = true;
  make();
  auto* send = composer->sendButton();
  EXPECT_TRUE(send->isEnabled()) << "stop works even while locked";
  EXPECT_EQ(send->toolTip(), "停止当前任务");
  EXPECT_EQ(send->accessibleName(), "停止当前任务");
  send->click();
  EXPECT_EQ(calls, QStringList{"stop"});

  struct Case {
    const char* what;
    bool busy, locked, adding;
    bool add, permission, model, effort;
  };
  const QList<Case> cases = {
      {"idle", false, false, false, true, true, true, true},
      {"running", true, false, false, true, true, true, false},
      {"running and locked", true, true, false, false, false, false, false},
      {"locked", false, true, false, false, false, false, false},
      {"adding files", false, false, true, false, true, true, true},
  };
  for (const Case& c : cases) {
    state.busy = c.busy;
    state.locked = c.locked;
    state.addingFiles = c.adding;
    composer->setState(state);
    const std::pair<AgentComposer::Menu, bool> menus[] = {{AgentComposer::Menu::add, c.add},
                                                          {AgentComposer::Menu::permission, c.permission},
                                                          {AgentComposer::Menu::model, c.model},
                                                          {AgentComposer::Menu::effort, c.effort}};
    for (const auto& [which, opens] : menus) {
      QMenu* menu = composer->openMenu(which);
      EXPECT_EQ(menu != nullptr, opens) << c.what << " menu " << int(which);
      if (menu) menu->close();
      settle();
    }
  }
  state.busy = false;
  state.locked = false;
  state.addingFiles = true;
  composer->setState(state);
  type("x");
  EXPECT_TRUE(static_cast<AgentMenuFace*>(composer->addButton())->spinning());
  EXPECT_FALSE(composer->addButton()->isEnabled());
  EXPECT_FALSE(composer->sendButton()->isEnabled());
  EXPECT_EQ(composer->sendButton()->toolTip(), "发送任务（Ctrl + Enter）");
}

TEST_F(Composer, AddMenuRowsAndWhatTheyReport) {
  state.askEveryAction = true;
  make();
  QMenu* menu = composer->openMenu(AgentComposer::Menu::add);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menuValues(menu), (QStringList{"files", "folder", "default-folder", "skills", "models", "-", "approval"}));
  EXPECT_TRUE(menuAction(menu, "approval")->isChecked());
  for (const QString value : {"files", "folder", "default-folder", "skills", "models", "approval"}) {
    menu = composer->openMenu(AgentComposer::Menu::add);
    clickRow(menu, value);
  }
  EXPECT_EQ(calls, (QStringList{"files", "folder", "default-folder", "skills", "models", "approval"}));

  // A running task keeps files and folders out; modules, models and the approval style stay.
  calls.clear();
  state.busy = true;
  composer->setState(state);
  menu = composer->openMenu(AgentComposer::Menu::add);
  for (const QString value : {"files", "folder", "default-folder"}) EXPECT_FALSE(menuAction(menu, value)->isEnabled());
  clickRow(menu, "files");
  EXPECT_TRUE(calls.isEmpty());
  menu = composer->openMenu(AgentComposer::Menu::add);
  clickRow(menu, "skills");
  EXPECT_EQ(calls, QStringList{"skills"});
}

TEST_F(Composer, PermissionMenuOffersTheThreeModesAndReportsEvenTheCurrentOne) {
  state.permissionMode = AgentPermissionMode::fullAccess;
  make();
  EXPECT_EQ(static_cast<AgentMenuFace*>(composer->permissionButton())->faceText(), "完全权限");
  QMenu* menu = composer->openMenu(AgentComposer::Menu::permission);
  EXPECT_EQ(menuValues(menu), (QStringList{"read-only", "workspace-write", "full-access"}));
  EXPECT_TRUE(
      static_cast<AgentMenuEntry*>(static_cast<QWidgetAction*>(menuAction(menu, "full-access"))->defaultWidget())
          ->row()
          .checked);
  EXPECT_EQ(static_cast<AgentMenuEntry*>(static_cast<QWidgetAction*>(menuAction(menu, "read-only"))->defaultWidget())
                ->row()
                .subtitle,
            agentPermissionDescription(AgentPermissionMode::readOnly));
  clickRow(menu, "full-access");
  menu = composer->openMenu(AgentComposer::Menu::permission);
  clickRow(menu, "read-only");
  EXPECT_EQ(calls, (QStringList{"permission:full-access", "permission:read-only"}));
}

// A menu's row takes the keyboard as the arrows move (a row drawn by the page): it reads as a control a screen
// reader presses, not the container of its texts, and the keyboard on it looks otherwise than the mouse over it.
TEST_F(Composer, AMenuRowWithTheKeyboardIsAControlAndLooksOtherwiseThanUnderTheMouse) {
  ui::installAccessibilityRules();
  state.permissionMode = AgentPermissionMode::fullAccess;
  make();
  QMenu* menu = composer->openMenu(AgentComposer::Menu::permission);
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  QWidget* row = static_cast<QWidgetAction*>(menuAction(menu, "read-only"))->defaultWidget();
  ASSERT_NE(row, nullptr);
  const veko::test::AccessibleStop stop = veko::test::accessibleStop(row);
  EXPECT_FALSE(veko::test::containerRole(stop.role)) << veko::test::describe(stop).toStdString();
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(row);
  QAccessibleActionInterface* actions = read ? read->actionInterface() : nullptr;
  EXPECT_TRUE(actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  row->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), row);
  EXPECT_EQ(veko::test::focusSeen(menu, row, false).toStdString(), "");
  if (actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction())) {
    actions->doAction(QAccessibleActionInterface::pressAction());
    settle();
    EXPECT_EQ(calls, QStringList{"permission:read-only"});
  }
}

TEST_F(Composer, ModelMenuChoosesAProviderThatStillExists) {
  int avatars = 0;
  actions.providerAvatar = [&](const AiProvider&) -> QWidget* {
    ++avatars;
    auto* avatar = new QWidget();
    avatar->setFixedSize(28, 28);
    return avatar;
  };
  make();
  QMenu* menu = composer->openMenu(AgentComposer::Menu::model);
  EXPECT_EQ(menuValues(menu), (QStringList{"model:p1", "model:p2", "-", "manage"}));
  EXPECT_EQ(avatars, 2);
  auto row = [&](const QString& value) {
    return static_cast<AgentMenuEntry*>(static_cast<QWidgetAction*>(menuAction(menu, value))->defaultWidget())->row();
  };
  EXPECT_TRUE(row("model:p2").checked);
  EXPECT_FALSE(row("model:p1").checked);
  EXPECT_EQ(row("model:p1").title, "deepseek-chat");
  EXPECT_EQ(row("model:p1").subtitle, "DeepSeek");
  EXPECT_EQ(row("manage").title, "管理模型…");

  // The list changes while the menu is open: p1 is gone, so choosing it does nothing.
  state.providers.removeFirst();
  composer->setState(state);
  clickRow(menu, "model:p1");
  EXPECT_TRUE(calls.isEmpty());
  menu = composer->openMenu(AgentComposer::Menu::model);
  clickRow(menu, "model:p2");
  menu = composer->openMenu(AgentComposer::Menu::model);
  clickRow(menu, "manage");
  EXPECT_EQ(calls, (QStringList{"model:p2", "models"}));

  state.modelLabel.reset();
  composer->setState(state);
  EXPECT_EQ(static_cast<AgentMenuFace*>(composer->modelButton())->faceText(), "选择模型");
}

TEST_F(Composer, EffortsTheModelDoesNotOfferAreListedButCannotBeChosen) {
  state.effort = "high";
  make();
  EXPECT_EQ(static_cast<AgentMenuFace*>(composer->effortButton())->faceText(), "High");
  QMenu* menu = composer->openMenu(AgentComposer::Menu::effort);
  EXPECT_EQ(menuValues(menu), (QStringList{"low", "medium", "high", "xhigh", "max", "-", "default"}));
  auto row = [&](const QString& value) {
    return static_cast<AgentMenuEntry*>(static_cast<QWidgetAction*>(menuAction(menu, value))->defaultWidget())->row();
  };
  EXPECT_FALSE(row("xhigh").enabled);
  EXPECT_EQ(row("xhigh").note, "模型不支持");
  EXPECT_EQ(row("low").title, "Low · 低");
  EXPECT_TRUE(row("high").checked);
  EXPECT_FALSE(row("default").checked);
  EXPECT_EQ(row("default").title, "使用模型默认 · Medium");
  clickRow(menu, "max");
  EXPECT_TRUE(calls.isEmpty());
  menu = composer->openMenu(AgentComposer::Menu::effort);
  clickRow(menu, "low");
  menu = composer->openMenu(AgentComposer::Menu::effort);
  clickRow(menu, "default");
  EXPECT_EQ(calls, (QStringList{"effort:low", "effort:none"}));

  state.effort.reset();
  state.defaultEffort.reset();
  composer->setState(state);
  EXPECT_EQ(static_cast<AgentMenuFace*>(composer->effortButton())->faceText(), "模型默认");
  menu = composer->openMenu(AgentComposer::Menu::effort);
  EXPECT_EQ(row("default").title, "使用模型默认");
  EXPECT_TRUE(row("default").checked);
}

TEST_F(Composer, AttachmentChipsFolderButtonAndPendingNote) {
  for (int i = 0; i < 8; ++i)
    state.attachments << AgentAttachment(QString("/w/project/很长很长的文件名称用来测试省略号效果-%1.md").arg(i),
                                         1536 + i);
  state.busy = true;
  state.pendingModel = "gpt-4o-mini";
  make();
  const QList<QWidget*> chips = composer->chips();
  ASSERT_EQ(chips.size(), 8);
  EXPECT_EQ(chips.first()->toolTip(), "/w/project/很长很长的文件名称用来测试省略号效果-0.md\n2 KB");
  auto* remove = chips.first()->findChild<QToolButton*>("agent-attachment-remove");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->toolTip(), "移除附件 很长很长的文件名称用来测试省略号效果-0.md");
  EXPECT_EQ(remove->accessibleName(), remove->toolTip());
  EXPECT_FALSE(remove->isEnabled()) << "no removal while a task runs";
  EXPECT_LE(composer->chipArea()->height(), AgentComposer::kChipAreaMax);
  for (QWidget* chip : chips) EXPECT_LE(chip->width(), 300) << "names are cut at 220 pixels";
  EXPECT_EQ(composer->pendingNote()->text(), "本轮结束后切换至 gpt-4o-mini");
  EXPECT_TRUE(composer->pendingNote()->isVisibleTo(composer));
  EXPECT_TRUE(composer->folderButton()->isVisibleTo(composer));
  EXPECT_FALSE(composer->folderButton()->isEnabled());

  state.busy = false;
  state.folderChosen = true;
  state.pendingModel.reset();
  composer->setState(state);
  settle();
  EXPECT_FALSE(composer->folderButton()->isVisibleTo(composer));
  EXPECT_FALSE(composer->pendingNote()->isVisibleTo(composer));
  remove = composer->chips().at(2)->findChild<QToolButton*>("agent-attachment-remove");
  ASSERT_TRUE(remove->isEnabled());
  remove->click();
  EXPECT_EQ(calls, QStringList{"remove:/w/project/很长很长的文件名称用来测试省略号效果-2.md"});
  expectNamedIconButtons(host.get());

  // A file name that looks like markup is shown as written, in the chip's and its button's tooltips.
  state.attachments = {AgentAttachment("/w/R&D <i>notes.md", 10)};
  composer->setState(state);
  settle();
  ASSERT_EQ(composer->chips().size(), 1);
  EXPECT_EQ(shownToolTip(composer->chips().first()), "/w/R&D <i>notes.md\n1 KB");
  remove = composer->chips().first()->findChild<QToolButton*>("agent-attachment-remove");
  EXPECT_EQ(shownToolTip(remove), "移除附件 R&D <i>notes.md");
  EXPECT_EQ(remove->accessibleName(), "移除附件 R&D <i>notes.md");
  EXPECT_EQ(composer->input()->accessibleName(), "描述任务");
  EXPECT_EQ(composer->input()->placeholderText(), "发消息或创建任务，Ctrl + Enter 发送");
  EXPECT_EQ(composer->card()->objectName(), "agent-composer");
  // The window may hand its first focus to the field; the outline follows the focus, not the window.
  if (composer->input()->hasFocus()) composer->input()->clearFocus();
  EXPECT_FALSE(composer->focusedOutline());
  host->activateWindow();
  composer->focusInput();
  settle();
  EXPECT_TRUE(composer->focusedOutline()) << "the outline takes the primary colour while the input has focus";
  EXPECT_EQ(composer->input()->objectName(), "agent-task-input");
}

TEST(AgentAttachmentTypes, ThePickerOffersWhatTheInspectionAccepts) {
  const platform::FileTypeGroup types = agentAttachmentFileTypes(nullptr);
  EXPECT_EQ(types.label, "文档与代码");
  EXPECT_EQ(types.extensions, AgentAttachment::fileTypes());
  EXPECT_EQ(types.extensions.size(), 27);
  EXPECT_EQ(types.extensions.first(), "txt");
  EXPECT_EQ(types.extensions.last(), "pdf");
}

TEST_F(Composer, ToolbarTakesTwoRowsWhenNarrowOrWithLargeText) {
  make({1280, 860});
  EXPECT_LE(composer->card()->width(), AgentComposer::kMaxWidth);
  EXPECT_TRUE(composer->wideToolbar());
  EXPECT_EQ(composer->modelButton()->y(), composer->sendButton()->y()) << "one row";
  EXPECT_LE(composer->modelButton()->width(), 280);
  EXPECT_LE(composer->effortButton()->width(), 140);

  const int frame = host->width() - composer->width();
  host->resize(679 + frame, 860);
  settle();
  ASSERT_EQ(composer->card()->width(), 679);
  EXPECT_FALSE(composer->wideToolbar());
  EXPECT_GT(composer->modelButton()->y(), composer->sendButton()->y()) << "the model menu moves to a second row";
  EXPECT_LE(composer->effortButton()->width(), 180);
  host->resize(680 + frame, 860);
  settle();
  EXPECT_TRUE(composer->wideToolbar());

  // Text scaled so that 14 points become 19 or more: two rows at any width.
  host->resize(1280, 860);
  ui::applyTheme(host.get(), ui::buildVekoTheme(false, true), ui::PreferenceTextScaler(1.0, 1.36), true);
  settle();
  EXPECT_FALSE(composer->wideToolbar());
  ui::applyTheme(host.get(), ui::buildVekoTheme(false, true), ui::PreferenceTextScaler(1.0, 1.3), true);
  settle();
  EXPECT_TRUE(composer->wideToolbar());
}

TEST_F(Composer, TheInputGrowsWithItsTextUpToTheWindowsBound) {
  make({1280, 860});
  const int line = composer->input()->fontMetrics().lineSpacing();
  const int empty = composer->input()->height();
  EXPECT_EQ(composer->maxInputLines(), 6);
  type("1\n2\n3\n4\n5\n6\n7\n8\n9");
  EXPECT_NEAR(composer->input()->height() - empty, 4 * line, 2) << "two lines at least, six at most";
  for (const auto& [height, lines] : {std::pair{699, 4}, std::pair{499, 2}, std::pair{700, 6}}) {
    host->resize(1280, height);
    settle();
    EXPECT_EQ(composer->maxInputLines(), lines) << height;
  }
}

}  // namespace
}  // namespace veko::test
