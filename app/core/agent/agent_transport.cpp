/*
 * Talks to a child host process over its standard input and output, one JSON object per line.
 * start() checks and launches the program; each request writes a line with a fresh id, leaves a
 * Slot in _pending and waits for a reply, a time-out or the loss of the host. Output runs from
 * _read, which cuts lines, to _line, which settles slots or hands events to _post. End of output,
 * process exit, malformed UTF-8 and an overlong line all lead to _lost, which fails the waiting
 * requests. close() asks for a shutdown before it resorts to killing.
 */
#include "app/core/agent/agent_transport.h"

#include "app/core/base/child_run.h"
#include "app/core/base/shared_completion.h"
#include "app/platform/clock.h"
#include "app/platform/common/private_files.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <QProcess>
#include <QTimer>

namespace veko {

Q_LOGGING_CATEGORY(lcAgentTransport, "veko.agent.transport")

struct LocalAgentTransport::Slot {
  // Set before done finishes, so _request may dereference it whenever the wait ends without an
  // exception.
  std::optional<QJsonObject> result;
  std::shared_ptr<SharedCompletion> done = std::make_shared<SharedCompletion>();
  std::unique_ptr<TimerHandle> timer;
  // A reply, a time-out and the loss of the host can compete for one slot. The first to arrive
  // wins; here and in fail() the later ones find done finished and change nothing.
  void complete(QJsonObject value) {
    if (done->done()) return;
    result = std::move(value);
    timer.reset();
    done->finish();
  }
  void fail(const QString& code) {
    if (done->done()) return;
    timer.reset();
    done->finish(std::make_exception_ptr(AgentFailure(code)));
  }
};

QString LocalAgentTransport::hostProgram(const QString& runtimeFolder) {
  return runtimeFolder + QStringLiteral("/veko-agent-host");
}

// Builds the child environment from nothing instead of copying the parent's, so only the four
// named variables, the XDG_ ones and NO_COLOR get through. PATH is not among them.
// AgentTools::helper uses the same set.
QProcessEnvironment LocalAgentTransport::environment() {
  const QProcessEnvironment parent = QProcessEnvironment::systemEnvironment();
  QProcessEnvironment child;
  for (const char* name : {"HOME", "USER", "LANG", "TMPDIR"}) {
    const QString key = QString::fromLatin1(name);
    if (parent.contains(key)) child.insert(key, parent.value(key));
  }
  QStringList xdg;
  for (const QString& key : parent.keys()) {
    if (key.startsWith(QStringLiteral("XDG_"))) xdg << key;
  }
  xdg.sort();
  for (const QString& key : xdg) child.insert(key, parent.value(key));
  child.insert(QStringLiteral("NO_COLOR"), QStringLiteral("1"));
  return child;
}

// Returns a transport only once the process runs. A missing or non-executable program is reported
// as "runtime_missing" before the data folder is created.
QCoro::Task<std::unique_ptr<LocalAgentTransport>> LocalAgentTransport::start(StartOptions options) {
  const QString program = hostProgram(options.runtimeFolder);
  const QFileInfo info(program);
  if (!info.exists() || !info.isFile() || !info.isExecutable()) throw AgentFailure(QStringLiteral("runtime_missing"));
  if (!platform::makePrivateFolder(options.dataFolder))
    throw std::runtime_error("the agent data folder cannot be created");

  QProcessEnvironment env = environment();
  env.insert(QStringLiteral("VEKO_AGENT_SECRETS_EXECUTABLE"),
             options.runtimeFolder + QStringLiteral("/bin/veko-agent-secrets"));
  env.insert(QStringLiteral("VEKO_EXECUTE_ENABLED"), QStringLiteral("1"));
  env.insert(QStringLiteral("VEKO_PROVIDER_FORMAT"), options.wireFormat);
  env.insert(QStringLiteral("VEKO_PROVIDER"), options.wireFormat == QLatin1String("openai")
                                                  ? QStringLiteral("veko-openai")
                                                  : QStringLiteral("deepseek-official"));
  env.insert(QStringLiteral("VEKO_PROVIDER_BASE_URL"), options.baseUrl);
  env.insert(QStringLiteral("VEKO_MODEL"), options.model);

  auto* process = new QProcess();
  process->setProgram(program);
  process->setArguments({QStringLiteral("--data-dir"), options.dataFolder, QStringLiteral("--account"),
                         options.accountScope, QStringLiteral("--zov-home"),
                         options.dataFolder + QStringLiteral("/runtime")});
  process->setProcessEnvironment(env);
  process->setWorkingDirectory(options.dataFolder);
  // Nothing here reads standard error, so it is discarded.
  process->setStandardErrorFile(QProcess::nullDevice());
  process->start(QIODevice::ReadWrite);
  const bool started = co_await waitForChildStart(process, std::chrono::milliseconds(kStartWaitMs));
  if (!started) {
    // A process still in Starting means the wait ran out; otherwise QProcess has an error text of
    // its own. Both are read before endChildLater takes the process.
    const bool timedOut = process->state() == QProcess::Starting;
    const QString reason = timedOut ? QStringLiteral("Process operation timed out") : process->errorString();
    endChildLater(process);
    throw std::runtime_error(("the agent host did not start: " + reason).toStdString());
  }
  co_return std::unique_ptr<LocalAgentTransport>(
      new LocalAgentTransport(process, options.clock ? options.clock : &Clock::system()));
}

// Takes the process as a child object and connects its signals. Both end handlers call _read
// before _lost, so replies already written by the host still reach their callers instead of
// failing as disconnected.
LocalAgentTransport::LocalAgentTransport(QProcess* process, Clock* clock) : _process(process), _clock(clock) {
  _process->setParent(this);
  connect(_process, &QProcess::readyReadStandardOutput, this, &LocalAgentTransport::_read);
  connect(_process, &QProcess::readChannelFinished, this, [this] {
    _read();
    _lost();
  });
  connect(_process, &QProcess::finished, this, [this] {
    // Set before _lost runs, which then arms no kill timer for a process that is already gone.
    _exited = true;
    _killTimer.reset();
    _read();
    _lost();
  });
}

LocalAgentTransport::~LocalAgentTransport() {
  _killTimer.reset();
  // The map is emptied before any slot fails: a request resumed from here looks itself up in
  // _pending, which must not change while this loop walks it.
  const auto pending = std::exchange(_pending, {});
  for (const auto& slot : pending) slot->fail(QStringLiteral("runtime_disconnected"));
  if (_process->state() != QProcess::NotRunning) endChildLater(std::exchange(_process, nullptr));
}

qint64 LocalAgentTransport::processId() const { return _process->processId(); }

QCoro::Task<QJsonObject> LocalAgentTransport::request(QString method, QJsonObject params) {
  // Read before method is moved into the call below.
  const int timeout = method == QLatin1String("initialize") ? kInitializeTimeoutMs : kRequestTimeoutMs;
  return _request(std::move(method), std::move(params), timeout, _clock);
}

// Registers a slot under a new id, writes the line and waits. The slot ends in exactly one way: a
// result, an error code from the host, "runtime_timeout" or "runtime_disconnected".
QCoro::Task<QJsonObject> LocalAgentTransport::_request(QString method, QJsonObject params, int timeoutMs,
                                                       Clock* clock) {
  if (_isLost) throw AgentFailure(QStringLiteral("runtime_disconnected"));
  const QString id = QStringLiteral("veko-") + QString::number(++_counter);
  auto slot = std::make_shared<Slot>();
  _pending.insert(id, slot);
  QJsonObject line{{QStringLiteral("id"), id}, {QStringLiteral("method"), method}, {QStringLiteral("params"), params}};
  QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact);
  bytes.append('\n');
  // QProcess queues the whole line in one write, so lines of concurrent requests never interleave.
  if (_process->write(bytes) != bytes.size()) {
    _pending.remove(id);
    throw std::runtime_error("writing to the agent host failed");
  }
  // The slot owns the timer handle, so a strong pointer in the callback would make the two keep
  // each other alive.
  std::weak_ptr<Slot> weak = slot;
  slot->timer = clock->singleShot(std::chrono::milliseconds(timeoutMs), [weak] {
    if (auto s = weak.lock()) s->fail(QStringLiteral("runtime_timeout"));
  });
  QPointer<LocalAgentTransport> self(this);
  auto done = slot->done;
  std::exception_ptr failure;
  try {
    co_await done->wait();
  } catch (...) {
    failure = std::current_exception();
  }
  // The transport may have been deleted during the wait. A reply has already taken the entry out
  // of the map, but after a time-out it is still there and is erased here.
  if (self) {
    auto found = self->_pending.find(id);
    if (found != self->_pending.end() && found.value() == slot) self->_pending.erase(found);
  }
  if (failure) std::rethrow_exception(failure);
  QJsonObject result = *slot->result;
  co_return result;
}

// Collects output and passes on complete lines, keeping an unfinished tail in _buffer for the next
// call. After a loss the output is still drained but ignored.
void LocalAgentTransport::_read() {
  if (_isLost) {
    _process->readAllStandardOutput();
    return;
  }
  const QByteArray bytes = _process->readAllStandardOutput();
  if (bytes.isEmpty()) return;
  // The older characters were searched by the previous call and hold no line end, so the scan
  // starts at the new ones.
  const qsizetype scanFrom = _buffer.size();
  _buffer += _decoder.decode(bytes);
  if (_decoder.hasError()) {
    qCWarning(lcAgentTransport) << "agent host wrote malformed UTF-8";
    _buffer.clear();
    _lost();
    return;
  }
  qsizetype start = 0;
  for (qsizetype i = scanFrom; i < _buffer.size(); ++i) {
    const QChar c = _buffer.at(i);
    // Either character ends a line. For "ab\r\ncd" the \r yields "ab", the \n yields an empty line
    // that is skipped, and "cd" stays in the buffer.
    if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
    const QStringView line = QStringView(_buffer).mid(start, i - start);
    start = i + 1;
    if (line.size() > kLineLimit) {
      _buffer.clear();
      _lost();
      // _lost alone would give the host time to exit; after an overlong line it is killed at once.
      _process->kill();
      return;
    }
    if (!line.isEmpty()) _line(line);
    if (_isLost) {
      _buffer.clear();
      return;
    }
  }
  _buffer.remove(0, start);
  // The cap holds while a line is still arriving, so an endless line cannot grow the buffer.
  if (_buffer.size() > kLineLimit) {
    _buffer.clear();
    _lost();
    _process->kill();
  }
}

// Sorts one line: an "event" object is posted, anything else is matched to a waiting request by
// id. Lines that are not JSON objects are ignored, and so are unknown ids, such as a reply that
// arrives after its request timed out.
void LocalAgentTransport::_line(QStringView line) {
  if (_isLost) return;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return;
  const QJsonObject object = document.object();
  if (object.value(QStringLiteral("event")).isObject()) {
    _post(object.value(QStringLiteral("event")).toObject());
    return;
  }
  const auto found = _pending.find(object.value(QStringLiteral("id")).toString());
  if (found == _pending.end()) return;
  const auto slot = found.value();
  _pending.erase(found);
  if (object.value(QStringLiteral("error")).isObject()) {
    const QJsonValue code = object.value(QStringLiteral("error")).toObject().value(QStringLiteral("code"));
    // An error without a string code still fails the request, with the text "null" as its code.
    slot->fail(code.isString() ? code.toString() : QStringLiteral("null"));
  } else if (object.value(QStringLiteral("result")).isObject()) {
    slot->complete(object.value(QStringLiteral("result")).toObject());
  }
  // A response without a result object completes nothing: the caller runs into its time-out.
}

// Emits through the event loop, so receivers never run inside _read and may delete the transport.
// Queued calls keep their order, which puts "transport.closed" behind the events read before it.
void LocalAgentTransport::_post(QJsonObject event) {
  QPointer<LocalAgentTransport> self(this);
  QMetaObject::invokeMethod(
      this,
      [self, event = std::move(event)] {
        if (self) emit self->event(event);
      },
      Qt::QueuedConnection);
}

void LocalAgentTransport::_lost() {
  if (_isLost) return;
  // Set before the slots fail, so a caller that resumes and sends another request is refused at
  // once. It also makes later calls do nothing, and the closing event is posted just once.
  _isLost = true;
  const auto pending = std::exchange(_pending, {});
  for (const auto& slot : pending) slot->fail(QStringLiteral("runtime_disconnected"));
  // The host sees end of input and can exit by itself. If it has not done so after
  // kKillAfterLossMs, the timer kills it.
  _process->closeWriteChannel();
  if (!_exited && _process->state() != QProcess::NotRunning) {
    QPointer<QProcess> process(_process);
    _killTimer = _clock->singleShot(std::chrono::milliseconds(kKillAfterLossMs), [process] {
      if (process) process->kill();
    });
  }
  _post(QJsonObject{{QStringLiteral("type"), QStringLiteral("transport.closed")}});
}

// Ends the host in steps: a shutdown request, a wait for the exit, then a kill. The transport can
// be deleted during any of these waits, so self is tested after each one before members are used.
QCoro::Task<void> LocalAgentTransport::close() {
  QPointer<LocalAgentTransport> self(this);
  if (!_isLost) {
    bool answered = false;
    try {
      const QJsonObject empty1;
      // Uses the system clock, whichever clock start() was given, so this wait is bounded in real
      // time.
      co_await _request(QStringLiteral("shutdown"), empty1, kCloseWaitMs, &Clock::system());
      answered = true;
    } catch (...) {
    }
    if (!self) co_return;
    // An error reply, a time-out or a disconnect all leave answered false, and the process is then
    // killed without a further wait.
    if (!answered && _process->state() != QProcess::NotRunning) _process->kill();
    _lost();
  }
  if (_process->state() != QProcess::NotRunning) {
    QPointer<QProcess> process(_process);
    co_await qCoro(process.data(), &QProcess::finished, std::chrono::milliseconds(kCloseWaitMs));
    if (!self) co_return;
    if (_process->state() != QProcess::NotRunning) {
      _process->kill();
      co_await waitForChildEnd(process, std::chrono::milliseconds(1000));
      if (!self) co_return;
    }
  }
  // The waiting is over, so the timer set by _lost has no more work.
  _killTimer.reset();
  // Callers drop the transport as soon as this returns. Resume them from the event loop, never from
  // inside a signal the process (or a line of its output) is still delivering.
  auto hop = std::make_shared<SharedCompletion>();
  QTimer::singleShot(0, hop.get(), [hop] { hop->finish(); });
  co_await hop->wait();
}

}  // namespace veko
