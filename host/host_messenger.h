/*
 * Holds the table of channel handlers and the registrar through which a plugin reaches it. The
 * registrars made in main.cpp share one messenger, so plugin and host channels live in the same
 * table.
 */
#pragma once
#include <QHash>

#include "app/platform/embedding.h"

namespace veko::host {

// In-process messenger: channel handlers registered by the host or the application, looked up by name.
class HostMessenger final : public embed::BinaryMessenger {
 public:
  void send(const QString& channel, const QByteArray& message, Reply reply) override;
  void setMessageHandler(const QString& channel, Handler handler) override;
  bool hasHandler(const QString& channel) const { return _handlers.contains(channel); }

 private:
  // One handler per channel: a second registration replaces the first.
  QHash<QString, Handler> _handlers;
};

class HostPluginRegistrar final : public embed::PluginRegistrar {
 public:
  HostPluginRegistrar(QString name, embed::BinaryMessenger* messenger)
      : _name(std::move(name)), _messenger(messenger) {}
  QString pluginName() const override { return _name; }
  embed::BinaryMessenger* messenger() override { return _messenger; }

 private:
  QString _name;
  // Borrowed, not deleted here: the messenger must outlive the registrar.
  embed::BinaryMessenger* _messenger;
};

}  // namespace veko::host
