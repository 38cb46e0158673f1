// The update check against the loopback server, with a publisher key made for the test and the real
// engine library checking the signatures.
#include "app/core/services/app_updates.h"
#include "app/core/backend/api.h"
#include "app/core/crypto/mls_engine.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_server.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <QJsonDocument>
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

// A P-256 key of the test's own, standing in for the publisher's.
class Publisher {
 public:
  // Each object generates its own random key, so a signature from one Publisher does not verify
  // under another's public key. The object owns the key and frees it in the destructor.
  Publisher() { _key = EVP_EC_gen("P-256"); }
  ~Publisher() { EVP_PKEY_free(_key); }
  // The SEC1 point, Base64, as the update key asset holds it.
  QString publicKey() const {
    // An uncompressed P-256 point is one prefix byte plus two 32-byte coordinates, 65 bytes in
    // all, which Base64 turns into 88 characters.
    unsigned char point[65];
    size_t length = 0;
    EVP_PKEY_get_octet_string_param(_key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(point), int(length)).toBase64());
  }
  // DER ECDSA-SHA256 over `message`, Base64.
  QString sign(const QByteArray& message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, _key);
    // The first EVP_DigestSign call has no buffer and only reports the largest size a signature
    // can take; the second one signs and sets `length` to the bytes really written.
    size_t length = 0;
    EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(message.constData()), message.size());
    QByteArray signature(int(length), '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                   reinterpret_cast<const unsigned char*>(message.constData()), message.size());
    EVP_MD_CTX_free(ctx);
    // A DER signature varies in length from one signing to the next, so the buffer is cut to fit;
    // otherwise zero bytes would trail the signature inside the Base64.
    signature.resize(int(length));
    return QString::fromLatin1(signature.toBase64());
  }

 private:
  EVP_PKEY* _key = nullptr;
};

// Runs AppUpdates with hooks that read this fixture's members at the moment of each call, so a
// test changes the host, the key or the platform by assigning to `installed`, `key` or `desktop`
// between checks. `engineCalls` and `notified` show how far a check got.
class AppUpdatesTest : public ::testing::Test {
 protected:
  AppUpdatesTest() {
    AppUpdates::Hooks hooks;
    hooks.desktopServicesActive = [this] { return desktop; };
    hooks.appInfo = [this]() -> QCoro::Task<QVariant> {
      QVariant reply = installed;  // co_return would move the member out
      co_return reply;
    };
    hooks.updateKey = [this] { return key; };
    // The count goes up before the engine runs, so a refused signature counts too. The engine is a
    // local of the coroutine and therefore stays alive until the awaited task ends.
    hooks.engine = [this](QJsonObject request) -> QCoro::Task<QJsonObject> {
      ++engineCalls;
      const NativeMlsEngine engine(veko::test::qBinDir());
      auto running = engine.execute(std::move(request));
      co_return co_await running;
    };
    hooks.clock = &clock;
    updates = std::make_unique<AppUpdates>(std::move(hooks));
    QObject::connect(updates.get(), &AppUpdates::changed, [this] { ++notified; });
    backend = std::make_shared<RemoteBackend>(server.url(), QString("tok"), &clock);
  }

  // An offer that passes every rule: version code 200 is above the installed 100, and its dates
  // are taken from the manual clock at the time of the call. Tests spoil one field of it at a
  // time.
  QJsonObject manifest() const {
    const QDateTime now = clock.now();
    return {{"protocol", "veko-update-v1"},
            {"applicationId", AppUpdates::kApplicationId},
            {"versionName", "2.0.0"},
            {"versionCode", 200},
            {"size", 1024},
            {"sha256", QString(64, 'a')},
            {"signingCertificateSha256", QString(64, 'b')},
            {"assetId", "veko-2.0.0.apk"},
            {"notes", "fixes"},
            {"issuedAt", now.addSecs(-60).toString(Qt::ISODateWithMs)},
            {"expiresAt", now.addDays(30).toString(Qt::ISODateWithMs)}};
  }
  // Offers `m`, signed by the publisher unless told otherwise.
  void offer(const QJsonObject& m, const Publisher* signer = nullptr) {
    // The signature covers these exact JSON bytes, not their Base64 form, so the same array is
    // both encoded and signed.
    const QByteArray json = QJsonDocument(m).toJson(QJsonDocument::Compact);
    const QString payload = QString::fromLatin1(json.toBase64());
    server.route(
        "GET", "/app/updates",
        TestResponse::json(
            {{"available", true}, {"payload", payload}, {"signature", (signer ? signer : &publisher)->sign(json)}}));
  }
  void check() { await(updates->check(backend)); }

  TestServer server;
  // Time moves only when a test advances it, which makes the interval and expiry limits exact.
  ManualClock clock{QDateTime(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC)};
  Publisher publisher;
  // Reads `publisher`, so it must stay declared after it: members are initialised in order of
  // declaration.
  QJsonObject key{{"algorithm", "p256"}, {"publicKey", publisher.publicKey()}};
  QVariant installed = QVariantMap{{"versionCode", 100}, {"applicationId", AppUpdates::kApplicationId}};
  bool desktop = false;
  int engineCalls = 0;
  int notified = 0;
  // Declared after the server, the clock and the values the hooks read, so it is destroyed before
  // them.
  std::unique_ptr<AppUpdates> updates;
  std::shared_ptr<RemoteBackend> backend;
};

TEST_F(AppUpdatesTest, TheDesktopBuildNeverAsks) {
  desktop = true;
  offer(manifest());
  check();
  check();
  EXPECT_FALSE(updates->available());
  // Each check still signals a change once, even though no request is sent.
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(server.count("GET", "/app/updates"), 0);
}

TEST_F(AppUpdatesTest, ASignedOfferIsTakenAndAskedForAgainAfterSixHours) {
  offer(manifest());
  check();
  ASSERT_TRUE(updates->available());
  EXPECT_EQ(updates->manifest()->value("versionName"), "2.0.0");
  EXPECT_FALSE(updates->checking());

  server.route("GET", "/app/updates", TestResponse::json({{"available", false}}));
  clock.advance(std::chrono::hours(5));
  check();  // within six hours for the same backend and token: nothing asked
  EXPECT_EQ(server.count("GET", "/app/updates"), 1);
  // Five hours and one make exactly six since the first check, so the limit itself is enough to
  // ask again.
  clock.advance(std::chrono::hours(1));
  check();
  EXPECT_EQ(server.count("GET", "/app/updates"), 2);
  // The newer answer also clears the offer taken earlier.
  EXPECT_FALSE(updates->available());
  check();  // "nothing offered" counts as a completed check too
  EXPECT_EQ(server.count("GET", "/app/updates"), 2);

  // Another token is another check.
  backend->setToken("tok-2");
  check();
  EXPECT_EQ(server.count("GET", "/app/updates"), 3);
  // Forgets the last check, so the next one asks again with the same token and no time passed.
  updates->detach();
  check();
  EXPECT_EQ(server.count("GET", "/app/updates"), 4);
}

TEST_F(AppUpdatesTest, ForgedOversizedOrUnreadableOffersLeaveNothingOffered) {
  // The stranger's signature is well formed but belongs to another key, so the refusal has to come
  // from the engine, hence one engine call.
  Publisher stranger;
  offer(manifest(), &stranger);
  check();
  EXPECT_FALSE(updates->available());
  EXPECT_EQ(engineCalls, 1);

  // A valid offer first, then one too long: refused before the engine, and the old offer is gone.
  offer(manifest());
  // The clock stands still in this test, so detach() is needed before each new check to keep the
  // six-hour interval from skipping it.
  updates->detach();
  check();
  ASSERT_TRUE(updates->available());
  const int calls = engineCalls;
  server.route("GET", "/app/updates",
               TestResponse::json({{"available", true}, {"payload", QString(50'001, 'A')}, {"signature", "AA=="}}));
  updates->detach();
  check();
  EXPECT_FALSE(updates->available());
  EXPECT_EQ(engineCalls, calls);

  // The installed version cannot be read (the host names no application id).
  installed = QVariantMap{{"versionCode", 100}};
  offer(manifest());
  updates->detach();
  check();
  EXPECT_FALSE(updates->available());

  // A key of another algorithm.
  installed = QVariantMap{{"versionCode", 100}, {"applicationId", AppUpdates::kApplicationId}};
  // The installed version is readable again and the last valid offer is still being served, so the
  // algorithm name alone causes the refusal.
  key.insert("algorithm", "ed25519");
  updates->detach();
  check();
  EXPECT_FALSE(updates->available());
}

TEST_F(AppUpdatesTest, ManifestRules) {
  const QDateTime now = clock.now();
  const QVariantMap info = installed.toMap();
  struct Case {
    const char* name;
    QString field;
    QJsonValue value;
    bool valid;
  };
  const QString issued = now.addSecs(-60).toString(Qt::ISODateWithMs);
  // Each row replaces one field, and most limits come as a pair, the last value accepted and the
  // first refused. The longer asset names count 1 + 120 + 4 = 125 characters and 1 + 121 + 4 =
  // 126. The expiry rows count from the issue time, 60 seconds before now, so 90 days is met
  // exactly.
  const QList<Case> cases = {
      {"as made", "notes", "fixes", true},
      {"other protocol", "protocol", "veko-update-v2", false},
      {"other application", "applicationId", "app.other", false},
      {"name of 50", "versionName", QString(50, 'v'), true},
      {"name of 51", "versionName", QString(51, 'v'), false},
      {"code 2,100,000,000", "versionCode", 2'100'000'000.0, true},
      {"code 2,100,000,001", "versionCode", 2'100'000'001.0, false},
      {"code 0", "versionCode", 0, false},
      {"code with a fraction", "versionCode", 200.5, false},
      {"size 512 MiB", "size", 536'870'912.0, true},
      {"size one more", "size", 536'870'913.0, false},
      {"digest in capitals", "sha256", QString(64, 'A'), false},
      {"digest of 63", "signingCertificateSha256", QString(63, 'b'), false},
      {"asset beginning with a dot", "assetId", ".veko.apk", false},
      {"asset not an apk", "assetId", "veko.zip", false},
      {"asset with a path", "assetId", "a/veko.apk", false},
      {"asset of 125 characters", "assetId", "a" + QString(120, 'b') + ".apk", true},
      {"asset of 126 characters", "assetId", "a" + QString(121, 'b') + ".apk", false},
      {"notes of 4,000", "notes", QString(4000, 'n'), true},
      {"notes of 4,001", "notes", QString(4001, 'n'), false},
      {"issued in 4 minutes", "issuedAt", now.addSecs(240).toString(Qt::ISODateWithMs), true},
      {"issued in 6 minutes", "issuedAt", now.addSecs(360).toString(Qt::ISODateWithMs), false},
      {"issued: no date", "issuedAt", "soon", false},
      {"expired", "expiresAt", now.addSecs(-1).toString(Qt::ISODateWithMs), false},
      {"expires 90 days after issue", "expiresAt", now.addSecs(-60).addDays(90).toString(Qt::ISODateWithMs), true},
      {"expires 91 days after issue", "expiresAt", now.addSecs(-60).addDays(91).toString(Qt::ISODateWithMs), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh manifest for each row keeps one row's change out of the next.
    QJsonObject m = manifest();
    m.insert(c.field, c.value);
    EXPECT_EQ(AppUpdates::validManifest(m, info, now).has_value(), c.valid);
  }
  // These fields are required: leaving one out of an otherwise valid manifest is enough to refuse
  // it.
  for (const char* field : {"protocol", "versionName", "size", "notes", "issuedAt", "expiresAt"}) {
    SCOPED_TRACE(field);
    QJsonObject m = manifest();
    m.remove(field);
    EXPECT_FALSE(AppUpdates::validManifest(m, info, now));
  }
  // Through a whole check as well: a signed but expired offer is not taken.
  QJsonObject expired = manifest();
  // offer() signs the manifest after this change, so the signature holds and only the expiry can
  // refuse it.
  expired.insert("expiresAt", now.addSecs(-1).toString(Qt::ISODateWithMs));
  offer(expired);
  check();
  EXPECT_FALSE(updates->available());
}

TEST_F(AppUpdatesTest, AnAccountSwitchDuringTheCheckDropsItsResult) {
  offer(manifest());
  // Replaces the answer set by offer() with one that stays open until answerHeld(), which keeps
  // the check in flight while the test acts.
  server.route("GET", "/app/updates", TestResponse::held());
  auto checking = updates->check(backend);
  // The request must have reached the server before the token changes below, or it would not be a
  // switch during the check.
  ASSERT_TRUE(server.waitForRequest("GET", "/app/updates"));
  EXPECT_TRUE(updates->checking());
  // A second check while one runs is dropped.
  auto other = std::make_shared<RemoteBackend>(server.url(), QString("tok-b"), &clock);
  // Dropped even though its backend and token differ from those of the running check.
  await(updates->check(other));
  EXPECT_EQ(server.count("GET", "/app/updates"), 1);

  backend->setToken("tok-switched");
  const QByteArray json = QJsonDocument(manifest()).toJson(QJsonDocument::Compact);
  // The late answer is valid and properly signed, so only the changed token can explain why it is
  // dropped, and that happens before the engine is called.
  server.answerHeld("/app/updates", TestResponse::json({{"available", true},
                                                        {"payload", QString::fromLatin1(json.toBase64())},
                                                        {"signature", publisher.sign(json)}}));
  await(checking);
  EXPECT_FALSE(updates->checking());
  EXPECT_FALSE(updates->available());
  EXPECT_EQ(engineCalls, 0);

  const int before = notified;
  // After dispose() a check still completes for its caller but signals nothing.
  updates->dispose();
  await(updates->check(backend));
  EXPECT_EQ(notified, before);
}

}  // namespace
}  // namespace veko::test
