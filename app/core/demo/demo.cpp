// The demo document: loading and upgrading it, its identifiers and times, and the rules that decide what
// the demo account may see. The routes that answer requests live in demo_routes.cpp.

#include "app/core/demo/demo.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QMetaObject>
#include <QSet>
#include <QUrl>
#include <chrono>

namespace veko {

namespace {

qint64 systemMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// An account number or id as text: stored documents may carry either a text or a number.
QString asText(const QJsonValue& value) {
  if (value.isString()) return value.toString();
  if (value.isDouble()) return QString::number(value.toInteger());
  return {};
}

bool lacks(const QJsonObject& object, const QString& key) {
  const QJsonValue value = object.value(key);
  return value.isUndefined() || value.isNull();
}

// Every person in these arrays gets an account number; the same id keeps the same number everywhere,
// whichever array it was first met in.
void numberAccounts(QJsonObject& state) {
  static const char* const kArrays[] = {"people", "friends", "following", "followers", "incoming", "outgoing"};
  QHash<QString, QString> numbers;
  for (const char* key : kArrays) {
    QJsonArray list = state.value(QLatin1String(key)).toArray();
    bool changed = false;
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (!list.at(i).isObject()) continue;
      QJsonObject person = list.at(i).toObject();
      if (!person.value(QStringLiteral("id")).isString()) continue;
      const QString id = person.value(QStringLiteral("id")).toString();
      const bool hasOwn = !lacks(person, QStringLiteral("accountNumber"));
      if (!numbers.contains(id)) {
        const qsizetype seen = numbers.size();
        numbers.insert(
            id, hasOwn ? asText(person.value(QStringLiteral("accountNumber"))) : QString::number(2000000001LL + seen));
      }
      if (!hasOwn) {
        person.insert(QStringLiteral("accountNumber"), numbers.value(id));
        list[i] = person;
        changed = true;
      }
    }
    if (changed) state.insert(QLatin1String(key), list);
  }
}

// Brings a document written by an earlier version up to the current shape.
void upgrade(QJsonObject& state, qint64 nowMicros) {
  // Without a user object the demo has no account to act as; a document damaged that way gets the
  // seeded account back rather than failing every later request.
  if (!state.value(QStringLiteral("user")).isObject()) {
    state.insert(QStringLiteral("user"), DemoBackend::seed(nowMicros).value(QStringLiteral("user")));
  }
  if (lacks(state, QStringLiteral("aiConversations"))) state.insert(QStringLiteral("aiConversations"), QJsonArray());
  const QJsonValue friends = state.value(QStringLiteral("friends")).toArray();
  for (const char* key : {"people", "following", "followers"}) {
    if (lacks(state, QLatin1String(key))) state.insert(QLatin1String(key), friends);
  }
  if (lacks(state, QStringLiteral("blocked"))) state.insert(QStringLiteral("blocked"), QJsonArray());
  if (lacks(state, QStringLiteral("messageBookmarks"))) state.insert(QStringLiteral("messageBookmarks"), QJsonArray());
  QJsonObject user = state.value(QStringLiteral("user")).toObject();
  if (lacks(user, QStringLiteral("accountNumber"))) {
    user.insert(QStringLiteral("accountNumber"), QStringLiteral("1000000001"));
    state.insert(QStringLiteral("user"), user);
  }
  numberAccounts(state);
}

// The demo has no live events; the stream ends on the next turn of the event loop after start(), so a
// listener may drop it from its `finished` handler.
class EmptyEventStream final : public EventStream {
 public:
  void start() override {
    if (_started) return;
    _started = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (!_cancelled) emit finished(nullptr);
        },
        Qt::QueuedConnection);
  }
  void cancel() override { _cancelled = true; }

 private:
  bool _started = false;
  bool _cancelled = false;
};

}  // namespace

DemoBackend::DemoBackend(LoadState load, SaveState save, Clock clock)
    : _store(std::move(save)), _clock(clock ? std::move(clock) : Clock(systemMicros)) {
  const qint64 now = _clock();
  const QString stored = load ? load() : QString();
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(stored.toUtf8(), &error);
  // Nothing stored, or something that is not a JSON object: start from the seed. The bad text is
  // replaced at the next save.
  _state = (error.error == QJsonParseError::NoError && document.isObject()) ? document.object() : seed(now);
  upgrade(_state, now);
}

QCoro::Task<QJsonObject> DemoBackend::call(QString path, QString method, QJsonValue data) {
  Request request;
  const qsizetype queryAt = path.indexOf(QLatin1Char('?'));
  request.path = queryAt < 0 ? path : path.left(queryAt);
  if (queryAt >= 0) {
    const QString query = path.mid(queryAt + 1);
    for (const QString& pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
      const qsizetype eq = pair.indexOf(QLatin1Char('='));
      const auto decode = [](QString part) {
        part.replace(QLatin1Char('+'), QLatin1Char(' '));
        return QUrl::fromPercentEncoding(part.toUtf8());
      };
      const QString key = decode(eq < 0 ? pair : pair.left(eq));
      if (!request.query.contains(key)) request.query.insert(key, eq < 0 ? QString() : decode(pair.mid(eq + 1)));
    }
  }
  for (const QString& segment : request.path.split(QLatin1Char('/'))) {
    request.segments.append(QUrl::fromPercentEncoding(segment.toUtf8()));
  }
  request.method = method;
  request.data = data.isObject() ? data.toObject() : QJsonObject();

  // A refusal throws out of here before anything is saved, so a failed call leaves the store as it was.
  QJsonObject reply = _route(request);
  _save();
  co_return reply;
}

std::unique_ptr<EventStream> DemoBackend::events() { return std::make_unique<EmptyEventStream>(); }

QCoro::Task<QByteArray> DemoBackend::readImage(QString) {
  throw ApiException(QStringLiteral("演示模式不提供图片分享"), 0);
  co_return QByteArray();
}

void DemoBackend::_save() const {
  if (_store) _store(QString::fromUtf8(QJsonDocument(_state).toJson(QJsonDocument::Compact)));
}

QString DemoBackend::_stamp() const {
  return QDateTime::fromMSecsSinceEpoch(_clock() / 1000).toLocalTime().toString(Qt::ISODateWithMs);
}

QString DemoBackend::_newId() { return QStringLiteral("%1-%2").arg(_clock()).arg(_sequence++); }

QString DemoBackend::_myId() const { return _user().value(QStringLiteral("id")).toString(); }

std::optional<qsizetype> DemoBackend::_indexById(const QString& key, const QString& id) const {
  const QJsonArray list = _array(key);
  for (qsizetype i = 0; i < list.size(); ++i) {
    const QJsonValue value = list.at(i).toObject().value(QStringLiteral("id"));
    if (value.isString() && value.toString() == id) return i;
  }
  return std::nullopt;
}

bool DemoBackend::_isFriend(const QString& userId) const {
  return _indexById(QStringLiteral("friends"), userId).has_value();
}

bool DemoBackend::_hasFollow(const QString& key, const QString& userId) const {
  return _indexById(key, userId).has_value();
}

QJsonObject DemoBackend::_socialUser(const QJsonObject& person) const {
  const QString id = person.value(QStringLiteral("id")).toString();
  QJsonObject out = person;
  out.insert(QStringLiteral("following"), _hasFollow(QStringLiteral("following"), id));
  out.insert(QStringLiteral("followsYou"), _hasFollow(QStringLiteral("followers"), id));
  out.insert(QStringLiteral("mutual"), _isFriend(id));
  return out;
}

bool DemoBackend::_canRead(const QJsonObject& post) const {
  const QString me = _myId();
  const QString authorId = post.value(QStringLiteral("author")).toObject().value(QStringLiteral("id")).toString();
  const bool mine = authorId == me;
  if (!mine && post.value(QStringLiteral("excludedUserIds")).toArray().contains(QJsonValue(me))) return false;
  if (_array(QStringLiteral("blocked")).contains(QJsonValue(authorId))) return false;
  if (post.value(QStringLiteral("scope")).toString() == QLatin1String("public")) return true;
  if (mine) return true;
  return _isFriend(authorId);
}

bool DemoBackend::_chatVisible(const QJsonObject& chat) const {
  if (chat.value(QStringLiteral("kind")).toString() == QLatin1String("group")) return true;
  const QString me = _myId();
  for (const QJsonValue& member : chat.value(QStringLiteral("members")).toArray()) {
    const QString id = member.toObject().value(QStringLiteral("id")).toString();
    if (id != me && _isFriend(id)) return true;
  }
  return false;
}

}  // namespace veko
