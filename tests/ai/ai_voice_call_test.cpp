// The AI voice call page in Bob's real program: opened from the AI chat, it talks with a provider on
// 127.0.0.1 over real media, shows the provider's refusals and its own time-out, hangs up by its
// button, and goes by itself when the account changes or a person calls through the relay.
#include "app/ui/ai/ai_voice_call.h"
#include "app/core/ai/ai_voice.h"
#include "app/core/calls/call_media.h"
#include "app/core/calls/calls.h"
#include "app/core/services/appearance.h"
#include "app/ui/ai/ai_chat.h"
#include "app/ui/ai/ai_private_chat.h"
#include "app/ui/call_controls.h"
#include "app/ui/calls/call_screen.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/ui/shell_context.h"
#include "app/veko_app.h"
#include "tests/support/accessibility.h"
#include "tests/support/call_server.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/calls/fake_realtime_provider.h"
#include "tests/support/calls/fake_webrtc.h"
#include "tests/support/relay_sessions.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

#include <QDir>
#include <QLabel>
#include <QTest>
#include <QToolButton>

namespace veko::test {
namespace {

class AiVoicePage : public ::testing::Test {
 protected:
  TestServer server;
  ManualClock clock;
  RelaySessions world{server, clock};
  std::unique_ptr<CallServer> relay;
  FakeRealtimeProvider provider{660};
  // The next media Bob's program makes sends a 440 Hz tone over 127.0.0.1; the others are scripted.
  bool realMediaNext = false;
  // The scripted layer of the latest scripted media, and the step where the next one waits.
  std::shared_ptr<FakeWebRtc> lastFake;
  QString holdNextAt;
  Session* alice = nullptr;
  Session* bob = nullptr;
  QTemporaryDir dir;
  VekoApp* root = nullptr;
  SessionRootAdapter* adapter = nullptr;

  void SetUp() override {
    world.callMedia = [this](const QString&) {
      if (std::exchange(realMediaNext, false))
        return std::make_shared<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {})));
      lastFake = std::make_shared<FakeWebRtc>();
      lastFake->holdAt = std::exchange(holdNextAt, QString());
      return std::make_shared<CallMedia>(lastFake);
    };
    alice = &world.addSession("alice");
    bob = &world.addSession("bob");
    world.addChat("d1", {"alice", "bob"});
    relay = std::make_unique<CallServer>(world.relay, [this] { return clock.now(); });
    for (const char* path : {"/posts", "/friends", "/chats"}) server.route("GET", path, TestResponse::json({}));
    const QJsonArray conversations{QJsonObject{
        {"id", "k1"}, {"title", "语音助手"}, {"inPrivateChats", true}, {"updatedAt", "2099-01-01T00:00:00Z"}}};
    server.route("GET", "/ai/messages",
                 TestResponse::json({{"messages", QJsonArray{}}, {"conversations", conversations}}));
    // Signed in on the relay: the root shows his shell, not the start-up page.
    SessionProbe::loading(*bob) = false;
    adapter = new SessionRootAdapter(world.sessionOf("bob").shared_from_this(), dir.filePath("bob.ini"));
    root = new VekoApp(adapter, /*desktop=*/true, sessionScreens(adapter));
    adapter->setParent(root);
    root->resize(1280, 860);
    root->show();
  }
  void TearDown() override { delete root; }

  AiProvider voiceProvider(const QString& model = QStringLiteral("gpt-realtime")) const {
    AiProvider p;
    p.id = QStringLiteral("voice");
    p.label = QStringLiteral("语音服务");
    p.baseUrl = provider.baseUrl();
    p.model = model;
    p.apiKey = FakeRealtimeProvider::kKey;
    return p;
  }
  void useProvider(const AiProvider& p) {
    auto adding = bob->aiProviders()->add(p);
    await(adding);
    auto choosing = bob->aiProviders()->setActive(p.id);
    await(choosing);
  }

  // Bob opens the AI chat in his program and starts the voice call from it.
  // `title` is the conversation's, the AI's name on the page.
  AiVoiceCall* callFromTheChat(const QString& title = QStringLiteral("语音助手")) {
    SessionProbe::setAiConversations(
        *bob,
        {QJsonObject{{"id", "k1"}, {"title", title}, {"inPrivateChats", true}, {"updatedAt", "2099-01-01T00:00:00Z"}}});
    emit bob->changed();
    VekoShell* shell = nullptr;
    waitUntil([&] { return (shell = root->findChild<VekoShell*>()) != nullptr; });
    if (!shell) {
      ADD_FAILURE() << "no shell";
      return nullptr;
    }
    QVariantMap row;
    for (const QJsonObject& chat : bob->messageChats()) {
      if (chat.value("kind").toString() == "ai") row = chat.toVariantMap();
    }
    if (row.isEmpty()) {
      ADD_FAILURE() << "no AI row";
      return nullptr;
    }
    DesktopChatScope::of(shell->findChild<MessageListScreen*>())->open(row);
    AiScreen* view = nullptr;
    waitUntil([&] {
      auto* chat = root->findChild<AiPrivateChatScreen*>();
      return chat && (view = chat->view()) != nullptr;
    });
    if (!view) {
      ADD_FAILURE() << "no AI chat";
      return nullptr;
    }
    view->voiceCall();
    waitUntil([&] { return page() != nullptr; });
    return page();
  }
  // Opens the page straight on the root's navigator (when the chat's way in is not the point).
  AiVoiceCall* openPage(const AiProvider& p) {
    auto* call = new AiVoiceCall(bob, p, QVariantMap{{"id", "ai"}, {"name", "语音助手"}});
    auto pushing = root->navigator()->push(call);
    Q_UNUSED(pushing);
    waitUntil([&] { return call->isVisible(); });
    return call;
  }
  AiVoiceCall* page() const {
    for (auto* call : root->findChildren<AiVoiceCall*>())
      if (!call->hungUp()) return call;
    return nullptr;
  }
  // The page's route was removed and the page deleted (deletions run outside nested event loops).
  bool pageGone() const {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return root->findChildren<AiVoiceCall*>().isEmpty();
  }
  static bool deleted(const QPointer<AiVoiceCall>& page) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return page.isNull();
  }
  void grab(const QString& name) {
    QTest::qWait(50);
    const QString folder = QDir::current().filePath("ai-voice-pictures");
    QDir().mkpath(folder);
    root->grab().save(folder + "/" + name + ".png");
  }
  void look(AppThemeStyle theme, const char* language) {
    auto theming = adapter->appearance()->setTheme(theme);
    await(theming);
    auto speaking = adapter->appearance()->setLanguage(language);
    await(speaking);
  }
  static QString tag(AppThemeStyle theme, const char* language) {
    return QString::fromLatin1(language) + (theme == AppThemeStyle::standard ? "-light" : "-dark");
  }
  // The text the page shows in `language`: its Chinese source, or the English given.
  static QString said(const char* language, const QString& chinese, const char* english) {
    return QLatin1String(language) == QLatin1String("en") ? QString::fromUtf8(english) : chinese;
  }
};

// Goertzel over the last 200 ms: the expected tone clearly, the other one hardly.
bool hears(const std::vector<float>& samples, double hz, double otherHz) {
  return samples.size() >= 9600 && toneStrength(samples, hz) > 0.05 &&
         toneStrength(samples, hz) > 10 * toneStrength(samples, otherHz);
}

// The whole call from the AI chat: it connects, each side hears the other, the microphone button
// waits for the connection and then mutes, and hanging up leaves the chat as it was. Pictures of
// connecting, live and muted in both looks.
TEST_F(AiVoicePage, TheChatsVoiceCallTalksWithTheProviderAndTheMicToggles) {
  useProvider(voiceProvider());
  int round = 0;
  for (const auto& [theme, language] :
       {std::pair{AppThemeStyle::standard, "zh"}, std::pair{AppThemeStyle::blackDefault, "en"}}) {
    SCOPED_TRACE(tag(theme, language).toStdString());
    look(theme, language);
    provider.hold = true;
    realMediaNext = true;
    // The conversation's title is its data: an English one in English.
    const QString title = said(language, QStringLiteral("语音助手"), "Voice helper");
    AiVoiceCall* call = callFromTheChat(title);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->statusLabel()->text(),
              said(language, AiVoiceCall::kConnectingText, "Connecting the AI voice call…"));
    EXPECT_FALSE(call->micButton()->button()->isEnabled());
    ASSERT_TRUE(provider.server().waitForRequest("POST", "/v1/realtime/calls", ++round));
    grab("connecting-" + tag(theme, language));
    // The held request stays unanswered: the provider now answers the next one, so hang up and call again.
    provider.hold = false;
    call->hangUpButton()->button()->click();
    ASSERT_TRUE(waitUntil([&] { return pageGone(); }));

    realMediaNext = true;
    call = callFromTheChat(title);
    ASSERT_NE(call, nullptr);
    ++round;
    ASSERT_TRUE(waitUntil([&] { return call->media()->connected(); }, 20000))
        << call->statusText().toStdString() << " / " << provider.peerState().toStdString();
    EXPECT_EQ(call->statusLabel()->text(), said(language, AiVoiceCall::kLiveText, "In an AI voice call"));
    // One POST with the offer and no candidate in it.
    ASSERT_EQ(provider.offers().size(), round);
    EXPECT_FALSE(provider.offers().last().sdp.contains("a=candidate"));
    EXPECT_TRUE(waitUntil(
        [&] {
          auto track = receivedAudio(*call->media());
          return track && hears(track->recentSamples(200), 660, 440) && provider.heard(440) > 0.05 &&
                 provider.heard(440) > 10 * provider.heard(660);
        },
        15000))
        << "the provider hears 440 Hz at " << provider.heard(440);
    EXPECT_TRUE(call->micButton()->button()->isEnabled());
    EXPECT_EQ(call->micButton()->button()->toolTip(), said(language, AiVoiceCall::kMuteText, "Mute"));
    if (QLatin1String(language) == QLatin1String("en")) {
      EXPECT_EQ(chineseTextsShownIn(call, false), QStringList());
    }
    grab("live-" + tag(theme, language));

    call->micButton()->button()->click();
    ASSERT_TRUE(waitUntil([&] { return !call->media()->micEnabled(); }));
    EXPECT_EQ(call->micButton()->button()->toolTip(), said(language, AiVoiceCall::kUnmuteText, "Turn on microphone"));
    EXPECT_EQ(call->micButton()->button()->accessibleName(),
              said(language, AiVoiceCall::kUnmuteText, "Turn on microphone"));
    EXPECT_TRUE(waitUntil([&] { return provider.loudness() < 0.01; }, 5000)) << provider.loudness();
    grab("mic-off-" + tag(theme, language));
    call->micButton()->button()->click();
    EXPECT_TRUE(waitUntil([&] { return call->media()->micEnabled() && provider.heard(440) > 0.05; }, 5000));

    const QStringList unnamed = unnamedControls(call);
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
    call->hangUpButton()->button()->click();
    ASSERT_TRUE(waitUntil([&] { return pageGone(); }));
    // The chat the call came from is still there.
    EXPECT_NE(root->findChild<AiPrivateChatScreen*>(), nullptr);
    provider.hangUpPeer();
  }
}

// The chat's entry: a model the pattern refuses gets the constant dialog unless the provider is marked
// realtime, and a realtime-named model without a provider of this device gets the key hint.
TEST_F(AiVoicePage, TheChatOpensThePageOnlyForARealtimeModelWithAProvider) {
  provider.hold = true;
  AiProvider plain = voiceProvider(QStringLiteral("my-chat-model"));
  useProvider(plain);
  EXPECT_EQ(callFromTheChat(), nullptr);
  EXPECT_TRUE(waitUntil([&] { return root->findChild<QWidget*>("ai-voice-unsupported") != nullptr; }));
  EXPECT_EQ(provider.offers().size(), 0);

  plain.realtimeWebRtc = true;
  auto updating = bob->aiProviders()->update(plain);
  await(updating);
  AiVoiceCall* call = callFromTheChat();
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(provider.server().waitForRequest("POST", "/v1/realtime/calls"));
  EXPECT_EQ(provider.offers().last().session, QByteArray(R"({"type":"realtime","model":"my-chat-model"})"));
  call->hangUp();
  EXPECT_TRUE(waitUntil([&] { return pageGone(); }));
}

// The provider refuses the key: its text stays (the connect limit passing changes nothing) until the
// user hangs up. Pictures of the refusal in both looks.
TEST_F(AiVoicePage, ARefusedKeyShowsItsTextUntilHangUp) {
  for (const auto& [theme, language] :
       {std::pair{AppThemeStyle::standard, "zh"}, std::pair{AppThemeStyle::blackDefault, "en"}}) {
    look(theme, language);
    AiProvider wrong = voiceProvider();
    wrong.apiKey = QStringLiteral("sk-not-the-key");
    realMediaNext = true;
    AiVoiceCall* call = openPage(wrong);
    const QString refusal =
        said(language, AiVoice::kKeyText, "The current model's key has no permission for voice calls");
    ASSERT_TRUE(waitUntil([&] { return call->statusLabel()->text() == refusal; }, 10000))
        << call->statusText().toStdString();
    EXPECT_TRUE(call->media()->closed());
    clock.advance(AiVoiceCall::kConnectLimit);
    QTest::qWait(20);
    EXPECT_EQ(call->statusLabel()->text(), refusal);
    EXPECT_FALSE(call->micButton()->button()->isEnabled());
    // The key is nowhere on the page.
    for (auto* label : call->findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains(wrong.apiKey));
    grab("refusal-" + tag(theme, language));
    call->hangUpButton()->button()->click();
    ASSERT_TRUE(waitUntil([&] { return pageGone(); }));
  }
}

// The answer may take 24 s: a provider that holds it longer gets the general text. The whole call may
// take 35 s: when the devices were slow, the connect limit cuts the answer still held; the client is
// closed, the provider's request dropped, and the time-out text stays instead of the general one that
// the cut request would bring.
TEST_F(AiVoicePage, TheAnswerAndTheConnectLimitsCutAHeldAnswer) {
  provider.hold = true;
  AiVoiceCall* slowAnswer = openPage(voiceProvider());
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
  clock.advance(std::chrono::milliseconds(AiVoiceClient::kTimeoutMs));
  EXPECT_TRUE(waitUntil([&] { return slowAnswer->statusLabel()->text() == AiVoiceCall::kFailedText; }))
      << slowAnswer->statusText().toStdString();
  EXPECT_TRUE(slowAnswer->media()->closed());
  slowAnswer->hangUp();
  ASSERT_TRUE(waitUntil([&] { return pageGone(); }));

  for (const auto& [theme, language] :
       {std::pair{AppThemeStyle::standard, "zh"}, std::pair{AppThemeStyle::blackDefault, "en"}}) {
    look(theme, language);
    holdNextAt = QStringLiteral("peer.createOffer");
    AiVoiceCall* call = openPage(voiceProvider());
    ASSERT_TRUE(waitUntil([&] { return lastFake->holding(); }));
    clock.advance(std::chrono::seconds(12));
    lastFake->release();
    ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
    clock.advance(AiVoiceCall::kConnectLimit - std::chrono::seconds(12) - std::chrono::milliseconds(1));
    QTest::qWait(20);
    EXPECT_EQ(call->statusLabel()->text(),
              said(language, AiVoiceCall::kConnectingText, "Connecting the AI voice call…"));
    EXPECT_FALSE(call->client()->closed());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(call->client()->closed());
    EXPECT_TRUE(waitUntil([&] { return provider.server().heldCount() == 0 && call->media()->closed(); }));
    QTest::qWait(50);
    EXPECT_EQ(call->statusLabel()->text(), said(language, AiVoiceCall::kTimedOutText,
                                                "The voice connection timed out. Check the network and call again"));
    grab("time-out-" + tag(theme, language));
    call->hangUp();
    ASSERT_TRUE(waitUntil([&] { return pageGone(); }));
  }
}

// In English no text or accessible name of the page stays Chinese, whatever it shows: connecting, the
// general failure, the provider's refusal and the time-out, with its round controls. The AI's name is its
// data, shown as written: an English one here. (Every text of the page read Chinese in English.)
TEST_F(AiVoicePage, InEnglishNoTextOfThePageStaysChinese) {
  look(AppThemeStyle::standard, "en");
  const QVariantMap person{{"id", "ai"}, {"name", "Voice helper"}};
  const auto open = [&](const AiProvider& p) {
    auto* call = new AiVoiceCall(bob, p, person);
    auto pushing = root->navigator()->push(call);
    Q_UNUSED(pushing);
    waitUntil([&] { return call->isVisible(); });
    return call;
  };
  const auto endCall = [&](AiVoiceCall* call) {
    call->hangUp();
    ASSERT_TRUE(waitUntil([&] { return pageGone(); }));
  };

  // Connecting, then the answer held past its limit: the general failure.
  provider.hold = true;
  AiVoiceCall* call = open(voiceProvider());
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
  EXPECT_EQ(call->statusLabel()->text(), "Connecting the AI voice call…");
  EXPECT_EQ(chineseTextsShownIn(call, false), QStringList()) << "connecting";
  clock.advance(std::chrono::milliseconds(AiVoiceClient::kTimeoutMs));
  EXPECT_TRUE(waitUntil([&] {
    return call->statusLabel()->text() ==
           "Couldn't set up the voice call. Check the network and the microphone permission";
  })) << call->statusLabel()->text().toStdString();
  EXPECT_EQ(chineseTextsShownIn(call, false), QStringList()) << "failed";
  endCall(call);

  // The provider refuses the key.
  provider.hold = false;
  AiProvider wrong = voiceProvider();
  wrong.apiKey = QStringLiteral("sk-not-the-key");
  call = open(wrong);
  EXPECT_TRUE(waitUntil([&] {
    return call->statusLabel()->text() == "The current model's key has no permission for voice calls";
  })) << call->statusLabel()->text().toStdString();
  EXPECT_EQ(chineseTextsShownIn(call, false), QStringList()) << "refused";
  endCall(call);

  // The devices too slow: the connect limit passes.
  holdNextAt = QStringLiteral("peer.createOffer");
  call = open(voiceProvider());
  ASSERT_TRUE(waitUntil([&] { return lastFake && lastFake->holding(); }));
  clock.advance(AiVoiceCall::kConnectLimit);
  EXPECT_TRUE(waitUntil([&] {
    return call->statusLabel()->text() == "The voice connection timed out. Check the network and call again";
  })) << call->statusLabel()->text().toStdString();
  EXPECT_EQ(chineseTextsShownIn(call, false), QStringList()) << "timed out";
  lastFake->release();
  endCall(call);
}

// Hanging up while the provider still holds the answer: the request is cut, no error is shown, the
// page goes and the media lets go of everything.
TEST_F(AiVoicePage, HangingUpDuringTheAnswerLeavesNoError) {
  provider.hold = true;
  AiVoiceCall* call = openPage(voiceProvider());
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
  QPointer<CallMedia> media(call->media());
  QPointer<AiVoiceCall> alive(call);
  call->hangUpButton()->button()->click();
  EXPECT_TRUE(waitUntil([&] { return deleted(alive); }));
  EXPECT_TRUE(waitUntil([&] { return provider.server().heldCount() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return !media || media->closed(); }));
  for (auto* label : root->findChildren<QLabel*>()) {
    EXPECT_NE(label->text(), AiVoiceCall::kFailedText);
    EXPECT_NE(label->text(), AiVoiceCall::kTimedOutText);
  }
}

// The provider goes away after the call connected: it drops its peer, or it falls silent while its peer
// goes on listening. Either way the call ends the same way, at once: the moment the page no longer says
// the call is live it says it is over, its microphone button is off, and the microphone was let go
// (counted: the capture sources of this side). A connection that fails ends the call the same way.
TEST_F(AiVoicePage, AProviderThatGoesAwayEndsTheCallAndReleasesTheMicrophone) {
  struct Case {
    const char* name;
    std::function<void()> goAway;
    int providersSources;  // the capture sources the provider itself still holds
  };
  const QList<Case> cases{
      {"its peer dropped", [&] { provider.hangUpPeer(); }, 0},
      {"silent but listening", [&] { provider.fallSilent(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int sourcesBefore = webrtc::gstCaptureSourcesAlive();
    realMediaNext = true;
    AiVoiceCall* call = openPage(voiceProvider());
    ASSERT_TRUE(waitUntil([&] { return call->media()->connected(); }, 20000)) << call->statusText().toStdString();
    EXPECT_GT(webrtc::gstCaptureSourcesAlive(), sourcesBefore + c.providersSources);
    c.goAway();
    ASSERT_TRUE(waitUntil([&] { return call->statusLabel()->text() != AiVoiceCall::kLiveText; }, 30000));
    EXPECT_EQ(call->statusLabel()->text(), AiVoiceCall::kLostText);
    EXPECT_FALSE(call->micButton()->button()->isEnabled());
    EXPECT_TRUE(call->media()->closed());
    EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == sourcesBefore + c.providersSources; }))
        << "the microphone is still captured";
    call->hangUp();
    ASSERT_TRUE(waitUntil([&] { return pageGone(); }));
    provider.hangUpPeer();
    ASSERT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == sourcesBefore; }));
  }

  // On the scripted layer: the connection fails outright.
  provider.scripted = TestResponse::raw(201, "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "application/sdp");
  AiVoiceCall* call = openPage(voiceProvider());
  ASSERT_TRUE(waitUntil(
      [&] { return lastFake && lastFake->peer && lastFake->log.join("\n").contains("setRemoteDescription"); }));
  lastFake->peer->fireState("connected");
  EXPECT_EQ(call->statusLabel()->text(), AiVoiceCall::kLiveText);
  lastFake->peer->fireState("failed");
  EXPECT_TRUE(waitUntil([&] { return call->media()->closed(); })) << "a failed connection kept the call";
  for (const auto& track : lastFake->tracks) EXPECT_TRUE(track->stopped);
  EXPECT_EQ(call->statusLabel()->text(), call->media()->error().value_or(call->statusText()));
  EXPECT_NE(call->statusLabel()->text(), AiVoiceCall::kConnectingText);
  EXPECT_FALSE(call->micButton()->button()->isEnabled());
  provider.scripted.reset();
  call->hangUp();
  ASSERT_TRUE(waitUntil([&] { return pageGone(); }));
}

// Signing out, switching accounts, the desktop lock and an expired session each close the page.
TEST_F(AiVoicePage, AccountChangesCloseThePage) {
  provider.hold = true;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const QJsonObject user = *bob->user();
  const QList<Case> cases{
      {"sign-out", [&] { SessionProbe::user(*bob).reset(); },
       [&] { SessionProbe::signIn(*bob, bob->backend(), user); }},
      {"switch",
       [&] {
         SessionProbe::signIn(*bob, bob->backend(), QJsonObject{{"id", "carol"}});
       },
       [&] { SessionProbe::signIn(*bob, bob->backend(), user); }},
      {"lock", [&] { SessionProbe::desktopLocked(*bob) = true; }, [&] { SessionProbe::desktopLocked(*bob) = false; }},
      {"expiry", [&] { SessionProbe::expired(*bob) = true; }, [&] { SessionProbe::expired(*bob) = false; }},
  };
  for (const Case& c : cases) {
    AiVoiceCall* call = openPage(voiceProvider());
    QPointer<AiVoiceCall> alive(call);
    ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; })) << c.name;
    // A change that keeps the account keeps the call.
    emit bob->changed();
    QTest::qWait(20);
    EXPECT_FALSE(call->hungUp()) << c.name;
    c.change();
    emit bob->changed();
    EXPECT_TRUE(waitUntil([&] { return deleted(alive); })) << c.name;
    EXPECT_TRUE(waitUntil([&] { return provider.server().heldCount() == 0; })) << c.name;
    c.undo();
    emit bob->changed();
  }
}

// Alice calls Bob through the relay while he talks with the AI: his controller adopts the ringing
// call, the AI call ends at once and its page goes; the call page stays on top.
TEST_F(AiVoicePage, APersonCallingEndsTheAiCallAndTheCallPageStays) {
  provider.hold = true;
  AiVoiceCall* call = openPage(voiceProvider());
  QPointer<AiVoiceCall> alive(call);
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
  // Bob's chat list holds his chat with Alice, as his server lists it: a ring is taken up only in a
  // chat whose other member is the caller (this fixture's server answers the list empty).
  SessionProbe::chats(*bob) = {
      QJsonObject{{"id", "d1"}, {"members", QJsonArray{QJsonObject{{"id", "alice"}}, QJsonObject{{"id", "bob"}}}}}};
  auto starting = alice->calls()->start("d1", false);
  await(starting, 60000);
  for (int i = 0; i < 40 && !deleted(alive); ++i) {
    clock.advance(std::chrono::seconds(1));
    QTest::qWait(20);
  }
  EXPECT_FALSE(alive);
  ASSERT_TRUE(bob->calls()->call().has_value());
  EXPECT_TRUE(waitUntil([&] { return qobject_cast<CallScreen*>(root->navigator()->top()) != nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return provider.server().heldCount() == 0; }));
  auto ending = bob->calls()->end();
  await(ending, 60000);
}

// A page opened while the account cannot hold an AI call (a person's call holds the devices, the desktop
// is locked, the session expired) opens no device and sends the provider nothing: the check that ends
// the call at such a change holds at its opening too, not only from the next change on.
TEST_F(AiVoicePage, APageOpenedWhileTheAccountCannotHoldTheCallOpensNothing) {
  provider.hold = true;
  SessionProbe::chats(*bob) = {
      QJsonObject{{"id", "d1"}, {"members", QJsonArray{QJsonObject{{"id", "alice"}}, QJsonObject{{"id", "bob"}}}}}};
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const QList<Case> cases{
      {"a call rings",
       [&] {
         auto starting = alice->calls()->start("d1", false);
         await(starting, 60000);
         auto refreshing = bob->calls()->refresh();
         await(refreshing, 60000);
         ASSERT_TRUE(bob->calls()->call().has_value());
       },
       [&] {
         auto ending = alice->calls()->end();
         await(ending, 60000);
         auto resetting = bob->calls()->reset();
         await(resetting, 60000);
       }},
      {"lock", [&] { SessionProbe::desktopLocked(*bob) = true; }, [&] { SessionProbe::desktopLocked(*bob) = false; }},
      {"expiry", [&] { SessionProbe::expired(*bob) = true; }, [&] { SessionProbe::expired(*bob) = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    lastFake.reset();
    auto* call = new AiVoiceCall(bob, voiceProvider(), QVariantMap{{"id", "ai"}, {"name", "语音助手"}});
    QPointer<AiVoiceCall> alive(call);
    QTest::qWait(100);
    EXPECT_EQ(provider.server().heldCount(), 0) << "the offer went to the provider";
    int tracks = 0;
    if (lastFake) {
      for (const auto& track : lastFake->tracks) tracks += !track->stopped;
    }
    EXPECT_EQ(tracks, 0) << "the microphone was opened";
    delete alive.data();
    c.undo();
  }
}

// Both round controls say what they do to a screen reader, and Space on the focused hang-up ends the call.
TEST_F(AiVoicePage, EveryControlIsNamedAndTheKeyboardHangsUp) {
  provider.hold = true;
  AiVoiceCall* call = openPage(voiceProvider());
  root->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(root));
  call->hangUpButton()->button()->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(accessibleStop(call->hangUpButton()->button()).name, AiVoiceCall::kHangUpText);
  EXPECT_EQ(accessibleStop(call->micButton()->button()).name, AiVoiceCall::kMuteText);
  QPointer<AiVoiceCall> alive(call);
  QTest::keyClick(call->hangUpButton()->button(), Qt::Key_Space);
  EXPECT_TRUE(waitUntil([&] { return deleted(alive); }));
}

}  // namespace
}  // namespace veko::test
