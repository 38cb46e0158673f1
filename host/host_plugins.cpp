/*
 * Installs, for each listed plugin, a handler that answers not-implemented on the plugin's own
 * channel.
 */
#include "host/host_plugins.h"

#include "app/platform/common/method_handler.h"

namespace veko::host {

void registerHostPlugins(const std::function<embed::PluginRegistrar*(const QString& plugin)>& registrarFor) {
  for (const QString& name : kHostPluginNames) {
    embed::PluginRegistrar* registrar = registrarFor(name);
    // A plugin left without a registrar or messenger is skipped, and the later ones are still
    // registered.
    if (registrar == nullptr || registrar->messenger() == nullptr) continue;
    platform::setMethodCallHandler(
        *registrar->messenger(), pluginChannel(name),
        [](const platform::MethodCall&, platform::MethodResult result) { result.notImplemented(); });
  }
}

}  // namespace veko::host
