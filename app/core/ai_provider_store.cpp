#include "app/core/ai_provider_store.h"

#include "app/platform/secure_storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace veko {

AiProvider AiProvider::fromJson(const QJsonObject& json) {
  AiProvider p;
  p.id = json.value(QLatin1String("id")).toString();
  p.vendor = json.value(QLatin1String("vendor")).toString();
  p.label = json.value(QLatin1String("label")).toString();
  p.shortName = json.value(QLatin1String("shortName")).toString();
  p.baseUrl = json.value(QLatin1String("baseUrl")).toString();
  p.model = json.value(QLatin1String("model")).toString();
  p.apiKey = json.value(QLatin1String("apiKey")).toString();
  p.avatar = json.value(QLatin1String("avatar")).toString();
  p.realtimeVoice = json.value(QLatin1String("realtimeVoice")).toBool();
  return p;
}

QJsonObject AiProvider::toJson() const {
  return {{"id", id},           {"vendor", vendor}, {"label", label},   {"shortName", shortName},
          {"baseUrl", baseUrl}, {"model", model},   {"apiKey", apiKey}, {"avatar", avatar},
          {"realtimeVoice", realtimeVoice}};
}

QJsonObject AiProvider::request() const {
  return {{"id", id}, {"baseUrl", baseUrl}, {"apiKey", apiKey}, {"model", model}};
}

AiProviderStore::AiProviderStore(std::shared_ptr<SecureStore> secureStore, QObject* parent)
    : QObject(parent), _secureStore(std::move(secureStore)) {}

QCoro::Task<void> AiProviderStore::load() {
  QPointer<AiProviderStore> self(this);
  try {
    if (_secureStore) {
      const std::optional<QString> text = co_await _secureStore->read(QString::fromLatin1(kStorageKey));
      if (!self) co_return;
      if (text && !text->isEmpty()) {
        const QJsonObject doc = QJsonDocument::fromJson(text->toUtf8()).object();
        QList<AiProvider> providers;
        for (const QJsonValue& v : doc.value(QLatin1String("providers")).toArray()) {
          if (v.isObject()) providers.append(AiProvider::fromJson(v.toObject()));
        }
        _providers = providers;
        const QJsonValue active = doc.value(QLatin1String("activeId"));
        _activeId = active.isString() ? std::optional<QString>(active.toString()) : std::nullopt;
      }
    }
  } catch (...) {
    // A provider list that cannot be read leaves the current one.
  }
  if (self && !_disposed) emit changed();
}

std::optional<AiProvider> AiProviderStore::active() const {
  for (const AiProvider& p : _providers) {
    if (_activeId && p.id == *_activeId) return p;
  }
  if (!_providers.isEmpty()) return _providers.first();
  return std::nullopt;
}

QString AiProviderStore::model() const {
  const auto provider = active();
  return provider ? provider->model : QString();
}

void AiProviderStore::dispose() { _disposed = true; }

}  // namespace veko
