// The me tab over the real root: the card and counts, every settings entry, the settings page of the
// drawer, renaming, a new photo, deleting the account and changing the handle, against the loopback
// server's accounts.
#include "tests/account/account_root_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>

#include "app/core/base/platform_channel.h"
#include "app/core/services/app_updates.h"
#include "app/core/services/appearance.h"
#include "app/core/services/screen_privacy.h"
#include "app/core/session/account_scope.h"
#include "app/platform/method_channel.h"
#include "app/ui/account/account_handle.h"
#include "app/ui/account/account_security.h"
#include "app/ui/account/app_updates.h"
#include "app/ui/account/general_settings.h"
#include "app/ui/account/presence_privacy.h"
#include "app/ui/account/profile.h"
#include "app/ui/account/screen_privacy.h"
#include "app/ui/account/storage_maintenance.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/photo_pick.h"
#include "app/ui/profile_surfaces.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"
#include "tests/support/accessibility.h"
#include "tests/support/pace.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/session_probe.h"

namespace veko::test {
namespace {

// The buffer writes straight into `bytes`, so the array holds the whole encoded picture once save
// returns. The result serves as the content of the photo file that the avatar test picks.
QByteArray png(const QColor& colour) {
  QImage image(8, 8, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The account server of these tests is kept in the members below. The route handlers capture the
// fixture and read its flags when a request arrives, so a test can sign in normally and set
// holdPatch, holdDelete or refusal just before the step it is about.
class ProfileTest : public AccountRootTest {
 protected:
  ProfileTest() {
    // The profile fields the server keeps per account, merged into every user record it sends.
    server.route("GET", "/me", [this](const TestRequest& r) {
      if (holdMe) return TestResponse::held();
      // The account is found by the token in the request, and a token that belongs to no account
      // gets the 401. After a password change the account carries a new token, so the old one
      // stops matching.
      if (const Account* a = byToken(r)) return TestResponse::json({{"user", record(*a)}});
      return TestResponse::json({{"error", "登录已失效"}}, 401);
    });
    server.route("POST", "/auth/login", [this](const TestRequest& r) {
      const QJsonObject body = r.json();
      for (const Account& a : accounts) {
        // A deleted account is passed over as if it had never existed, so its login ends in the
        // 400 below the loop. A wrong password for an existing account is answered inside the loop
        // with its own message.
        if (a.email != body.value("email").toString() || deleted.contains(a.id)) continue;
        if (body.value("password").toString() != "secret-pw") return TestResponse::json({{"error", "密码错误"}}, 400);
        return TestResponse::json({{"token", a.token}, {"user", record(a)}});
      }
      return TestResponse::json({{"error", "账号不存在"}}, 400);
    });
    server.route("PATCH", "/me", [this](const TestRequest& r) {
      const Account* a = byToken(r);
      if (!a) return TestResponse::json({{"error", "登录已失效"}}, 401);
      // The order of the checks matters to the tests. A held request leaves before the merge, so
      // nothing of it reaches `profiles`, and a test that answers it later has to store the new
      // value itself. Holding also wins over a refusal, so holdPatch must be off for a refusal to
      // be sent.
      if (holdPatch) return TestResponse::held();
      if (!refusal.isEmpty()) return TestResponse::json({{"error", refusal}}, 409);
      QJsonObject& kept = profiles[a->id];
      const QJsonObject body = r.json();
      // Fields are merged one by one and those not named in the body stay as they were. A null is
      // stored like any other value: {"avatarImageId": null} replaces an earlier "img-new", which
      // is how the default photo comes back.
      for (auto it = body.begin(); it != body.end(); ++it) kept.insert(it.key(), it.value());
      return TestResponse::json({{"user", record(*a)}});
    });
    server.route("DELETE", "/me", [this](const TestRequest& r) {
      // A held deletion is not carried out: the account is not entered in `deleted`, whatever the
      // test answers afterwards.
      if (holdDelete) return TestResponse::held();
      const Account* a = byToken(r);
      if (!a) return TestResponse::json({{"error", "登录已失效"}}, 401);
      if (r.json().value("password").toString() != "secret-pw") return TestResponse::json({{"error", "密码错误"}}, 400);
      deleted.insert(a->id);
      return TestResponse::json({{"ok", true}});
    });
    // The upload answers with the same id each time. The avatar test looks for that id in the
    // profile change that follows, which ties the two requests together.
    server.route("POST", "/uploads", TestResponse::json({{"imageId", "img-new"}}));
    // The host answers the version, unless a test takes its answer away.
    VekoPlatformChannel::handlers().insert(AppUpdates::kChannel,
                                           [this](QString method, QVariant) -> QCoro::Task<QVariant> {
                                             // A method other than appInfo is refused in the same
                                             // way as a failing host. The exception leaves through
                                             // the coroutine, so it reaches whoever awaits the
                                             // answer and not the code that looked up the handler.
                                             if (method != "appInfo" || hostFails) throw ApiException("unavailable", 0);
                                             co_return QVariantMap{{"versionName", "0.4.11+28"}, {"versionCode", 28}};
                                           });
  }
  // The handler table is shared by the whole program and the handler holds a pointer to this
  // fixture. Left in place, it would be called by a later test after the fixture is gone.
  ~ProfileTest() override { VekoPlatformChannel::handlers().remove(AppUpdates::kChannel); }

  // Starts from the fixture's basic person and lets the kept fields win. With {"name": "新名字"} kept
  // for account a, the record says 新名字 in place of "Name a"; fields without a kept value stay as
  // they were.
  QJsonObject record(const Account& a) const {
    QJsonObject r = person(a);
    const QJsonObject kept = profiles.value(a.id);
    for (auto it = kept.begin(); it != kept.end(); ++it) r.insert(it.key(), it.value());
    return r;
  }

  // The program started again: a new session over the same store, preferences and secrets.
  void restart() {
    // The window goes first because it shows the session, then the session is disposed, and only
    // then is a new one built over the same store. Pointers to screens taken before the call are
    // dead afterwards, so a test has to fetch them again with me() or auth().
    delete root;
    root = nullptr;
    session->dispose();
    SessionEnvironment env;
    env.preferences = [this] { return prefs; };
    env.secureStore = secure;
    env.clock = &clock;
    env.push = push;
    // The update check does nothing here, so the restart adds no request of that kind to the ones
    // a test counts.
    env.checkUpdates = [](std::shared_ptr<RemoteBackend>) {};
    env.chatCrypto = [this](QString id, std::shared_ptr<RemoteBackend> b, std::function<bool()> current,
                            std::shared_ptr<ChatStore> s) {
      auto made = std::make_shared<FakeCrypto>(id, b, current, s);
      cryptos.append(made);
      return made;
    };
    // chatStore, prefs and secure are handed over as they stand. Whatever the new session knows of
    // the account without a fresh login must therefore have been saved by the old one.
    session = std::make_shared<Session>(chatStore, env);
    open();
  }
  // Destination 4 is the me tab. The screen is looked up repeatedly until it exists, and null is
  // returned when it does not appear in time, which is why the callers assert on the result.
  ProfileScreen* me() {
    shell()->selectDestination(4);
    QTest::qWait(20);
    ProfileScreen* screen = nullptr;
    waitUntil([&] { return (screen = root->findChild<ProfileScreen*>("profile-screen")) != nullptr; });
    return screen;
  }
  // The section of `key`, brought into view so the list makes it.
  QWidget* section(ProfileScreen* screen, const QString& key) {
    // The list makes a row's widget when it comes into view, so rowWidget can be null until the
    // scroll has been handled. A section may be made again when its content changes; the tests
    // therefore ask for it anew and do not hold the pointer across a change.
    screen->list()->scrollToKey(key);
    QTest::qWait(20);
    QWidget* made = nullptr;
    waitUntil([&] { return (made = screen->list()->rowWidget(key)) != nullptr; });
    return made;
  }
  // The search is limited to the section named by `group`, so a row that has moved to another
  // group is reported as missing even though its own name still exists on the tab.
  ProfileSettingRow* row(ProfileScreen* screen, const QString& group, const QString& name) {
    QWidget* s = section(screen, group);
    return s ? s->findChild<ProfileSettingRow*>("profile-row-" + name) : nullptr;
  }
  // Null when the top page is not a dialog card. Callers use that both to check that a dialog
  // opened and to tell dialogs from full pages.
  ui::DialogCard* dialog() const { return qobject_cast<ui::DialogCard*>(top()); }
  void tap(QWidget* w) {
    // The assertion leaves this helper only. With a null widget the test is marked failed but its
    // body carries on after the call, so later steps should not depend on the tap having happened.
    ASSERT_NE(w, nullptr);
    // A real press and release at the middle of the widget, so the widget has to accept the mouse
    // there; the wait afterwards lets queued events run before the caller looks at the result.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    QTest::qWait(20);
  }
  QString meName(ProfileScreen* screen) {
    // The label may shorten what it draws to fit the width. fullText gives the name before
    // shortening, so the comparison does not depend on the size of the window.
    auto* label = section(screen, "identity")->findChild<ElidedLabel*>("profile-name");
    return label ? label->fullText() : QString();
  }
  QString accountLine(ProfileScreen* screen) {
    auto* line = section(screen, "identity")->findChild<QPushButton*>("profile-account-line");
    return line ? line->text() : QString();
  }

  // Changed profile fields by account id, laid over the basic person by record(). They belong to
  // the fixture and not to the session, so they survive restart() just as a server's data would.
  QHash<QString, QJsonObject> profiles;
  // Ids of accounts whose deletion was accepted; a login skips them.
  QSet<QString> deleted;
  // While not empty, profile changes are answered with 409 and this text, and nothing is stored.
  QString refusal;
  bool holdMe = false;
  // Leaves DELETE /me unanswered until the test calls answerHeld, so something else can happen
  // while the deletion is under way.
  bool holdDelete = false;
  // Leaves PATCH /me unanswered, which makes the state between the click and the server's reply
  // visible to a test.
  bool holdPatch = false;
  // Makes the host refuse the version question, as on a machine where it cannot be read.
  bool hostFails = false;
};

// Ids are the prefix and a running number, so people("f", 4) gives f0 to f3. Different prefixes
// keep the three lists of the friends reply free of shared ids.
QJsonArray people(const char* prefix, int n) {
  QJsonArray out;
  for (int i = 0; i < n; ++i) out.append(QJsonObject{{"id", QString("%1%2").arg(prefix).arg(i)}, {"name", "P"}});
  return out;
}

// The text of the information dialog on top, or "" without one.
QString dialogText(ui::DialogCard* card) {
  // The title is left out and the other labels are joined with "|". A dialog with a single text
  // therefore gives exactly that text, and a comparison with it also fails when a further label
  // turns up.
  if (!card) return {};
  QStringList texts;
  for (QLabel* l : card->findChildren<QLabel*>())
    if (l != card->titleLabel()) texts << l->text();
  return texts.join("|");
}

TEST_F(ProfileTest, TheMeTabShowsTheCardCountsAndEveryEntryWithItsPage) {
  Account& a = addAccount("a");
  a.chats = QJsonArray{QJsonObject{{"id", "c1"}}, QJsonObject{{"id", "c2"}}};
  // The three lists have different lengths, 4, 3 and 1, and the account has 2 chats. A tile that
  // read the wrong list would show a wrong number and not pass by chance.
  server.route(
      "GET", "/friends",
      TestResponse::json({{"friends", people("f", 4)}, {"following", people("g", 3)}, {"followers", people("h", 1)}}));
  server.route("GET", "/posts*", TestResponse::json({{"posts", QJsonArray()}}));
  // The list of people followed belongs to another family; here it only records what was asked.
  QList<bool> followingAsked;
  hooks.routes.openFollowing = [&followingAsked](bool followers) { followingAsked << followers; };
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  // The version arrives from the host after the screen is made, and the about row compared further
  // down needs it.
  ASSERT_TRUE(waitUntil([&] { return screen->versionName().has_value(); }));
  EXPECT_EQ(meName(screen), "Name a");
  EXPECT_EQ(accountLine(screen), "账号 待同步");
  // The counts come from the session's lists, which are read in the background after the sign-in.
  // The tiles are compared once both lists have their full length.
  ASSERT_TRUE(waitUntil([&] { return session->chats().size() == 2 && session->friends().size() == 4; }));

  // The four tiles: what each shows and where a tap goes.
  struct TileCase {
    // `opened` is called after the tap. Besides judging the result it brings the window back to
    // the me tab, so that the next tile can be found and tapped.
    const char* key;
    QString text;
    std::function<bool()> opened;
  };
  // Makes the check for a tile that opens a page of the class `cls`. The page is popped even when
  // its class is wrong, so one failing tile does not leave the window at depth 2 for the ones
  // after it.
  auto pushed = [this](const char* cls) {
    return [this, cls] {
      const bool ok =
          waitUntil([&] { return nav()->depth() == 2; }) && QString(top()->metaObject()->className()).endsWith(cls);
      if (nav()->depth() == 2) nav()->pop();
      return ok && waitUntil([&] { return nav()->depth() == 1; });
    };
  };
  // The table has to run in this order. followingAsked keeps growing: [false] after the first tile
  // and [false, true] after the second, and each check compares the whole list, so an extra or
  // repeated call shows as well.
  const QList<TileCase> tiles{
      {"profile-count-following", "3 我的关注", [&] { return followingAsked == QList<bool>{false}; }},
      {"profile-count-followers", "1 我的粉丝",
       [&] {
         return followingAsked == QList<bool>{false, true};
       }},
      {"profile-count-friends", "4 我的友人", pushed("FriendsScreen")},
      {"profile-count-chats", "2 已建立会话",
       [&] {
         // Index 2 is the chats destination. The tile switches tabs and pushes nothing, so the way
         // back is to select the me tab again, not to pop.
         const bool ok = shell()->index() == 2;
         shell()->selectDestination(4);
         QTest::qWait(20);
         return ok;
       }},
  };
  for (const TileCase& t : tiles) {
    SCOPED_TRACE(t.key);
    auto* tile = section(screen, "relationships")->findChild<QAbstractButton*>(t.key);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->text(), t.text);
    EXPECT_EQ(tile->accessibleName(), t.text);
    tap(tile);
    EXPECT_TRUE(t.opened());
  }
  // Chosen by the keyboard, the chats tile hands the keyboard into the chats it shows: the me tab it stood on
  // hides, and the keyboard went on to the rail, where a screen reader named the feed as if it had opened.
  root->activateWindow();
  // Keyboard focus is given to widgets of an active window, so the window must be active before
  // focusWidget can say anything.
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  auto* chatsTile = section(screen, "relationships")->findChild<QAbstractButton*>("profile-count-chats");
  ASSERT_NE(chatsTile, nullptr);
  chatsTile->setFocus(Qt::TabFocusReason);
  QTest::keyClick(chatsTile, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return shell()->index() == 2; }));
  QTest::qWait(20);
  QWidget* landed = QApplication::focusWidget();
  ASSERT_NE(landed, nullptr);
  // Being visible is not enough, because the rail beside the page is visible too. The focused
  // widget must lie inside the page the shell now shows.
  EXPECT_TRUE(landed->isVisible() && shell()->page()->isAncestorOf(landed)) << landed->objectName().toStdString();
  EXPECT_FALSE(landed->objectName().startsWith(QStringLiteral("rail-"))) << landed->objectName().toStdString();
  shell()->selectDestination(4);
  QTest::qWait(20);

  // Every entry: where it sits, what it shows under its title, and what a tap opens. Entries whose
  // page this build lacks are not listed at all.
  struct Entry {
    // `opens` is compared exactly with a dialog's title but only as the end of a page's class
    // name, so an entry may give the name with or without its namespace.
    const char* group;
    const char* name;
    QString title, value;
    QString opens;      // a dialog's title, or the class of the pushed page
    QString plan = {};  // a planned row's own sentence
  };
  const QString planned = "筹备中";
  // Nineteen rows, five of them planned. A planned row is recognised by a non-empty `plan`, shows
  // 筹备中 as its value and opens a dialog that carries its title.
  const QList<Entry> entries{
      {"group-appearance", "background", "软件背景", "五个页面共用", "DesktopWallpaperSettings"},
      {"group-appearance", "notifications", "通知与声音", planned, "通知与声音",
       "将集中管理消息提醒、提示音和通话提醒。当前会话的免打扰可在聊天资料页设置。"},
      {"group-appearance", "general", "通用设置", "", "GeneralSettingsScreen"},
      {"group-account", "accounts", "切换账号 / 添加账号", "", "veko::AccountManagerScreen"},
      {"group-account", "presence", "在线状态", "", "PresencePrivacyScreen"},
      {"group-account", "security", "账号与安全", "", "AccountSecurityScreen"},
      {"group-account", "privacy", "隐私与数据", "", "隐私与数据"},
      {"group-account", "blacklist", "黑名单管理", "", "BlacklistScreen"},
      {"group-content", "bookmarks", "收藏与书签", "", "BookmarksScreen"},
      {"group-content", "status", "个人状态", "", "PersonalStatusScreen"},
      {"group-content", "video", "创作与视频", planned, "创作与视频", "为后续短视频发布、创作草稿和内容管理预留入口。"},
      {"group-ai", "ai", "AI 与模型", "", "AiProviderScreen"},
      {"group-ai", "data", "数据与存储", planned, "数据与存储", "将提供缓存用量、文件管理和下载偏好。"},
      {"group-ai", "life", "生活服务", planned, "生活服务", "按照 VEKO 规划逐步接入地图、出行和服务订单。"},
      {"group-ai", "wallet", "维柯币与钱包", planned, "维柯币与钱包",
       "为后续维柯币、支付与 NFC 服务保留入口，目前尚未开放交易。"},
      {"group-help", "storage", "存储与缓存", "查看可清理空间与文件预览", "StorageMaintenanceScreen"},
      {"group-help", "update", "应用更新", "检查更新", "AppUpdateScreen"},
      {"group-help", "help", "帮助与反馈", "", "帮助与反馈"},
      {"group-help", "about", "关于 VEKO", "0.4.11+28 · Linux", "关于 VEKO"},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    // Each pass looks the row up again, which also scrolls its group into view. Opening and
    // closing a page in between could have replaced the widget.
    ProfileSettingRow* r = row(screen, e.group, e.name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->title(), e.title);
    EXPECT_EQ(r->valueLine(), e.value);
    EXPECT_EQ(r->planned(), !e.plan.isEmpty());
    tap(r);
    ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2; }));
    // Dialogs and pages both raise the depth to 2, so the depth alone does not tell what opened;
    // the type of the top page decides which check applies.
    if (ui::DialogCard* card = dialog()) {
      EXPECT_EQ(card->titleLabel()->text(), e.opens);
      if (!e.plan.isEmpty()) {
        // The entry's own sentence stands between two fixed paragraphs. Comparing the whole text
        // makes sure that neither the frame nor the sentence is missing and that nothing else is
        // in the dialog.
        EXPECT_EQ(dialogText(card), "功能筹备中\n\n" + e.plan + "\n\n当前入口用于后续升级，暂不提供设置操作。");
      }
    } else {
      EXPECT_TRUE(QString(top()->metaObject()->className()).endsWith(e.opens)) << top()->metaObject()->className();
    }
    nav()->pop();
    ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
  }
  // The theme card opens the theme page.
  tap(section(screen, "theme")->findChild<ProfileSettingRow*>("profile-row-theme"));
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2; }));
  EXPECT_STREQ(top()->metaObject()->className(), "veko::ThemeSettingsScreen");
  nav()->pop();
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
}

// A tile whose page is not in the routes is not offered (the shell fills the follow lists); without the
// shell's chat destination "已建立会话" opens the chat list on a page of its own.
TEST_F(ProfileTest, TilesWithoutAPageAreLeftOutAndTheChatsTileCanStandAlone) {
  Account& a = addAccount("a");
  a.chats = QJsonArray{QJsonObject{{"id", "c1"}}};
  open();
  signInTo("a");
  ProfileScreen* shellMe = me();
  ASSERT_NE(shellMe, nullptr);
  QWidget* counts = section(shellMe, "relationships");
  EXPECT_NE(counts->findChild<QAbstractButton*>("profile-count-following"), nullptr);
  EXPECT_NE(counts->findChild<QAbstractButton*>("profile-count-followers"), nullptr);
  EXPECT_NE(counts->findChild<QAbstractButton*>("profile-count-friends"), nullptr);
  // The shell has already given its own profile screen a way to make the chat list. The test
  // borrows it for the second screen below.
  ASSERT_TRUE(shellMe->chatListPage());

  // The same screen on a page of its own, with no chat destination to switch to and no follow lists.
  ShellRoutes routes = shell()->routes();
  routes.openFollowing = nullptr;
  // The null second argument leaves this screen without a chat destination. Its chats tile then
  // has nowhere to switch to and pushes a page, which is why the depth goes to 3 and not back to a
  // tab.
  auto* alone = new ProfileScreen(session.get(), nullptr, routes);
  alone->setChatListPage(shellMe->chatListPage());
  auto opening = nav()->push(alone);
  Q_UNUSED(opening);
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return session->chats().size() == 1; }));
  auto* chats = section(alone, "relationships")->findChild<QAbstractButton*>("profile-count-chats");
  ASSERT_NE(chats, nullptr);
  EXPECT_EQ(section(alone, "relationships")->findChild<QAbstractButton*>("profile-count-following"), nullptr);
  EXPECT_EQ(section(alone, "relationships")->findChild<QAbstractButton*>("profile-count-followers"), nullptr);
  EXPECT_EQ(chats->text(), "1 已建立会话");
  tap(chats);
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 3; }));
  EXPECT_EQ(top()->objectName(), "profile-chats-page");
  auto* title = top()->findChild<QLabel*>("look-app-bar-title");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text(), "已建立会话");
  // The list is recognised by its class name, so the test needs no header for that screen. Finding
  // the title alone would not show that the page holds the real chat list.
  bool holdsList = false;
  for (QWidget* w : top()->findChildren<QWidget*>())
    holdsList |= QString(w->metaObject()->className()) == "veko::MessageListScreen";
  EXPECT_TRUE(holdsList);
  EXPECT_EQ(shell()->index(), 4);  // the shell stayed where it was
}

// Outside the desktop layout the background row is the me tab's own and says whether a photo is set.
TEST_F(ProfileTest, OutsideTheDesktopTheBackgroundRowIsThePagesOwn) {
  addAccount("a");
  int opened = 0;
  // Like the layout flag, the route is set before open(), which builds the window from them. The
  // counter proves that the tap went to this route.
  hooks.routes.openProfileBackground = [&opened] { ++opened; };
  desktop = false;
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  ProfileSettingRow* r = row(screen, "group-appearance", "background");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->title(), "我的页面背景");
  EXPECT_EQ(r->valueLine(), "默认背景");
  tap(r);
  EXPECT_EQ(opened, 1);
  // The change goes through the server: the PATCH handler keeps the id and returns the new record,
  // and the row reads it from the session.
  await(session->updateProfile({{"profileBackgroundImageId", "bg-1"}}));
  ASSERT_TRUE(waitUntil([&] {
    // The row is fetched inside the wait because the change can replace it; a pointer from before
    // would keep showing, or no longer have, the old value.
    ProfileSettingRow* now = row(screen, "group-appearance", "background");
    return now && now->valueLine() == "自定义照片";
  }));
}

TEST_F(ProfileTest, WithoutTheHostTheAboutRowSaysTheVersionIsUnknown) {
  // Set before open(), so that the first question about the version already fails.
  hostFails = true;
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  QTest::qWait(30);
  EXPECT_EQ(row(screen, "group-help", "about")->valueLine(), "版本信息暂不可用 · Linux");
  tap(row(screen, "group-help", "about"));
  ASSERT_NE(dialog(), nullptr);
  bool found = false;
  // The dialog puts its own word 版本 before the same line the row shows, hence the repeated word in
  // the expected text.
  for (QLabel* l : dialog()->findChildren<QLabel*>()) found |= l->text().contains("版本 版本信息暂不可用 · Linux");
  EXPECT_TRUE(found);
}

TEST_F(ProfileTest, TheDrawerOpensTheSettingsPageAndPullingReadsTheProfile) {
  addAccount("a");
  open();
  signInTo("a");
  shell()->openDrawer();
  QTest::qWait(30);
  auto* entry = root->findChild<QWidget*>("drawer-entry-settings");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->isVisibleTo(root));
  tap(entry);
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountSettingsScreen>() != nullptr; }));
  // The settings page holds a ProfileScreen in its settings-only form. It lacks the identity
  // section and begins with the personal group, whose place in the tab is taken by the card.
  ProfileScreen* settings = topAs<AccountSettingsScreen>()->profile();
  EXPECT_TRUE(settings->settingsOnly());
  ASSERT_FALSE(settings->list()->keys().isEmpty());
  EXPECT_EQ(settings->list()->keys().first(), "group-personal");
  EXPECT_FALSE(settings->list()->keys().contains("identity"));
  EXPECT_EQ(settings->list()->objectName(), "account-settings-list");
  auto* group = section(settings, "group-personal")->findChild<ProfileSettingGroup*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->accessibleName(), "个人资料");

  // The base is taken after the page has opened, so reads made on the way do not count. The wait
  // for exactly one more read shows that a pull leads to one, and the second wait that the
  // indicator goes away again.
  const int before = server.count("GET", "/me");
  settings->list()->startRefresh();
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/me") == before + 1; }));
  ASSERT_TRUE(waitUntil([&] { return !settings->list()->refreshing(); }));
}

// A tab switch fades from a picture of the tab left, and taking it sends the hidden me tab its new size
// first: the sections made then painted nothing in the window, below the card and the counts.
TEST_F(ProfileTest, AfterASwitchFromAResizedWindowEverySectionInViewPaints) {
  addAccount("a");
  open();
  signInTo("a");
  // Motion must be on, because the fade between tabs, and with it the picture of the tab left,
  // belongs to the animated switch.
  ui::Motion::setReduced(false);
  shell()->selectDestination(0);
  // The window is resized while the me tab is hidden, so the tab learns its new size when it is
  // next shown or drawn. Resizing it in view would take another path and not reach the case
  // tested.
  root->resize(1600, 1000);
  QTest::qWait(20);
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return screen->list()->rowWidget("group-account") != nullptr; }));
  for (const QString& key : screen->list()->keys()) {
    // rowWidget gives null for sections that are out of view and not yet made. A made section with
    // updates switched off would take its place in the layout and draw nothing.
    if (QWidget* made = screen->list()->rowWidget(key)) {
      EXPECT_TRUE(made->updatesEnabled()) << qPrintable(key);
    }
  }
}

TEST_F(ProfileTest, AStreamingAnswerRebuildsNothingAndTheScrollStays) {
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  QTest::qWait(50);
  // Away from the top on purpose: with the bar at zero, a rebuild that threw the position away
  // would go unnoticed.
  screen->list()->verticalScrollBar()->setValue(300);
  // Settled: the sign-in's own reloads have landed and the rows in view are made. A reply that a busy
  // machine delivers later than the quiet spell would make its row during the streaming below, so the
  // spell stretches with the machine's load.
  qint64 settled = -1;
  // rowsMade is a running total. The loop ends when a whole quiet spell passes without it growing;
  // starting from -1 makes sure that at least one spell is waited for.
  while (settled != screen->list()->rowsMade()) {
    settled = screen->list()->rowsMade();
    QTest::qWait(veko::test::patience(200));
  }
  // The position is read back and not assumed to be 300, since a scroll bar limits a value to its
  // range. It must be above zero for the later comparison to mean anything.
  const int at = screen->list()->verticalScrollBar()->value();
  ASSERT_GT(at, 0);
  const qint64 made = screen->list()->rowsMade();
  for (int i = 0; i < 40; ++i) {
    // Each round lengthens the AI answer by one character and announces the change by hand, forty
    // times in all. The me tab hears every signal, but nothing it shows has changed, so no row may
    // be made.
    SessionProbe::aiChat(*session).body += "字";
    emit session->changed();
    QTest::qWait(1);
  }
  QTest::qWait(30);
  EXPECT_EQ(screen->list()->rowsMade(), made);
  EXPECT_EQ(screen->list()->verticalScrollBar()->value(), at);
  // A change of what is shown makes its section again, and only that one.
  screen->list()->verticalScrollBar()->setValue(0);
  QTest::qWait(30);
  // Scrolling to the top can itself make rows, so the total is taken afresh once that has settled.
  // From here the rename accounts for exactly one more, the identity section.
  const qint64 atTop = screen->list()->rowsMade();
  await(session->updateProfile({{"name", "新名字"}}));
  QTest::qWait(30);
  EXPECT_EQ(screen->list()->rowsMade(), atTop + 1);
  EXPECT_EQ(meName(screen), "新名字");
}

TEST_F(ProfileTest, RenameSendsTheNameAsTyped) {
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  click(section(screen, "identity")->findChild<QAbstractButton*>("profile-edit-name"));
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(field("profile-rename-field")->text(), "Name a");
  EXPECT_EQ(field("profile-rename-field")->maxLength(), 30);
  // The blanks around the name are the point of the test: the request body and the shown name must
  // both contain them, so neither the dialog nor the screen may trim.
  type("profile-rename-field", "  小雨 ");
  click("profile-rename-field-confirm");
  ASSERT_TRUE(server.waitForRequest("PATCH", "/me"));
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"name", "  小雨 "}}));
  ASSERT_TRUE(waitUntil([&] { return meName(screen) == "  小雨 "; }));
}

TEST_F(ProfileTest, ANewPhotoIsUploadedAndTheDefaultComesBack) {
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  const QString path = dir.filePath("face.png");
  {
    // The inner block closes the file before the picker opens it, so the whole picture is on disk
    // by then.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png(Qt::red));
  }
  // Stands in for the system's file dialog and answers with the file just written. It must be on
  // the screen before the sheet's pick button is clicked.
  auto dialogs = std::make_shared<ScriptedDialogs>();
  dialogs->open = ScriptedDialogs::file(path, "image/png");
  screen->setPhotoPicker(filePhotoPicker(dialogs));

  // A burst of clicks opens one sheet.
  auto* avatar = section(screen, "identity")->findChild<QAbstractButton*>("profile-avatar");
  ASSERT_NE(avatar, nullptr);
  EXPECT_EQ(avatar->accessibleName(), "更换头像");
  // No events run between the two clicks, so the second arrives before the sheet can cover the
  // button. A depth of 3 afterwards would mean two sheets.
  avatar->click();
  avatar->click();
  QTest::qWait(30);
  EXPECT_EQ(nav()->depth(), 2);
  ASSERT_NE(top()->findChild<QWidget*>("profile-avatar-sheet"), nullptr);
  EXPECT_EQ(top()->findChild<QAbstractButton*>("profile-avatar-reset"), nullptr);  // no photo yet
  click("profile-avatar-pick");
  // The toast is the last step, after the upload and the profile change, so both requests can be
  // counted at once without further waiting.
  ASSERT_TRUE(waitUntil([&] { return toastText() == "头像已更新"; }));
  EXPECT_EQ(server.count("POST", "/uploads"), 1);
  // The body holds the new image id alone. Sending the rest of the profile along could overwrite a
  // change made on another device.
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"avatarImageId", "img-new"}}));
  EXPECT_EQ(session->user()->value("avatarImageId"), "img-new");

  section(screen, "identity")->findChild<QAbstractButton*>("profile-avatar")->click();
  QTest::qWait(30);
  click("profile-avatar-reset");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "已恢复默认头像"; }));
  // The default photo is asked for with an explicit null. An empty object would leave the stored
  // id as it is, because the server merges the fields it is given. The upload count stays at 1, as
  // nothing is uploaded for this.
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"avatarImageId", QJsonValue::Null}}));
  EXPECT_EQ(server.count("POST", "/uploads"), 1);
}

TEST_F(ProfileTest, DeletionNeedsTheRightPasswordAndLeavesNoTokenBehind) {
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  // One pass through the deletion dialog, starting from the me tab. The section is looked up anew
  // on each call, since the first attempt has come and gone by the second. An assertion in here
  // ends the lambda and not the test.
  auto askDeletion = [&](const QString& password) {
    click(section(screen, "actions")->findChild<QAbstractButton*>("profile-delete-account"));
    ASSERT_NE(dialog(), nullptr);
    QLineEdit* secret = field("profile-delete-password");
    ASSERT_NE(secret, nullptr);
    EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
    // The hint asks input methods not to store what is typed, which hiding the characters on
    // screen does not do.
    EXPECT_TRUE(secret->inputMethodHints() & Qt::ImhSensitiveData);
    type("profile-delete-password", password);
    click("profile-delete-password-confirm");
  };
  askDeletion("wrong-pw");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "密码错误"; }));
  // A refused deletion must leave everything as it was: the same account is signed in and the
  // shell still stands.
  EXPECT_EQ(session->userId(), QString("a"));
  EXPECT_TRUE(shellShown());

  askDeletion("secret-pw");
  ASSERT_TRUE(waitUntil([&] { return auth() != nullptr; }));
  EXPECT_EQ(server.last("DELETE", "/me")->json(), (QJsonObject{{"password", "secret-pw"}}));
  EXPECT_FALSE(session->userId());

  // Started again, the program begins at sign-in: no token of the deleted account is kept.
  ASSERT_TRUE(waitUntil([&] { return !secure->values.contains(Session::kSessionTokenKey); }));
  ASSERT_TRUE(waitUntil([&] { return !savedToken("a").has_value(); }));
  restart();
  EXPECT_NE(auth(), nullptr);
  EXPECT_FALSE(session->userId());
}

TEST_F(ProfileTest, ASwitchWhileDeletingKeepsTheOtherAccount) {
  addAccount("a");
  addAccount("b");
  open();
  // Both accounts are known to this computer afterwards and a is the one in use, as the token on
  // the deletion request below confirms.
  signInBoth("b", "a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  holdDelete = true;
  click(section(screen, "actions")->findChild<QAbstractButton*>("profile-delete-account"));
  type("profile-delete-password", "secret-pw");
  click("profile-delete-password-confirm");
  ASSERT_TRUE(server.waitForRequest("DELETE", "/me"));
  // The deletion must carry a's token. It is the first thing to check, because a request sent in
  // b's name would delete the wrong account.
  EXPECT_TRUE(server.last("DELETE", "/me")->header("authorization").endsWith("tok-a"));
  switchTo("b");
  ASSERT_EQ(session->userId(), QString("b"));
  // The deletion's reply, if its connection is still open, arrives for an account no longer shown.
  server.answerHeld("/me", TestResponse::json({{"ok", true}}));
  QTest::qWait(100);
  EXPECT_EQ(session->userId(), QString("b"));
  // Finishing a deletion signs the deleted account out. Done after the switch it would hit b, so
  // no logout may have been sent and b stays the account in use.
  EXPECT_EQ(server.count("POST", "/auth/logout"), 0);
}

TEST_F(ProfileTest, TheDemoRefusesDeletionAndPhotosBeforeAnyRequest) {
  open();
  await(session->enterDemo());
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  // Taken once the demo and its me tab stand. The comparison at the end covers requests of every
  // kind, so a stray upload or profile read would be noticed as well.
  const int requests = static_cast<int>(server.requests().size());
  click(section(screen, "actions")->findChild<QAbstractButton*>("profile-delete-account"));
  ASSERT_TRUE(waitUntil([&] { return toastText() == "演示账号无需注销。退出后即可使用真实账号。"; }));
  // Still at the root page: the refusal comes before the password dialog and does not wait for a
  // password to be typed.
  EXPECT_EQ(nav()->depth(), 1);
  auto* logout = section(screen, "actions")->findChild<QAbstractButton*>("profile-logout");
  EXPECT_EQ(logout->text(), "退出演示");
  EXPECT_FALSE(section(screen, "identity")->findChild<QAbstractButton*>("profile-account-line")->isEnabled());

  section(screen, "identity")->findChild<QAbstractButton*>("profile-avatar")->click();
  QTest::qWait(30);
  // The avatar sheet does open in the demo; the refusal comes when a photo is to be picked.
  click("profile-avatar-pick");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "图片分享需要登录并连接服务；离线演示支持文字体验。"; }));
  EXPECT_EQ(server.requests().size(), requests);
}

// ---- online status ----

TEST_F(ProfileTest, HidingShowsAtOnceShowingOnlyOnceTheServerTookIt) {
  addAccount("a");
  open();
  signInTo("a");
  tap(row(me(), "group-account", "presence"));
  ASSERT_TRUE(waitUntil([&] { return topAs<PresencePrivacyScreen>() != nullptr; }));
  auto* toggle = find<QAbstractButton>("presence-switch");
  auto* progress = find<QWidget>("presence-progress");
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_FALSE(progress->isVisibleTo(top()));

  // Held from here on, so the page can be examined between the click and the reply. Turning the
  // status off is shown at once, while turning it on waits for the server, so nobody is told they
  // are visible before it is true.
  holdPatch = true;
  click(toggle);
  ASSERT_TRUE(server.waitForRequest("PATCH", "/me"));
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"presenceVisible", false}}));
  EXPECT_FALSE(toggle->isChecked());  // off before the server answered
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_TRUE(progress->isVisibleTo(top()));
  // The held request was never merged, so the test stores the new value itself. It has to come
  // before the answer, because record() reads `profiles` while the reply is being built.
  profiles["a"].insert("presenceVisible", false);
  ASSERT_TRUE(server.answerHeld("/me", TestResponse::json({{"user", record(accounts.front())}})));
  ASSERT_TRUE(waitUntil([&] { return toggle->isEnabled(); }));
  EXPECT_FALSE(toggle->isChecked());

  click(toggle);
  // The 2 asks for the second PATCH in total. Without it the wait would be satisfied by the first
  // one, which is already on record.
  ASSERT_TRUE(server.waitForRequest("PATCH", "/me", 2));
  EXPECT_FALSE(toggle->isChecked());  // on only once the server took it
  profiles["a"].insert("presenceVisible", true);
  ASSERT_TRUE(server.answerHeld("/me", TestResponse::json({{"user", record(accounts.front())}})));
  ASSERT_TRUE(waitUntil([&] { return toggle->isEnabled(); }));
  EXPECT_TRUE(toggle->isChecked());

  // A refusal: the message, and the switch back where the server keeps it.
  holdPatch = false;
  refusal = "暂时无法修改在线状态";
  click(toggle);
  ASSERT_TRUE(waitUntil([&] { return toastText() == "暂时无法修改在线状态"; }));
  ASSERT_TRUE(waitUntil([&] { return toggle->isEnabled(); }));
  // Switching off had been shown at once; after the refusal the switch has to return to on, the
  // value the server still holds.
  EXPECT_TRUE(toggle->isChecked());
}

TEST_F(ProfileTest, TheDemoShowsOnlineStatusButCannotChangeIt) {
  open();
  await(session->enterDemo());
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  // Pushed directly and not reached through a row, so the test speaks of the page itself whatever
  // the me tab offers in the demo.
  auto opening = nav()->push(new PresencePrivacyScreen(session.get()));
  Q_UNUSED(opening);
  QTest::qWait(20);
  auto* toggle = find<QAbstractButton>("presence-switch");
  EXPECT_EQ(toggle->isChecked(), session->presenceEnabled());
  EXPECT_FALSE(toggle->isEnabled());
}

// ---- language and text size ----

TEST_F(ProfileTest, TheCountTilesFollowTheFontSize) {
  // The tiles took their size once, from what stood around them when they were made: after 特大 the rest
  // of the window grew and the counts standing on the tab kept their size, and tiles made again later
  // asked a card not yet placed in the window.
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  // Gives the pixel sizes of the labels in the first tile. The tile is looked up on each call
  // because it may have been made again, and an empty list stands for "not there yet" so that a
  // wait simply tries once more. ensurePolished applies the style sheet's font before it is
  // measured.
  const auto sizes = [&] {
    QWidget* tile = section(screen, "relationships")->findChild<QWidget*>("profile-count-following");
    QList<int> px;
    if (!tile) return px;
    for (QLabel* label : tile->findChildren<QLabel*>()) {
      label->ensurePolished();
      px << label->fontInfo().pixelSize();
    }
    return px;
  };
  ASSERT_EQ(sizes(), (QList<int>{17, 12}));
  // Chosen on its page: the tab's rows are made again as they come back into view.
  tap(row(screen, "group-appearance", "general"));
  ASSERT_TRUE(waitUntil([&] { return topAs<GeneralSettingsScreen>() != nullptr; }));
  click("font-size-1.3");
  ASSERT_TRUE(waitUntil([&] { return adapter->appearance()->fontSize() == 1.3; }));
  nav()->pop();
  ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
  // At 1.3 the sizes 17 and 12 become 22.1 and 15.6, shown as 22 and 16 whole pixels.
  EXPECT_TRUE(waitUntil([&] { return sizes() == QList<int>{22, 16}; })) << sizes().size();
  // Changed while the tiles stand in view.
  ASSERT_EQ(sizes(), (QList<int>{22, 16}));
  // Set directly on the preferences while the tab is in front. No page is opened or closed, so
  // nothing but the change itself can bring the tiles to the new size.
  await(adapter->appearance()->setFontSize(1.0));
  EXPECT_TRUE(waitUntil([&] { return sizes() == QList<int>{17, 12}; }));
}

TEST_F(ProfileTest, EnglishTurnsTheWindowEnglishAtOnceAndARefusedWriteKeepsTheChoice) {
  addAccount("a");
  open();
  signInTo("a");
  tap(row(me(), "group-appearance", "general"));
  ASSERT_TRUE(waitUntil([&] { return topAs<GeneralSettingsScreen>() != nullptr; }));
  EXPECT_TRUE(find<QAbstractButton>("language-zh")->isChecked());
  // The English choice is written in English even while the window is Chinese, so someone who
  // cannot read Chinese can find it.
  EXPECT_EQ(find<QAbstractButton>("language-en")->text(), "English");
  for (const char* key : {"font-size-0.85", "font-size-1.0", "font-size-1.15", "font-size-1.3"})
    EXPECT_NE(top()->findChild<QAbstractButton*>(key), nullptr) << key;
  EXPECT_TRUE(find<QAbstractButton>("font-size-1.0")->isChecked());

  click("language-en");
  ASSERT_TRUE(waitUntil([&] { return adapter->appearance()->language() == "en"; }));
  QTest::qWait(20);
  EXPECT_TRUE(find<QAbstractButton>("language-en")->isChecked());
  // The other choice and the page title change on the page already open, which shows that the
  // texts are redone in place.
  EXPECT_EQ(find<QAbstractButton>("language-zh")->text(), "Simplified Chinese");
  EXPECT_EQ(find<QLabel>("look-app-bar-title")->text(), "General settings");

  click("font-size-1.15");
  ASSERT_TRUE(waitUntil([&] { return adapter->appearance()->fontSize() == 1.15; }));
  EXPECT_TRUE(find<QAbstractButton>("font-size-1.15")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("font-size-1.0")->isChecked());
  // The preview shows three sizes at the chosen scale, not the window's one size three times.
  QTest::qWait(20);
  // All three are measured at the scale of 1.15 chosen above. The sizes 14, 25 and 18 differ,
  // which a style applied to the whole window could flatten into one.
  for (const auto& [name, px] : {std::pair{"font-size-preview-small", 14}, std::pair{"font-size-preview-title", 25},
                                 std::pair{"font-size-preview-body", 18}}) {
    QLabel* line = find<QLabel>(name);
    line->ensurePolished();
    EXPECT_EQ(line->fontInfo().pixelSize(), px) << name;
  }

  // The preferences file can no longer be written: the old choice stays, and the failure is said.
  const QString file = dir.filePath("appearance.ini");
  // A folder now bears the file's name, so opening it for writing fails. Removing write permission
  // would not do for every user, since an administrator account may write regardless.
  QFile::remove(file);
  ASSERT_TRUE(QDir().mkpath(file));
  click("font-size-0.85");
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  QTest::qWait(20);
  // The preferences hold the value that was last saved, not the one asked for, and the buttons
  // follow the preferences. The new size must therefore show neither in the value nor in the
  // checked button.
  EXPECT_EQ(adapter->appearance()->fontSize(), 1.15);
  EXPECT_TRUE(find<QAbstractButton>("font-size-1.15")->isChecked());
  EXPECT_FALSE(find<QAbstractButton>("font-size-0.85")->isChecked());
}

// The theme and the text size are each one of several: radio choices to a screen reader, the one in use
// checked, each chosen by Space, Enter or a screen reader's press (the store decides which is checked).
TEST_F(ProfileTest, TheThemeAndTextSizeChoicesAreOneOfSeveral) {
  addAccount("a");
  open();
  signInTo("a");
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  // Each set is a way to open its page from the me tab and the names of the choices on it. The
  // same check then runs on both pages.
  const std::pair<std::function<void()>, QStringList> sets[] = {
      {[&] { tap(section(me(), "theme")->findChild<ProfileSettingRow*>("profile-row-theme")); },
       {"desktop-theme-light", "desktop-theme-dark"}},
      {[&] { tap(row(me(), "group-appearance", "general")); },
       {"font-size-0.85", "font-size-1.0", "font-size-1.15", "font-size-1.3"}},
  };
  for (const auto& [openPage, names] : sets) {
    SCOPED_TRACE(names.first().toStdString());
    openPage();
    ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 2; }));
    // The check is given a function and not a list, so it can find the buttons again after a
    // choice. It returns a description of each fault; an empty result is a pass.
    const QStringList faults = oneOfSeveralFaults([&] {
      QList<QAbstractButton*> set;
      for (const QString& name : names)
        if (auto* choice = top()->findChild<QAbstractButton*>(name)) set << choice;
      return set;
    });
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
    // The last choice may still be on its way to the file. Waiting for it keeps the save of one
    // set out of the next.
    ASSERT_TRUE(waitUntil([&] { return !adapter->appearance()->saving(); }));
    nav()->pop();
    ASSERT_TRUE(waitUntil([&] { return nav()->depth() == 1; }));
  }
}

// A choice made from the keyboard keeps the keyboard on the choice, through the save that turns every
// choice off for a moment and through the new language and text size the whole window takes.
TEST_F(ProfileTest, AChoiceMadeFromTheKeyboardKeepsTheKeyboard) {
  addAccount("a");
  open();
  signInTo("a");
  tap(row(me(), "group-appearance", "general"));
  ASSERT_TRUE(waitUntil([&] { return topAs<GeneralSettingsScreen>() != nullptr; }));
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  // The order matters: font-size-reset is a real change only because the first entry moved the
  // size to 1.3. By then the window is in English, so the reset runs in the other language too.
  const std::pair<const char*, std::function<bool()>> choices[] = {
      {"font-size-1.3", [&] { return adapter->appearance()->fontSize() == 1.3; }},
      {"language-en", [&] { return adapter->appearance()->language() == "en"; }},
      {"font-size-reset", [&] { return adapter->appearance()->fontSize() == 1.0; }},
  };
  for (const auto& [name, chosen] : choices) {
    // The guarded pointer turns null when its button is destroyed. The second assertion on it
    // below therefore fails if the page was rebuilt instead of updated, which would also have lost
    // the keyboard.
    const QPointer<QAbstractButton> choice = find<QAbstractButton>(name);
    ASSERT_TRUE(choice) << name;
    choice->setFocus(Qt::TabFocusReason);
    QTest::keyClick(choice, Qt::Key_Space);
    // The new value may be visible while the choices are still disabled for the save. The focus is
    // judged after both, as the disabling is what could drive it away.
    ASSERT_TRUE(waitUntil([&] { return chosen() && !adapter->appearance()->saving(); })) << name;
    QTest::qWait(20);
    ASSERT_TRUE(choice) << name;
    EXPECT_EQ(QApplication::focusWidget(), choice.data())
        << name << " left the keyboard on "
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
}

// ---- account security and the password ----

class PasswordTest : public ProfileTest {
 protected:
  PasswordTest() {
    server.route("POST", "/auth/change-password/request-code", [this](const TestRequest&) {
      // Challenges are numbered ch-1, ch-2 and so on, so the submitted form shows which one it
      // belongs to.
      ++challenges;
      return TestResponse::json({{"challengeId", QString("ch-%1").arg(challenges)}, {"expiresInSeconds", 600}});
    });
    server.route("POST", "/auth/change-password", [this](const TestRequest& r) {
      // A held change leaves the token untouched, so the test can answer it as it likes and the
      // session stays valid.
      if (holdChange) return TestResponse::held();
      if (r.json().value("code").toString() != "123456") return TestResponse::json({{"error", "验证码错误"}}, 400);
      for (Account& a : accounts) {
        if (r.header("authorization") != "Bearer " + a.token.toUtf8()) continue;
        // The account is found by its full authorization header, then "tok-a" becomes "tok-a-new".
        // The reply carries the new token, which this computer must take over to stay signed in.
        a.token = "tok-" + a.id + "-new";
        return TestResponse::json({{"token", a.token}, {"user", record(a)}});
      }
      return TestResponse::json({{"error", "登录已失效"}}, 401);
    });
  }
  // Goes through the security page, which stays beneath the form. The depth is then 3, and closing
  // the form leads back to the security page. Null means that one of the two pages did not open.
  EmailPasswordChangeScreen* openPassword() {
    tap(row(me(), "group-account", "security"));
    if (!waitUntil([&] { return topAs<AccountSecurityScreen>() != nullptr; })) return nullptr;
    tap(find<QWidget>("security-row-password"));
    if (!waitUntil([&] { return topAs<EmailPasswordChangeScreen>() != nullptr; })) return nullptr;
    return topAs<EmailPasswordChangeScreen>();
  }
  // A hidden label counts as empty, so a message left over in a label that is no longer shown is
  // not taken for a current one.
  QString shownText(const QString& key) const {
    auto* label = top()->findChild<QLabel*>(key);
    return label && label->isVisibleTo(top()) ? label->text() : QString();
  }
  // Number of codes asked for so far; it makes the challenge ids distinct.
  int challenges = 0;
  // Keeps the password change waiting so that the busy form can be examined.
  bool holdChange = false;
};

TEST_F(PasswordTest, TheCodeButtonCountsDownOnTheSessionClock) {
  addAccount("a");
  open();
  signInTo("a");
  EmailPasswordChangeScreen* page = openPassword();
  ASSERT_NE(page, nullptr);
  auto* code = find<QPushButton>("password-send-code");
  EXPECT_EQ(code->text(), "发送验证码");
  EXPECT_FALSE(find<QWidget>("password-code")->isVisibleTo(top()));
  click(code);
  ASSERT_TRUE(waitUntil([&] { return page->hasChallenge(); }));
  // The session's clock moves when the test advances it, so the count stands still at 59 between
  // the steps. After 58 seconds 1 is left, and one more second frees the button, all without
  // waiting a real minute.
  EXPECT_EQ(code->text(), "59 秒后重新发送");
  EXPECT_FALSE(code->isEnabled());
  EXPECT_TRUE(find<QWidget>("password-code")->isVisibleTo(top()));
  clock.advance(std::chrono::seconds(58));
  // Advancing the clock sets off what is due; the short wait lets the page's own events run before
  // its text is read.
  QTest::qWait(10);
  EXPECT_EQ(code->text(), "1 秒后重新发送");
  clock.advance(std::chrono::seconds(1));
  QTest::qWait(10);
  EXPECT_EQ(code->text(), "重新发送验证码");
  EXPECT_TRUE(code->isEnabled());
}

// The code asked for from the keyboard: the form greyed while it asks hands the keyboard on once, straight to
// where the answer leads (the code button counts down, so the next control after it), not through the page's
// other controls on the way (a screen reader speaks each).
TEST_F(PasswordTest, AskingForTheCodeFromTheKeyboardMovesTheKeyboardOnceInsideThePage) {
  addAccount("a");
  open();
  signInTo("a");
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  EmailPasswordChangeScreen* page = openPassword();
  ASSERT_NE(page, nullptr);
  auto* code = find<QPushButton>("password-send-code");
  code->setFocus(Qt::TabFocusReason);
  // Collects each widget the keyboard arrives at. Moves to no widget at all are left out, since
  // there is nothing to announce for them.
  QStringList passed;
  const QMetaObject::Connection watching =
      QObject::connect(qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) {
        if (now) passed << now->objectName() + QLatin1Char('/') + now->metaObject()->className();
      });
  QTest::keyClick(code, Qt::Key_Space);
  // The challenge can be there before the form is released. The keyboard's final place is settled
  // only after busy() has ended.
  ASSERT_TRUE(waitUntil([&] { return page->hasChallenge() && !page->busy(); }));
  QTest::qWait(20);
  // The connection refers to `passed`, a local of this test, and would also record the moves made
  // while the window is taken down.
  QObject::disconnect(watching);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  EXPECT_TRUE(page->isAncestorOf(focus)) << focus->objectName().toStdString();
  EXPECT_LE(passed.size(), 1) << passed.join(u' ').toStdString();
}

TEST_F(PasswordTest, TheRulesOfTheForm) {
  addAccount("a");
  open();
  signInTo("a");
  EmailPasswordChangeScreen* page = openPassword();
  ASSERT_NE(page, nullptr);
  click("password-send-code");
  ASSERT_TRUE(waitUntil([&] { return page->hasChallenge(); }));
  struct Case {
    QString code, password, repeat;
    QString codeError, passwordError, repeatError;
  };
  const QString size = "密码需为 8 至 128 个字符";
  // Ten characters with blanks at both ends pass. "abc" with five blanks is also eight long but is
  // refused, so blanks at the ends do not count towards the minimum. The repeat is compared blank
  // for blank: one more at the end makes it differ. 129 characters is one over the limit, and a
  // code of five digits is one short.
  const QList<Case> cases{
      {"123456", " abcdefgh ", " abcdefgh ", "", "", ""},
      {"123456", "abc     ", "abc     ", "", size, ""},
      {"123456", QString(129, 'p'), QString(129, 'p'), "", size, ""},
      {"123456", "abcdefgh", "abcdefgh ", "", "", "两次输入的密码不一致"},
      {"12345", "abcdefgh", "abcdefgh", "请输入 6 位验证码", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password.toStdString());
    field("password-code")->setText(c.code);
    field("password-new")->setText(c.password);
    field("password-repeat")->setText(c.repeat);
    // The table states expected errors only; a case without one is a form that must be sent. That
    // holds for the first case alone.
    const bool valid = c.codeError.isEmpty() && c.passwordError.isEmpty() && c.repeatError.isEmpty();
    holdChange = true;  // a valid form is sent; its reply waits
    const int sent = server.count("POST", "/auth/change-password");
    click("password-submit");
    // A valid form is sent over loopback, which a loaded machine may take longer than a moment to do.
    if (valid) {
      ASSERT_TRUE(waitUntil([&] { return server.count("POST", "/auth/change-password") == sent + 1; }));
    }
    // For a refused form there is no event to wait for. The pause gives a request that should not
    // have gone out the time to be counted.
    QTest::qWait(30);
    EXPECT_EQ(fieldError("password-code"), c.codeError);
    EXPECT_EQ(fieldError("password-new"), c.passwordError);
    EXPECT_EQ(fieldError("password-repeat"), c.repeatError);
    EXPECT_EQ(server.count("POST", "/auth/change-password"), sent + (valid ? 1 : 0));
    if (valid) {
      // Leaving is refused while the reply is awaited.
      EXPECT_TRUE(page->busy());
      // maybePop asks the page before closing it, and false means that the page stayed. Closing
      // now would leave a change whose outcome nobody sees.
      EXPECT_FALSE(nav()->maybePop());
      EXPECT_EQ(top(), page);
      // Answered with an error so that the form stays open with its challenge, which the remaining
      // cases use.
      ASSERT_TRUE(server.answerHeld("/auth/change-password", TestResponse::json({{"error", "验证码错误"}}, 400)));
      ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
      EXPECT_EQ(shownText("password-error"), "验证码错误");
    }
  }
}

TEST_F(PasswordTest, ANewPasswordKeepsThisComputerSignedInWithTheNewToken) {
  addAccount("a");
  open();
  signInTo("a");
  EmailPasswordChangeScreen* page = openPassword();
  ASSERT_NE(page, nullptr);
  click("password-send-code");
  ASSERT_TRUE(waitUntil([&] { return page->hasChallenge(); }));
  EXPECT_TRUE(field("password-new")->inputMethodHints() & Qt::ImhSensitiveData);
  EXPECT_EQ(field("password-new")->echoMode(), QLineEdit::Password);
  // A wrong code keeps what was typed and the challenge.
  type("password-code", "654321");
  type("password-new", " new password ");
  type("password-repeat", " new password ");
  click("password-submit");
  ASSERT_TRUE(waitUntil([&] { return shownText("password-error") == "验证码错误"; }));
  EXPECT_EQ(field("password-code")->text(), "654321");
  EXPECT_EQ(field("password-new")->text(), " new password ");
  EXPECT_TRUE(page->hasChallenge());

  type("password-code", "12 34-56");  // only digits stay in the field
  EXPECT_EQ(field("password-code")->text(), "123456");
  click("password-submit");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "密码已修改，其他设备已退出登录"; }));
  // The first challenge is still the one in use after the failed attempt, and the password goes
  // out with its blanks, as the form must not change it.
  EXPECT_EQ(server.last("POST", "/auth/change-password")->json(),
            (QJsonObject{{"challengeId", "ch-1"}, {"code", "123456"}, {"password", " new password "}}));
  EXPECT_EQ(nav()->depth(), 2);  // back on the security page
  const int before = server.count("GET", "/me");
  // A profile read made after the change shows which token the session now uses; the request is
  // judged by its header and not by the session's own word.
  await(session->refreshProfile());
  ASSERT_GT(server.count("GET", "/me"), before);
  EXPECT_EQ(server.last("GET", "/me")->header("authorization"), "Bearer tok-a-new");
  EXPECT_EQ(session->userId(), QString("a"));

  // Started again, the new token signs in.
  restart();
  ASSERT_TRUE(waitUntil([&] { return shellShown() && session->userId() == QString("a"); }));
}

TEST_F(PasswordTest, AfterASwitchNothingIsSent) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth("b", "a");
  // The page stands outside the window, which would otherwise close it together with the switch.
  // It is then possible to ask it for things after the account has changed.
  auto page = std::make_unique<EmailPasswordChangeScreen>(session.get());
  page->show();
  await(page->request());
  ASSERT_TRUE(page->hasChallenge());
  // One second more than a minute, so the countdown is over. The next request can then be stopped
  // by the switch alone and not by the waiting time.
  clock.advance(std::chrono::seconds(61));
  switchTo("b");
  const int codes = server.count("POST", "/auth/change-password/request-code");
  await(page->request());
  auto* error = page->findChild<QLabel*>("password-error");
  EXPECT_EQ(error->text(), "登录状态已改变，请返回账号页面");
  // The form is filled in correctly, so none of its own rules can be the reason that nothing is
  // sent.
  page->findChild<QLineEdit*>("password-code")->setText("123456");
  page->findChild<QLineEdit*>("password-new")->setText("abcdefgh");
  page->findChild<QLineEdit*>("password-repeat")->setText("abcdefgh");
  // Called directly, past any disabled button, because the check on the account has to sit in the
  // sending itself.
  await(page->submit());
  EXPECT_EQ(error->text(), "登录状态已改变，请返回账号页面");
  EXPECT_EQ(server.count("POST", "/auth/change-password/request-code"), codes);
  EXPECT_EQ(server.count("POST", "/auth/change-password"), 0);
}

TEST_F(PasswordTest, TheDemoHubOpensNothingOfARealAccount) {
  open();
  await(session->enterDemo());
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  tap(row(me(), "group-account", "security"));
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountSecurityScreen>() != nullptr; }));
  for (const char* key : {"security-row-handle", "security-row-password", "security-row-devices",
                          "security-row-encryption", "security-row-recovery"}) {
    auto* r = top()->findChild<QWidget*>(key);
    ASSERT_NE(r, nullptr) << key;
    EXPECT_FALSE(r->isEnabled()) << key;
  }
  // The protection of this computer opens in the demo too.
  auto* protection = top()->findChild<QWidget*>("security-row-screen-privacy");
  ASSERT_NE(protection, nullptr);
  EXPECT_TRUE(protection->isEnabled());
  auto* email = top()->findChild<ProfileSettingRow*>("security-row-email");
  ASSERT_NE(email, nullptr);
  // The address is shown in the demo, but the row has no action, so it is a plain statement and
  // not a way into something.
  EXPECT_EQ(email->valueLine(), session->user()->value("email").toString());
  EXPECT_FALSE(email->hasAction());
}

// The hub follows the session on the rows standing: a new handle and a new encryption state are shown,
// and the row that has the keyboard is the same widget and keeps it.
TEST_F(PasswordTest, TheHubFollowsTheSessionAndKeepsTheKeyboardOnItsRow) {
  addAccount("a");
  open();
  signInTo("a");
  tap(row(me(), "group-account", "security"));
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountSecurityScreen>() != nullptr; }));
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  // The pointer empties itself if the row is replaced, which a lookup by name after the change
  // would hide: it would find the new row and say nothing of the old.
  const QPointer<QWidget> password = find<QWidget>("security-row-password");
  ASSERT_TRUE(password);
  password->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), password.data());
  QJsonObject user = *session->user();
  user.insert("accountNumber", "changed-42");
  // The state is written straight into the session and announced by hand, so both values change in
  // one signal and without a reply from the server.
  SessionProbe::user(*session) = user;
  SessionProbe::encryptionStatus(*session) = "加密已就绪";
  emit session->changed();
  QCoreApplication::processEvents();
  // processEvents does not carry out deletions put off with deleteLater here. Forcing them makes
  // sure that a replaced row is really gone, and the pointer empty, before the next line looks.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(password);
  EXPECT_EQ(QApplication::focusWidget(), password.data());
  auto* handle = top()->findChild<ProfileSettingRow*>("security-row-handle");
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->valueLine(), "changed-42");
  EXPECT_EQ(handle->accessibleDescription(), "changed-42");
  // The encryption row need not be on the page; its text is compared when it is.
  if (auto* encryption = top()->findChild<ProfileSettingRow*>("security-row-encryption")) {
    EXPECT_EQ(encryption->description(), "加密已就绪");
  }
}

// ---- screen protection ----

// What the page says for each answer of the host, with the host stood in for in the process.
TEST(ScreenPrivacyPage, ItsStateByTheFirstRuleThatMatches) {
  struct Case {
    const char* name;
    std::function<QVariant()> answer;  // throws for a refusal; empty: no host at all
    QString state, error;
    bool switchOn, switchEnabled, retry, reload;
  };
  auto status = [](bool enabled, bool applied, bool temporary) {
    // The three flags are copied into the returned function, which is called long after this one
    // has ended.
    return [=] { return QVariant(QVariantMap{{"enabled", enabled}, {"applied", applied}, {"temporary", temporary}}); };
  };
  // The rows differ in which rule decides. Enabled without applied is "saved" and offers the
  // retry; not enabled but applied and temporary reads as off with a note, and the switch stays
  // off. When the host gives no status, the switch is disabled and reload is offered in its place.
  const QList<Case> cases{
      {"no host", {}, "当前设备不可用", "当前平台不支持本机屏幕保护", false, false, false, true},
      // The host's refusal is worded for its log; the page says it in its own words.
      {"refused",
       []() -> QVariant {
         throw platform::PlatformError("privacy_unavailable", "Screen protection is unavailable on Linux");
       },
       "当前设备不可用", "当前平台不支持本机屏幕保护", false, false, false, true},
      {"unreadable", []() -> QVariant { throw platform::PlatformError("read_failed", "状态文件损坏"); },
       "当前设备不可用", "状态文件损坏", false, false, false, true},
      {"on", status(true, true, false), "已开启：截图、录屏或最近任务预览受系统保护", "", true, true, false, false},
      {"saved", status(true, false, false), "已保存但尚未生效，点按可重试", "", true, true, true, false},
      {"temporary", status(false, true, true), "已关闭（有其他页面正在临时使用屏幕保护）", "", false, true, false,
       false},
      {"off", status(false, false, false), "已关闭", "", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      // The handler takes its own copy of the answer. A refusal is thrown inside the coroutine and
      // so reaches the page as a failed call.
      auto answer = c.answer;
      VekoPlatformChannel::handlers().insert(
          ScreenPrivacy::kChannel, [answer](QString, QVariant) -> QCoro::Task<QVariant> { co_return answer(); });
    } else {
      // Without an entry in the table there is nobody to answer, which is a different path from a
      // host that refuses. The page shows the same for both.
      VekoPlatformChannel::handlers().remove(ScreenPrivacy::kChannel);
    }
    // A fresh object for each case, made after the handler is in place, so that no state of the
    // case before can be shown.
    ScreenPrivacy privacy;
    ScreenPrivacyScreen page(&privacy);
    page.resize(700, 700);
    page.show();
    // loaded() turns true after a failure as well, so the one wait serves the refusals and the
    // answers alike.
    ASSERT_TRUE(waitUntil([&] { return privacy.loaded(); }));
    QTest::qWait(10);
    EXPECT_EQ(page.findChild<QLabel*>("screen-privacy-state")->text(), c.state);
    auto* error = page.findChild<QLabel*>("screen-privacy-error");
    // The error label exists in all cases and is hidden when there is nothing to say; a hidden one
    // is read as an empty text.
    EXPECT_EQ(error->isVisibleTo(&page) ? error->text() : QString(), c.error);
    auto* toggle = page.findChild<QAbstractButton*>("screen-privacy-switch");
    EXPECT_EQ(toggle->isChecked(), c.switchOn);
    EXPECT_EQ(toggle->isEnabled(), c.switchEnabled);
    EXPECT_EQ(page.findChild<QWidget*>("screen-privacy-retry")->isVisibleTo(&page), c.retry);
    EXPECT_EQ(page.findChild<QWidget*>("screen-privacy-reload")->isVisibleTo(&page), c.reload);
    VekoPlatformChannel::handlers().remove(ScreenPrivacy::kChannel);
  }
}

// ---- the handle page ----

class HandleTest : public ProfileTest {
 protected:
  // Opens the page through the account line of the card and waits until its first read is done,
  // since the field and the save button are settled by that reply. Null if it does not come.
  AccountHandleScreen* openHandle(ProfileScreen* screen) {
    click(section(screen, "identity")->findChild<QAbstractButton*>("profile-account-line"));
    if (!waitUntil([&] { return topAs<AccountHandleScreen>() && !topAs<AccountHandleScreen>()->loading(); }))
      return nullptr;
    return topAs<AccountHandleScreen>();
  }
  QString shownText(const QString& key) const {
    auto* label = top()->findChild<QLabel*>(key);
    return label && label->isVisibleTo(top()) ? label->text() : QString();
  }
};

TEST_F(HandleTest, TypingKeepsOnlyHandleCharactersAndTheRuleIsCheckedOnSaving) {
  addAccount("a");
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(openHandle(screen), nullptr);
  struct Case {
    QString typed, kept;
  };
  // Hyphen, blank, dot and the Chinese character are dropped and the rest keeps its order: "A_b.C"
  // becomes "A_bC". Forty letters are cut to 32. Capital letters stay as typed.
  const QList<Case> cases{
      {"ab-c d", "abcd"},
      {"林_x9", "_x9"},
      {QString(40, 'z'), QString(32, 'z')},
      {"A_b.C", "A_bC"},
  };
  for (const Case& c : cases) {
    type("account-handle-input", c.typed);
    EXPECT_EQ(field("account-handle-input")->text(), c.kept) << c.typed.toStdString();
  }
  // A paste arrives as one edit of the whole text and keeps what it can, too.
  QLineEdit* input = field("account-handle-input");
  input->selectAll();
  // One key event that carries the whole text, so the field has to filter inside a longer
  // insertion and may not simply reject it because of one bad character.
  QKeyEvent paste(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, "ab-c d");
  QCoreApplication::sendEvent(input, &paste);
  EXPECT_EQ(input->text(), "abcd");

  // Two characters are fewer than the three required. Typing them is allowed, since a longer
  // handle has to pass through that length; saving is where it is refused, before any request.
  type("account-handle-input", "ab");
  click("account-handle-save");
  EXPECT_EQ(fieldError("account-handle-input"), "请输入 3—32 位数字、英文字母或下划线");
  EXPECT_EQ(server.count("PATCH", "/me"), 0);

  // The longest handle allowed, so the upper limit itself must be accepted and sent whole.
  type("account-handle-input", QString(32, 'k'));
  click("account-handle-save");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "账号已更新"; }));
  EXPECT_EQ(server.last("PATCH", "/me")->json(), (QJsonObject{{"accountNumber", QString(32, 'k')}}));
  EXPECT_EQ(nav()->depth(), 1);
  ASSERT_TRUE(waitUntil([&] { return accountLine(screen) == "账号 " + QString(32, 'k'); }));
}

TEST_F(HandleTest, TheNextAllowedChangeAndARefusalAreShown) {
  addAccount("a");
  // Due in a minute and a half rather than a day: the clock fires the session's periodic timers on the way.
  profiles["a"] = {{"accountNumber", "old_name"},
                   {"accountNumberNextChangeAt", clock.now().addSecs(90).toString(Qt::ISODate)}};
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  AccountHandleScreen* page = openHandle(screen);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(field("account-handle-input")->text(), "old_name");
  EXPECT_TRUE(field("account-handle-input")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("account-handle-save")->isEnabled());
  // The server's time is turned into the local date, which can be a day off from the date in UTC.
  // The test clock has not moved since the profile was set, so now plus 90 seconds is the same
  // moment again.
  EXPECT_EQ(shownText("account-handle-next"),
            "下次可修改：" + clock.now().addSecs(90).toLocalTime().date().toString("yyyy-MM-dd"));
  // Enter in the field is held to the same rule as the button.
  type("account-handle-input", "new_name");
  QTest::keyClick(field("account-handle-input"), Qt::Key_Return);
  QTest::qWait(50);
  EXPECT_EQ(server.count("PATCH", "/me"), 0);
  // The page follows the clock: once that time has passed, save is offered without reopening it.
  clock.advance(std::chrono::seconds(91));
  ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("account-handle-save")->isEnabled(); }));
  EXPECT_EQ(shownText("account-handle-next"), QString());
  nav()->pop();

  profiles["a"].insert("accountNumberNextChangeAt", clock.now().addDays(-1).toString(Qt::ISODate));
  page = openHandle(screen);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(shownText("account-handle-next"), QString());
  EXPECT_TRUE(find<QPushButton>("account-handle-save")->isEnabled());
  // From here the server answers 409 with this text. The page must stay open, keep the typed
  // handle and leave save enabled, so another handle can be tried straight away.
  refusal = "该账号已被使用";
  type("account-handle-input", "taken_one");
  click("account-handle-save");
  ASSERT_TRUE(waitUntil([&] { return shownText("account-handle-error") == "该账号已被使用"; }));
  EXPECT_EQ(field("account-handle-input")->text(), "taken_one");
  EXPECT_TRUE(find<QPushButton>("account-handle-save")->isEnabled());
}

TEST_F(HandleTest, AfterASwitchThePageOffersNothing) {
  addAccount("a");
  addAccount("b");
  open();
  signInBoth("b", "a");
  // The page on its own (the root would close it with the switch), as it stands when the switch lands.
  auto page = std::make_unique<AccountHandleScreen>(session.get());
  page->resize(600, 700);
  page->show();
  ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
  EXPECT_TRUE(page->findChild<QPushButton*>("account-handle-save")->isEnabled());
  switchTo("b");
  ASSERT_EQ(session->userId(), QString("b"));
  // The page remembers which account it was opened for and compares it with the one in use, so it
  // knows by itself that it is out of date.
  EXPECT_FALSE(page->current());
  auto* switched = page->findChild<QLabel*>("account-handle-switched");
  EXPECT_TRUE(switched->isVisibleTo(page.get()));
  EXPECT_EQ(switched->text(), "账号已切换，请重新打开此页面");
  EXPECT_FALSE(page->findChild<QLineEdit*>("account-handle-input")->isEnabled());
  EXPECT_FALSE(page->findChild<QPushButton*>("account-handle-save")->isEnabled());
  const int patches = server.count("PATCH", "/me");
  // save() is called directly, because a disabled button alone would not stop a call already on
  // its way. No change for a may go out in the name of b.
  await(page->save());
  EXPECT_EQ(server.count("PATCH", "/me"), patches);
}

TEST_F(HandleTest, TheDemoPageIsDisabled) {
  open();
  await(session->enterDemo());
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  auto opening = nav()->push(new AccountHandleScreen(session.get()));
  Q_UNUSED(opening);
  QTest::qWait(50);
  EXPECT_FALSE(field("account-handle-input")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("account-handle-save")->isEnabled());
}

TEST_F(ProfileTest, NameHandleAndPhotoComeBackAfterARestart) {
  addAccount("a");
  open();
  signInTo("a");
  // Both changes are kept by the test server as well as the session, and the fixture holds them
  // across the restart. The values must show again without anyone logging in.
  await(session->updateProfile({{"name", "林小雨"}, {"avatarImageId", "img-7"}}));
  await(session->updateAccountNumber("lin_xy"));
  restart();
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return meName(screen) == "林小雨"; }));
  EXPECT_EQ(accountLine(screen), "账号 lin_xy");
  EXPECT_EQ(session->user()->value("avatarImageId"), "img-7");
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// Pictures of the me tab's pages in both themes and both languages, saved when VEKO_GRAB_DIR names a
// folder; without it the walk still runs every state once.
class ProfileGrabs : public PasswordTest {
 protected:
  // Takes the page on top as it stands, in four combinations of theme and language, and then
  // returns to light and Chinese. The caller's page stays open, so each state is set up once for
  // all its pictures.
  void grabAll(const QString& name) {
    const QString folder = qEnvironmentVariable("VEKO_GRAB_DIR");
    for (bool dark : {false, true}) {
      for (const char* language : {"zh", "en"}) {
        AppearancePreferences* appearance = adapter->appearance();
        // Both changes are awaited before the picture, and the pause after them lets the window
        // restyle and lay itself out.
        await(appearance->setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard));
        await(appearance->setLanguage(QString::fromLatin1(language)));
        QTest::qWait(80);
        const QImage picture = root->grab().toImage();
        // Checked with or without a folder to save to: a page whose content forces the window
        // larger than 1280 by 860 fails here.
        EXPECT_EQ(picture.size(), QSize(1280, 860));
        if (!folder.isEmpty())
          picture.save(QStringLiteral("%1/me-%2-%3-%4.png").arg(folder, name, dark ? "dark" : "light", language));
      }
    }
    AppearancePreferences* appearance = adapter->appearance();
    await(appearance->setTheme(AppThemeStyle::standard));
    await(appearance->setLanguage("zh"));
    QTest::qWait(30);
  }
};

TEST_F(ProfileGrabs, EveryPageInBothThemesAndLanguages) {
  Account& a = addAccount("a");
  a.chats = QJsonArray{QJsonObject{{"id", "c1"}}};
  // A long status text shows how the card copes with more than fits on a line, and the date thirty
  // days ahead makes the handle page show its note on the next change.
  profiles["a"] = {{"accountNumber", "lin_xiaoyu"},
                   {"statusText", "今天也在认真生活。周末去山里看雪，下周回来继续写代码，欢迎来聊天。"},
                   {"accountNumberNextChangeAt", clock.now().addDays(30).toString(Qt::ISODate)}};
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(waitUntil([&] { return screen->versionName().has_value(); }));
  grabAll("tab");

  click(section(screen, "identity")->findChild<QAbstractButton*>("profile-edit-name"));
  grabAll("rename");
  nav()->pop();
  QTest::qWait(20);

  section(screen, "identity")->findChild<QAbstractButton*>("profile-avatar")->click();
  QTest::qWait(400);  // the sheet has risen
  grabAll("avatar");
  nav()->pop();
  QTest::qWait(20);

  click(section(screen, "actions")->findChild<QAbstractButton*>("profile-delete-account"));
  grabAll("delete");
  nav()->pop();
  QTest::qWait(20);

  tap(row(screen, "group-help", "about"));
  grabAll("about");
  nav()->pop();
  QTest::qWait(20);

  click(section(screen, "identity")->findChild<QAbstractButton*>("profile-account-line"));
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountHandleScreen>() && !topAs<AccountHandleScreen>()->loading(); }));
  grabAll("handle");
  nav()->pop();
  QTest::qWait(20);

  tap(row(screen, "group-account", "presence"));
  ASSERT_TRUE(waitUntil([&] { return topAs<PresencePrivacyScreen>() != nullptr; }));
  grabAll("presence");
  nav()->pop();
  QTest::qWait(20);

  tap(row(screen, "group-appearance", "general"));
  ASSERT_TRUE(waitUntil([&] { return topAs<GeneralSettingsScreen>() != nullptr; }));
  grabAll("general");
  nav()->pop();
  QTest::qWait(20);

  EmailPasswordChangeScreen* password = openPassword();
  ASSERT_NE(password, nullptr);
  // The form is closed again at once. It was opened for the way there: the security page lies
  // beneath it and is what the next picture shows.
  nav()->pop();
  QTest::qWait(20);
  grabAll("security");
  tap(find<QWidget>("security-row-screen-privacy"));
  ASSERT_TRUE(waitUntil([&] { return topAs<ScreenPrivacyScreen>() != nullptr; }));
  QTest::qWait(30);
  grabAll("screen-privacy");
  nav()->pop();
  QTest::qWait(20);
  tap(find<QWidget>("security-row-password"));
  ASSERT_TRUE(waitUntil([&] { return topAs<EmailPasswordChangeScreen>() != nullptr; }));
  password = topAs<EmailPasswordChangeScreen>();
  click("password-send-code");
  ASSERT_TRUE(waitUntil([&] { return password->hasChallenge(); }));
  // A code the server refuses, so that the picture holds the filled form together with its error
  // message.
  type("password-code", "654321");
  type("password-new", "new password");
  type("password-repeat", "new password");
  click("password-submit");
  ASSERT_TRUE(waitUntil([&] { return !password->busy() && shownText("password-error") == "验证码错误"; }));
  grabAll("password");
  // Two pages are open, the form on top of the security page, so two pops lead back to the tab.
  nav()->pop();
  nav()->pop();
  QTest::qWait(20);

  shell()->openDrawer();
  QTest::qWait(30);
  tap(root->findChild<QWidget*>("drawer-entry-settings"));
  ASSERT_TRUE(waitUntil([&] { return topAs<AccountSettingsScreen>() != nullptr; }));
  grabAll("settings");
}

// The settings pages of the me tab: storage with stale files, the update check, the chat list on a
// page of its own, and screen protection as this platform's host program answers it.
// A suite of its own: the test suite runs each suite as one program, and the two walks together ran past
// two minutes.
class SettingsGrabs : public ProfileGrabs {};

TEST_F(SettingsGrabs, TheSettingsPagesInBothThemesAndLanguages) {
  Account& a = addAccount("a");
  a.chats = QJsonArray{QJsonObject{{"id", "c1"}, {"name", "周末登山小组"}, {"kind", "group"}}};
  // Version code 29 is one above the 28 that the host reports, so the update page has a newer
  // version to show.
  server.route("GET", "/app/updates/windows", TestResponse::json({{"versionCode", 29}, {"versionName", "0.4.12"}}));
  host::HostMessenger messenger;
  // The default messenger is a pointer shared by the whole program, while the messenger is a local
  // here. It is set before the window opens, so that calls made during start-up find the host, and
  // cleared at the end of the test.
  platform::MethodChannel::setDefaultMessenger(&messenger);
  QTemporaryDir hostDir;
  QWidget hostWindow;
  host::HostChannelsOptions hostOptions;
  // Settings and key go into a temporary folder, so the host's files from this test neither read
  // nor change those of the person running it.
  hostOptions.settingsPath = hostDir.path() + "/desktop.ini";
  hostOptions.keySource = {QString(), QString(), hostDir.path() + "/user-data.key"};
  host::HostChannels channels(messenger, &hostWindow, hostOptions);  // this platform's guard
  open();
  signInTo("a");
  ProfileScreen* screen = me();
  ASSERT_NE(screen, nullptr);

  QTemporaryDir data;
  // The folder name is derived from the server's address and the account, so the cache belongs to
  // account a on this server and the storage page counts it as its own.
  const QString cache = data.path() + "/agent/" + accountScope(session->serverUrl(), "a") + "/cache/mypy";
  QDir().mkpath(cache + "/site-packages");
  for (const char* name : {"site-packages/requests.data.json", "site-packages/requests.meta.json", "builtins.data.json",
                           "typing.meta.json", "collections.data.json"}) {
    QFile f(cache + "/" + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The size grows with the length of the name, which gives the list believable and partly
    // different numbers: the 18 characters of builtins.data.json make 198,000 bytes.
    f.write(QByteArray(180'000 + 1000 * int(qstrlen(name)), 'c'));
    f.close();
    struct timespec times[2];
    // Ten days back by the session's clock, 10 times 86,400 seconds, so that the files count as
    // stale. Both the time of last access and that of last change are set, and the file is closed
    // first so that no late write can renew them.
    times[0].tv_sec = times[1].tv_sec = clock.now().toSecsSinceEpoch() - 10 * 86'400;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(f.fileName()).constData(), times, 0), 0);
  }
  auto* storage = new StorageMaintenanceScreen(session.get(), data.path());
  auto pushing = nav()->push(storage);
  Q_UNUSED(pushing);
  // All five files must be listed. A smaller number would mean that one was taken for recent or
  // its folder was not searched.
  ASSERT_TRUE(waitUntil([&] { return !storage->busy() && storage->entries().size() == 5; }));
  grabAll("storage");
  nav()->pop();
  QTest::qWait(20);

  tap(row(screen, "group-help", "update"));
  ASSERT_TRUE(waitUntil([&] {
    auto* page = topAs<AppUpdateScreen>();
    return page && !page->checking() && page->installedName().has_value();
  }));
  grabAll("update");
  nav()->pop();
  QTest::qWait(20);

  // A second profile screen without a chat destination, as in the test of the tiles, because only
  // there does the chats tile open a page of its own to take a picture of.
  auto* alone = new ProfileScreen(session.get(), nullptr, shell()->routes());
  alone->setChatListPage(screen->chatListPage());
  auto opening = nav()->push(alone);
  Q_UNUSED(opening);
  QTest::qWait(50);
  tap(section(alone, "relationships")->findChild<QAbstractButton*>("profile-count-chats"));
  ASSERT_TRUE(waitUntil([&] { return top()->objectName() == "profile-chats-page"; }));
  QTest::qWait(100);
  grabAll("chats-page");
  // First the chat list, then the separate profile screen beneath it.
  nav()->pop();
  nav()->pop();
  QTest::qWait(20);

  // No handler for screen protection is put in the table here. The page works on the session's own
  // object, and the answer comes from the host channels set up above.
  auto* privacy = new ScreenPrivacyScreen(session->screenPrivacy());
  auto showing = nav()->push(privacy);
  Q_UNUSED(showing);
  ASSERT_TRUE(waitUntil([&] { return session->screenPrivacy()->loaded(); }));
  QTest::qWait(30);
  grabAll("screen-privacy-host");
  nav()->pop();
  // Must come before the end of the test, where the messenger is destroyed and the shared pointer
  // would be left pointing at nothing.
  platform::MethodChannel::setDefaultMessenger(nullptr);
}

}  // namespace
}  // namespace veko::test
