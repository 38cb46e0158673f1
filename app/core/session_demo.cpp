// Session: entering the offline demo.

#include "app/core/ai_provider_store.h"
#include "app/core/demo.h"
#include "app/core/push_service.h"
#include "app/core/session.h"
#include "app/platform/clock.h"
#include "app/platform/preferences.h"

namespace veko {

QCoro::Task<void> Session::enterDemo() {
  auto keep = weak_from_this().lock();
  _pollTimer.reset();
  ++_eventsConnection;
  _dropEvents();
  co_await aiProviders->load();
  if (_disposed) co_return;
  clearAccountData();
  const int generation = _generation;
  co_await push().clearSession();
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
  backend = demoBackend;
  demo = true;

  const QJsonObject reply = co_await api(QStringLiteral("/me"));
  if (_disposed || _generation != generation || backend != demoBackend) co_return;
  _acceptProfile(reply.value(QLatin1String("user")).toObject());
  statusNotice.reset();
  loading = false;
  co_await refresh();
  if (_disposed || _generation != generation) co_return;
  _notify();
}

}  // namespace veko
