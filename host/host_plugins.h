#pragma once
#include <QStringList>
#include <functional>

#include "app/platform/embedding.h"

namespace veko::host {

// The plugins the host registers, in this order.
inline const QStringList kHostPluginNames = {
    QStringLiteral("file_selector"),
    QStringLiteral("cloud_messaging_core"),
    QStringLiteral("secure_storage"),
    QStringLiteral("webrtc"),
};

// Channel of a plugin stand-in.
inline QString pluginChannel(const QString& plugin) { return QStringLiteral("app.veko.plugins/") + plugin; }

// Registers every plugin in order. On this platform none has a host-side part: the application picks
// files with the toolkit's dialogs, keeps secrets in the Secret Service and runs calls on the media
// framework itself, and there is no cloud messaging; so each plugin is a stand-in whose channel answers
// every method with not-implemented.
void registerHostPlugins(const std::function<embed::PluginRegistrar*(const QString& plugin)>& registrarFor);

}  // namespace veko::host
