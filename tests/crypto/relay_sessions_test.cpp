// Whole sessions, not bare devices, in one encrypted group: each has its own store and device, the
// relay is all they share. What one writes through the session's request entry the others read back
// through their own message sync, while the server only ever holds ciphertext.
#include "tests/support/relay_sessions.h"

namespace veko::test {
namespace {

QStringList readTexts(Session& session, const QString& chatId) {
  auto syncing = session.syncMessages(chatId);
  QStringList texts;
  for (const QJsonObject& row : await(syncing, 60000)) texts << row.value("body").toString();
  return texts;
}

TEST(RelaySessions, ThreeSessionsExchangeMessagesInOneGroup) {
  TestServer server;
  ManualClock clock;
  RelaySessions world(server, clock);
  const QStringList names{"alice", "bob", "carol"};
  for (const QString& name : names) world.addSession(name);
  world.addChat("g1", names);

  const auto send = [&](const QString& from, const QString& text) {
    auto sending = world.sessionOf(from).api("/chats/g1/messages", "POST",
                                             QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", text}});
    return await(sending, 60000).value("message").toObject();
  };
  // Alice's device founds the group with her first message; Carol answers in the epoch it made.
  EXPECT_EQ(send("alice", "hello from alice").value("body"), QJsonValue("hello from alice"));
  for (const QString& name : names) {
    EXPECT_EQ(readTexts(world.sessionOf(name), "g1"), QStringList{"hello from alice"}) << name.toStdString();
  }
  send("carol", "carol here");
  for (const QString& name : names) {
    EXPECT_EQ(readTexts(world.sessionOf(name), "g1"), (QStringList{"hello from alice", "carol here"}))
        << name.toStdString();
  }

  const QJsonArray rows = world.serverRows("g1");
  ASSERT_EQ(rows.size(), 2);
  for (const QJsonValue& row : rows) {
    EXPECT_EQ(row.toObject().value("body"), QJsonValue(""));
    EXPECT_FALSE(row.toObject().value("encryption").toObject().value("ciphertext").toString().contains("carol here"));
  }
  // Three devices, one per session, each its own.
  QStringList devices;
  for (const QString& name : names) {
    const auto listed = world.relay.devicesOf(name);
    ASSERT_EQ(listed.size(), 1) << name.toStdString();
    devices << listed.first().value("id").toString();
  }
  devices.removeDuplicates();
  EXPECT_EQ(devices.size(), 3);
  world.expectNoRefusals();
}

}  // namespace
}  // namespace veko::test
