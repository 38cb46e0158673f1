// Sealed images and files between real devices: the real privacy helper as a child process behind the
// desktop services' file channel, the real engine, and the relay holding the sealed objects.
#include "app/core/base/platform_channel.h"
#include "app/core/crypto/private_attachments.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "tests/crypto/chat_fixture.h"
#include "tests/support/scripted_dialogs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

// Dialogs that answer from a script: the next picked file or save path.

QByteArray pattern(qint64 size, int seed = 0) {
  // The same size and seed give the same bytes, so a test can rebuild the expected content instead
  // of keeping it. With seed 0, byte 7 is 7 * 131 + 1 = 918, cut to 150. Another seed shifts each
  // byte by the same amount, so pictures made with seeds 1 and 2 differ throughout their pattern
  // bytes.
  QByteArray bytes(size, Qt::Uninitialized);
  for (qint64 i = 0; i < size; ++i) bytes[i] = char((i * 131 + i / 7 + seed) & 0xff);
  return bytes;
}

// Gives each test a temporary directory that serves as the services' data directory, the source of
// picked files and the place for saved ones. Alice's device A1 and Bob's device B1 share the chat
// d1. Files enter and leave through the same channel calls the app makes, with ScriptedDialogs
// standing in for the user's choice.
class AttachmentTest : public ChatTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // Set before the services are initialized, so that they start with this directory;
    // cacheFiles() later looks for the sealed cache files under it.
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
    services = await(DesktopServices::initialize());
    services->setFileDialogs(dialogs);
    services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat("d1", {"alice", "bob"});
  }

  QVariant files(const QString& method, const QVariantMap& args = {}) {
    return await(VekoPlatformChannel(PrivateAttachments::kChannel).invokeMethod(method, args), 60000);
  }

  // A file on disk picked through the channel, as the chat screen's attach action does.
  QJsonObject pick(const QByteArray& bytes, const QString& name = "report.bin") {
    const QString path = dir.path() + "/" + name;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // The answer must be queued before pickRead is called, because the dialog takes it from the
    // script. The returned object is what uploadFile() accepts as its source.
    dialogs->opens << platform::PickedFile{path, name, "application/octet-stream"};
    return QJsonObject::fromVariantMap(files("pickRead").toMap());
  }

  // A save target chosen through the channel; returns its handle.
  QString target(const QString& name) {
    // Queued first for the same reason as in pick(): pickWrite asks the dialog for a path. Whoever
    // gets the handle passes it to saveFile(), and after a failed save ends it with closeWrite.
    dialogs->saves << dir.path() + "/" + name;
    return files("pickWrite", {{"name", name}}).toMap().value("handle").toString();
  }

  // Lists regular files only, so a directory planted in place of a cache file is not counted. A
  // transfers directory that does not exist yet gives an empty list.
  QStringList cacheFiles() const { return QDir(dir.path() + "/data/transfers").entryList(QDir::Files); }
  static QByteArray read(const QString& path) {
    QFile file(path);
    // The marker text keeps a file that cannot be opened from passing for an empty one in a
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }
  // Counts over the server's whole request log, so tests take a count before a step and compare it
  // with the count after.
  int requestsTo(const QByteArray& method, const QString& prefix) const {
    int count = 0;
    for (const TestRequest& request : server.requests()) {
      if (request.method == method && request.path().startsWith(prefix)) ++count;
    }
    return count;
  }

  // A file sent from A1 to B1; returns the record B1 learned from the message.
  QJsonObject sendFile(const QByteArray& bytes) {
    // The record has to come from B1's own state after the sync: that is where the receiving
    // device keeps what it learned from the message, and saveFile() opens the object with it.
    const QJsonObject uploaded = await(devices["A1"].client->uploadFile("d1", pick(bytes), nullptr), 120000);
    const QJsonObject message{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"fileId", uploaded.value("id")}};
    await(devices["A1"].client->send("d1", message));
    await(devices["B1"].client->sync());
    QJsonObject record =
        devices["B1"].client->state().value("objects").toObject().value(uploaded.value("id").toString()).toObject();
    // Added to this copy only; the record in B1's state stays as the sync left it.
    record.insert("encryption", "tink-stream-v1");
    return record;
  }

  // Runs `before` ahead of every call of the file channel, then the desktop services' own handler: a test
  // acts at an exact point of a transfer, the way a slow disk or a click would land there.
  void hookChannel(std::function<void(const QString& method, const QVariantMap& args)> before) {
    auto& handlers = VekoPlatformChannel::handlers();
    // The real handler is remembered once, on the first call. A later hook therefore wraps the
    // real handler and not the previous hook, so hooks replace each other instead of stacking, and
    // passing an empty function ends the effect of an earlier one.
    if (!realChannel) realChannel = handlers.value(PrivateAttachments::kChannel);
    VekoPlatformChannel::Handler real = realChannel;
    handlers.insert(PrivateAttachments::kChannel,
                    [real, before](QString method, QVariant argument) -> QCoro::Task<QVariant> {
                      // Runs to its end before the real handler starts, so whatever it changes,
                      // such as the account or a file on disk, is already in place when the
                      // channel call does its work.
                      before(method, argument.toMap());
                      QVariant reply = co_await real(method, argument);
                      co_return reply;
                    });
  }
  void TearDown() override {
    // The handler table is reached through a static call and is not part of the fixture. A hook
    // left there would keep references to the locals of a finished test.
    if (realChannel) VekoPlatformChannel::handlers().insert(PrivateAttachments::kChannel, realChannel);
  }

  // Declared first and so destroyed last among these members: the directory is still there while
  // the services and dialogs are torn down.
  QTemporaryDir dir;
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<DesktopServices> services;
  VekoPlatformChannel::Handler realChannel;
};

TEST_F(AttachmentTest, LargeFileResumesAfterACutConnectionAndOpensOnThePeer) {
  const QByteArray bytes = pattern(50 * 1048576);
  auto& alice = devices["A1"];
  // The connection breaks at the eleventh chunk.
  qint64 cutAt = -1;
  ChatCrypto::Progress progress = [&](qint64 done, qint64) {
    // The first report of at least 10 MiB, 10485760 bytes, arms the fault, and the next PUT is
    // dropped. Once cutAt is set the condition stays false, so the resumed upload is not cut
    // again.
    if (cutAt < 0 && done >= 10 * 1048576) {
      cutAt = done;
      relay.inject(E2eeRelay::Fault::DropRequest, "PUT", "/e2ee/objects/*");
    }
  };
  expectRefusal([&] { await(alice.client->uploadFile("d1", pick(bytes, "big.bin"), progress), 120000); },
                kConnectionFailedText);
  ASSERT_EQ(relay.objectIds().size(), 1);
  const QString id = relay.objectIds().first();
  // Progress is counted in sealed bytes, so the last reported position must equal what the relay
  // stored. The resumed PUT is checked against this same number.
  EXPECT_EQ(relay.objectBytes(id).size(), cutAt);
  const auto marker = await(alice.client->draft("d1"));
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->value("uploadPending"), QJsonValue(true));
  EXPECT_EQ(marker->value("name"), QJsonValue("big.bin"));
  // The marker gives the plain size, 52428800 bytes, not the size of the sealed object.
  EXPECT_EQ(marker->value("size"), QJsonValue(double(bytes.size())));

  // The same installation starts again and resumes from what the server holds.
  restart("A1");
  const int putsBefore = requestsTo("PUT", "/e2ee/objects/");
  const QJsonObject draft = await(alice.client->resumeUpload("d1"), 120000);
  EXPECT_EQ(relay.objectIds(), QStringList{id}) << "announced again under the same clientId";
  EXPECT_TRUE(relay.objectComplete(id));
  QString resumedPut;
  int puts = 0;
  for (const TestRequest& request : server.requests()) {
    // The post-increment numbers the PUTs from zero, so the one whose number equals putsBefore is
    // the first sent after the restart. With 10 earlier PUTs that is number 10, the eleventh in
    // the log.
    if (request.method == "PUT" && puts++ == putsBefore) resumedPut = request.query();
  }
  EXPECT_EQ(resumedPut, QString("offset=%1").arg(cutAt));
  EXPECT_TRUE(alice.client->state().value("pendingUploads").toObject().isEmpty());
  EXPECT_TRUE(cacheFiles().isEmpty()) << cacheFiles().join(",").toStdString();
  EXPECT_EQ(await(alice.client->draft("d1")), std::nullopt);

  const QJsonObject file = draft.value("file").toObject();
  ASSERT_EQ(file.value("id"), QJsonValue(id));
  EXPECT_EQ(file.value("encryption"), QJsonValue("tink-stream-v1"));
  // isNull() is false for a missing key, which reads as undefined, so the draft must carry an
  // explicit null handle. The upload resumed from the sealed cache file, without the picked file
  // being opened again.
  EXPECT_TRUE(file.value("handle").isNull());
  // The message goes out under the clientId the draft brought along, not a new one.
  await(alice.client->send("d1", QJsonObject{{"clientId", draft.value("clientId")}, {"body", ""}, {"fileId", id}}));
  await(devices["B1"].client->sync());
  QJsonObject learned = devices["B1"].client->state().value("objects").toObject().value(id).toObject();
  ASSERT_FALSE(learned.isEmpty());
  learned.insert("encryption", "tink-stream-v1");
  const QString handle = target("big-copy.bin");
  await(devices["B1"].client->saveFile(learned, handle, nullptr), 120000);
  EXPECT_TRUE(read(dir.path() + "/big-copy.bin") == bytes);
  EXPECT_TRUE(cacheFiles().isEmpty());
  expectNoRefusals();
}

TEST_F(AttachmentTest, ImagesTravelSealedAndOpenInMemory) {
  QByteArray png = pattern(300000);
  // The first two bytes are set as in a PNG signature; the record Bob learns is later expected to
  // say photo.png and image/png.
  png[0] = char(0x89);
  png[1] = 'P';
  const QString imageId = await(devices["A1"].client->uploadImage("d1", png), 60000);
  ASSERT_TRUE(imageId.startsWith("e2ee:"));
  // Drops the five characters of "e2ee:". The message names the picture with the prefix, while the
  // relay and the objects map use the bare id.
  const QString id = imageId.mid(5);
  // Looks for 64 plain bytes from inside the picture; finding that run in the stored object would
  // mean the content went up unsealed.
  EXPECT_FALSE(relay.objectBytes(id).contains(png.mid(1000, 64))) << "the server holds only sealed bytes";
  await(devices["A1"].client->send("d1",
                                   QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"imageId", imageId}}));
  await(devices["B1"].client->sync());
  const QJsonObject learned = devices["B1"].client->state().value("objects").toObject().value(id).toObject();
  EXPECT_EQ(learned.value("name"), QJsonValue("photo.png"));
  EXPECT_EQ(learned.value("mime"), QJsonValue("image/png"));
  EXPECT_TRUE(await(devices["B1"].client->image(imageId, "d1"), 60000) == png);
  EXPECT_TRUE(cacheFiles().isEmpty());
  // Carol is no member: her device has no record and asks nothing of the server.
  const int before = requestsTo("GET", "/e2ee/objects/");
  addDevice("C1", "carol");
  expectRefusal([&] { await(devices["C1"].client->image(imageId, "d1")); }, QString("此设备尚未恢复图片解密信息"));
  // An unchanged count shows that the refusal was decided on the device, before any object was
  // requested.
  EXPECT_EQ(requestsTo("GET", "/e2ee/objects/"), before);
}

// Carol names the object of Alice's picture in a message of her own, with the keys of a picture of her
// own: every device keeps Alice's record, so her picture still opens (and so its backups), and Carol's
// message shows no picture, since the record it carried is not the one that opens that object.
TEST_F(AttachmentTest, AMembersRecordNeverReplacesAnotherMembersPicture) {
  addDevice("C1", "carol");
  relay.addChat("g1", {"alice", "bob", "carol"});
  const auto picture = [](int seed) {
    QByteArray png = pattern(200000, seed);
    png[0] = char(0x89);
    png[1] = 'P';
    return png;
  };
  const QByteArray alicePng = picture(1);
  const QString imageId = await(devices["A1"].client->uploadImage("g1", alicePng), 60000);
  const QString id = imageId.mid(5);
  const QJsonObject honest =
      await(devices["A1"].client->send(
                "g1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"imageId", imageId}}))
          .value("message")
          .toObject();
  auto& carol = devices["C1"];
  await(carol.client->sync());
  await(devices["B1"].client->sync());
  // Both devices' records of Alice's picture, taken before the forged message exists. They are
  // compared field by field at the end, so even a partial overwrite by Carol's record would show.
  QMap<QString, QJsonObject> held;
  for (const char* name : {"A1", "B1"}) {
    held.insert(name, devices[name].client->state().value("objects").toObject().value(id).toObject());
    ASSERT_FALSE(held.value(name).isEmpty()) << name;
  }
  const QString carolImage = await(carol.client->uploadImage("g1", picture(2)), 60000);
  await(carol.client->edit([&](QJsonObject& state) {
    // QJsonObject values are copies, so the changed map has to be inserted back into state, or the
    // edit would have no effect. The copied record keeps the keys of Carol's picture while both
    // its id and its place in the map are Alice's.
    QJsonObject objects = state.value("objects").toObject();
    QJsonObject forged = objects.value(carolImage.mid(5)).toObject();
    forged.insert("id", id);
    objects.insert(id, forged);
    state.insert("objects", objects);
  }));
  const QJsonObject forged =
      await(
          carol.client->send("g1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"imageId", imageId}}))
          .value("message")
          .toObject();

  for (const char* name : {"B1", "A1"}) {
    SCOPED_TRACE(name);
    auto& device = devices[name];
    QJsonArray rows;
    for (QJsonObject row : {honest, forged}) {
      // What the sending device added to its own result is stripped from these copies, so each
      // device has to work out the picture from the sealed message itself. The honest row goes
      // first and must be row 0 of the reply.
      for (const char* key : {"imageId", "image", "decrypted"}) row.remove(key);
      rows.append(row);
    }
    const QJsonArray shown =
        await(device.client->readable(QJsonObject{{"messages", rows}})).value("messages").toArray();
    EXPECT_EQ(shown.at(0).toObject().value("imageId"), QJsonValue(imageId));
    // QJsonValue() is an explicit null; a missing key would read as undefined and not compare
    // equal.
    EXPECT_EQ(shown.at(1).toObject().value("imageId"), QJsonValue()) << "the forged message opens nothing";
    EXPECT_EQ(device.client->state().value("objects").toObject().value(id).toObject(), held.value(name));
    // Opening the picture again after the forged row was read proves that the record still in use
    // holds Alice's keys: with Carol's, the object could not give back alicePng.
    EXPECT_TRUE(await(device.client->image(imageId, "g1"), 60000) == alicePng);
  }
  EXPECT_TRUE(cacheFiles().isEmpty());
}

// A message may name only a picture of its own chat, by the record it carries: the id of another chat's
// object shows nothing, however the content dresses it, and that object does not open for this chat.
TEST_F(AttachmentTest, AMessageShowsOnlyAPictureOfItsOwnChat) {
  relay.addChat("d9", {"alice", "bob"});
  QByteArray png = pattern(150000);
  png[0] = char(0x89);
  png[1] = 'P';
  auto& alice = devices["A1"];
  auto& bob = devices["B1"];
  const QString other = await(alice.client->uploadImage("d9", png), 60000);
  await(alice.client->send("d9", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"imageId", other}}));
  const QString own = await(alice.client->uploadImage("d1", png), 60000);
  const QJsonObject objects = alice.client->state().value("objects").toObject();
  const QJsonObject otherRecord = objects.value(other.mid(5)).toObject();
  const QJsonObject ownRecord = objects.value(own.mid(5)).toObject();
  // A separate backend under Alice's token posts the forged envelope directly, so the content
  // reaches Bob as the case wrote it and not as Alice's client would compose it in send().
  auto backend = std::make_shared<RemoteBackend>(server.url(), alice.token, &clock);

  struct Case {
    const char* name;
    QJsonObject content;
    QJsonValue shown;
  };
  // The first three name the object of d9: without a record, with its true record, and with the
  // record of d1's picture. Only in the last do the id and the record agree and both belong to d1,
  // the chat the message is posted in.
  const QList<Case> cases{
      {"another chat's id alone", {{"body", "a"}, {"imageId", other}}, QJsonValue()},
      {"another chat's id with its record", {{"body", "b"}, {"imageId", other}, {"image", otherRecord}}, QJsonValue()},
      {"an id other than its record's", {{"body", "c"}, {"imageId", other}, {"image", ownRecord}}, QJsonValue()},
      {"its own chat's record", {{"body", "d"}, {"imageId", own}, {"image", ownRecord}}, QJsonValue(own)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QJsonObject envelope = await(alice.client->forgeMessage("d1", c.content));
    const QJsonObject row =
        await(backend->call("/e2ee/chats/d1/messages", "POST", envelope)).value("message").toObject();
    const QJsonObject shown = await(bob.client->readable(QJsonObject{{"message", row}})).value("message").toObject();
    // The body must still arrive, so a refused picture costs only the picture and not the message.
    EXPECT_EQ(shown.value("body"), c.content.value("body"));
    EXPECT_EQ(shown.value("imageId"), c.shown);
  }
  expectRefusal([&] { await(bob.client->image(other, "d1")); }, QString("此设备尚未恢复图片解密信息"));
  // The same id that was just refused for d1 opens for d9. Bob does hold the record, so it is the
  // chat passed to image() that decides.
  EXPECT_TRUE(await(bob.client->image(other, "d9"), 60000) == png);
  EXPECT_TRUE(await(bob.client->image(own, "d1"), 60000) == png);
  expectNoRefusals();
}

TEST_F(AttachmentTest, DamagedObjectsAreCaughtAndTheTargetDiscarded) {
  struct Case {
    const char* name;
    std::function<QByteArray(QByteArray)> damage;
    QString text;
  };
  // Two kinds of damage with two different texts. Flipping the lowest bit of the middle byte keeps
  // the length, so only verification can notice it; cutting off the last 10 bytes leaves an object
  // shorter than its record says, which is reported as incomplete.
  const QList<Case> cases{
      {"flipped byte",
       [](QByteArray b) {
         b[b.size() / 2] = char(b[b.size() / 2] ^ 1);
         return b;
       },
       QString("文件或恢复凭据验证未通过，原数据已保留")},
      {"truncated", [](QByteArray b) { return b.left(b.size() - 10); }, PrivateAttachments::kIncompleteText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 17 bytes past 3 MiB, so the content does not end on a whole MiB. The seed comes from the
    // case name, which gives each case its own bytes.
    const QJsonObject record = sendFile(pattern(3 * 1048576 + 17, int(qHash(QString(c.name)))));
    const QString id = record.value("id").toString();
    relay.setObjectBytes(id, c.damage(relay.objectBytes(id)));
    const QString name = QString("saved-%1.bin").arg(c.name);
    const QString handle = target(name);
    try {
      await(devices["B1"].client->saveFile(record, handle, nullptr), 60000);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // An ApiException carries the user's text in message(); for another exception type the text
      // is taken from what(). Either way it must be the exact text of the case.
      const auto* api = dynamic_cast<const ApiException*>(&e);
      EXPECT_EQ(api ? api->message() : QString::fromUtf8(e.what()), c.text);
    }
    // A failed save leaves its handle open, and the caller has to end it. With discard set,
    // neither the target nor a part file may remain, so damaged content never shows up under the
    // chosen name.
    files("closeWrite", {{"handle", handle}, {"discard", true}});
    EXPECT_FALSE(QFile::exists(dir.path() + "/" + name));
    EXPECT_TRUE(QDir(dir.path()).entryList({"*.veko-part-*"}).isEmpty());
    EXPECT_TRUE(cacheFiles().isEmpty()) << cacheFiles().join(",").toStdString();
  }
}

TEST_F(AttachmentTest, ServerRepliesOutsideTheProtocolStopTheTransfer) {
  const QJsonObject record = sendFile(pattern(2 * 1048576));
  struct Case {
    const char* name;
    QByteArray method;
    std::function<TestResponse(const TestRequest&)> answer;
    QString text;
  };
  // The method picks the stage that gets the false reply: GET the download of a chunk, POST the
  // announcement of an upload, PUT the sending of a chunk. The oversized reply is valid JSON of
  // 1048584 bytes, 8 more than 1 MiB, so its size alone must stop it.
  const QList<Case> cases{
      {"redirect", "GET",
       [](const TestRequest&) {
         TestResponse r = TestResponse::raw(302, "");
         r.headers.append({QByteArray("Location"), QByteArray("https://127.0.0.1:1/elsewhere")});
         return r;
       },
       PrivateAttachments::kRedirectText},
      {"ranged 200", "GET",
       [](const TestRequest&) { return TestResponse::raw(200, pattern(1048576), "application/octet-stream"); },
       PrivateAttachments::kNoChunkText},
      {"oversized json", "POST",
       [](const TestRequest&) { return TestResponse::raw(200, "{\"x\":\"" + QByteArray(1048576, 'a') + "\"}"); },
       PrivateAttachments::kOversizedReplyText},
      {"wrong offset", "PUT",
       [](const TestRequest&) {
         return TestResponse::json({{"offset", 5}});
       },
       PrivateAttachments::kUploadPositionText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Returning nullopt leaves the request to the relay. In the "wrong offset" case the
    // announcement, a POST, thus succeeds normally, and the upload gets as far as its first PUT
    // before it meets the false offset 5.
    relay.intercept = [&](const TestRequest& request) -> std::optional<TestResponse> {
      if (request.method != c.method) return std::nullopt;
      // Other POSTs, such as sending a message, pass through; only the announcement, whose path
      // ends in /objects, is answered here.
      if (c.method == "POST" && !request.path().endsWith("/objects")) return std::nullopt;
      if (!request.path().startsWith("/e2ee/objects/") && !request.path().endsWith("/objects")) return std::nullopt;
      return c.answer(request);
    };
    try {
      if (c.method == "GET") {
        const QString handle = target("x.bin");
        await(devices["B1"].client->saveFile(record, handle, nullptr), 60000);
      } else {
        await(devices["A1"].client->uploadFile("d1", pick(pattern(1500000)), nullptr), 60000);
      }
      ADD_FAILURE() << "accepted";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), c.text);
    }
    // The interceptor refers to this round's case, so it must be gone before the loop moves on.
    relay.intercept = nullptr;
  }
  EXPECT_FALSE(QFile::exists(dir.path() + "/elsewhere"));
}

TEST_F(AttachmentTest, PeerRecordsCannotSteerPathsOrSizes) {
  const QString image = "e2ee:../x";
  const QJsonObject record = sendFile(pattern(4000));
  // Writes a record straight into B1's state, as if a peer's message had delivered it. The fields,
  // id included, are then whatever the test chooses.
  const auto plant = [&](const QString& id, QJsonObject object) {
    await(devices["B1"].client->edit([id, object](QJsonObject& state) {
      QJsonObject objects = state.value("objects").toObject();
      objects.insert(id, object);
      state.insert("objects", objects);
    }));
  };
  QJsonObject planted = record;
  planted.insert("id", "../x");
  plant("../x", planted);
  // The result does not matter here, only the request it causes. The slash in "../x" must go out
  // as %2F, so that the id stays a single path segment and cannot climb out of /e2ee/objects/.
  try {
    await(devices["B1"].client->image(image, "d1"), 60000);
  } catch (const std::exception&) {
  }
  const auto fetched = server.last("GET", "/e2ee/objects/..%2Fx/content");
  EXPECT_TRUE(fetched) << "the id stayed one segment";

  // ".." has no character that percent-encoding would change, so it would stand in the path as a
  // step upwards. It has to be refused as an id instead.
  planted.insert("id", "..");
  plant("..", planted);
  expectRefusal([&] { await(devices["B1"].client->image("e2ee:..", "d1")); }, PrivateAttachments::kObjectIdText);

  // An image the helper could never hand back is refused before anything is fetched.
  const int before = requestsTo("GET", "/e2ee/objects/");
  // The first pair is large in both sizes. The other two claim only 2000 sealed bytes, so the
  // plain size alone must refuse them; 18874321 is one more than the largest size accepted below.
  for (const auto& [size, cipherSize] :
       QList<std::pair<double, double>>{{1073741824, 1075838976}, {19000000, 2000}, {18874321, 2000}}) {
    QJsonObject huge = record;
    huge.insert("id", "huge");
    huge.insert("size", size);
    huge.insert("cipherSize", cipherSize);
    plant("huge", huge);
    expectRefusal([&] { await(devices["B1"].client->image("e2ee:huge", "d1")); }, PrivateAttachments::kSizeText);
  }
  EXPECT_EQ(requestsTo("GET", "/e2ee/objects/"), before);
  // The largest image the helper still answers is fetched (the relay knows no such object).
  QJsonObject largest = record;
  largest.insert("id", "largest");
  largest.insert("size", 18874320.0);
  largest.insert("cipherSize", 2000.0);
  plant("largest", largest);
  // Getting the transfer text instead of the size text, with exactly one request in the log, shows
  // that the limit includes 18874320 itself.
  expectRefusal([&] { await(devices["B1"].client->image("e2ee:largest", "d1")); },
                PrivateAttachments::kTransferFailedText);
  EXPECT_EQ(requestsTo("GET", "/e2ee/objects/largest/content"), 1);
  EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(AttachmentTest, ADeadPendingUploadGivesWayToTheFailedDraft) {
  struct Case {
    const char* name;
    int announceStatus;  // 0: the cache file is gone instead
    bool dropped;
  };
  // A missing cache file and the answers 410 and 422 are final, so the pending upload is dropped.
  // A 500 may pass, so the upload and its cache file stay for another try.
  const QList<Case> cases{
      {"cache gone", 0, true}, {"announce 410", 410, true}, {"announce 422", 422, true}, {"announce 500", 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& alice = devices["A1"];
    // An upload that broke off after the seal, and an earlier message the server refused.
    relay.inject(E2eeRelay::Fault::DropRequest, "POST", "/e2ee/chats/d1/objects");
    expectRefusal([&] { await(alice.client->uploadFile("d1", pick(pattern(5000)), nullptr), 60000); },
                  kConnectionFailedText);
    await(alice.client->edit([](QJsonObject& state) {
      state.insert("failedDrafts", QJsonObject{{"f1", QJsonObject{{"chatId", "d1"}, {"body", "unsent"}}}});
    }));
    // While an upload is pending it comes before the failed draft of the same chat, so "unsent" is
    // hidden here. It can show only after the upload has been dropped.
    ASSERT_EQ(await(alice.client->draft("d1"))->value("uploadPending"), QJsonValue(true));
    if (c.announceStatus == 0) {
      for (const QString& file : cacheFiles()) QFile::remove(dir.path() + "/data/transfers/" + file);
    } else {
      relay.intercept = [&](const TestRequest& request) -> std::optional<TestResponse> {
        if (request.method != "POST" || !request.path().endsWith("/objects")) return std::nullopt;
        return TestResponse::json({{"error", "gone"}}, c.announceStatus);
      };
    }
    // The resume fails in all four cases; what differs is the state it leaves behind, which
    // draft() shows below.
    EXPECT_THROW(await(alice.client->resumeUpload("d1"), 60000), ApiException);
    relay.intercept = nullptr;
    const auto draft = await(alice.client->draft("d1"));
    ASSERT_TRUE(draft);
    if (c.dropped) {
      EXPECT_EQ(draft->value("body"), QJsonValue("unsent"));
      EXPECT_TRUE(cacheFiles().isEmpty());
    } else {
      EXPECT_EQ(draft->value("uploadPending"), QJsonValue(true)) << "kept for a later try";
      // With the interceptor gone the kept upload completes, which proves it was usable and clears
      // it away. All cases share one device, so each must end with no pending upload and no failed
      // draft.
      await(alice.client->resumeUpload("d1"), 60000);
    }
    await(alice.client->edit([](QJsonObject& state) { state.insert("failedDrafts", QJsonObject()); }));
  }
}

// Uploads left pending in one chat are offered and resumed oldest first, one per resume, across a
// restart, whatever order their random client ids sort in.
TEST_F(AttachmentTest, PendingUploadsOfAChatResumeOldestFirst) {
  auto& alice = devices["A1"];
  const QStringList names{"one.bin", "two.bin", "three.bin", "four.bin"};
  for (const QString& name : names) {
    // Armed again for each upload, because a fault is used up by the request it drops. Each upload
    // breaks off at its announcement, after sealing, and stays pending.
    relay.inject(E2eeRelay::Fault::DropRequest, "POST", "/e2ee/chats/d1/objects");
    expectRefusal([&] { await(alice.client->uploadFile("d1", pick(pattern(3000), name), nullptr), 60000); },
                  kConnectionFailedText);
  }
  // After the restart the order can come only from what the device saved. It is not the
  // alphabetical order either, which would be four, one, three, two.
  restart("A1");
  QStringList offered, resumed;
  for (qsizetype i = 0; i < names.size(); ++i) {
    // The marker is read before each resume, so the two lists show at every step that the upload
    // offered is also the one resumed.
    const auto marker = await(alice.client->draft("d1"));
    ASSERT_TRUE(marker);
    offered << marker->value("name").toString();
    resumed << await(alice.client->resumeUpload("d1"), 60000).value("file").toObject().value("name").toString();
  }
  EXPECT_EQ(offered, names);
  EXPECT_EQ(resumed, names);
  EXPECT_EQ(await(alice.client->draft("d1")), std::nullopt);
  EXPECT_TRUE(cacheFiles().isEmpty());
}

TEST_F(AttachmentTest, DraftsOfMessagesStillBeingSentAreMarked) {
  auto& alice = devices["A1"];
  const QJsonObject content{{"chatId", "d1"}, {"body", "later"}, {"file", QJsonObject{{"id", "o9"}}}};
  // A message still being sent keeps its draft under "content", while failedDrafts holds the same
  // object directly. draft() has to return it from either place, and only the first marks it
  // stillPending.
  await(alice.client->edit([content](QJsonObject& state) {
    state.insert("pending", QJsonObject{{"c1", QJsonObject{{"content", content}}}});
  }));
  // Sync still posts it: the screen must not discard its file as left over.
  auto draft = await(alice.client->draft("d1"));
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->value("body"), QJsonValue("later"));
  EXPECT_EQ(draft->value("stillPending"), QJsonValue(true));
  await(alice.client->edit([content](QJsonObject& state) {
    state.insert("pending", QJsonObject());
    state.insert("failedDrafts", QJsonObject{{"c1", content}});
  }));
  draft = await(alice.client->draft("d1"));
  ASSERT_TRUE(draft);
  EXPECT_FALSE(draft->contains("stillPending"));
  // Drafts are found by chatId: a chat without one gets nothing, though d1 still has a failed
  // draft.
  EXPECT_EQ(await(alice.client->draft("other")), std::nullopt);
}

// The account changes while a transfer sits between two chunks (the read of the next chunk, the append of
// the last one): the transfer stops there and nothing more goes out, under either token.
TEST_F(AttachmentTest, AnAccountSwitchBetweenChunksStopsTheTransfer) {
  // 3146228 bytes, several chunks' worth, so that there is a second chunk call at which the
  // account can change.
  const QByteArray bytes = pattern(3 * 1048576 + 500);
  const QJsonObject record = sendFile(bytes);
  struct Case {
    const char* name;
    const char* device;
    const char* pauseAt;  // the channel call during which the account changes
    const char* otherUser;
  };
  const QList<Case> cases{{"upload", "A1", "readCipher", "bob"}, {"download", "B1", "appendCipher", "alice"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& device = devices[c.device];
    const QString ownToken = device.token;
    int calls = 0;
    qsizetype switchedAt = -1;
    hookChannel([&](const QString& method, const QVariantMap&) {
      // The method is compared first, so only calls of pauseAt are counted. The switch happens at
      // the second one, when one chunk has gone through, and not again, since later calls count 3
      // and up.
      if (method != c.pauseAt || ++calls != 2) return;
      device.client->backend().setToken(tokens.value(c.otherUser));
      // The length of the request log at the switch; entries from this index on were recorded
      // after it.
      switchedAt = server.requests().size();
    });
    const int putsBefore = requestsTo("PUT", "/e2ee/objects/");
    QString handle;
    try {
      if (QString(c.name) == "upload") {
        await(device.client->uploadFile("d1", pick(bytes, "switch.bin"), nullptr), 60000);
      } else {
        handle = target("switch-copy.bin");
        await(device.client->saveFile(record, handle, nullptr), 60000);
      }
      ADD_FAILURE() << "the transfer went on under another account";
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), PrivateAttachments::kAccountChangedText);
    }
    // A value still at -1 would mean the hook never ran, and the loop below would then start at an
    // invalid index.
    ASSERT_GE(switchedAt, 0);
    for (qsizetype i = switchedAt; i < server.requests().size(); ++i) {
      EXPECT_FALSE(server.requests().at(i).path().contains("/objects"))
          << "sent after the switch: " << server.requests().at(i).target.toStdString();
    }
    // The owner's token goes back and the hook is replaced before anything else runs:
    // resumeUpload() makes the same channel calls, and the old hook refers to this round's locals.
    device.client->backend().setToken(ownToken);
    hookChannel([](const QString&, const QVariantMap&) {});
    if (QString(c.name) == "upload") {
      // One chunk went out before the switch; the kept upload goes on from there under its own account.
      EXPECT_EQ(requestsTo("PUT", "/e2ee/objects/"), putsBefore + 1);
      const QJsonObject resumed = await(device.client->resumeUpload("d1"), 60000);
      const QString id = resumed.value("file").toObject().value("id").toString();
      EXPECT_TRUE(relay.objectComplete(id));
      // Equal sizes show that the resumed part joined the first chunk with no gap and no repeated
      // bytes.
      EXPECT_EQ(relay.objectBytes(id).size(), resumed.value("file").toObject().value("cipherSize").toInteger());
    } else {
      files("closeWrite", {{"handle", handle}, {"discard", true}});
      EXPECT_FALSE(QFile::exists(dir.path() + "/switch-copy.bin"));
    }
    EXPECT_TRUE(cacheFiles().isEmpty()) << cacheFiles().join(",").toStdString();
  }
  expectNoRefusals();
}

// The account changes while a kept upload is being resumed, either while its cache file is checked or on
// a later turn of the event loop (while the announcement is signed): it must not go out under the other
// account's token, whose refusal would read as an object that can never exist and drop the upload with its
// cache file.
TEST_F(AttachmentTest, AnAccountSwitchDuringTheAnnouncementKeepsThePendingUpload) {
  auto& alice = devices["A1"];
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "switch on the next turn" : "switch while the cache file is checked");
    relay.inject(E2eeRelay::Fault::DropRequest, "POST", "/e2ee/chats/d1/objects");
    expectRefusal([&] { await(alice.client->uploadFile("d1", pick(pattern(5000)), nullptr), 60000); },
                  kConnectionFailedText);
    ASSERT_EQ(alice.client->state().value("pendingUploads").toObject().size(), 1);
    qsizetype switchedAt = -1;
    // Shared by both variants. Besides changing the token it notes the log position, which also
    // serves as proof that the switch took place.
    auto switchAccount = [&] {
      alice.client->backend().setToken(tokens.value("bob"));
      switchedAt = server.requests().size();
    };
    bool hooked = false;
    hookChannel([&](const QString& method, const QVariantMap&) {
      // Acts once per round, on the first retainCipher, the call during which the kept cache file
      // is checked.
      if (method != "retainCipher" || hooked) return;
      hooked = true;
      if (deferred) {
        // A zero timer fires only when control is back in the event loop. retainCipher thus begins
        // under Alice's account, and the switch lands in a later step of the resume.
        QTimer::singleShot(0, switchAccount);
      } else {
        switchAccount();
      }
    });
    const qsizetype resumedAt = server.requests().size();
    expectRefusal([&] { await(alice.client->resumeUpload("d1"), 60000); }, PrivateAttachments::kAccountChangedText);
    ASSERT_GE(switchedAt, 0);
    // By the token each request carried: a request sent just before a deferred switch may be recorded after it.
    for (qsizetype i = resumedAt; i < server.requests().size(); ++i) {
      const TestRequest& request = server.requests().at(i);
      if (!request.path().contains("/objects")) continue;
      EXPECT_FALSE(request.header("authorization").contains(tokens.value("bob").toUtf8()))
          << "sent under the other account: " << request.target.toStdString();
    }
    // Both halves must survive: the entry in the state says what to resume, and the cache file
    // holds the sealed bytes. Without either one the resume under Alice's token below could not
    // finish.
    EXPECT_EQ(alice.client->state().value("pendingUploads").toObject().size(), 1);
    EXPECT_EQ(cacheFiles().size(), 1);

    alice.client->backend().setToken(alice.token);
    hookChannel([](const QString&, const QVariantMap&) {});
    const QJsonObject resumed = await(alice.client->resumeUpload("d1"), 60000);
    EXPECT_TRUE(relay.objectComplete(resumed.value("file").toObject().value("id").toString()));
    EXPECT_TRUE(cacheFiles().isEmpty());
  }
  expectNoRefusals();
}

// The object is complete and recorded when its cache file refuses to go: the upload has succeeded, and
// saying otherwise would make the user send the file a second time.
TEST_F(AttachmentTest, AnUploadWhoseCacheFileCannotBeDeletedStillSucceeds) {
  QString stuck;
  hookChannel([&](const QString& method, const QVariantMap& args) {
    // Only the first closeCipher is sabotaged. Its handle names the cache file, since the file is
    // called after the handle with .enc added.
    if (method != "closeCipher" || !stuck.isEmpty()) return;
    // A directory where the cache file was: the real handler finds it there and cannot remove it.
    stuck = dir.path() + "/data/transfers/" + args.value("handle").toString() + ".enc";
    QFile::remove(stuck);
    // The child directory matters: an empty directory might still be removed, but one with
    // something in it withstands both a file delete and a plain rmdir.
    QDir().mkpath(stuck + "/held");
  });
  auto& alice = devices["A1"];
  const QJsonObject uploaded = await(alice.client->uploadFile("d1", pick(pattern(1048576 + 3)), nullptr), 60000);
  // Confirms that the obstacle was still there after the real handler ran, so the success checked
  // below was reached despite the failed delete.
  ASSERT_TRUE(QFileInfo(stuck).isDir()) << "the cache file was not deleted";
  const QString id = uploaded.value("id").toString();
  EXPECT_TRUE(relay.objectComplete(id));
  EXPECT_TRUE(alice.client->state().value("pendingUploads").toObject().isEmpty());
  EXPECT_TRUE(alice.client->state().value("objects").toObject().contains(id));
  EXPECT_EQ(await(alice.client->draft("d1")), std::nullopt) << "no upload left pending";
  // Takes the planted directory away again, child included.
  QDir(stuck).removeRecursively();
}

TEST_F(AttachmentTest, OpeningAndSavingStandWhenTheirCacheFileCannotBeDeleted) {
  QByteArray png = pattern(200000);
  png[0] = char(0x89);
  const QString imageId = await(devices["A1"].client->uploadImage("d1", png), 60000);
  const QJsonObject file = await(devices["A1"].client->uploadFile("d1", pick(pattern(70000)), nullptr), 60000);
  await(devices["A1"].client->send("d1",
                                   QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"imageId", imageId}}));
  await(devices["A1"].client->send(
      "d1", QJsonObject{{"clientId", ChatCrypto::newId()}, {"body", ""}, {"fileId", file.value("id")}}));
  await(devices["B1"].client->sync());
  QStringList stuck;
  // Installed after both uploads, so their own closeCipher calls are untouched and only B1's
  // opening and saving are affected. Unlike the hook in the upload test it acts on each
  // closeCipher.
  hookChannel([&](const QString& method, const QVariantMap& args) {
    if (method != "closeCipher") return;
    const QString path = dir.path() + "/data/transfers/" + args.value("handle").toString() + ".enc";
    QFile::remove(path);
    QDir().mkpath(path + "/held");
    stuck << path;
  });
  EXPECT_TRUE(await(devices["B1"].client->image(imageId, "d1"), 60000) == png);
  QJsonObject learned =
      devices["B1"].client->state().value("objects").toObject().value(file.value("id").toString()).toObject();
  ASSERT_FALSE(learned.isEmpty());
  learned.insert("encryption", "tink-stream-v1");
  await(devices["B1"].client->saveFile(learned, target("kept.bin"), nullptr), 60000);
  EXPECT_TRUE(read(dir.path() + "/kept.bin") == pattern(70000)) << "a finished save keeps its file";
  // One entry for the image and one for the file: each of the two operations really did meet a
  // cache file that would not go.
  EXPECT_EQ(stuck.size(), 2);
  for (const QString& path : stuck) QDir(path).removeRecursively();
}

}  // namespace
}  // namespace veko::test
