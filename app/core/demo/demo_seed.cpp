// What a first demo start shows: two friends, a direct chat with one unread message, a group chat and one
// post for each feed, all dated a few minutes back so the lists read as recent activity.

#include <QDateTime>

#include "app/core/demo/demo.h"

namespace veko {

namespace {

// Builds the complete starting state as one JSON object, under the keys that the content routes
// read and write. The people are made first and then copied whole into chats, messages and posts,
// so later code finds a sender or author without a lookup. Chat ids link each chat to its entry in
// the messages object, and all times come from a single stamp derived from the caller's clock
// value.
QJsonObject person(const char* id, const QString& name, const QString& initials) {
  // Ids come in as plain char strings and are read as Latin-1, so they should stay ASCII; names
  // and initials are passed as QString because they may hold Chinese text.
  return QJsonObject{{QStringLiteral("id"), QLatin1String(id)},
                     {QStringLiteral("name"), name},
                     {QStringLiteral("initials"), initials}};
}

}  // namespace

QJsonObject DemoBackend::seed(qint64 nowMicros) {
  // Microseconds become milliseconds, less 720 * 1000 ms, which is 12 minutes. For nowMicros =
  // 1,000,000,000,000 that is 1,000,000,000 - 720,000 = 999,280,000 ms. Chats, messages and posts
  // share this one string.
  const QString earlier =
      QDateTime::fromMSecsSinceEpoch(nowMicros / 1000 - 720 * 1000).toLocalTime().toString(Qt::ISODateWithMs);

  // The id "me" is written out again as ownerId in both chats below, so a change here must be made
  // there too.
  const QJsonObject me{{QStringLiteral("id"), QStringLiteral("me")},
                       {QStringLiteral("name"), QStringLiteral("新朋友")},
                       {QStringLiteral("initials"), QStringLiteral("朋友")},
                       {QStringLiteral("email"), QStringLiteral("demo@veko.local")},
                       {QStringLiteral("accountNumber"), QStringLiteral("1000000001")}};
  const QJsonObject lin = person("lin", QStringLiteral("林小满"), QStringLiteral("小满"));
  const QJsonObject mia = person("mia", QStringLiteral("Mia Chen"), QStringLiteral("MC"));

  // Gives "chat-lin". The id is used both in the chat entry and as the key of its messages, so
  // holding it in a variable keeps the two equal.
  const QString directId = QStringLiteral("chat-") + lin.value(QStringLiteral("id")).toString();
  const QString groupId = QStringLiteral("chat-group");
  // Used as the chat's lastMessage and as the body of its one message, so the preview matches what
  // the chat shows when opened.
  const QString directLine = QStringLiteral("周末一起去海边走走？");

  // _routeChats keeps this order, so the direct chat is listed above the group. Members start with
  // the user, the same layout that _routeCreateChat produces. The unread 1 stands for lin's single
  // message and drops to 0 once _routeReadMessages runs.
  const QJsonArray chats{
      QJsonObject{{QStringLiteral("id"), directId},
                  {QStringLiteral("name"), lin.value(QStringLiteral("name"))},
                  {QStringLiteral("kind"), QStringLiteral("direct")},
                  {QStringLiteral("ownerId"), QStringLiteral("me")},
                  {QStringLiteral("members"), QJsonArray{me, lin}},
                  {QStringLiteral("lastMessage"), directLine},
                  {QStringLiteral("updatedAt"), earlier},
                  {QStringLiteral("unread"), 1}},
      QJsonObject{{QStringLiteral("id"), groupId},
                  {QStringLiteral("name"), QStringLiteral("周末计划")},
                  {QStringLiteral("kind"), QStringLiteral("group")},
                  {QStringLiteral("ownerId"), QStringLiteral("me")},
                  {QStringLiteral("members"), QJsonArray{me, lin, mia}},
                  {QStringLiteral("lastMessage"), QStringLiteral("这里是离线演示群组")},
                  {QStringLiteral("updatedAt"), earlier},
                  {QStringLiteral("unread"), 0}},
  };

  // An object keyed by chat id, not an array. The group's message is longer than that chat's
  // lastMessage, so the two texts are separate and need to be edited together.
  const QJsonObject messages{
      {directId, QJsonArray{QJsonObject{{QStringLiteral("id"), QStringLiteral("m1")},
                                        {QStringLiteral("senderId"), lin.value(QStringLiteral("id"))},
                                        {QStringLiteral("sender"), lin},
                                        {QStringLiteral("body"), directLine},
                                        {QStringLiteral("createdAt"), earlier}}}},
      {groupId, QJsonArray{QJsonObject{
                    {QStringLiteral("id"), QStringLiteral("m2")},
                    {QStringLiteral("senderId"), mia.value(QStringLiteral("id"))},
                    {QStringLiteral("sender"), mia},
                    {QStringLiteral("body"), QStringLiteral("这里是离线演示群组，发送的内容只保存在这台设备。")},
                    {QStringLiteral("createdAt"), earlier}}}},
  };

  // The scopes are chosen to fill both feeds of _routePosts: p1 is public and shows in the default
  // feed, while p2 has scope "friends" and stays out of it. The likes are from others, since liked
  // is false; a first like on p1 takes it from 3 to 4.
  const QJsonArray posts{
      QJsonObject{
          {QStringLiteral("id"), QStringLiteral("p1")},
          {QStringLiteral("author"), lin},
          {QStringLiteral("body"), QStringLiteral("下班后绕了点路，发现河边的日落很漂亮。\n有时候，慢一点也很好。")},
          {QStringLiteral("scope"), QStringLiteral("public")},
          {QStringLiteral("createdAt"), earlier},
          {QStringLiteral("likes"), 3},
          {QStringLiteral("liked"), false},
          {QStringLiteral("comments"), QJsonArray()}},
      QJsonObject{{QStringLiteral("id"), QStringLiteral("p2")},
                  {QStringLiteral("author"), mia},
                  {QStringLiteral("body"), QStringLiteral("这周想找朋友一起去新开的咖啡店。有人愿意同行吗？☕")},
                  {QStringLiteral("scope"), QStringLiteral("friends")},
                  {QStringLiteral("createdAt"), earlier},
                  {QStringLiteral("likes"), 2},
                  {QStringLiteral("liked"), false},
                  {QStringLiteral("comments"), QJsonArray()}},
  };

  // Lists that start without entries are still written as empty arrays, so the keys exist with the
  // right type from the beginning.
  return QJsonObject{{QStringLiteral("user"), me},
                     {QStringLiteral("friends"), QJsonArray{lin, mia}},
                     {QStringLiteral("incoming"), QJsonArray()},
                     {QStringLiteral("outgoing"), QJsonArray()},
                     {QStringLiteral("chats"), chats},
                     {QStringLiteral("messages"), messages},
                     {QStringLiteral("posts"), posts},
                     {QStringLiteral("ai"), QJsonArray()}};
}

}  // namespace veko
