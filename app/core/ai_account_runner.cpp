#include "app/core/ai_account_runner.h"

#include "app/core/session.h"

namespace veko {

AiAccountRunner::AiAccountRunner(Session* session) : _session(session) {}

QCoro::Task<void> AiAccountRunner::restore() {
  // Running AI accounts is not built yet; nothing is loaded.
  co_return;
}

void AiAccountRunner::reset() {
  ++_generation;
  _loadedScope.reset();
  _accountIds.clear();
}

std::optional<AiProvider> AiAccountRunner::modelFor(const QJsonObject& row) const {
  const QString endpoint = row.value(QLatin1String("boundEndpoint")).toString();
  const QString model = row.value(QLatin1String("boundModel")).toString();
  for (const AiProvider& provider : _session->aiProviders->providers()) {
    QString base = provider.baseUrl;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    if (base == endpoint && provider.model == model) return provider;
  }
  return std::nullopt;
}

}  // namespace veko
