// Session: entering the offline demo.

#include "app/core/ai/ai_provider_store.h"
#include "app/core/demo/demo.h"
#include "app/core/services/push_service.h"
#include "app/core/session/session.h"
#include "app/core/session/session_events.h"
#include "app/platform/clock.h"
#include "app/platform/preferences.h"

namespace veko {

QCoro::Task<void> Session::enterDemo() {
  auto keep = weak_from_this().lock();
  _events->stopPoll();
  _events->stop();
  auto loadingProviders = _aiProviders->load();
  co_await loadingProviders;
  if (_disposed) co_return;
  clearAccountData();
  const int generation = _generation;
  auto clearingPush = push().clearSession();
  co_await clearingPush;
  if (_disposed || _generation != generation) co_return;

  if (!_preferences) _preferences = _env.preferences();
  std::weak_ptr<Preferences> prefs = _preferences;
  const QString key = QString::fromLatin1(DemoBackend::kStateKey);
  // The demo keeps its document in this computer's preferences, apart from every real account.
  auto demoBackend = std::make_shared<DemoBackend>(
      [prefs, key] {
        auto p = prefs.lock();
        return p ? p->string(key).value_or(QString()) : QString();
      },
      [prefs, key](const QString& text) {
        if (auto p = prefs.lock()) {
          p->setString(key, text);
          p->sync();
        }
      });
  // The previous backend is left open: a sign-out still running on it finishes there.
  _backend = demoBackend;
  _demo = true;

  auto request = _ownRead(QStringLiteral("/me"));
  const QJsonObject reply = co_await request;
  if (_disposed || _generation != generation || _backend != demoBackend) co_return;
  _acceptProfile(_profileOf(reply, std::nullopt));
  _statusNotice.reset();
  _loading = false;
  auto refreshing = refresh();
  co_await refreshing;
  if (_disposed || _generation != generation) co_return;
  _notify();
}

}  // namespace veko
