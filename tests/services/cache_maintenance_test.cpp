// Cache cleanup on real folders: stale files go, everything the folder does not own stays, even when a
// link is put in place after the listing.
#include "app/core/services/cache_maintenance.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace veko::test {
namespace {

constexpr qint64 kWeekMs = 604'800'000;

class CacheMaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    base = QFileInfo(dir.path()).canonicalFilePath();
    root = base + "/cache";
    ASSERT_TRUE(QDir().mkpath(root));
  }
  // A file of `size` bytes last modified `ageMs` before the clock's now.
  QString file(const QString& path, qint64 ageMs, int size = 10) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'c'));
    f.close();
    touch(path, ageMs);
    return path;
  }
  void touch(const QString& path, qint64 ageMs) {
    const qint64 at = clock.now().toMSecsSinceEpoch() - ageMs;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = at / 1000;
    times[0].tv_nsec = times[1].tv_nsec = (at % 1000) * 1'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  static QStringList paths(const QList<CacheEntry>& entries) {
    QStringList list;
    for (const CacheEntry& e : entries) list.append(e.path);
    list.sort();
    return list;
  }

  QTemporaryDir dir;
  QString base, root;
  ManualClock clock;
};

TEST_F(CacheMaintenanceTest, OnlyFilesOlderThanSevenDaysGoAndNothingOutsideTheFolder) {
  const QString old = file(root + "/a/old.data", kWeekMs + 1, 7);
  const QString deep = file(root + "/a/b/c/older.data", 30 * kWeekMs, 5);
  file(root + "/week.data", kWeekMs);  // exactly seven days: not yet stale
  file(root + "/new.data", 1000);
  // A link inside that points at an old file outside, and a case twin of the folder beside it.
  const QString outside = file(base + "/outside.data", 10 * kWeekMs);
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(root + "/link.data").constData()), 0);
  const QString twin = file(base + "/Cache/old.data", 10 * kWeekMs);

  CacheMaintenance cache(root, &clock);
  const QList<CacheEntry> stale = await(cache.preview());
  EXPECT_EQ(paths(stale), (QStringList{deep, old}));  // sorted

  // Entries the folder does not own are skipped even when a caller hands them in.
  QList<CacheEntry> forged = stale;
  for (const QString& path : {root + "/link.data", twin, root + "/../outside.data"}) {
    QFileInfo info(path);
    forged.append({path, info.size(), 0});
  }
  forged.append({twin, 10, (clock.now().toMSecsSinceEpoch() - 10 * kWeekMs) * 1'000'000});
  EXPECT_EQ(await(cache.remove(forged)), 12);
  EXPECT_FALSE(QFile::exists(old));
  EXPECT_FALSE(QFile::exists(deep));
  EXPECT_TRUE(QFile::exists(root + "/week.data"));
  EXPECT_TRUE(QFile::exists(root + "/new.data"));
  EXPECT_TRUE(QFile::exists(outside));
  EXPECT_TRUE(QFileInfo(root + "/link.data").isSymLink());
  EXPECT_TRUE(QFile::exists(twin));
}

TEST_F(CacheMaintenanceTest, AFileThatChangedAfterTheListingStays) {
  const QString grown = file(root + "/grown.data", 2 * kWeekMs);
  const QString touched = file(root + "/touched.data", 2 * kWeekMs);
  const QString kept = file(root + "/kept.data", 2 * kWeekMs, 3);
  CacheMaintenance cache(root, &clock);
  const QList<CacheEntry> stale = await(cache.preview());
  ASSERT_EQ(stale.size(), 3);

  QFile f(grown);
  ASSERT_TRUE(f.open(QIODevice::Append));
  f.write("more");
  f.close();
  touch(grown, 2 * kWeekMs);  // same age, other size
  touch(touched, 3 * kWeekMs);
  EXPECT_EQ(await(cache.remove(stale)), 3);
  EXPECT_TRUE(QFile::exists(grown));
  EXPECT_TRUE(QFile::exists(touched));
  EXPECT_FALSE(QFile::exists(kept));
}

TEST_F(CacheMaintenanceTest, AFolderSwappedForALinkAfterTheListingRedirectsNothing) {
  const QString listed = file(root + "/sub/old.data", 2 * kWeekMs);
  CacheMaintenance cache(root, &clock);
  const QList<CacheEntry> stale = await(cache.preview());
  ASSERT_EQ(stale.size(), 1);

  // The same file name, size and time outside, reached through a link where the folder was.
  const QString outside = file(base + "/elsewhere/old.data", 2 * kWeekMs);
  ASSERT_TRUE(QDir(root + "/sub").removeRecursively());
  ASSERT_EQ(::symlink(QFile::encodeName(base + "/elsewhere").constData(), QFile::encodeName(root + "/sub").constData()),
            0);
  EXPECT_EQ(await(cache.remove(stale)), 0);
  EXPECT_TRUE(QFile::exists(outside));
  Q_UNUSED(listed);
}

TEST_F(CacheMaintenanceTest, ALinkedFolderIsRefusedButALinkAboveItIsNot) {
  const QString old = file(root + "/old.data", 2 * kWeekMs);
  // The folder itself is a link: nothing listed, nothing deleted.
  const QString linkedRoot = base + "/linked-cache";
  ASSERT_EQ(::symlink(QFile::encodeName(root).constData(), QFile::encodeName(linkedRoot).constData()), 0);
  CacheMaintenance linked(linkedRoot, &clock);
  EXPECT_TRUE(await(linked.preview()).isEmpty());
  const QList<CacheEntry> direct = await(CacheMaintenance(root, &clock).preview());
  ASSERT_EQ(direct.size(), 1);
  EXPECT_EQ(await(linked.remove(direct)), 0);
  EXPECT_TRUE(QFile::exists(old));

  // A home folder that is a link, with the real cache folder under it.
  const QString home = base + "/home-link";
  ASSERT_EQ(::symlink(QFile::encodeName(base).constData(), QFile::encodeName(home).constData()), 0);
  CacheMaintenance underLinkedHome(home + "/cache", &clock);
  const QList<CacheEntry> stale = await(underLinkedHome.preview());
  ASSERT_EQ(stale.size(), 1);
  EXPECT_EQ(await(underLinkedHome.remove(stale)), 10);
  EXPECT_FALSE(QFile::exists(old));

  EXPECT_TRUE(await(CacheMaintenance(base + "/missing", &clock).preview()).isEmpty());
}

TEST_F(CacheMaintenanceTest, OnePreviewListsAtMostFortyThousandFiles) {
  for (int i = 0; i < CacheMaintenance::kPreviewLimit + 5; ++i) {
    const QString path = QStringLiteral("%1/d%2/f%3").arg(root).arg(i / 1000).arg(i);
    if (i % 1000 == 0) QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    touch(path, 2 * kWeekMs);
  }
  EXPECT_EQ(await(CacheMaintenance(root, &clock).preview(), 60000).size(), CacheMaintenance::kPreviewLimit);
}

}  // namespace
}  // namespace veko::test
