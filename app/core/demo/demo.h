#pragma once
// The offline demo: a Backend answered from one JSON document kept on this computer, so that a new user
// can try chats, people, follows and both feeds without a server. Nothing is ever sent anywhere.

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "app/core/backend/api.h"

namespace veko {

class DemoBackend final : public Backend {
 public:
  // Preferences key under which the Session keeps the demo document.
  static constexpr const char* kStateKey = "veko_demo_state_v1";

  // The stored document text; empty when nothing is stored yet.
  using LoadState = std::function<QString()>;
  using SaveState = std::function<void(const QString& text)>;
  // Microseconds since the epoch; the default reads the system clock.
  using Clock = std::function<qint64()>;

  // Reads (or seeds) the document and brings an older one up to date. Stores nothing: the upgrades reach
  // the store with the first successful call.
  DemoBackend(LoadState load, SaveState save, Clock clock = {});

  QCoro::Task<QJsonObject> call(QString path, QString method = QStringLiteral("GET"),
                                QJsonValue data = QJsonValue(QJsonValue::Undefined)) override;
  // The demo has no live events: the stream ends as soon as it is started.
  std::unique_ptr<EventStream> events() override;
  QCoro::Task<QByteArray> readImage(QString imageId) override;
  bool isDemo() const override { return true; }

  // The whole document as it stands (for inspection; the routes are the only writers).
  const QJsonObject& state() const { return _state; }

  // The document of a first start, its times set `nowMicros` minus twelve minutes.
  static QJsonObject seed(qint64 nowMicros);

 private:
  // One request as the routes see it: decoded path segments (segment 0 is the empty text before the
  // first "/"), the query parameters and the body (none counts as an empty object).
  struct Request {
    QString path;
    QString method;
    QStringList segments;
    QHash<QString, QString> query;
    QJsonObject data;
  };

  // The route table; throws ApiException for a refusal and leaves the state untouched then.
  QJsonObject _route(const Request& request);

  void _save() const;
  QString _stamp() const;
  QString _newId();
  QString _myId() const;
  bool _isFriend(const QString& userId) const;
  bool _hasFollow(const QString& key, const QString& userId) const;
  QJsonObject _socialUser(const QJsonObject& person) const;
  bool _canRead(const QJsonObject& post) const;
  bool _chatVisible(const QJsonObject& chat) const;

  QJsonArray _array(const QString& key) const { return _state.value(key).toArray(); }
  void _setArray(const QString& key, const QJsonArray& value) { _state.insert(key, value); }
  QJsonObject _user() const { return _state.value(QStringLiteral("user")).toObject(); }

  // Index of the element of `key` whose `id` is `id`, or nullopt.
  std::optional<qsizetype> _indexById(const QString& key, const QString& id) const;
  // The chat with this id when it exists and is visible, else the 404 refusal.
  qsizetype _visibleChatIndex(const QString& chatId) const;
  QJsonArray _messagesOf(const QString& chatId) const;
  void _setMessagesOf(const QString& chatId, const QJsonArray& messages);
  void _removeIdFrom(const QString& key, const QString& id);

  QJsonObject _routeMe(const Request& request);
  QJsonObject _routeBookmarks(const Request& request);
  QJsonObject _routeMessageBookmark(const Request& request);
  QJsonObject _routeFriends(const Request& request);
  QJsonObject _routeFollow(const Request& request);
  QJsonObject _routeUserSearch(const Request& request);
  QJsonObject _routeProfile(const Request& request);
  QJsonObject _routeCreateChat(const Request& request);
  QJsonObject _routeChats(const Request& request);
  QJsonObject _routeChat(const Request& request);
  QJsonObject _routeChatPreferences(const Request& request);
  QJsonObject _routeSendMessage(const Request& request);
  QJsonObject _routeReadMessages(const Request& request);
  QJsonObject _routeCreatePost(const Request& request);
  QJsonObject _routePosts(const Request& request);
  QJsonObject _routePublisher(const Request& request);
  QJsonObject _routePost(const Request& request);
  QJsonObject _routeNewAiConversation(const Request& request);
  QJsonObject _routeAiConversations(const Request& request);
  QJsonObject _routeAiPrivateChat(const Request& request);
  QJsonObject _routeAiConversation(const Request& request);
  QJsonObject _routeAiMessages(const Request& request);
  QJsonObject _routeRemoveFriend(const Request& request);
  QJsonObject _routeUnblock(const Request& request);
  QJsonObject _routeBlocked(const Request& request);
  QJsonObject _routeBlock(const Request& request);
  QJsonObject _routeOk(const Request& request);
  QJsonObject _routeEmptyList(const Request& request);

  SaveState _store;
  Clock _clock;
  QJsonObject _state;
  qint64 _sequence = 0;
};

}  // namespace veko
