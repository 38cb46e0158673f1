#pragma once
// The user's AI providers (vendor, endpoint, model, key), kept in secure storage. A change notifier.

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>
#include <memory>
#include <optional>

namespace veko {

class SecureStore;

struct AiProvider {
  QString id;
  QString vendor;
  QString label;
  QString shortName;
  QString baseUrl;
  QString model;
  QString apiKey;
  QString avatar;
  bool realtimeVoice = false;

  static AiProvider fromJson(const QJsonObject& json);
  QJsonObject toJson() const;
  // What an AI chat request carries of the provider.
  QJsonObject request() const;
};

class AiProviderStore : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kStorageKey = "veko_ai_providers_v1";

  explicit AiProviderStore(std::shared_ptr<SecureStore> secureStore, QObject* parent = nullptr);

  const QList<AiProvider>& providers() const { return _providers; }
  const std::optional<QString>& activeId() const { return _activeId; }

  // Replaces the list and the active id with the stored document when one is stored; every failure
  // is ignored; notifies at the end.
  QCoro::Task<void> load();
  // The provider with the active id, else the first one, else none.
  std::optional<AiProvider> active() const;
  QString model() const;
  bool configured() const { return active().has_value(); }
  void dispose();

 signals:
  void changed();

 private:
  std::shared_ptr<SecureStore> _secureStore;
  QList<AiProvider> _providers;
  std::optional<QString> _activeId;
  bool _disposed = false;
};

}  // namespace veko
