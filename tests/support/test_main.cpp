// main() for Qt-based test programs: one QApplication for the whole run, offscreen unless told otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// What the program keeps under its settings, data and cache folders is the user's alone, whatever the
// umask: any file or folder there that other accounts could read or enter is listed. What other programs
// keep there of their own (the font cache, the media framework's plugin registry, the keyring daemon's
// files) is not the program's and is left out.
QStringList readableByOthers(const QString& base) {
  static const QStringList others = {QStringLiteral("fontconfig"), QStringLiteral("gstreamer-1.0"),
                                     QStringLiteral("keyrings"), QStringLiteral("mesa_shader_cache")};
  QStringList out;
  QDirIterator it(base, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString relative = path.mid(base.size() + 1);
    if (others.contains(relative.section(QLatin1Char('/'), 0, 0))) continue;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) out << QStringLiteral("%1 %2").arg(st.st_mode & 07777, 0, 8).arg(path);
  }
  return out;
}

// Takes `folder` away when this program ends, however it ends. The runner's time limit kills a test
// program outright, and no destructor or handler runs then; so a helper process, started before anything
// else, waits for the program's end of a pipe to close, which the kernel does on any ending. The
// program's end is closed in the children it starts: one that outlives it does not hold the folder.
void removedWhenTheProgramEnds(const QByteArray& folder) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::close(ends[1]);
    // An interrupt from the terminal reaches the whole process group; the helper outlasts it.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    const int nothing = ::open("/dev/null", O_RDWR);
    ::dup2(nothing, STDIN_FILENO);
    ::dup2(nothing, STDOUT_FILENO);
    ::dup2(nothing, STDERR_FILENO);
    char byte;
    while (::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::execlp("rm", "rm", "-rf", "--", folder.constData(), static_cast<char*>(nullptr));
    ::_exit(1);
  }
  ::close(ends[0]);
  if (helper < 0) ::close(ends[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // GStreamer's list of installed plugins is no test's state: the programs share one, in the cache folder
  // they were given. In a cache folder of its own every program that starts a call would first load and
  // scan every plugin on the machine.
  if (qEnvironmentVariableIsEmpty("GST_REGISTRY")) {
    const QString cache = qEnvironmentVariableIsEmpty("XDG_CACHE_HOME") ? QDir::homePath() + QStringLiteral("/.cache")
                                                                        : qEnvironmentVariable("XDG_CACHE_HOME");
    qputenv("GST_REGISTRY", QFile::encodeName(cache + QStringLiteral("/veko-tests-gstreamer-registry.bin")));
  }
  // ctest runs many test programs side by side under one throwaway home. Each program gets folders of
  // its own, so preferences, stores and caches that one test writes never reach a test running beside
  // it. The keyring and the runtime folder stay shared: they are reached through the session bus.
  // The temporary folder is one of them: what a test or a fixture makes there (a workspace, a store, a
  // picture), even where no destructor runs, goes with the program's own folders at its end.
  QTemporaryDir own(QDir::tempPath() + QStringLiteral("/veko-test-home-XXXXXX"));
  if (own.isValid()) {
    removedWhenTheProgramEnds(QFile::encodeName(own.path()));
    const std::pair<const char*, const char*> folders[] = {{"HOME", "/home"},
                                                           {"XDG_CONFIG_HOME", "/config"},
                                                           {"XDG_DATA_HOME", "/data"},
                                                           {"XDG_CACHE_HOME", "/cache"},
                                                           {"TMPDIR", "/tmp"}};
    for (const auto& [variable, folder] : folders) {
      const QString path = own.path() + QLatin1String(folder);
      QDir().mkpath(path);
      qputenv(variable, QFile::encodeName(path));
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  int result = RUN_ALL_TESTS();
  if (own.isValid()) {
    QStringList open;
    for (const char* folder : {"/config", "/data", "/cache"})
      open << readableByOthers(own.path() + QLatin1String(folder));
    if (!open.isEmpty()) {
      std::fprintf(stderr, "Readable by other accounts (mode, path):\n%s\n", qPrintable(open.join(QLatin1Char('\n'))));
      result = 1;
    }
  }
  // The verdict is printed: end here. A network thread of a client that a test left behind may still
  // be opening a TLS connection, and the exit handlers would free OpenSSL's locks under it. The own
  // folders go first, since no destructor runs after this.
  std::fflush(stdout);
  std::fflush(stderr);
  own.remove();
  std::_Exit(result);
}
