// Runs the real privacy helper as a child process, as the application does.
#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

namespace {

// Drives a helper executable through seal, open and backup requests and checks its replies, its
// exit codes and the files it leaves behind. A request is one JSON object sent to a fresh process
// by `run`, so nothing passes from one request to the next except files and the reply, whose
// keyset, hashes and sizes must be handed back to open what was sealed. The fixture gives each
// test its own temporary directory and builds the matching seal and open requests. Around that sit
// round trips, tampered input, refused requests, backups and a decryption by a separate Python
// script.
const QString kHelper = veko::test::qBinDir() + QStringLiteral("/privacy-runtime/veko-privacy-helper");
// 1,048,576 bytes, the unit in which the tests place sizes, swaps and cuts of the ciphertext.
constexpr qint64 kSegment = 1 << 20;

struct Reply {
  // `run` overwrites this with the process's exit code; -1 is what a Reply holds until then.
  int exitCode = -1;
  QJsonObject body;
};

// Starts one process per request. Compact JSON contains no line breaks, so the request is exactly
// one line, and closing the write channel then ends the helper's input. Output that is not a JSON
// object becomes an empty body, where `ok` reads as false, so tests of failures also check the
// exit code or the error text.
Reply run(const QJsonObject& request) {
  QProcess process;
  process.start(kHelper, {});
  EXPECT_TRUE(process.waitForStarted(10000));
  process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
  process.closeWriteChannel();
  EXPECT_TRUE(process.waitForFinished(120000));
  Reply reply;
  reply.exitCode = process.exitCode();
  reply.body = QJsonDocument::fromJson(process.readAllStandardOutput()).object();
  return reply;
}

// The buffer starts uninitialized and the loop fills every byte, taking the low 8 bits of one
// generated number for each.
QByteArray randomBytes(qint64 n) {
  QByteArray out(n, Qt::Uninitialized);
  auto* gen = QRandomGenerator::global();
  for (qint64 i = 0; i < n; ++i) out[i] = static_cast<char>(gen->generate() & 0xff);
  return out;
}

// ASSERT needs a function that returns void, and a failure here leaves only this function: the
// caller goes on. The QFile closes as it goes out of scope, so the data is written out before a
// helper is started on it.
void writeFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  ASSERT_EQ(f.write(data), data.size());
}

// A file that can't be opened reads as empty, which then fails the comparison with the non-empty
// data a test expects.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Lowercase hex of the SHA-256, the form in which the reply's `cipherHash` and `plainHash` are
// compared.
QString hex(const QByteArray& data) {
  return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

class PrivacyHelper : public ::testing::Test {
 protected:
  // Made anew for each test and removed with the fixture, so fixed names such as "cipher" can't
  // clash between tests.
  QTemporaryDir dir;
  QString path(const QString& name) const { return dir.filePath(name); }

  // Seals `plain` from a file; returns the seal reply.
  QJsonObject sealFile(const QByteArray& plain, const QString& aad, const QString& target) {
    writeFile(path("source"), plain);
    Reply r = run({{"op", "seal"},
                   {"image", false},
                   {"source", path("source")},
                   {"target", target},
                   {"size", plain.size()},
                   {"aad", aad}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.body.value("ok").toBool()) << QJsonDocument(r.body).toJson().toStdString();
    return r.body;
  }

  // Carries over the six values that the seal reply returned and adds the operation and the paths.
  // Tests change single fields of the result to build a tampered or an image request.
  QJsonObject openRequest(const QJsonObject& sealed, const QString& source, const QString& target) {
    return {{"size", sealed["size"]},
            {"aad", sealed["aad"]},
            {"keyset", sealed["keyset"]},
            {"cipherHash", sealed["cipherHash"]},
            {"plainHash", sealed["plainHash"]},
            {"cipherSize", sealed["cipherSize"]},
            {"op", "open"},
            {"image", false},
            {"source", source},
            {"target", target}};
  }
};

TEST_F(PrivacyHelper, FilesRoundTripAtSegmentBoundaries) {
  // By the arithmetic of the tampering test, a ciphertext is 40 bytes longer than its plaintext
  // plus 16 for each segment. So kSegment - 56 gives 1048520 + 40 + 16 = 1048576, exactly one full
  // segment, and one byte more spills into a second. 3 * kSegment + 17 needs four.
  const qint64 sizes[] = {1, kSegment - 56, kSegment - 55, kSegment, kSegment + 1, 3 * kSegment + 17};
  for (qint64 size : sizes) {
    const QByteArray plain = randomBytes(size);
    const QJsonObject sealed = sealFile(plain, "chat:42", path("cipher"));
    const QByteArray cipher = readFile(path("cipher"));
    EXPECT_EQ(sealed["cipherSize"].toInteger(), cipher.size()) << size;
    EXPECT_EQ(sealed["cipherHash"].toString(), hex(cipher)) << size;
    EXPECT_EQ(sealed["plainHash"].toString(), hex(plain)) << size;
    // A plaintext of one byte would turn up in the ciphertext by chance; 64 random bytes
    // practically never do.
    if (size >= 64) {
      EXPECT_EQ(cipher.indexOf(plain.left(64)), -1) << "plaintext visible in the ciphertext";
    }

    // The target is the same in every round, so from the second size on the open has to replace
    // the previous plaintext.
    Reply opened = run(openRequest(sealed, path("cipher"), path("plain")));
    EXPECT_EQ(opened.exitCode, 0) << size;
    EXPECT_TRUE(opened.body["ok"].toBool()) << size;
    EXPECT_EQ(readFile(path("plain")), plain) << size;
  }
}

TEST_F(PrivacyHelper, FiftyMebibyteFile) {
  const QByteArray plain = randomBytes(50 * kSegment);
  const QJsonObject sealed = sealFile(plain, "big", path("cipher"));
  Reply opened = run(openRequest(sealed, path("cipher"), path("plain")));
  ASSERT_TRUE(opened.body["ok"].toBool());
  EXPECT_EQ(readFile(path("plain")), plain);
}

TEST_F(PrivacyHelper, ImagesRoundTripThroughTheReply) {
  const QByteArray plain = randomBytes(5000);
  Reply sealed = run({{"op", "seal"},
                      {"image", true},
                      {"bytes", QString::fromLatin1(plain.toBase64())},
                      {"target", path("img")},
                      {"size", plain.size()},
                      {"aad", "img"}});
  ASSERT_TRUE(sealed.body["ok"].toBool());
  // An image comes back as base64 in the reply instead of in a file, so the request built for
  // files gets `image` set and loses its target.
  QJsonObject request = openRequest(sealed.body, path("img"), QString());
  request["image"] = true;
  request.remove("target");
  Reply opened = run(request);
  ASSERT_TRUE(opened.body["ok"].toBool());
  EXPECT_EQ(QByteArray::fromBase64(opened.body["bytes"].toString().toLatin1()), plain);
}

TEST_F(PrivacyHelper, TamperedCiphertextsNeverOpen) {
  const QByteArray plain = randomBytes(3 * kSegment);
  const QJsonObject sealed = sealFile(plain, "chat:1", path("cipher"));
  const QByteArray cipher = readFile(path("cipher"));

  struct Case {
    const char* name;
    QByteArray bytes;
    QString aad;
  };
  // QByteArray copies share their data until written to, so these edits leave `cipher` itself as
  // sealed.
  QByteArray flippedFirst = cipher, flippedLast = cipher, reordered = cipher;
  // XOR with a non-zero mask always changes the byte, whatever its random value was.
  flippedFirst[100] = static_cast<char>(flippedFirst[100] ^ 1);
  flippedLast[cipher.size() - 5] = static_cast<char>(flippedLast[cipher.size() - 5] ^ 0x80);
  // Swap the second and third full segments.
  const QByteArray s1 = cipher.mid(kSegment, kSegment), s2 = cipher.mid(2 * kSegment, kSegment);
  // Both segments were copied out beforehand; otherwise the first replacement would destroy the
  // bytes that the second one needs. The length stays the same.
  reordered.replace(kSegment, kSegment, s2);
  reordered.replace(2 * kSegment, kSegment, s1);
  const Case cases[] = {
      {"bit flipped in the first segment", flippedFirst, "chat:1"},
      {"bit flipped in the last segment", flippedLast, "chat:1"},
      {"segments reordered", reordered, "chat:1"},
      {"truncated after a full segment", cipher.left(2 * kSegment), "chat:1"},
      {"wrong aad", cipher, "chat:2"},
  };
  for (const Case& c : cases) {
    writeFile(path("bad"), c.bytes);
    QJsonObject request = openRequest(sealed, path("bad"), path("out"));
    request["aad"] = c.aad;
    // The size and hash checks would catch some of these first; force the decryption to judge them.
    request["cipherSize"] = c.bytes.size();
    request["cipherHash"] = hex(c.bytes);
    // A shortened ciphertext needs a plaintext size that fits it: two segments give 2097152 - 40 -
    // 32 = 2097080. The other cases keep the sealed size.
    if (c.bytes.size() != cipher.size()) request["size"] = c.bytes.size() - 40 - 2 * 16;
    Reply r = run(request);
    EXPECT_FALSE(r.body["ok"].toBool()) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_FALSE(QFile::exists(path("out"))) << c.name << ": a failed open must not leave plaintext behind";
  }
}

TEST_F(PrivacyHelper, BadRequestsAreRefusedWithoutTouchingFiles) {
  writeFile(path("source"), "hello");
  struct Case {
    const char* name;
    QJsonObject request;
  };
  // Each sealing case has its own target, t1 to t3, so a file left behind points to the case that
  // made it.
  const Case cases[] = {
      {"empty file",
       {{"op", "seal"}, {"image", false}, {"source", path("empty")}, {"target", path("t1")}, {"size", 0}, {"aad", ""}}},
      {"size differs from the file",
       {{"op", "seal"},
        {"image", false},
        {"source", path("source")},
        {"target", path("t2")},
        {"size", 6},
        {"aad", ""}}},
      {"non-canonical base64",
       {{"op", "seal"}, {"image", true}, {"bytes", "aGVsbG9="}, {"target", path("t3")}, {"size", 5}, {"aad", ""}}},
      {"unknown op", {{"op", "shred"}}},
  };
  // The cases above hold only paths; the file has to exist before the loop, or the first case
  // would be about a missing file instead of an empty one.
  writeFile(path("empty"), "");
  for (const Case& c : cases) {
    Reply r = run(c.request);
    // The default of true makes a reply without `ok` fail here: the helper has to say false
    // itself.
    EXPECT_FALSE(r.body.value("ok").toBool(true)) << c.name;
    EXPECT_FALSE(r.body.value("error").toString().isEmpty()) << c.name;
  }
  EXPECT_FALSE(QFile::exists(path("t1")));
  EXPECT_FALSE(QFile::exists(path("t2")));
  EXPECT_FALSE(QFile::exists(path("t3")));
  // Refusals never leave a half-written ciphertext behind, and the source stays as it was.
  EXPECT_EQ(readFile(path("source")), QByteArray("hello"));
  const QStringList leftovers = QDir(dir.path()).entryList({"*.sealing-*"}, QDir::Files);
  EXPECT_TRUE(leftovers.isEmpty()) << leftovers.join(",").toStdString();
}

TEST_F(PrivacyHelper, BackupsOpenOnlyWithTheirCodeAndContext) {
  // 32 random bytes become 43 characters of unpadded URL-safe base64.
  const QString code =
      QString::fromLatin1(randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  const QByteArray value = randomBytes(1000);
  Reply sealed = run({{"code", code},
                      {"context", "veko-backup-v1:alice"},
                      {"value", QString::fromLatin1(value.toBase64())},
                      {"op", "backupSeal"}});
  ASSERT_TRUE(sealed.body["ok"].toBool());
  const QByteArray box = QByteArray::fromBase64(sealed.body["value"].toString().toLatin1());
  // A sealed value is 28 bytes longer than its input, here 1000 to 1028.
  EXPECT_EQ(box.size(), value.size() + 28);

  Reply opened =
      run({{"code", code}, {"context", "veko-backup-v1:alice"}, {"value", sealed.body["value"]}, {"op", "backupOpen"}});
  ASSERT_TRUE(opened.body["ok"].toBool());
  EXPECT_EQ(QByteArray::fromBase64(opened.body["value"].toString().toLatin1()), value);

  QString otherCode = code;
  // The replacement always differs from the old character and keeps the code's length and
  // alphabet. The first character carries six bits of the key; the last of the 43 has two spare
  // bits, so changing that one might not change the key.
  otherCode[0] = otherCode[0] == 'A' ? 'B' : 'A';
  // Each round has one thing wrong, first the code and then the context, so both are shown to
  // matter by themselves.
  for (const auto& [c, ctx] :
       {std::pair{otherCode, QString("veko-backup-v1:alice")}, std::pair{code, QString("veko-backup-v1:bob")}}) {
    Reply r = run({{"code", c}, {"context", ctx}, {"value", sealed.body["value"]}, {"op", "backupOpen"}});
    EXPECT_FALSE(r.body["ok"].toBool());
    EXPECT_EQ(r.exitCode, 1);
  }
  Reply badCode = run({{"code", "short"}, {"context", "x"}, {"value", "AA=="}, {"op", "backupSeal"}});
  EXPECT_FALSE(badCode.body["ok"].toBool());
}

TEST_F(PrivacyHelper, AnIndependentReaderDecryptsTheStream) {
  if (!QFile::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const QByteArray plain = randomBytes(2 * kSegment + 12345);
  // The non-ASCII `aad` has to survive both the JSON and the script's command line as the same
  // text, or the script couldn't decrypt.
  const QJsonObject sealed = sealFile(plain, "chat:独立", path("cipher"));
  QProcess python;
  python.start("/usr/bin/python3",
               {veko::test::qSourceDir() + QStringLiteral("/tests/privacy/decrypt_stream.py"),
                sealed["keyset"].toString(), sealed["aad"].toString(), path("cipher"), path("py-plain")});
  ASSERT_TRUE(python.waitForFinished(60000));
  EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  EXPECT_EQ(readFile(path("py-plain")), plain);
}

}  // namespace
