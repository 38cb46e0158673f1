// The call page through the real program's root: a call that rings brings the page up above whatever
// is open, its controls answer, decline and hang up, back asks before it ends a call, and the page goes
// when the call is forgotten. The status line's texts are checked as a table.
#include "app/ui/calls/call_screen.h"
#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "app/core/services/translation.h"
#include "app/ui/call_controls.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/support/accessibility.h"
#include "tests/support/call_server.h"
#include "tests/support/calls/fake_webrtc.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/relay_sessions.h"
#include "tests/support/shown_text.h"

#include <QApplication>
#include <QDir>
#include <QGraphicsEffect>
#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace veko::test {
namespace {

TEST(CallStatusLine, EachStateHasItsText) {
  const QDateTime now(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC);
  struct Case {
    const char* name;
    CallStatusFacts facts;
    QString text;
  };
  auto facts = [&](QString status, bool incoming = false) {
    CallStatusFacts f;
    f.status = std::move(status);
    f.incoming = incoming;
    f.now = now;
    return f;
  };
  CallStatusFacts ending = facts("active");
  ending.ending = true;
  ending.error = QStringLiteral("x");
  CallStatusFacts failed = facts("active");
  failed.error = CallController::kLostText;
  CallStatusFacts video = facts("ringing", true);
  video.video = true;
  CallStatusFacts live = facts("active");
  live.mediaConnected = true;
  live.connectedAt = now.addSecs(-(61 * 60 + 5));
  CallStatusFacts day = live;
  day.connectedAt = now.addDays(-3);
  CallStatusFacts future = live;
  future.connectedAt = now.addSecs(30);
  CallStatusFacts justNow = live;
  justNow.connectedAt.reset();
  const QList<Case> cases{
      {"ending wins", ending, "正在结束通话…"},
      {"an error shows itself", failed, CallController::kLostText},
      {"outgoing ringing", facts("ringing"), "正在等待对方接听…"},
      {"incoming voice", facts("ringing", true), "邀请你语音通话"},
      {"incoming video", video, "邀请你视频通话"},
      {"connecting", facts("connecting"), "正在连接…"},
      {"active without media", facts("active"), "正在建立音视频连接…"},
      {"active and connected", live, "61:05"},
      {"more than a day", day, "1440:00"},
      {"a start in the future", future, "00:00"},
      {"no start yet", justNow, "00:00"},
      {"declined here", facts("rejected", true), "已拒绝通话"},
      {"declined there", facts("rejected"), "对方已拒绝"},
      {"cancelled", facts("cancelled"), "通话已取消"},
      {"missed", facts("missed"), "对方未接听"},
      {"failed", facts("failed"), "通话未能连接"},
      {"anything else", facts("ended"), "通话已结束"},
      {"no status at all", facts(""), "通话已结束"},
  };
  for (const Case& c : cases) EXPECT_EQ(callStatusText(nullptr, c.facts), c.text) << c.name;
}

// Bob's real program (the root over his session) while Alice calls him from hers.
class CallPage : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CallServer> relay;
  QMap<QString, QList<std::shared_ptr<FakeWebRtc>>> fakes;
  Session* alice = nullptr;
  Session* bob = nullptr;
  QTemporaryDir dir;
  VekoApp* root = nullptr;
  SessionRootAdapter* adapter = nullptr;

  void SetUp() override {
    world.callMedia = [this](const QString& user) {
      auto fake = std::make_shared<FakeWebRtc>();
      fakes[user] << fake;
      return std::make_shared<CallMedia>(fake);
    };
    alice = &world.addSession("alice");
    bob = &world.addSession("bob");
    world.addChat("d1", {"alice", "bob"});
    relay = std::make_unique<CallServer>(world.relay, [this] { return clock.now(); });
    // The direct chat as both list it (a ring is taken up only in a chat tied to its caller); whatever
    // else the shell asks the server answers empty.
    const QJsonArray members{QJsonObject{{"id", "alice"}, {"name", "alice"}},
                             QJsonObject{{"id", "bob"}, {"name", "bob"}}};
    const QJsonObject direct{{"id", "d1"}, {"kind", "direct"}, {"members", members}};
    for (Session* session : {alice, bob}) SessionProbe::chats(*session) = {direct};
    server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{direct}}}));
    for (const char* path : {"/posts", "/friends", "/ai/messages"}) server.route("GET", path, TestResponse::json({}));
    adapter = new SessionRootAdapter(world.sessionOf("bob").shared_from_this(), dir.filePath("bob.ini"));
    root = new VekoApp(adapter, /*desktop=*/true, sessionScreens(adapter));
    adapter->setParent(root);
    root->resize(1280, 860);
    root->show();
  }
  void TearDown() override { delete root; }

  ui::Navigator* navigator() { return root->navigator(); }
  CallScreen* page() { return qobject_cast<CallScreen*>(navigator()->top()); }
  // One poll of Bob's program.
  void tick() {
    clock.advance(std::chrono::seconds(1));
    QTest::qWait(20);
  }
  bool ticksUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 40 && !done(); ++i) {
      tick();
      waitUntil(done, 300);
    }
    return done();
  }
  // Moves time on by a long jump once Bob's program has handled the offer (its answer is out), with
  // its poll stopped meanwhile: a request started during the jump would time out inside it.
  void jumpAhead(std::chrono::seconds by) {
    ASSERT_TRUE(waitUntil([&] { return bob->calls()->cursor() > 0; }, 20000));
    auto refreshing = bob->calls()->refresh();  // the record as the answer left it
    await(refreshing, 20000);
    bob->calls()->stopPolling();
    clock.advance(by);
    bob->calls()->enablePolling();
    QTest::qWait(20);
  }
  void aliceCalls(bool video = false) {
    auto starting = alice->calls()->start("d1", video);
    await(starting, 60000);
  }
  QString statusOf() const { return bob->calls()->call() ? bob->calls()->call()->value("status").toString() : "none"; }
  // Every shown control of the page has a name a screen reader can say.
  static void expectEveryControlNamed(QWidget* screen) {
    const QStringList unnamed = unnamedControls(screen);
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
  }
  // The leave dialog on show (a closed one may linger until it is deleted).
  ui::DialogCard* leaveDialog() {
    for (auto* card : root->findChildren<ui::DialogCard*>("callLeaveDialog"))
      if (card->isVisible()) return card;
    return nullptr;
  }
  void choose(const QString& text) {
    ui::DialogCard* card = leaveDialog();
    ASSERT_NE(card, nullptr);
    for (QPushButton* button : card->findChildren<QPushButton*>()) {
      if (button->text() == text) return button->click();
    }
    FAIL() << "no button " << text.toStdString();
  }
  void grab(const QString& name) {
    // A route that just came up fades in: take the picture once it is whole.
    auto fading = [&] {
      for (QWidget* widget : root->findChildren<QWidget*>())
        if (widget->isVisible() && widget->graphicsEffect()) return true;
      return false;
    };
    EXPECT_TRUE(waitUntil([&] { return !fading(); }, 5000)) << name.toStdString();
    QTest::qWait(20);
    const QString folder = QDir::current().filePath("call-pictures");
    QDir().mkpath(folder);
    root->grab().save(folder + "/" + name + ".png");
  }
};

TEST_F(CallPage, ARingingCallComesUpAboveAnOpenDialogAndBackAsksBeforeDeclining) {
  auto* other = new ui::DialogCard(QStringLiteral("别的对话框"));
  auto showing = navigator()->showDialog(other);
  Q_UNUSED(showing);
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  EXPECT_NE(other->parentWidget(), nullptr);  // still open below the call
  CallScreen* screen = page();
  EXPECT_EQ(screen->statusLabel()->text(), "邀请你语音通话");
  auto* answer = screen->findChild<QWidget*>("callAnswer");
  auto* decline = screen->findChild<QWidget*>("callDecline");
  ASSERT_TRUE(answer && decline);
  EXPECT_TRUE(answer->isVisible() && decline->isVisible());
  EXPECT_FALSE(screen->findChild<QWidget*>("callHangUp")->isVisible());
  expectEveryControlNamed(screen);
  grab("ringing-incoming");

  // Back asks; continuing changes nothing.
  QTest::keyClick(root, Qt::Key_Left, Qt::AltModifier);
  ASSERT_TRUE(waitUntil([&] { return leaveDialog() != nullptr; }));
  EXPECT_TRUE(screen->leaveDialogOpen());
  grab("leave-dialog");
  choose("继续通话");
  ASSERT_TRUE(waitUntil([&] { return !screen->leaveDialogOpen() && leaveDialog() == nullptr; }));
  EXPECT_EQ(statusOf(), "ringing");
  EXPECT_EQ(page(), screen);

  // Confirming declines the ringing call and the page goes.
  screen->findChild<QToolButton*>("callBack")->click();
  ASSERT_TRUE(waitUntil([&] { return leaveDialog() != nullptr; }));
  choose("结束通话");
  ASSERT_TRUE(waitUntil([&] { return page() == nullptr; }, 20000));
  EXPECT_EQ(relay->call(relay->callIds().last()).value("status").toString(), "rejected");
  EXPECT_FALSE(bob->calls()->call().has_value());
  EXPECT_EQ(qobject_cast<ui::DialogCard*>(navigator()->top()), other);
}

// The caller chose their name: on the call page it is plain text (markup would draw a file of this
// computer, or a name in large letters over the real one), and a long one is cut.
TEST_F(CallPage, TheCallersNameIsShownAsWritten) {
  const QString hostile = "<img src=\"file:///etc/hosts\"><big>Mallory</big>\u202E";
  const QJsonArray members{QJsonObject{{"id", "alice"}, {"name", hostile}},
                           QJsonObject{{"id", "bob"}, {"name", "bob"}}};
  const QJsonObject direct{{"id", "d1"}, {"kind", "direct"}, {"members", members}};
  SessionProbe::chats(*bob) = {direct};
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{direct}}}));
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  auto* name = page()->findChild<QLabel*>("callName");
  ASSERT_NE(name, nullptr);
  EXPECT_TRUE(name->text().startsWith("<img")) << name->text().toStdString();
  EXPECT_EQ(markupLeaks(page(), "<img"), QStringList{});
}

TEST_F(CallPage, AnsweringShowsTheLiveCallAndTheEndedCallGoesByItself) {
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  CallScreen* screen = page();
  // The answer button from the keyboard.
  auto* answer = screen->findChild<QWidget*>("callAnswer")->findChild<QToolButton*>();
  answer->setFocus();
  QTest::keyClick(answer, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() != nullptr && !bob->calls()->acting(); }, 20000));
  // The offer and the answer cross while Bob's program polls.
  auto offering = alice->calls()->refresh();
  await(offering, 60000);
  ASSERT_TRUE(ticksUntil([&] { return fakes["bob"].last()->log.contains("peer.createAnswer"); }));
  // Both sides connect (an answered call that never connects ends before a minute is up).
  fakes["alice"].last()->peer->fireState("connected");
  fakes["bob"].last()->peer->fireState("connected");
  jumpAhead(std::chrono::seconds(65));
  QTest::qWait(20);
  EXPECT_EQ(screen->statusLabel()->text(), "01:05");
  auto* mute = screen->findChild<QWidget*>("callMute");
  EXPECT_TRUE(mute->isVisible() && mute->isEnabled());
  EXPECT_FALSE(screen->findChild<QWidget*>("callCamera")->isVisible());
  expectEveryControlNamed(screen);
  grab("live-voice");
  mute->findChild<QToolButton*>()->click();
  ASSERT_TRUE(waitUntil([&] { return !bob->calls()->media()->micEnabled(); }));

  // Alice hangs up: Bob's page shows the end, then goes 4 s later.
  auto ending = alice->calls()->end();
  await(ending, 60000);
  ASSERT_TRUE(ticksUntil([&] { return bob->calls()->terminal(); }));
  EXPECT_EQ(screen->statusLabel()->text(), "通话已结束");
  EXPECT_TRUE(screen->findChild<QWidget*>("callBackToChat")->isVisible());
  grab("ended");
  clock.advance(std::chrono::seconds(4));
  ASSERT_TRUE(waitUntil([&] { return page() == nullptr; }));
  EXPECT_FALSE(bob->calls()->call().has_value());
}

// Bob answers a video call and the server goes on calling it ringing: the page never offers to answer
// or decline again while his camera is on, says the call is connecting, and at this computer's bound the
// call ends and the camera goes.
TEST_F(CallPage, AnAnsweredCallTheServerKeepsRingingNeverOffersTheAnswerAgain) {
  aliceCalls(true);
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  QPointer<CallScreen> screen = page();
  world.relay.tamper = [](const QString& path, QJsonObject& body) {
    if (!path.startsWith("/calls/") || !body.contains("call")) return;
    QJsonObject call = body.value("call").toObject();
    call.insert("status", "ringing");
    body.insert("call", call);
  };
  screen->findChild<QWidget*>("callAnswer")->findChild<QToolButton*>()->click();
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() != nullptr && !bob->calls()->acting(); }, 20000));
  const QDateTime answered = clock.now();
  const auto cameraOpen = [&] {
    int open = 0;
    for (const auto& track : fakes["bob"].last()->tracks) open += track->kind() == "video" && !track->stopped;
    return open;
  };
  ASSERT_EQ(cameraOpen(), 1);
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(statusOf(), "ringing");
  EXPECT_FALSE(screen->findChild<QWidget*>("callAnswer")->isVisible()) << "the page offers to answer again";
  EXPECT_FALSE(screen->findChild<QWidget*>("callDecline")->isVisible());
  auto* hangUp = screen->findChild<CallRoundButton*>("callHangUp");
  ASSERT_NE(hangUp, nullptr);
  EXPECT_TRUE(hangUp->isVisible());
  EXPECT_EQ(accessibleStop(hangUp->button()).name, "挂断");
  EXPECT_EQ(screen->statusLabel()->text(), "正在连接…");
  bob->calls()->stopPolling();
  clock.advance(CallController::kConnectDeadline - std::chrono::milliseconds(answered.msecsTo(clock.now())));
  EXPECT_TRUE(waitUntil([&] { return bob->calls()->terminal() && !bob->calls()->acting(); }, 20000));
  EXPECT_EQ(cameraOpen(), 0);
  ASSERT_FALSE(screen.isNull());
  EXPECT_FALSE(screen->findChild<QWidget*>("callAnswer")->isVisible());
  world.relay.tamper = nullptr;
}

// "Connected" is what this computer's media says, not the server's word: a server that goes on listing
// an answered call as connecting (or ringing) while the media runs shows the call's time, as a live one.
TEST_F(CallPage, ACallConnectedHereShowsItsTimeWhateverTheRecordSays) {
  for (const char* listed : {"connecting", "ringing"}) {
    SCOPED_TRACE(listed);
    aliceCalls();
    ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
    QPointer<CallScreen> screen = page();
    const QString status = QString::fromLatin1(listed);
    world.relay.tamper = [status](const QString& path, QJsonObject& body) {
      if (!path.startsWith("/calls/") || !body.contains("call")) return;
      QJsonObject call = body.value("call").toObject();
      call.insert("status", status);
      body.insert("call", call);
    };
    screen->findChild<QWidget*>("callAnswer")->findChild<QToolButton*>()->click();
    ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() != nullptr && !bob->calls()->acting(); }, 20000));
    fakes["bob"].last()->peer->fireState("connected");
    ASSERT_TRUE(bob->calls()->connectedAt().has_value());
    for (int i = 0; i < 3; ++i) tick();
    EXPECT_EQ(statusOf(), status);
    EXPECT_EQ(screen->statusLabel()->text(), "00:03");
    world.relay.tamper = nullptr;
    auto ending = bob->calls()->end();
    await(ending, 60000);
    EXPECT_EQ(relay->call(relay->callIds().last()).value("endedReason").toString(), "hangup");
    clock.advance(CallController::kDismissDelay);
    ASSERT_TRUE(waitUntil([&] { return page() == nullptr && !bob->calls()->call(); }));
    auto refreshing = alice->calls()->refresh();
    await(refreshing, 60000);
    alice->calls()->dismiss();
    ASSERT_TRUE(waitUntil([&] { return !alice->calls()->call(); }));
    fakes.clear();
  }
}

// The call page as it rings and as the call runs is whole for the keyboard and a screen reader, as the demo's
// screens are in the keyboard sweep: each control a named stop with a visible focus, none out of Tab's reach.
TEST_F(CallPage, TheRingingAndLivePagesAreWholeForTheKeyboardAndAScreenReader) {
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  QStringList faults = keyboardFaults(root);
  EXPECT_TRUE(faults.isEmpty()) << "ringing:\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
  auto* answer = page()->findChild<QWidget*>("callAnswer")->findChild<QToolButton*>();
  answer->setFocus(Qt::TabFocusReason);
  QTest::keyClick(answer, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() != nullptr && !bob->calls()->acting(); }, 20000));
  auto offering = alice->calls()->refresh();
  await(offering, 60000);
  ASSERT_TRUE(ticksUntil([&] { return fakes["bob"].last()->log.contains("peer.createAnswer"); }));
  fakes["alice"].last()->peer->fireState("connected");
  fakes["bob"].last()->peer->fireState("connected");
  ASSERT_TRUE(waitUntil([&] { return page() && page()->findChild<QWidget*>("callMute")->isVisible(); }));
  faults = keyboardFaults(root);
  EXPECT_TRUE(faults.isEmpty()) << "live:\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
}

// Counts the times a part of the page was shown or hidden.
class CallPartsShownCount : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide) ++count;
    return false;
  }
};

// The page keeps its controls through the call's states: the keyboard stays on the control it is on
// while the call connects and its time runs, and a second passes without a part shown or hidden. A
// control disabled while the call acts (hanging up) leaves the keyboard with the page instead of
// dropping it, which left the window without a control that has the keyboard; once the call has ended it
// goes on to what took the hang-up's place.
TEST_F(CallPage, TheKeyboardStaysWhereItIsThroughTheCallsStates) {
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  CallScreen* screen = page();
  screen->findChild<QWidget*>("callAnswer")->findChild<QToolButton*>()->click();
  ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() != nullptr && !bob->calls()->acting(); }, 20000));
  QPointer<QToolButton> mute = screen->findChild<QWidget*>("callMute")->findChild<QToolButton*>();
  ASSERT_TRUE(mute && mute->isVisible() && mute->isEnabled());
  mute->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), mute.data());

  auto offering = alice->calls()->refresh();
  await(offering, 60000);
  ASSERT_TRUE(ticksUntil([&] { return fakes["bob"].last()->log.contains("peer.createAnswer"); }));
  fakes["bob"].last()->peer->fireState("connected");
  tick();
  QTest::keyClick(mute, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return !bob->calls()->media()->micEnabled(); }));
  EXPECT_TRUE(mute && QApplication::focusWidget() == mute);

  CallPartsShownCount shown;
  for (QWidget* part : screen->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    part->installEventFilter(&shown);
  const QString before = screen->statusLabel()->text();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_NE(screen->statusLabel()->text(), before);  // the time ran
  EXPECT_EQ(shown.count, 0);
  for (QWidget* part : screen->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
    part->removeEventFilter(&shown);

  auto* hangUp = screen->findChild<QWidget*>("callHangUp")->findChild<QToolButton*>();
  hangUp->setFocus(Qt::TabFocusReason);
  QTest::keyClick(hangUp, Qt::Key_Space);
  ASSERT_TRUE(bob->calls()->acting());  // the end is on its way
  EXPECT_FALSE(hangUp->isEnabled());
  // No control is heard meanwhile (the page itself would be an unnamed container).
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  ASSERT_TRUE(ticksUntil([&] { return bob->calls()->terminal(); }));
  // The end takes the hang-up's place: the keyboard goes on to 返回聊天, named, not left on the page.
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("callBackToChat"));
}

// A minimized window asks the server nothing; restoring it asks at once and the call comes up.
TEST_F(CallPage, AMinimizedWindowPollsNothingUntilRestored) {
  root->showMinimized();
  ASSERT_TRUE(waitUntil([&] { return !bob->calls()->foreground; }));
  aliceCalls();
  const int lists = server.count("GET", "/calls");
  tick();
  tick();
  EXPECT_EQ(server.count("GET", "/calls"), lists);
  EXPECT_EQ(page(), nullptr);
  root->showNormal();
  ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
  EXPECT_EQ(server.count("GET", "/calls"), lists + 1);
}

// Closing the window during a call ends the call with the server first: Alice is told at once instead of
// hearing silence until her connection gives up. The window closes once the end request is answered.
TEST_F(CallPage, ClosingTheWindowDuringACallEndsItFirst) {
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  auto accepting = bob->calls()->accept();
  await(accepting, 60000);
  const QString id = relay->callIds().last();
  ASSERT_EQ(relay->call(id).value("status").toString(), "connecting");
  root->close();
  ASSERT_TRUE(waitUntil([&] { return !root->isVisible(); }, 20000));
  EXPECT_EQ(relay->call(id).value("status").toString(), "ended");
  EXPECT_EQ(relay->call(id).value("endedBy").toString(), "bob");
  EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), 1);
}

// A minimized window polls nothing, but the server's "call-" event still reaches the controller: the
// call is taken up, its page is ready above every route, and the desktop announces the ring (clicking
// it brings the window up with the page).
TEST_F(CallPage, AMinimizedWindowRingsOnTheCallEventAndAnnouncesIt) {
  relay->onEvent = [this](const QString& userId, const QJsonObject& event) {
    if (userId == "bob")
      server.eventsStream()->sendLine("data: " +
                                      QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
  };
  bob->startRealtime();
  ASSERT_TRUE(server.eventsStream()->waitForConnection());
  root->showMinimized();
  ASSERT_TRUE(waitUntil([&] { return !bob->calls()->foreground; }));
  aliceCalls();
  ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }, 20000));
  EXPECT_EQ(statusOf(), "ringing");
  const auto& shown = world.members["bob"].push->notified;
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown.first().value(0), "alice");
  EXPECT_EQ(shown.first().value(1), "邀请你语音通话");
  EXPECT_EQ(shown.first().value(2), "d1");
  // Polls and further events announce it once.
  tick();
  tick();
  EXPECT_EQ(shown.size(), 1);
}

// On a desktop a window behind another program's window is still in use: the call rings there as it
// does in front.
TEST_F(CallPage, AWindowBehindAnotherStillRings) {
  QWidget other;
  other.resize(400, 300);
  other.show();
  QApplication::setActiveWindow(&other);
  root->didChangeAppLifecycleState(Qt::ApplicationInactive);  // another program in front
  ASSERT_TRUE(waitUntil([&] { return !root->isActiveWindow(); }));
  EXPECT_TRUE(root->foreground());
  EXPECT_TRUE(bob->calls()->foreground);
  EXPECT_TRUE(bob->calls()->polling());
  aliceCalls();
  ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
  EXPECT_TRUE(page()->isVisible());
  EXPECT_EQ(page()->statusLabel()->text(), "邀请你语音通话");
}

// A call that rings while this computer is locked stays under the lock: the lock keeps the window and the
// keyboard, and nothing answers the call.
TEST_F(CallPage, ACallRingingUnderTheDesktopLockIsNotTaken) {
  // Refused as a write: a screen's read refused so waits behind the lock it brought down.
  server.route("POST", "/friends", TestResponse::json({{"error", "locked"}}, 423));
  EXPECT_THROW(await(bob->api("/friends", "POST", QJsonObject())), ApiException);
  ASSERT_TRUE(waitUntil([&] { return root->lockScreen() != nullptr && root->lockScreen()->isVisible(); }));
  QWidget* lock = root->lockScreen();
  aliceCalls();
  const QString id = relay->callIds().last();
  ASSERT_TRUE(ticksUntil([&] { return bob->calls()->call().has_value(); }));
  tick();
  EXPECT_TRUE(lock->isVisible());
  if (page()) {
    EXPECT_FALSE(page()->isVisible());
  }
  QWidget* middle = root->childAt(root->rect().center());
  EXPECT_TRUE(middle == lock || lock->isAncestorOf(middle));
  // What the keyboard might answer with reaches the lock, not the call.
  for (const int key : {int(Qt::Key_Space), int(Qt::Key_Return), int(Qt::Key_Enter)}) {
    QWidget* focused = QApplication::focusWidget();
    QTest::keyClick(focused ? focused : lock, Qt::Key(key));
  }
  QTest::keyClick(root, Qt::Key_Left, Qt::AltModifier);
  tick();
  EXPECT_EQ(statusOf(), "ringing");
  EXPECT_EQ(bob->calls()->media(), nullptr);
  EXPECT_TRUE(fakes["bob"].isEmpty());
  EXPECT_EQ(server.count("POST", "/calls/" + id + "/accept"), 0);
  EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), 0);
  EXPECT_TRUE(lock->isVisible());
}

// A call this computer takes part in when the lock comes ends as at sign-out: the other side is told,
// and whatever the call held of the microphone, the camera and the other side's sound closes with it. A
// call only ringing here holds nothing and is not refused for the owner, who may be answering it on
// another device: it rings on unanswered, as one that comes under the lock does.
TEST_F(CallPage, TheLockEndsACallInEveryPhaseAndTellsTheOtherSide) {
  struct Phase {
    const char* name;
    std::function<void()> reach;
    bool ends = true;
  };
  const QList<Phase> phases{
      {"ringing here",
       [&] {
         aliceCalls();
         ASSERT_TRUE(ticksUntil([&] { return statusOf() == "ringing"; }));
       },
       false},
      {"ringing there",
       [&] {
         auto calling = bob->calls()->start("d1", false);
         await(calling, 60000);
         ASSERT_TRUE(ticksUntil([&] { return statusOf() == "ringing"; }));
       }},
      {"answered",
       [&] {
         aliceCalls();
         ASSERT_TRUE(ticksUntil([&] { return statusOf() == "ringing"; }));
         auto answering = bob->calls()->accept();
         await(answering, 60000);
         ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() != nullptr && !bob->calls()->acting(); }, 20000));
         ASSERT_TRUE(waitUntil([&] { return !fakes["bob"].last()->tracks.isEmpty(); }, 20000));
       }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    phase.reach();
    if (HasFatalFailure()) return;
    const QString id = relay->callIds().last();
    const int ends = server.count("POST", "/calls/" + id + "/end");
    const int opened = fakes["bob"].size();

    await(SessionProbe::setDesktopLock(*bob, true));
    ASSERT_TRUE(waitUntil([&] { return root->lockScreen() != nullptr; }));
    if (!phase.ends) {
      tick();
      tick();
      EXPECT_EQ(server.count("POST", "/calls/" + id + "/end"), ends);
      EXPECT_EQ(relay->call(id).value("status").toString(), "ringing");
      EXPECT_EQ(bob->calls()->media(), nullptr);
      EXPECT_EQ(fakes["bob"].size(), opened);
      await(SessionProbe::setDesktopLock(*bob, false));
      ASSERT_TRUE(waitUntil([&] { return root->lockScreen() == nullptr; }));
      await(alice->calls()->end(), 20000);
      await(alice->calls()->reset(), 20000);
      await(bob->calls()->reset(), 20000);
      continue;
    }
    ASSERT_TRUE(server.waitForRequest("POST", "/calls/" + id + "/end", ends + 1));
    EXPECT_EQ(server.last("POST", "/calls/" + id + "/end")->json().value("reason").toString(), "hangup");
    ASSERT_TRUE(waitUntil([&] { return bob->calls()->media() == nullptr; }, 20000));
    const QString status = relay->call(id).value("status").toString();
    EXPECT_TRUE(status != "ringing" && status != "active" && status != "connecting") << status.toStdString();
    for (int i = 0; i < opened; ++i) {
      for (const auto& track : fakes["bob"][i]->tracks) EXPECT_TRUE(track->stopped);
      if (fakes["bob"][i]->peer) {
        EXPECT_TRUE(fakes["bob"][i]->peer->closed);
      }
    }

    await(SessionProbe::setDesktopLock(*bob, false));
    ASSERT_TRUE(waitUntil([&] { return root->lockScreen() == nullptr; }));
    await(alice->calls()->reset(), 20000);
    await(bob->calls()->reset(), 20000);
  }
}

// Pictures of every state of the page, light and dark in Chinese and in English, for a person to look at.
TEST_F(CallPage, PicturesOfEachStateInBothLooks) {
  struct Look {
    AppThemeStyle theme;
    const char* language;
  };
  int round = 0;
  const QList<Look> looks{{AppThemeStyle::standard, "zh"},
                          {AppThemeStyle::standard, "en"},
                          {AppThemeStyle::blackDefault, "zh"},
                          {AppThemeStyle::blackDefault, "en"}};
  for (const Look look : looks) {
    const QString tag = QString::fromLatin1(look.language) + (isDarkStyle(look.theme) ? "-dark" : "-light");
    SCOPED_TRACE(tag.toStdString());
    auto theming = adapter->appearance()->setTheme(look.theme);
    await(theming);
    auto speaking = adapter->appearance()->setLanguage(look.language);
    await(speaking);

    // Bob calls: his page waits for Alice.
    auto calling = bob->calls()->start("d1", false);
    await(calling, 60000);
    ASSERT_TRUE(waitUntil([&] { return page() != nullptr; }));
    grab("ringing-outgoing-" + tag);
    auto withdrawing = bob->calls()->end();
    await(withdrawing, 60000);
    bob->calls()->dismiss();
    ASSERT_TRUE(waitUntil([&] { return page() == nullptr; }));

    aliceCalls(/*video=*/true);
    ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
    grab("ringing-incoming-video-" + tag);
    auto accepting = bob->calls()->accept();
    await(accepting, 60000);
    auto offering = alice->calls()->refresh();
    await(offering, 60000);
    ASSERT_TRUE(ticksUntil([&] { return fakes["bob"].last()->log.contains("peer.createAnswer"); }));
    FakeWebRtc& fake = *fakes["bob"].last();
    grab("waiting-video-" + tag);
    fakes["alice"].last()->peer->fireState("connected");
    fake.peer->fireState("connected");
    // A picture from each side: the far one fills the panel, the own one is the mirrored preview.
    auto far = std::make_shared<FakeTrack>(&fake, "video", QStringLiteral("far-%1").arg(round++));
    fake.peer->fireTrack(far);
    ASSERT_TRUE(waitUntil([&] { return bob->calls()->media()->remoteRenderer()->source() != nullptr; }));
    QTest::qWait(50);
    QImage farPicture(640, 480, QImage::Format_RGB32);
    farPicture.fill(QColor(0x3A, 0x6E, 0xA5));
    emit far->frame(farPicture);
    QImage ownPicture(640, 480, QImage::Format_RGB32);
    ownPicture.fill(QColor(0xE0, 0xB0, 0x40));
    {
      QPainter painter(&ownPicture);
      painter.fillRect(0, 0, 200, 480, QColor(0x30, 0x90, 0x50));  // the left side, shown on the right
    }
    for (const auto& track : fake.tracks)
      if (track->kind() == "video") emit track->frame(ownPicture);
    jumpAhead(std::chrono::seconds(83));
    grab("live-video-" + tag);
    // Back asks before it ends the live call.
    QTest::keyClick(root, Qt::Key_Left, Qt::AltModifier);
    ASSERT_TRUE(waitUntil([&] { return leaveDialog() != nullptr; }));
    grab("leave-dialog-" + tag);
    choose(veko::tr(page(), QStringLiteral("继续通话")));
    ASSERT_TRUE(waitUntil([&] { return leaveDialog() == nullptr; }));
    page()->findChild<QWidget*>("callCamera")->findChild<QToolButton*>()->click();
    ASSERT_TRUE(waitUntil([&] { return !bob->calls()->media()->cameraOn(); }));
    grab("camera-off-" + tag);
    // The connection fails: the call ends with the media's red error text.
    fake.peer->fireState("failed");
    ASSERT_TRUE(waitUntil([&] { return bob->calls()->terminal() && !bob->calls()->acting(); }, 20000));
    grab("error-" + tag);
    bob->calls()->dismiss();
    ASSERT_TRUE(waitUntil([&] { return page() == nullptr; }));
    auto resetting = alice->calls()->reset();
    await(resetting);

    // A voice call: live, then ended by Alice.
    aliceCalls();
    ASSERT_TRUE(ticksUntil([&] { return page() != nullptr; }));
    auto answering = bob->calls()->accept();
    await(answering, 60000);
    auto offeringVoice = alice->calls()->refresh();
    await(offeringVoice, 60000);
    ASSERT_TRUE(ticksUntil([&] { return fakes["bob"].last()->log.contains("peer.createAnswer"); }));
    fakes["alice"].last()->peer->fireState("connected");
    fakes["bob"].last()->peer->fireState("connected");
    jumpAhead(std::chrono::seconds(65));
    grab("live-voice-" + tag);
    EXPECT_EQ(statusOf(), "active") << bob->calls()->error().value_or("").toStdString();
    auto hangingUp = alice->calls()->end();
    await(hangingUp, 60000);
    ASSERT_TRUE(ticksUntil([&] { return bob->calls()->terminal(); }))
        << statusOf().toStdString() << " on the server "
        << QJsonDocument(relay->call(relay->callIds().last())).toJson(QJsonDocument::Compact).toStdString() << " alice "
        << (alice->calls()->call() ? alice->calls()->call()->value("status").toString().toStdString() : "none");
    grab("ended-" + tag);
    bob->calls()->dismiss();
    ASSERT_TRUE(waitUntil([&] { return page() == nullptr; }));
    auto aliceReset = alice->calls()->reset();
    await(aliceReset);
  }
}

}  // namespace
}  // namespace veko::test
