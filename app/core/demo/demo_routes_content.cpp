// The demo's content routes: chats and their messages, posts, and the AI views (which the demo can list
// but never answers).

#include "app/core/base/json_id.h"
#include "app/core/demo/demo.h"

namespace veko {

namespace {

// Answers demo requests from JSON kept by the backend instead of from a server. Handlers read an
// array with _array, change a copy of it and hand the whole array back through _setArray; Qt's
// JSON containers are values, so an edited element has no effect until it is put back into its
// array and that array is stored. Messages sit apart from the chats, keyed by chat id, so creating
// a chat and sending a message update both places. Refusals leave as an ApiException through
// refuse, which ends the handler before any later write.
[[noreturn]] void refuse(const QString& message, int status = 0) { throw ApiException(message, status); }

}  // namespace

// ---- chats ----

QJsonObject DemoBackend::_routeCreateChat(const Request& request) {
  // A missing or non-array memberIds becomes an empty array, which ends in the refusal below.
  const QJsonArray wanted = request.data.value(QStringLiteral("memberIds")).toArray();
  // The user goes in first, so index 1 is the first chosen friend; the lookup and the chat name
  // below depend on that order.
  QJsonArray members{_user()};
  // Walking the friends rather than the requested ids drops unknown ids and repeats. With the
  // seeded friends, ["mia", "lin", "lin", "x"] gives the user, lin, mia, in friend-list order.
  for (const QJsonValue& person : _array(QStringLiteral("friends"))) {
    if (wanted.contains(person.toObject().value(QStringLiteral("id")))) members.append(person);
  }
  // The user alone counts as one member, so fewer than two means that no requested id matched a
  // friend.
  if (members.size() < 2) refuse(QStringLiteral("请选择好友"));
  const QJsonValue kind = request.data.value(QStringLiteral("kind"));
  // Anything but "group", a missing kind included, takes the non-group path: it may reuse an
  // existing chat and is named after the first friend.
  const bool group = kind.toString() == QLatin1String("group");
  // A direct chat with a friend exists at most once: 发消息 opens the conversation already held, with its
  // history, instead of starting an empty one beside it.
  if (!group && members.size() == 2) {
    const QString friendId = idOf(members.at(1));
    for (const QJsonValue& value : _array(QStringLiteral("chats"))) {
      const QJsonObject chat = value.toObject();
      // A chat that _chatVisible rejects is not reused, since the id returned here must lead to a
      // chat the user can open.
      if (chat.value(QStringLiteral("kind")).toString() != QLatin1String("direct") || !_chatVisible(chat)) continue;
      const QJsonArray held = chat.value(QStringLiteral("members")).toArray();
      // Either position may hold the friend, so the match does not rely on the order of stored
      // members.
      if (held.size() == 2 && (idOf(held.at(0)) == friendId || idOf(held.at(1)) == friendId))
        return QJsonObject{{QStringLiteral("id"), chat.value(QStringLiteral("id"))}};
    }
  }
  const QString id = _newId();
  // Inserting an undefined value into a QJsonObject drops the key, so a missing kind is turned
  // into null to keep the field present.
  const QJsonObject chat{{QStringLiteral("id"), id},
                         {QStringLiteral("name"), group ? request.data.value(QStringLiteral("name"))
                                                        : members.at(1).toObject().value(QStringLiteral("name"))},
                         {QStringLiteral("kind"), kind.isUndefined() ? QJsonValue() : kind},
                         {QStringLiteral("ownerId"), _myId()},
                         {QStringLiteral("members"), members},
                         {QStringLiteral("lastMessage"), QStringLiteral("开始新的演示对话")},
                         {QStringLiteral("updatedAt"), _stamp()},
                         {QStringLiteral("unread"), 0}};
  QJsonArray chats = _array(QStringLiteral("chats"));
  // New chats go to the front, and _routeChats returns the stored order, so this one is listed
  // first.
  chats.prepend(chat);
  _setArray(QStringLiteral("chats"), chats);
  // The message list is stored under the same id as the chat, so the two must be created together.
  _setMessagesOf(id, QJsonArray());
  return QJsonObject{{QStringLiteral("id"), id}};
}

QJsonObject DemoBackend::_routeChats(const Request&) {
  QJsonArray visible;
  for (const QJsonValue& chat : _array(QStringLiteral("chats"))) {
    if (_chatVisible(chat.toObject())) visible.append(chat);
  }
  return QJsonObject{{QStringLiteral("chats"), visible}};
}

QJsonObject DemoBackend::_routeChat(const Request& request) {
  // value(2) yields an empty id when the path is too short, where at(2) would be out of range. The
  // index that comes back counts positions in the full chats array, not in the filtered list from
  // _routeChats.
  const qsizetype index = _visibleChatIndex(request.segments.value(2));
  return QJsonObject{{QStringLiteral("chat"), _array(QStringLiteral("chats")).at(index)}};
}

// Reading and changing share one reply: PATCH stores its edits first, any other method goes
// straight to building the preferences from the chat as it stands.
QJsonObject DemoBackend::_routeChatPreferences(const Request& request) {
  const qsizetype index = _visibleChatIndex(request.segments.value(2));
  QJsonArray chats = _array(QStringLiteral("chats"));
  QJsonObject chat = chats.at(index).toObject();
  if (request.method == QLatin1String("PATCH")) {
    // The contains checks make this a partial update: a field left out of the request keeps its
    // stored value.
    if (request.data.contains(QStringLiteral("muted"))) {
      chat.insert(QStringLiteral("muted"), request.data.value(QStringLiteral("muted")));
    }
    // A remark renames the other person, so it applies to direct chats; for a group it is ignored
    // without an error.
    if (request.data.contains(QStringLiteral("remark")) &&
        chat.value(QStringLiteral("kind")).toString() == QLatin1String("direct")) {
      // Trimming makes a remark of spaces equal to an empty one, which clears it. A value that is
      // not a string also reads as empty.
      const QString remark = request.data.value(QStringLiteral("remark")).toString().trimmed();
      chat.insert(QStringLiteral("remark"), remark);
      // The chat's name follows the remark. Setting "Sunny" shows "Sunny"; clearing it brings back
      // the name of the first member who is not the user.
      QJsonValue name = remark;
      if (remark.isEmpty()) {
        for (const QJsonValue& member : chat.value(QStringLiteral("members")).toArray()) {
          if (idOf(member) == _myId()) continue;
          name = member.toObject().value(QStringLiteral("name"));
          break;
        }
      }
      chat.insert(QStringLiteral("name"), name);
    }
    chats[index] = chat;
    _setArray(QStringLiteral("chats"), chats);
  }
  // A chat that never had a remark yields undefined here, and the reply then carries an empty
  // string so that the field is present as text.
  const QJsonValue remark = chat.value(QStringLiteral("remark"));
  return QJsonObject{{QStringLiteral("preferences"),
                      QJsonObject{{QStringLiteral("muted"), chat.value(QStringLiteral("muted")).toBool()},
                                  {QStringLiteral("remark"), remark.isString() ? remark : QJsonValue(QString())}}}};
}

// Appends the message to the chat's own list, then copies its body and time onto the chat entry so
// the chat list can show them without loading messages. The chat keeps its place in the array.
QJsonObject DemoBackend::_routeSendMessage(const Request& request) {
  const qsizetype index = _visibleChatIndex(request.segments.value(2));
  QJsonArray chats = _array(QStringLiteral("chats"));
  QJsonObject chat = chats.at(index).toObject();
  const QString chatId = chat.value(QStringLiteral("id")).toString();
  const QJsonValue body = request.data.value(QStringLiteral("body"));
  // One stamp serves both the message and the chat, so updatedAt equals the createdAt of the
  // newest message exactly.
  const QString now = _stamp();
  const QJsonObject message{{QStringLiteral("id"), _newId()},
                            {QStringLiteral("senderId"), _myId()},
                            {QStringLiteral("sender"), _user()},
                            {QStringLiteral("body"), body.isUndefined() ? QJsonValue() : body},
                            {QStringLiteral("createdAt"), now}};
  QJsonArray messages = _messagesOf(chatId);
  // Messages run oldest first, unlike chats and posts, where new entries are prepended.
  messages.append(message);
  _setMessagesOf(chatId, messages);
  chat.insert(QStringLiteral("lastMessage"), body.isUndefined() ? QJsonValue() : body);
  chat.insert(QStringLiteral("updatedAt"), now);
  chats[index] = chat;
  _setArray(QStringLiteral("chats"), chats);
  return QJsonObject{{QStringLiteral("message"), message}};
}

// Fetching the messages also marks the chat as read: unread is stored as 0 before the list is
// returned, whatever the request method.
QJsonObject DemoBackend::_routeReadMessages(const Request& request) {
  const qsizetype index = _visibleChatIndex(request.segments.value(2));
  QJsonArray chats = _array(QStringLiteral("chats"));
  QJsonObject chat = chats.at(index).toObject();
  chat.insert(QStringLiteral("unread"), 0);
  chats[index] = chat;
  _setArray(QStringLiteral("chats"), chats);
  return QJsonObject{{QStringLiteral("messages"), _messagesOf(chat.value(QStringLiteral("id")).toString())}};
}

// ---- posts ----

QJsonObject DemoBackend::_routeCreatePost(const Request& request) {
  // Excluded ids are kept as strings, because ids are compared as strings elsewhere. [7, "lin",
  // true] becomes ["7", "lin"]: whole numbers are converted and other types are dropped.
  QJsonArray excluded;
  for (const QJsonValue& value : request.data.value(QStringLiteral("excludedUserIds")).toArray()) {
    if (value.isString()) {
      excluded.append(value);
    } else if (value.isDouble()) {
      excluded.append(QString::number(value.toInteger()));
    }
  }
  const QJsonValue body = request.data.value(QStringLiteral("body"));
  const QJsonValue scope = request.data.value(QStringLiteral("scope"));
  // A missing body or scope is stored as null. A null scope reads as an empty string in
  // _routePosts, so such a post does not count as public there.
  const QJsonObject post{{QStringLiteral("id"), _newId()},
                         {QStringLiteral("author"), _user()},
                         {QStringLiteral("body"), body.isUndefined() ? QJsonValue() : body},
                         {QStringLiteral("scope"), scope.isUndefined() ? QJsonValue() : scope},
                         {QStringLiteral("createdAt"), _stamp()},
                         {QStringLiteral("likes"), 0},
                         {QStringLiteral("liked"), false},
                         {QStringLiteral("bookmarked"), false},
                         {QStringLiteral("excludedUserIds"), excluded},
                         {QStringLiteral("comments"), QJsonArray()}};
  QJsonArray posts = _array(QStringLiteral("posts"));
  posts.prepend(post);
  _setArray(QStringLiteral("posts"), posts);
  return QJsonObject{{QStringLiteral("post"), post}};
}

// Readability is checked first, then one filter decides: publisherId wins over authorId, which
// wins over scope=friends, and without them the public feed is returned. A request with both
// authorId and scope=friends is therefore answered as an author listing.
QJsonObject DemoBackend::_routePosts(const Request& request) {
  const QString me = _myId();
  QJsonArray out;
  for (const QJsonValue& value : _array(QStringLiteral("posts"))) {
    const QJsonObject post = value.toObject();
    if (!_canRead(post)) continue;
    const QString authorId = idOf(post.value(QStringLiteral("author")));
    bool wanted;
    if (request.query.contains(QStringLiteral("publisherId"))) {
      // A publisher's page is limited to public posts, while the authorId listing below shows
      // every scope the user may read.
      wanted = authorId == request.query.value(QStringLiteral("publisherId")) &&
               post.value(QStringLiteral("scope")).toString() == QLatin1String("public");
    } else if (request.query.contains(QStringLiteral("authorId"))) {
      wanted = authorId == request.query.value(QStringLiteral("authorId"));
    } else if (request.query.value(QStringLiteral("scope")) == QLatin1String("friends")) {
      // The friends feed selects by author, not by the post's scope, so a friend's public post
      // appears here as well as in the public feed.
      wanted = authorId == me || _isFriend(authorId);
    } else {
      wanted = post.value(QStringLiteral("scope")).toString() == QLatin1String("public");
    }
    if (wanted) out.append(post);
  }
  return QJsonObject{{QStringLiteral("posts"), out}};
}

// A group's public account, as a group chat of the demo names it, with its public post count.
QJsonObject DemoBackend::_routePublisher(const Request& request) {
  const QString publisherId = request.segments.value(2);
  for (const QJsonValue& chat : _array(QStringLiteral("chats"))) {
    // This is a copy of the object inside the chat, so the postCount added below goes into the
    // reply and is not stored.
    QJsonObject publisher = chat.toObject().value(QStringLiteral("publisher")).toObject();
    // A chat without a publisher gives an empty object here and is passed over.
    if (publisher.isEmpty() || idOf(publisher) != publisherId) continue;
    // Counted anew on each request with the same author and scope test as the publisherId filter
    // in _routePosts, so the number needs no upkeep when posts come or go.
    int count = 0;
    for (const QJsonValue& value : _array(QStringLiteral("posts"))) {
      const QJsonObject post = value.toObject();
      if (idOf(post.value(QStringLiteral("author"))) == publisherId &&
          post.value(QStringLiteral("scope")).toString() == QLatin1String("public"))
        ++count;
    }
    publisher.insert(QStringLiteral("postCount"), count);
    return QJsonObject{{QStringLiteral("publisher"), publisher}};
  }
  // refuse is marked noreturn, which is why the function may end here without a return value.
  refuse(QStringLiteral("群主页不存在"), 404);
}

QJsonObject DemoBackend::_routePost(const Request& request) {
  const std::optional<qsizetype> index = _indexById(QStringLiteral("posts"), request.segments.value(2));
  QJsonArray posts = _array(QStringLiteral("posts"));
  // The index test must come first, since the right-hand side dereferences it. An absent post and
  // an unreadable one get the same answer, so the reply does not reveal which it was.
  if (!index || !_canRead(posts.at(*index).toObject())) refuse(QStringLiteral("动态不存在或无权访问"), 404);
  QJsonObject post = posts.at(*index).toObject();
  if (request.method == QLatin1String("DELETE")) {
    // Readable is not the same as owned: a friend's post must survive the demo user's delete.
    if (idOf(post.value(QStringLiteral("author"))) != _myId()) refuse(QStringLiteral("只能删除自己的动态"), 403);
    posts.removeAt(*index);
    _setArray(QStringLiteral("posts"), posts);
    return QJsonObject{{QStringLiteral("ok"), true}};
  }
  // The last path segment names the action. One that matches no branch leaves the post as it was,
  // and the reply is simply the current post.
  const QString action = request.segments.constLast();
  if (action == QLatin1String("like")) {
    // A like is a toggle, and the count moves with the flag: 3 likes and not liked becomes 4 and
    // liked, and a second request returns to 3.
    const bool liked = !post.value(QStringLiteral("liked")).toBool();
    post.insert(QStringLiteral("liked"), liked);
    post.insert(QStringLiteral("likes"), post.value(QStringLiteral("likes")).toInteger() + (liked ? 1 : -1));
  } else if (action == QLatin1String("comments")) {
    const QJsonObject user = _user();
    const QJsonValue body = request.data.value(QStringLiteral("body"));
    QJsonArray comments = post.value(QStringLiteral("comments")).toArray();
    // The comment carries the author's name and id as flat fields and also the whole user object,
    // all taken from the same snapshot of the user.
    comments.append(QJsonObject{{QStringLiteral("id"), _newId()},
                                {QStringLiteral("name"), user.value(QStringLiteral("name"))},
                                {QStringLiteral("userId"), user.value(QStringLiteral("id"))},
                                {QStringLiteral("createdAt"), _stamp()},
                                {QStringLiteral("body"), body.isUndefined() ? QJsonValue() : body},
                                {QStringLiteral("author"), user}});
    post.insert(QStringLiteral("comments"), comments);
  } else if (action == QLatin1String("bookmark")) {
    // A post without this key, such as the seeded ones, reads as false, so its first toggle sets
    // the bookmark.
    post.insert(QStringLiteral("bookmarked"), !post.value(QStringLiteral("bookmarked")).toBool());
  } else if (action == QLatin1String("forward")) {
    // Throws before the write-back below, so the stored post stays untouched.
    refuse(QStringLiteral("离线演示不能转发，请登录测试账号"));
  }
  posts[*index] = post;
  _setArray(QStringLiteral("posts"), posts);
  return QJsonObject{{QStringLiteral("post"), post}};
}

// ---- AI ----

QJsonObject DemoBackend::_routeNewAiConversation(const Request&) {
  const QString now = _stamp();
  // The draft is not stored. Its id is an explicit null, matching the conversationId that
  // _routeAiMessages gives for draft=1.
  return QJsonObject{{QStringLiteral("conversation"), QJsonObject{{QStringLiteral("id"), QJsonValue()},
                                                                  {QStringLiteral("title"), QStringLiteral("新会话")},
                                                                  {QStringLiteral("createdAt"), now},
                                                                  {QStringLiteral("updatedAt"), now},
                                                                  {QStringLiteral("messageCount"), 0}}}};
}

QJsonObject DemoBackend::_routeAiConversations(const Request&) {
  return QJsonObject{{QStringLiteral("conversations"), _array(QStringLiteral("aiConversations"))}};
}

// The conversation id is the fourth path segment here, and the reply is the whole updated list
// rather than the one entry.
QJsonObject DemoBackend::_routeAiPrivateChat(const Request& request) {
  const std::optional<qsizetype> index = _indexById(QStringLiteral("aiConversations"), request.segments.value(3));
  if (!index) refuse(QStringLiteral("AI 会话不存在"));
  QJsonArray conversations = _array(QStringLiteral("aiConversations"));
  QJsonObject conversation = conversations.at(*index).toObject();
  conversation.insert(QStringLiteral("inPrivateChats"),
                      request.data.value(QStringLiteral("enabled")) == QJsonValue(true));
  conversations[*index] = conversation;
  _setArray(QStringLiteral("aiConversations"), conversations);
  return QJsonObject{{QStringLiteral("conversations"), conversations}};
}

// Renames on PATCH and removes on DELETE; another method changes nothing and still gets ok,
// provided the conversation exists.
QJsonObject DemoBackend::_routeAiConversation(const Request& request) {
  const std::optional<qsizetype> index = _indexById(QStringLiteral("aiConversations"), request.segments.constLast());
  if (!index) refuse(QStringLiteral("AI 会话不存在"));
  QJsonArray conversations = _array(QStringLiteral("aiConversations"));
  if (request.method == QLatin1String("PATCH")) {
    QJsonObject conversation = conversations.at(*index).toObject();
    const QJsonValue title = request.data.value(QStringLiteral("title"));
    // A PATCH without a title overwrites the old one with null, unlike the chat preferences, which
    // keep fields that were left out.
    conversation.insert(QStringLiteral("title"), title.isUndefined() ? QJsonValue() : title);
    conversations[*index] = conversation;
    _setArray(QStringLiteral("aiConversations"), conversations);
  } else if (request.method == QLatin1String("DELETE")) {
    conversations.removeAt(*index);
    _setArray(QStringLiteral("aiConversations"), conversations);
  }
  return QJsonObject{{QStringLiteral("ok"), true}};
}

QJsonObject DemoBackend::_routeAiMessages(const Request& request) {
  // Streamed or plain, the demo has no model to answer with.
  if (request.method == QLatin1String("POST")) {
    refuse(QStringLiteral("离线演示不生成 AI 回答。请连接服务并配置真实 AI 接口。"));
  }
  // The demo holds one message list for all AI conversations, so this empties it whichever
  // conversation the request names. It runs before the reply is built, so the reply already shows
  // the empty list.
  if (request.method == QLatin1String("DELETE")) _setArray(QStringLiteral("ai"), QJsonArray());
  const QJsonArray conversations = _array(QStringLiteral("aiConversations"));
  // The conversation to show is chosen in order: a draft has none, then the id in the query, then
  // the first stored conversation, and null when there are none.
  QJsonValue conversationId;
  if (request.query.value(QStringLiteral("draft")) == QLatin1String("1")) {
    conversationId = QJsonValue();
  } else if (request.query.contains(QStringLiteral("conversationId"))) {
    conversationId = request.query.value(QStringLiteral("conversationId"));
  } else if (!conversations.isEmpty()) {
    conversationId = conversations.first().toObject().value(QStringLiteral("id"));
    // An undefined id would drop the key from the reply; null keeps it there.
    if (conversationId.isUndefined()) conversationId = QJsonValue();
  }
  return QJsonObject{{QStringLiteral("configured"), false},
                     {QStringLiteral("model"), QString()},
                     {QStringLiteral("messages"), _array(QStringLiteral("ai"))},
                     {QStringLiteral("conversations"), conversations},
                     {QStringLiteral("conversationId"), conversationId}};
}

}  // namespace veko
