/*
 * Validates the agent's persona texts and keeps one account's display name, avatar and persona in
 * memory, backed by a single ChatStore snapshot. AgentProfile is a thin QObject over a shared
 * State: running coroutines hold the State themselves, so they can end after the object is gone,
 * and its closed flag keeps them from signalling. Loading goes through one SharedLoad. Saves pass
 * through a SerialChain, and each builds a whole snapshot from the current state, validates it,
 * stores it and only then takes it into memory. The getters give defaults until a load has brought
 * in a stored snapshot, so load() should be awaited before they are relied on.
 */
#include "app/core/agent/agent_profile.h"

#include "app/core/agent/agent_modules.h"
#include "app/core/backend/api.h"
#include "app/core/base/shared_load.h"
#include "app/core/store/chat_store.h"

#include <QPointer>
#include <QSet>

namespace veko {

namespace {

const QString kPersonaFormat = QStringLiteral("人格设置格式无效");
const QString kPersonaBounds = QStringLiteral("人格内容超出长度限制或格式无效");
const QString kPersonaIncomplete = QStringLiteral("启用人格前，请填写人格身份和思考方法");
const QString kNameBounds = QStringLiteral("显示名称需为 1–80 个字");
const QString kAccountChanged = QStringLiteral("账号已切换，请重新打开 Agent 设置");
const QString kUnreadable = QStringLiteral("Agent 设置无法读取，原数据已保留");

// A missing key yields an undefined value, which is not a double, so an absent schema fails just
// as 2 or the text "1" does.
bool isOne(const QJsonValue& value) { return value.isDouble() && value.toDouble() == 1; }

}  // namespace

// ---- persona -------------------------------------------------------------------------------------------

AgentPersona AgentPersona::fromJson(const QJsonObject& object) {
  // Exactly the keys toJson writes. An extra key makes the whole object invalid instead of being
  // dropped, so a new field has to be added both here and there.
  static const QSet<QString> keys = {
      QStringLiteral("schema"),     QStringLiteral("enabled"),   QStringLiteral("kind"),  QStringLiteral("identity"),
      QStringLiteral("principles"), QStringLiteral("reasoning"), QStringLiteral("style"), QStringLiteral("references")};
  const QString kind = object.value(QStringLiteral("kind")).toString();
  // A kind that is absent or not a string reads as empty text and so matches neither accepted
  // value.
  if (!isOne(object.value(QStringLiteral("schema"))) || !object.value(QStringLiteral("enabled")).isBool() ||
      !object.value(QStringLiteral("kind")).isString() ||
      (kind != QLatin1String("custom") && kind != QLatin1String("public-figure")))
    throw ApiException(kPersonaFormat, 0);
  for (auto it = object.begin(); it != object.end(); ++it)
    if (!keys.contains(it.key())) throw ApiException(kPersonaFormat, 0);

  // The order matters: the trimmed texts are picked up by position below, identity as texts[0]
  // through references as texts[4].
  const std::pair<const char*, int> bounds[] = {{"identity", kIdentityBound},
                                                {"principles", kPrinciplesBound},
                                                {"reasoning", kReasoningBound},
                                                {"style", kStyleBound},
                                                {"references", kReferencesBound}};
  QStringList texts;
  for (const auto& [key, bound] : bounds) {
    const QJsonValue value = object.value(QLatin1String(key));
    // Length counts UTF-16 units before trimming, so an identity of 121 spaces is refused although
    // it would trim to nothing. A missing key is no string and fails here too.
    if (!value.isString() || value.toString().size() > bound) throw ApiException(kPersonaBounds, 0);
    texts << value.toString().trimmed();
  }
  AgentPersona persona;
  persona._enabled = object.value(QStringLiteral("enabled")).toBool();
  persona._kind = kind;
  persona._identity = texts[0];
  persona._principles = texts[1];
  persona._reasoning = texts[2];
  persona._style = texts[3];
  persona._references = texts[4];
  // Tested on the trimmed texts, so blanks alone count as empty. A disabled persona may leave both
  // empty, which lets the default one pass through toJson and back.
  if (persona._enabled && (persona._identity.isEmpty() || persona._reasoning.isEmpty()))
    throw ApiException(kPersonaIncomplete, 0);
  return persona;
}

QJsonObject AgentPersona::toJson() const {
  return QJsonObject{{QStringLiteral("schema"), 1},
                     {QStringLiteral("enabled"), _enabled},
                     {QStringLiteral("kind"), _kind},
                     {QStringLiteral("identity"), _identity},
                     {QStringLiteral("principles"), _principles},
                     {QStringLiteral("reasoning"), _reasoning},
                     {QStringLiteral("style"), _style},
                     {QStringLiteral("references"), _references}};
}

// The result no longer parses with fromJson, as "enabled" is gone. For "custom" the references key
// stays but is blanked, so both kinds carry the same seven keys.
std::optional<QJsonObject> AgentPersona::taskPayload() const {
  if (!_enabled) return std::nullopt;
  QJsonObject payload = toJson();
  payload.remove(QStringLiteral("enabled"));
  if (_kind != QLatin1String("public-figure")) payload.insert(QStringLiteral("references"), QString());
  return payload;
}

// ---- profile -------------------------------------------------------------------------------------------

const QString AgentProfile::kDefaultName = QStringLiteral("VEKO Agent");

// Held by the profile and by each running coroutine through a shared_ptr, so a save under way
// keeps its store and values after the profile is destroyed.
struct AgentProfile::State {
  std::shared_ptr<ChatStore> store;
  QString scope;
  QString displayName = kDefaultName;
  std::optional<QString> avatar;
  AgentPersona persona;
  SharedLoad loading;
  SerialChain chain;
  bool closed = false;
  QPointer<AgentProfile> owner;

  // Silent once closed. The QPointer also turns null by itself when the profile is destroyed.
  void notify() {
    if (!closed && owner) emit owner->changed();
  }

  struct Values {
    QString displayName;
    std::optional<QString> avatar;
    AgentPersona persona;
  };

  // Name, avatar and persona of a stored object, each validated; nothing is taken until all pass.
  static Values parse(const QJsonObject& value) {
    Values out;
    out.displayName = validateName(value.value(QStringLiteral("displayName")).toString());
    const QJsonValue avatarValue = value.value(QStringLiteral("avatar"));
    if (avatarValue.isString()) out.avatar = avatarValue.toString();
    validateModuleAvatar(out.avatar);
    out.persona = AgentPersona::fromJson(value.value(QStringLiteral("persona")).toObject());
    return out;
  }

  void take(const Values& values) {
    displayName = values.displayName;
    avatar = values.avatar;
    persona = values.persona;
  }

  // The form read accepts. Having no avatar is written as an explicit null, because read refuses
  // an object without the avatar key.
  QJsonObject value() const {
    return QJsonObject{{QStringLiteral("schema"), 1},
                       {QStringLiteral("displayName"), displayName},
                       {QStringLiteral("avatar"), avatar ? QJsonValue(*avatar) : QJsonValue(QJsonValue::Null)},
                       {QStringLiteral("persona"), persona.toJson()}};
  }

  static QCoro::Task<void> read(std::shared_ptr<State> state) {
    auto reading = state->store->snapshot(state->scope, QString::fromLatin1(kSnapshotKind));
    const std::optional<QJsonObject> stored = co_await reading;
    // The profile may have been closed during the await; what was read is then dropped instead of
    // taken.
    if (state->closed) throw ApiException(kAccountChanged, 0);
    // With no snapshot the defaults stay in place, and changed is still emitted.
    if (stored) {
      const QJsonValue avatar = stored->value(QStringLiteral("avatar"));
      if (!isOne(stored->value(QStringLiteral("schema"))) || !stored->value(QStringLiteral("displayName")).isString() ||
          !(avatar.isNull() || avatar.isString()) || !stored->value(QStringLiteral("persona")).isObject())
        throw ApiException(kUnreadable, 0);
      // The check above covers only schema and types. A name or persona out of bounds throws its
      // own message from parse, before take has altered anything.
      state->take(parse(*stored));
    }
    state->notify();
  }

  static QCoro::Task<void> ensureLoaded(std::shared_ptr<State> state) {
    const std::function<QCoro::Task<void>()> load = [state] { return read(state); };
    auto loading = state->loading.ensure(load);
    co_await loading;
  }

  // Runs as one link of the chain. The change function sees the state as it is when its turn
  // comes, not when it was queued: a name save followed by a persona save stores both, since the
  // second starts from the first one's result.
  static QCoro::Task<void> save(std::shared_ptr<State> state, std::function<QJsonObject(const State&)> change) {
    auto loading = ensureLoaded(state);
    co_await loading;
    if (state->closed) throw ApiException(kAccountChanged, 0);
    const QJsonObject next = change(*state);
    // Parsed before storing, so an invalid value does not reach the store, and taken only
    // afterwards, so a failed store leaves memory as it was.
    const Values values = parse(next);
    auto saving = state->store->saveSnapshot(state->scope, QString::fromLatin1(kSnapshotKind), next);
    co_await saving;
    state->take(values);
    state->notify();
  }

  static QCoro::Task<void> queue(std::shared_ptr<State> state, std::function<QJsonObject(const State&)> change) {
    const std::function<QCoro::Task<void>()> op = [state, change]() { return save(state, change); };
    auto running = state->chain.run(op);
    co_await running;
  }
};

AgentProfile::AgentProfile(std::shared_ptr<ChatStore> store, QString accountScope, QObject* parent)
    : QObject(parent), _state(std::make_shared<State>()) {
  _state->store = std::move(store);
  _state->scope = std::move(accountScope);
  _state->owner = this;
}

AgentProfile::~AgentProfile() { _state->closed = true; }

QString AgentProfile::validateName(const QString& name) {
  // The bound applies to the untrimmed name: 79 letters with a space on each side make 81 and are
  // refused.
  const QString trimmed = name.trimmed();
  if (trimmed.isEmpty() || name.size() > 80) throw ApiException(kNameBounds, 0);
  return trimmed;
}

QCoro::Task<void> AgentProfile::load() {
  auto loading = State::ensureLoaded(_state);
  co_await loading;
}

QString AgentProfile::displayName() const { return _state->displayName; }
std::optional<QString> AgentProfile::avatar() const { return _state->avatar; }
AgentPersona AgentProfile::persona() const { return _state->persona; }

QCoro::Task<void> AgentProfile::savePresentation(std::optional<QString> avatar, QString displayName) {
  // Captured by value, since it may run after other saves. Its validation errors therefore come
  // out of the awaited save. The persona is carried over from the current state.
  const std::function<QJsonObject(const State&)> change = [avatar, displayName](const State& current) {
    const QString name = validateName(displayName);
    validateModuleAvatar(avatar);
    QJsonObject next = current.value();
    next.insert(QStringLiteral("displayName"), name);
    next.insert(QStringLiteral("avatar"), avatar ? QJsonValue(*avatar) : QJsonValue(QJsonValue::Null));
    return next;
  };
  auto saving = State::queue(_state, change);
  co_await saving;
}

QCoro::Task<void> AgentProfile::savePersona(AgentPersona persona) {
  const std::function<QJsonObject(const State&)> change = [persona](const State& current) {
    QJsonObject next = current.value();
    next.insert(QStringLiteral("persona"), AgentPersona::fromJson(persona.toJson()).toJson());
    return next;
  };
  auto saving = State::queue(_state, change);
  co_await saving;
}

QCoro::Task<std::optional<QJsonObject>> AgentProfile::taskPersona() {
  // A copy in the coroutine's frame, because the profile and its _state member may be gone after
  // an await.
  auto state = _state;
  auto loading = State::ensureLoaded(state);
  co_await loading;
  // A no-op step starts only after every save queued before it, whichever way they ended.
  const std::function<QCoro::Task<void>()> drained = []() -> QCoro::Task<void> { co_return; };
  auto draining = state->chain.run(drained);
  co_await draining;
  if (state->closed) throw ApiException(kAccountChanged, 0);
  co_return AgentPersona::fromJson(state->persona.toJson()).taskPayload();
}

// Later loads that reach the closed check, and later saves, end with kAccountChanged, while the
// getters keep answering with the last values.
void AgentProfile::dispose() {
  _state->closed = true;
  disconnect(this, &AgentProfile::changed, nullptr, nullptr);
}

}  // namespace veko
