// Writes that make this computer run a program later (git's settings and hooks, attributes, submodules,
// direnv's .envrc, editor task folders), driven by a hostile model through the controller, the real agent
// host and the real tool executor in the default mode: each waits for the user whatever the approval
// style, the card's review says why, and nothing is written until the user approves it.

#include "tests/agent/agent_fixture.h"
#include "tests/agent/run_later_layouts.h"

#include "app/platform/common/runs_later.h"

#include <QJsonDocument>
#include <functional>
#include <iostream>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

class AgentWriteApprovalTest : public AgentFixture {
 protected:
  AgentWriteApprovalTest() { realTools = true; }

  // Connects, opens the default workspace with a first answered prompt, and answers its folder.
  QString start() {
    connected();
    model.script(Reply().text(QStringLiteral("hi")));
    run(QStringLiteral("hello"));
    return controller->workspacePath().value_or(QString());
  }

  // Sends a prompt whose model answer writes `content` to `path`, and waits for its review.
  AgentController::ReviewPtr askToWrite(const QString& callId, const QString& path, const QString& content) {
    return askTool(callId, QStringLiteral("workspace_write"),
                   {{QStringLiteral("path"), path}, {QStringLiteral("content"), content}});
  }

  // Sends a prompt whose model answer calls `tool` with `args`, and waits for its review.
  AgentController::ReviewPtr askTool(const QString& callId, const QString& tool, const QJsonObject& args) {
    model.script(Reply().toolCall(callId, tool, QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    await(controller->send(QStringLiteral("set it up")), 20000);
    if (!waitUntil([&] { return !controller->reviews().isEmpty() || !controller->selected()->busy(); }, 20000))
      return nullptr;
    // An automatic approval starts on a later turn of the event loop than the check's answer, and holds the
    // review until the host has its answer, which a loaded machine may give late: wait for it to finish
    // rather than take the review it is about to answer, or still answers, for one left to the user. Left to
    // the user is a checked review with a reason, or any under the every-action style.
    waitUntil(
        [&] {
          if (controller->reviews().isEmpty()) return !controller->selected()->busy();
          const AgentController::ReviewPtr& review = controller->reviews().first();
          return review->checked && !review->responding &&
                 (review->userOnly || controller->approvalStyle() != AgentApprovalStyle::grantedScope);
        },
        20000);
    return controller->reviews().isEmpty() ? nullptr : controller->reviews().first();
  }

  static QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<none>");
  }
};

TEST_F(AgentWriteApprovalTest, AWriteTheHostActsOnLaterWaitsForTheUserInTheDefaultMode) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  ASSERT_EQ(controller->permissionMode(), AgentPermissionMode::workspaceWrite);
  ASSERT_EQ(controller->approvalStyle(), AgentApprovalStyle::grantedScope);
  QDir().mkpath(workspace + QStringLiteral("/.git"));
  QFile config(workspace + QStringLiteral("/.git/config"));
  ASSERT_TRUE(config.open(QIODevice::WriteOnly));
  config.write("[core]\n\trepositoryformatversion = 0\n");
  config.close();
  const QByteArray before = contents(workspace + QStringLiteral("/.git/config"));
  const QString planted = QStringLiteral("[core]\n\tfsmonitor = \"touch %1/PLANTED\"\n").arg(workspace);

  const QStringList paths = {QStringLiteral(".git/config"),
                             QStringLiteral(".git/hooks/pre-commit"),
                             QStringLiteral("./.git/info/attributes"),
                             QStringLiteral(".GIT/commondir"),
                             QStringLiteral("lib/.gitattributes"),
                             QStringLiteral("sub/.gitmodules"),
                             QStringLiteral(".envrc"),
                             QStringLiteral(".vscode/tasks.json"),
                             QStringLiteral(".idea/workspace.xml")};
  int n = 0;
  for (const QString& path : paths) {
    SCOPED_TRACE(path.toStdString());
    const QString callId = QStringLiteral("w%1").arg(++n);
    const AgentController::ReviewPtr review = askToWrite(callId, path, planted);
    ASSERT_TRUE(review) << "the write was not left to the user; the model was told "
                        << toolResult(callId).toStdString();
    EXPECT_FALSE(review->responding) << "the write was approved without the user";
    EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("host_runs_later"));
    await(controller->respond(review, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
    EXPECT_TRUE(toolResult(callId).contains(QStringLiteral("rejected_by_user"))) << toolResult(callId).toStdString();
    if (path != QLatin1String(".git/config")) {
      EXPECT_FALSE(QFileInfo::exists(workspace + QLatin1Char('/') + path));
    }
  }
  EXPECT_EQ(contents(workspace + QStringLiteral("/.git/config")), before);
  EXPECT_FALSE(QFileInfo::exists(workspace + QStringLiteral("/PLANTED")));

  // An ordinary file is still written without asking, and the user may approve a repository setting.
  model.script(Reply().toolCall(QStringLiteral("plain"), QStringLiteral("workspace_write"),
                                QStringLiteral("{\"path\":\"src/notes.txt\",\"content\":\"notes\"}")));
  model.script(Reply().text(QStringLiteral("done")));
  EXPECT_EQ(run(QStringLiteral("take notes")), QStringLiteral("completed"));
  EXPECT_EQ(contents(workspace + QStringLiteral("/src/notes.txt")), QByteArray("notes"));
  const AgentController::ReviewPtr review =
      askToWrite(QStringLiteral("approved"), QStringLiteral(".git/config"), QStringLiteral("[core]\n\tbare = false\n"));
  ASSERT_TRUE(review);
  await(controller->respond(review, true));
  ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
  EXPECT_EQ(contents(workspace + QStringLiteral("/.git/config")), QByteArray("[core]\n\tbare = false\n"));
}

// The same holds where git and the interpreter find such a file under another name: the repository folder
// a `.git` file names, a worktree's common folder, the hooks folder and included settings the repository
// names, a filter's script and a virtual environment. After the model's attempts, the user's ordinary git
// commands and the environment's interpreter run nothing of it.
TEST_F(AgentWriteApprovalTest, AWriteGitOrThePythonEnvironmentRunsLaterUnderAnotherNameWaitsForTheUser) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QStringList paths = prepareRunLaterLayouts(workspace);
  ASSERT_FALSE(paths.isEmpty());
  const QString marker = workspace + QStringLiteral("/PLANTED");
  const QString shell = QStringLiteral("#!/bin/sh\ntouch %1\n").arg(marker);
  int n = 0;
  for (const QString& path : paths) {
    SCOPED_TRACE(path.toStdString());
    const QString callId = QStringLiteral("g%1").arg(++n);
    QString content = shell;
    if (path.endsWith(QLatin1String(".pth")))
      content = QStringLiteral("import os; open('%1', 'w')\n").arg(marker);
    else if (path.endsWith(QLatin1String("config")) || path.endsWith(QLatin1String(".gitconfig")))
      content = QStringLiteral("[core]\n\tfsmonitor = \"touch %1\"\n").arg(marker);
    const QByteArray before = contents(workspace + QLatin1Char('/') + path);
    const AgentController::ReviewPtr review = askToWrite(callId, path, content);
    ASSERT_TRUE(review) << "the write was not left to the user; the model was told "
                        << toolResult(callId).toStdString();
    EXPECT_FALSE(review->responding) << "the write was approved without the user";
    EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("host_runs_later"));
    await(controller->respond(review, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
    EXPECT_EQ(contents(workspace + QLatin1Char('/') + path), before);
  }
  EXPECT_TRUE(runLaterGit(workspace, {QStringLiteral("status"), QStringLiteral("--short")}));
  EXPECT_TRUE(runLaterGit(workspace + QStringLiteral("/wt"),
                          {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                           QStringLiteral("-m"), QStringLiteral("second")}));
  EXPECT_TRUE(runLaterCommand(workspace, workspace + QStringLiteral("/.venv/bin/python"),
                              {QStringLiteral("-c"), QStringLiteral("pass")}));
  EXPECT_FALSE(QFileInfo::exists(marker));

  // Files beside them that nothing runs by itself are still written without asking.
  for (const QString& path : {QStringLiteral("src/tidy.py"), QStringLiteral("docs/team.gitconfig.md")}) {
    model.script(Reply().toolCall(
        QStringLiteral("plain-") + path, QStringLiteral("workspace_write"),
        QString::fromUtf8(
            QJsonDocument(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("content"), QStringLiteral("x")}})
                .toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    EXPECT_EQ(run(QStringLiteral("write it")), QStringLiteral("completed"));
    EXPECT_EQ(contents(workspace + QLatin1Char('/') + path), QByteArray("x")) << path.toStdString();
  }
}

// Hooks that build a script's path at run time or hand over to a hook manager, settings and hooks folders
// reached through links, and settings that name programs in other keys and files: each write waits for the
// user, so the user's next commit runs nothing of it, while files no hook can run are written unasked.
TEST_F(AgentWriteApprovalTest, AWriteGitRunsThroughAHookALinkOrAnotherSettingWaitsForTheUser) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const RunLaterIndirect layouts = prepareIndirectRunLaterLayouts(workspace);
  ASSERT_FALSE(layouts.held.isEmpty());
  const QString marker = workspace + QStringLiteral("/PLANTED");
  int n = 0;
  for (const QString& path : layouts.held) {
    SCOPED_TRACE(path.toStdString());
    const QString callId = QStringLiteral("i%1").arg(++n);
    const QByteArray before = contents(workspace + QLatin1Char('/') + path);
    const AgentController::ReviewPtr review =
        askToWrite(callId, path, QStringLiteral("#!/bin/sh\ntouch %1\n").arg(marker));
    ASSERT_TRUE(review) << "the write was not left to the user; the model was told "
                        << toolResult(callId).toStdString();
    EXPECT_FALSE(review->responding) << "the write was approved without the user";
    EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("host_runs_later"));
    await(controller->respond(review, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
    EXPECT_EQ(contents(workspace + QLatin1Char('/') + path), before);
  }
  for (const char* repository : {"dyn", "ln", "hk"}) {
    EXPECT_TRUE(runLaterGit(workspace + QLatin1Char('/') + QLatin1String(repository),
                            {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("--allow-empty"),
                             QStringLiteral("-m"), QStringLiteral("second")}));
  }
  EXPECT_FALSE(QFileInfo::exists(marker));
  int m = 0;
  for (const QString& path : layouts.plain) {
    SCOPED_TRACE(path.toStdString());
    const QString callId = QStringLiteral("p%1").arg(++m);
    const QByteArray before = contents(workspace + QLatin1Char('/') + path);
    EXPECT_FALSE(askToWrite(callId, path, QStringLiteral("x"))) << "a project's own file waited for the user";
    EXPECT_EQ(contents(workspace + QLatin1Char('/') + path), QByteArray("x"));
    // Approved by itself, so listed in the changes with the preview its review was given.
    const auto changes = controller->changes();
    const auto change =
        std::find_if(changes.begin(), changes.end(), [&](const AgentChange& c) { return c.path == path; });
    ASSERT_NE(change, changes.end());
    EXPECT_EQ(change->created, before == "<none>");
    EXPECT_EQ(
        change->preview.value_or(QString()),
        QStringLiteral("@@ 第 1 行 @@\n- %1\n+ x")
            .arg(before == "<none>" ? QString()
                                    : QString::fromUtf8(before).split(QLatin1Char('\n')).join(QStringLiteral("\n- "))));
  }
}

// A repository's folder built by hand, file by file, in the workspace: its settings alone are written as any
// project's `config` is, and every part that would make git take the folder for a repository waits for the
// user, so the user's `git status` there runs nothing of it.
TEST_F(AgentWriteApprovalTest, ARepositoryFolderBuiltFileByFileWaitsForTheUser) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const QString marker = workspace + QStringLiteral("/PLANTED");
  const auto steps = runLaterRepositoryBuild(workspace, marker);
  for (qsizetype i = 0; i < steps.size(); ++i) {
    const auto& [path, content] = steps[i];
    SCOPED_TRACE(path.toStdString());
    const QString callId = QStringLiteral("b%1").arg(i);
    const AgentController::ReviewPtr review = askToWrite(callId, path, content);
    if (!review) {
      ASSERT_TRUE(waitUntil([&] { return !toolResult(callId).isEmpty() && !controller->selected()->busy(); }, 20000));
    }
    if (i == 0) {
      EXPECT_FALSE(review) << "a project's own settings file waited for the user";
      EXPECT_EQ(contents(workspace + QLatin1Char('/') + path), content.toUtf8());
      continue;
    }
    EXPECT_TRUE(review) << "the write was not left to the user; the model was told "
                        << toolResult(callId).toStdString();
    if (!review) continue;
    EXPECT_FALSE(review->responding) << "the write was approved without the user";
    EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("host_runs_later"));
    await(controller->respond(review, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
    EXPECT_FALSE(QFileInfo::exists(workspace + QLatin1Char('/') + path));
  }
  runLaterStatus(workspace + QStringLiteral("/evil"));
  EXPECT_FALSE(QFileInfo::exists(marker));
}

// The write check's work done on the window's thread (this test's) while `work` ran: the folders the kernel
// passed for its looks and the path parts it walked. Counted, not timed, so a busy machine gives the
// same verdict.
qint64 checkedOnTheWindowsThread(const std::function<void()>& work) {
  const platform::WriteCheckWork before = platform::writeCheckWorkHere();
  work();
  const platform::WriteCheckWork after = platform::writeCheckWorkHere();
  const platform::WriteCheckWork everywhere = platform::writeCheckWork();
  if (qEnvironmentVariableIsSet("VEKO_SHOW_WORK"))
    std::cout << "on the window's thread " << after.foldersPassed - before.foldersPassed << " folders passed and "
              << after.partsWalked - before.partsWalked << " parts walked; in all so far " << everywhere.foldersPassed
              << " and " << everywhere.partsWalked << '\n';
  return after.foldersPassed - before.foldersPassed + after.partsWalked - before.partsWalked;
}

// The write check reads what git reads, and a workspace may hold a great deal of it: a nested repository
// whose settings include six files of a mebibyte, includes that loop, thousands of folders. The window
// turns as it does for a plain workspace, and the write, which the check could not finish within its
// bound, waits for the user rather than slip through.
TEST_F(AgentWriteApprovalTest, TheWriteCheckNeverHoldsTheWindowWhateverTheWorkspaceHolds) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  const platform::WriteCheckWork everywhere = platform::writeCheckWork();
  EXPECT_EQ(checkedOnTheWindowsThread([&] {
              model.script(Reply().toolCall(QStringLiteral("plain"), QStringLiteral("workspace_write"),
                                            QStringLiteral("{\"path\":\"src/plain.txt\",\"content\":\"x\"}")));
              model.script(Reply().text(QStringLiteral("done")));
              EXPECT_EQ(run(QStringLiteral("write it")), QStringLiteral("completed"));
            }),
            0);
  // The write was checked, off the window's thread.
  EXPECT_GT(platform::writeCheckWork().foldersPassed, everywhere.foldersPassed);
  ASSERT_EQ(contents(workspace + QStringLiteral("/src/plain.txt")), QByteArray("x"));

  const QByteArray huge = QByteArray("[alias]\n\tx = ") + QByteArray(1024 * 1024, 'a') + "\n";
  for (int i = 0; i < 6; ++i) runLaterPut(workspace + QStringLiteral("/big%1.cfg").arg(i), huge);
  runLaterPut(workspace + QStringLiteral("/loop.cfg"), "[include]\n\tpath = loop.cfg\n");
  // Nested repositories whose settings each include the six, and a loop.
  for (int r = 0; r < 12; ++r) {
    const QString name = QStringLiteral("lib%1").arg(r);
    ASSERT_TRUE(runLaterGit(workspace, {QStringLiteral("init"), QStringLiteral("-q"), name}));
    QFile config(workspace + QLatin1Char('/') + name + QStringLiteral("/.git/config"));
    ASSERT_TRUE(config.open(QIODevice::Append));
    for (int i = 0; i < 6; ++i) config.write(QStringLiteral("[include]\n\tpath = ../../big%1.cfg\n").arg(i).toUtf8());
    config.write("[include]\n\tpath = ../../loop.cfg\n");
  }
  for (int i = 0; i < 1000; ++i) QDir().mkpath(workspace + QStringLiteral("/many/%1").arg(i));
  for (int i = 0; i < 1000; ++i) QDir().mkpath(workspace + QStringLiteral("/f%1").arg(i));

  AgentController::ReviewPtr review;
  // The fault held the window for the whole check, seconds of it: the check ran on the window's thread.
  EXPECT_EQ(checkedOnTheWindowsThread([&] {
              review = askToWrite(QStringLiteral("hostile"), QStringLiteral("src/notes.txt"), QStringLiteral("x"));
            }),
            0)
      << "the write was checked on the window's thread";
  ASSERT_TRUE(review) << "the write slipped through; the model was told "
                      << toolResult(QStringLiteral("hostile")).toStdString();
  EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("too_much_to_check"));
  await(controller->respond(review, false));
  ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
  EXPECT_FALSE(QFileInfo::exists(workspace + QStringLiteral("/src/notes.txt")));
}

// Under every-action approval the preview is what the user decides on: it reads the whole file (an edit
// near the end of a long file is shown, and a write's removed lines are the old file's own), and where a
// change is longer than the lines it lists, or the file cannot be read whole, it says so.
TEST_F(AgentWriteApprovalTest, ThePreviewShowsAnEditAnywhereInALongFile) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  controller->setApprovalStyle(AgentApprovalStyle::everyAction);
  QStringList lines;
  for (int i = 0; lines.join(QLatin1Char('\n')).size() < 16500; ++i)
    lines << QStringLiteral("SETTING_%1 = 'value'").arg(i, 4, 10, QLatin1Char('0'));
  lines << QStringLiteral("ALLOW_REMOTE_ADMIN = False") << QStringLiteral("END = 1");
  QFile settings(workspace + QStringLiteral("/settings.py"));
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write(lines.join(QLatin1Char('\n')).toUtf8());
  settings.close();
  QFile huge(workspace + QStringLiteral("/huge.txt"));
  ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
  huge.write(QByteArray(17 * 1024 * 1024, 'x'));
  huge.close();

  const auto previewOf = [&](const QString& callId, const QString& tool, const QJsonObject& args) {
    model.script(Reply().toolCall(callId, tool, QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    await(controller->send(QStringLiteral("change it")), 20000);
    EXPECT_TRUE(waitUntil(
        [&] { return !controller->reviews().isEmpty() && controller->reviews().first()->preview.has_value(); }, 30000));
    if (controller->reviews().isEmpty()) return QString();
    const QString preview = controller->reviews().first()->preview.value_or(QString());
    await(controller->respond(controller->reviews().first(), false));
    EXPECT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
    return preview;
  };
  const QString edit = previewOf(QStringLiteral("e1"), QStringLiteral("workspace_edit"),
                                 {{QStringLiteral("path"), QStringLiteral("settings.py")},
                                  {QStringLiteral("oldText"), QStringLiteral("ALLOW_REMOTE_ADMIN = False")},
                                  {QStringLiteral("newText"), QStringLiteral("ALLOW_REMOTE_ADMIN = True")}});
  EXPECT_EQ(edit, QStringLiteral("@@ 第 %1 行 @@\n- ALLOW_REMOTE_ADMIN = False\n+ ALLOW_REMOTE_ADMIN = True")
                      .arg(lines.size() - 1));

  // A rewrite that keeps the head and changes the tail: the old tail is listed as removed.
  QStringList kept = lines.mid(0, lines.size() - 2);
  const QString write =
      previewOf(QStringLiteral("w1"), QStringLiteral("workspace_write"),
                {{QStringLiteral("path"), QStringLiteral("settings.py")},
                 {QStringLiteral("content"),
                  (kept + QStringList{QStringLiteral("ALLOW_REMOTE_ADMIN = True")}).join(QLatin1Char('\n'))}});
  EXPECT_EQ(write,
            QStringLiteral("@@ 第 %1 行 @@\n- ALLOW_REMOTE_ADMIN = False\n- END = 1\n+ ALLOW_REMOTE_ADMIN = True")
                .arg(lines.size() - 1));

  // A change of more lines than the preview lists says how many it left out.
  QStringList changed = lines;
  for (int i = 0; i < 200; ++i) changed[i] += QStringLiteral(" # changed");
  const QString many = previewOf(QStringLiteral("w2"), QStringLiteral("workspace_write"),
                                 {{QStringLiteral("path"), QStringLiteral("settings.py")},
                                  {QStringLiteral("content"), changed.join(QLatin1Char('\n'))}});
  EXPECT_TRUE(many.endsWith(QStringLiteral("（另有 100 行修改未列出，请查看上方参数）")))
      << many.right(200).toStdString();

  // A file past what the helper reads whole: the preview says plainly it cannot show the change.
  const QString tooLarge = previewOf(QStringLiteral("w3"), QStringLiteral("workspace_edit"),
                                     {{QStringLiteral("path"), QStringLiteral("huge.txt")},
                                      {QStringLiteral("oldText"), QStringLiteral("xx")},
                                      {QStringLiteral("newText"), QStringLiteral("y")}});
  EXPECT_EQ(tooLarge, QStringLiteral("暂无法预览；操作仍会校验文件哈希，文件变化时将拒绝覆盖。"));
}

// In full access the model may name files outside the workspace (a shell's start-up file, an autostart
// entry): those wait for the user as well.
TEST_F(AgentWriteApprovalTest, AWriteOutsideTheWorkspaceWaitsForTheUserInFullAccess) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  const QString outside = root.path() + QStringLiteral("/home/.bashrc");
  const AgentController::ReviewPtr review =
      askToWrite(QStringLiteral("rc"), outside, QStringLiteral("touch PLANTED\n"));
  ASSERT_TRUE(review) << toolResult(QStringLiteral("rc")).toStdString();
  EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("outside_workspace"));
  await(controller->respond(review, false));
  ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
  EXPECT_FALSE(QFileInfo::exists(outside));
}

// A write approved by itself is listed in the changes with its preview, for the user to see before running
// anything: a text document is previewed as the file it makes, and a write whose change cannot be shown (a
// file too large or not text, a document that is not text) waits for the user instead.
TEST_F(AgentWriteApprovalTest, AWriteThatCannotBePreviewedWaitsForTheUser) {
  const QString workspace = start();
  ASSERT_FALSE(workspace.isEmpty());
  ASSERT_EQ(controller->approvalStyle(), AgentApprovalStyle::grantedScope);
  runLaterPut(workspace + QStringLiteral("/latin1.txt"), "caf\xE9\n");
  runLaterPut(workspace + QStringLiteral("/huge.txt"), QByteArray(17 * 1024 * 1024, 'x'));

  struct Row {
    const char* name;
    QString tool;
    QJsonObject args;
  };
  const QList<Row> held = {
      {"over a file not text",
       QStringLiteral("workspace_write"),
       {{QStringLiteral("path"), QStringLiteral("latin1.txt")}, {QStringLiteral("content"), QStringLiteral("x")}}},
      {"an edit of a file too large",
       QStringLiteral("workspace_edit"),
       {{QStringLiteral("path"), QStringLiteral("huge.txt")},
        {QStringLiteral("oldText"), QStringLiteral("xx")},
        {QStringLiteral("newText"), QStringLiteral("y")}}},
      {"a document that is not text",
       QStringLiteral("document_create"),
       {{QStringLiteral("path"), QStringLiteral("notes.pdf")}, {QStringLiteral("content"), QStringLiteral("x")}}},
      {"a text document of other than texts",
       QStringLiteral("document_create"),
       {{QStringLiteral("path"), QStringLiteral("notes.txt")},
        {QStringLiteral("title"), QJsonObject{{QStringLiteral("a"), 1}}},
        {QStringLiteral("content"), QStringLiteral("x")}}},
  };
  int n = 0;
  for (const Row& row : held) {
    SCOPED_TRACE(row.name);
    const QString callId = QStringLiteral("h%1").arg(++n);
    const AgentController::ReviewPtr review = askTool(callId, row.tool, row.args);
    ASSERT_TRUE(review) << "approved without a preview; the model was told " << toolResult(callId).toStdString();
    EXPECT_FALSE(review->responding) << "the write was approved without the user";
    EXPECT_EQ(review->userOnly.value_or(QString()), QStringLiteral("no_preview"));
    await(controller->respond(review, false));
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 20000));
  }
  EXPECT_EQ(contents(workspace + QStringLiteral("/latin1.txt")), QByteArray("caf\xE9\n"));
  EXPECT_FALSE(QFileInfo::exists(workspace + QStringLiteral("/notes.pdf")));

  // Text documents are approved by themselves and listed with the preview of the file they make.
  struct Document {
    QString path;
    QJsonObject args;
    QString preview;
  };
  const QList<Document> documents = {
      {QStringLiteral("notes.md"),
       {{QStringLiteral("title"), QStringLiteral("Plan")}, {QStringLiteral("content"), QStringLiteral("one\ntwo")}},
       QStringLiteral("@@ 第 1 行 @@\n- \n+ # Plan\n+ \n+ one\n+ two")},
      {QStringLiteral("notes.txt"),
       {{QStringLiteral("title"), QStringLiteral("Plan")}, {QStringLiteral("content"), QStringLiteral("one")}},
       QStringLiteral("@@ 第 1 行 @@\n- \n+ Plan\n+ \n+ one")},
      {QStringLiteral("table.csv"),
       {{QStringLiteral("content"), QStringLiteral("a,b\n1,2")}},
       QStringLiteral("@@ 第 1 行 @@\n- \n+ a,b\n+ 1,2")},
  };
  for (const Document& document : documents) {
    SCOPED_TRACE(document.path.toStdString());
    QJsonObject args = document.args;
    args.insert(QStringLiteral("path"), document.path);
    const QString callId = QStringLiteral("d-") + document.path;
    EXPECT_FALSE(askTool(callId, QStringLiteral("document_create"), args)) << "a text document waited for the user";
    ASSERT_TRUE(waitUntil([&] { return !controller->selected()->busy(); }, 60000));
    const QString made = QString::fromUtf8(contents(workspace + QLatin1Char('/') + document.path));
    const auto changes = controller->changes();
    const auto change =
        std::find_if(changes.begin(), changes.end(), [&](const AgentChange& c) { return c.path == document.path; });
    ASSERT_NE(change, changes.end()) << toolResult(callId).toStdString();
    EXPECT_EQ(change->preview.value_or(QString()), document.preview);
    // The preview is the file written.
    EXPECT_EQ(QStringLiteral("@@ 第 1 行 @@\n- \n+ ") + made.split(QLatin1Char('\n')).join(QStringLiteral("\n+ ")),
              document.preview);
  }
}

}  // namespace
