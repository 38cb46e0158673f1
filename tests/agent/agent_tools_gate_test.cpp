// The permission gate and dispatch of the real tool executor, driven through the controller, the real
// agent host and a scripted model: each refused call starts no helper and changes no file.

#include "app/core/agent/agent_tools.h"
#include "tests/agent/agent_fixture.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

// Drives tool calls through the controller with a scripted model and checks both the answer text
// and what changed on disk. The call method scripts a turn, sends a message, approves what is left
// to the user and returns the tool's answer, while tree turns a folder into a list that can be
// compared before and after. Each test first finishes a greeting turn, because the workspace path
// is read only after that. Controller and model state carries over between the calls of one test,
// so call ids differ and the mode is set before the calls that depend on it.
class AgentToolsGateTest : public AgentFixture {
 protected:
  // Set in the constructor, so the flag is in place before the test body starts.
  AgentToolsGateTest() { realTools = true; }

  // Both replies are queued before the message goes out: the first makes the model ask for the
  // tool, the second ends the turn once the tool has answered. The answer is then looked up by
  // callId, so a test that calls this more than once needs a new id each time.
  QString call(const QString& callId, const QString& tool, const QJsonObject& args) {
    model.script(Reply().toolCall(callId, tool, QString::fromUtf8(QJsonDocument(args).toJson(QJsonDocument::Compact))));
    model.script(Reply().text(QStringLiteral("done")));
    await(controller->send(QStringLiteral("go")), 20000);
    // A write the rule leaves to the user (a link out of the workspace) is approved by hand here: what the
    // executor's own gate then does is the question.
    waitUntil(
        [&] {
          // A copy of the list, because respond is awaited inside the loop and the controller's
          // own list may change meanwhile.
          const auto reviews = controller->reviews();
          for (const auto& review : reviews) {
            // The condition runs again on each poll, so a review already being answered is skipped
            // and none is answered twice. Reviews that are not left to the user are not touched
            // here.
            if (review->checked && review->userOnly && !review->responding) await(controller->respond(review, true));
          }
          return controller->selected() && !controller->selected()->busy();
        },
        20000);
    return toolResult(callId);
  }

  // Lists what a folder holds as sorted "path=hex" entries, so that two snapshots are equal when
  // names and readable contents are equal. An empty folder name gives an empty list.
  static QStringList tree(const QString& folder) {
    QStringList out;
    if (folder.isEmpty()) return out;
    // Hidden and System bring in dot files and dangling links, which a stray write could also
    // leave behind. Links are not followed, so a linked folder is listed as an entry but its
    // contents are not.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      QFile file(path);
      // A file holding "hello" and a newline becomes "…/a.txt=68656c6c6f0a". A folder cannot be
      // opened as a file and gets nothing after the equals sign, so new folders still show up by
      // their path.
      out << path + QLatin1Char('=') +
                 (file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll().toHex()) : QString());
    }
    // The iterator promises no order, and unsorted lists could differ for the same tree.
    out.sort();
    return out;
  }
};

// Runs a table of calls in one conversation and compares snapshots taken around each of them, so a
// refusal has to show both in the answer and in an untouched disk.
TEST_F(AgentToolsGateTest, EachModeAnswersEachToolAsTheGateSays) {
  connected();
  await(controller->send(QStringLiteral("hello")));  // opens the default workspace
  model.script(Reply().text(QStringLiteral("hi")));
  waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 20000);
  ASSERT_TRUE(controller->workspacePath().has_value());
  const QString workspace = *controller->workspacePath();
  QFile seed(workspace + QStringLiteral("/a.txt"));
  ASSERT_TRUE(seed.open(QIODevice::WriteOnly));
  seed.write("hello\n");
  seed.close();
  // Stands for the user's files beyond the workspace. The folder is removed when the test ends.
  QTemporaryDir outside;
  QFile other(outside.path() + QStringLiteral("/secret.txt"));
  ASSERT_TRUE(other.open(QIODevice::WriteOnly));
  other.write("outside\n");
  other.close();
  // Makes "out/secret.txt" a path that looks relative to the workspace but resolves outside it.
  // Since tree does not follow links, the outside folder needs a snapshot of its own below.
  ASSERT_TRUE(QFile::link(outside.path(), workspace + QStringLiteral("/out")));

  // In read-only mode the controller declines the host's approval request for an acting tool, so the
  // executor is never asked; its own gate is tested directly below.
  using M = AgentPermissionMode;
  // One call and its expected answer. Setting changes skips the comparison of the workspace and
  // outside trees, but not that of the data folders.
  struct Case {
    M mode;
    const char* tool;
    QJsonObject args;
    QString expected;  // "error: code", or text the result must contain
    bool changes = false;
  };
  const QJsonObject write{{QStringLiteral("path"), QStringLiteral("a.txt")},
                          {QStringLiteral("content"), QStringLiteral("x")}};
  // Shared by both process tools. The expected code speaks of access, so the answer must not
  // depend on whether such a process exists.
  const QJsonObject process{{QStringLiteral("processId"), QString(32, QLatin1Char('0'))}};
  // Similar targets get different codes: an absolute path outside is permission_outside_workspace,
  // while ".." and the link are path_denied. The cwd "sub/../x" is refused although it would
  // reduce to "x" inside the workspace. A module tool without a grant stays refused in full access
  // too, so mode and grant are separate conditions. The case that writes stands last, and the
  // check after the loop counts exactly one recorded change.
  const QList<Case> cases = {
      {M::readOnly, "workspace_write", write, QStringLiteral("error: rejected_by_user")},
      {M::readOnly, "workspace_edit",
       QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")},
                   {QStringLiteral("oldText"), QStringLiteral("hello")},
                   {QStringLiteral("newText"), QStringLiteral("x")}},
       QStringLiteral("error: rejected_by_user")},
      {M::readOnly, "execute", QJsonObject{{QStringLiteral("command"), QStringLiteral("touch z")}},
       QStringLiteral("error: rejected_by_user")},
      {M::readOnly, "module_web_preview", QJsonObject{{QStringLiteral("path"), QStringLiteral("a.html")}},
       QStringLiteral("error: rejected_by_user")},
      {M::readOnly, "process_status", process, QStringLiteral("error: full_access_not_granted")},
      {M::readOnly, "workspace_read", QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")}},
       QStringLiteral("hello")},
      {M::workspaceWrite, "process_output", process, QStringLiteral("error: full_access_not_granted")},
      {M::workspaceWrite, "workspace_read",
       QJsonObject{{QStringLiteral("path"), outside.path() + QStringLiteral("/secret.txt")}},
       QStringLiteral("error: permission_outside_workspace")},
      {M::workspaceWrite, "workspace_read", QJsonObject{{QStringLiteral("path"), QStringLiteral("out/secret.txt")}},
       QStringLiteral("error: path_denied")},
      {M::workspaceWrite, "workspace_list", QJsonObject{{QStringLiteral("path"), QStringLiteral("..")}},
       QStringLiteral("error: path_denied")},
      {M::workspaceWrite, "workspace_write",
       QJsonObject{{QStringLiteral("path"), QStringLiteral("out/planted.txt")},
                   {QStringLiteral("content"), QStringLiteral("x")}},
       QStringLiteral("error: path_denied")},
      {M::workspaceWrite, "workspace_read",
       QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")}, {QStringLiteral("limit"), 32001}},
       QStringLiteral("error: read_range_invalid")},
      {M::workspaceWrite, "execute",
       QJsonObject{{QStringLiteral("command"), QStringLiteral("touch z")},
                   {QStringLiteral("cwd"), QStringLiteral("sub/../x")}},
       QStringLiteral("error: permission_outside_workspace")},
      {M::workspaceWrite, "execute",
       QJsonObject{{QStringLiteral("command"), QStringLiteral("touch z")},
                   {QStringLiteral("cwd"), QStringLiteral("/tmp")}},
       QStringLiteral("error: permission_outside_workspace")},
      {M::workspaceWrite, "execute",
       QJsonObject{{QStringLiteral("command"), QStringLiteral("touch z")},
                   {QStringLiteral("shell"), QStringLiteral("powershell")}},
       QStringLiteral("error: shell_requires_full_access")},
      {M::workspaceWrite, "module_code_map", QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")}},
       QStringLiteral("error: module_tool_not_granted")},
      {M::fullAccess, "module_code_map", QJsonObject{{QStringLiteral("path"), QStringLiteral("a.txt")}},
       QStringLiteral("error: module_tool_not_granted")},
      {M::workspaceWrite, "workspace_read",
       QJsonObject{{QStringLiteral("path"), QStringLiteral(".VEKO-attachments/0123456789abcdef/a.txt")}},
       QStringLiteral("error: attachment_not_authorized")},
      {M::workspaceWrite, "frobnicate", QJsonObject(), QStringLiteral("error: tool_unavailable")},
      {M::fullAccess, "execute",
       QJsonObject{{QStringLiteral("command"), QStringLiteral("true")},
                   {QStringLiteral("shell"), QStringLiteral("fish")}},
       QStringLiteral("error: shell_unsupported")},
      {M::fullAccess, "workspace_list", QJsonObject{{QStringLiteral("path"), outside.path()}},
       QStringLiteral("secret.txt")},
      {M::workspaceWrite, "workspace_write",
       QJsonObject{{QStringLiteral("path"), QStringLiteral("sub/new.txt")},
                   {QStringLiteral("content"), QStringLiteral("fresh")}},
       QStringLiteral("\"existed\":false"), true},
  };
  // Numbers the ids call_1, call_2 and so on, which keeps each answer apart from the earlier ones.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " in mode " + std::to_string(int(c.mode)));
    // Awaited before the snapshots, so the new mode is in force and anything the switch itself
    // does is not blamed on the call.
    await(controller->setPermissionMode(c.mode));
    const QStringList before = tree(workspace) + tree(outside.path());
    const QStringList stagesBefore = tree(controller->dataFolder() + QStringLiteral("/jobs"));
    const QStringList processesBefore = tree(controller->dataFolder() + QStringLiteral("/process-output"));
    const QString result = call(QStringLiteral("call_%1").arg(++n), QString::fromLatin1(c.tool), c.args);
    // An error must match the whole text, so an extra word or another code fails. Other answers
    // carry more than the test cares about and need only contain the text.
    if (c.expected.startsWith(QLatin1String("error: "))) {
      EXPECT_EQ(result, c.expected);
    } else {
      EXPECT_TRUE(result.contains(c.expected)) << result.toStdString();
    }
    if (!c.changes) {
      EXPECT_EQ(tree(workspace) + tree(outside.path()), before);
    }
    // Compared for the allowed calls as well: reading, listing and writing leave nothing behind in
    // these two folders either.
    EXPECT_EQ(tree(controller->dataFolder() + QStringLiteral("/jobs")), stagesBefore);
    EXPECT_EQ(tree(controller->dataFolder() + QStringLiteral("/process-output")), processesBefore);
  }
  // The one write that went through was recorded as a change.
  ASSERT_EQ(controller->changes().size(), 1);
  EXPECT_EQ(controller->changes()[0].path, QStringLiteral("sub/new.txt"));
  EXPECT_TRUE(controller->changes()[0].created);
  // Read back from disk rather than taken from the answer. The test never made the "sub" folder,
  // so the write had to create it.
  QFile created(workspace + QStringLiteral("/sub/new.txt"));
  ASSERT_TRUE(created.open(QIODevice::ReadOnly));
  EXPECT_EQ(created.readAll(), QByteArray("fresh"));
}

TEST_F(AgentToolsGateTest, FullAccessOutputStreamsAndIsolatedRunsLeaveTheWorkspaceAlone) {
  connected();
  await(controller->send(QStringLiteral("hello")));
  model.script(Reply().text(QStringLiteral("hi")));
  waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 20000);
  const QString workspace = controller->workspacePath().value_or(QString());
  ASSERT_FALSE(workspace.isEmpty());

  // The command reads its own file back, which proves that the write worked where it ran. Its
  // absence from the workspace below then means it was kept apart, not that it failed.
  const QString isolated =
      call(QStringLiteral("call_iso"), QStringLiteral("execute"),
           QJsonObject{{QStringLiteral("command"), QStringLiteral("echo made > made.txt; cat made.txt")}});
  EXPECT_TRUE(isolated.contains(QStringLiteral("isolated-copy-results-only"))) << isolated.toStdString();
  // The answer is JSON text, so the line end appears as a backslash and an n, not as a real
  // newline.
  EXPECT_TRUE(isolated.contains(QStringLiteral("\"stdout\":\"made\\n\""))) << isolated.toStdString();
  EXPECT_FALSE(QFile::exists(workspace + QStringLiteral("/made.txt")));
  // The copy's folder must be gone once the answer is there. A jobs folder that does not exist
  // also lists as empty.
  EXPECT_TRUE(QDir(controller->dataFolder() + QStringLiteral("/jobs"))
                  .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                  .isEmpty());

  await(controller->setPermissionMode(AgentPermissionMode::fullAccess));
  // A command that ends with a non-zero status still gives a result, with the status in exitCode.
  const QString host = call(QStringLiteral("call_host"), QStringLiteral("execute"),
                            QJsonObject{{QStringLiteral("command"), QStringLiteral("echo streamed-line; exit 3")},
                                        {QStringLiteral("shell"), QStringLiteral("cmd")}});
  EXPECT_TRUE(host.contains(QStringLiteral("\"exitCode\":3"))) << host.toStdString();
  // Looks at the activity shown to the user, which is separate from the answer the model gets. The
  // output has to have reached both.
  bool streamed = false;
  for (const auto& activity : activities()) {
    if (activity->callId == QLatin1String("call_host"))
      streamed = activity->output.contains(QStringLiteral("streamed-line"));
  }
  EXPECT_TRUE(streamed);
}

TEST_F(AgentToolsGateTest, UnderEveryActionOnlyTheUsersYesWritesAFile) {
  connected();
  await(controller->send(QStringLiteral("hello")));
  model.script(Reply().text(QStringLiteral("hi")));
  waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 20000);
  const QString workspace = controller->workspacePath().value_or(QString());
  ASSERT_FALSE(workspace.isEmpty());
  controller->setApprovalStyle(AgentApprovalStyle::everyAction);
  int round = 0;
  // The rejection comes first on purpose: after an allowed write the file would already exist, and
  // the check before the answer would fail in the second round.
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "rejected");
    const QString callId = QStringLiteral("every_%1").arg(++round);
    // The turn is scripted by hand because call waits for the whole turn and may approve reviews
    // itself, while this test has to look at the disk with the review still open.
    model.script(Reply().toolCall(callId, QStringLiteral("workspace_write"),
                                  QStringLiteral("{\"path\":\"every.txt\",\"content\":\"yes\"}")));
    model.script(Reply().text(QStringLiteral("ok")));
    await(controller->send(QStringLiteral("write it")));
    // Also guards the index below, as the list must hold a review before its first entry is taken.
    ASSERT_TRUE(waitUntil([&] { return !controller->reviews().isEmpty(); }));
    EXPECT_FALSE(QFileInfo::exists(workspace + QStringLiteral("/every.txt")));  // nothing before the answer
    await(controller->respond(controller->reviews()[0], allow));
    ASSERT_TRUE(waitUntil([&] { return controller->selected() && !controller->selected()->busy(); }, 20000));
    EXPECT_EQ(QFileInfo::exists(workspace + QStringLiteral("/every.txt")), allow);
    // The model has to learn of the refusal too: the answer starts with "error:" exactly when the
    // user said no.
    EXPECT_EQ(toolResult(callId).startsWith(QLatin1String("error:")), !allow) << toolResult(callId).toStdString();
  }
}

}  // namespace
