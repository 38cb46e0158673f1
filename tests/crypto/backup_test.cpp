// The recovery backup between installations of one account: sealed by the real privacy helper through
// the desktop services, posted to the relay under the device's and the root's signatures.
#include "app/core/base/platform_channel.h"
#include "app/desktop/services.h"
#include "tests/crypto/chat_fixture.h"

#include <zlib.h>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

class BackupTest : public ChatTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    services = await(DesktopServices::initialize());
    services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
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

  QVariant security(const QString& method, const QVariantMap& args) {
    return await(VekoPlatformChannel("app.veko/security_storage").invokeMethod(method, args), 60000);
  }
  QString context() const { return "veko-backup-v1:" + ChatStore::scope(server.url(), "alice"); }
  static QString digest(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
  }
  // The server's copy as the account would read it with its code: the archive's JSON bytes.
  QByteArray openedArchive(const QString& code) {
    const QByteArray sealed = QByteArray::fromBase64(relay.backupOf("alice").value("ciphertext").toString().toLatin1());
    const QByteArray packed =
        security("backupOpen", {{"code", code}, {"context", context()}, {"value", sealed}}).toByteArray();
    z_stream stream{};
    EXPECT_EQ(inflateInit(&stream), Z_OK);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.constData()));
    stream.avail_in = uInt(packed.size());
    QByteArray out;
    char piece[65536];
    int status = Z_OK;
    while (status == Z_OK) {
      stream.next_out = reinterpret_cast<Bytef*>(piece);
      stream.avail_out = sizeof piece;
      status = inflate(&stream, Z_NO_FLUSH);
      out.append(piece, qsizetype(sizeof piece - stream.avail_out));
    }
    inflateEnd(&stream);
    EXPECT_EQ(status, Z_STREAM_END);
    return out;
  }
  // Puts a copy on the server sealed with the code whose archive inflates to exactly these bytes.
  void plantArchive(const QString& code, const QByteArray& archive) {
    const QByteArray packed = qCompress(archive, 6).mid(4);  // without Qt's length prefix: a zlib stream
    const QByteArray sealed =
        security("backupSeal", {{"code", code}, {"context", context()}, {"value", packed}}).toByteArray();
    const QString ciphertext = QString::fromLatin1(sealed.toBase64());
    relay.setBackup("alice", QJsonObject{{"ciphertext", ciphertext},
                                         {"sha256", digest(ciphertext)},
                                         {"updatedAt", clock.now().toString(Qt::ISODateWithMs)}});
  }
  int backupPosts() const { return server.count("POST", "/e2ee/backup"); }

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

// A lost device of the account is revoked from the phone it approved. Where the lost device is the
// account's first (it certified itself with the root at its enrolment, so it held the root), the phone
// stays trusted on every device, the phone's own included, whether the first device approved it with the
// root or, with a server that takes approvals only from a device, with its own key: it writes to bob and
// reads his answer. Where the lost device never held the root (approved by the first device with its
// own key), the phone needs a new approval: its devices page says so, and once the phone recovers with the
// account's recovery code, the restored root approves it and it writes and reads again.
TEST_F(BackupTest, RevokingTheAccountsLostFirstDeviceLeavesItATrustedDevice) {
  tokens.insert("dave", relay.addUser("dave"));
  tokens.insert("erin", relay.addUser("erin"));
  const struct {
    const char* user;
    const char* first;
    const char* lost;
    const char* phone;
    bool approvedByDevice;
  } cases[] = {{"alice", "A1", "A1", "A2", false}, {"dave", "D1", "D1", "D2", true}, {"erin", "E1", "E0", "E2", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const QString chatId = QString("e-") + c.user;
    const bool lostHeldRoot = QString(c.lost) == QString(c.first);
    if (!devices.contains(c.first)) addDevice(c.first, c.user);
    relay.rootApprovalsRefused = c.approvedByDevice;
    if (!lostHeldRoot) addDevice(c.lost, c.user);
    addDevice(c.phone, c.user, nullptr, c.lost);
    relay.rootApprovalsRefused = false;
    if (c.approvedByDevice) {
      ASSERT_EQ(relay.device(id(c.phone)).value("issuer"), QJsonValue(id(c.lost)));
    }
    const QString code = await(devices[c.first].client->createRecoveryBackup(), 60000);
    relay.addChat(chatId, {c.user, "bob"});
    EXPECT_EQ(bodies("B1", {send(c.lost, chatId, "start")}), QStringList{"start"});
    await(devices[c.phone].client->revokeDevice(id(c.lost)));

    bool ownNeedsApproval = false;
    for (const QJsonValue& device : await(devices[c.phone].client->devices()).value("devices").toArray()) {
      if (device.toObject().value("id") == QJsonValue(id(c.phone)))
        ownNeedsApproval = device.toObject().value("needsReapproval").toBool();
    }
    EXPECT_EQ(ownNeedsApproval, !lostHeldRoot) << "the devices page tells the phone's own state";
    if (!lostHeldRoot) {
      EXPECT_ANY_THROW(send(c.phone, chatId, "before the recovery")) << "no device trusts the phone yet";
      await(devices[c.phone].client->recover(code), 60000);
    }
    const QJsonObject fromPhone = send(c.phone, chatId, "from the phone");
    EXPECT_EQ(bodies("B1", {fromPhone}), QStringList{"from the phone"});
    const QJsonObject fromBob = send("B1", chatId, "bob answers");
    EXPECT_EQ(bodies(c.phone, {fromBob}), QStringList{"bob answers"});
    EXPECT_FALSE(devices["B1"].client->state().value("unvouched").toObject().contains(id(c.phone)));
  }
}

// As above, with a server that goes on taking approvals only from a device: the phone the lost first
// device approved with its own key needs no approval the server would refuse. Recovering with the code on
// it changes nothing of its trust, and it goes on writing and reading.
TEST_F(BackupTest, ALostFirstDeviceLeavesATrustedDeviceWhereRootApprovalsAreRefused) {
  tokens.insert("dave", relay.addUser("dave"));
  addDevice("D1", "dave");
  relay.rootApprovalsRefused = true;
  addDevice("D2", "dave");
  ASSERT_EQ(relay.device(id("D2")).value("issuer"), QJsonValue(id("D1")));
  const QString code = await(devices["D1"].client->createRecoveryBackup(), 60000);
  relay.addChat("e-dave", {"dave", "bob"});
  EXPECT_EQ(bodies("B1", {send("D1", "e-dave", "start")}), QStringList{"start"});
  await(devices["D2"].client->revokeDevice(id("D1")));
  for (const QJsonValue& device : await(devices["D2"].client->devices()).value("devices").toArray()) {
    EXPECT_FALSE(device.toObject().value("needsReapproval").toBool()) << "no device waits for an approval";
  }
  EXPECT_NO_THROW(await(devices["D2"].client->recover(code), 60000));
  const QJsonObject fromPhone = send("D2", "e-dave", "from the phone");
  EXPECT_EQ(bodies("B1", {fromPhone}), QStringList{"from the phone"});
  const QJsonObject fromBob = send("B1", "e-dave", "bob answers");
  EXPECT_EQ(bodies("D2", {fromBob}), QStringList{"bob answers"});
  EXPECT_EQ(relay.device(id("D2")).value("issuer"), QJsonValue(id("D1"))) << "nothing approved it anew";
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

TEST_F(BackupTest, ABackupFromTheCreateButtonEndsTheWaitAfterAFailedAutomaticOne) {
  auto alice = devices["A1"].client;
  const QString code = await(alice->createRecoveryBackup(), 60000);
  clock.advance(std::chrono::minutes(11));
  relay.backupProtocol = 1;
  await(alice->sync(), 60000);
  ASSERT_EQ(alice->statusText(), "加密设备已就绪；聊天备份需要手动重试");
  relay.backupProtocol = 2;
  // The user backs up by hand from the recovery page's create button: the same code, a fresh copy.
  EXPECT_EQ(await(alice->createRecoveryBackup(), 60000), code);
  EXPECT_EQ(alice->statusText(), ChatCrypto::kReadyText);
  // Automatic backups go on ten minutes after that success.
  const int before = backupPosts();
  clock.advance(std::chrono::minutes(10));
  await(alice->sync(), 60000);
  EXPECT_EQ(backupPosts(), before + 1);
  EXPECT_EQ(alice->statusText(), ChatCrypto::kReadyText);
}

TEST_F(BackupTest, AServerWithoutSafeMergingTakesNoUpload) {
  relay.backupProtocol = 1;
  auto alice = devices["A1"].client;
  const QString refused = "服务器尚未支持安全合并备份，请稍后更新；原备份已保留";
  expectRefusal([&] { await(alice->createRecoveryBackup(), 60000); }, refused);
  // The code stays: the next try offers the same one.
  const QString code = alice->state().value("recoveryCode").toString();
  EXPECT_EQ(code.size(), 43);
  expectRefusal([&] { await(alice->refreshBackup(), 60000); }, refused);
  EXPECT_EQ(await(alice->backupStatus()).value("error"), QJsonValue(refused));
  EXPECT_EQ(backupPosts(), 0);
  EXPECT_TRUE(relay.backupOf("alice").isEmpty());

  relay.backupProtocol = 2;
  EXPECT_EQ(await(alice->createRecoveryBackup(), 60000), code);
  EXPECT_EQ(backupPosts(), 1);
  EXPECT_EQ(await(alice->backupStatus()).value("error"), QJsonValue());
}

TEST_F(BackupTest, TheDigestIsComparedOnlyWhenTheServerGivesOne) {
  send("A1", "d1", "kept");
  auto alice = devices["A1"].client;
  await(alice->sync());
  const QString code = await(alice->createRecoveryBackup(), 60000);
  const QJsonObject kept = relay.backupOf("alice");
  struct Case {
    const char* name;
    std::optional<QJsonValue> sha256;  // none: the key is left out
    bool opens;
  };
  const QList<Case> cases{
      {"as stored", kept.value("sha256"), true},
      {"left out", std::nullopt, true},
      {"null", QJsonValue(), true},
      {"another digest", QJsonValue(digest("something else")), false},
      {"upper case", QJsonValue(kept.value("sha256").toString().toUpper()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject copy = kept;
    copy.remove("sha256");
    if (c.sha256) copy.insert("sha256", *c.sha256);
    relay.setBackup("alice", copy);
    if (c.opens) {
      EXPECT_EQ(await(alice->verifyRecoveryBackup(code), 60000).value("messages"), QJsonValue(1));
    } else {
      expectRefusal([&] { await(alice->verifyRecoveryBackup(code), 60000); }, QString("聊天备份完整性校验失败"));
    }
  }
}

// A new installation that already pinned another identity for a peer than the archive holds: recovering
// stops before anything changes, here or on the server: neither the identity nor the history of the
// archive is taken, and the installation is not approved.
TEST_F(BackupTest, APinnedIdentityThatDisagreesStopsTheRecovery) {
  send("A1", "d1", "before");
  send("B1", "d1", "reply");
  await(devices["A1"].client->sync());
  const QString code = await(devices["A1"].client->createRecoveryBackup(), 60000);
  const QJsonObject archived = devices["A1"].client->state();
  const QString bobDevice = devices["B1"].client->deviceId().value_or("");
  ASSERT_TRUE(archived.value("accountPins").toObject().contains("bob"));
  ASSERT_TRUE(archived.value("pins").toObject().value(bobDevice).isObject());
  struct Case {
    const char* name;
    std::function<void(QJsonObject&)> plant;
    QString text;
  };
  const QList<Case> cases{
      {"account pin",
       [](QJsonObject& state) {
         QJsonObject pins = state.value("accountPins").toObject();
         pins.insert("bob", "another account key");
         state.insert("accountPins", pins);
       },
       "恢复档案与已固定身份不一致"},
      {"device pin",
       [&](QJsonObject& state) {
         QJsonObject pin = archived.value("pins").toObject().value(bobDevice).toObject().value("bob").toObject();
         pin.insert("publicKey", "another device key");
         QJsonObject pins = state.value("pins").toObject();
         pins.insert(bobDevice, QJsonObject{{"bob", pin}});
         state.insert("pins", pins);
       },
       "恢复档案设备身份不一致"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device& fresh = freshInstallation(QString("A-%1").arg(c.name));
    await(fresh.client->edit(c.plant));
    const QString scope = ChatStore::scope(server.url(), "alice");
    const auto before = await(fresh.store->cryptoState(scope));
    ASSERT_TRUE(before.has_value());
    expectRefusal([&] { await(fresh.client->recover(code), 60000); }, c.text);
    const auto after = await(fresh.store->cryptoState(scope));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->state, before->state) << "nothing saved";
    EXPECT_NE(after->state.value("rootState"), archived.value("rootState")) << "the root identity was not taken";
    EXPECT_EQ(fresh.client->state(), after->state) << "nothing kept in memory";
    EXPECT_FALSE(fresh.client->ready());
    EXPECT_TRUE(await(fresh.store->exportArchive(scope)).isEmpty()) << "no history taken";
    // Nor on the server: the installation stays pending and does not come up ready over the doubted pins.
    const QString deviceId = fresh.client->deviceId().value_or("");
    EXPECT_EQ(server.count("POST", "/e2ee/devices/" + deviceId + "/approve"), 0);
    EXPECT_EQ(relay.device(deviceId).value("status"), QJsonValue("pending"));
    await(fresh.client->bind());
    EXPECT_FALSE(fresh.client->ready());
  }
}

// A restore never replaces an attachment record the installation holds, and takes from the archive only
// entries of the shape the device writes itself: a record filed under another object's id and a pin that
// is no pin are passed over, so the user's own picture still opens and the chat with bob goes on.
TEST_F(BackupTest, ARestoreKeepsHeldRecordsAndTakesOnlyWellFormedOnes) {
  send("A1", "d1", "before");
  send("B1", "d1", "reply");
  await(devices["A1"].client->sync());
  const QString code = await(devices["A1"].client->createRecoveryBackup(), 60000);
  const QString bobDevice = devices["B1"].client->deviceId().value_or("");
  const auto record = [](const QString& id, const QString& keyset) {
    return QJsonObject{{"id", id},        {"chatId", "d1"},   {"clientId", "k-" + id},
                       {"kind", "image"}, {"keyset", keyset}, {"aad", "veko-attachment-v1:d1:k-" + id}};
  };
  QJsonObject archive = QJsonDocument::fromJson(openedArchive(code)).object();
  ASSERT_FALSE(archive.isEmpty());
  QJsonObject objects = archive.value("objects").toObject();
  objects.insert("o1", record("o1", "the archive's keys"));
  objects.insert("o9", record("o2", "filed under another id"));
  objects.insert("o5", record("o5", "a record the installation lacks"));
  archive.insert("objects", objects);
  QJsonObject pins = archive.value("pins").toObject();
  pins.insert(bobDevice, true);
  archive.insert("pins", pins);
  plantArchive(code, QJsonDocument(archive).toJson(QJsonDocument::Compact));

  Device& fresh = freshInstallation("A3");
  const QJsonObject own = record("o1", "the installation's keys");
  await(fresh.client->edit([&](QJsonObject& state) { state.insert("objects", QJsonObject{{"o1", own}}); }));
  await(fresh.client->recover(code), 60000);
  ASSERT_TRUE(fresh.client->ready());
  const QJsonObject held = fresh.client->state().value("objects").toObject();
  EXPECT_EQ(held.value("o1").toObject(), own);
  EXPECT_FALSE(held.contains("o9"));
  EXPECT_EQ(held.value("o5").toObject(), record("o5", "a record the installation lacks"));
  EXPECT_NE(fresh.client->state().value("pins").toObject().value(bobDevice), QJsonValue(true));

  send("A1", "d1", "with the restored installation");
  const QJsonObject fromBob = send("B1", "d1", "hello again");
  EXPECT_EQ(bodies("A3", {fromBob}), QStringList{"hello again"});
}

// Mallory signs, with her own device, a revocation of the id of bob's device or of alice's own first device,
// and a dishonest server lists it under mallory in her chat with alice. Alice's device counts it in
// mallory's account alone; so does the archive it backs up (each revocation under its account), and so does
// an installation restored from it: it reads bob's chat and writes to him. An archive of an earlier build
// names revoked ids alone: such a record tells no account, so it judges no device.
TEST_F(BackupTest, ARestoredRevocationCountsInTheAccountThatSignedItAlone) {
  tokens.insert("mallory", relay.addUser("mallory"));
  addDevice("M1", "mallory");
  QJsonObject mallorysCopy;
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (mallorysCopy.isEmpty() || !path.startsWith("/e2ee/chats/m") || !body.contains("directory")) return;
    QJsonArray directory = body.value("directory").toArray();
    for (qsizetype i = 0; i < directory.size(); ++i) {
      QJsonObject entry = directory.at(i).toObject();
      if (entry.value("userId") != QJsonValue("mallory")) continue;
      QJsonArray listed = entry.value("devices").toArray();
      listed.append(mallorysCopy);
      entry.insert("devices", listed);
      directory.replace(i, entry);
    }
    body.insert("directory", directory);
  };
  const struct {
    const char* name;
    const char* target;
    bool earlierArchive;
  } cases[] = {{"bob's device", "B1", false},
               {"alice's own first device", "A1", false},
               {"bob's device, an archive of an earlier build", "B1", true},
               {"alice's own first device, an archive of an earlier build", "A1", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const QString target = id(c.target);
    const QString malloryChat = QString("m%1").arg(n);
    EXPECT_ANY_THROW(await(devices["M1"].client->revokeDevice(target)));
    QString proof;
    for (const TestRequest& request : relay.requests()) {
      if (request.method == "DELETE" && request.path() == "/e2ee/devices/" + target)
        proof = request.json().value("signature").toString();
    }
    ASSERT_FALSE(proof.isEmpty());
    mallorysCopy = QJsonObject{
        {"id", target},        {"label", "Linux"},      {"publicKey", relay.device(target).value("publicKey")},
        {"nonce", "n-copy"},   {"issuer", "root"},      {"signature", "AAAA"},
        {"status", "revoked"}, {"revokedBy", id("M1")}, {"revocationSignature", proof}};
    relay.addChat(malloryChat, {"mallory", "alice"});
    EXPECT_EQ(bodies("A1", {send("M1", malloryChat, "from mallory")}), QStringList{"from mallory"});
    mallorysCopy = QJsonObject();
    const QString code = await(devices["A1"].client->createRecoveryBackup(), 60000);
    QJsonObject archive = QJsonDocument::fromJson(openedArchive(code)).object();
    EXPECT_EQ(archive.value("revocations").toObject().value(target), QJsonValue(QJsonObject{{"mallory", true}}));
    if (c.earlierArchive) {
      archive.insert("revocations", QJsonObject{{target, true}});
      plantArchive(code, QJsonDocument(archive).toJson(QJsonDocument::Compact));
    }

    Device& fresh = freshInstallation(QString("A%1").arg(n + 2));
    await(fresh.client->recover(code), 60000);
    ASSERT_TRUE(fresh.client->ready());
    send("A1", "d1", QString("alice's first device takes the new one in %1").arg(n));
    const QJsonObject fromBob = send("B1", "d1", QString("bob writes %1").arg(n));
    EXPECT_EQ(bodies(QString("A%1").arg(n + 2), {fromBob}), QStringList{QString("bob writes %1").arg(n)});
    const QJsonObject fromFresh = send(QString("A%1").arg(n + 2), "d1", QString("the restored one writes %1").arg(n));
    EXPECT_EQ(bodies("B1", {fromFresh}), QStringList{QString("the restored one writes %1").arg(n)});
    // Its own next backup carries the revocation on under mallory's account, never as the id alone.
    await(fresh.client->refreshBackup(), 60000);
    const QJsonObject next = QJsonDocument::fromJson(openedArchive(code)).object();
    EXPECT_NE(next.value("revocations").toObject().value(target), QJsonValue(true));
  }
}

// Alice's laptop, which never held the root, is lost and revoked from her first device; she recovers on a
// new installation, which the restored root approves, naming the laptop's revocation it restored. A
// dishonest server then lists the new installation in the chat's directory as revoked by the laptop,
// under the laptop's own signature (its finder signed it afterwards). The approval says the laptop was
// revoked already: bob's device and alice's first one count the revocation nowhere, and the new
// installation goes on writing to bob and reading him.
TEST_F(BackupTest, ARevocationByTheLostLaptopOfAnInstallationApprovedAfterItCountsNowhere) {
  addDevice("L", "alice");
  ASSERT_EQ(relay.device(id("L")).value("issuer"), QJsonValue("root"));
  const QString code = await(devices["A1"].client->createRecoveryBackup(), 60000);
  await(devices["A1"].client->revokeDevice(id("L")));
  await(devices["A1"].client->refreshBackup(), 60000);
  Device& fresh = freshInstallation("A3");
  await(fresh.client->recover(code), 60000);
  ASSERT_TRUE(fresh.client->ready());
  EXPECT_EQ(relay.device(id("A3")).value("knownRevocations"), QJsonValue(QJsonArray{id("L")}));
  EXPECT_EQ(bodies("A3", {send("A1", "d1", "alice takes the new installation in")}),
            QStringList{"alice takes the new installation in"});

  // The laptop's finder signs a revocation of the new installation; the server refuses it, and lists it.
  EXPECT_ANY_THROW(await(devices["L"].client->revokeDevice(id("A3"))));
  QString proof;
  for (const TestRequest& request : relay.requests()) {
    if (request.method == "DELETE" && request.path() == "/e2ee/devices/" + id("A3"))
      proof = request.json().value("signature").toString();
  }
  ASSERT_FALSE(proof.isEmpty());
  relay.tamper = [&](const QString& path, QJsonObject& body) {
    if (!path.startsWith("/e2ee/chats/") || !body.contains("directory")) return;
    QJsonArray directory = body.value("directory").toArray();
    for (qsizetype i = 0; i < directory.size(); ++i) {
      QJsonObject entry = directory.at(i).toObject();
      QJsonArray listed = entry.value("devices").toArray();
      for (qsizetype j = 0; j < listed.size(); ++j) {
        QJsonObject device = listed.at(j).toObject();
        if (device.value("id") != QJsonValue(id("A3"))) continue;
        device.insert("status", "revoked");
        device.insert("revokedBy", id("L"));
        device.insert("revocationSignature", proof);
        listed.replace(j, device);
      }
      entry.insert("devices", listed);
      directory.replace(i, entry);
    }
    body.insert("directory", directory);
  };
  const QJsonObject fromBob = send("B1", "d1", "bob writes");
  EXPECT_EQ(bodies("A3", {fromBob}), QStringList{"bob writes"});
  const QJsonObject fromFresh = send("A3", "d1", "the new installation writes");
  EXPECT_EQ(bodies("B1", {fromFresh}), QStringList{"the new installation writes"});
  EXPECT_EQ(bodies("A1", {fromFresh}), QStringList{"the new installation writes"});
  for (const QString name : {"A1", "B1"}) {
    EXPECT_FALSE(devices[name].client->state().value("revokedIn").toObject().contains(id("A3"))) << name.toStdString();
  }
}

// An archive holds the account's whole history, each message looked up in the store, which answers at once:
// the restore reads it in slices and the window takes its turn between them, however long the history.
TEST_F(BackupTest, ALongHistoryRestoresGivingTheWindowItsTurn) {
  const QJsonObject sent = send("A1", "d1", "before");
  await(devices["A1"].client->sync());
  const QString code = await(devices["A1"].client->createRecoveryBackup(), 60000);
  QJsonObject archive = QJsonDocument::fromJson(openedArchive(code)).object();
  ASSERT_FALSE(archive.isEmpty());
  const QJsonObject message = archive.value("messages").toObject().value("d1").toArray().at(0).toObject();
  ASSERT_EQ(message.value("id"), sent.value("id"));
  int round = 0;
  for (const int n : {50, 500, 5000}) {
    SCOPED_TRACE(std::to_string(n) + " messages");
    QJsonArray history;
    for (int i = 0; i < n; ++i) {
      QJsonObject copy = message;
      copy.insert("id", QString("h%1").arg(i));
      history.append(copy);
    }
    archive.insert("messages", QJsonObject{{"d1", history}});
    plantArchive(code, QJsonDocument(archive).toJson(QJsonDocument::Compact));
    Device& fresh = freshInstallation(QString("R%1").arg(++round));
    // The most reads made between two turns of the event loop.
    qint64 seen = fresh.client->listReads();
    qint64 most = 0;
    const auto look = [&] {
      most = std::max(most, fresh.client->listReads() - seen);
      seen = fresh.client->listReads();
    };
    QTimer turns;
    turns.setInterval(0);
    QObject::connect(&turns, &QTimer::timeout, look);
    turns.start();
    await(fresh.client->recover(code), 60000);
    turns.stop();
    look();
    ASSERT_TRUE(fresh.client->ready());
    EXPECT_GE(fresh.client->listReads(), n);
    EXPECT_LE(most, 2 * ChatCrypto::kReadsPerTurn);
    const auto last =
        await(fresh.store->message(ChatStore::scope(server.url(), "alice"), "d1", QString("h%1").arg(n - 1)));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->value("body"), QJsonValue("before"));
  }
}

// The caps take archives of tens of megabytes: a suite (and a run of the suite) of their own, so that no
// one run of the backup's tests lasts minutes.
class BackupCapTest : public BackupTest {};

// 64 MiB of archive: the most an upload may encode and an opening may inflate.
TEST_F(BackupCapTest, ArchivesAreCappedAtSixtyFourMebibytesBothWays) {
  constexpr qint64 kCap = 67'108'864;
  auto alice = devices["A1"].client;
  const QString code = await(alice->createRecoveryBackup(), 60000);
  // An attachment record grows the archive by exactly the length of its padding.
  const auto pad = [&](qint64 length) {
    await(alice->edit([length](QJsonObject& state) {
      QJsonObject objects = state.value("objects").toObject();
      objects.insert("padding", QJsonObject{{"name", QString(length, 'p')}});
      state.insert("objects", objects);
    }));
  };
  pad(1000);
  await(alice->refreshBackup(), 60000);
  const qint64 base = openedArchive(code).size() - 1000;
  pad(kCap - base);
  await(alice->refreshBackup(), 60000);
  EXPECT_EQ(openedArchive(code).size(), kCap) << "an archive of exactly the cap is uploaded";
  const int posts = backupPosts();
  pad(kCap - base + 1);
  expectRefusal([&] { await(alice->refreshBackup(), 60000); }, QString("档案超过当前备份上限，原记录已保留"));
  EXPECT_EQ(backupPosts(), posts) << "nothing posted";
  EXPECT_EQ(openedArchive(code).size(), kCap) << "the server's copy stays";

  // Opening inflates under the same cap: at the cap the bytes are read (and are no archive), one more is refused.
  plantArchive(code, QByteArray(kCap, ' '));
  expectRefusal([&] { await(alice->verifyRecoveryBackup(code), 60000); }, QString("聊天备份验证未通过"));
  plantArchive(code, QByteArray(kCap + 1, ' '));
  expectRefusal([&] { await(alice->verifyRecoveryBackup(code), 60000); },
                QString("备份超过当前恢复上限，原数据已保留"));
}

// An archive well inside 64 MiB can still compress to more than 16 MiB less the seal's 28 bytes.
TEST_F(BackupCapTest, AnArchiveThatCompressesPastTheCapIsNotPosted) {
  auto alice = devices["A1"].client;
  const QString code = await(alice->createRecoveryBackup(), 60000);
  const QByteArray kept = openedArchive(code);
  const int posts = backupPosts();
  // 24 million Base64 characters of noise deflate to about 18 MB.
  QByteArray noise(18'000'000, Qt::Uninitialized);
  QRandomGenerator random(24);
  random.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
  const QString text = QString::fromLatin1(noise.toBase64());
  await(alice->edit([text](QJsonObject& state) {
    QJsonObject objects = state.value("objects").toObject();
    objects.insert("noise", QJsonObject{{"name", text}});
    state.insert("objects", objects);
  }));
  expectRefusal([&] { await(alice->refreshBackup(), 60000); }, QString("压缩档案超过当前备份上限，原记录已保留"));
  EXPECT_EQ(backupPosts(), posts) << "nothing posted";
  EXPECT_EQ(openedArchive(code), kept) << "the server's copy stays";
  EXPECT_EQ(await(alice->backupStatus()).value("error"), QJsonValue("压缩档案超过当前备份上限，原记录已保留"));
}

// The archive goes out with its keys in its own order, not in the sorted order of Qt's objects.
TEST_F(BackupTest, TheArchiveKeepsItsKeyOrder) {
  send("A1", "d1", "kept");
  auto alice = devices["A1"].client;
  await(alice->sync());
  const QString code = await(alice->createRecoveryBackup(), 60000);
  const QByteArray text = openedArchive(code);
  const QJsonObject archive = QJsonDocument::fromJson(text).object();
  QByteArray expected = "{";
  for (const char* key : {"version", "accountId", "server", "accountKey", "rootState", "pins", "accountPins",
                          "revocations", "objects", "messages"}) {
    ASSERT_TRUE(archive.contains(key)) << key;
    const QByteArray value = QJsonDocument(QJsonArray{archive.value(key)}).toJson(QJsonDocument::Compact);
    expected += (expected.size() > 1 ? ",\"" : "\"") + QByteArray(key) + "\":" + value.mid(1, value.size() - 2);
  }
  expected += '}';
  EXPECT_EQ(text, expected);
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
