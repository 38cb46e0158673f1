/*
 * Keeps the AI provider list in memory as a mirror of one JSON document in secure storage.
 * AiProvider converts a single record to and from its stored form, and AiProviderStore reads and
 * writes the document that holds them all. Each mutator queues a step on _chain that copies the
 * current list, alters the copy and passes it to _write. _write stores the copy first, then swaps
 * it into memory and emits changed(). Coroutines that resume after storage work check a QPointer
 * before touching members, because the store may have been destroyed meanwhile.
 */
#include "app/core/ai/ai_provider_store.h"

#include "app/core/ai/ai_ordered_json.h"
#include "app/core/backend/api.h"
#include "app/platform/secure_storage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QPointer>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcAiProviders, "veko.ai.providers")

namespace veko {

namespace {

// The text form of a stored scalar: numbers as their decimal text, booleans as "true"/"false".
std::optional<QString> textOf(const QJsonValue& value) {
  // No value is reported as nullopt rather than as empty text, so textOr can tell a missing field
  // from one stored as "".
  if (value.isUndefined() || value.isNull()) return std::nullopt;
  if (value.isString()) return value.toString();
  if (value.isDouble()) {
    const double number = value.toDouble();
    const qint64 whole = static_cast<qint64>(number);
    if (static_cast<double>(whole) == number) return QString::number(whole);
    // A whole number such as 3.0 has already left as "3". Others get 17 significant digits, enough
    // to restore the same double, so 0.1 becomes "0.10000000000000001".
    return QString::number(number, 'g', 17);
  }
  if (value.isBool()) return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  // Arrays and objects are kept as their compact JSON text, so a field of an unexpected type does
  // not make the record unreadable.
  return OrderedJson::valueText(value);
}

QString textOr(const QJsonObject& json, const char* key, const QString& fallback) {
  return textOf(json.value(QLatin1String(key))).value_or(fallback);
}

}  // namespace

AiProvider AiProvider::fromJson(const QJsonObject& json) {
  AiProvider p;
  p.id = textOr(json, "id", QString());
  // The fallback is the member's own default, still in place because p is freshly built.
  p.vendor = textOr(json, "vendor", p.vendor);
  p.label = textOr(json, "label", p.label);
  p.shortName = textOr(json, "short", p.shortName);
  p.baseUrl = textOr(json, "baseUrl", QString());
  p.model = textOr(json, "model", QString());
  p.apiKey = textOr(json, "apiKey", QString());
  // Only a JSON true counts; the string "true" or the number 1 leaves the flag off.
  p.realtimeWebRtc = json.value(QLatin1String("realtimeWebRtc")) == QJsonValue(true);
  const QJsonValue avatars = json.value(QLatin1String("avatars"));
  if (avatars.isObject()) {
    const QJsonObject map = avatars.toObject();
    for (auto it = map.begin(); it != map.end(); ++it)
      p.avatars.insert(it.key(), textOf(it.value()).value_or(QString()));
  } else if (!avatars.isUndefined() && !avatars.isNull()) {
    // _load catches this type for each record, so a bad "avatars" value costs one provider and not
    // the list.
    throw std::invalid_argument("provider avatars are not an object");
  }
  return p;
}

QByteArray AiProvider::toJsonText() const {
  QJsonObject avatarMap;
  for (auto it = avatars.begin(); it != avatars.end(); ++it) avatarMap.insert(it.key(), it.value());
  OrderedJson json;
  json.add("id", id).add("vendor", vendor).add("label", label).add("short", shortName);
  json.add("baseUrl", baseUrl).add("model", model).add("apiKey", apiKey).add("avatars", avatarMap);
  // Left out when false, which fromJson reads back as false.
  if (realtimeWebRtc) json.add("realtimeWebRtc", true);
  return json.text();
}

// Goes through the stored text so both forms hold the same fields, but the QJsonObject sorts its
// keys; use toJsonText() where order matters.
QJsonObject AiProvider::toJson() const { return QJsonDocument::fromJson(toJsonText()).object(); }

// Carries the key unmasked, so the result must stay out of logs.
QJsonObject AiProvider::request() const {
  return {{"id", id}, {"baseUrl", baseUrl}, {"apiKey", apiKey}, {"model", model}};
}

QString AiProvider::maskedKey() const {
  // Counted in code points so that a key never shows half of a character.
  const QList<uint> points = apiKey.toUcs4();
  // With eight characters the two visible ends would reveal the whole key, so shorter keys show
  // six bullets whatever their length. Nine is the first length that hides something: "sk-123456"
  // becomes "sk-1", four bullets, "3456".
  if (points.size() < 9) return QString(6, QChar(0x2022));
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), 4) + QString(4, QChar(0x2022)) +
         QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()) + points.size() - 4, 4);
}

// An unset field keeps the old value, while a set but empty one clears it. Fields absent from
// Changes, the id among them, carry over.
AiProvider AiProvider::copyWith(const Changes& changes) const {
  AiProvider copy = *this;
  if (changes.model) copy.model = *changes.model;
  if (changes.baseUrl) copy.baseUrl = *changes.baseUrl;
  if (changes.apiKey) copy.apiKey = *changes.apiKey;
  if (changes.avatars) copy.avatars = *changes.avatars;
  return copy;
}

AiProviderStore::AiProviderStore(std::shared_ptr<SecureStore> secureStore, QObject* parent)
    : QObject(parent), _secureStore(std::move(secureStore)) {}

QByteArray AiProviderStore::documentText(const QList<AiProvider>& providers, const std::optional<QString>& activeId) {
  QList<QByteArray> records;
  records.reserve(providers.size());
  for (const AiProvider& p : providers) records.append(p.toJsonText());
  OrderedJson doc;
  // Having no active provider is written as an explicit null, which _load turns back into nullopt.
  doc.add("activeId", activeId ? QJsonValue(*activeId) : QJsonValue(QJsonValue::Null));
  doc.addRaw("providers", OrderedJson::array(records));
  return doc.text();
}

void AiProviderStore::_notify() {
  if (!_disposed) emit changed();
}

// Queued on the same chain as the changes, so a load does not replace the list in the middle of
// one.
QCoro::Task<void> AiProviderStore::load() {
  return _chain.run([this]() { return _load(); });
}

QCoro::Task<void> AiProviderStore::_load() {
  QPointer<AiProviderStore> self(this);
  try {
    if (!_secureStore) throw SecureStorageError("no secure store");
    auto reading = _secureStore->read(QString::fromLatin1(kStorageKey));
    const std::optional<QString> text = co_await reading;
    if (!self) co_return;
    // With nothing stored, the list and active id in memory stay as they are.
    if (text && !text->isEmpty()) {
      QJsonParseError error{};
      const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
      // Tested before the list is cleared, so text that does not parse leaves the providers in
      // memory untouched.
      if (error.error != QJsonParseError::NoError || !doc.isObject()) throw std::invalid_argument("not an object");
      const QJsonObject root = doc.object();
      _providers.clear();
      const QJsonValue list = root.value(QLatin1String("providers"));
      if (!list.isUndefined() && !list.isNull() && !list.isArray()) throw std::invalid_argument("providers");
      int skipped = 0;
      for (const QJsonValue& v : list.toArray()) {
        // One unreadable record must not cost the ones behind it: the next write would erase them.
        try {
          if (!v.isObject()) throw std::invalid_argument("record is not an object");
          _providers.append(AiProvider::fromJson(v.toObject()));
        } catch (const std::invalid_argument&) {
          ++skipped;
        }
      }
      if (skipped) qCWarning(lcAiProviders) << "skipped" << skipped << "unreadable provider records";
      const QJsonValue active = root.value(QLatin1String("activeId"));
      _activeId = active.isString() ? std::optional<QString>(active.toString()) : std::nullopt;
    }
  } catch (const std::exception& e) {
    qCWarning(lcAiProviders) << "provider list not read:" << e.what();
  }
  // Listeners are told after a failed read too, so they can stop waiting for the load.
  if (self) _notify();
}

// An active id that matches no record falls through to the first provider instead of giving none.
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

QCoro::Task<void> AiProviderStore::_write(QList<AiProvider> providers, std::optional<QString> activeId) {
  QPointer<AiProviderStore> self(this);
  try {
    if (!_secureStore) throw SecureStorageError("no secure store");
    auto writing =
        _secureStore->write(QString::fromLatin1(kStorageKey), QString::fromUtf8(documentText(providers, activeId)));
    co_await writing;
  } catch (const std::exception& e) {
    qCWarning(lcAiProviders) << "provider list not saved:" << e.what();
    // The storage error is only logged; the caller gets the user-facing text. Throwing here skips
    // the assignments below, so memory still matches the last saved document.
    throw ApiException(kWriteFailedText, 0);
  }
  // The document is already saved at this point; only the update in memory is dropped.
  if (!self) co_return;
  _providers = std::move(providers);
  _activeId = std::move(activeId);
  qCDebug(lcAiProviders) << "saved" << _providers.size() << "providers";
  _notify();
}

// The list is copied when the queued step runs, not at the call, so earlier queued changes are
// included. The added provider becomes the active one.
QCoro::Task<void> AiProviderStore::add(AiProvider provider) {
  return _chain.run([this, provider]() {
    QList<AiProvider> next = _providers;
    next.append(provider);
    return _write(next, provider.id);
  });
}

// Replaces the whole record with the matching id; an unknown id rewrites the list unchanged.
QCoro::Task<void> AiProviderStore::update(AiProvider provider) {
  return _chain.run([this, provider]() {
    QList<AiProvider> next = _providers;
    for (AiProvider& p : next) {
      if (p.id == provider.id) p = provider;
    }
    return _write(next, _activeId);
  });
}

QCoro::Task<void> AiProviderStore::remove(QString id) {
  return _chain.run([this, id]() {
    QList<AiProvider> next;
    for (const AiProvider& p : _providers) {
      if (p.id != id) next.append(p);
    }
    std::optional<QString> activeId = _activeId;
    // Removing the active provider passes the role to the first one left: with a, b, c and b
    // active, a takes over. An empty list leaves no active id.
    if (activeId && *activeId == id) {
      activeId = next.isEmpty() ? std::nullopt : std::optional<QString>(next.first().id);
    }
    return _write(next, activeId);
  });
}

QCoro::Task<void> AiProviderStore::setActive(QString id) {
  return _chain.run([this, id]() { return _write(_providers, id); });
}

QCoro::Task<void> AiProviderStore::setAvatar(QString providerId, QString scope, std::optional<QString> imageId) {
  return _chain.run([this, providerId, scope, imageId]() -> QCoro::Task<void> {
    const AiProvider* found = nullptr;
    for (const AiProvider& p : _providers) {
      if (p.id == providerId) {
        found = &p;
        break;
      }
    }
    // The provider may have been removed by a change queued ahead of this one.
    if (!found) throw ApiException(kRemovedText, 0);
    QMap<QString, QString> avatars = found->avatars;
    if (imageId)
      avatars.insert(scope, *imageId);
    else
      avatars.remove(scope);
    AiProvider::Changes changes;
    changes.avatars = avatars;
    // found points into _providers, so the changed copy is made before _write replaces that list.
    const AiProvider changed = found->copyWith(changes);
    QList<AiProvider> next = _providers;
    for (AiProvider& p : next) {
      if (p.id == changed.id) p = changed;
    }
    auto writing = _write(next, _activeId);
    co_await writing;
  });
}

// Queued changes still run and are saved; only the changed() signal stops.
void AiProviderStore::dispose() { _disposed = true; }

}  // namespace veko
