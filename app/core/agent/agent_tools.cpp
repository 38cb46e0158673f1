// AgentTools: the permission gate, dispatch, workspace selection, grants and the files helper request.

#include "app/core/agent/agent_tools.h"

#include "app/core/agent/agent_processes.h"
#include "app/core/agent/agent_skills.h"
#include "app/core/agent/agent_verification.h"
#include "app/core/base/child_run.h"
#include "app/platform/common/private_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <cmath>

namespace veko {

const QStringList AgentTools::kGeneratedFolders = {
    QStringLiteral(".dart_tool"),  QStringLiteral(".gradle"),       QStringLiteral(".venv"),
    QStringLiteral("venv"),        QStringLiteral(".pytest_cache"), QStringLiteral(".mypy_cache"),
    QStringLiteral(".ruff_cache"), QStringLiteral(".cache"),        QStringLiteral("build"),
    QStringLiteral("dist"),        QStringLiteral("target"),        QStringLiteral("coverage")};

namespace {

// The module tools the catalog knows; a grant never holds anything else.
const QSet<QString>& moduleToolNames() {
  static const QSet<QString> names = {
      QStringLiteral("module_evidence_extract"), QStringLiteral("module_code_map"),
      QStringLiteral("module_python_inspect"),   QStringLiteral("module_test_run"),
      QStringLiteral("module_sql_probe"),        QStringLiteral("module_web_preview"),
      QStringLiteral("module_compile_check"),    QStringLiteral("module_research_fetch")};
  return names;
}

// canonicalFilePath() is empty for a path that does not exist. The fallback then cleans the
// absolute path by its text alone, so a folder not created yet can still be compared.
QString resolved(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

QJsonObject researchRequest(const QString& method, const QString& key, const QString& value) {
  return {{QStringLiteral("method"), method}, {key, value}};
}

QString encoded(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

AgentTools::AgentTools(QString runtimeFolder, QString dataFolder, ChangeRecorder recordChange,
                       QStringList extraDeniedRoots, QString accountScope, Clock* clock)
    : _runtimeFolder(std::move(runtimeFolder)),
      _dataFolder(std::move(dataFolder)),
      _accountScope(std::move(accountScope)),
      _extraDenied(std::move(extraDeniedRoots)),
      _recordChange(std::move(recordChange)),
      _clock(clock) {}

AgentTools::~AgentTools() {
  close();
  *_alive = false;
}

// Compares text only, so both paths must be resolved beforehand. The added slash keeps to whole
// segments: "/a/b" is inside "/a", "/ab" is not. A root counts as inside itself.
bool AgentTools::inside(const QString& path, const QString& root) {
  QString base = root;
  while (base.size() > 1 && base.endsWith(QLatin1Char('/'))) base.chop(1);
  // With the slash added, "/" would become "//" and match no ordinary path, so it has its own
  // case.
  if (base == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
  return path == base || path.startsWith(base + QLatin1Char('/'));
}

bool AgentTools::safeRelative(const QString& path) {
  if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\')) ||
      path.contains(QLatin1Char(':')) || path.contains(QChar(0)))
    return false;
  // split() keeps empty parts, so "a//b" and "a/" are refused here along with "a/../b".
  for (const QString& segment : path.split(QLatin1Char('/'))) {
    if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..")) return false;
  }
  return true;
}

// Names the folder that holds the data folder, not just the data folder itself, so its siblings
// are covered too. The list goes to the files helper as denyRoots and also guards workspace
// selection and attachments.
QStringList AgentTools::protectedRoots() const {
  QStringList roots{QFileInfo(_dataFolder).absolutePath(), _runtimeFolder};
  roots << _extraDenied;
  return roots;
}

QString AgentTools::_filesProgram() const { return _runtimeFolder + QStringLiteral("/bin/veko-agent-files"); }
QString AgentTools::_executorProgram() const { return _runtimeFolder + QStringLiteral("/bin/veko-agent-executor"); }

// Builds the process manager on first use, and again after setPermission() has dropped it, so a
// reference from here must not be kept across a mode change. The output handler is handed over
// here because setOutputHandler() reaches only a manager that already exists.
AgentProcesses& AgentTools::_hostProcesses() {
  if (!_processes) {
    _processes = std::make_unique<AgentProcesses>(_runtimeFolder, _dataFolder, _accountScope, _clock);
    _processes->setSourceSnapshot(&agentSourceSnapshot);
    if (_output) _processes->setOutputListener(_output);
  }
  return *_processes;
}

// A catalog in progress holds its index, and these tools can be closed under it (a new mode, the tab
// gone): from then on its reads fail instead of reaching tools that no longer exist.
std::shared_ptr<AgentSkills> AgentTools::_skills() {
  if (!_skillIndex) {
    const std::weak_ptr<bool> alive = _alive;
    _skillIndex = std::make_shared<AgentSkills>(
        [this, alive](QString root, QString method, QJsonObject params) {
          if (alive.expired()) throw AgentFailure(QStringLiteral("tool_unavailable"));
          return _skillFile(root, method, params);
        },
        [this, alive]() { return alive.expired() ? QStringList() : _skillFolders; });
  }
  return _skillIndex;
}

// A skill folder inside the workspace is walked from the workspace root, one segment at a time without
// following links, so a link such as skills -> $HOME cannot lead the skill tools out of the workspace.
// Imported folders were chosen by the user and are served from their own (resolved) root.
QCoro::Task<QJsonObject> AgentTools::_skillFile(QString root, QString method, QJsonObject params) {
  // Three cases go to the helper unchanged: no workspace, a root equal to the workspace (which
  // would leave no prefix), and a root outside it.
  if (!_root || root == *_root || !inside(root, *_root)) co_return co_await skillFiles(root, method, params);
  // With workspace "/w" and root "/w/x/skills" the prefix is "x/skills", and "a/SKILL.md" becomes
  // "x/skills/a/SKILL.md". The +1 skips the slash, so _root must not end in one.
  const QString prefix = root.mid(_root->size() + 1);
  const QString path = params.value(QStringLiteral("path")).toString();
  params.insert(QStringLiteral("path"), path == QLatin1String(".") ? prefix : prefix + QLatin1Char('/') + path);
  const QString workspace = *_root;
  QJsonObject result = co_await skillFiles(workspace, method, params);
  if (method == QLatin1String("list")) {
    // Undoes the prefix for the caller: "x/skills/a" becomes "a" again. Entries outside the
    // prefix, and the prefix folder itself, are left out.
    QJsonArray entries;
    for (const auto& value : result.value(QStringLiteral("entries")).toArray()) {
      QJsonObject entry = value.toObject();
      const QString inner = entry.value(QStringLiteral("path")).toString();
      if (!inner.startsWith(prefix + QLatin1Char('/'))) continue;
      entry.insert(QStringLiteral("path"), inner.mid(prefix.size() + 1));
      entries.append(entry);
    }
    result.insert(QStringLiteral("entries"), entries);
  }
  co_return result;
}

void AgentTools::setOutputHandler(OutputHandler handler) {
  AgentToolExecutor::setOutputHandler(std::move(handler));
  if (_processes) _processes->setOutputListener(_output);
}

bool AgentTools::_stopped(const QString& requester) const { return _closed || _cancelled.contains(requester); }

// A real mode change ends what runs under the old mode: host processes are closed and their
// manager dropped, tasks inside a call are marked cancelled and running helpers are killed.
// Setting the current mode again returns early and disturbs nothing.
void AgentTools::setPermission(AgentPermissionMode mode) {
  if (mode == _mode) return;
  ++_epoch;
  _mode = mode;
  if (_processes) _processes->close();
  _processes.reset();
  // _active holds the tasks that are inside execute() at this moment; a task between two calls is
  // not marked and can go on under the new mode.
  for (const QString& task : std::as_const(_active)) _cancelled.insert(task);
  for (const auto& process : std::as_const(_running)) {
    if (process) process->kill();
  }
}

// Grants are withdrawn and the task is marked cancelled before the first co_await, so other code
// that runs during the wait already finds the task stopped.
QCoro::Task<void> AgentTools::cancel(QString taskId) {
  std::weak_ptr<bool> alive = _alive;
  revokeAttachmentReads(taskId);
  _cancelled.insert(taskId);
  if (_processes) co_await _processes->cancel(taskId);
  // The tools may have been destroyed during the wait; no member may be touched after that.
  if (alive.expired()) co_return;
  // The processes to await are collected in a local list, because _running can change, or go away
  // with these tools, while the loop below is suspended. QPointer turns null if a process is
  // deleted meanwhile.
  QList<QPointer<QProcess>> killed;
  for (auto it = _running.begin(); it != _running.end(); ++it) {
    // The colon ends the task id, so cancelling "t1" matches "t1:5" but not "t12:5".
    if (it.key().startsWith(taskId + QLatin1Char(':')) && it.value()) {
      it.value()->kill();
      killed << it.value();
    }
  }
  // The wait gives the event loop back: each killed helper is awaited, up to two seconds, so that a
  // caller who goes on after the cancel never meets a helper of this task still ending.
  for (const auto& process : killed) {
    auto ending = waitForChildEnd(process, std::chrono::milliseconds(2000));
    co_await ending;
  }
}

// Kills without waiting, unlike cancel(), so it can be called from the destructor. It may run more
// than once. After it _stopped() is true for every requester, which also keeps new grants from
// being stored.
void AgentTools::close() {
  _closed = true;
  if (_processes) _processes->close();
  _attachmentGrants.clear();
  _moduleGrants.clear();
  for (const auto& process : std::as_const(_running)) {
    if (process && process->state() != QProcess::NotRunning) process->kill();
  }
}

void AgentTools::authorizeModuleTools(const QString& taskId, const QStringList& tools) {
  // The first grant for a task stands: a later call changes nothing until revokeModuleTools()
  // removes it. This also holds for an empty grant.
  if (_stopped(taskId) || _moduleGrants.contains(taskId)) return;
  QSet<QString> granted;
  if (_moduleText.validateTools) {
    try {
      // The two branches differ on a bad name: when the validator throws, the whole list grants
      // nothing, while the fallback below drops just the unknown names and grants the rest.
      const QStringList checked = _moduleText.validateTools(QJsonArray::fromStringList(tools));
      granted = QSet<QString>(checked.begin(), checked.end());
    } catch (const AgentFailure&) {
      // A list the module library refuses grants nothing.
    }
  } else {
    for (const QString& tool : tools) {
      if (moduleToolNames().contains(tool)) granted.insert(tool);
    }
  }
  // Stored even when empty. execute() looks names up here, so a task with an empty grant gets
  // "module_tool_not_granted" for its module tools.
  _moduleGrants.insert(taskId, granted);
}

void AgentTools::revokeModuleTools(const QString& taskId) { _moduleGrants.remove(taskId); }

void AgentTools::authorizeAttachmentReads(const QString& taskId, const QList<AgentAttachment>& attachments) {
  if (_stopped(taskId)) return;
  QHash<QString, QString> grant;
  // Keys are lower-cased because _files() looks the requested path up in lower case. Of two
  // attachments with the same reference the later one wins.
  for (const auto& attachment : attachments) grant.insert(attachment.reference().toLower(), attachment.path());
  // Replaces an earlier grant of the task as a whole, unlike module grants, where the first one
  // stays.
  _attachmentGrants.insert(taskId, grant);
}

void AgentTools::revokeAttachmentReads(const QString& taskId) { _attachmentGrants.remove(taskId); }

// ---- workspace ----

// The places no workspace may be: "/", system folders, the XDG config, data and cache folders, the
// protected roots, the home folder itself and other people's homes.
bool AgentTools::workspaceRefused(const QString& candidate) const {
  // The candidate must already be canonical, since it is compared by text with resolved folders.
  // An unset or empty HOME leaves `home` empty, which makes the rules below stricter: everything
  // under /home and /root is then refused.
  const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const QString home = env.contains(QStringLiteral("HOME")) && !env.value(QStringLiteral("HOME")).isEmpty()
                           ? resolved(env.value(QStringLiteral("HOME")))
                           : QString();
  // These names need no resolving: where /bin is a link to /usr/bin, a canonical candidate reads
  // "/usr/bin" and is caught by "/usr".
  QStringList refused{QStringLiteral("/usr"),  QStringLiteral("/etc"), QStringLiteral("/bin"),
                      QStringLiteral("/sbin"), QStringLiteral("/lib"), QStringLiteral("/lib64"),
                      QStringLiteral("/boot"), QStringLiteral("/dev"), QStringLiteral("/proc"),
                      QStringLiteral("/sys"),  QStringLiteral("/run"), QStringLiteral("/var"),
                      QStringLiteral("/opt")};
  const std::pair<QString, QString> xdg[] = {{QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral(".config")},
                                             {QStringLiteral("XDG_DATA_HOME"), QStringLiteral(".local/share")},
                                             {QStringLiteral("XDG_CACHE_HOME"), QStringLiteral(".cache")}};
  // A variable set to an empty string counts as unset. The usual place below the home folder is
  // used then, provided the home folder is known.
  for (const auto& [name, fallback] : xdg) {
    const QString value = env.value(name);
    if (!value.isEmpty())
      refused << resolved(value);
    else if (!home.isEmpty())
      refused << resolved(home + QLatin1Char('/') + fallback);
  }
  for (const QString& root : protectedRoots()) refused << resolved(root);
  // Other people's homes: everything under /home that is not this home, and root's home unless it is
  // this one.
  const QStringList userFolders{QStringLiteral("/home"), QStringLiteral("/root")};
  // The home folder is refused by equality alone; a test with inside() would refuse the user's
  // projects below it as well.
  bool denied = candidate == QLatin1String("/") || (!home.isEmpty() && candidate == home);
  for (const QString& root : std::as_const(refused)) denied = denied || inside(candidate, root);
  for (const QString& users : std::as_const(userFolders)) {
    // With home "/home/a", "/home/a/p" passes, while "/home/b/p" and "/home" itself are refused.
    // "/root/p" passes just when the home folder is "/root" or contains it.
    if (inside(candidate, users) && (home.isEmpty() || !inside(candidate, home))) denied = true;
  }
  return denied;
}

QCoro::Task<void> AgentTools::selectWorkspace(QString folder, std::optional<QString> expectedRoot) {
  const QFileInfo info(folder);
  // Empty for a missing folder or a broken link, which is refused here with the same code as a
  // file.
  const QString candidate = info.canonicalFilePath();
  if (candidate.isEmpty() || !info.isDir()) throw AgentFailure(QStringLiteral("workspace_denied"));
  if (expectedRoot && workspaceId(candidate) != workspaceId(*expectedRoot))
    throw AgentFailure(QStringLiteral("workspace_denied"));

  if (workspaceRefused(candidate)) throw AgentFailure(QStringLiteral("workspace_denied"));

  // _files() takes its root from _root, so the candidate has to be in place before the trial
  // listing. If the helper cannot list it, the former workspace, or none, is put back and the
  // failure goes on to the caller.
  const auto previous = _root;
  _root = candidate;
  try {
    const QString method = QStringLiteral("list");
    const QJsonObject args = pathArgument(QStringLiteral("."));
    const QString requester = QStringLiteral("workspace-validation");
    co_await files(method, args, requester);
  } catch (...) {
    _root = previous;
    throw;
  }
}

// ---- the files helper ----

QCoro::Task<QJsonObject> AgentTools::files(QString method, QJsonObject args, QString requester) {
  // Requests that come through here may read at most kReadPageLimit at a time; the larger
  // allowance is reached through readWhole().
  co_return co_await _files(std::move(method), std::move(args), std::move(requester), kReadPageLimit);
}

QCoro::Task<QJsonObject> AgentTools::readWhole(QString path, QString requester) {
  const QString method = QStringLiteral("read");
  // The limit is given twice on purpose: in the arguments as the amount wanted, and below as the
  // highest value _files() accepts. Raising only the first would end in "read_range_invalid".
  const QJsonObject args{{QStringLiteral("path"), path}, {QStringLiteral("limit"), kWholeReadLimit}};
  co_return co_await _files(method, args, std::move(requester), kWholeReadLimit);
}

// Turns a tool's arguments into one helper request. It checks the mode, settles which root and
// path the helper is to work on, adds the fields that set its bounds, and for reads works out the
// paging fields of the answer. `readLimit` is the largest "limit" a read may ask for.
QCoro::Task<QJsonObject> AgentTools::_files(QString method, QJsonObject args, QString requester, qint64 readLimit) {
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  const bool writing =
      method == QLatin1String("write") || method == QLatin1String("edit") || method == QLatin1String("write_binary");
  if (writing && _mode == AgentPermissionMode::readOnly) throw AgentFailure(QStringLiteral("permission_read_only"));
  QJsonObject request = args;
  if (method == QLatin1String("read")) {
    // A missing or null value takes the fallback. Anything else must be a whole number in range
    // and is refused rather than clamped: "10" as a string, 2.5 and -1 all fail with
    // "read_range_invalid".
    const auto integer = [&](const QString& key, qint64 fallback, qint64 min, qint64 max) {
      const QJsonValue value = args.value(key);
      if (value.isUndefined() || value.isNull()) return fallback;
      const double number = value.toDouble(std::nan(""));
      if (!value.isDouble() || number != std::floor(number) || number < double(min) || number > double(max))
        throw AgentFailure(QStringLiteral("read_range_invalid"));
      return qint64(number);
    };
    request.insert(QStringLiteral("offset"),
                   integer(QStringLiteral("offset"), 0, 0, std::numeric_limits<qint32>::max()));
    request.insert(QStringLiteral("limit"), integer(QStringLiteral("limit"), 16000, 1, readLimit));
  }
  QString root = *_root;
  const QJsonValue pathValue = args.value(QStringLiteral("path"));
  if (pathValue.isString()) {
    const QString path = pathValue.toString();
    // The attachment prefix is matched without regard to case, so ".VEKO-attachments/x" also needs
    // a grant instead of being taken for a workspace file.
    const QString lower = path.toLower();
    if (lower == QLatin1String(".veko-attachments") || lower.startsWith(QLatin1String(".veko-attachments/"))) {
      const auto grant = _attachmentGrants.value(requester);
      // Grants are kept per requester, so one task cannot read by reference what was attached to
      // another. A requester without a grant gets an empty table and fails here.
      if (!grant.contains(lower)) throw AgentFailure(QStringLiteral("attachment_not_authorized"));
      if (method != QLatin1String("read") && method != QLatin1String("read_binary"))
        throw AgentFailure(QStringLiteral("attachment_not_authorized"));
      // The reference is swapped for the real file: its folder becomes the root and its name the
      // path. That is how an attachment outside the workspace can be read without full access.
      const QFileInfo attachment(grant.value(lower));
      root = attachment.absolutePath();
      request.insert(QStringLiteral("path"), attachment.fileName());
    } else if (path.startsWith(QLatin1Char('/'))) {
      // Any absolute path needs full access, even one that points into the workspace; in the other
      // modes paths must be relative to it.
      if (_mode != AgentPermissionMode::fullAccess) throw AgentFailure(QStringLiteral("permission_outside_workspace"));
      // A listing or search has the named folder itself as its root. Other methods split the path:
      // "/tmp/a/b.txt" gives root "/tmp/a" and path "b.txt".
      if (method == QLatin1String("list") || method == QLatin1String("search")) {
        root = QDir::cleanPath(path);
        request.insert(QStringLiteral("path"), QStringLiteral("."));
      } else {
        const QFileInfo file(QDir::cleanPath(path));
        root = file.absolutePath();
        request.insert(QStringLiteral("path"), file.fileName());
      }
    }
  }
  // From here on fields are set over the copied arguments, so a "root", "method" or "denyRoots"
  // that came in with the call is replaced. The denied roots are sent in full access mode too.
  request.insert(QStringLiteral("method"), method);
  request.insert(QStringLiteral("root"), root);
  request.insert(QStringLiteral("denyRoots"), QJsonArray::fromStringList(protectedRoots()));
  // The helper refuses a write that this computer would act on later unless the user approved it.
  request.remove(QStringLiteral("_vekoUserApproved"));
  // "confirmed" is set for each write, which also replaces a value the arguments carried. Only the
  // JSON value true counts as approval: 1 or "true" gives false.
  if (writing) {
    request.insert(QStringLiteral("confirmed"), args.value(QStringLiteral("_vekoUserApproved")) == true);
    // The helper also reads the settings of repositories elsewhere in the workspace, which may name the file.
    request.insert(QStringLiteral("workspaceRoot"), *_root);
  }
  request.insert(QStringLiteral("backupRoot"), _dataFolder + QStringLiteral("/backups"));
  request.insert(QStringLiteral("accountScope"), _accountScope);
  const QJsonObject reply = co_await helper(_filesProgram(), request, requester);
  const QJsonValue result = reply.value(QStringLiteral("result"));
  if (!result.isObject()) throw AgentFailure(QStringLiteral("tool_failed"));
  QJsonObject answer = result.toObject();
  if (method == QLatin1String("read")) {
    // Lets a caller that reads page by page notice a change between pages: _review() sends the
    // hash from the page before with the next request.
    const QString expected = args.value(QStringLiteral("expectedSha256")).toString();
    if (!expected.isEmpty() && answer.value(QStringLiteral("sha256")).toString() != expected)
      throw AgentFailure(QStringLiteral("file_changed_read_first"));
    const qint64 offset = answer.value(QStringLiteral("offset")).toInteger();
    const bool truncated = answer.value(QStringLiteral("truncated")).toBool();
    // A page is partial when text before or after it is left out. A truncated page at offset 16000
    // with 16000 characters gives nextOffset 32000; the last page gives null. size() counts UTF-16
    // units, so the helper's offsets must count the same way.
    answer.insert(QStringLiteral("partial"), offset > 0 || truncated);
    answer.insert(
        QStringLiteral("nextOffset"),
        truncated ? QJsonValue(offset + answer.value(QStringLiteral("content")).toString().size()) : QJsonValue());
  }
  co_return answer;
}

// Needs no workspace and makes no mode check, so skill folders can be listed before a workspace is
// chosen. The root and the denied roots are set after the arguments are copied and replace fields
// of the same name.
QCoro::Task<QJsonObject> AgentTools::skillFiles(QString root, QString method, QJsonObject args) {
  QJsonObject request = args;
  request.insert(QStringLiteral("root"), root);
  request.insert(QStringLiteral("method"), method);
  request.insert(QStringLiteral("denyRoots"), QJsonArray::fromStringList(protectedRoots()));
  const QString requester = QStringLiteral("skill-catalog");
  const QJsonObject reply = co_await helper(_filesProgram(), request, requester);
  if (!reply.value(QStringLiteral("result")).isObject()) throw AgentFailure(QStringLiteral("tool_failed"));
  co_return reply.value(QStringLiteral("result")).toObject();
}

// ---- dispatch ----

QCoro::Task<QJsonObject> AgentTools::execute(QString name, QJsonObject args, QString taskId) {
  // Mode first, then the module grant, and both before the task enters _active, so a refused call
  // leaves no trace there.
  if (!agentPermissionAllows(_mode, name)) throw AgentFailure(QStringLiteral("permission_read_only"));
  if (name.startsWith(QLatin1String("module_")) && !_moduleGrants.value(taskId).contains(name))
    throw AgentFailure(QStringLiteral("module_tool_not_granted"));
  // The tools may be destroyed while the call is suspended. The weak pointer is held apart from
  // the object, so it can still be asked before _active is touched, on success and on failure
  // alike.
  std::weak_ptr<bool> alive = _alive;
  _active.insert(taskId);
  QJsonObject result;
  try {
    result = co_await _dispatch(name, args, taskId);
  } catch (...) {
    if (!alive.expired()) _active.remove(taskId);
    throw;
  }
  if (!alive.expired()) _active.remove(taskId);
  // This one error comes back as a result instead of an exception, so that the details stay in
  // "content" for the caller. Other failures leave execute() as exceptions.
  if (result.value(QStringLiteral("error")).toString() == QLatin1String("verification_workspace_mismatch"))
    co_return QJsonObject{{QStringLiteral("ok"), false},
                          {QStringLiteral("error"), QStringLiteral("verification_workspace_mismatch")},
                          {QStringLiteral("content"), encoded(result)}};
  co_return QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("content"), encoded(result)}};
}

// Maps a tool name to its handler by exact match; a name that no branch takes ends in
// "tool_unavailable". Handlers check for themselves whether they need a workspace.
QCoro::Task<QJsonObject> AgentTools::_dispatch(QString name, QJsonObject args, QString taskId) {
  if (name == QLatin1String("workspace_list")) {
    // Only a missing path means the workspace root; a path that is present is passed on as given.
    if (!args.contains(QStringLiteral("path"))) args.insert(QStringLiteral("path"), QStringLiteral("."));
    const QString method = QStringLiteral("list");
    co_return co_await files(method, args, taskId);
  }
  static const QHash<QString, QString> fileMethods = {{QStringLiteral("workspace_read"), QStringLiteral("read")},
                                                      {QStringLiteral("workspace_search"), QStringLiteral("search")}};
  static const QHash<QString, QString> writeMethods = {{QStringLiteral("workspace_write"), QStringLiteral("write")},
                                                       {QStringLiteral("workspace_edit"), QStringLiteral("edit")}};
  if (fileMethods.contains(name)) {
    const QString method = fileMethods.value(name);
    co_return co_await files(method, args, taskId);
  }
  if (writeMethods.contains(name)) {
    const QString method = writeMethods.value(name);
    co_return co_await _write(method, args, taskId);
  }
  if (name == QLatin1String("workspace_snapshot")) {
    if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
    const QString root = *_root;
    const QStringList denied = protectedRoots();
    co_return co_await agentSourceSnapshotOffThread(root, denied);
  }
  // The contract is acknowledged and its arguments are not looked at here.
  if (name == QLatin1String("task_contract")) co_return QJsonObject{{QStringLiteral("recorded"), true}};
  if (name == QLatin1String("task_review")) co_return co_await _review(args, taskId);
  if (name == QLatin1String("execute")) co_return co_await _execute(args, taskId);
  if (name.startsWith(QLatin1String("process_")) &&
      (name == QLatin1String("process_status") || name == QLatin1String("process_wait") ||
       name == QLatin1String("process_cancel") || name == QLatin1String("process_output"))) {
    // Checked before _hostProcesses(), which would otherwise create the process manager in a mode
    // that may not use it.
    if (_mode != AgentPermissionMode::fullAccess) throw AgentFailure(QStringLiteral("full_access_not_granted"));
    co_return co_await _hostProcesses().operate(name, args, taskId);
  }
  if (name == QLatin1String("document_read") || name == QLatin1String("document_create"))
    co_return co_await _document(name, args, taskId);
  if (name == QLatin1String("workspace_git_status")) co_return co_await _gitStatus(taskId);
  if (name == QLatin1String("web_fetch")) {
    const QString url = args.value(QStringLiteral("url")).toString();
    co_return co_await _fetch(url, taskId);
  }
  if (name == QLatin1String("web_search")) {
    const QString query = args.value(QStringLiteral("query")).toString();
    if (query.isEmpty() || query.size() > 1000) throw AgentFailure(QStringLiteral("invalid_query"));
    const QJsonObject request = researchRequest(QStringLiteral("search"), QStringLiteral("query"), query);
    co_return co_await _research(request, taskId);
  }
  if (name == QLatin1String("skills_list")) {
    // The local pointer keeps the skills object alive until its coroutine ends, even if these
    // tools are destroyed meanwhile.
    const std::shared_ptr<AgentSkills> skills = _skills();
    co_return co_await skills->catalog(_root);
  }
  if (name == QLatin1String("skill_read")) {
    const QJsonValue id = args.value(QStringLiteral("name"));
    // A name given as a number is taken as its text, so 7 becomes "7"; a missing name becomes an
    // empty id.
    const QString skillId = id.isString() ? id.toString() : id.toVariant().toString();
    const QJsonValue path = args.value(QStringLiteral("path"));
    // A path that is not a string counts as not given.
    const std::optional<QString> resource = path.isString() ? std::optional<QString>(path.toString()) : std::nullopt;
    const std::shared_ptr<AgentSkills> skills = _skills();
    co_return co_await skills->read(skillId, resource);
  }
  if (name == QLatin1String("task_plan")) co_return AgentSkills::plan(args);
  if (moduleToolNames().contains(name)) co_return co_await _module(name, args, taskId);
  throw AgentFailure(QStringLiteral("tool_unavailable"));
}

QCoro::Task<QJsonObject> AgentTools::_write(QString method, QJsonObject args, QString taskId) {
  // A refused or failed write throws here, so no change is recorded for it.
  QJsonObject reply = co_await files(method, args, taskId);
  AgentChange change;
  change.path = args.value(QStringLiteral("path")).toString();
  change.backupId = reply.value(QStringLiteral("backupId")).toString();
  change.sha256 = reply.value(QStringLiteral("sha256")).toString();
  // Anything but a plain true in "existed", including a missing field, records the file as
  // created.
  change.created = reply.value(QStringLiteral("existed")) != QJsonValue(true);
  change.workspace = _root.value_or(QString());
  if (_recordChange) _recordChange(change);
  reply.remove(QStringLiteral("before"));
  co_return reply;
}

// Checks that the "code" and "regressionTest" reference of each check names a line that exists,
// then answers with a source snapshot. An empty list of checks passes; more than 40 are refused.
QCoro::Task<QJsonObject> AgentTools::_review(QJsonObject args, QString taskId) {
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  const QJsonValue checks = args.value(QStringLiteral("checks"));
  if (!checks.isArray() || checks.toArray().size() > 40) throw AgentFailure(QStringLiteral("invalid_review"));
  // The shape of the whole list is checked first, so a malformed entry fails before a file is
  // read.
  for (const auto& check : checks.toArray()) {
    if (!check.isObject()) throw AgentFailure(QStringLiteral("invalid_review"));
  }
  for (const auto& check : checks.toArray()) {
    for (int which = 0; which < 2; ++which) {
      const QString key = which == 0 ? QStringLiteral("code") : QStringLiteral("regressionTest");
      const auto reference = agentReviewReference(check.toObject().value(key));
      if (!reference) throw AgentFailure(QStringLiteral("review_reference_invalid"));
      const auto& [path, line] = *reference;
      qint64 lines = 1;
      qint64 offset = 0;
      QString sha;
      for (;;) {
        QJsonObject read{
            {QStringLiteral("path"), path}, {QStringLiteral("offset"), offset}, {QStringLiteral("limit"), 32000}};
        // The first page is read without a hash; later pages must match it, or _files() throws
        // "file_changed_read_first". Otherwise line breaks from two versions of the file could be
        // added together.
        if (!sha.isEmpty()) read.insert(QStringLiteral("expectedSha256"), sha);
        const QString method = QStringLiteral("read");
        const QJsonObject answer = co_await files(method, read, taskId);
        sha = answer.value(QStringLiteral("sha256")).toString();
        lines += answer.value(QStringLiteral("content")).toString().count(QLatin1Char('\n'));
        // Stops at the page that holds the line, so the rest of a long file is not read.
        if (lines >= line) break;
        // No next offset means the file ended before the line was reached.
        if (answer.value(QStringLiteral("nextOffset")).isNull() ||
            answer.value(QStringLiteral("nextOffset")).isUndefined())
          throw AgentFailure(QStringLiteral("review_reference_invalid"));
        offset = answer.value(QStringLiteral("nextOffset")).toInteger();
      }
    }
  }
  // Asked again because the root can change while the reads above are awaited.
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  const QString root = *_root;
  const QStringList denied = protectedRoots();
  QJsonObject snapshot = co_await agentSourceSnapshotOffThread(root, denied);
  snapshot.insert(QStringLiteral("reviewReferencesChecked"), true);
  co_return snapshot;
}

// ---- attachments and skill folders ----

QCoro::Task<AgentAttachment> AgentTools::inspectAttachment(QString path) {
  if (_closed) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  const QFileInfo info(path);
  const QString real = info.canonicalFilePath();
  if (real.isEmpty()) throw AgentFailure(QStringLiteral("file_unavailable"));
  // The attachment's path is canonical, so each protected root is resolved as well; a root spelled
  // through a link would not match by text.
  for (const QString& root : protectedRoots()) {
    if (inside(real, resolved(root))) throw AgentFailure(QStringLiteral("path_denied"));
  }
  const QString name = real.section(QLatin1Char('/'), -1);
  // A name without a dot is taken whole: "Makefile" gives "makefile", which must then be a listed
  // type itself.
  const QString type = name.section(QLatin1Char('.'), -1).toLower();
  if (!AgentAttachment::fileTypes().contains(type)) throw AgentFailure(QStringLiteral("format_not_supported"));
  const QFileInfo target(real);
  const bool office = type == QLatin1String("docx") || type == QLatin1String("xlsx") || type == QLatin1String("pdf");
  // Office and PDF files may have up to 20 MiB, others up to 512 KiB, the limit itself included.
  // Something that is not a regular file, such as a folder named "x.pdf", gets the same error
  // code.
  if (!target.isFile() || target.size() > (office ? 20971520 : 524288))
    throw AgentFailure(QStringLiteral("file_too_large"));
  co_return AgentAttachment(real, target.size());
}

QCoro::Task<void> AgentTools::importSkills(QString folder) {
  const QString real = resolved(folder);
  const QString method = QStringLiteral("list");
  const QJsonObject args = pathArgument(QStringLiteral("."));
  // The listing is a test: the helper gets the denied roots with it, and if it refuses the folder
  // the failure ends the import before anything is stored.
  co_await skillFiles(real, method, args);
  // The resolved path is compared, so importing a folder again, or through a link to it, succeeds
  // without a second entry.
  if (_skillFolders.contains(real)) co_return;
  // Loading keeps only the first folders of the file; an import past that would be dropped silently
  // at the next connection, so it is refused now.
  if (_skillFolders.size() >= kSkillFolderLimit) throw AgentFailure(QStringLiteral("skill_folder_limit"));
  _skillFolders << real;
  if (!platform::makePrivateFolder(_dataFolder)) throw AgentFailure(QStringLiteral("skill_import_failed"));
  // QSaveFile writes to a temporary file and replaces the old list at commit(), so a failed write
  // leaves the former list in place. The private mode is set before the content is written.
  QSaveFile file(_dataFolder + QStringLiteral("/skill-folders.json"));
  if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(platform::kPrivateFileMode) ||
      file.write(QJsonDocument(QJsonArray::fromStringList(_skillFolders)).toJson(QJsonDocument::Compact)) < 0 ||
      !file.commit()) {
    // Nothing is awaited since the folder was appended, so the last entry is still this one, and
    // removing it brings the list back in line with the file.
    _skillFolders.removeLast();
    throw AgentFailure(QStringLiteral("skill_import_failed"));
  }
}

// The argument only tells whether workspace skills are wanted; its value is not used as a path.
QCoro::Task<QJsonObject> AgentTools::skillCatalog(std::optional<QString> workspace) {
  // The selected (resolved) root, so the workspace's skill folders are walked from it.
  const std::optional<QString> root = workspace ? _root : std::nullopt;
  const std::shared_ptr<AgentSkills> skills = _skills();
  co_return co_await skills->catalog(root);
}

// A missing or unreadable file, or one that holds no JSON array, means no imports and is not a
// failure. The folders are not looked up on disk here.
QCoro::Task<void> AgentTools::loadSkillImports() {
  QFile file(_dataFolder + QStringLiteral("/skill-folders.json"));
  if (!file.open(QIODevice::ReadOnly)) co_return;
  const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
  if (!document.isArray()) co_return;
  for (const auto& value : document.array()) {
    // Counts the folders kept, so entries that are not strings and duplicates use up no place
    // under the limit.
    if (_skillFolders.size() >= kSkillFolderLimit) break;
    if (value.isString() && !_skillFolders.contains(value.toString())) _skillFolders << value.toString();
  }
}

}  // namespace veko
