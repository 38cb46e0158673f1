// AgentTools: job stages, commands in a sandboxed copy of the workspace, and full-access commands on
// the host through the host process manager.

#include "app/core/agent/agent_tools.h"

#include "app/core/agent/agent_processes.h"
#include "app/core/agent/agent_stage_tree.h"
#include "app/core/agent/agent_verification.h"
#include "app/platform/common/private_files.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTimer>
#include <cmath>

namespace veko {

// Runs agent commands either on a temporary copy of the workspace or directly on the host, as the
// permission mode decides in _execute. The sandboxed route makes a private job folder, fills it
// with a snapshot, adds the launcher and command.json, runs them through the executor and then
// removes the folder, on failure too while the object still lives. The host route hands the
// command to the process manager and returns its first answer, which may describe a process that
// is still running. cleanupOldStages later sweeps up job folders that stayed behind.
Q_LOGGING_CATEGORY(lcAgentStages, "veko.agent.stages")

namespace {

// Absolute paths, so which interpreter runs does not depend on PATH.
const QString kNode = QStringLiteral("/usr/bin/node");
const QString kPython = QStringLiteral("/usr/bin/python3");
const QString kShell = QStringLiteral("/bin/sh");

// Written into every command stage: runs command.json's command in the stage and exits with its
// status, or 70 when there is none (stopped, or never started).
const char* const kLauncher = R"JS('use strict';
const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');
const stage = path.dirname(__dirname);
let status = 70;
try {
  const command = JSON.parse(fs.readFileSync(path.join(stage, 'command.json'), 'utf8'));
  let program;
  let args;
  if (command.shell === 'node') { program = process.execPath; args = ['-e', command.command]; }
  else if (command.shell === 'python') { program = '/usr/bin/python3'; args = ['-I', '-c', command.command]; }
  else { program = '/bin/sh'; args = ['-c', command.command]; }
  const result = spawnSync(program, args, { cwd: path.join(stage, command.cwd), stdio: 'inherit', timeout: 115000, killSignal: 'SIGKILL' });
  if (result.error) process.stderr.write(String(result.error.message) + '\n');
  if (typeof result.status === 'number') status = result.status;
} catch (error) {
  process.stderr.write(String(error && error.message) + '\n');
}
process.exit(status);
)JS";

// Gives the fallback for a missing, non-numeric or non-finite value; 1500.9 becomes 1500 and the
// string "1500" gives the fallback.
qint64 integerArgument(const QJsonObject& args, const QString& key, qint64 fallback) {
  const QJsonValue value = args.value(key);
  if (!value.isDouble()) return fallback;
  const double number = value.toDouble();
  if (!std::isfinite(number)) return fallback;
  // Converting a double outside the range of qint64 is undefined, so the clamp comes before the
  // cast. 9.0e15 lies just below 2 to the power 53, where doubles still hold whole numbers
  // exactly.
  return qint64(std::trunc(std::clamp(number, -9.0e15, 9.0e15)));
}

// Keeps the beginning and drops the end. The note is added after the cut, so a shortened text is
// 19 characters longer than the limit.
QString bounded(const QString& text, int limit) {
  return text.size() > limit ? text.left(limit) + QStringLiteral("\n[output truncated]") : text;
}

QJsonObject cleanupRequest(const QString& jobs, const QString& stage) {
  return {{QStringLiteral("operation"), QStringLiteral("cleanup")},
          {QStringLiteral("baseRoot"), jobs},
          {QStringLiteral("stagingRoot"), stage}};
}

// The two flags make Node use the launcher's path as given instead of resolving links in it, and
// the launcher derives the stage from its own folder. The script path is relative, so the program
// has to start with the stage as its working directory.
QStringList launcherArguments() {
  return {QStringLiteral("--preserve-symlinks"), QStringLiteral("--preserve-symlinks-main"),
          QStringLiteral(".runtime/execute.cjs")};
}

// NewOnly makes the open fail if something already has that name, so nothing is overwritten. The
// private mode is given at creation, which leaves no moment with wider access. A short write
// counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, platform::kPrivateFileMode) &&
         file.write(bytes) == bytes.size();
}

}  // namespace

// Compares whole path segments and lowers them first, so the entries of kGeneratedFolders must be
// lower-case. With an entry build, a/Build/x is excluded and a/rebuild/x is not.
bool AgentTools::_snapshotExcluded(const QString& relativePath) {
  for (const QString& segment : relativePath.split(QLatin1Char('/'))) {
    if (kGeneratedFolders.contains(segment.toLower())) return true;
  }
  return false;
}

// Copies a folder tree recursively and accepts plain files and folders alone. A throw leaves what
// was copied so far in the target for the caller to clear. The closing flag is tested once per
// folder, not per file.
void AgentTools::_copyRuntime(const QString& source, const QString& target) {
  if (_closed) throw AgentFailure(QStringLiteral("cancelled"));
  if (!QDir().mkpath(target)) throw AgentFailure(QStringLiteral("stage_unavailable"));
  // Hidden and System bring dot files, broken links and special files into the list, so they are
  // copied or refused below instead of being left out silently.
  const QFileInfoList entries =
      QDir(source).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& entry : entries) {
    const QString to = target + QLatin1Char('/') + entry.fileName();
    // Must come before isDir and isFile, which follow links and would let one pass as what it
    // points to.
    if (entry.isSymLink()) throw AgentFailure(QStringLiteral("runtime_invalid"));
    if (entry.isDir()) {
      _copyRuntime(entry.absoluteFilePath(), to);
    } else if (entry.isFile()) {
      // QFile::copy does not overwrite, so the target has to be a fresh folder.
      if (!QFile::copy(entry.absoluteFilePath(), to)) throw AgentFailure(QStringLiteral("stage_unavailable"));
    } else {
      throw AgentFailure(QStringLiteral("runtime_invalid"));
    }
  }
}

// Creates an empty job folder that its owner alone can enter and returns its path below the
// resolved jobs folder. The caller has to remove it or leave it to cleanupOldStages.
QString AgentTools::_stage() {
  const QString jobs = jobsFolder();
  if (!platform::makePrivateFolder(jobs)) throw AgentFailure(QStringLiteral("path_denied"));
  const QString real = QFileInfo(jobs).canonicalFilePath();
  const QString absolute = QDir::cleanPath(QFileInfo(jobs).absoluteFilePath());
  // Each path lying inside the other means they are the same, so a link anywhere in the jobs path
  // is refused. An empty canonical path means the folder could not be resolved.
  if (real.isEmpty() || !inside(real, absolute) || !inside(absolute, real))
    throw AgentFailure(QStringLiteral("path_denied"));
  for (int attempt = 0; attempt < 8; ++attempt) {
    const QString name = QStringLiteral("job-") + QString::number(QRandomGenerator::system()->generate64(), 16);
    // mkdir fails when the name exists, so two runs cannot end up sharing a folder. A clash leads
    // to a new random name, up to eight times; another cause, such as a full disk, uses up the
    // same attempts.
    if (QDir(real).mkdir(name, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
      return real + QLatin1Char('/') + name;
  }
  throw AgentFailure(QStringLiteral("stage_unavailable"));
}

QCoro::Task<void> AgentTools::_snapshotWorkspace(QString stage, QString requester) {
  // The files helper copies the whole tree in one run, with the checks it gives each read: starting it
  // once per folder and per file made a workspace of a thousand entries take tens of seconds to stage.
  QJsonObject args;
  args.insert(QStringLiteral("jobsRoot"), jobsFolder());
  args.insert(QStringLiteral("stageRoot"), stage);
  args.insert(QStringLiteral("excluded"), QJsonArray::fromStringList(kGeneratedFolders));
  args.insert(QStringLiteral("entryLimit"), kStageEntryLimit);
  args.insert(QStringLiteral("byteLimit"), kStageByteLimit);
  const QString method = QStringLiteral("snapshot");
  // The answer is not looked at, so a failed or oversized copy can stop the run only through an
  // exception from files.
  co_await files(method, args, requester);
}

// Has the executor run a program in the stage and returns its reply after checking that it reports
// isolation. The time limit is brought into 100 to 120000 ms first.
QCoro::Task<QJsonObject> AgentTools::_runStage(QString stage, QString program, QStringList arguments, QString requester,
                                               qint64 timeoutMs) {
  const qint64 limit = std::clamp<qint64>(timeoutMs, 100, 120000);
  const QJsonObject request{{QStringLiteral("baseRoot"), jobsFolder()},
                            {QStringLiteral("stagingRoot"), stage},
                            {QStringLiteral("executable"), program},
                            {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                            {QStringLiteral("timeoutMs"), limit}};
  const QString executor = _executorProgram();
  const QStringList none;
  // The helper gets 15000 ms more than the command, so at 120000 it waits until 135000. That lets
  // the executor's own limit expire first and be reported as a timeout, instead of the helper
  // being cut off without a reply.
  const QJsonObject reply = co_await helper(executor, request, requester, none, kHelperOutputLimit, int(limit + 15000));
  // Absent fields compare unequal, so a reply that says nothing about isolation is refused just
  // like one that denies it.
  if (reply.value(QStringLiteral("appContainer")) != QJsonValue(true) ||
      reply.value(QStringLiteral("networkCapabilities")) != QJsonValue(0))
    throw AgentFailure(QStringLiteral("isolation_unavailable"));
  co_return reply;
}

// Removes one job folder, first asking the executor and then deleting whatever is left. It does
// not throw when deletion fails; it logs and reports the folder instead.
QCoro::Task<void> AgentTools::_removeStage(QString stage) {
  const QString jobs = QDir::cleanPath(QFileInfo(jobsFolder()).absoluteFilePath());
  const QString absolute = QDir::cleanPath(QFileInfo(stage).absoluteFilePath());
  const QString realJobs = QFileInfo(jobs).canonicalFilePath();
  // The path is compared with both the configured and the resolved jobs folder, because _stage
  // returns a resolved path while cleanupOldStages lists below the configured one. The jobs folder
  // itself is ruled out, so a wrong argument cannot delete all stages at once.
  const bool below = (inside(absolute, jobs) && absolute != jobs) ||
                     (!realJobs.isEmpty() && inside(absolute, realJobs) && absolute != realJobs);
  if (!below || !QFileInfo::exists(absolute)) co_return;
  std::weak_ptr<bool> alive = _alive;
  try {
    const QString program = _executorProgram();
    const QJsonObject request = cleanupRequest(jobsFolder(), absolute);
    const QString requester = QStringLiteral("cleanup:") + absolute;
    const QStringList none;
    co_await helper(program, request, requester, none, kHelperOutputLimit, 10000);
  } catch (...) {
    // The stage is removed below whatever the executor said.
  }
  // From here to the end of the first attempt locals alone are used, so this part still works if
  // the object went away during the helper call.
  const QFileInfo place(absolute);
  const QString parent = place.absolutePath();
  const QString name = place.fileName();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // By descriptor: a run may leave a tree deeper than any whole path the system takes, folders it made
    // unreadable, and links, which are removed and never followed.
    if (agentRemoveTree(parent, name)) co_return;
    if (attempt == 3) break;
    QTimer timer;
    timer.setSingleShot(true);
    // Waits 100 ms after the first failure and 200 ms after the second; the third gives up without
    // waiting.
    timer.start(100 * attempt);
    co_await timer;
    // The object may have gone during the wait, and _stageLeft below is a member. A folder left
    // this way falls to a later cleanupOldStages.
    if (alive.expired()) co_return;
  }
  // Each stage may hold up to its disk limit: one left behind silently would let run after run fill the
  // disk. The user is told, and the folder stays for them to look at.
  qCWarning(lcAgentStages) << "a job stage could not be removed:" << absolute;
  if (_stageLeft) _stageLeft(absolute);
}

// Removes job folders not modified for an hour, one after another. A missing jobs folder means
// there is nothing to do, but one reached through a link is refused.
QCoro::Task<void> AgentTools::cleanupOldStages() {
  const QString jobs = jobsFolder();
  if (!QFileInfo(jobs).isDir()) co_return;
  const QString real = QFileInfo(jobs).canonicalFilePath();
  const QString absolute = QDir::cleanPath(QFileInfo(jobs).absoluteFilePath());
  if (real.isEmpty() || !inside(real, absolute) || !inside(absolute, real))
    throw AgentFailure(QStringLiteral("path_denied"));
  // The hour leaves the stages of current runs alone: a sandboxed command is limited to 120000 ms,
  // far below the 3600000 used here.
  const QDateTime cutoff = QDateTime::currentDateTimeUtc().addMSecs(-3600000);
  // Links are filtered out, so a link named like a job is not taken for a stage.
  const QFileInfoList entries =
      QDir(jobs).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
  for (const QFileInfo& entry : entries) {
    if (entry.fileName().startsWith(QLatin1String("job-")) && entry.lastModified().toUTC() < cutoff) {
      const QString stage = entry.absoluteFilePath();
      co_await _removeStage(stage);
    }
  }
}

// Read-only mode is refused and full access handed to _hostExecute at once, so the checks below,
// with their own limits, apply to the sandboxed route.
QCoro::Task<QJsonObject> AgentTools::_execute(QJsonObject args, QString taskId) {
  if (_mode == AgentPermissionMode::readOnly) throw AgentFailure(QStringLiteral("permission_read_only"));
  if (_mode == AgentPermissionMode::fullAccess) co_return co_await _hostExecute(args, taskId);
  const QString command = args.value(QStringLiteral("command")).toString();
  if (command.isEmpty() || command.size() > 16000) throw AgentFailure(QStringLiteral("invalid_command"));
  // The default cmd is not treated specially by the launcher, so it runs through /bin/sh.
  const QString shell = args.value(QStringLiteral("shell")).toString(QStringLiteral("cmd"));
  if (shell != QLatin1String("cmd") && shell != QLatin1String("node") && shell != QLatin1String("python"))
    throw AgentFailure(QStringLiteral("shell_requires_full_access"));
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  QString cwd = args.value(QStringLiteral("cwd")).toString(QStringLiteral("."));
  // Turns an absolute folder of the workspace into a relative one: with root /w/app, /w/app/src
  // becomes src and /w/app becomes a dot. The added slash keeps /w/app2 from matching; it stays
  // absolute for the check below.
  if (cwd == *_root)
    cwd = QStringLiteral(".");
  else if (cwd.startsWith(*_root + QLatin1Char('/')))
    cwd = cwd.mid(_root->size() + 1);
  if (cwd != QLatin1String(".") && !safeRelative(cwd))
    throw AgentFailure(QStringLiteral("permission_outside_workspace"));
  const QString listMethod = QStringLiteral("list");
  const QJsonObject listArgs = pathArgument(cwd);
  // The listing is dropped. It is made so that a missing or denied folder fails before a stage is
  // created and the workspace copied.
  co_await files(listMethod, listArgs, taskId);

  const QString stage = _stage();
  std::weak_ptr<bool> alive = _alive;
  QJsonObject reply;
  // C++ does not allow co_await inside a catch block, so the exception is stored, the stage
  // removed after the block, and the exception thrown again.
  std::exception_ptr failure;
  try {
    co_await _snapshotWorkspace(stage, taskId);
    if (!platform::makePrivateFolder(stage + QStringLiteral("/.runtime")) ||
        !writeFile(stage + QStringLiteral("/.runtime/execute.cjs"), QByteArray(kLauncher)) ||
        !writeFile(stage + QStringLiteral("/command.json"),
                   QJsonDocument(QJsonObject{{QStringLiteral("command"), command},
                                             {QStringLiteral("shell"), shell},
                                             {QStringLiteral("cwd"), cwd}})
                       .toJson(QJsonDocument::Compact)))
      throw AgentFailure(QStringLiteral("stage_unavailable"));
    const QStringList arguments = launcherArguments();
    // The launcher kills its child after 115000 ms, so with the default of 120000 it still has
    // time to exit with a status of its own before the executor's limit.
    const qint64 timeoutMs = integerArgument(args, QStringLiteral("timeoutMs"), 120000);
    reply = co_await _runStage(stage, kNode, arguments, taskId, timeoutMs);
  } catch (...) {
    failure = std::current_exception();
  }
  // _removeStage is a member and needs a living object. If the tools have gone, the folder stays
  // for cleanupOldStages.
  if (!alive.expired()) co_await _removeStage(stage);
  if (failure) std::rethrow_exception(failure);
  co_return QJsonObject{
      {QStringLiteral("exitCode"), reply.value(QStringLiteral("exitCode"))},
      {QStringLiteral("timedOut"), reply.value(QStringLiteral("timedOut"))},
      {QStringLiteral("stdout"), bounded(reply.value(QStringLiteral("stdout")).toString(), kStdoutLimit)},
      {QStringLiteral("stderr"), bounded(reply.value(QStringLiteral("stderr")).toString(), kStderrLimit)},
      {QStringLiteral("workspaceMode"), QStringLiteral("isolated-copy-results-only")},
      {QStringLiteral("excludedGeneratedDirectories"), QJsonArray::fromStringList(kGeneratedFolders)},
      {QStringLiteral("note"),
       QStringLiteral(
           "Execution ran on a temporary copy without network. Its file changes were not applied to the selected "
           "folder. Use workspace_write/edit or document_create to save approved changes. Installed workspace "
           "dependencies and system tools may be unavailable.")}};
}

// Starts a command on the real system. With a verification label it also fingerprints the source
// first and passes that along, so the answer can say whether the source changed during the run.
QCoro::Task<QJsonObject> AgentTools::_hostExecute(QJsonObject args, QString taskId) {
  // Reads members, so after a suspension the alive token has to be tested before this is called.
  const auto granted = [&] { return _mode == AgentPermissionMode::fullAccess && !_stopped(taskId); };
  if (!granted()) throw AgentFailure(QStringLiteral("full_access_not_granted"));
  const int epoch = _epoch;
  std::weak_ptr<bool> alive = _alive;
  const QString command = args.value(QStringLiteral("command")).toString();
  if (command.trimmed().isEmpty() || command.size() > 12000) throw AgentFailure(QStringLiteral("invalid_command"));
  // Without a cwd the workspace root is used, and a relative one is joined to it. An absolute
  // folder outside the workspace is accepted here; the verification check below is stricter. With
  // neither a root nor an absolute cwd the call fails.
  QString cwd = args.value(QStringLiteral("cwd")).isString() ? args.value(QStringLiteral("cwd")).toString()
                                                             : _root.value_or(QString());
  if (!cwd.isEmpty() && !cwd.startsWith(QLatin1Char('/')) && _root) cwd = *_root + QLatin1Char('/') + cwd;
  if (cwd.isEmpty() || !QFileInfo(cwd).isDir()) throw AgentFailure(QStringLiteral("workspace_required"));
  const QString shell = args.value(QStringLiteral("shell")).toString(QStringLiteral("powershell"));
  QString executable;
  QStringList arguments;
  if (shell == QLatin1String("powershell") || shell == QLatin1String("cmd")) {
    // Both shells of the original platform become the POSIX shell: its status is the last command's.
    executable = kShell;
    arguments = {QStringLiteral("-c"), command};
  } else if (shell == QLatin1String("node")) {
    executable = kNode;
    arguments = {QStringLiteral("-e"), command};
  } else if (shell == QLatin1String("python")) {
    executable = kPython;
    // Without -I Python puts the working directory on its import path, so a command can import the
    // project's modules; the sandbox launcher does pass -I.
    arguments = {QStringLiteral("-c"), command};
  } else {
    throw AgentFailure(QStringLiteral("shell_unsupported"));
  }
  if (_epoch != epoch || !granted()) throw AgentFailure(QStringLiteral("cancelled"));
  const QString label = args.value(QStringLiteral("verification")).toString().trimmed();
  const QString marker = args.value(QStringLiteral("successMarker")).toString();
  QJsonObject before;
  QString realCwd = cwd;
  if (!label.isEmpty()) {
    if (!_root || marker.isEmpty() || marker.size() > 1000)
      throw AgentFailure(QStringLiteral("verification_marker_required"));
    // Links are resolved on both sides before comparing, so a linked folder that really lies
    // elsewhere does not count as part of the project.
    realCwd = QFileInfo(cwd).canonicalFilePath();
    const QString realRoot = QFileInfo(*_root).canonicalFilePath();
    // A mismatch is returned as an ordinary answer instead of thrown, so the caller gets both
    // directories and the advice along with the code.
    if (workspaceId(realRoot) != workspaceId(*_root) || !inside(realCwd, realRoot))
      co_return QJsonObject{
          {QStringLiteral("error"), QStringLiteral("verification_workspace_mismatch")},
          {QStringLiteral("executionDirectory"), realCwd},
          {QStringLiteral("workspaceDirectory"), *_root},
          {QStringLiteral("message"),
           QStringLiteral(
               "Select the project as the task workspace in VEKO before recording verification for that project.")}};
    const QString root = *_root;
    const QStringList denied = protectedRoots();
    // Has to finish before the process starts, or the fingerprint could already include changes
    // made by the command.
    before = co_await agentSourceSnapshotOffThread(root, denied);
    if (alive.expired() || !_root) throw AgentFailure(QStringLiteral("cancelled"));
  }
  // The snapshot was a long wait, so the right to run is confirmed once more right before the
  // request is built and started.
  if (alive.expired() || _epoch != epoch || !granted()) throw AgentFailure(QStringLiteral("cancelled"));
  QJsonObject request{{QStringLiteral("permission"), QStringLiteral("full-access")},
                      {QStringLiteral("executable"), executable},
                      {QStringLiteral("arguments"), QJsonArray::fromStringList(arguments)},
                      {QStringLiteral("successMarker"), marker}};
  if (!label.isEmpty()) {
    request.insert(QStringLiteral("_sourceBefore"), before);
    request.insert(QStringLiteral("_sourceRoot"), *_root);
    request.insert(QStringLiteral("_sourceDeniedRoots"), QJsonArray::fromStringList(protectedRoots()));
    request.insert(QStringLiteral("_verificationLabel"), label);
  }
  // The path is made absolute and tidied as text, without resolving links: /w/app/. becomes
  // /w/app.
  request.insert(QStringLiteral("cwd"), QDir::cleanPath(QFileInfo(cwd).absoluteFilePath()));
  // A request for 500 ms is raised to 1000, and the upper end is 30 minutes, against two minutes
  // in the sandbox.
  request.insert(QStringLiteral("timeoutMs"),
                 std::clamp<qint64>(integerArgument(args, QStringLiteral("timeoutMs"), 120000), 1000, 1800000));
  request.insert(
      QStringLiteral("environment"),
      QJsonObject{{QStringLiteral("PATH"), _runtimeFolder + QStringLiteral(":/usr/local/bin:/usr/bin:/bin")}});
  AgentProcesses& processes = _hostProcesses();
  const QJsonObject answer = co_await processes.start(request, args, taskId);
  // start may already have launched the process when access was withdrawn, so throwing alone would
  // leave it running. The task's processes are cancelled first, provided the object and its
  // manager still exist.
  if (alive.expired() || _epoch != epoch || !granted()) {
    if (!alive.expired() && _processes) co_await _processes->cancel(taskId);
    throw AgentFailure(QStringLiteral("cancelled"));
  }
  co_return answer;
}

}  // namespace veko
