// Writes that make this computer run a program later (git's settings and hooks, attributes, submodules,
// direnv's .envrc, editor task folders), driven by a hostile model through the controller, the real agent
// host and the real tool executor in the default mode: each waits for the user whatever the approval
// style, the card's review says why, and nothing is written until the user approves it.

#include "tests/agent/agent_fixture.h"
#include "tests/agent/run_later_layouts.h"

#include <QJsonDocument>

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
    const QJsonObject args{{QStringLiteral("path"), path}, {QStringLiteral("content"), content}};
    model.script(Reply().toolCall(callId, QStringLiteral("workspace_write"),
                                  QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    await(controller->send(QStringLiteral("set it up")), 20000);
    if (!waitUntil([&] { return !controller->reviews().isEmpty() || !controller->selected()->busy(); }, 20000))
      return nullptr;
    // An automatic approval would come on the next turns of the event loop.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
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

}  // namespace
