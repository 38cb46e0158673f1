// AgentTools: the module capability tools. The text analyses and the test driver come from the module
// library through ModuleTextTools; what runs here is reading the source, the Python inspection, the
// test run with its verification receipt, and the research fetch with evidence.

#include "app/core/agent/agent_processes.h"
#include "app/core/agent/agent_tools.h"
#include "app/core/agent/agent_verification.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <cstdlib>

namespace veko {

namespace {

// Reads, inspects, runs and tests files for the module tools, and fetches web text as evidence.
// _module chooses the handler by tool name; handlers that work on a workspace file load it through
// _moduleSource, so path, text and hash travel together. Python inspection and the SQL probe are
// answered by a helper process, while previews, compile checks and tests go through _execute. In
// full access such a run may still be going when _execute returns, so _waitRunning has to finish
// before _hostStdout collects the output that is searched for marked lines. Refusals and
// cancellations leave as AgentFailure codes.
constexpr qint64 kModuleSourceLimit = 256000;

// Reads {"path", "source"} on standard input; answers the syntax check and the structural findings.
const char* const kInspectionScript = R"PY(
import ast, json, sys
try:
    request = json.loads(sys.stdin.read())
    try:
        tree = ast.parse(request["source"], filename=request["path"])
    except SyntaxError as error:
        print(json.dumps({"ok": True, "result": {"syntaxValid": False, "issues": [
            {"kind": "syntax_error", "line": error.lineno, "message": error.msg}]}}))
        sys.exit(0)
    symbols, issues = [], []
    queue = [tree]
    while queue:
        node = queue.pop(0)
        queue.extend(ast.iter_child_nodes(node))
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)) and len(symbols) < 300:
            symbols.append({"name": node.name, "line": node.lineno, "kind": type(node).__name__})
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            defaults = list(node.args.defaults) + [d for d in node.args.kw_defaults if d is not None]
            for default in defaults:
                if isinstance(default, (ast.List, ast.Dict, ast.Set)) and len(issues) < 300:
                    issues.append({"kind": "mutable_default", "line": default.lineno, "function": node.name})
        if isinstance(node, ast.ExceptHandler) and node.type is None and len(issues) < 300:
            issues.append({"kind": "bare_except", "line": node.lineno})
    print(json.dumps({"ok": True, "result": {"syntaxValid": True, "symbols": symbols, "issues": issues,
        "bounded": len(symbols) >= 300 or len(issues) >= 300,
        "scope": "AST syntax and selected structural checks; not a correctness proof"}}))
except Exception:
    print(json.dumps({"ok": False, "code": "python_inspection_failed"}))
)PY";

// With -I Python ignores its environment variables and the user's site folder and keeps the
// working directory off the import path, so a workspace file named json.py or ast.py cannot
// replace the modules the script imports. The script is plain ASCII, which is why fromLatin1 is
// enough.
QStringList inspectionArguments() {
  return {QStringLiteral("-I"), QStringLiteral("-c"), QString::fromLatin1(kInspectionScript)};
}

// Hashes the UTF-8 form of the text and gives 64 lower-case hex digits. Empty text still gives a
// full hash, not an empty string.
QString sha256Text(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// UTC, so the stamp ends in Z and does not depend on the machine's time zone.
QString nowText() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

// The limit of a capability run guards against a hang, not against a busy machine: while more tasks
// want a core than there are cores each runs that much slower, so the limit stretches by the runnable
// tasks per core over the last minute, as the capability script's own bounds inside it do.
qint64 capabilityRunLimitMs(qint64 idleMs) {
  // One sample is asked for, which is the one-minute average. If getloadavg cannot deliver it, or
  // the core count is unknown, the factor stays 1 and the idle limit is used unchanged.
  double load[1] = {0};
  const int cores = QThread::idealThreadCount();
  // A load of 12 on 4 cores gives 3, so 10000 ms becomes 30000. A load of 2 on 4 cores gives 0.5
  // and is raised to 1, so a quiet machine never shortens the limit; a load of 64 gives 16 and is
  // held at 8, so a hang still ends.
  const double slower = ::getloadavg(load, 1) == 1 && cores > 0 ? std::clamp(load[0] / cores, 1.0, 8.0) : 1.0;
  return qint64(double(idleMs) * slower);
}

}  // namespace

// Compares the name with each known tool in turn; a name that matches none reaches the throw at
// the end. The parameters are taken by value so that the coroutine frame owns them while it is
// suspended.
QCoro::Task<QJsonObject> AgentTools::_module(QString name, QJsonObject args, QString taskId) {
  if (name == QLatin1String("module_web_preview") || name == QLatin1String("module_compile_check")) {
    const QString kind =
        name == QLatin1String("module_web_preview") ? QStringLiteral("preview") : QStringLiteral("compile");
    co_return co_await _moduleCapability(kind, args, taskId);
  }
  if (name == QLatin1String("module_python_inspect")) co_return co_await _modulePythonInspect(args, taskId);
  if (name == QLatin1String("module_test_run")) co_return co_await _moduleTestRun(args, taskId);
  if (name == QLatin1String("module_research_fetch")) co_return co_await _moduleResearchFetch(args, taskId);
  // The callback is part of the condition: when it is not set, the name falls through to
  // tool_unavailable instead of an empty function being called. module_code_map below works the
  // same way.
  if (name == QLatin1String("module_evidence_extract") && _moduleText.evidence) {
    const QJsonObject source = co_await _moduleSource(args, taskId);
    co_return _moduleText.evidence(
        source.value(QStringLiteral("path")).toString(), source.value(QStringLiteral("source")).toString(),
        source.value(QStringLiteral("sha256")).toString(), args.value(QStringLiteral("query")).toString());
  }
  if (name == QLatin1String("module_code_map") && _moduleText.codeMap) {
    const QJsonObject source = co_await _moduleSource(args, taskId);
    co_return _moduleText.codeMap(source.value(QStringLiteral("path")).toString(),
                                  source.value(QStringLiteral("source")).toString(),
                                  source.value(QStringLiteral("sha256")).toString());
  }
  if (name == QLatin1String("module_sql_probe")) {
    QJsonObject request;
    request.insert(QStringLiteral("kind"), QStringLiteral("sql"));
    // Inserting an undefined value into a QJsonObject leaves the key out, so a missing setup or
    // query is absent from the request rather than null.
    request.insert(QStringLiteral("setup"), args.value(QStringLiteral("setup")));
    request.insert(QStringLiteral("query"), args.value(QStringLiteral("query")));
    const QString node = QStringLiteral("/usr/bin/node");
    const QStringList arguments{_runtimeFolder + QStringLiteral("/host/src/module-capabilities.cjs")};
    // The idle limit of 10000 ms can stretch to 80000 at the highest load factor, which fits
    // easily in the int that helper takes.
    const QJsonObject reply =
        co_await helper(node, request, taskId, arguments, 256000, int(capabilityRunLimitMs(10000)));
    // A reply whose result is missing or not an object comes back as an empty object.
    co_return reply.value(QStringLiteral("result")).toObject();
  }
  throw AgentFailure(QStringLiteral("tool_unavailable"));
}

// Reads a whole file by paging through the files helper and joining the pages. The result holds
// the path, the text and the hash reported with it, so callers can tie their findings to one
// version of the file.
QCoro::Task<QJsonObject> AgentTools::_moduleSource(QJsonObject args, QString requester) {
  const QJsonValue pathValue = args.value(QStringLiteral("path"));
  // Checked before the first read, so a path that is not a string or not a relative one that
  // safeRelative accepts never reaches the helper.
  if (!pathValue.isString() || !safeRelative(pathValue.toString())) throw AgentFailure(QStringLiteral("path_denied"));
  const QString path = pathValue.toString();
  QString source;
  QString sha;
  qint64 offset = 0;
  const QString method = QStringLiteral("read");
  for (;;) {
    QJsonObject read = pathArgument(path);
    read.insert(QStringLiteral("offset"), offset);
    read.insert(QStringLiteral("limit"), 32000);
    // The first page has no hash to name yet. Each later request carries the one the first page
    // reported, so that all pages are held to the same version; without it, an edit between two
    // reads could join halves of different files.
    if (!sha.isEmpty()) read.insert(QStringLiteral("expectedSha256"), sha);
    const QJsonObject answer = co_await files(method, read, requester);
    if (sha.isEmpty()) sha = answer.value(QStringLiteral("sha256")).toString();
    source += answer.value(QStringLiteral("content")).toString();
    // Counted in QString characters, not bytes, and tested after each page is added. Eight pages
    // of 32000 make exactly 256000 and pass; one character more throws. Stopping here also bounds
    // the memory a huge file can take.
    if (source.size() > kModuleSourceLimit) throw AgentFailure(QStringLiteral("file_too_large"));
    const QJsonValue next = answer.value(QStringLiteral("nextOffset"));
    // A null or absent nextOffset marks the last page. An empty file therefore ends after one pass
    // with empty text.
    if (next.isNull() || next.isUndefined()) break;
    offset = next.toInteger();
  }
  QJsonObject out = pathArgument(path);
  out.insert(QStringLiteral("source"), source);
  out.insert(QStringLiteral("sha256"), sha);
  co_return out;
}

// The object from _moduleSource is itself the request: the script takes path and source from it
// and leaves the hash unread. The source is parsed into a tree and not executed.
QCoro::Task<QJsonObject> AgentTools::_modulePythonInspect(QJsonObject args, QString taskId) {
  const QJsonObject source = co_await _moduleSource(args, taskId);
  // The suffix test is case-sensitive, so a name ending in .PY is refused. It runs after the read,
  // so a denied path is reported as path_denied before the format is looked at.
  if (!source.value(QStringLiteral("path")).toString().endsWith(QLatin1String(".py")))
    throw AgentFailure(QStringLiteral("format_not_supported"));
  const QString python = QStringLiteral("/usr/bin/python3");
  const QStringList arguments = inspectionArguments();
  const QJsonObject reply =
      co_await helper(python, source, taskId, arguments, 256000, int(capabilityRunLimitMs(15000)));
  QJsonObject result = reply.value(QStringLiteral("result")).toObject();
  // Path and hash are added here because the script does not return them; they tell the caller
  // which text the line numbers belong to.
  result.insert(QStringLiteral("path"), source.value(QStringLiteral("path")));
  result.insert(QStringLiteral("sha256"), source.value(QStringLiteral("sha256")));
  co_return result;
}

// Turns a started host process into a finished one by asking again until its state is no longer
// running. An answer without a state, or already finished, is returned at once. The loop has no
// deadline of its own, so the end comes from the timeoutMs given at the start or from a
// cancellation.
QCoro::Task<QJsonObject> AgentTools::_waitRunning(QJsonObject answer, QJsonObject args, QString taskId) {
  std::weak_ptr<bool> alive = _alive;
  while (answer.value(QStringLiteral("state")).toString() == QLatin1String("running")) {
    QJsonObject wait;
    // Taken from the latest answer, so each wait answer has to carry the processId on for the next
    // pass.
    wait.insert(QStringLiteral("processId"), answer.value(QStringLiteral("processId")));
    wait.insert(QStringLiteral("yieldMs"), 1000);
    wait.insert(QStringLiteral("_vekoSessionId"), args.value(QStringLiteral("_vekoSessionId")));
    // Checked before each wait because the mode and the process manager can both change while the
    // coroutine is suspended; _processes is dereferenced right after.
    if (_mode != AgentPermissionMode::fullAccess || !_processes) throw AgentFailure(QStringLiteral("cancelled"));
    const QString tool = QStringLiteral("process_wait");
    answer = co_await _processes->operate(tool, wait, taskId);
    // The tools object may have been destroyed during the wait. The local token answers that
    // without touching a member, so it must be tested before the loop reads _mode again.
    if (alive.expired()) throw AgentFailure(QStringLiteral("cancelled"));
  }
  co_return answer;
}

QCoro::Task<QString> AgentTools::_hostStdout(QJsonObject answer, QJsonObject args, QString taskId) {
  // A host session keeps its output in the sealed archive; it is read back page by page. Only the last
  // pages are read: what the callers look for (a marker, the final test counts) is printed last, and a
  // chatty run must not push it out of reach.
  constexpr int kPages = 64;
  // 64 pages of 32000 characters make a window of 2048000 characters.
  constexpr qint64 kPage = 32000;
  std::weak_ptr<bool> alive = _alive;
  QString out;
  // With 2500000 characters of output reading starts at 452000; with 2048000 or fewer the
  // difference is not positive and it starts at 0. A missing stdoutChars counts as 0 and also
  // starts at the beginning.
  qint64 offset = std::max<qint64>(0, answer.value(QStringLiteral("stdoutChars")).toInteger(0) - kPages * kPage);
  const QString tool = QStringLiteral("process_output");
  // If the process manager has gone between two pages the loop ends and the text gathered so far
  // is returned, where _waitRunning would throw.
  for (int page = 0; page < kPages && _processes; ++page) {
    QJsonObject read;
    read.insert(QStringLiteral("processId"), answer.value(QStringLiteral("processId")));
    read.insert(QStringLiteral("channel"), QStringLiteral("stdout"));
    read.insert(QStringLiteral("offset"), offset);
    read.insert(QStringLiteral("limit"), kPage);
    read.insert(QStringLiteral("_vekoSessionId"), args.value(QStringLiteral("_vekoSessionId")));
    const QJsonObject chunk = co_await _processes->operate(tool, read, taskId);
    if (alive.expired()) throw AgentFailure(QStringLiteral("cancelled"));
    out += chunk.value(QStringLiteral("text")).toString();
    // The current offset is the fallback, so a chunk without nextOffset counts as no progress and
    // ends the loop below instead of asking for the same page again.
    const qint64 next = chunk.value(QStringLiteral("nextOffset")).toInteger(offset);
    // The text was added before this test, so the final page is kept when next reaches totalChars.
    if (next <= offset || next >= chunk.value(QStringLiteral("totalChars")).toInteger()) break;
    offset = next;
  }
  co_return out;
}

// Runs the capability script as a Node program on the host and picks its answer out of standard
// output by a marker at the start of a line. Both ways out return the process fields as well, so a
// failed run can still be examined.
QCoro::Task<QJsonObject> AgentTools::_moduleCapability(QString kind, QJsonObject args, QString taskId) {
  // The mode has to be settled first: under another mode _execute would refuse the run or send it
  // to the sandboxed copy.
  if (_mode != AgentPermissionMode::fullAccess) throw AgentFailure(QStringLiteral("module_requires_full_access"));
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  std::weak_ptr<bool> alive = _alive;
  const int epoch = _epoch;
  // The order matters: _epoch and _stopped belong to the object, so the token is tested first and
  // the short circuit keeps a destroyed object from being read. Capturing by reference works
  // because the lambda and its locals live in the same coroutine frame.
  const auto gone = [&] { return alive.expired() || _epoch != epoch || _stopped(taskId); };
  const QJsonObject source = co_await _moduleSource(args, taskId);
  // _root is tested again because it may have been cleared during the read, and it is dereferenced
  // for the request below.
  if (gone() || !_root) throw AgentFailure(QStringLiteral("cancelled"));
  // The artefact folder stays after the call: it holds what the capability produced (a screenshot, the
  // checker's full output) until the stage clean-up of a later connection.
  const QString artifacts = _stage();
  QJsonObject request;
  request.insert(QStringLiteral("kind"), kind);
  request.insert(QStringLiteral("path"), source.value(QStringLiteral("path")));
  request.insert(QStringLiteral("sha256"), source.value(QStringLiteral("sha256")));
  request.insert(QStringLiteral("root"), *_root);
  request.insert(QStringLiteral("deniedRoots"), QJsonArray::fromStringList(protectedRoots()));
  request.insert(QStringLiteral("artifactDir"), artifacts);
  request.insert(QStringLiteral("cacheDir"), _dataFolder + QStringLiteral("/cache/mypy"));
  request.insert(QStringLiteral("python"), QStringLiteral("/usr/bin/python3"));
  if (kind == QLatin1String("preview")) {
    // The default of 1280 stands in for an absent width alone; a width that is present is passed
    // on as it is, even if it is null.
    request.insert(QStringLiteral("width"),
                   args.contains(QStringLiteral("width")) ? args.value(QStringLiteral("width")) : QJsonValue(1280));
    request.insert(QStringLiteral("steps"), args.contains(QStringLiteral("steps")) ? args.value(QStringLiteral("steps"))
                                                                                   : QJsonValue(QJsonArray()));
  } else {
    request.insert(QStringLiteral("language"), args.value(QStringLiteral("language")));
  }
  // Both the script path and the request enter the program as JSON literals, never as code.
  const QString script = _runtimeFolder + QStringLiteral("/host/src/module-capabilities.cjs");
  // QJsonDocument takes an array or object at the top, so the path is written as a one-element
  // array and the brackets are cut off: ["/a/b.cjs"] becomes "/a/b.cjs", quotes and escapes
  // intact. The two-argument arg fills both places in one pass, so a %2 inside the path is not
  // replaced by the request.
  const QString command =
      QStringLiteral(
          "require(%1).run(%2).then((r)=>{process.stdout.write('VEKO_CAPABILITY_RESULT:'+JSON.stringify(r)+'\\n');},"
          "(e)=>{process.stderr.write(String((e&&e.message)||e)+'\\n');process.exitCode=1;});")
          .arg(QString::fromUtf8(QJsonDocument(QJsonArray{script}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
               QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)));
  // _hostExecute refuses commands over 12000 characters, and the command holds the whole request,
  // so long steps or many denied roots count towards that limit. The timeout reaches at most
  // 480000 ms, well below the 1800000 that _hostExecute allows.
  QJsonObject run{{QStringLiteral("shell"), QStringLiteral("node")},
                  {QStringLiteral("cwd"), QStringLiteral(".")},
                  {QStringLiteral("timeoutMs"), capabilityRunLimitMs(60000)},
                  {QStringLiteral("yieldMs"), 1000},
                  {QStringLiteral("command"), command},
                  {QStringLiteral("_vekoCallId"), args.value(QStringLiteral("_vekoCallId"))},
                  {QStringLiteral("_vekoSessionId"), args.value(QStringLiteral("_vekoSessionId"))}};
  QJsonObject answer = co_await _execute(run, taskId);
  if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
  answer = co_await _waitRunning(answer, args, taskId);
  if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
  const QString out = co_await _hostStdout(answer, args, taskId);
  if (alive.expired()) throw AgentFailure(QStringLiteral("cancelled"));
  static const QLatin1String marker("VEKO_CAPABILITY_RESULT:");
  // A missing exitCode is undefined and does not equal 0, so it counts as a failure. A missing
  // timedOut does not.
  const bool clean = answer.value(QStringLiteral("exitCode")) == QJsonValue(0) &&
                     answer.value(QStringLiteral("timedOut")) != QJsonValue(true);
  QJsonObject result = answer;
  for (const QString& line : out.split(QLatin1Char('\n'))) {
    // The first marked line wins. After a failed or timed-out run no line is accepted, even if the
    // script had already printed its result.
    if (!clean || !line.startsWith(marker)) continue;
    result.insert(QStringLiteral("result"), QJsonDocument::fromJson(line.mid(marker.size()).toUtf8()).object());
    result.insert(QStringLiteral("note"),
                  QStringLiteral("Adapter diagnostics are not a complete task acceptance receipt."));
    co_return result;
  }
  result.insert(QStringLiteral("available"), false);
  result.insert(QStringLiteral("note"),
                QStringLiteral("No successful adapter result; inspect the saved output and report the limitation."));
  co_return result;
}

// Runs one test file and judges the result from several independent signs: exit status, marker,
// structured counts and equal source fingerprints before and after. In full access the
// fingerprints come from the host run's verification; otherwise they are taken here around the
// sandboxed run.
QCoro::Task<QJsonObject> AgentTools::_moduleTestRun(QJsonObject args, QString taskId) {
  const QString runner = args.value(QStringLiteral("runner")).toString();
  const QJsonValue pathValue = args.value(QStringLiteral("path"));
  const QString path = pathValue.toString();
  const bool node = runner == QLatin1String("node");
  const bool typed = node ? (path.endsWith(QLatin1String(".js")) || path.endsWith(QLatin1String(".cjs")) ||
                             path.endsWith(QLatin1String(".mjs")))
                          : path.endsWith(QLatin1String(".py"));
  // The suffix has to fit the runner, so runner python with a.js is refused. A leading dash is
  // refused because a command line could read the path as an option.
  if ((!node && runner != QLatin1String("python")) || !pathValue.isString() || !safeRelative(path) ||
      path.startsWith(QLatin1Char('-')) || !typed)
    throw AgentFailure(QStringLiteral("invalid_test_target"));
  if (!_moduleText.testCommand) throw AgentFailure(QStringLiteral("tool_unavailable"));
  // The run and its fingerprints span long waits: the tools may close (and go), the mode change or the
  // task be cancelled meanwhile, and then no receipt is made from what is left.
  std::weak_ptr<bool> alive = _alive;
  const int epoch = _epoch;
  const auto gone = [&] { return alive.expired() || _epoch != epoch || _stopped(taskId); };
  QJsonObject probe = pathArgument(path);
  // One character is enough: the read is made so that a missing or denied file fails here, before
  // anything is run, and its content is dropped.
  probe.insert(QStringLiteral("limit"), 1);
  const QString read = QStringLiteral("read");
  co_await files(read, probe, taskId);
  if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
  // The marker carries the current time, so a success line from an earlier run does not match this
  // one.
  const QString marker =
      QStringLiteral("VEKO_TESTS_PASSED_") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000);
  QString driver = _moduleText.testCommand(runner, path, QStringLiteral("/usr/bin/python3"), marker);
  // Kept from before the run because the steps after it must follow the route _execute took;
  // gone() catches a change of epoch in between.
  const bool full = _mode == AgentPermissionMode::fullAccess;
  QJsonObject before;
  if (!full) {
    if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
    const QString root = *_root;
    const QStringList denied = protectedRoots();
    // Taken before the workspace is copied, so that equal fingerprints at the end mean the tested
    // copy was made from this source.
    before = co_await agentSourceSnapshotOffThread(root, denied);
    if (gone() || !_root) throw AgentFailure(QStringLiteral("cancelled"));
  }
  const QString label = runner + QStringLiteral(" test: ") + path;
  // The verification label and successMarker are read by _hostExecute; the sandboxed route of
  // _execute does not use them, which is why this method also looks for the marker itself.
  QJsonObject run{{QStringLiteral("shell"), QStringLiteral("node")},
                  {QStringLiteral("command"), driver},
                  {QStringLiteral("cwd"), QStringLiteral(".")},
                  {QStringLiteral("timeoutMs"), 120000},
                  {QStringLiteral("yieldMs"), 1000},
                  {QStringLiteral("verification"), label},
                  {QStringLiteral("successMarker"), marker},
                  {QStringLiteral("_vekoCallId"), args.value(QStringLiteral("_vekoCallId"))},
                  {QStringLiteral("_vekoSessionId"), args.value(QStringLiteral("_vekoSessionId"))}};
  QJsonObject answer = co_await _execute(run, taskId);
  if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
  QString out;
  if (full) {
    answer = co_await _waitRunning(answer, args, taskId);
    if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
    out = co_await _hostStdout(answer, args, taskId);
    if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
  } else {
    out = answer.value(QStringLiteral("stdout")).toString();
  }
  QJsonValue counts;
  for (const QString& line : out.split(QLatin1Char('\n'))) {
    if (!line.startsWith(QLatin1String("VEKO_TEST_RESULT:"))) continue;
    // 17 is the length of VEKO_TEST_RESULT: with its colon. There is no break, so the last line
    // that parses as an object wins, and a malformed one leaves earlier counts in place.
    const QJsonDocument document = QJsonDocument::fromJson(line.mid(17).toUtf8());
    if (document.isObject()) counts = document.object();
  }
  QJsonObject sourceBefore = before;
  QJsonObject sourceAfter;
  const QJsonObject verification = answer.value(QStringLiteral("verification")).toObject();
  if (full) {
    sourceBefore = verification.value(QStringLiteral("sourceBefore")).toObject();
    sourceAfter = verification.value(QStringLiteral("sourceAfter")).toObject();
  } else {
    if (!_root) throw AgentFailure(QStringLiteral("cancelled"));
    const QString root = *_root;
    const QStringList denied = protectedRoots();
    sourceAfter = co_await agentSourceSnapshotOffThread(root, denied);
    if (gone()) throw AgentFailure(QStringLiteral("cancelled"));
  }
  const QJsonObject tests = counts.toObject();
  // Total 5, passed 5, failed 0 qualifies with exit status 0 and the marker. Total 5 with passed
  // 0, as when all tests are skipped, does not, and neither does a result without a failed field.
  // A missing cancelled counts as 0.
  const bool clean =
      answer.value(QStringLiteral("exitCode")) == QJsonValue(0) &&
      answer.value(QStringLiteral("timedOut")) != QJsonValue(true) && out.contains(marker) && counts.isObject() &&
      tests.value(QStringLiteral("total")).toDouble(0) > 0 && tests.value(QStringLiteral("passed")).toDouble(0) > 0 &&
      tests.contains(QStringLiteral("failed")) && tests.value(QStringLiteral("failed")) == QJsonValue(0) &&
      tests.value(QStringLiteral("cancelled")).toDouble(0) == 0;
  // Both snapshots must be complete, because two absent hashes would otherwise compare equal. In
  // full access the verdict recorded with the host run has to agree too.
  const bool passed = clean && (!full || verification.value(QStringLiteral("passed")) == QJsonValue(true)) &&
                      sourceBefore.value(QStringLiteral("complete")) == QJsonValue(true) &&
                      sourceAfter.value(QStringLiteral("complete")) == QJsonValue(true) &&
                      sourceBefore.value(QStringLiteral("sha256")) == sourceAfter.value(QStringLiteral("sha256"));
  QJsonObject result = answer;
  result.insert(QStringLiteral("runner"), runner);
  result.insert(QStringLiteral("path"), path);
  result.insert(QStringLiteral("tests"), counts.isObject() ? counts : QJsonValue());
  // Replaces the verification that came with the answer, so the receipt has the same shape and the
  // stricter verdict for both routes.
  result.insert(QStringLiteral("verification"), QJsonObject{{QStringLiteral("label"), label},
                                                            {QStringLiteral("sourceBefore"), sourceBefore},
                                                            {QStringLiteral("sourceAfter"), sourceAfter},
                                                            {QStringLiteral("passed"), passed}});
  if (!counts.isObject())
    result.insert(QStringLiteral("note"),
                  QStringLiteral("No structured test result was received; this is not passing evidence."));
  co_return result;
}

// Fetches a page and adds what is needed to cite it: address, time, hash and the passages found
// for the query. The evidence callback is tested first, so nothing is fetched when it is not set.
QCoro::Task<QJsonObject> AgentTools::_moduleResearchFetch(QJsonObject args, QString taskId) {
  if (!_moduleText.evidence) throw AgentFailure(QStringLiteral("tool_unavailable"));
  const QString url = args.value(QStringLiteral("url")).toString();
  QJsonObject answer = co_await _fetch(url, taskId);
  // text is preferred and content is the fallback. With neither, the hash and the evidence are
  // made from empty text.
  const QString text = answer.value(QStringLiteral("text")).isString() ? answer.value(QStringLiteral("text")).toString()
                       : answer.value(QStringLiteral("content")).isString()
                           ? answer.value(QStringLiteral("content")).toString()
                           : QString();
  // Covers the text as returned by _fetch, encoded as UTF-8, not the bytes the server sent.
  const QString sha = sha256Text(text);
  // The address as requested; a redirect is not reflected in this field.
  answer.insert(QStringLiteral("sourceUrl"), args.value(QStringLiteral("url")));
  answer.insert(QStringLiteral("retrievedAt"), nowText());
  answer.insert(QStringLiteral("contentSha256"), sha);
  answer.insert(QStringLiteral("evidence"), _moduleText.evidence(QStringLiteral("web.txt"), text, sha,
                                                                 args.value(QStringLiteral("query")).toString()));
  co_return answer;
}

}  // namespace veko
