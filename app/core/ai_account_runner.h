#pragma once
// Answers in group chats as the user's AI accounts enabled on this device. Built on first use of the
// session's runner and reset at every account change.

#include "app/core/ai_provider_store.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>
#include <optional>

namespace veko {

class Session;

class AiAccountRunner {
 public:
  explicit AiAccountRunner(Session* session);

  // Loads the AI accounts enabled on this device for the session's account scope and starts the tick;
  // only with a chat scope and a remote backend, and only when the scope changed since the last load.
  QCoro::Task<void> restore();
  // Forgets everything of the current account. Cannot fail.
  void reset();
  // The provider bound to an AI conversation row (by endpoint and model), or none.
  std::optional<AiProvider> modelFor(const QJsonObject& row) const;

  int generation() const { return _generation; }

 private:
  Session* _session;
  int _generation = 0;
  std::optional<QString> _loadedScope;
  QStringList _accountIds;
};

}  // namespace veko
