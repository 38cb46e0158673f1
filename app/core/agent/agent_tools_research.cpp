// AgentTools: documents, git status and the web.

#include "app/core/agent/agent_tools.h"

#include "app/platform/common/private_files.h"
#include "app/platform/preferences.h"

#include <QDateTime>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

namespace veko {

// Takes the raw address bytes, first octet first: 4 for IPv4, 16 for IPv6. Any other length is
// refused.
bool AgentTools::publicAddress(const QByteArray& address) {
  if (address.size() == 4) {
    const int a = quint8(address[0]);
    const int b = quint8(address[1]);
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && (b == 168 || b == 0 || b == 2)) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 198 && (b == 18 || b == 19 || b == 51)) return false;
    if (a == 203 && b == 0) return false;
    return true;
  }
  if (address.size() == 16) {
    // The mask keeps the top three bits, so just 2000::/3 passes, the global unicast range.
    // Loopback ::1 and IPv4-mapped addresses begin with a zero byte and fail; link-local fe80::
    // gives 0xE0 and fails as well.
    if ((quint8(address[0]) & 0xE0) != 0x20) return false;
    // These prefixes lie inside 2000::/3 and need their own test: documentation addresses, 6to4
    // and Teredo. The last two carry an IPv4 address inside them, which the IPv4 rules above would
    // never see.
    if (address.startsWith(QByteArray::fromHex("20010db8")) || address.startsWith(QByteArray::fromHex("2002")) ||
        address.startsWith(QByteArray::fromHex("20010000")))
      return false;
    return true;
  }
  return false;
}

// Gives the trimmed setting, or nothing when it is unset or blank. A std::exception from the
// preferences also counts as unset, so _research has a single case to handle.
std::optional<QString> AgentTools::searchEndpoint() {
  std::optional<QString> endpoint;
  try {
    endpoint = Preferences::shared()->string(QStringLiteral("veko_agent_search_endpoint"));
  } catch (const std::exception&) {
  }
  if (!endpoint || endpoint->trimmed().isEmpty()) return std::nullopt;
  return endpoint->trimmed();
}

namespace {

// Besides limiting what can be read or created, this list keeps path characters out of the staged
// file name, because the format is appended to "document." in _document.
const QStringList kDocumentFormats = {QStringLiteral("txt"),  QStringLiteral("md"),   QStringLiteral("csv"),
                                      QStringLiteral("docx"), QStringLiteral("xlsx"), QStringLiteral("pdf")};

// -I is Python's isolated mode: PYTHON* variables and the user's site folder are ignored. The
// relative paths match what _document places in the stage, so the two must change together.
QStringList officeArguments() {
  return {QStringLiteral("-I"), QStringLiteral(".runtime/python/office_worker.py"), QStringLiteral("request.json")};
}

// The two flags make Node keep the path of a symbolic link instead of resolving it to its target.
// The script path matches the folder that _gitStatus copies into the stage.
QStringList gitArguments() {
  return {QStringLiteral("--preserve-symlinks"), QStringLiteral("--preserve-symlinks-main"),
          QStringLiteral(".runtime/git/git_worker.cjs")};
}

QJsonObject readOutputRequest(const QString& jobs, const QString& stage, const QString& name) {
  QJsonObject request;
  request.insert(QStringLiteral("operation"), QStringLiteral("read-output"));
  request.insert(QStringLiteral("baseRoot"), jobs);
  request.insert(QStringLiteral("stagingRoot"), stage);
  request.insert(QStringLiteral("name"), name);
  return request;
}

}  // namespace

// Reads or creates a document by running the office worker in a temporary stage. The worker gets a
// fixed file name, not the user's path; the real file is read and written through files() alone. A
// read returns the worker's result, while a create fetches the produced file, writes it and
// reports the change.
QCoro::Task<QJsonObject> AgentTools::_document(QString name, QJsonObject args, QString taskId) {
  const bool creating = name == QLatin1String("document_create");
  if (creating && _mode == AgentPermissionMode::readOnly) throw AgentFailure(QStringLiteral("permission_read_only"));
  const QString path = args.value(QStringLiteral("path")).toString();
  // Without an explicit format the text after the last dot decides, in lower case:
  // "notes/Plan.DOCX" gives "docx". A path with no dot yields the whole path, which the list then
  // normally rejects.
  const QString format = (args.contains(QStringLiteral("format")) ? args.value(QStringLiteral("format")).toString()
                                                                  : path.section(QLatin1Char('.'), -1))
                             .toLower();
  if (!kDocumentFormats.contains(format)) throw AgentFailure(QStringLiteral("format_not_supported"));
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  if (creating) {
    // The write at the end would refuse these places; refusing them now keeps the worker from running
    // for a document that can never be saved.
    const QString lower = path.toLower();
    // Compared in lower case, so ".Veko-Attachments/a.txt" is refused too. Both the folder itself
    // and whatever lies below it are covered.
    if (lower == QLatin1String(".veko-attachments") || lower.startsWith(QLatin1String(".veko-attachments/")))
      throw AgentFailure(QStringLiteral("attachment_not_authorized"));
    if (path.startsWith(QLatin1Char('/')) && _mode != AgentPermissionMode::fullAccess)
      throw AgentFailure(QStringLiteral("permission_outside_workspace"));
  }
  const QString document = QStringLiteral("document.") + format;
  const QString stage = _stage();
  std::weak_ptr<bool> alive = _alive;
  QJsonObject result;
  // C++ does not allow co_await inside a catch handler. The exception is kept here so that the
  // stage can be removed first, then it is thrown again.
  std::exception_ptr failure;
  try {
    _copyRuntime(_runtimeFolder + QStringLiteral("/office"), stage + QStringLiteral("/.runtime/python"));
    if (!creating) {
      const QString method = QStringLiteral("read_binary");
      const QJsonObject readArgs = pathArgument(path);
      const QJsonObject read = co_await files(method, readArgs, taskId);
      // NewOnly makes the open fail if the name already exists in the stage. The file object goes
      // out of scope at the end of this block, which flushes and closes it before the worker
      // starts.
      QFile out(stage + QLatin1Char('/') + document);
      const QByteArray bytes = QByteArray::fromBase64(read.value(QStringLiteral("base64")).toString().toLatin1());
      if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly, platform::kPrivateFileMode) ||
          out.write(bytes) != bytes.size())
        throw AgentFailure(QStringLiteral("stage_unavailable"));
    }
    QJsonObject request;
    request.insert(QStringLiteral("method"), creating ? QStringLiteral("create") : QStringLiteral("read"));
    request.insert(creating ? QStringLiteral("output") : QStringLiteral("source"), document);
    request.insert(QStringLiteral("format"), format);
    // An absent title, content or rows is sent as an empty string or array, so the worker finds
    // each key. An explicit null is passed on as null.
    request.insert(QStringLiteral("title"), args.value(QStringLiteral("title")).isUndefined()
                                                ? QJsonValue(QString())
                                                : args.value(QStringLiteral("title")));
    request.insert(QStringLiteral("content"), args.value(QStringLiteral("content")).isUndefined()
                                                  ? QJsonValue(QString())
                                                  : args.value(QStringLiteral("content")));
    request.insert(QStringLiteral("rows"), args.value(QStringLiteral("rows")).isUndefined()
                                               ? QJsonValue(QJsonArray())
                                               : args.value(QStringLiteral("rows")));
    QFile requestFile(stage + QStringLiteral("/request.json"));
    if (!requestFile.open(QIODevice::WriteOnly | QIODevice::NewOnly, platform::kPrivateFileMode) ||
        requestFile.write(QJsonDocument(request).toJson(QJsonDocument::Compact)) < 0)
      throw AgentFailure(QStringLiteral("stage_unavailable"));
    // QFile buffers its writes. Without this close the worker could start while request.json is
    // still empty or cut short.
    requestFile.close();
    const QString python = QStringLiteral("/usr/bin/python3");
    const QStringList arguments = officeArguments();
    const QJsonObject run = co_await _runStage(stage, python, arguments, taskId);
    if (run.value(QStringLiteral("timedOut")).toBool()) throw AgentFailure(QStringLiteral("tool_timeout"));
    // Output that is not JSON turns into an empty object, which has no "ok" and so ends as
    // "document_failed" below.
    const QJsonObject reply = QJsonDocument::fromJson(run.value(QStringLiteral("stdout")).toString().toUtf8()).object();
    if (reply.value(QStringLiteral("ok")) != QJsonValue(true)) {
      const QString code = reply.value(QStringLiteral("code")).toString();
      throw AgentFailure(code.isEmpty() ? QStringLiteral("document_failed") : code);
    }
    if (!creating) {
      result = reply.value(QStringLiteral("result")).toObject();
    } else {
      const QString executor = _executorProgram();
      const QJsonObject outputRequest = readOutputRequest(jobsFolder(), stage, document);
      // The produced file is fetched by the executor program as base64 and not opened directly
      // here. Decoding it also supplies the byte count reported as "size".
      const QJsonObject output = co_await helper(executor, outputRequest, taskId);
      const QByteArray bytes = QByteArray::fromBase64(
          output.value(QStringLiteral("result")).toObject().value(QStringLiteral("base64")).toString().toLatin1());
      QJsonObject writeArgs = pathArgument(path);
      writeArgs.insert(QStringLiteral("base64"), QString::fromLatin1(bytes.toBase64()));
      // The approval mark and the expected hash come from the caller's arguments and travel on to
      // the write unchanged. A null or absent hash is left out altogether.
      writeArgs.insert(QStringLiteral("_vekoUserApproved"), args.value(QStringLiteral("_vekoUserApproved")));
      const QJsonValue expected = args.value(QStringLiteral("expectedSha256"));
      if (!expected.isUndefined() && !expected.isNull()) writeArgs.insert(QStringLiteral("expectedSha256"), expected);
      const QString method = QStringLiteral("write_binary");
      const QJsonObject written = co_await files(method, writeArgs, taskId);
      AgentChange change;
      change.path = path;
      change.backupId = written.value(QStringLiteral("backupId")).toString();
      change.sha256 = written.value(QStringLiteral("sha256")).toString();
      // Anything but an exact true in "existed" counts as a new file, including a missing value.
      change.created = written.value(QStringLiteral("existed")) != QJsonValue(true);
      change.workspace = _root.value_or(QString());
      // Reached only after the write has returned, so a failed write records no change.
      if (_recordChange) _recordChange(change);
      result = QJsonObject{{QStringLiteral("backupId"), written.value(QStringLiteral("backupId"))},
                           {QStringLiteral("existed"), written.value(QStringLiteral("existed"))},
                           {QStringLiteral("path"), path},
                           {QStringLiteral("format"), format},
                           {QStringLiteral("size"), qint64(bytes.size())},
                           {QStringLiteral("sha256"), written.value(QStringLiteral("sha256"))}};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs after success and failure alike, but _removeStage is a member and can be called only
  // while the tools still exist.
  if (!alive.expired()) co_await _removeStage(stage);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

// Computes the status on a copy of the workspace: snapshot the files, add the git data, run the
// Node worker in the stage, then filter its entries before they are returned. It needs an open
// workspace and, like _document, removes the stage before passing on a failure.
QCoro::Task<QJsonObject> AgentTools::_gitStatus(QString taskId) {
  if (!_root) throw AgentFailure(QStringLiteral("workspace_required"));
  const QString stage = _stage();
  std::weak_ptr<bool> alive = _alive;
  QJsonObject result;
  std::exception_ptr failure;
  try {
    co_await _snapshotWorkspace(stage, taskId);
    QJsonObject snapshotArgs;
    snapshotArgs.insert(QStringLiteral("jobsRoot"), jobsFolder());
    snapshotArgs.insert(QStringLiteral("stageRoot"), stage);
    const QString snapshotMethod = QStringLiteral("git_snapshot");
    const QJsonObject snapshot = co_await files(snapshotMethod, snapshotArgs, taskId);
    _copyRuntime(_runtimeFolder + QStringLiteral("/git"), stage + QStringLiteral("/.runtime/git"));
    const QString node = QStringLiteral("/usr/bin/node");
    const QStringList arguments = gitArguments();
    const QJsonObject run = co_await _runStage(stage, node, arguments, taskId, 30000);
    if (run.value(QStringLiteral("timedOut")).toBool()) throw AgentFailure(QStringLiteral("tool_timeout"));
    const QJsonObject reply = QJsonDocument::fromJson(run.value(QStringLiteral("stdout")).toString().toUtf8()).object();
    if (reply.value(QStringLiteral("ok")) != QJsonValue(true))
      throw AgentFailure(QStringLiteral("git_status_unavailable"));
    result = reply.value(QStringLiteral("result")).toObject();
    const QJsonArray entries = result.value(QStringLiteral("entries")).toArray();
    QJsonArray paths;
    // The worker's paths are sent through git_filter in one call; the reply names the ones that
    // may be shown.
    for (const auto& entry : entries) paths.append(entry.toObject().value(QStringLiteral("path")));
    QJsonObject filterArgs;
    filterArgs.insert(QStringLiteral("paths"), paths);
    const QString filterMethod = QStringLiteral("git_filter");
    const QJsonObject filtered = co_await files(filterMethod, filterArgs, taskId);
    QSet<QString> visible;
    for (const auto& value : filtered.value(QStringLiteral("paths")).toArray()) visible.insert(value.toString());
    QJsonArray kept;
    for (const auto& entry : entries) {
      const QString path = entry.toObject().value(QStringLiteral("path")).toString();
      // An entry must pass both tests: named by the filter and not excluded from snapshots.
      // Dropped entries are only counted, so 12 entries with 9 kept report 3 omitted and no names.
      if (visible.contains(path) && !_snapshotExcluded(path)) kept.append(entry);
    }
    result.insert(QStringLiteral("entries"), kept);
    result.insert(QStringLiteral("omittedProtectedFiles"), qint64(entries.size() - kept.size()));
    result.insert(QStringLiteral("snapshot"), snapshot);
    result.insert(QStringLiteral("excludedGeneratedDirectories"), QJsonArray::fromStringList(kGeneratedFolders));
    result.insert(QStringLiteral("scope"),
                  QStringLiteral("visible source snapshot; protected paths and generated caches omitted"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!alive.expired()) co_await _removeStage(stage);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

QCoro::Task<QJsonObject> AgentTools::_fetch(QString url, QString requester) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || !parsed.userInfo().isEmpty() ||
      parsed.port(443) != 443 || parsed.host().isEmpty())
    throw AgentFailure(QStringLiteral("url_denied"));
  QHostAddress literal;
  // True only for a host written as an IP address. A host name skips this block and goes on to the
  // worker as it is.
  if (literal.setAddress(parsed.host())) {
    QByteArray bytes;
    if (literal.protocol() == QAbstractSocket::IPv4Protocol) {
      const quint32 v4 = literal.toIPv4Address();
      bytes = QByteArray(4, 0);
      for (int i = 0; i < 4; ++i) bytes[i] = char((v4 >> (24 - 8 * i)) & 0xff);
    } else {
      const Q_IPV6ADDR v6 = literal.toIPv6Address();
      bytes = QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    }
    if (!publicAddress(bytes)) throw AgentFailure(QStringLiteral("url_denied"));
  }
  QJsonObject request;
  request.insert(QStringLiteral("method"), QStringLiteral("fetch"));
  request.insert(QStringLiteral("url"), url);
  co_return co_await _research(request, requester);
}

// Shared path to the research worker: completes the request, runs the worker through helper() and
// returns its "result" object with the time added. Failures reported by helper(), such as
// "cancelled" or "tool_timeout", pass through unchanged.
QCoro::Task<QJsonObject> AgentTools::_research(QJsonObject request, QString requester) {
  // The keys starting with "_test" are added only when an override is set, so ordinary requests go
  // out without them.
  if (!_researchOverride.host.isEmpty()) {
    QJsonObject resolve;
    resolve.insert(QStringLiteral("host"), _researchOverride.host);
    resolve.insert(QStringLiteral("address"), _researchOverride.address);
    resolve.insert(QStringLiteral("port"), _researchOverride.port);
    request.insert(QStringLiteral("_testResolve"), resolve);
  }
  if (!_researchOverride.caFile.isEmpty()) request.insert(QStringLiteral("_testCaFile"), _researchOverride.caFile);
  if (request.value(QStringLiteral("method")).toString() == QLatin1String("search")) {
    // The search service is a setting; without one, search is unavailable rather than guessed.
    const std::optional<QString> endpoint = searchEndpoint();
    if (!endpoint) throw AgentFailure(QStringLiteral("search_unavailable"));
    request.insert(QStringLiteral("endpoint"), *endpoint);
  }
  const QString program = QStringLiteral("/usr/bin/python3");
  const QStringList arguments{QStringLiteral("-I"), _runtimeFolder + QStringLiteral("/office/research_worker.py")};
  // Limits output to 1 MiB (1048576 bytes) and the run to 100 seconds. A longer reply ends in
  // helper() as "output_too_large".
  const QJsonObject reply = co_await helper(program, request, requester, arguments, 1048576, 100000);
  // A reply can say "ok" and still carry no result object; that is treated as a failure instead of
  // returning an empty answer.
  if (!reply.value(QStringLiteral("result")).isObject()) throw AgentFailure(QStringLiteral("tool_failed"));
  QJsonObject result = reply.value(QStringLiteral("result")).toObject();
  // The time is this process's clock in UTC, set after the reply arrived, and it replaces a field
  // of the same name from the worker.
  result.insert(QStringLiteral("retrievedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  co_return result;
}

}  // namespace veko
