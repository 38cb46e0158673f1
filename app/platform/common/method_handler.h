#pragma once
// The answering side of a method channel: decodes each call, hands it to a handler and guarantees
// that the caller gets exactly one reply, whatever the handler does.

#include <QString>
#include <functional>
#include <memory>

#include "app/platform/common/method_codec.h"
#include "app/platform/embedding.h"

namespace veko::platform {

// The reply slot of one call. Copies share the slot; the first of success / error / notImplemented
// answers and later ones are ignored. When the last copy goes away unanswered the caller gets
// not-implemented, so a handler that forgets to reply (or drops an asynchronous reply) never leaves
// the caller waiting.
class MethodResult {
 public:
  explicit MethodResult(embed::BinaryMessenger::Reply reply);

  void success(const QVariant& value = {});
  void error(const QString& code, const QString& message, const QVariant& details = {});
  void notImplemented();
  bool replied() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> _slot;
};

using MethodHandler = std::function<void(const MethodCall& call, MethodResult result)>;

// Registers `handler` for `channel` on `messenger` (an empty handler removes it). A message that does
// not decode as a method call is answered with the error "invalid_message"; an exception escaping the
// handler is answered with "internal_error" unless the handler had replied already.
void setMethodCallHandler(embed::BinaryMessenger& messenger, const QString& channel, MethodHandler handler);

}  // namespace veko::platform
