// The requests the demo answers, tested in table order: the first row whose method and path fit handles
// the request; everything the demo cannot do is refused locally.

#include <QRegularExpression>
#include <QSet>

#include "app/core/base/json_id.h"
#include "app/core/demo/demo.h"

namespace veko {

namespace {

// One text covers both a chat that does not exist and one the account may not see, so the reply
// does not tell the two apart.
const QString kChatMissing = QStringLiteral("会话不存在或无权访问");

// Because it never returns, a handler with a return value may end on it. Status 0 marks a refusal
// that stands for no HTTP status.
[[noreturn]] void refuse(const QString& message, int status = 0) { throw ApiException(message, status); }

// Ids are compared as JSON values, so a numeric id never equals a text one. Each object with the
// id is dropped, duplicates included, and elements that are not objects stay.
QJsonArray withoutId(const QJsonArray& list, const QString& id) {
  QJsonArray out;
  for (const QJsonValue& value : list) {
    if (!(value.isObject() && value.toObject().value(QStringLiteral("id")) == QJsonValue(id))) out.append(value);
  }
  return out;
}

QJsonObject ok() { return QJsonObject{{QStringLiteral("ok"), true}}; }

// Where both objects have a key, the value from `more` wins.
QJsonObject merged(QJsonObject base, const QJsonObject& more) {
  for (auto it = more.begin(); it != more.end(); ++it) base.insert(it.key(), it.value());
  return base;
}

}  // namespace

// Patterns are tested against the path as sent, without its query, while handlers read the decoded
// segments. An encoded slash therefore stays inside one id: "/chats/a%2Fb" fits "/chats/[^/]+" and
// segment 2 is "a/b".
QJsonObject DemoBackend::_route(const Request& request) {
  // `Any` rows leave their method text empty because it is not looked at; an `Is` and `IsNot` pair
  // on one path splits it between two handlers.
  enum class Method { Any, Is, IsNot };
  struct Route {
    Method rule;
    const char* method;
    QRegularExpression path;
    QJsonObject (DemoBackend::*handler)(const Request&);
  };
  // The pattern has to cover the whole path, so "/chats" does not also catch "/chats/c1".
  const auto exact = [](const char* pattern) {
    return QRegularExpression(QRegularExpression::anchoredPattern(QLatin1String(pattern)));
  };
  // Adds no anchor of its own: a pattern given here must begin with \A, or it would also match in
  // the middle of a path.
  const auto prefix = [](const char* pattern) { return QRegularExpression(QLatin1String(pattern)); };
  // Built once, on the first request. Order matters where patterns overlap: the PUT row for
  // private-chat must stay above the general "/ai/conversations/" row, which takes every method
  // and would swallow it.
  static const Route kRoutes[] = {
      {Method::Any, "", exact("/me"), &DemoBackend::_routeMe},
      {Method::Any, "", exact("/bookmarks"), &DemoBackend::_routeBookmarks},
      {Method::Any, "", exact("/chats/[^/]+/messages/[^/]+/bookmark"), &DemoBackend::_routeMessageBookmark},
      {Method::Any, "", exact("/friends"), &DemoBackend::_routeFriends},
      {Method::Any, "", exact("/follows/[^/]+"), &DemoBackend::_routeFollow},
      {Method::Any, "", exact("/users"), &DemoBackend::_routeUserSearch},
      {Method::Any, "", exact("/users/[^/]+"), &DemoBackend::_routeProfile},
      {Method::Is, "POST", exact("/chats"), &DemoBackend::_routeCreateChat},
      {Method::IsNot, "POST", exact("/chats"), &DemoBackend::_routeChats},
      {Method::Is, "GET", exact("/chats/[^/]+"), &DemoBackend::_routeChat},
      {Method::Any, "", exact("/chats/[^/]+/preferences"), &DemoBackend::_routeChatPreferences},
      {Method::Is, "POST", exact("/chats/[^/]+/messages"), &DemoBackend::_routeSendMessage},
      {Method::IsNot, "POST", exact("/chats/[^/]+/messages"), &DemoBackend::_routeReadMessages},
      {Method::Is, "POST", exact("/posts"), &DemoBackend::_routeCreatePost},
      {Method::IsNot, "POST", exact("/posts"), &DemoBackend::_routePosts},
      {Method::Any, "", prefix("\\A/posts/"), &DemoBackend::_routePost},
      {Method::Is, "GET", exact("/publishers/[^/]+"), &DemoBackend::_routePublisher},
      {Method::Is, "POST", exact("/ai/conversations"), &DemoBackend::_routeNewAiConversation},
      {Method::IsNot, "POST", exact("/ai/conversations"), &DemoBackend::_routeAiConversations},
      {Method::Is, "PUT", prefix("\\A/ai/conversations(/.*)?/private-chat\\z"), &DemoBackend::_routeAiPrivateChat},
      {Method::Any, "", prefix("\\A/ai/conversations/"), &DemoBackend::_routeAiConversation},
      {Method::Any, "", exact("/ai/messages"), &DemoBackend::_routeAiMessages},
      {Method::Is, "DELETE", prefix("\\A/friends/"), &DemoBackend::_routeRemoveFriend},
      {Method::Is, "DELETE", prefix("\\A/blocks/"), &DemoBackend::_routeUnblock},
      {Method::Is, "GET", exact("/blocks"), &DemoBackend::_routeBlocked},
      {Method::IsNot, "GET", exact("/blocks"), &DemoBackend::_routeBlock},
      {Method::Any, "", exact("/auth/logout"), &DemoBackend::_routeOk},
      // What a new user meets first must not open on an error: lists the demo has nothing for read empty.
      {Method::Is, "GET", exact("/me/post-identities"), &DemoBackend::_routeEmptyList},
      {Method::Is, "GET", exact("/social/notifications"), &DemoBackend::_routeEmptyList},
      {Method::Is, "GET", exact("/social/notifications/unread"), &DemoBackend::_routeEmptyList},
      {Method::Is, "POST", exact("/social/notifications/read"), &DemoBackend::_routeOk},
      {Method::Is, "GET", exact("/reports"), &DemoBackend::_routeEmptyList},
  };
  for (const Route& route : kRoutes) {
    // The comparison is case-sensitive, so "get" does not satisfy a GET row.
    const bool sameMethod = request.method == QLatin1String(route.method);
    if ((route.rule == Method::Is && !sameMethod) || (route.rule == Method::IsNot && sameMethod)) continue;
    if (!route.path.match(request.path).hasMatch()) continue;
    // A refusal thrown by the handler passes straight through to call(), which then skips its
    // save. Handlers must therefore make their checks before they change the state.
    return (this->*route.handler)(request);
  }
  refuse(QStringLiteral("此操作需要连接服务"));
}

// Each list under the key its screen reads; "hasMore" false so that no screen asks for an older page.
QJsonObject DemoBackend::_routeEmptyList(const Request& request) {
  // Every path the table sends here needs an entry, apart from the unread counts handled below; a
  // path without one would get its list under an empty key.
  static const QHash<QString, QString> kKeys{{QStringLiteral("/me/post-identities"), QStringLiteral("identities")},
                                             {QStringLiteral("/social/notifications"), QStringLiteral("items")},
                                             {QStringLiteral("/reports"), QStringLiteral("reports")}};
  // This reply is an object of counts rather than a list, so it returns before the key lookup.
  if (request.path == QLatin1String("/social/notifications/unread"))
    return QJsonObject{{QStringLiteral("counts"), QJsonObject()}};
  return QJsonObject{{kKeys.value(request.path), QJsonArray()}, {QStringLiteral("hasMore"), false}};
}

// The result is a position in the stored "chats" array and holds only until that array changes.
// The test for a missing index must come first, since the visibility test reads through it.
qsizetype DemoBackend::_visibleChatIndex(const QString& chatId) const {
  const std::optional<qsizetype> index = _indexById(QStringLiteral("chats"), chatId);
  if (!index || !_chatVisible(_array(QStringLiteral("chats")).at(*index).toObject())) refuse(kChatMissing, 404);
  return *index;
}

// Returns a copy, empty for a chat with no messages yet. Edits reach the document only through
// _setMessagesOf.
QJsonArray DemoBackend::_messagesOf(const QString& chatId) const {
  return _state.value(QStringLiteral("messages")).toObject().value(chatId).toArray();
}

// JSON objects are copied out by value, so the changed inner object has to be put back into the
// document as well.
void DemoBackend::_setMessagesOf(const QString& chatId, const QJsonArray& messages) {
  QJsonObject all = _state.value(QStringLiteral("messages")).toObject();
  all.insert(chatId, messages);
  _state.insert(QStringLiteral("messages"), all);
}

void DemoBackend::_removeIdFrom(const QString& key, const QString& id) { _setArray(key, withoutId(_array(key), id)); }

// ---- account and bookmarks ----

QJsonObject DemoBackend::_routeMe(const Request& request) {
  // Only the listed keys are taken over, so a request cannot alter the id or account number. Any
  // other method just reads the user.
  if (request.method == QLatin1String("PATCH")) {
    QJsonObject user = _user();
    for (const char* key :
         {"name", "avatarImageId", "profileBackgroundImageId", "profileCardBackgroundImageId", "statusText"}) {
      // Testing for presence rather than value lets an explicit null clear a field, while an
      // absent key leaves it alone.
      if (request.data.contains(QLatin1String(key)))
        user.insert(QLatin1String(key), request.data.value(QLatin1String(key)));
    }
    _state.insert(QStringLiteral("user"), user);
  }
  return QJsonObject{{QStringLiteral("user"), _user()}};
}

// Posts carry their own bookmark flag, whereas messages are looked up in a separate list of ids.
// Visibility is checked at reading time: a bookmark on something now hidden stays stored and shows
// again once the item is readable.
QJsonObject DemoBackend::_routeBookmarks(const Request&) {
  QJsonArray posts;
  for (const QJsonValue& value : _array(QStringLiteral("posts"))) {
    const QJsonObject post = value.toObject();
    if (_canRead(post) && post.value(QStringLiteral("bookmarked")).toBool()) posts.append(post);
  }
  const QJsonArray marks = _array(QStringLiteral("messageBookmarks"));
  QJsonArray messages;
  for (const QJsonValue& value : _array(QStringLiteral("chats"))) {
    const QJsonObject chat = value.toObject();
    if (!_chatVisible(chat)) continue;
    const QString chatId = chat.value(QStringLiteral("id")).toString();
    for (const QJsonValue& message : _messagesOf(chatId)) {
      if (!marks.contains(message.toObject().value(QStringLiteral("id")))) continue;
      // The chat's id and name are added to a copy for the reply; the stored message does not get
      // them.
      QJsonObject copy = message.toObject();
      copy.insert(QStringLiteral("chatId"), chatId);
      copy.insert(QStringLiteral("chatName"), chat.value(QStringLiteral("name")));
      messages.append(copy);
    }
  }
  return QJsonObject{{QStringLiteral("posts"), posts}, {QStringLiteral("messages"), messages}};
}

// A toggle whatever the method: each call flips the mark. For "/chats/c1/messages/m1/bookmark"
// segment 2 is "c1" and segment 4 is "m1".
QJsonObject DemoBackend::_routeMessageBookmark(const Request& request) {
  const qsizetype chatIndex = _visibleChatIndex(request.segments.value(2));
  const QString chatId = idOf(_array(QStringLiteral("chats")).at(chatIndex));
  const QString messageId = request.segments.value(4);
  QJsonArray messages = _messagesOf(chatId);
  for (qsizetype i = 0; i < messages.size(); ++i) {
    QJsonObject message = messages.at(i).toObject();
    if (message.value(QStringLiteral("id")) != QJsonValue(messageId)) continue;
    QJsonArray marks = _array(QStringLiteral("messageBookmarks"));
    const qsizetype at = marks.toVariantList().indexOf(messageId);
    if (at >= 0) {
      marks.removeAt(at);
    } else {
      marks.append(messageId);
    }
    _setArray(QStringLiteral("messageBookmarks"), marks);
    // `at` still holds the position from before the change, so a negative value means the mark was
    // just added. The flag on the message and the id list are written together to stay in
    // agreement.
    message.insert(QStringLiteral("bookmarked"), at < 0);
    messages[i] = message;
    _setMessagesOf(chatId, messages);
    return QJsonObject{{QStringLiteral("message"), message}};
  }
  refuse(QStringLiteral("消息不存在或已删除"), 404);
}

// ---- people: friends, follows, search, profiles, blocks ----

QJsonObject DemoBackend::_routeFriends(const Request&) {
  // Only the two follow lists get the relation flags worked out by _socialUser; the other lists go
  // out as stored.
  QJsonArray following;
  for (const QJsonValue& person : _array(QStringLiteral("following"))) following.append(_socialUser(person.toObject()));
  QJsonArray followers;
  for (const QJsonValue& person : _array(QStringLiteral("followers"))) followers.append(_socialUser(person.toObject()));
  return QJsonObject{{QStringLiteral("friends"), _array(QStringLiteral("friends"))},
                     {QStringLiteral("incoming"), _array(QStringLiteral("incoming"))},
                     {QStringLiteral("outgoing"), _array(QStringLiteral("outgoing"))},
                     {QStringLiteral("following"), following},
                     {QStringLiteral("followers"), followers},
                     {QStringLiteral("blockedUserIds"), _array(QStringLiteral("blocked"))}};
}

// Friendship follows from mutual follows. If p1 is among the followers, POST adds p1 to
// "following" and to "friends"; DELETE takes p1 out of both but leaves the follower entry, so a
// later POST makes them friends again.
QJsonObject DemoBackend::_routeFollow(const Request& request) {
  const QString userId = request.segments.value(2);
  const std::optional<qsizetype> index = _indexById(QStringLiteral("people"), userId);
  if (!index) refuse(QStringLiteral("用户不存在"), 404);
  if (userId == _myId() || _array(QStringLiteral("blocked")).contains(QJsonValue(userId))) {
    refuse(QStringLiteral("无法关注该用户"), 400);
  }
  const QJsonObject person = _array(QStringLiteral("people")).at(*index).toObject();
  if (request.method == QLatin1String("POST")) {
    // The membership tests here and below keep a repeated POST from adding the person twice.
    if (!_hasFollow(QStringLiteral("following"), userId)) {
      QJsonArray following = _array(QStringLiteral("following"));
      following.append(person);
      _setArray(QStringLiteral("following"), following);
    }
    if (_hasFollow(QStringLiteral("followers"), userId) && !_isFriend(userId)) {
      QJsonArray friends = _array(QStringLiteral("friends"));
      friends.append(person);
      _setArray(QStringLiteral("friends"), friends);
    }
  } else if (request.method == QLatin1String("DELETE")) {
    _removeIdFrom(QStringLiteral("following"), userId);
    _removeIdFrom(QStringLiteral("friends"), userId);
  } else {
    refuse(QStringLiteral("此操作暂不可用"));
  }
  // The flags are computed after the lists were changed, so the reply shows the new relation.
  return merged(ok(), _socialUser(person));
}

// Finds people by their complete account number only, not by name or part of a number. Text that
// is not 3 to 32 letters, digits or underscores gives an empty list instead of an error.
QJsonObject DemoBackend::_routeUserSearch(const Request& request) {
  static const QRegularExpression kHandle(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_]{3,32}")));
  const QString search = request.query.value(QStringLiteral("search")).toLower();
  QJsonArray users;
  if (kHandle.match(search).hasMatch()) {
    const QJsonArray blocked = _array(QStringLiteral("blocked"));
    for (const QJsonValue& value : _array(QStringLiteral("people"))) {
      const QJsonObject person = value.toObject();
      const QJsonValue number = person.value(QStringLiteral("accountNumber"));
      // A stored number may be numeric, and toString() would turn that into empty text. A person
      // with no number also yields empty text, which cannot equal a search of at least three
      // characters.
      const QString numberText = number.isDouble() ? QString::number(number.toInteger()) : number.toString();
      if (numberText.toLower() != search || blocked.contains(person.value(QStringLiteral("id")))) continue;
      QJsonObject row = _socialUser(person);
      row.insert(QStringLiteral("relation"),
                 _isFriend(idOf(person)) ? QStringLiteral("accepted") : QStringLiteral("none"));
      users.append(row);
    }
  }
  return QJsonObject{{QStringLiteral("users"), users}};
}

QJsonObject DemoBackend::_routeProfile(const Request& request) {
  const QString userId = request.segments.value(2);
  // The account's own user is put first, so its own profile is found even when it is not among
  // "people".
  QJsonArray candidates{_user()};
  for (const QJsonValue& person : _array(QStringLiteral("people"))) candidates.append(person);
  for (const QJsonValue& value : candidates) {
    const QJsonObject person = value.toObject();
    if (person.value(QStringLiteral("id")) != QJsonValue(userId)) continue;
    // Leaves the loop for the refusal below, so a blocked person's profile answers just like an
    // unknown one.
    if (_array(QStringLiteral("blocked")).contains(QJsonValue(userId))) break;
    const bool self = userId == _myId();
    QJsonObject counts;
    if (self) {
      counts = {{QStringLiteral("following"), _array(QStringLiteral("following")).size()},
                {QStringLiteral("followers"), _array(QStringLiteral("followers")).size()}};
    } else {
      // For someone else only the links with this account are known, so each count is 0 or 1, seen
      // from their side. If they follow this account but are not followed back, they have
      // following 1 and followers 0.
      counts = {{QStringLiteral("following"), _hasFollow(QStringLiteral("followers"), userId) ? 1 : 0},
                {QStringLiteral("followers"), _hasFollow(QStringLiteral("following"), userId) ? 1 : 0}};
    }
    QJsonObject reply = _socialUser(person);
    // The person's fields appear twice: flat beside the relation flags, and unchanged under
    // "user".
    reply.insert(QStringLiteral("user"), person);
    reply.insert(QStringLiteral("relation"), self                ? QStringLiteral("self")
                                             : _isFriend(userId) ? QStringLiteral("accepted")
                                                                 : QStringLiteral("none"));
    reply.insert(QStringLiteral("counts"), counts);
    return reply;
  }
  refuse(QStringLiteral("主页不存在或暂不可访问"), 404);
}

// Goes further than unfollowing: the follower entry goes too, so following this person again does
// not restore the friendship by itself. An id in none of the lists still answers ok.
QJsonObject DemoBackend::_routeRemoveFriend(const Request& request) {
  const QString userId = request.segments.value(2);
  for (const char* key : {"friends", "following", "followers"}) _removeIdFrom(QLatin1String(key), userId);
  return ok();
}

// "blocked" holds bare ids, not objects, so withoutId would keep them all and the list is filtered
// here. Follows and friendship removed by the block are not restored.
QJsonObject DemoBackend::_routeUnblock(const Request& request) {
  const QString userId = request.segments.constLast();
  QJsonArray blocked;
  for (const QJsonValue& id : _array(QStringLiteral("blocked"))) {
    if (id != QJsonValue(userId)) blocked.append(id);
  }
  _setArray(QStringLiteral("blocked"), blocked);
  return ok();
}

// The rows come in the order of "people", not in the order of blocking, and an id with no person
// there is left out.
QJsonObject DemoBackend::_routeBlocked(const Request&) {
  const QJsonArray blocked = _array(QStringLiteral("blocked"));
  QJsonArray users;
  for (const QJsonValue& person : _array(QStringLiteral("people"))) {
    if (blocked.contains(person.toObject().value(QStringLiteral("id")))) users.append(person);
  }
  return QJsonObject{{QStringLiteral("users"), users}};
}

QJsonObject DemoBackend::_routeBlock(const Request& request) {
  const QJsonValue target = request.data.value(QStringLiteral("userId"));
  const QString userId = target.toString();
  // toString() gives empty text for a value that is not a string, hence the separate type test.
  // The target must also be a known person other than the account itself.
  if (!target.isString() || userId == _myId() || !_indexById(QStringLiteral("people"), userId)) {
    refuse(QStringLiteral("无法拉黑该用户"));
  }
  QJsonArray blocked = _array(QStringLiteral("blocked"));
  if (!blocked.contains(target)) blocked.append(target);
  _setArray(QStringLiteral("blocked"), blocked);
  // Dropping the friendship also hides direct chats with this person, since _chatVisible wants a
  // friend among the members. The chats and their messages stay in the document.
  for (const char* key : {"friends", "following", "followers"}) _removeIdFrom(QLatin1String(key), userId);
  return ok();
}

// Acknowledges logout and reading notifications without touching the state.
QJsonObject DemoBackend::_routeOk(const Request&) { return ok(); }

}  // namespace veko
