// The host program: owns the process, the window and the message loop, and starts the application
// library inside the window.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <cstdio>
#include <memory>

#include "app/platform/embedding.h"
#include "host/host_arguments.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"
#include "host/host_plugins.h"
#include "host/host_window.h"
#include "host/quit_signals.h"

namespace {

int fail(const QString& message) {
  std::fprintf(stderr, "Veko: %s\n", qPrintable(message));
  return 1;
}

// The engine is opened per call by the application; checking it here turns a broken installation
// into a clear start-up error instead of a failure at the first encrypted message.
QString checkEngineLibrary(const QString& binDir) {
  const QString path = binDir + QStringLiteral("/libveko_e2ee.so");
  if (!QFileInfo::exists(path)) return QStringLiteral("the encryption engine %1 is missing").arg(path);
  QLibrary engine(path);
  if (!engine.load()) return QStringLiteral("the encryption engine cannot be loaded: %1").arg(engine.errorString());
  const bool complete = engine.resolve("veko_e2ee_execute") && engine.resolve("veko_e2ee_free");
  engine.unload();
  if (!complete) return QStringLiteral("the encryption engine %1 lacks its exported calls").arg(path);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Read before QApplication takes out the options it understands itself.
  const QStringList arguments = veko::host::entryArguments(argc, argv);
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Veko"));
  QApplication::setOrganizationName(QStringLiteral("Veko"));
  QApplication::setApplicationVersion(QStringLiteral(VEKO_VERSION_NAME));

  const QString binDir = QCoreApplication::applicationDirPath();
  if (const QString problem = checkEngineLibrary(binDir); !problem.isEmpty()) return fail(problem);

  QLibrary appLibrary(binDir + QStringLiteral("/data/libapp.so"));
  if (!appLibrary.load()) {
    return fail(QStringLiteral("the application library cannot be loaded: %1").arg(appLibrary.errorString()));
  }
  auto entry = reinterpret_cast<VekoAppMainFn>(appLibrary.resolve(VEKO_APP_ENTRY_SYMBOL));
  if (entry == nullptr)
    return fail(QStringLiteral("the application library has no entry %1").arg(VEKO_APP_ENTRY_SYMBOL));

  veko::host::HostMessenger messenger;
  std::vector<std::unique_ptr<veko::host::HostPluginRegistrar>> registrars;
  auto window = std::make_unique<veko::host::HostWindow>();

  veko::embed::EmbedderHost host;
  host.abiVersion = veko::embed::kEmbedderAbiVersion;
  host.arguments = arguments;
  host.messenger = &messenger;
  host.registrarFor = [&registrars, &messenger](const QString& name) {
    registrars.push_back(std::make_unique<veko::host::HostPluginRegistrar>(name, &messenger));
    return registrars.back().get();
  };
  host.viewContainer = window->viewContainer();
  veko::host::registerHostPlugins(host.registrarFor);
  auto channels = std::make_unique<veko::host::HostChannels>(messenger, window.get());
  QPointer<QWidget> shown(window.get());
  host.firstFrameDrawn = [shown] {
    if (shown && !shown->isVisible()) shown->show();
  };

  // A quit asked by a signal goes through the window's close, as closing it by hand does.
  veko::host::QuitOnSignals quitSignals(window.get());
  if (entry(&host) != 0) return fail(QStringLiteral("the application could not start"));

  const int code = QApplication::exec();
  // The channels go first, so no call reaches them while the application's widgets shut down.
  channels.reset();
  window.reset();
  // Exit 0 after a normal close, whatever the loop returned.
  (void)code;
  return 0;
}
