// veko-agent-host-executor: runs one full-access command for the agent, or reads back the output it
// archived. One JSON request line on standard input; JSON lines on standard output.
//
// Run:  {"permission": "full-access", "executable", "arguments": [...], "cwd", "timeoutMs",
//        "environment": {...}, "successMarker", "outputRoot", "outputScope"}
//       -> {"type": "output", "channel", "text"} as output happens, then
//          {"type": "result", "ok": true, "result": {"exitCode", "timedOut", "outputArchiveComplete",
//           "successMarkerFound", "stdoutChars", "stderrChars", "durationMs"}}
// Read: {"permission": "full-access", "method": "read_output", "outputRoot", "outputScope", "channel",
//        "offset", "limit"} -> {"ok": true, "result": {"channel", "offset", "nextOffset", "text", "totalChars"}}
// A request that cannot be served answers {"ok": false, "error": code} (with "type": "result" for runs).
//
// The command runs in a process group of its own, below a keeper (this program again, see keep()), which
// is killed when the command ends, when its time runs out and when this program is told to stop; this
// program is also the subreaper of everything the command starts, and ends what left the group (a new
// session, a daemon) at the same moments, and the keeper does the same when this program is killed
// outright, so nothing the command started outlives it. Its output is archived as it arrives, each piece
// sealed with the user data protector under the output scope, so the archive is readable later (by this
// program) and by nobody who lacks the user's key.

#include "agent-runtime/executor/output_archive.h"
#include "app/platform/common/text_cut.h"

#include <QCoreApplication>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QSet>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>
#include <cmath>
#include <limits>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

using veko::executor::OutputArchive;

constexpr qsizetype kRequestLimit = 8388608;
constexpr qint64 kTimeoutMax = 86400000;

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(gSignalPipe[1], &byte, 1);
}

void writeLine(const QJsonObject& object) {
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  line.append('\n');
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

bool isInteger(const QJsonValue& value) {
  return value.isDouble() && std::isfinite(value.toDouble()) && value.toDouble() == std::floor(value.toDouble());
}

// The parent of a process, or -1 when it is gone; "Z" in *zombie for one that ended unreaped. The name in
// "pid (name) state ppid ..." may hold anything, so the fields are read after the last ")".
qint64 parentOf(const QString& pid, bool* zombie) {
  QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  if (close < 0 || close + 2 >= text.size()) return -1;
  const QList<QByteArray> fields = text.mid(close + 2).split(' ');
  if (fields.size() < 2 || fields[0].isEmpty()) return -1;
  *zombie = fields[0].at(0) == 'Z' || fields[0].at(0) == 'X';
  return fields[1].toLongLong();
}

// Whether a process whose main thread reads as ended still runs: a program may end its main thread and
// go on in others, and /proc then shows the whole process as a zombie.
bool threadsRun(qint64 pid) {
  const QString tasks = QStringLiteral("/proc/") + QString::number(pid) + QStringLiteral("/task");
  for (const QString& tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool zombie = false;
    if (parentOf(QString::number(pid) + QStringLiteral("/task/") + tid, &zombie) >= 0 && !zombie) return true;
  }
  return false;
}

// Ends every process this program started, and what those started in turn, wherever they moved: a
// new process group or session leaves the group kill behind, but as this program is their subreaper,
// orphans come back to it instead of to init, so the tree below it holds all of them. Killed until the
// tree stays empty: a process may fork while its siblings are killed, and one whose parent ends while
// /proc is read shows that parent until the kernel hands it over, so only several clean readings in a
// row end the sweep. `reapAll`: this process has no QProcess whose exit status a wildcard wait could take.
void killDescendants(bool reapAll = false) {
  const qint64 self = ::getpid();
  QElapsedTimer clock;
  clock.start();
  int clean = 0;
  while (clock.elapsed() < 5000 && clean < 3) {
    QHash<qint64, QList<qint64>> children;
    QSet<qint64> zombies;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      bool number = false;
      const qint64 pid = name.toLongLong(&number);
      if (!number) continue;
      bool zombie = false;
      const qint64 parent = parentOf(name, &zombie);
      if (parent < 0) continue;
      children[parent] << pid;
      if (zombie) zombies.insert(pid);
    }
    QList<qint64> below = children.value(self);
    for (qsizetype i = 0; i < below.size(); ++i) below << children.value(below[i]);
    bool alive = false;
    for (const qint64 pid : below) {
      if (!zombies.contains(pid) || threadsRun(pid)) {
        alive = true;
        ::kill(pid_t(pid), SIGKILL);
      }
    }
    // Adopted orphans are this program's children now; each is reaped by its own id, never with a
    // wildcard that could take the exit status QProcess waits for.
    if (reapAll) {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    } else {
      for (const qint64 pid : children.value(self)) ::waitpid(pid_t(pid), nullptr, WNOHANG);
    }
    clean = alive ? 0 : clean + 1;
    ::usleep(alive ? 2000 : 1000);
  }
}

// The keeper: this program again, started between the executor and the command. It is the command's
// parent and the subreaper of all the command starts; told to stop (SIGTERM, by the executor or, through
// its parent-death signal, by the executor's end, even by SIGKILL), it ends the whole tree itself. Without it, a killed
// executor would hand what the command left in sessions of their own to init, out of anyone's reach. Its exit status is
// the command's (a command killed by a signal kills the keeper with the same signal).
int keep(pid_t executor, char** command) {
  // The stop signal and the children's ends are taken by sigwaitinfo, never by a handler: a stop that came
  // between a look at a flag and a wait for the command would be lost until the command ended by itself.
  // Blocked, they stay pending until taken.
  sigset_t waited;
  ::sigemptyset(&waited);
  ::sigaddset(&waited, SIGTERM);
  ::sigaddset(&waited, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &waited, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::getppid() != executor) return 125;  // the executor ended before the line above took effect
  const pid_t child = ::fork();
  if (child < 0) return 126;
  if (child == 0) {
    ::setpgid(0, 0);
    // The command dies with its keeper, whatever ends the keeper.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) ::_exit(127);
    ::sigprocmask(SIG_UNBLOCK, &waited, nullptr);
    ::execvp(command[0], command);
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  for (;;) {
    int one = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(-1, &one, WNOHANG)) > 0) {
      if (reaped == child) {
        status = one;
        ended = true;
      }
    }
    if (ended || (reaped < 0 && errno == ECHILD)) break;
    siginfo_t info{};
    if (::sigwaitinfo(&waited, &info) == SIGTERM) break;
  }
  ::kill(-child, SIGKILL);
  killDescendants(true);
  if (!ended) {
    // Stopped: the keeper ends as a killed command would, which the executor reports as no exit code.
    ::raise(SIGKILL);
    return 128 + SIGKILL;
  }
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::sigprocmask(SIG_UNBLOCK, &waited, nullptr);
    ::raise(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

QCoro::Task<int> readOutput(const QJsonObject& request) {
  const QString channel = request.value(QStringLiteral("channel")).toString();
  const QJsonValue offset = request.value(QStringLiteral("offset"));
  const QJsonValue limit = request.value(QStringLiteral("limit"));
  if ((channel != QLatin1String("stdout") && channel != QLatin1String("stderr")) || !isInteger(offset) ||
      !isInteger(limit) || offset.toDouble() < 0 || limit.toDouble() < 1 || limit.toDouble() > 1048576) {
    writeLine({{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("invalid_request")}});
    co_return 2;
  }
  OutputArchive archive(request.value(QStringLiteral("outputRoot")).toString(),
                        request.value(QStringLiteral("outputScope")).toString());
  QString text;
  try {
    text = co_await archive.read(channel);
  } catch (const std::exception&) {
    writeLine({{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("output_unreadable")}});
    co_return 3;
  }
  const auto [from, length] = veko::platform::sliceBetweenCharacters(
      text, std::min<qint64>(qint64(offset.toDouble()), text.size()), qint64(limit.toDouble()));
  const QString piece = text.mid(from, length);
  writeLine({{QStringLiteral("ok"), true},
             {QStringLiteral("result"), QJsonObject{{QStringLiteral("channel"), channel},
                                                    {QStringLiteral("offset"), qint64(from)},
                                                    {QStringLiteral("nextOffset"), qint64(from + piece.size())},
                                                    {QStringLiteral("text"), piece},
                                                    {QStringLiteral("totalChars"), text.size()}}}});
  co_return 0;
}

QCoro::Task<int> run(const QJsonObject& request) {
  const auto refuse = [](const char* code) {
    writeLine({{QStringLiteral("type"), QStringLiteral("result")},
               {QStringLiteral("ok"), false},
               {QStringLiteral("error"), QLatin1String(code)}});
  };
  const QString executable = request.value(QStringLiteral("executable")).toString();
  const QString cwd = request.value(QStringLiteral("cwd")).toString();
  const QJsonValue timeout = request.value(QStringLiteral("timeoutMs"));
  const QJsonValue arguments = request.value(QStringLiteral("arguments"));
  const QJsonValue environment = request.value(QStringLiteral("environment"));
  QStringList args;
  for (const auto& value : arguments.toArray()) {
    if (!value.isString()) {
      refuse("invalid_request");
      co_return 2;
    }
    args << value.toString();
  }
  if (executable.isEmpty() || !QFileInfo(cwd).isDir() || !isInteger(timeout) || timeout.toDouble() < 1 ||
      timeout.toDouble() > double(kTimeoutMax) || (!arguments.isArray() && !arguments.isUndefined()) ||
      (!environment.isObject() && !environment.isUndefined()) ||
      !request.value(QStringLiteral("outputRoot")).isString() ||
      !QFileInfo(request.value(QStringLiteral("outputRoot")).toString()).isDir() ||
      request.value(QStringLiteral("outputScope")).toString().isEmpty()) {
    refuse("invalid_request");
    co_return 2;
  }
  QProcessEnvironment env;
  const QJsonObject variables = environment.toObject();
  for (auto it = variables.begin(); it != variables.end(); ++it) env.insert(it.key(), it.value().toString());

  OutputArchive archive(request.value(QStringLiteral("outputRoot")).toString(),
                        request.value(QStringLiteral("outputScope")).toString());
  const QString marker = request.value(QStringLiteral("successMarker")).toString();
  // On the heap and never deleted here: this coroutine resumes inside the process's finished signal,
  // and the program ends right after the run.
  QProcess& process = *new QProcess(qApp);
  // The keeper stands between this program and the command (see keep()).
  process.setProgram(QCoreApplication::applicationFilePath());
  process.setArguments(QStringList{QStringLiteral("--keep"), QString::number(::getpid()), executable} + args);
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(cwd);
  process.setChildProcessModifier([] { ::setpgid(0, 0); });
  bool timedOut = false;
  bool stopped = false;
  qint64 chars[2] = {0, 0};
  QString tails[2];
  bool markerFound = false;
  QStringDecoder decoders[2] = {QStringDecoder(QStringConverter::Utf8), QStringDecoder(QStringConverter::Utf8)};
  // The group keeps the leader's id after the leader has exited, so it is remembered at the start.
  qint64 group = 0;
  const auto killGroup = [&group] {
    if (group > 0) ::kill(-pid_t(group), SIGKILL);
  };
  // A stop goes to the keeper, which ends the command's whole tree itself: killed outright, it would leave
  // that to this program, and an application that kills this program in turn (it does when a stop takes
  // long) would leave what the command hid to nobody. The keeper is killed only if it lingers.
  QTimer lingering;
  lingering.setSingleShot(true);
  QObject::connect(&lingering, &QTimer::timeout, [&] { killGroup(); });
  const auto stopKeeper = [&] {
    if (group > 0) ::kill(pid_t(group), SIGTERM);
    if (!lingering.isActive()) lingering.start(10000);
  };
  const auto take = [&](int index) {
    const QString channel = index == 0 ? QStringLiteral("stdout") : QStringLiteral("stderr");
    const QByteArray bytes = index == 0 ? process.readAllStandardOutput() : process.readAllStandardError();
    if (bytes.isEmpty()) return;
    const QString text = decoders[index].decode(bytes);
    if (text.isEmpty()) return;
    chars[index] += text.size();
    if (!marker.isEmpty() && !markerFound) {
      const QString window = tails[index] + text;
      markerFound = window.contains(marker);
      tails[index] = window.right(marker.size() - 1);
    }
    archive.append(channel, text);
    writeLine({{QStringLiteral("type"), QStringLiteral("output")},
               {QStringLiteral("channel"), channel},
               {QStringLiteral("text"), text}});
  };
  QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { take(0); });
  QObject::connect(&process, &QProcess::readyReadStandardError, [&] { take(1); });
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, [&] {
    timedOut = true;
    stopKeeper();
  });
  QSocketNotifier stopNotifier(gSignalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, [&] {
    char byte;
    [[maybe_unused]] const auto got = ::read(gSignalPipe[0], &byte, 1);
    stopped = true;
    stopKeeper();
  });

  // The keeper starts whatever the command is; a program that cannot start is refused here, as it was
  // when this program started the command itself.
  QString program = executable;
  if (!executable.contains(QLatin1Char('/'))) {
    program.clear();
    for (const QString& folder : env.value(QStringLiteral("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
      const QFileInfo candidate(folder + QLatin1Char('/') + executable);
      if (candidate.isFile() && candidate.isExecutable()) {
        program = candidate.filePath();
        break;
      }
    }
  }
  if (program.isEmpty() || !QFileInfo(program).isFile() || !QFileInfo(program).isExecutable()) {
    refuse("start_failed");
    co_return 1;
  }
  QElapsedTimer clock;
  clock.start();
  process.start();
  if (!process.waitForStarted(10000)) {
    killDescendants();
    refuse("start_failed");
    co_return 1;
  }
  group = process.processId();
  limit.start(int(std::min<qint64>(qint64(timeout.toDouble()), std::numeric_limits<int>::max())));
  if (process.state() != QProcess::NotRunning) co_await qCoro(&process, &QProcess::finished);
  limit.stop();
  lingering.stop();
  take(0);
  take(1);
  // Whatever the command left running goes with it: its group, and what escaped the group.
  killGroup();
  killDescendants();
  // The handlers above refer to this frame; nothing may reach them once the run is over.
  process.disconnect();
  const bool archived = co_await archive.finish();
  const bool crashed = process.exitStatus() != QProcess::NormalExit;
  writeLine({{QStringLiteral("type"), QStringLiteral("result")},
             {QStringLiteral("ok"), true},
             {QStringLiteral("result"), QJsonObject{{QStringLiteral("exitCode"), crashed ? -1 : process.exitCode()},
                                                    {QStringLiteral("timedOut"), timedOut},
                                                    {QStringLiteral("stopped"), stopped},
                                                    {QStringLiteral("outputArchiveComplete"), archived},
                                                    {QStringLiteral("successMarkerFound"), markerFound},
                                                    {QStringLiteral("stdoutChars"), chars[0]},
                                                    {QStringLiteral("stderrChars"), chars[1]},
                                                    {QStringLiteral("durationMs"), clock.elapsed()}}}});
  co_return 0;
}

QCoro::Task<void> serve(int* exitCode) {
  std::string line;
  std::getline(std::cin, line);
  std::fclose(stdin);
  QJsonParseError error;
  const QJsonDocument document = line.size() > size_t(kRequestLimit)
                                     ? QJsonDocument()
                                     : QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
  const QJsonObject request = document.object();
  if (!document.isObject()) {
    writeLine({{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("invalid_json")}});
    *exitCode = 2;
  } else if (request.value(QStringLiteral("permission")).toString() != QLatin1String("full-access")) {
    writeLine({{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("permission_denied")}});
    *exitCode = 2;
  } else if (request.value(QStringLiteral("method")).toString() == QLatin1String("read_output")) {
    *exitCode = co_await readOutput(request);
  } else if (request.contains(QStringLiteral("method"))) {
    writeLine({{QStringLiteral("ok"), false}, {QStringLiteral("error"), QStringLiteral("method_not_found")}});
    *exitCode = 2;
  } else {
    *exitCode = co_await run(request);
  }
  QCoreApplication::exit(*exitCode);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--keep") == 0) return keep(pid_t(std::atoll(argv[2])), argv + 3);
  QCoreApplication app(argc, argv);
  // The names under which the application keeps its user data key file.
  QCoreApplication::setApplicationName(QStringLiteral("Veko"));
  QCoreApplication::setOrganizationName(QStringLiteral("Veko"));
  // Close-on-exec: the keeper and the command must not reach the pipe that tells this program to stop.
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return 1;
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  // When the application that started this program dies (a crash, a kill), stop as if told to, so the
  // command's group does not run on unwatched until its time limit.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Orphans of the command (a daemon that left its session) come here rather than to init, so the end
  // of the run can find and end them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (::getppid() != parent) onSignal(SIGTERM);  // it was gone before the line above took effect
  int exitCode = 0;
  bool done = false;
  QTimer::singleShot(0, [&] {
    auto task = serve(&exitCode);
    Q_UNUSED(task);
    done = true;
  });
  const int loop = app.exec();
  return done ? exitCode : loop;
}
