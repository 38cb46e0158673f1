// The recovery backup between installations of one account: sealed by the real privacy helper through
// the desktop services, posted to the relay under the device's and the root's signatures.
#include "app/desktop/services.h"
#include "tests/crypto/chat_fixture.h"

#include <QFile>
#include <QTemporaryDir>

namespace veko::test {
namespace {

class BackupTest : public ChatTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    services = await(DesktopServices::initialize());
    services->setPrivacyRuntime(QStringLiteral(VEKO_BIN_DIR "/privacy-runtime"));
    relay.backupClock = [this] { return clock.now(); };
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat("d1", {"alice", "bob"});
  }

  // A new installation of alice's account that nobody approved.
  Device& freshInstallation(const QString& name) {
    Device& device = devices[name];
    device.user = "alice";
    device.token = tokens.value("alice");
    device.store = std::make_shared<ChatStore>(":memory:", sealer);
    device.client = start(device);
    await(device.client->bind());
    EXPECT_FALSE(device.client->ready());
    return device;
  }

  QTemporaryDir dir;
  std::shared_ptr<DesktopServices> services;
};

TEST_F(BackupTest, ANewInstallationRecoversTheHistoryWithTheCode) {
  const QJsonObject first = send("A1", "d1", "before the backup");
  send("B1", "d1", "a reply");
  await(devices["A1"].client->sync());
  const QString code = await(devices["A1"].client->createRecoveryBackup(), 60000);
  EXPECT_EQ(code.size(), 43);
  ASSERT_FALSE(relay.backupOf("alice").isEmpty());
  const QJsonObject status = await(devices["A1"].client->backupStatus());
  EXPECT_EQ(status.value("configured"), QJsonValue(true));
  EXPECT_EQ(status.value("summary").toObject().value("messages"), QJsonValue(2));

  Device& fresh = freshInstallation("A3");
  // A wrong code and a tampered copy are refused; nothing changes.
  QString wrong = code;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  expectRefusal([&] { await(fresh.client->recover(wrong), 60000); }, QString("聊天备份验证未通过"));
  expectRefusal([&] { await(fresh.client->recover(code.left(42)), 60000); }, QString("请输入完整的聊天恢复凭据"));
  const QJsonObject kept = relay.backupOf("alice");
  QJsonObject tampered = kept;
  QString text = kept.value("ciphertext").toString();
  text[10] = text[10] == 'A' ? 'B' : 'A';
  tampered.insert("ciphertext", text);
  tampered.remove("sha256");
  relay.setBackup("alice", tampered);
  expectRefusal([&] { await(fresh.client->recover(code), 60000); }, QString("聊天备份验证未通过"));
  tampered.insert("ciphertext", QString(22369625, 'A'));
  relay.setBackup("alice", tampered);
  expectRefusal([&] { await(fresh.client->recover(code), 60000); }, QString("聊天备份完整性校验失败"));
  relay.setBackup("alice", kept);
  EXPECT_FALSE(fresh.client->ready());

  // Spaces around the code are forgiven; the restored root approves the pending installation.
  await(fresh.client->recover("  " + code + " "), 60000);
  EXPECT_TRUE(fresh.client->ready());
  EXPECT_EQ(relay.device(fresh.client->deviceId().value_or("")).value("status"), QJsonValue("approved"));
  const auto restored =
      await(fresh.store->message(ChatStore::scope(server.url(), "alice"), "d1", first.value("id").toString()));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->value("body"), QJsonValue("before the backup"));
  // The recovered installation holds the root: it can back up itself, merging with the server's copy.
  await(fresh.client->refreshBackup(), 60000);
  EXPECT_EQ(await(fresh.client->verifyRecoveryBackup(code), 60000).value("messages"), QJsonValue(2));
  expectNoRefusals();
}

TEST_F(BackupTest, AFailedAutomaticBackupWaitsTenMinutesLikeASuccess) {
  auto alice = devices["A1"].client;
  await(alice->createRecoveryBackup(), 60000);
  const auto posts = [&] { return server.count("POST", "/e2ee/backup"); };
  clock.advance(std::chrono::minutes(11));
  relay.backupProtocol = 1;
  await(alice->sync(), 60000);
  EXPECT_EQ(alice->statusText(), "加密设备已就绪；聊天备份需要手动重试");
  const int gets = server.count("GET", "/e2ee/backup");
  // The next syncs within ten minutes leave it alone.
  clock.advance(std::chrono::minutes(9));
  await(alice->sync(), 60000);
  EXPECT_EQ(server.count("GET", "/e2ee/backup"), gets);
  relay.backupProtocol = 2;
  const int before = posts();
  clock.advance(std::chrono::minutes(2));
  await(alice->sync(), 60000);
  EXPECT_EQ(posts(), before + 1);
  EXPECT_EQ(alice->statusText(), ChatCrypto::kReadyText);
}

TEST(BackupMerge, DeviceWinsOldOrderStaysUndecryptedNeverReplaces) {
  const auto row = [](const char* id, const char* body, bool decrypted = true) {
    return QJsonObject{{"id", id}, {"chatId", "c"}, {"body", body}, {"decrypted", decrypted}};
  };
  const QJsonObject old{{"c", QJsonArray{row("a", "old a"), row("b", "old b"), row("c", "old c")}},
                        {"gone", QJsonArray{row("x", "kept")}}};
  const QJsonObject device{{"c", QJsonArray{row("d", "new d"), row("b", "new b"), row("c", "", false)}},
                           {"fresh", QJsonArray{row("y", "y")}}};
  const QJsonObject merged = mergeBackupMessages(old, device);
  QStringList c;
  for (const QJsonValue& v : merged.value("c").toArray()) {
    c << v.toObject().value("id").toString() + "=" + v.toObject().value("body").toString();
  }
  EXPECT_EQ(c, (QStringList{"a=old a", "b=new b", "c=old c", "d=new d"}));
  EXPECT_EQ(merged.value("gone").toArray().size(), 1);
  EXPECT_EQ(merged.keys(), (QStringList{"c", "fresh", "gone"}));
}

}  // namespace
}  // namespace veko::test
