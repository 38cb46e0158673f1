// The source fingerprint, task review references, old stage clean-up and the full-access verification
// guard, on real folders.

#include "app/core/agent/agent_verification.h"
#include "app/core/agent/agent_tools.h"
#include "tests/support/await.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <atomic>
#include <functional>
#include <thread>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;

namespace {

void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

TEST(AgentVerificationTest, TheFingerprintFollowsSourcesAndIgnoresExcludedFolders) {
  struct Case {
    const char* name;
    std::function<void(const QString&)> change;
    bool differs;
  };
  const QList<Case> cases = {
      {"nothing", [](const QString&) {}, false},
      {"content", [](const QString& r) { put(r + QStringLiteral("/src/a.txt"), "changed"); }, true},
      {"rename",
       [](const QString& r) { QFile::rename(r + QStringLiteral("/src/a.txt"), r + QStringLiteral("/src/b.txt")); },
       true},
      {"empty file", [](const QString& r) { put(r + QStringLiteral("/empty"), ""); }, true},
      {"link re-pointed",
       [](const QString& r) {
         QFile::remove(r + QStringLiteral("/link"));
         QFile::link(QStringLiteral("src/other"), r + QStringLiteral("/link"));
       },
       true},
      {"inside node_modules", [](const QString& r) { put(r + QStringLiteral("/node_modules/m/index.js"), "2"); },
       false},
      {"inside .git", [](const QString& r) { put(r + QStringLiteral("/.git/HEAD"), "ref: other"); }, false},
      {"empty folder", [](const QString& r) { QDir().mkpath(r + QStringLiteral("/emptydir")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    put(root.path() + QStringLiteral("/src/a.txt"), "one");
    put(root.path() + QStringLiteral("/node_modules/m/index.js"), "1");
    put(root.path() + QStringLiteral("/.git/HEAD"), "ref: main");
    QFile::link(QStringLiteral("src/a.txt"), root.path() + QStringLiteral("/link"));
    const QJsonObject before = agentSourceSnapshot(root.path(), {});
    ASSERT_TRUE(before.value(QStringLiteral("complete")).toBool());
    c.change(root.path());
    const QJsonObject after = agentSourceSnapshot(root.path(), {});
    EXPECT_EQ(before.value(QStringLiteral("sha256")) != after.value(QStringLiteral("sha256")), c.differs);
  }
}

TEST(AgentVerificationTest, EntriesSortByCodeUnitsAndProtectedContentIsNotCounted) {
  QTemporaryDir root;
  put(root.path() + QStringLiteral("/a.txt"), "a");
  put(root.path() + QStringLiteral("/B.txt"), "b");
  put(root.path() + QStringLiteral("/data/agent/x.txt"), "protected");
  const QJsonObject snapshot = agentSourceSnapshot(root.path(), {root.path() + QStringLiteral("/data/agent")});
  const auto hash = [](const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
  };
  const QByteArray expected = "[\"file:B.txt:" + hash("b") + "\",\"file:a.txt:" + hash("a") + "\"]";
  EXPECT_EQ(snapshot.value(QStringLiteral("sha256")).toString().toLatin1(), hash(expected));
  EXPECT_EQ(snapshot.value(QStringLiteral("files")).toInt(), 3);  // a.txt, B.txt and the data folder
  EXPECT_EQ(snapshot.value(QStringLiteral("bytes")).toInt(), 2);
  EXPECT_TRUE(snapshot.value(QStringLiteral("protectedContentExcluded")).toBool());
  EXPECT_EQ(snapshot.value(QStringLiteral("excludedDirectories")).toArray().size(), 10);
  const QJsonObject missing = agentSourceSnapshot(root.path() + QStringLiteral("/nope"), {});
  EXPECT_FALSE(missing.value(QStringLiteral("complete")).toBool());
  EXPECT_EQ(missing.value(QStringLiteral("error")).toString(), QStringLiteral("source_snapshot_unavailable"));
}

class AgentReviewTest : public ::testing::Test {
 protected:
  AgentReviewTest() {
    put(workspace() + QStringLiteral("/src/a.py"), QByteArray("line\n").repeated(11) + "last");
    put(workspace() + QStringLiteral("/tests/test_a.py"), "x\ny\nz");
    put(workspace() + QStringLiteral("/x.txt"), "x\n");
    put(workspace() + QStringLiteral("/one.txt"), "x");
    tools =
        std::make_unique<AgentTools>(veko::test::qAgentRuntimeDir(), root.path() + QStringLiteral("/app/agent/s"),
                                     nullptr, QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
    await(tools->selectWorkspace(workspace(), std::nullopt));
  }
  QString workspace() const { return root.path() + QStringLiteral("/ws"); }
  QString review(const QJsonArray& checks) {
    try {
      const QJsonObject result = await(
          tools->execute(QStringLiteral("task_review"), {{QStringLiteral("checks"), checks}}, QStringLiteral("t")));
      const QJsonObject content =
          QJsonDocument::fromJson(result.value(QStringLiteral("content")).toString().toUtf8()).object();
      return content.value(QStringLiteral("reviewReferencesChecked")).toBool() ? QStringLiteral("ok")
                                                                               : QStringLiteral("unchecked");
    } catch (const AgentFailure& failure) {
      return failure.code();
    }
  }
  static QJsonObject check(const QString& code, const QString& test) {
    QJsonObject object{{QStringLiteral("code"), code}};
    if (!test.isNull()) object.insert(QStringLiteral("regressionTest"), test);
    return object;
  }
  QTemporaryDir root;
  std::unique_ptr<AgentTools> tools;
};

TEST_F(AgentReviewTest, ReferencesMustNameExistingLinesOfVisibleFiles) {
  struct Case {
    QJsonArray checks;
    const char* code;
  };
  const QList<Case> cases = {
      {{check(QStringLiteral("src/a.py:12"), QStringLiteral("tests/test_a.py:3"))}, "ok"},
      {{check(QStringLiteral("x.txt:2"), QStringLiteral("one.txt:1"))}, "ok"},
      {{check(QStringLiteral("one.txt:2"), QStringLiteral("one.txt:1"))}, "review_reference_invalid"},
      {{check(QStringLiteral("src/a.py:13"), QStringLiteral("tests/test_a.py:3"))}, "review_reference_invalid"},
      {{check(QStringLiteral("src/a.py:0"), QStringLiteral("tests/test_a.py:3"))}, "review_reference_invalid"},
      {{check(QStringLiteral("src/a.py:012"), QStringLiteral("tests/test_a.py:3"))}, "review_reference_invalid"},
      {{check(QStringLiteral("../a.py:1"), QStringLiteral("tests/test_a.py:3"))}, "review_reference_invalid"},
      {{check(QStringLiteral("/etc/passwd:1"), QStringLiteral("tests/test_a.py:3"))}, "review_reference_invalid"},
      {{check(QStringLiteral(".git/config:1"), QStringLiteral("tests/test_a.py:3"))}, "review_reference_invalid"},
      {{check(QStringLiteral("src/a.py:1"), QString())}, "review_reference_invalid"},
      {{check(QStringLiteral("missing.py:1"), QStringLiteral("tests/test_a.py:3"))}, "file_unavailable"},
      {{QJsonValue(QStringLiteral("not an object"))}, "invalid_review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QJsonDocument(c.checks).toJson(QJsonDocument::Compact).toStdString());
    EXPECT_EQ(review(c.checks), QString::fromLatin1(c.code));
  }
  QJsonArray many;
  for (int i = 0; i < 41; ++i) many.append(check(QStringLiteral("missing.py:1"), QStringLiteral("missing.py:1")));
  EXPECT_EQ(review(many), QStringLiteral("invalid_review"));  // before any file is read
}

TEST_F(AgentReviewTest, OldStagesGoAfterAnHourAndVerificationNeedsTheWorkspace) {
  const QString jobs = root.path() + QStringLiteral("/app/agent/s/jobs");
  const auto stage = [&](const QString& name, int minutesAgo) {
    QDir().mkpath(jobs + QLatin1Char('/') + name + QStringLiteral("/inner"));
    const qint64 when = QDateTime::currentSecsSinceEpoch() - minutesAgo * 60;
    const utimbuf times{time_t(when), time_t(when)};
    ::utime(QFile::encodeName(jobs + QLatin1Char('/') + name).constData(), &times);
  };
  stage(QStringLiteral("job-young"), 59);
  stage(QStringLiteral("job-old"), 61);
  stage(QStringLiteral("other"), 600);
  await(tools->cleanupOldStages());
  QStringList left = QDir(jobs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  left.sort();
  EXPECT_EQ(left, (QStringList{QStringLiteral("job-young"), QStringLiteral("other")}));

  tools->setPermission(AgentPermissionMode::fullAccess);
  QTemporaryDir elsewhere;
  const QJsonObject mismatch = await(tools->execute(QStringLiteral("execute"),
                                                    {{QStringLiteral("command"), QStringLiteral("touch made")},
                                                     {QStringLiteral("cwd"), elsewhere.path()},
                                                     {QStringLiteral("verification"), QStringLiteral("unit")},
                                                     {QStringLiteral("successMarker"), QStringLiteral("OK")}},
                                                    QStringLiteral("t")));
  EXPECT_EQ(mismatch.value(QStringLiteral("ok")), QJsonValue(false));
  EXPECT_EQ(mismatch.value(QStringLiteral("error")).toString(), QStringLiteral("verification_workspace_mismatch"));
  EXPECT_TRUE(mismatch.value(QStringLiteral("content")).toString().contains(workspace()));
  EXPECT_FALSE(QFileInfo::exists(elsewhere.path() + QStringLiteral("/made")));
}

}  // namespace

namespace {

// A name of the workspace that another process keeps swapping between a regular file and a FIFO, as a
// hostile command in full access can, while the tool executor takes snapshots. A snapshot that opened the
// FIFO in the instant it was there would wait for a writer for good, holding the application; it must
// never wait. A watchdog writes to the FIFO once nothing has moved for a long time, so the old fault
// shows as a failure instead of a hang.
TEST_F(AgentReviewTest, ASnapshotNeverWaitsOnANameSwappedForAFifo) {
  const QByteArray target = QFile::encodeName(workspace() + QStringLiteral("/src/swapped"));
  const QByteArray spare = QFile::encodeName(root.path() + QStringLiteral("/spare"));
  put(workspace() + QStringLiteral("/src/swapped"), "regular");
  ASSERT_EQ(::mkfifo(spare.constData(), 0644), 0);
  std::atomic<bool> stop = false;
  std::atomic<int> progress = 0;
  std::atomic<bool> blocked = false;
  std::thread swapper([&] {
    QElapsedTimer still;
    still.start();
    int seen = 0;
    while (!stop) {
      ::renameat2(AT_FDCWD, target.constData(), AT_FDCWD, spare.constData(), RENAME_EXCHANGE);
      if (progress != seen) {
        seen = progress;
        still.restart();
      } else if (still.elapsed() > patience(10000)) {
        blocked = true;
        for (const QByteArray& name : {target, spare}) {
          const int fd = ::open(name.constData(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
        still.restart();
      }
    }
  });
  const auto snapshot = [&] {
    const QJsonObject result =
        await(tools->execute(QStringLiteral("workspace_snapshot"), QJsonObject(), QStringLiteral("t")), 30000);
    return QJsonDocument::fromJson(result.value(QStringLiteral("content")).toString().toUtf8()).object();
  };
  for (int i = 0; i < 300 && !blocked; ++i) {
    snapshot();
    ++progress;
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(blocked) << "a snapshot waited on a FIFO";
  // With the name held still (a FIFO or the file), the snapshot is whole again.
  EXPECT_TRUE(snapshot().value(QStringLiteral("complete")).toBool());
}

}  // namespace
