/*
 * Runs commands through a separate executor program and lets the caller follow them by id. start()
 * records the owner on disk, launches the executor and hands the session to _run(), which sends
 * one JSON line and reads JSON lines back until the executor exits. Callers meet the run only
 * through the shared Session: _run() fills in result or error and then finishes `done`, while
 * start(), operate() and cancel() wait on `done` and _status() turns the fields into the answer.
 * After a wait, the object itself may be gone, so coroutines hold a weak reference to _alive and
 * test it before touching members again.
 */
#include "app/core/agent/agent_processes.h"

#include "app/core/agent/agent_transport.h"
#include "app/core/base/child_run.h"
#include "app/core/base/shared_completion.h"
#include "app/platform/clock.h"
#include "app/platform/common/private_files.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QTimer>
#include <cmath>

namespace veko {

const QString AgentProcesses::kOutputHint =
    QStringLiteral("Use process_output with channel stdout or stderr and nextOffset to read encrypted full output.");
const QString AgentProcesses::kRestartedMessage =
    QStringLiteral("Runtime restarted; do not assume successful completion.");

// Shared by the held list, the running _run() coroutine and waiting callers, so it stays valid
// after start() drops it from the list.
struct AgentProcesses::Session {
  QString processId;
  QString taskId;
  // Who may operate on the process: the agent session id if the caller gave one, else the task id.
  // Also written to owner.json and part of the output scope.
  QString owner;
  // Passed back to the output listener with the task id so that text can be matched to the call
  // that started it; empty when the caller gave none.
  QString callId;
  // Turns null once the deferred deletion in _run() has happened, so test it before use.
  QPointer<QProcess> process;
  // Finished once by _run(), after result and error are settled; until then _status() reports
  // "running".
  std::shared_ptr<SharedCompletion> done = std::make_shared<SharedCompletion>();
  // The executor's result object, with "verification" added when a source fingerprint was
  // requested.
  std::optional<QJsonObject> result;
  // An error code, not a message. It outranks result: with both set, the state is "failed" and the
  // result is left out.
  std::optional<QString> error;
  // Set by _stop() before the process has ended, and outranks both error and result once `done` is
  // finished.
  bool cancelled = false;
};

namespace {

// 16 random bytes give 32 lowercase hex digits, the exact form validProcessId() accepts.
QString randomProcessId() {
  QByteArray bytes(16, Qt::Uninitialized);
  for (auto& byte : bytes) byte = char(QRandomGenerator::system()->bounded(256));
  return QString::fromLatin1(bytes.toHex());
}

// The id becomes a folder name in _outputFolder(), so the whole text must match: a slash, a dot,
// an uppercase digit or a 31-character id is refused.
bool validProcessId(const QString& id) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{32}")));
  return pattern.match(id).hasMatch();
}

}  // namespace

// The clock is not owned and must outlive this object; null selects the system clock.
AgentProcesses::AgentProcesses(QString runtimeFolder, QString dataFolder, QString accountScope, Clock* clock)
    : _runtimeFolder(std::move(runtimeFolder)),
      _dataFolder(std::move(dataFolder)),
      _accountScope(std::move(accountScope)),
      _clock(clock ? clock : &Clock::system()),
      _snapshot(&AgentProcesses::plainSourceSnapshot) {}

// Stops what still runs but does not wait for it. Coroutines that resume later find their weak
// reference to _alive expired, because the member is released right after this body.
AgentProcesses::~AgentProcesses() {
  close();
  *_alive = false;
}

QString AgentProcesses::executorProgram(const QString& runtimeFolder) {
  return runtimeFolder + QStringLiteral("/bin/veko-agent-host-executor");
}

// Hashes each file, then hashes the sorted list of relative path, zero byte and file digest. A
// rename, an edit, an added or a removed file therefore changes the final value.
QJsonObject AgentProcesses::plainSourceSnapshot(const QString& root, const QStringList& deniedRoots) {
  QStringList files;
  QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const bool denied = std::any_of(deniedRoots.begin(), deniedRoots.end(), [&](const QString& d) {
      // The slash keeps the match on folder borders: a denied "/src/lib" leaves out "/src/lib/a.h"
      // but not "/src/library/a.h".
      return path == d || path.startsWith(d + QLatin1Char('/'));
    });
    if (!denied) files << path;
  }
  // Directory iteration has no fixed order; without sorting, the same tree could give two
  // different fingerprints.
  files.sort();
  QCryptographicHash all(QCryptographicHash::Sha256);
  bool complete = true;
  for (const QString& path : std::as_const(files)) {
    QFile file(path);
    QCryptographicHash one(QCryptographicHash::Sha256);
    // A file that can't be read doesn't end the walk. It only clears `complete`, which makes the
    // verification in _run() fail whatever the hash says.
    if (!file.open(QIODevice::ReadOnly) || !one.addData(&file)) complete = false;
    all.addData(QDir(root).relativeFilePath(path).toUtf8());
    // Ends the path, so its last characters can't be confused with the digest that follows. The
    // digest has a fixed 32 bytes and needs no end mark.
    all.addData(QByteArrayView("\0", 1));
    all.addData(one.result());
  }
  return {{QStringLiteral("complete"), complete},
          {QStringLiteral("sha256"), QString::fromLatin1(all.result().toHex())},
          {QStringLiteral("files"), qint64(files.size())}};
}

// Only a missing key gives the fallback; null, text, fractions and values out of range throw. With
// bounds 0 and 30000, 30000 passes while 30001 and 2.5 fail. Both bounds are inclusive.
qint64 AgentProcesses::_integer(const QJsonObject& args, const QString& key, qint64 fallback, qint64 min, qint64 max) {
  const QJsonValue value = args.value(key);
  if (value.isUndefined()) return fallback;
  // NaN as the default makes a value that is not a number fail the finite check as well.
  const double number = value.toDouble(std::nan(""));
  if (!value.isDouble() || !std::isfinite(number) || number != std::floor(number) || number < double(min) ||
      number > double(max))
    throw AgentFailure(QStringLiteral("read_range_invalid"));
  return qint64(number);
}

QString AgentProcesses::_outputFolder(const QString& processId) const {
  return _dataFolder + QStringLiteral("/process-output/") + processId;
}

// Counts sessions whose `done` is open, so a cancelled process takes up a place until its run has
// really ended.
int AgentProcesses::running() const {
  return int(std::count_if(_sessions.begin(), _sessions.end(), [](const SessionPtr& s) { return !s->done->done(); }));
}

QJsonObject AgentProcesses::_status(const Session& session) const {
  QJsonObject status{{QStringLiteral("processId"), session.processId}};
  QString state = QStringLiteral("running");
  if (session.done->done()) {
    // The order decides: a cancelled run usually also has an error or no result, and is still
    // shown as cancelled.
    state = session.cancelled ? QStringLiteral("cancelled")
            : session.error   ? QStringLiteral("failed")
                              : QStringLiteral("exited");
  }
  status.insert(QStringLiteral("state"), state);
  if (state == QLatin1String("exited") && session.result) {
    for (auto it = session.result->begin(); it != session.result->end(); ++it) status.insert(it.key(), it.value());
    // Written again because the executor's result was just copied in and may hold the same keys. A
    // result with state "x" and exitCode 0 is reported as state "exited" with exitCode 0.
    status.insert(QStringLiteral("state"), state);
    status.insert(QStringLiteral("processId"), session.processId);
  }
  if (session.error) status.insert(QStringLiteral("error"), *session.error);
  status.insert(QStringLiteral("outputRef"), session.processId);
  status.insert(QStringLiteral("outputHint"), kOutputHint);
  return status;
}

// Returns an unstarted process without a parent, so the caller owns it: _run() disposes of the one
// from start(), and _readOutput() holds its own in a unique_ptr.
QProcess* AgentProcesses::_executor() const {
  auto* process = new QProcess();
  process->setProgram(executorProgram(_runtimeFolder));
  process->setProcessEnvironment(LocalAgentTransport::environment());
  process->setWorkingDirectory(QDir::currentPath());
  process->setStandardErrorFile(QProcess::nullDevice());
  return process;
}

// Only asks for the end and returns at once; `done` is finished later by _run(), so callers who
// need the end must wait on it.
void AgentProcesses::_stop(const SessionPtr& session) {
  session->cancelled = true;
  QPointer<QProcess> process = session->process;
  if (!process || process->state() == QProcess::NotRunning) return;
  // The executor stops its command's whole process group on this signal; a kill follows if it lingers.
  process->terminate();
  // The process is the timer's context, so the timer lapses if the process is deleted within the
  // two seconds.
  QTimer::singleShot(2000, process, [process] {
    if (process && process->state() != QProcess::NotRunning) process->kill();
  });
}

// Waits until the session is done or `ms` has passed, and tells which by looking at the session
// again. Zero doesn't suspend at all, so a yieldMs of 0 gives an immediate status. Running out of
// time does not stop the process.
QCoro::Task<bool> AgentProcesses::_waitDone(SessionPtr session, qint64 ms) {
  if (session->done->done()) co_return true;
  if (ms <= 0) co_return false;
  // One completion that either the session or the timer can finish, so a single wait covers both.
  auto race = std::make_shared<SharedCompletion>();
  QObject::connect(session->done.get(), &SharedCompletion::finished, race.get(), [race] { race->finish(); });
  auto timer = _clock->singleShot(std::chrono::milliseconds(ms), [race] { race->finish(); });
  co_await race->wait();
  co_return session->done->done();
}

// Throws when the run can't be set up, but a failure after launch is reported in the returned
// status. The answer comes after at most about yieldMs, and the process may go on running.
QCoro::Task<QJsonObject> AgentProcesses::start(QJsonObject request, QJsonObject args, QString taskId) {
  // Cancelled task ids are kept, so a task that was cancelled once can't start another process on
  // this object.
  if (_closed || _cancelledTasks.contains(taskId)) throw AgentFailure(QStringLiteral("cancelled"));
  if (running() >= kRunningLimit) throw AgentFailure(QStringLiteral("process_limit"));
  const qint64 yieldMs = _integer(args, QStringLiteral("yieldMs"), 10000, 0, 30000);
  // Makes room for one more by dropping the oldest finished sessions until 63 are left. The
  // running limit above leaves at most 7 unfinished, so a full list of 64 has something to drop.
  // Their folders stay on disk.
  if (_sessions.size() >= kHeldLimit) {
    for (qsizetype i = 0; i < _sessions.size() && _sessions.size() > kHeldLimit - 1;) {
      if (_sessions[i]->done->done()) {
        // The next session slides into index i, so i must not advance here.
        _sessions.removeAt(i);
      } else {
        ++i;
      }
    }
  }
  auto session = std::make_shared<Session>();
  session->processId = randomProcessId();
  session->taskId = taskId;
  session->owner = args.value(QStringLiteral("_vekoSessionId")).isString()
                       ? args.value(QStringLiteral("_vekoSessionId")).toString()
                       : taskId;
  session->callId = args.value(QStringLiteral("_vekoCallId")).toString();
  const QString folder = _outputFolder(session->processId);
  if (!platform::makePrivateFolder(folder)) throw AgentFailure(QStringLiteral("host_execution_failed"));
  // Written before the process starts, since operate() relies on this file once the session is no
  // longer held. QSaveFile puts it in place only on commit, so a half-written owner file is not
  // left behind.
  QSaveFile owner(folder + QStringLiteral("/owner.json"));
  if (!owner.open(QIODevice::WriteOnly) || !owner.setPermissions(platform::kPrivateFileMode))
    throw AgentFailure(QStringLiteral("host_execution_failed"));
  // QJsonDocument writes only objects and arrays, so the text is wrapped in an array and the
  // brackets are cut off: ["s1"] becomes "s1", with quotes and escapes done properly.
  owner.write(QByteArrayLiteral("{\"owner\":") +
              QJsonDocument(QJsonArray{session->owner}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
              QByteArrayLiteral(",\"task\":") +
              QJsonDocument(QJsonArray{taskId}).toJson(QJsonDocument::Compact).mid(1).chopped(1) +
              QByteArrayLiteral("}"));
  if (!owner.commit()) throw AgentFailure(QStringLiteral("host_execution_failed"));

  session->process = _executor();
  session->process->start(QIODevice::ReadWrite);
  _sessions.append(session);
  if (_closed || _cancelledTasks.contains(taskId)) _stop(session);
  request.insert(QStringLiteral("outputRoot"), folder);
  // _readOutput() must build exactly the same text, account:owner:processId, for the same process.
  // Change both together.
  request.insert(QStringLiteral("outputScope"),
                 _accountScope + QLatin1Char(':') + session->owner + QLatin1Char(':') + session->processId);
  // Not awaited: the run goes on by itself while this call waits no longer than yieldMs for it.
  _run(session, request);
  std::weak_ptr<bool> alive = _alive;
  co_await _waitDone(session, yieldMs);
  if (alive.expired()) throw AgentFailure(QStringLiteral("cancelled"));
  co_return _status(*session);
}

// Drives one executor from launch to exit. Parameters are taken by value because the coroutine
// outlives the call in start(). Failures end up in session->error, not with the caller, since
// nobody awaits this task.
QCoro::Task<void> AgentProcesses::_run(SessionPtr session, QJsonObject request) {
  std::weak_ptr<bool> alive = _alive;
  QPointer<QProcess> process = session->process;
  // Finishing `done` comes last, as it wakes the waiting callers, who then read the final fields.
  // Deletion is deferred because this can run inside one of the process's own signals.
  auto finishSession = [session, process] {
    if (process) {
      process->kill();
      process->deleteLater();
    }
    session->done->finish();
  };
  auto buffer = std::make_shared<QByteArray>();
  auto decoder = std::make_shared<QStringDecoder>(QStringConverter::Utf8);
  // Takes one line of the executor's answer. A bad line marks the session as failed but doesn't
  // stop the executor; the run still goes on to its exit.
  const auto handle = [this, session, alive](const QByteArray& line) {
    if (alive.expired()) return;
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) {
      session->error = QStringLiteral("host_protocol_invalid");
      return;
    }
    const QJsonObject event = document.object();
    const QString type = event.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("output") && event.value(QStringLiteral("text")).isString()) {
      // Text that arrives after a cancel is no longer passed on.
      if (!session->cancelled && _listener)
        _listener(session->taskId, session->callId, event.value(QStringLiteral("channel")).toString(),
                  event.value(QStringLiteral("text")).toString());
    } else if (type == QLatin1String("result")) {
      // Needs both ok set to true and an object as result; anything else counts as a failed
      // execution.
      if (event.value(QStringLiteral("ok")) == QJsonValue(true) && event.value(QStringLiteral("result")).isObject()) {
        session->result = event.value(QStringLiteral("result")).toObject();
      } else {
        session->error = QStringLiteral("host_execution_failed");
      }
    }
  };
  const auto read = [process, buffer, decoder, handle, session] {
    if (!process) return;
    const QByteArray bytes = process->readAllStandardOutput();
    decoder->decode(bytes);  // only to notice malformed UTF-8; lines are parsed from the bytes
    if (decoder->hasError()) {
      session->error = QStringLiteral("host_protocol_invalid");
      buffer->clear();
      return;
    }
    // A read may end in the middle of a line. Complete lines are handled and the rest is kept:
    // after {"a":1}, a newline and {"b", the first object is handled and {"b" waits for the next
    // read.
    buffer->append(bytes);
    qsizetype start = 0;
    for (qsizetype i = 0; i < buffer->size(); ++i) {
      if (buffer->at(i) != '\n') continue;
      const QByteArray line = buffer->mid(start, i - start);
      start = i + 1;
      if (!line.trimmed().isEmpty()) handle(line);
    }
    buffer->remove(0, start);
  };
  // A session stopped before this point ends here without the request ever being sent.
  if (!process || session->cancelled) {
    finishSession();
    co_return;
  }
  // Connected before the first wait, so output is taken in as it arrives.
  QObject::connect(process, &QProcess::readyReadStandardOutput, process, read);
  try {
    const bool started = co_await waitForChildStart(process, std::chrono::milliseconds(kStartWaitMs));
    // Checked after each wait in this coroutine, because `this` may have been destroyed meanwhile
    // and the listener and _snapshot with it.
    if (alive.expired()) co_return;
    if (!started || !process) throw std::runtime_error("executor did not start");
    QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact);
    line.append('\n');
    if (process->write(line) != line.size()) throw std::runtime_error("write failed");
    // Signals the end of input; the request is the only line the executor gets.
    process->closeWriteChannel();
    const qint64 timeoutMs = qint64(request.value(QStringLiteral("timeoutMs")).toDouble(0));
    // If the process has already ended, its finished signal is past and waiting for it would only
    // run into the timeout.
    if (process->state() != QProcess::NotRunning) {
      const auto exited =
          co_await qCoro(process.data(), &QProcess::finished, std::chrono::milliseconds(timeoutMs + kExitGraceMs));
      if (alive.expired()) co_return;
      if (!exited && process && process->state() != QProcess::NotRunning)
        throw std::runtime_error("executor timed out");
    }
    // Picks up bytes that are still unread at exit. What then remains in the buffer is a last line
    // without a newline, and it is handled as a line too.
    read();
    if (buffer->size() > 0) {
      handle(*buffer);
      buffer->clear();
    }
    // An executor that exits without a result event counts as failed, whatever its exit code.
    if (!session->result && !session->error) session->error = QStringLiteral("host_execution_failed");
    // Takes a second fingerprint after the command and compares it with the one in the request, so
    // that a pass also means the sources were not changed meanwhile.
    if (request.value(QStringLiteral("_sourceBefore")).isObject() && session->result && !session->cancelled) {
      const QJsonObject before = request.value(QStringLiteral("_sourceBefore")).toObject();
      QStringList denied;
      for (const auto& value : request.value(QStringLiteral("_sourceDeniedRoots")).toArray())
        denied << value.toString();
      const QJsonObject after = _snapshot(request.value(QStringLiteral("_sourceRoot")).toString(), denied);
      const QJsonObject& result = *session->result;
      // Every condition must hold. A missing exitCode, outputArchiveComplete or successMarkerFound
      // fails the check, while a missing timedOut is accepted. The isString test matters because
      // two missing hashes would compare as equal.
      const bool passed = before.value(QStringLiteral("complete")) == QJsonValue(true) &&
                          after.value(QStringLiteral("complete")) == QJsonValue(true) &&
                          before.value(QStringLiteral("sha256")).isString() &&
                          before.value(QStringLiteral("sha256")) == after.value(QStringLiteral("sha256")) &&
                          result.value(QStringLiteral("exitCode")) == QJsonValue(0) &&
                          result.value(QStringLiteral("timedOut")) != QJsonValue(true) &&
                          result.value(QStringLiteral("outputArchiveComplete")) == QJsonValue(true) &&
                          result.value(QStringLiteral("successMarkerFound")) == QJsonValue(true);
      session->result->insert(
          QStringLiteral("verification"),
          QJsonObject{{QStringLiteral("label"), request.value(QStringLiteral("_verificationLabel"))},
                      {QStringLiteral("sourceBefore"), before},
                      {QStringLiteral("sourceAfter"), after},
                      {QStringLiteral("passed"), passed}});
    }
  } catch (...) {
    if (alive.expired()) co_return;
    // Replaces any earlier error code; the text of the exceptions thrown above is dropped.
    session->error = QStringLiteral("host_execution_failed");
  }
  finishSession();
}

// Serves the four process tools. An id that is malformed, unknown or owned by someone else gives
// the same process_not_found.
QCoro::Task<QJsonObject> AgentProcesses::operate(QString toolName, QJsonObject args, QString taskId) {
  const QString processId = args.value(QStringLiteral("processId")).toString();
  if (!validProcessId(processId)) throw AgentFailure(QStringLiteral("process_not_found"));
  // Must follow the same rule as start(): with a session id, later tasks of that agent session can
  // reach the process; without one, only the same task can.
  const QString owner = args.value(QStringLiteral("_vekoSessionId")).isString()
                            ? args.value(QStringLiteral("_vekoSessionId")).toString()
                            : taskId;
  SessionPtr session;
  for (const auto& s : std::as_const(_sessions)) {
    if (s->processId == processId) session = s;
  }
  if (session && session->owner != owner) throw AgentFailure(QStringLiteral("process_not_found"));
  // The process is no longer held here, so owner.json decides. A missing or unreadable file gives
  // an empty document and ends as not found.
  if (!session) {
    QFile file(_outputFolder(processId) + QStringLiteral("/owner.json"));
    const QJsonDocument document =
        file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()) : QJsonDocument();
    if (!document.isObject() || document.object().value(QStringLiteral("owner")) != QJsonValue(owner))
      throw AgentFailure(QStringLiteral("process_not_found"));
    // Only saved output can still be served without a session. Returning here for the other tools
    // guarantees that `session` is not null in the branches further down.
    if (toolName != QLatin1String("process_output")) {
      co_return QJsonObject{{QStringLiteral("processId"), processId},
                            {QStringLiteral("state"), QStringLiteral("interrupted")},
                            {QStringLiteral("outputRef"), processId},
                            {QStringLiteral("message"), kRestartedMessage}};
    }
  }
  std::weak_ptr<bool> alive = _alive;
  if (toolName == QLatin1String("process_output")) {
    const QString channel = args.value(QStringLiteral("channel")).isUndefined()
                                ? QStringLiteral("stdout")
                                : args.value(QStringLiteral("channel")).toString();
    if (channel != QLatin1String("stdout") && channel != QLatin1String("stderr"))
      throw AgentFailure(QStringLiteral("invalid_channel"));
    const qint64 offset = _integer(args, QStringLiteral("offset"), 0, 0, 2147483647);
    const qint64 limit = _integer(args, QStringLiteral("limit"), 16000, 1, 32000);
    // Works while the process is still running as well as after it, since the output comes from
    // the folder and not from the session.
    co_return co_await _readOutput(processId, owner, channel, offset, limit);
  }
  if (toolName == QLatin1String("process_cancel")) {
    if (!session->done->done()) _stop(session);
    // Waits up to 5 seconds, longer than the 2 seconds before the kill. If the run still hasn't
    // ended, the status says "running".
    co_await _waitDone(session, kCancelWaitMs);
    if (alive.expired()) throw AgentFailure(QStringLiteral("cancelled"));
    co_return _status(*session);
  }
  if (toolName == QLatin1String("process_status")) co_return _status(*session);
  if (toolName == QLatin1String("process_wait")) {
    const qint64 yieldMs = _integer(args, QStringLiteral("yieldMs"), 1000, 0, 30000);
    co_await _waitDone(session, yieldMs);
    if (alive.expired()) throw AgentFailure(QStringLiteral("cancelled"));
    co_return _status(*session);
  }
  throw AgentFailure(QStringLiteral("tool_unavailable"));
}

// Starts a second, short-lived executor that reads a range of the stored output. It doesn't count
// towards the running limit and isn't in the session list.
QCoro::Task<QJsonObject> AgentProcesses::_readOutput(QString processId, QString owner, QString channel, qint64 offset,
                                                     qint64 limit) {
  // Deleted later: this may run on inside the process's own finished signal.
  std::unique_ptr<QProcess, void (*)(QProcess*)> process(_executor(), endChildLater);
  const QJsonObject request{
      {QStringLiteral("permission"), QStringLiteral("full-access")},
      {QStringLiteral("method"), QStringLiteral("read_output")},
      {QStringLiteral("outputRoot"), _outputFolder(processId)},
      {QStringLiteral("outputScope"), _accountScope + QLatin1Char(':') + owner + QLatin1Char(':') + processId},
      {QStringLiteral("channel"), channel},
      {QStringLiteral("offset"), offset},
      {QStringLiteral("limit"), limit}};
  process->start(QIODevice::ReadWrite);
  const bool started = co_await waitForChildStart(process.get(), std::chrono::milliseconds(kStartWaitMs));
  if (!started) throw AgentFailure(QStringLiteral("output_read_failed"));
  QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact);
  line.append('\n');
  process->write(line);
  process->closeWriteChannel();
  QByteArray output;
  QObject::connect(process.get(), &QProcess::readyReadStandardOutput, process.get(),
                   [&output, p = process.get()] { output += p->readAllStandardOutput(); });
  if (process->state() != QProcess::NotRunning) {
    const auto exited = co_await qCoro(process.get(), &QProcess::finished, std::chrono::milliseconds(kReadTimeoutMs));
    if (!exited) throw std::runtime_error("the output reader timed out");
  }
  // Collects what arrived before the handler was connected or after its last call; the answer is
  // parsed only when complete.
  output += process->readAllStandardOutput();
  const QJsonDocument document = QJsonDocument::fromJson(output);
  if (!document.isObject()) throw std::runtime_error("the output reader's answer is not JSON");
  if (document.object().value(QStringLiteral("ok")) != QJsonValue(true))
    throw AgentFailure(QStringLiteral("output_read_failed"));
  QJsonObject result{{QStringLiteral("processId"), processId}};
  const QJsonObject read = document.object().value(QStringLiteral("result")).toObject();
  for (auto it = read.begin(); it != read.end(); ++it) result.insert(it.key(), it.value());
  co_return result;
}

// Returns when the task's running processes have ended, with no time limit of its own.
QCoro::Task<void> AgentProcesses::cancel(QString taskId) {
  // Recorded before stopping, so start() refuses this task while the waits below are suspended.
  _cancelledTasks.insert(taskId);
  // The waits run over this copy because start() may change _sessions meanwhile. All processes are
  // told to stop first, so they shut down side by side and not one after another.
  QList<SessionPtr> stopping;
  for (const auto& session : std::as_const(_sessions)) {
    if (session->taskId != taskId || session->done->done()) continue;
    _stop(session);
    stopping << session;
  }
  for (const auto& session : std::as_const(stopping)) {
    auto done = session->done;
    co_await done->wait();
  }
}

// Final: nothing resets _closed, so later starts fail with "cancelled". It doesn't wait, and
// calling it again is harmless, as the destructor does after an explicit close.
void AgentProcesses::close() {
  _closed = true;
  for (const auto& session : std::as_const(_sessions)) {
    if (!session->done->done()) _stop(session);
  }
}

}  // namespace veko
