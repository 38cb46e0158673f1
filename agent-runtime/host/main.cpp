// veko-agent-host: the local agent host. It speaks JSON lines on its standard input and output with
// the application that started it (requests in, answers and events out), keeps sessions and their
// durable records under --data-dir, and runs the model loop against the configured provider.

#include "agent-runtime/host/host_service.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QSocketNotifier>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

namespace {

constexpr qsizetype kLineLimit = 8388608;

void writeLine(const QJsonObject& object) {
  QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
  line.append('\n');
  const char* data = line.constData();
  qsizetype left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, size_t(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      ::_exit(3);  // the application is gone
    }
    data += written;
    left -= written;
  }
}

void fail(const QString& code) {
  writeLine(QJsonObject{{QStringLiteral("id"), QJsonValue()},
                        {QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), code}}}});
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Everything this program writes is its own records under the data folder: private to the user,
  // whatever umask it was started with.
  ::umask(077);
  QCoreApplication app(argc, argv);
  veko::host::HostOptions options;
  const QStringList args = app.arguments();
  for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == QLatin1String("--data-dir"))
      options.dataDir = args[i + 1];
    else if (args[i] == QLatin1String("--account"))
      options.account = args[i + 1];
    // --zov-home names a folder for runtime scratch files; this host keeps none there.
  }
  if (options.dataDir.isEmpty() || options.account.isEmpty()) {
    std::fputs("usage: veko-agent-host --data-dir <folder> --account <scope> [--zov-home <folder>]\n", stderr);
    return 2;
  }
  options.wireFormat = qEnvironmentVariable("VEKO_PROVIDER_FORMAT", QStringLiteral("openai"));
  options.providerId = qEnvironmentVariable("VEKO_PROVIDER", QStringLiteral("veko-openai"));
  options.baseUrl = qEnvironmentVariable("VEKO_PROVIDER_BASE_URL");
  options.model = qEnvironmentVariable("VEKO_MODEL");

  veko::host::HostService service(options, writeLine);
  QString error;
  if (!service.load(&error)) {
    std::fprintf(stderr, "veko-agent-host: %s\n", qPrintable(error));
    return 2;
  }
  QObject::connect(&service, &veko::host::HostService::shutdownRequested, &app, [] {
    QMetaObject::invokeMethod(
        qApp, [] { qApp->quit(); }, Qt::QueuedConnection);
  });

  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  QSocketNotifier notifier(STDIN_FILENO, QSocketNotifier::Read);
  QStringDecoder decoder(QStringConverter::Utf8);
  QString buffer;
  bool skipping = false;  // inside a line that went over the cap: drop it up to its end
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return;  // nothing more for now
      if (got == 0) {       // the application closed our input: it is gone or done
        notifier.setEnabled(false);
        app.quit();
        return;
      }
      const qsizetype from = buffer.size();
      buffer += decoder.decode(QByteArrayView(chunk, got));
      if (decoder.hasError()) {
        // Input that is not UTF-8 cannot be trusted to split into the lines that were meant.
        fail(QStringLiteral("invalid_encoding"));
        notifier.setEnabled(false);
        app.exit(4);
        return;
      }
      qsizetype start = 0;
      for (qsizetype i = from; i < buffer.size(); ++i) {
        const QChar c = buffer.at(i);
        if (c != QLatin1Char('\n') && c != QLatin1Char('\r')) continue;
        const QStringView line = QStringView(buffer).mid(start, i - start);
        start = i + 1;
        if (skipping) {
          skipping = false;
          continue;
        }
        if (line.trimmed().isEmpty()) continue;
        if (line.size() > kLineLimit) {
          fail(QStringLiteral("line_too_long"));
          continue;
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &parseError);
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
          fail(QStringLiteral("invalid_json"));
          continue;
        }
        service.handle(document.object());
      }
      buffer.remove(0, start);
      if (buffer.size() > kLineLimit) {
        buffer.clear();
        if (!skipping) fail(QStringLiteral("line_too_long"));
        skipping = true;
      }
    }
  });
  return app.exec();
}
