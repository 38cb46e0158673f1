#pragma once
// The user's AI providers (vendor, endpoint, model, key) for the whole installation, kept as one
// document in secure storage; only the custom pictures inside a record belong to one account each.
// A change notifier. The API key lives only in that document and in memory: it is never logged, and
// screens show it through maskedKey().

#include "app/core/base/serial_chain.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class SecureStore;

struct AiProvider {
  QString id;
  QString vendor = QStringLiteral("custom");
  QString label = QStringLiteral("AI 服务");
  QString shortName = QStringLiteral("AI");  // "short" in the stored document
  QString baseUrl;
  QString model;
  QString apiKey;
  bool realtimeWebRtc = false;
  QMap<QString, QString> avatars;  // avatar scope -> image id

  // Missing or null text fields take the defaults above; numbers become their decimal text. Throws
  // std::invalid_argument when "avatars" is neither an object nor null.
  static AiProvider fromJson(const QJsonObject& json);
  // The stored form, keys in the document's order ("realtimeWebRtc" only when set).
  QByteArray toJsonText() const;
  QJsonObject toJson() const;
  // What an AI chat request carries of the provider.
  QJsonObject request() const;
  // The key for display: never more than its first and last four characters.
  QString maskedKey() const;

  struct Changes {
    std::optional<QString> model, baseUrl, apiKey;
    std::optional<QMap<QString, QString>> avatars;
  };
  AiProvider copyWith(const Changes& changes) const;

  bool operator==(const AiProvider&) const = default;
};

class AiProviderStore : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* kStorageKey = "veko_ai_providers_v1";
  static inline const QString kWriteFailedText = QStringLiteral("无法保存到设备安全存储，请重试");
  static inline const QString kRemovedText = QStringLiteral("该 AI 供应商已被移除");

  explicit AiProviderStore(std::shared_ptr<SecureStore> secureStore, QObject* parent = nullptr);

  const QList<AiProvider>& providers() const { return _providers; }
  const std::optional<QString>& activeId() const { return _activeId; }

  // Replaces the list and the active id with the stored document when one is stored. Never fails; a
  // record that cannot be read is skipped. Notifies at the end.
  QCoro::Task<void> load();
  // The provider with the active id, else the first one, else none.
  std::optional<AiProvider> active() const;
  QString model() const;
  bool configured() const { return !_providers.isEmpty(); }

  // Every change is written before it is published, one change at a time, each derived from the list
  // the change before it left. A failed write fails with kWriteFailedText and changes nothing.
  QCoro::Task<void> add(AiProvider provider);
  QCoro::Task<void> update(AiProvider provider);
  QCoro::Task<void> remove(QString id);
  QCoro::Task<void> setActive(QString id);
  // Sets (or, without an image id, removes) the picture of `scope` on the provider.
  QCoro::Task<void> setAvatar(QString providerId, QString scope, std::optional<QString> imageId);

  // The document as stored: {"activeId", "providers"} in that order.
  static QByteArray documentText(const QList<AiProvider>& providers, const std::optional<QString>& activeId);

  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<void> _write(QList<AiProvider> providers, std::optional<QString> activeId);
  QCoro::Task<void> _load();
  void _notify();

  std::shared_ptr<SecureStore> _secureStore;
  QList<AiProvider> _providers;
  std::optional<QString> _activeId;
  SerialChain _chain;
  bool _disposed = false;
};

}  // namespace veko
