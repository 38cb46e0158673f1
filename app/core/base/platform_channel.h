#pragma once
// A named method channel that is answered inside the application when a handler for its name has
// been registered, and by the host program otherwise, so the same calling code reaches either side.

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

namespace veko {

class VekoPlatformChannel {
 public:
  using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant argument)>;

  explicit VekoPlatformChannel(QString name) : _name(std::move(name)) {}
  const QString& name() const { return _name; }

  // In-process handlers by channel name: filled by the desktop services at start-up, never emptied.
  static QMap<QString, Handler>& handlers();
  static bool hasHandler(const QString& name) { return handlers().contains(name); }

  // An in-process handler's exception reaches the caller unchanged (an ApiException stays one); the
  // host's answers arrive as platform::PlatformError or platform::MissingHandlerError.
  QCoro::Task<QVariant> invokeMethod(QString method, QVariant argument = {}) const;
  // The same call with its result as a map: nothing for null, platform::ChannelTypeError for anything
  // but a map.
  QCoro::Task<std::optional<QVariantMap>> invokeMapMethod(QString method, QVariant argument = {}) const;

 private:
  QString _name;
};

}  // namespace veko
