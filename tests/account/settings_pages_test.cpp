// The me tab's storage, update and screen protection pages over the real root and the loopback
// server: stale cache files on real folders, the version check against the server's record, and the
// host program's own screen protection channel.
#include "tests/account/account_root_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <QClipboard>
#include <QGuiApplication>

#include "app/core/base/platform_channel.h"
#include "app/core/services/app_updates.h"
#include "app/core/services/screen_privacy.h"
#include "app/core/session/account_scope.h"
#include "app/platform/method_channel.h"
#include "app/ui/account/app_updates.h"
#include "app/ui/account/screen_privacy.h"
#include "app/ui/account/storage_maintenance.h"
#include "app/ui/kit/dialog.h"
#include "host/capture_guard.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"

namespace veko::test {
namespace {

// File ages here are in seconds, so 8 * kDay is 691,200. The tests treat 8 days and older as stale
// and 7 days less a minute as fresh.
constexpr qint64 kDay = 86'400;

// ---- storage ----

class StorageTest : public AccountRootTest {
 protected:
  // EXPECT and not ASSERT, because a fatal googletest assertion returns from its function and so
  // does not compile in a constructor.
  StorageTest() { EXPECT_TRUE(data.isValid()); }

  // Builds the folder that the page scans for one account. The scope comes from the server address
  // together with the user id, so two accounts on one server get separate folders. It reads the
  // session, so call it after open().
  QString cacheOf(const QString& userId) const {
    return data.path() + "/agent/" + accountScope(session->serverUrl(), userId) + "/cache/mypy";
  }
  // A file of `size` bytes last modified `ageSeconds` before the session's clock says now.
  QString file(const QString& path, qint64 ageSeconds, qint64 size = 10) {
    // QFile does not create missing parent folders, so without this the open below would fail for
    // a nested path such as pkg/stale.data.json.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(size, 'c'));
    f.close();
    // Ageing comes last: writing to the file sets a new modification time, which would undo an
    // earlier age().
    age(path, ageSeconds);
    return path;
  }
  // Sets the access and modification times to a point `ageSeconds` before the session's clock, not
  // the machine's, so that a test's ages hold whatever that clock says. The ASSERT leaves only
  // this helper; the calling test runs on with a failure recorded.
  void age(const QString& path, qint64 ageSeconds) {
    const qint64 at = clock.now().toSecsSinceEpoch() - ageSeconds;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = at;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // AT_SYMLINK_NOFOLLOW makes the call act on the path itself; if it were a link, its target
    // would keep its own times.
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Pushes the page and waits until it is on top and no longer busy, so callers read the result of
  // a finished scan. The task that push returns is not awaited; the wait goes by the page's own
  // state.
  StorageMaintenanceScreen* openPage() {
    auto* page = new StorageMaintenanceScreen(session.get(), data.path());
    auto opening = nav()->push(page);
    Q_UNUSED(opening);
    EXPECT_TRUE(waitUntil([&] { return topAs<StorageMaintenanceScreen>() == page && !page->busy(); }));
    return page;
  }
  // Returns the names in the rows not hidden within the page, sorted so that expectations do not
  // depend on the order in which the page lists files.
  QStringList rows(QWidget* page) const {
    QStringList names;
    for (QLabel* l : page->findChildren<QLabel*>("storage-entry-name"))
      if (l->isVisibleTo(page)) names << l->text();
    names.sort();
    return names;
  }
  // Gives an empty string both for a label that is hidden and for one that does not exist, so
  // comparing with QString() checks that the person sees no such text.
  QString textOf(QWidget* page, const char* name) const {
    auto* label = page->findChild<QLabel*>(name);
    return label && label->isVisibleTo(page) ? label->text() : QString();
  }
  // Runs the cleaning through its button and the confirmation, and waits for the rescan.
  void cleanAndConfirm(StorageMaintenanceScreen* page) {
    click(page->findChild<QPushButton*>("storage-clean"));
    // The click only starts the question; the dialog arrives through the event loop, so it is
    // awaited before its title and buttons are read.
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(top()) != nullptr; }));
    EXPECT_EQ(qobject_cast<ui::DialogCard*>(top())->titleLabel()->text(), "清理可再生成的缓存");
    QAbstractButton* yes = buttonWithText("确认");
    ASSERT_NE(yes, nullptr);
    yes->click();
    // A message that is set and a page that is idle mark the end of cleaning and rescan. The
    // message has to be empty beforehand, otherwise an old one could end this wait too early.
    ASSERT_TRUE(waitUntil([&] { return top() == page && !page->message().isEmpty() && !page->busy(); }));
  }

  // Stands in for the application's data folder. It is deleted with its contents when the fixture
  // goes, so no test sees another's files.
  QTemporaryDir data;
};

// Puts one file of each kind side by side: stale, stale but changed after the listing, fresh, a
// link leading out of the cache, and a stale file in a folder whose name differs in case. Just the
// first may be deleted.
TEST_F(StorageTest, StaleFilesOfThisAccountGoAndNothingElse) {
  addAccount("a");
  open();
  signInTo("a");
  const QString root = cacheOf("a");
  // 1,572,864 bytes are exactly 1.5 MiB. Together with the 100 bytes of the next file the sum
  // still rounds to the 1.50 expected in the summary.
  const QString stale = file(root + "/pkg/stale.data.json", 8 * kDay, 1'572'864);
  const QString grown = file(root + "/grown.meta.json", 9 * kDay, 100);
  // One minute short of seven days, which leaves room for the time the test itself takes before
  // the page scans.
  const QString fresh = file(root + "/fresh.data.json", 7 * kDay - 60);
  const QString outside = file(data.path() + "/outside/elsewhere.json", 30 * kDay);
  // The target is 30 days old, so a scan that followed links would list it, and a cleaning that
  // did so could delete a file outside the cache.
  ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(root + "/link-out.json").constData()),
            0);
  // The same folder name in other letter case is another folder.
  const QString twin = file(root.left(root.size() - 4) + "MYPY/twin.json", 30 * kDay);

  StorageMaintenanceScreen* page = openPage();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(rows(page), (QStringList{"grown.meta.json", "stale.data.json"}));
  EXPECT_EQ(textOf(page, "storage-summary"), "2 个过期文件 · 1.50 MiB");
  EXPECT_EQ(textOf(page, "storage-caption"), "将清理的文件（最多显示 50 项）");
  EXPECT_EQ(textOf(page, "storage-message"), QString());

  // A file that grew after the listing is no longer the one listed: it stays and shows up again.
  QFile g(grown);
  ASSERT_TRUE(g.open(QIODevice::Append));
  g.write("more");
  g.close();
  // Appending set a new modification time, which could make the file count as fresh. With its age
  // put back, the file differs by its size, 104 bytes instead of 100, and the rescan can list it
  // again.
  age(grown, 9 * kDay);
  cleanAndConfirm(page);
  EXPECT_FALSE(QFile::exists(stale));
  // exists() follows a link to its target, while isSymLink() asks about the link itself, so the
  // link counts as kept in either case.
  for (const QString& kept : {grown, fresh, outside, twin, root + "/link-out.json"})
    EXPECT_TRUE(QFileInfo(kept).exists() || QFileInfo(kept).isSymLink()) << kept.toStdString();
  EXPECT_EQ(textOf(page, "storage-message"), "已释放 1.50 MiB；使用中或已变化的文件会保留。");
  EXPECT_EQ(rows(page), QStringList{"grown.meta.json"});
  // The one file left has 104 bytes, which rounds to 0.00 MiB although the count is 1.
  EXPECT_EQ(textOf(page, "storage-summary"), "1 个过期文件 · 0.00 MiB");
}

TEST_F(StorageTest, FiftyRowsShowButEveryFileIsCounted) {
  addAccount("a");
  open();
  signInTo("a");
  // Makes m00.json to m50.json, one file more than the page has rows for. Their 51 * 1024 = 52,224
  // bytes are 0.0498 MiB, shown as 0.05.
  for (int i = 0; i < 51; ++i) file(cacheOf("a") + QString("/m%1.json").arg(i, 2, 10, QChar('0')), 8 * kDay, 1024);
  StorageMaintenanceScreen* page = openPage();
  // entries() holds the full listing while the rows stop at kShownRows; the summary counts from
  // the former.
  EXPECT_EQ(page->entries().size(), 51);
  EXPECT_EQ(rows(page).size(), StorageMaintenanceScreen::kShownRows);
  EXPECT_EQ(textOf(page, "storage-summary"), "51 个过期文件 · 0.05 MiB");
  EXPECT_TRUE(page->findChild<QPushButton*>("storage-clean")->isEnabled());
}

// The page is used from the keyboard alone, and a screen reader hears each listed file by its name and size.
TEST_F(StorageTest, KeysReachTheButtonsAndRowsAreNamed) {
  addAccount("a");
  open();
  signInTo("a");
  file(cacheOf("a") + "/typing.meta.json", 8 * kDay, 2048);
  StorageMaintenanceScreen* page = openPage();
  auto* entry = page->findChild<QWidget*>("storage-entry");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->accessibleName(), "typing.meta.json，2048 字节");
  auto* rescan = page->findChild<QPushButton*>("storage-rescan");
  auto* clean = page->findChild<QPushButton*>("storage-clean");
  rescan->setFocus();
  // Tab moves on from the widget that has the focus, so the check after it means nothing unless
  // the focus really landed here.
  ASSERT_TRUE(rescan->hasFocus());
  QTest::keyClick(rescan, Qt::Key_Tab);
  EXPECT_TRUE(clean->hasFocus());
  // Space presses a focused button, which must open the same confirmation as a mouse click.
  QTest::keyClick(clean, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(top()) != nullptr; }));
  QTest::keyClick(top(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return top() == page; }));
  EXPECT_EQ(page->entries().size(), 1);  // dismissed: nothing deleted
}

TEST_F(StorageTest, AMissingOrLinkedFolderListsNothing) {
  addAccount("a");
  open();
  signInTo("a");
  // No folder at all.
  StorageMaintenanceScreen* page = openPage();
  EXPECT_EQ(textOf(page, "storage-summary"), "0 个过期文件 · 0.00 MiB");
  // With nothing listed there is nothing to clean, but scanning again stays possible, since files
  // may turn up later.
  EXPECT_FALSE(page->findChild<QPushButton*>("storage-clean")->isEnabled());
  EXPECT_TRUE(page->findChild<QPushButton*>("storage-rescan")->isEnabled());
  EXPECT_EQ(textOf(page, "storage-caption"), QString());
  nav()->pop();
  // The folder is a link to another place full of stale files.
  const QString elsewhere = data.path() + "/elsewhere";
  file(elsewhere + "/old.json", 30 * kDay);
  // Creates the parent folder alone. The cache folder itself must not exist yet, because symlink()
  // fails when its path is already taken.
  QDir().mkpath(QFileInfo(cacheOf("a")).path());
  ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(cacheOf("a")).constData()), 0);
  page = openPage();
  // The stale file is reachable through the link, so a count of 0 shows that the scan refuses a
  // cache folder that is itself a link, not just links inside it.
  EXPECT_EQ(textOf(page, "storage-summary"), "0 个过期文件 · 0.00 MiB");
  EXPECT_FALSE(page->findChild<QPushButton*>("storage-clean")->isEnabled());
}

// Follows one page across an account switch at two moments: with the confirmation already open,
// and afterwards with a new scan and a new cleaning. The page belongs to the account it was opened
// under, so from the switch on it may touch neither that account's files nor the new one's.
TEST_F(StorageTest, AfterASwitchNoScanOrCleaningReachesEitherAccount) {
  addAccount("a");
  addAccount("b");
  open();
  // Leaves "a" as the current account with "b" signed in as well, which is why the page lists
  // mine.json first.
  signInBoth("b", "a");
  const QString mine = file(cacheOf("a") + "/mine.json", 8 * kDay);
  const QString theirs = file(cacheOf("b") + "/theirs.json", 8 * kDay);
  // The page under a navigator of its own, as it stands when the switch lands (the root would close it).
  ui::Navigator own;
  auto* page = new StorageMaintenanceScreen(session.get(), data.path());
  own.setHome(page);
  own.resize(700, 800);
  own.show();
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  EXPECT_EQ(rows(page), QStringList{"mine.json"});
  // Asked before the switch, confirmed after it: nothing is deleted.
  page->findChild<QPushButton*>("storage-clean")->click();
  ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(own.top()) != nullptr; }));
  switchTo("b");
  ASSERT_EQ(session->userId(), QString("b"));
  // The dialog lives in this test's own navigator, so the confirm button is looked up there and
  // not through the root.
  for (QAbstractButton* b : own.top()->findChildren<QAbstractButton*>())
    if (b->text() == "确认") b->click();
  ASSERT_TRUE(waitUntil([&] { return own.top() == page && !page->busy(); }));
  // A deletion that should not happen gives no event to wait for, so the test allows some time for
  // one before it looks at the files.
  QTest::qWait(100);
  EXPECT_TRUE(QFile::exists(mine));
  EXPECT_TRUE(QFile::exists(theirs));
  // A scan now fails and keeps the list; cleaning is refused before it asks.
  await(page->scan());
  EXPECT_EQ(textOf(page, "storage-message"), "无法读取缓存，请稍后重试");
  // The list from before the switch stays: a failed scan must not look like an empty cache.
  EXPECT_EQ(rows(page), QStringList{"mine.json"});
  page->findChild<QPushButton*>("storage-clean")->click();
  QTest::qWait(50);
  // Still the page and no dialog on top, so the refusal came before the question.
  EXPECT_EQ(own.top(), page);
  EXPECT_TRUE(QFile::exists(mine));
  EXPECT_TRUE(QFile::exists(theirs));
}

// ---- the update check ----

class UpdateTest : public AccountRootTest {
 protected:
  // Sets up both sources a check compares: the server's public release and the platform channel's
  // installed build. Both handlers read the fixture's fields when they are called, so a test
  // changes the answers by assigning to those fields before the next check.
  UpdateTest() {
    server.route("GET", kPath, [this](const TestRequest&) {
      // A held request stays open until answerHeld() is called, which lets a test act in the
      // middle of a check.
      if (holdRelease) return TestResponse::held();
      return TestResponse::json(release, releaseStatus);
    });
    // The handler table is shared beyond this fixture and the lambda captures `this`, so the entry
    // must be removed before the fixture is gone; the destructor does that.
    VekoPlatformChannel::handlers().insert(AppUpdates::kChannel,
                                           [this](QString method, QVariant) -> QCoro::Task<QVariant> {
                                             if (method != "appInfo")
                                               throw platform::PlatformError("unknown", "unknown");
                                             co_return installed;
                                           });
  }
  // Without this, a later call on the channel would reach a destroyed fixture.
  ~UpdateTest() override { VekoPlatformChannel::handlers().remove(AppUpdates::kChannel); }

  // Opens the page and returns once its first check has ended with a new status. It does not suit
  // a test that holds the release or switches accounts during the check: the status would stay at
  // the "checking" text and the wait would fail.
  AppUpdateScreen* openPage(AppUpdateScreen::Options options = {}) {
    auto* page = new AppUpdateScreen(session.get(), std::move(options));
    auto opening = nav()->push(page);
    Q_UNUSED(opening);
    // The first check starts once the page is drawn and ends with a status of its own.
    EXPECT_TRUE(waitUntil([&] {
      return topAs<AppUpdateScreen>() == page && !page->checking() && page->status() != "正在检查公开版本…";
    }));
    return page;
  }
  // As with the storage pages' helper, a hidden label and a missing one both read as an empty
  // string.
  QString shown(QWidget* page, const char* name) const {
    auto* label = page->findChild<QLabel*>(name);
    return label && label->isVisibleTo(page) ? label->text() : QString();
  }

  static inline const QString kPath = "/app/updates/windows";
  // By default the public and the installed build are both 28, so a test that changes nothing gets
  // the "already current" outcome.
  QJsonObject release{{"versionCode", 28}, {"versionName", "0.4.11"}};
  int releaseStatus = 200;
  QVariant installed = QVariantMap{{"versionCode", 28}, {"versionName", "0.4.11+28"}};
  bool holdRelease = false;
};

TEST_F(UpdateTest, TheInstalledBuildAgainstThePublicOne) {
  addAccount("a");
  open();
  signInTo("a");
  AppUpdateScreen* page = openPage();
  ASSERT_NE(page, nullptr);
  const QString unverifiable = "无法核对公开版本，请重新检查";
  const QVariant build28 = QVariantMap{{"versionCode", 28}, {"versionName", "0.4.11+28"}};
  // `says` is compared with the page's status and also with the visible label. An empty
  // `installedLine` means that no installed version is shown.
  struct Case {
    const char* name;
    QVariant installed;
    QJsonObject release;
    int status;
    QString says;
    QString installedLine;
  };
  // The version codes decide and the names are only shown: 29 against 28 is new, 28 is current, 27
  // needs no downgrade. A code that is text, fractional or zero, or a release without a name,
  // cannot be compared. An installed build without a name still can, but has no line of its own. A
  // refusal shows the server's own error text. U+2068 and U+2069 isolate the server's name so that
  // its writing direction cannot reorder the sentence, and 100,000 letters are cut to 64 and an
  // ellipsis.
  const QList<Case> cases{
      {"newer public",
       build28,
       {{"versionCode", 29}, {"versionName", "0.4.12"}},
       200,
       "有新的公开版本 \u20680.4.12\u2069",
       "当前版本：0.4.11+28"},
      {"same",
       build28,
       {{"versionCode", 28}, {"versionName", "0.4.11"}},
       200,
       "已是当前公开版本（构建 28）",
       "当前版本：0.4.11+28"},
      {"older public",
       build28,
       {{"versionCode", 27}, {"versionName", "0.4.10"}},
       200,
       "当前构建 28 高于公开版 \u20680.4.10\u2069（构建 27），无需降级",
       "当前版本：0.4.11+28"},
      // The server's name for the version is shown bounded like any name it sends, set apart from the sentence.
      {"a name of a hundred thousand letters",
       build28,
       {{"versionCode", 29}, {"versionName", QString(100000, '9')}},
       200,
       "有新的公开版本 \u2068" + QString(64, '9') + QChar(0x2026) + QChar(0x2069),
       "当前版本：0.4.11+28"},
      {"code as text", build28, {{"versionCode", "28"}, {"versionName", "0.4.11"}}, 200, unverifiable, ""},
      {"fraction", build28, {{"versionCode", 28.5}, {"versionName", "0.4.11"}}, 200, unverifiable, ""},
      {"zero", build28, {{"versionCode", 0}, {"versionName", "0.4.11"}}, 200, unverifiable, ""},
      {"no name", build28, {{"versionCode", 29}}, 200, unverifiable, ""},
      {"installed as text",
       QVariantMap{{"versionCode", "28"}},
       {{"versionCode", 28}, {"versionName", "0.4.11"}},
       200,
       unverifiable,
       ""},
      {"no version name installed",
       QVariantMap{{"versionCode", 28}},
       {{"versionCode", 28}, {"versionName", "0.4.11"}},
       200,
       "已是当前公开版本（构建 28）",
       ""},
      {"server refusal", build28, {{"error", "更新服务维护中"}}, 503, "更新服务维护中", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The three answers must be in place before openPage(), because the page's first check reads
    // them.
    installed = c.installed;
    release = c.release;
    releaseStatus = c.status;
    // A fresh page for each case: the installed line belongs to the check that set it.
    nav()->pop();
    page = openPage();
    EXPECT_EQ(page->status(), c.says);
    EXPECT_EQ(shown(page, "update-status"), c.says);
    EXPECT_EQ(shown(page, "update-installed"), c.installedLine);
    EXPECT_FALSE(page->findChild<QProgressBar*>("update-progress")->isVisibleTo(page));
  }
  // The button checks again.
  release = {{"versionCode", 30}, {"versionName", "0.5.0"}};
  releaseStatus = 200;
  installed = build28;
  // Earlier cases have already asked the server, so the count is taken here and the click is
  // measured by the difference.
  const int asked = server.count("GET", kPath);
  click(page->findChild<QPushButton*>("update-check"));
  // No earlier case mentions 0.5.0, so this status can only come from the new check.
  ASSERT_TRUE(waitUntil([&] { return page->status() == "有新的公开版本 \u20680.5.0\u2069"; }));
  EXPECT_EQ(server.count("GET", kPath), asked + 1);
}

TEST_F(UpdateTest, KeysReachBothButtons) {
  addAccount("a");
  open();
  signInTo("a");
  QList<QUrl> opened;
  AppUpdateScreen::Options options;
  // Records the address instead of opening a browser. It refers to locals of the test, so it must
  // not be called after the test body ends.
  options.openUrl = [&](const QUrl& url) {
    opened << url;
    return true;
  };
  AppUpdateScreen* page = openPage(options);
  auto* check = page->findChild<QPushButton*>("update-check");
  auto* download = page->findChild<QPushButton*>("update-download");
  check->setFocus();
  ASSERT_TRUE(check->hasFocus());
  const int asked = server.count("GET", kPath);
  QTest::keyClick(check, Qt::Key_Space);
  // Waiting for the request count as well as for the idle state keeps the wait from passing before
  // the key press has started a check.
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", kPath) == asked + 1 && !page->checking(); }));
  // The check button is disabled while it runs, so the keyboard waits on the next button meanwhile.
  EXPECT_TRUE(download->hasFocus() || check->hasFocus());
  // The check may have moved the focus when it disabled the button, so the focus is set again
  // before Tab is tested.
  check->setFocus();
  QTest::keyClick(check, Qt::Key_Tab);
  EXPECT_TRUE(download->hasFocus());
  QTest::keyClick(download, Qt::Key_Space);
  EXPECT_EQ(opened.size(), 1);
}

TEST_F(UpdateTest, TheDemoAsksForASignIn) {
  open();
  await(session->enterDemo());
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  // The demo's check also ends with a status, the request to sign in, so the usual wait works
  // without a server answer.
  AppUpdateScreen* page = openPage();
  EXPECT_EQ(shown(page, "update-status"), "请登录后检查更新");
  EXPECT_EQ(shown(page, "update-installed"), QString());
  // The page decides before asking: no request goes out for the demo.
  EXPECT_EQ(server.count("GET", kPath), 0);
}

TEST_F(UpdateTest, ASwitchDuringACheckLeavesTheStatusAsItWas) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth("b", "a");
  // Must be set before the page is shown, as showing it starts the check.
  holdRelease = true;
  // The page on its own, as it stands when the switch lands (the root would close it).
  auto page = std::make_unique<AppUpdateScreen>(session.get());
  page->resize(700, 700);
  page->show();
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  EXPECT_TRUE(page->checking());
  EXPECT_TRUE(page->findChild<QProgressBar*>("update-progress")->isVisibleTo(page.get()));
  switchTo("b");
  // The answer offers build 29 against the installed 28. Had the page accepted it after the
  // switch, the status would announce a new version.
  server.answerHeld(kPath, TestResponse::json({{"versionCode", 29}, {"versionName", "0.4.12"}}));
  ASSERT_TRUE(waitUntil([&] { return !page->checking(); }));
  // The check ends and its progress bar goes, but the late answer writes nothing, so the text from
  // the start of the check remains.
  EXPECT_EQ(page->status(), "正在检查公开版本…");
  EXPECT_EQ(shown(page.get(), "update-installed"), QString());
  EXPECT_FALSE(page->findChild<QProgressBar*>("update-progress")->isVisibleTo(page.get()));
}

TEST_F(UpdateTest, ADownloadPageThatWillNotOpenIsCopied) {
  addAccount("a");
  open();
  signInTo("a");
  QList<QUrl> opened;
  // The callback captures this by reference, so changing it later makes the same page's next
  // attempt to open the address fail.
  bool works = true;
  AppUpdateScreen::Options options;
  options.openUrl = [&](const QUrl& url) {
    opened << url;
    return works;
  };
  options.siteAddress = "https://site.test";
  AppUpdateScreen* page = openPage(options);
  const QString status = page->status();
  // A known text makes it visible whether the page touched the clipboard: it must survive a
  // successful opening and be replaced after a failed one.
  QGuiApplication::clipboard()->setText("before");
  click(page->findChild<QPushButton*>("update-download"));
  EXPECT_EQ(opened, QList<QUrl>{QUrl("https://site.test/#downloads")});
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_EQ(page->status(), status);
  works = false;
  click(page->findChild<QPushButton*>("update-download"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://site.test/#downloads");
  // The copy is reported in the status line, replacing the result of the check.
  EXPECT_EQ(shown(page, "update-status"), "已复制官网下载页地址");
  // The button never waits for a check.
  EXPECT_TRUE(page->findChild<QPushButton*>("update-download")->isEnabled());
}

// ---- screen protection through the host program's channel ----

// A window that can be kept out of captures, or one that says yes and stays capturable.
class FakeGuard final : public host::CaptureGuard {
 public:
  explicit FakeGuard(bool ignoreOn = false) : ignoreOn(ignoreOn) {}
  // Reports success even when `ignoreOn` drops the request. With ignoreOn set, setExcluded(w,
  // true) returns true while excluded() still answers false, and that difference is what the page
  // must notice.
  bool setExcluded(QWidget*, bool excluded) override {
    state = excluded && !ignoreOn;
    return true;
  }
  // Gives a definite answer each time; the optional's empty state is not used by this fake.
  std::optional<bool> excluded(QWidget*) const override { return state; }
  bool ignoreOn;
  bool state = false;
};

// Each case builds its own host side, optionally takes a temporary protection, then loads the
// model and page, optionally turns the switch on, and compares what is shown. The model reaches
// the host through the default messenger, so that has to be set before anything calls the channel.
TEST(ScreenPrivacyHost, ThePageSaysWhatTheHostProgramAnswers) {
  struct Case {
    const char* name;
    bool host;                                  // false: no host program answers the channel
    std::shared_ptr<host::CaptureGuard> guard;  // null: this platform's own (X11 and Wayland refuse)
    bool temporary;                             // another screen holds a temporary protection
    bool turnOn;                                // the person turns the switch on
    QString state, error;
    bool switchOn, switchEnabled, retry, reload;
  };
  // Each fake guard belongs to one case, so no state carries over. In "saved, not applied" the
  // switch stays on because the choice was stored, and a retry is offered. In "temporary" the
  // switch stays off, because another page's protection is not the person's own setting.
  const QList<Case> cases{
      {"this platform", true, nullptr, false, false, "当前设备不可用", "当前平台不支持本机屏幕保护", false, false,
       false, true},
      {"no host", false, nullptr, false, false, "当前设备不可用", "当前平台不支持本机屏幕保护", false, false, false,
       true},
      {"off", true, std::make_shared<FakeGuard>(), false, false, "已关闭", "", false, true, false, false},
      {"turned on", true, std::make_shared<FakeGuard>(), false, true, "已开启：截图、录屏或最近任务预览受系统保护", "",
       true, true, false, false},
      {"saved, not applied", true, std::make_shared<FakeGuard>(true), false, true, "已保存但尚未生效，点按可重试",
       "屏幕保护未生效，请重试", true, true, true, false},
      {"temporary", true, std::make_shared<FakeGuard>(), true, false, "已关闭（有其他页面正在临时使用屏幕保护）", "",
       false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new settings folder for each case; otherwise the choice saved by "turned on" could be read
    // by the cases after it.
    QTemporaryDir dir;
    host::HostMessenger messenger;
    QWidget window;
    // Declared after the messenger and the window it is built on, so it is destroyed before them.
    std::unique_ptr<host::HostChannels> channels;
    platform::MethodChannel::setDefaultMessenger(c.host ? &messenger : nullptr);
    if (c.host) {
      host::HostChannelsOptions options;
      options.settingsPath = dir.path() + "/desktop.ini";
      options.keySource = {QString(), QString(), dir.path() + "/user-data.key"};
      options.captureGuard = c.guard;
      channels = std::make_unique<host::HostChannels>(messenger, &window, options);
    }
    // Taken before the model loads, so the first state it reads already includes the temporary
    // protection.
    if (c.temporary)
      await(VekoPlatformChannel(host::kSecurityStorageChannel)
                .invokeMethod("secureDisplay", QVariantMap{{"enabled", true}}));
    // Declared before the page, which keeps a pointer to it, so the model outlives the page.
    ScreenPrivacy privacy;
    ScreenPrivacyScreen page(&privacy);
    page.resize(700, 700);
    page.show();
    ASSERT_TRUE(waitUntil([&] { return privacy.loaded(); }));
    auto* toggle = page.findChild<QAbstractButton*>("screen-privacy-switch");
    if (c.turnOn) {
      ASSERT_TRUE(toggle->isEnabled());
      toggle->click();
      // Waits for the change to finish, whether the guard obeyed or not; the outcome is judged
      // below.
      ASSERT_TRUE(waitUntil([&] { return !privacy.changing(); }));
    }
    QTest::qWait(20);  // the re-read after a refused change has landed
    EXPECT_EQ(page.findChild<QLabel*>("screen-privacy-state")->text(), c.state);
    auto* error = page.findChild<QLabel*>("screen-privacy-error");
    EXPECT_EQ(error->isVisibleTo(&page) ? error->text() : QString(), c.error);
    EXPECT_EQ(toggle->isChecked(), c.switchOn);
    EXPECT_EQ(toggle->isEnabled(), c.switchEnabled);
    EXPECT_EQ(page.findChild<QWidget*>("screen-privacy-retry")->isVisibleTo(&page), c.retry);
    EXPECT_EQ(page.findChild<QWidget*>("screen-privacy-reload")->isVisibleTo(&page), c.reload);
    // Reading again on this platform asks the host again and says the same.
    if (c.reload) {
      page.findChild<QAbstractButton*>("screen-privacy-reload")->click();
      QTest::qWait(20);
      // The text is compared without a visibility check: after the reload the host must have given
      // the same reason.
      EXPECT_EQ(error->text(), c.error);
    }
    // The default refers to a messenger local to this pass of the loop, so it is cleared while
    // that object still exists.
    platform::MethodChannel::setDefaultMessenger(nullptr);
  }
}

}  // namespace
}  // namespace veko::test
