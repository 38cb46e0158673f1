/*
 * Parses and checks module texts and keeps one account's library of them: installed versions,
 * choices for each session, ownership and display overrides. A text becomes an AgentModule through
 * parse, which create also uses, so later code reads its fields without checking them again.
 * Toggle, choose, install and customize each build an edit that _change queues on a serial chain.
 * State::step then loads the stored library, edits a copy, saves it, makes it current and emits
 * changed. The plain getters read the current library at once, so load must finish before they
 * reflect stored data.
 */
#include "app/core/agent/agent_modules.h"

#include "app/core/agent/agent_records.h"
#include "app/core/ai/ai_ordered_json.h"
#include "app/core/backend/api.h"
#include "app/core/base/shared_load.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/core/store/chat_store.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QVariant>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace veko {

namespace {

const QString kDownloadAgain = QStringLiteral("模块校验失败，请重新下载");
const QString kFormatInvalid = QStringLiteral("模块格式无效");
const QString kTextFields = QStringLiteral("请检查模块名称、说明和规则");
const QString kModelsInvalid = QStringLiteral("适用模型格式无效");
const QString kNeedsSchema3 = QStringLiteral("此工具需要模块格式版本 3");
const QString kAvatarInvalid = QStringLiteral("头像无效，请重新选择图片");
const QString kModelMismatch = QStringLiteral("此模块适用的模型与当前模型不匹配");
// Also thrown when two chosen modules share an id. The numbers in the text are written out by
// hand, so they must be changed together with kMaxChosen and kMaxChosenUnits.
const QString kChoiceLimit = QStringLiteral("最多组合三个模块，内容合计不超过 32000 字");
const QString kInstallFirst = QStringLiteral("请先安装模块");
const QString kSameVersionDiffers = QStringLiteral("同一版本内容不一致，请另存为自己的模块");
const QString kVersionLimit = QStringLiteral("本机模块版本数量已达上限");
const QString kNameBounds = QStringLiteral("名称需为 1–80 个字");

// These names are keys of the saved snapshot, so renaming one cuts off data already stored.
// Versions maps "id@version" to the full module text.
const QString kVersions = QStringLiteral("versions");
// QJsonObject keeps its keys sorted, so the order of first installation, which the library's lists
// follow, is kept beside the versions as a list of keys.
const QString kVersionOrder = QStringLiteral("versionOrder");
// A list of bare module ids, without versions. Choices maps a session id to a list of "id@version"
// keys, presentation is keyed by id, and artwork by "id@version".
const QString kMine = QStringLiteral("mine");
const QString kChoices = QStringLiteral("choices");
const QString kPresentation = QStringLiteral("presentation");
const QString kArtwork = QStringLiteral("artwork");

bool blank(const QString& text) { return text.trimmed().isEmpty(); }

// SHA-256 of the UTF-8 bytes in lower-case hex, the same form parse compares with its expected
// hash.
QString hashOf(const QString& text) {
  return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A whole number. Qt's reader does not keep whether the text said 3 or 3.0, so both count.
std::optional<qint64> jsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  // 3.5 is refused and 3.0 accepted. The bound of 1e15 lies below 2^53, so the double is exact and
  // the cast cannot overflow.
  if (number != std::floor(number) || std::abs(number) > 1e15) return std::nullopt;
  return qint64(number);
}

// Versions has to be present as an object, because checkStored refuses a library without it. The
// order list may be absent, since orderedKeys copes with that.
QJsonObject freshLibrary() {
  return QJsonObject{{kVersions, QJsonObject()}, {kMine, QJsonArray()}, {kChoices, QJsonObject()}};
}

// Installed keys in the order of first installation; keys the order list does not name (a snapshot
// written without it) follow in their stored order.
QStringList orderedKeys(const QJsonObject& library) {
  const QJsonObject versions = library.value(kVersions).toObject();
  QStringList keys;
  QSet<QString> seen;
  for (const auto& entry : library.value(kVersionOrder).toArray()) {
    const QString key = entry.toString();
    // With a@1 and b@1 installed and an order list of b@1, b@1, x@1, the result is b@1, a@1:
    // repeats and keys not installed drop out, and unlisted keys come last.
    if (versions.contains(key) && !seen.contains(key)) {
      keys << key;
      seen.insert(key);
    }
  }
  for (auto it = versions.begin(); it != versions.end(); ++it)
    if (!seen.contains(it.key())) keys << it.key();
  return keys;
}

// The session's chosen modules: its own entry, else the entry of the empty key; keys that are not
// installed are skipped.
QList<AgentModule> selectedIn(const QJsonObject& library, const std::optional<QString>& sessionId) {
  const QJsonObject choices = library.value(kChoices).toObject();
  QJsonValue entry = choices.value(sessionId.value_or(QString()));
  // The fallback applies when the session has no list of its own. An empty list is a real choice:
  // with a default of a@1 and a session entry of [], nothing is selected.
  if (!entry.isArray()) entry = choices.value(QString());
  if (!entry.isArray()) return {};
  const QJsonObject versions = library.value(kVersions).toObject();
  QList<AgentModule> modules;
  for (const auto& key : entry.toArray()) {
    const QJsonValue text = versions.value(key.toString());
    if (!text.isString()) continue;
    modules << AgentModule::parse(text.toString());
  }
  return modules;
}

void storeChoice(QJsonObject& library, const std::optional<QString>& sessionId, const QList<AgentModule>& modules) {
  // The checks all come before the library is touched, so a refused choice leaves it unchanged.
  if (modules.size() > AgentModules::kMaxChosen) throw ApiException(kChoiceLimit, 0);
  QSet<QString> ids;
  qint64 units = 0;
  for (const auto& module : modules) {
    if (ids.contains(module.id())) throw ApiException(kChoiceLimit, 0);
    ids.insert(module.id());
    // Counts UTF-16 units of the whole module text, JSON syntax included, not just the rules.
    units += module.text().size();
  }
  if (units > AgentModules::kMaxChosenUnits) throw ApiException(kChoiceLimit, 0);
  const QJsonObject versions = library.value(kVersions).toObject();
  QJsonArray keys;
  for (const auto& module : modules) {
    const QJsonValue installed = versions.value(module.key());
    // The choice stores keys alone, so the installed text must equal the one passed in. Otherwise
    // the session would later use a text other than the one the caller chose.
    if (!installed.isString() || installed.toString() != module.text()) throw ApiException(kInstallFirst, 0);
    keys.append(module.key());
  }
  QJsonObject choices = library.value(kChoices).toObject();
  // Replaces the previous list. Without a session id this writes the default entry, and an empty
  // list is stored as such, which stops the session from falling back to the default.
  choices.insert(sessionId.value_or(QString()), keys);
  library.insert(kChoices, choices);
}

// Parses each stored text and drops the result, so that later reads of the versions do not throw.
// One bad text fails the whole load. The other keys are not checked here, as readers treat a wrong
// type as empty.
void checkStored(const QJsonObject& library) {
  const QJsonValue versions = library.value(kVersions);
  if (!versions.isObject()) throw ApiException(kFormatInvalid, 0);
  const QJsonObject texts = versions.toObject();
  for (auto it = texts.begin(); it != texts.end(); ++it) {
    if (!it.value().isString()) throw ApiException(kFormatInvalid, 0);
    AgentModule::parse(it.value().toString());
  }
}

}  // namespace

// ---- categories and avatar -----------------------------------------------------------------------------

const QList<ModuleCategory>& moduleCategories() {
  // The keys are the values parse accepts as a category. The first entry doubles as the label for
  // unknown keys, so its position matters.
  static const QList<ModuleCategory> categories = {
      {QStringLiteral("general"), QStringLiteral("通用"), QStringLiteral("General")},
      {QStringLiteral("backend"), QStringLiteral("后端"), QStringLiteral("Backend")},
      {QStringLiteral("frontend"), QStringLiteral("前端"), QStringLiteral("Frontend")},
      {QStringLiteral("python"), QStringLiteral("Python"), QStringLiteral("Python")},
      {QStringLiteral("c"), QStringLiteral("C / C++"), QStringLiteral("C / C++")},
      {QStringLiteral("model"), QStringLiteral("模型适配"), QStringLiteral("Model adaptation")},
  };
  return categories;
}

QString moduleCategoryLabel(const QString& key) {
  for (const auto& category : moduleCategories())
    if (category.key == key) return category.label;
  return moduleCategories().first().label;
}

void validateModuleAvatar(const std::optional<QString>& avatar) {
  if (!avatar) return;
  // Bounds the base64 text, not the image: 65536 characters decode to at most 49152 bytes.
  if (avatar->size() > 65536) throw ApiException(kAvatarInvalid, 0);
  // Runs before toLatin1, which cannot represent characters above 0xff.
  for (const QChar c : *avatar)
    if (c.unicode() > 0x7f) throw ApiException(kAvatarInvalid, 0);
  // Without the abort option Qt skips invalid characters and decodes the rest, so damaged text
  // would pass this step.
  const auto decoded = QByteArray::fromBase64Encoding(avatar->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) throw ApiException(kAvatarInvalid, 0);
  const QByteArray& png = *decoded;
  static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
  // 33 bytes are the 8-byte signature plus a full IHDR chunk: 4 for length, 4 for type, 13 of data
  // and 4 of checksum. The length test comes first so that the reads at 16 and 20 stay inside the
  // buffer.
  if (png.size() < 33 || !png.startsWith(signature) || png.mid(12, 4) != "IHDR") throw ApiException(kAvatarInvalid, 0);
  const auto be32 = [&](int at) {
    const auto* p = reinterpret_cast<const unsigned char*>(png.constData() + at);
    // Read as unsigned bytes, since a signed char of 0x80 or more would extend its sign into the
    // higher bits. Bytes 00 00 00 80 give 128, the largest side accepted; 00 00 01 00 give 256 and
    // are refused.
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
  };
  const quint32 width = be32(16);
  const quint32 height = be32(20);
  if (width < 1 || width > 128 || height < 1 || height > 128) throw ApiException(kAvatarInvalid, 0);
}

// ---- module text ---------------------------------------------------------------------------------------

AgentModule AgentModule::parse(const QString& text, const std::optional<QString>& expectedHash) {
  // Size and hash are taken over the UTF-8 bytes before any JSON is read, so a damaged download is
  // reported as such and not as a format error.
  const QByteArray utf8 = text.toUtf8();
  if (utf8.size() > kMaxUtf8Bytes) throw ApiException(kDownloadAgain, 0);
  if (expectedHash &&
      QString::fromLatin1(QCryptographicHash::hash(utf8, QCryptographicHash::Sha256).toHex()) != *expectedHash)
    throw ApiException(kDownloadAgain, 0);

  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
  // Malformed JSON throws std::invalid_argument, while the field checks below throw ApiException
  // and the tool check AgentFailure. A caller that handles one type does not catch the others.
  if (error.error != QJsonParseError::NoError)
    throw std::invalid_argument(error.errorString().toStdString() + " at offset " + std::to_string(error.offset));
  if (!document.isObject()) throw ApiException(kFormatInvalid, 0);
  const QJsonObject object = document.object();

  const QJsonValue schemaValue = object.value(QStringLiteral("schema"));
  const double schemaNumber = schemaValue.toDouble(0);
  if (!schemaValue.isDouble() || (schemaNumber != 1 && schemaNumber != 2 && schemaNumber != 3))
    throw ApiException(kFormatInvalid, 0);
  const int schema = int(schemaNumber);
  // Lower case is required, so ids can be compared as plain strings throughout the library.
  static const QRegularExpression uuid(QRegularExpression::anchoredPattern(
      QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  const QJsonValue id = object.value(QStringLiteral("id"));
  if (!id.isString() || !uuid.match(id.toString()).hasMatch()) throw ApiException(kFormatInvalid, 0);
  const auto version = jsonInteger(object.value(QStringLiteral("version")));
  if (!version || *version < 1 || *version > 1000) throw ApiException(kFormatInvalid, 0);
  const QJsonValue category = object.value(QStringLiteral("category"));
  bool knownCategory = false;
  for (const auto& c : moduleCategories())
    knownCategory = knownCategory || (category.isString() && category.toString() == c.key);
  if (!knownCategory) throw ApiException(kFormatInvalid, 0);
  static const QSet<QString> allowed = {QStringLiteral("schema"), QStringLiteral("id"),      QStringLiteral("version"),
                                        QStringLiteral("name"),   QStringLiteral("summary"), QStringLiteral("category"),
                                        QStringLiteral("models"), QStringLiteral("rules"),   QStringLiteral("examples"),
                                        QStringLiteral("checks")};
  // Unknown keys fail the module instead of being ignored. Under schema 1 that includes "tools",
  // even when its list is empty.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (allowed.contains(it.key())) continue;
    if (it.key() == QLatin1String("tools") && schema >= 2) continue;
    throw ApiException(kFormatInvalid, 0);
  }

  // Bounds are in UTF-16 units, so a character outside the basic plane counts as two.
  const std::pair<const char*, int> fields[] = {
      {"name", 80}, {"summary", 300}, {"rules", 8000}, {"examples", 3000}, {"checks", 3000}};
  for (const auto& [field, bound] : fields) {
    const QJsonValue value = object.value(QLatin1String(field));
    if (!value.isString() || value.toString().size() > bound) throw ApiException(kTextFields, 0);
    // Examples and checks may be blank but must still be present as strings.
    const bool mayBeBlank = qstrcmp(field, "examples") == 0 || qstrcmp(field, "checks") == 0;
    if (!mayBeBlank && blank(value.toString())) throw ApiException(kTextFields, 0);
  }

  // The array is required but may be empty, which supports reads as fitting any model.
  const QJsonValue models = object.value(QStringLiteral("models"));
  if (!models.isArray() || models.toArray().size() > 8) throw ApiException(kModelsInvalid, 0);
  for (const auto& model : models.toArray())
    if (!model.isString() || blank(model.toString()) || model.toString().size() > 80)
      throw ApiException(kModelsInvalid, 0);

  // Schema 1 has no tools key, so an empty list stands in for it. Later schemas pass the value as
  // it is, so leaving the key out there is an error.
  const QStringList tools =
      validateModuleTools(schema >= 2 ? object.value(QStringLiteral("tools")) : QJsonValue(QJsonArray()));
  if (schema == 2)
    for (const auto& tool : tools)
      if (!moduleToolInSchema2(tool)) throw ApiException(kNeedsSchema3, 0);

  // Keeps the text exactly as given beside the parsed object, so the hash and the comparisons
  // between installed texts do not depend on how Qt would write the JSON again.
  return AgentModule(text, object);
}

AgentModule AgentModule::create(const AgentModuleDraft& draft) {
  QString id;
  // Passing an existing id makes another version of the same module; without one the module gets a
  // new identity.
  if (draft.id) {
    id = *draft.id;
  } else {
    const QString hex = ChatCrypto::newId();
    // Cuts 32 hex digits into the 8-4-4-4-12 form. An id of another length or in upper case would
    // be refused by parse at the end.
    id = hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4) + QLatin1Char('-') +
         hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
  }
  // Picks the lowest schema that fits: no tools gives 1, tools that are all allowed in schema 2
  // give 2, and a single one outside that set gives 3.
  int schema = 1;
  if (!draft.tools.isEmpty()) {
    schema = 2;
    for (const auto& tool : draft.tools)
      if (!moduleToolInSchema2(tool)) schema = 3;
  }
  OrderedJson text;
  text.add(QStringLiteral("schema"), schema);
  // Written only when there are tools, because parse refuses the key under schema 1.
  if (!draft.tools.isEmpty()) text.add(QStringLiteral("tools"), QJsonArray::fromStringList(draft.tools));
  text.add(QStringLiteral("id"), id)
      .add(QStringLiteral("version"), draft.version)
      .add(QStringLiteral("name"), draft.name.trimmed())
      .add(QStringLiteral("summary"), draft.summary.trimmed())
      .add(QStringLiteral("category"), draft.category)
      .add(QStringLiteral("models"), QJsonArray::fromStringList(draft.models))
      .add(QStringLiteral("rules"), draft.rules.trimmed())
      .add(QStringLiteral("examples"), draft.examples.trimmed())
      .add(QStringLiteral("checks"), draft.checks.trimmed());
  // Going back through parse puts a draft under the same rules as a downloaded module. The fields
  // were trimmed above, so a name of spaces fails here.
  return parse(QString::fromUtf8(text.text()));
}

int AgentModule::schema() const { return _object.value(QStringLiteral("schema")).toInt(); }
QString AgentModule::id() const { return _object.value(QStringLiteral("id")).toString(); }
int AgentModule::version() const { return _object.value(QStringLiteral("version")).toInt(); }
QString AgentModule::name() const { return _object.value(QStringLiteral("name")).toString(); }
QString AgentModule::summary() const { return _object.value(QStringLiteral("summary")).toString(); }
QString AgentModule::category() const { return _object.value(QStringLiteral("category")).toString(); }
QString AgentModule::rules() const { return _object.value(QStringLiteral("rules")).toString(); }
QString AgentModule::examples() const { return _object.value(QStringLiteral("examples")).toString(); }
QString AgentModule::checks() const { return _object.value(QStringLiteral("checks")).toString(); }
// Identifies one version of a module, while the id alone stands for all its versions.
QString AgentModule::key() const { return id() + QLatin1Char('@') + QString::number(version()); }
QString AgentModule::hash() const { return hashOf(_text); }

QStringList AgentModule::models() const {
  QStringList out;
  for (const auto& model : _object.value(QStringLiteral("models")).toArray()) out << model.toString();
  return out;
}

// Gives an empty list for schema 1, where the key is absent.
QStringList AgentModule::tools() const {
  QStringList out;
  for (const auto& tool : _object.value(QStringLiteral("tools")).toArray()) out << tool.toString();
  return out;
}

bool AgentModule::supports(const std::optional<QString>& model) const {
  const QStringList list = models();
  // An unknown model is accepted, as is any model when the module names none.
  if (!model || list.isEmpty()) return true;
  const QString lower = model->toLower();
  for (const auto& entry : list)
    if (lower.contains(entry.toLower())) return true;
  return false;
}

// ---- library -------------------------------------------------------------------------------------------

// Everything a queued change needs lives here, so a step still in the chain when the library object is
// destroyed saves safely and tells no one.
struct AgentModules::State {
  std::shared_ptr<ChatStore> store;
  QString scope;
  QJsonObject current = freshLibrary();
  // The installed versions of `current`, and the latest of each, parsed once: forgotten where `current` is set.
  std::optional<QList<AgentModule>> versions;
  std::optional<QList<AgentModule>> latest;
  // Counts the texts parsed by versions() alone; parsing for checks or selections does not add to
  // it.
  qint64 parsed = 0;
  // Every replacement of current must go through here, or the two parsed lists would go on
  // describing the old library.
  void take(QJsonObject library) {
    current = std::move(library);
    versions.reset();
    latest.reset();
  }
  SharedLoad loading;
  // Changes must run one at a time. Each copies current before saving and replaces it afterwards,
  // so two overlapping ones would lose the first one's edit.
  SerialChain chain;
  // Silences the signal but does not stop saving.
  bool disposed = false;

  // Static, with the shared pointer taken by value, so the coroutine keeps the state alive across
  // its waits.
  static QCoro::Task<void> read(std::shared_ptr<State> state) {
    auto reading = state->store->snapshot(state->scope, QString::fromLatin1(kSnapshotKind));
    const std::optional<QJsonObject> stored = co_await reading;
    if (stored) {
      // Checked before it is taken, so a bad snapshot leaves current as it was. When nothing is
      // stored, the fresh library stays.
      checkStored(*stored);
      state->take(*stored);
    }
  }

  static QCoro::Task<void> ensureLoaded(std::shared_ptr<State> state) {
    const std::function<QCoro::Task<void>()> load = [state] { return read(state); };
    auto loading = state->loading.ensure(load);
    co_await loading;
  }

  static QCoro::Task<void> step(std::shared_ptr<State> state, QPointer<AgentModules> owner,
                                std::function<void(QJsonObject&)> apply) {
    // The edit must start from the stored library. Applied to the fresh one, it would overwrite
    // the saved modules with a nearly empty library.
    auto loading = ensureLoaded(state);
    co_await loading;
    // Edits a copy, so an apply that throws halfway or a save that fails leaves current untouched.
    QJsonObject copy = state->current;
    apply(copy);
    auto saving = state->store->saveSnapshot(state->scope, QString::fromLatin1(kSnapshotKind), copy);
    co_await saving;
    // Comes after the save and before the signal, so listeners that read the library on changed
    // see data already stored.
    state->take(copy);
    // The owner may have been destroyed during the waits above, so it is tested here and not
    // earlier.
    if (!state->disposed && owner) emit owner->changed();
  }
};

AgentModules::AgentModules(std::shared_ptr<ChatStore> store, QString accountScope, QObject* parent)
    : QObject(parent), _state(std::make_shared<State>()) {
  _state->store = std::move(store);
  _state->scope = std::move(accountScope);
}

AgentModules::~AgentModules() { _state->disposed = true; }

QCoro::Task<void> AgentModules::load() {
  auto loading = State::ensureLoaded(_state);
  co_await loading;
}

// Before loading finishes this is the fresh, empty library.
QJsonObject AgentModules::snapshot() const { return _state->current; }

QList<AgentModule> AgentModules::versions() const {
  // The parsed list is reused until State::take drops it, which happens on load and after each
  // saved change.
  if (_state->versions) return *_state->versions;
  const QJsonObject texts = _state->current.value(kVersions).toObject();
  QList<AgentModule> out;
  for (const auto& key : orderedKeys(_state->current)) {
    ++_state->parsed;
    out << AgentModule::parse(texts.value(key).toString());
  }
  _state->versions = out;
  return out;
}

qint64 AgentModules::textsParsed() const { return _state->parsed; }

QList<AgentModule> AgentModules::latest() const {
  if (_state->latest) return *_state->latest;
  QList<AgentModule> kept;
  QHash<QString, qsizetype> at;
  for (const auto& module : versions()) {
    const auto found = at.constFind(module.id());
    if (found == at.constEnd()) {
      // Remembers the position the module is about to get, so the insert has to come before the
      // append.
      at.insert(module.id(), kept.size());
      kept << module;
    } else if (module.version() > kept[*found].version()) {
      // Replaces in place, so a module keeps the position of its first installation: a@1, b@1,
      // a@3, a@2 become a@3, b@1.
      kept[*found] = module;
    }
  }
  _state->latest = kept;
  return kept;
}

QList<AgentModule> AgentModules::selected(const std::optional<QString>& sessionId) const {
  return selectedIn(_state->current, sessionId);
}

bool AgentModules::owned(const AgentModule& module) const {
  // Ownership goes by id, so it covers every version of the module.
  return _state->current.value(kMine).toArray().contains(QJsonValue(module.id()));
}

std::optional<QString> AgentModules::avatar(const AgentModule& module) const {
  const QJsonValue local =
      _state->current.value(kPresentation).toObject().value(module.id()).toObject().value(QStringLiteral("avatar"));
  // The user's own picture, kept by id, wins over the artwork installed with this particular
  // version.
  if (local.isString()) return local.toString();
  const QJsonValue artwork = _state->current.value(kArtwork).toObject().value(module.key());
  if (artwork.isString()) return artwork.toString();
  return std::nullopt;
}

QString AgentModules::displayName(const AgentModule& module) const {
  const QJsonValue local =
      _state->current.value(kPresentation).toObject().value(module.id()).toObject().value(QStringLiteral("name"));
  // The override is kept by id, so a name set on version 1 also shows on version 2.
  return local.isString() ? local.toString() : module.name();
}

QCoro::Task<void> AgentModules::_change(std::function<void(QJsonObject&)> apply) {
  // The queued step holds the state and a guarded pointer instead of this, because it may run
  // after the object is gone.
  auto state = _state;
  QPointer<AgentModules> owner(this);
  const std::function<QCoro::Task<void>()> op = [state, owner, apply]() { return State::step(state, owner, apply); };
  auto running = state->chain.run(op);
  co_await running;
}

QCoro::Task<void> AgentModules::toggle(std::optional<QString> sessionId, AgentModule module,
                                       std::optional<QString> model) {
  const std::function<void(QJsonObject&)> apply = [sessionId, module, model](QJsonObject& library) {
    // Read inside the queued step, so it sees the outcome of changes queued earlier. A session
    // without its own list starts from the default: with a@1 as default, toggling b@1 stores a@1,
    // b@1 for the session and leaves the default alone.
    QList<AgentModule> list = selectedIn(library, sessionId);
    const bool chosen =
        std::any_of(list.begin(), list.end(), [&](const AgentModule& m) { return m.key() == module.key(); });
    // Chosen is decided by key but removal goes by id. Toggling a@1 while it is chosen removes it;
    // toggling a@2 instead swaps the version, so two versions never stand side by side.
    list.removeIf([&](const AgentModule& m) { return m.id() == module.id(); });
    if (!chosen) {
      // Checked only when adding, so a module that no longer fits the model can still be switched
      // off.
      if (!module.supports(model)) throw ApiException(kModelMismatch, 0);
      list << module;
    }
    storeChoice(library, sessionId, list);
  };
  auto changing = _change(apply);
  co_await changing;
}

QCoro::Task<void> AgentModules::choose(std::optional<QString> sessionId, QList<AgentModule> modules) {
  const std::function<void(QJsonObject&)> apply = [sessionId, modules](QJsonObject& library) {
    // Replaces the whole list without looking at the model; taskModules makes that check when the
    // texts are needed.
    storeChoice(library, sessionId, modules);
  };
  auto changing = _change(apply);
  co_await changing;
}

QCoro::Task<void> AgentModules::install(AgentModule module, bool mine, std::optional<QString> avatar) {
  const std::function<void(QJsonObject&)> apply = [module, mine, avatar](QJsonObject& library) {
    validateModuleAvatar(avatar);
    QJsonObject versions = library.value(kVersions).toObject();
    const QString key = module.key();
    const QJsonValue installed = versions.value(key);
    // A version is fixed once installed. Installing the same text again is allowed and can still
    // update the artwork or the ownership.
    if (installed.isString() && installed.toString() != module.text()) throw ApiException(kSameVersionDiffers, 0);
    if (!versions.contains(key)) {
      if (versions.size() >= kMaxVersions) throw ApiException(kVersionLimit, 0);
      QJsonArray order;
      // Writes out the full order, which also gives keys missing from an older list a fixed place.
      // This must precede the insert into versions, or orderedKeys would already return the new
      // key and it would be listed twice.
      for (const auto& existing : orderedKeys(library)) order.append(existing);
      order.append(key);
      library.insert(kVersionOrder, order);
    }
    versions.insert(key, module.text());
    library.insert(kVersions, versions);
    // Without an avatar, artwork stored earlier for this version stays.
    if (avatar) {
      QJsonObject artwork = library.value(kArtwork).toObject();
      artwork.insert(key, *avatar);
      library.insert(kArtwork, artwork);
    }
    QJsonArray ownIds = library.value(kMine).toArray();
    // Ownership is added but not withdrawn: installing with mine false leaves an id that is
    // already listed.
    if (mine && !ownIds.contains(QJsonValue(module.id()))) {
      ownIds.append(module.id());
      library.insert(kMine, ownIds);
    }
  };
  auto changing = _change(apply);
  co_await changing;
}

QCoro::Task<void> AgentModules::customize(AgentModule module, QString name, std::optional<QString> avatar, bool reset) {
  const std::function<void(QJsonObject&)> apply = [module, name, avatar, reset](QJsonObject& library) {
    if (!library.value(kVersions).toObject().contains(module.key())) throw ApiException(kInstallFirst, 0);
    validateModuleAvatar(avatar);
    const QString trimmed = name.trimmed();
    // Applies to a reset too, so the caller must pass a valid name even though it is not stored
    // then.
    if (trimmed.isEmpty() || trimmed.size() > 80) throw ApiException(kNameBounds, 0);
    QJsonObject presentation = library.value(kPresentation).toObject();
    if (reset) {
      presentation.remove(module.id());
    } else {
      // Built anew, so leaving out the avatar drops an earlier custom picture and the installed
      // artwork shows again.
      QJsonObject entry{{QStringLiteral("name"), trimmed}};
      if (avatar) entry.insert(QStringLiteral("avatar"), *avatar);
      presentation.insert(module.id(), entry);
    }
    library.insert(kPresentation, presentation);
  };
  auto changing = _change(apply);
  co_await changing;
}

QCoro::Task<QStringList> AgentModules::taskModules(std::optional<QString> sessionId, std::optional<QString> model) {
  // Held locally so that nothing after the wait goes through this, which may be destroyed by then.
  auto state = _state;
  auto loading = State::ensureLoaded(state);
  co_await loading;
  QStringList texts;
  for (const auto& module : selectedIn(state->current, sessionId)) {
    // One mismatch fails the whole request instead of skipping the module, so a task does not run
    // with part of the chosen rules.
    if (!module.supports(model))
      throw ApiException(
          QStringLiteral("「") + module.name() + QStringLiteral("」适用的模型与当前模型不匹配，请切换模块"), 0);
    texts << module.text();
  }
  co_return texts;
}

void AgentModules::dispose() {
  // Changes already queued still save; they just no longer emit.
  _state->disposed = true;
  disconnect(this, &AgentModules::changed, nullptr, nullptr);
}

bool AgentModules::disposed() const { return _state->disposed; }

}  // namespace veko
