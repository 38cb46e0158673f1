#pragma once
// The embedding interface between the host program and the application library.
// The host owns the process, the QApplication and the window; the application builds its widgets
// inside the view container the host hands over and talks to the host only through the messenger.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace veko::embed {

// Raw binary messages on named channels. The method codec sits on top of this.
class BinaryMessenger {
 public:
  using Reply = std::function<void(const QByteArray& reply)>;
  using Handler = std::function<void(const QByteArray& message, Reply reply)>;

  virtual ~BinaryMessenger() = default;
  // Delivers `message` to the handler registered for `channel`; `reply` runs exactly once, with an
  // empty array when no handler is registered (the caller maps that to not-implemented).
  virtual void send(const QString& channel, const QByteArray& message, Reply reply) = 0;
  // Registers (or, with an empty handler, removes) the handler of `channel`.
  virtual void setMessageHandler(const QString& channel, Handler handler) = 0;
};

// What a plugin gets when the host registers it: its own name and the messenger.
class PluginRegistrar {
 public:
  virtual ~PluginRegistrar() = default;
  virtual QString pluginName() const = 0;
  virtual BinaryMessenger* messenger() = 0;
};

// Handed to the application's entry. Valid until the window closes.
struct EmbedderHost {
  // Bumped whenever this struct changes shape; the entry refuses a host it does not understand.
  int abiVersion = 1;
  QStringList arguments;                 // command-line arguments after the program name
  BinaryMessenger* messenger = nullptr;  // channels between application and host
  std::function<PluginRegistrar*(const QString& pluginName)> registrarFor;
  QWidget* viewContainer = nullptr;  // the application's widgets live inside this
  // One-shot: the application calls it once it has drawn its first frame; the host then shows the window.
  std::function<void()> firstFrameDrawn;
};

inline constexpr int kEmbedderAbiVersion = 1;

}  // namespace veko::embed

// The application's entry. Returns 0 when the application started, non-zero (with a message on
// standard error) when it cannot run; the host then exits with 1.
extern "C" {
using VekoAppMainFn = int (*)(veko::embed::EmbedderHost* host);
}
#define VEKO_APP_ENTRY_SYMBOL "veko_app_main"
