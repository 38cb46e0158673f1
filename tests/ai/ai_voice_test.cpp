// The realtime voice exchange against a provider on 127.0.0.1: which models qualify, the request in
// both forms, every refusal of the reply, the bounds of time and size, and a real call whose audio is
// measured on both sides.

#include "app/core/ai/ai_voice.h"
#include "app/core/calls/call_media.h"
#include "tests/support/await.h"
#include "tests/support/calls/browser_peer.h"
#include "tests/support/calls/call_loopback.h"
#include "tests/support/calls/fake_realtime_provider.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QJsonDocument>
#include <QPointer>
#include <QTest>

using namespace veko;
using namespace veko::test;

namespace {

// Enough of a session description for the checks of the reply.
const QString kOffer =
    QStringLiteral("v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n");
const QByteArray kAnswer = "v=0\r\no=- 2 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 96\r\n";

AiProvider providerAt(const QString& baseUrl, const QString& model, bool realtime = false) {
  AiProvider provider;
  provider.id = QStringLiteral("p1");
  provider.baseUrl = baseUrl;
  provider.model = model;
  provider.apiKey = FakeRealtimeProvider::kKey;
  provider.realtimeWebRtc = realtime;
  return provider;
}

// The message of the ApiException the task failed with; "(other) ..." for any other failure, "" for none.
QString failureOf(QCoro::Task<QString>& task, int timeoutMs = 10000) {
  try {
    await(task, timeoutMs);
  } catch (const ApiException& e) {
    return e.message();
  } catch (const AiVoiceTransportError& e) {
    return QStringLiteral("(transport) ") + QString::fromUtf8(e.what());
  } catch (const std::exception& e) {
    return QStringLiteral("(other) ") + QString::fromUtf8(e.what());
  }
  return QString();
}

class AiVoiceTest : public ::testing::Test {
 protected:
  FakeRealtimeProvider provider;
  ManualClock clock;
  AiVoiceClient client{&clock};
};

}  // namespace

TEST(AiVoiceModels, ThePatternIsAnchoredAndIgnoresCase) {
  const QList<std::pair<QString, bool>> cases{
      {"GPT-Realtime", true},
      {"gpt-realtime", true},
      {"gpt-realtime-2025-08-28", true},
      {"gpt-live.1", true},
      {"gpt-live", true},
      {"gpt-4o-mini-realtime", true},
      {"gpt-4o-realtime-preview", true},
      {"gpt-realtimex", false},
      {"gpt-4o-realtime2", false},
      {"gpt-realtime\n", false},
      {"gpt-live\n", false},
      {"xgpt-realtime", false},
      {"gpt-4o", false},
      {"", false},
      {"gpt-4o-mini-realtimes", false},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(AiVoice::supported(model), expected) << model.toStdString();
  EXPECT_TRUE(AiVoice::liveForm(QStringLiteral("GPT-Live.1")));
  EXPECT_FALSE(AiVoice::liveForm(QStringLiteral("gpt-realtime")));
}

TEST(AiVoiceModels, TheRequestAddressKeepsTheBasePathAndRefusesUnsafeOnes) {
  const QString realtime = QStringLiteral("gpt-realtime");
  const QList<std::pair<QString, QString>> cases{
      {"https://api.example.test/v1/", "https://api.example.test/v1/realtime/calls"},
      {"https://api.example.test/v1", "https://api.example.test/v1/realtime/calls"},
      {"https://api.example.test", "https://api.example.test/v1/realtime/calls"},
      {"https://api.example.test///", "https://api.example.test/v1/realtime/calls"},
      {"https://api.example.test/api/openai", "https://api.example.test/api/openai/realtime/calls"},
      {"https://api.example.test:8443/x%20y/", "https://api.example.test:8443/x%20y/realtime/calls"},
      {"http://api.example.test/v1", ""},
      {"https://user:secret@api.example.test/v1", ""},
      {"https://user@api.example.test/v1", ""},
      {"https://api.example.test/v1?", ""},
      {"https://api.example.test/v1?x=1", ""},
      {"https://api.example.test/v1#", ""},
      {"https:///v1", ""},
      {"", ""},
      {"api.example.test/v1", ""},
  };
  for (const auto& [base, expected] : cases) {
    const auto url = AiVoice::requestUrl(base, realtime);
    EXPECT_EQ(url ? url->toString(QUrl::FullyEncoded) : QString(), expected) << base.toStdString();
  }
  EXPECT_EQ(AiVoice::requestUrl(QStringLiteral("https://h/v1/"), QStringLiteral("gpt-live.1"))->path(),
            QStringLiteral("/v1/live/sessions"));
}

// A refused model or address never reaches the provider.
TEST_F(AiVoiceTest, RefusalsBeforeAnyRequest) {
  const QString url = provider.baseUrl();
  const QString http = QString(url).replace(QStringLiteral("https:"), QStringLiteral("http:"));
  const QList<std::tuple<AiProvider, QString>> cases{
      {providerAt(url, QStringLiteral("gpt-4o")), AiVoice::kUnsupportedText},
      {providerAt(http, QStringLiteral("gpt-realtime")), AiVoice::kHttpsText},
      {providerAt(url + QStringLiteral("?"), QStringLiteral("gpt-realtime")), AiVoice::kHttpsText},
      {providerAt(url + QStringLiteral("#"), QStringLiteral("gpt-realtime")), AiVoice::kHttpsText},
  };
  for (const auto& [who, text] : cases) {
    auto answering = AiVoice::answer(who, kOffer, &client);
    EXPECT_EQ(failureOf(answering), text) << who.baseUrl.toStdString();
  }
  EXPECT_TRUE(provider.server().requests().isEmpty());
}

// The form follows the model name, also when the realtime flag lets any model through; the key only
// ever travels in the Authorization header.
TEST_F(AiVoiceTest, EachFormCarriesTheOfferAndTheModelInItsOrder) {
  provider.scripted = TestResponse::raw(201, kAnswer, "application/sdp");
  auto calls = AiVoice::answer(providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime")), kOffer, &client);
  EXPECT_EQ(await(calls), QString::fromUtf8(kAnswer));
  ASSERT_EQ(provider.offers().size(), 1);
  auto offer = provider.offers().last();
  EXPECT_EQ(offer.path, QStringLiteral("/v1/realtime/calls"));
  EXPECT_TRUE(offer.contentType.startsWith("multipart/form-data")) << offer.contentType.toStdString();
  EXPECT_EQ(offer.sdp, kOffer);
  EXPECT_EQ(offer.session, QByteArray(R"({"type":"realtime","model":"gpt-realtime"})"));
  EXPECT_EQ(offer.authorization, "Bearer " + FakeRealtimeProvider::kKey.toUtf8());
  EXPECT_FALSE(offer.body.contains(FakeRealtimeProvider::kKey.toUtf8()));

  const QJsonObject transport{{"type", "webrtc"}, {"sdp", QString::fromUtf8(kAnswer)}};
  provider.scripted = TestResponse::json({{"transport", transport}});
  auto live = AiVoice::answer(providerAt(provider.baseUrl() + "/", QStringLiteral("GPT-Live.1")), kOffer, &client);
  EXPECT_EQ(await(live), QString::fromUtf8(kAnswer));
  offer = provider.offers().last();
  EXPECT_EQ(offer.path, QStringLiteral("/v1/live/sessions"));
  EXPECT_EQ(offer.contentType, QByteArray("application/json"));
  const QByteArray expected = R"({"session":{"model":"GPT-Live.1"},"transport":{"type":"webrtc","sdp":)" +
                              QJsonDocument(QJsonArray{kOffer}).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "}}";
  EXPECT_EQ(offer.body, expected);

  // The flag lets a name through that the pattern refuses; the name still picks the calls form.
  provider.scripted = TestResponse::raw(200, kAnswer, "application/sdp");
  auto flagged = AiVoice::answer(providerAt(provider.baseUrl(), QStringLiteral("my-voice"), true), kOffer, &client);
  EXPECT_EQ(await(flagged), QString::fromUtf8(kAnswer));
  EXPECT_EQ(provider.offers().last().session, QByteArray(R"({"type":"realtime","model":"my-voice"})"));
}

TEST_F(AiVoiceTest, EveryReplyIsJudgedByStatusAndShape) {
  // Where a redirect would lead: it must never be asked.
  provider.server().route("POST", QStringLiteral("/moved/realtime/calls"),
                          TestResponse::raw(201, kAnswer, "application/sdp"));
  const QByteArray moved = (provider.server().url() + QStringLiteral("/moved/realtime/calls")).toUtf8();
  TestResponse redirect = TestResponse::raw(301, "", "text/plain");
  redirect.headers.append({"Location", moved});
  TestResponse bigAnswer = TestResponse::raw(
      201, kAnswer + QByteArray(AiVoiceClient::kMaxReplyBytes - kAnswer.size(), 'a'), "application/sdp");
  TestResponse tooBig = TestResponse::raw(
      201, kAnswer + QByteArray(AiVoiceClient::kMaxReplyBytes - kAnswer.size() + 1, 'a'), "application/sdp");
  TestResponse latin1 = TestResponse::raw(201, kAnswer + "a=x:\xe9\r\n", "application/sdp; charset=ISO-8859-1");

  const QList<std::tuple<QString, TestResponse, QString>> cases{
      {"401", TestResponse::raw(401, "{}"), AiVoice::kKeyText},
      {"403", TestResponse::raw(403, "{}"), AiVoice::kKeyText},
      {"400", TestResponse::raw(400, "{}"), AiVoice::kRefusedText},
      {"404", TestResponse::raw(404, "{}"), AiVoice::kRefusedText},
      {"405", TestResponse::raw(405, "{}"), AiVoice::kRefusedText},
      {"422", TestResponse::raw(422, "{}"), AiVoice::kRefusedText},
      {"500", TestResponse::raw(500, "{}"), AiVoice::kUnavailableText},
      {"301 not followed", redirect, AiVoice::kUnavailableText},
      {"no v=0", TestResponse::raw(201, "o=- 2 0\r\nv=0\r\nm=audio 9\r\n", "application/sdp"), AiVoice::kInvalidText},
      {"no audio", TestResponse::raw(201, "v=0\r\nm=video 9\r\n", "application/sdp"), AiVoice::kInvalidText},
      {"empty", TestResponse::raw(201, "", "application/sdp"), AiVoice::kInvalidText},
      {"exactly the bound", bigAnswer, ""},
      {"past the bound", tooBig, AiVoice::kInvalidText},
      {"charset of the reply", latin1, ""},
  };
  for (const auto& [name, reply, text] : cases) {
    provider.scripted = reply;
    auto answering = AiVoice::answer(providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime")), kOffer, &client);
    EXPECT_EQ(failureOf(answering), text) << name.toStdString();
  }
  EXPECT_EQ(provider.server().count("POST", QStringLiteral("/moved/realtime/calls")), 0);

  provider.scripted = latin1;
  auto decoded = AiVoice::answer(providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime")), kOffer, &client);
  EXPECT_TRUE(await(decoded).endsWith(QStringLiteral("a=x:\u00e9\r\n")));

  // A wrong key is the provider's 401.
  provider.scripted.reset();
  AiProvider wrongKey = providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime"));
  wrongKey.apiKey = QStringLiteral("sk-other");
  auto refused = AiVoice::answer(wrongKey, kOffer, &client);
  EXPECT_EQ(failureOf(refused), AiVoice::kKeyText);
}

TEST_F(AiVoiceTest, LiveRepliesNeedATransportObjectAndJson) {
  const QList<std::tuple<QString, TestResponse, QString>> cases{
      {"no transport", TestResponse::json({{"id", "s"}}), AiVoice::kInvalidText},
      {"transport not an object", TestResponse::json({{"transport", QString::fromUtf8(kAnswer)}}),
       AiVoice::kInvalidText},
      {"array", TestResponse::raw(200, "[1]"), AiVoice::kInvalidText},
      {"sdp not text", TestResponse::json({{"transport", QJsonObject{{"sdp", 3}}}}), AiVoice::kInvalidText},
  };
  for (const auto& [name, reply, text] : cases) {
    provider.scripted = reply;
    auto answering = AiVoice::answer(providerAt(provider.baseUrl(), QStringLiteral("gpt-live")), kOffer, &client);
    EXPECT_EQ(failureOf(answering), text) << name.toStdString();
  }
  // Not JSON at all: the reader's own failure, no refusal text of ours.
  provider.scripted = TestResponse::raw(200, "v=0 not json");
  auto broken = AiVoice::answer(providerAt(provider.baseUrl(), QStringLiteral("gpt-live")), kOffer, &client);
  EXPECT_TRUE(failureOf(broken).startsWith(QStringLiteral("(other) ")));
}

// 24 s on the client's clock for sending and reading; closing cuts a pending request and refuses later
// ones without a request.
TEST_F(AiVoiceTest, TheAnswerWaitsAtMostItsLimitAndStopsWhenClosed) {
  provider.hold = true;
  const AiProvider who = providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime"));
  auto answering = AiVoice::answer(who, kOffer, &client);
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
  clock.advance(std::chrono::milliseconds(AiVoiceClient::kTimeoutMs - 1));
  EXPECT_FALSE(answering.isReady());
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(failureOf(answering).startsWith(QStringLiteral("(transport) ")));

  auto second = AiVoice::answer(who, kOffer, &client);
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }));
  client.close();
  EXPECT_TRUE(failureOf(second).startsWith(QStringLiteral("(transport) ")));
  EXPECT_TRUE(waitUntil([&] { return provider.server().heldCount() == 0; }));

  const int before = int(provider.server().requests().size());
  auto afterClose = AiVoice::answer(who, kOffer, &client);
  EXPECT_TRUE(failureOf(afterClose).startsWith(QStringLiteral("(transport) ")));
  EXPECT_EQ(provider.server().requests().size(), before);
}

// The whole exchange with real media: our caller sends only its offer (made before gathering, so with
// no candidate), the provider answers with its candidates, and each side hears the other's tone.
TEST(AiVoiceCallTest, ACallerAndTheProviderHearEachOtherInBothForms) {
  for (const QString& model : {QStringLiteral("gpt-realtime"), QStringLiteral("gpt-live.1")}) {
    SCOPED_TRACE(model.toStdString());
    FakeRealtimeProvider provider(660);
    AiVoiceClient client;
    auto media = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {})));
    const AiProvider who = providerAt(provider.baseUrl(), model);
    auto answer = std::make_shared<QString>();
    int ice = 0;
    CallMedia::SendCallback send = [&client, who, answer, &ice](QString type,
                                                                QJsonObject payload) -> QCoro::Task<void> {
      if (type != QLatin1String("offer")) {
        ++ice;
        co_return;
      }
      auto answering = AiVoice::answer(who, payload.value(QStringLiteral("sdp")).toString(), &client);
      *answer = co_await answering;
    };
    await(media->initialize(true, QJsonArray{}, send, false), 10000);
    await(media->createOffer(), 20000);
    ASSERT_EQ(provider.offers().size(), 1);
    EXPECT_FALSE(provider.offers().first().sdp.contains(QStringLiteral("a=candidate")));
    EXPECT_TRUE(answer->contains(QStringLiteral("a=candidate")));
    await(media->receiveSignal(QStringLiteral("answer"), QJsonObject{{"type", "answer"}, {"sdp", *answer}}), 10000);

    ASSERT_TRUE(waitUntil([&] { return media->connected(); }, 20000))
        << media->connectionState().value_or("none").toStdString() << " / " << provider.peerState().toStdString();
    // Goertzel over the last 200 ms: the expected tone clearly, the other one hardly.
    auto hears = [](const std::vector<float>& samples, double hz, double otherHz) {
      return samples.size() >= 9600 && toneStrength(samples, hz) > 0.05 &&
             toneStrength(samples, hz) > 10 * toneStrength(samples, otherHz);
    };
    EXPECT_TRUE(waitUntil(
        [&] {
          auto track = receivedAudio(*media);
          return track && hears(track->recentSamples(200), 660, 440) && provider.heard(440) > 0.05 &&
                 provider.heard(440) > 10 * provider.heard(660);
        },
        15000))
        << "the provider hears 440 Hz at " << provider.heard(440);
    EXPECT_EQ(provider.offers().size(), 1)
        << "only the offer goes to the provider (" << ice << " candidates held back)";
    await(media->close(), 10000);
  }
}

// Hanging up while the provider still holds the answer: our microphone has been sending into a peer
// that has no far side yet, and closing must still let go of it at once.
TEST(AiVoiceCallTest, ClosingWhileTheAnswerIsHeldReleasesTheMicrophone) {
  FakeRealtimeProvider provider(660);
  provider.hold = true;
  AiVoiceClient client;
  const int sourcesBefore = webrtc::gstCaptureSourcesAlive();
  auto media = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {})));
  const AiProvider who = providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime"));
  CallMedia::SendCallback send = [&client, who](QString type, QJsonObject payload) -> QCoro::Task<void> {
    if (type != QLatin1String("offer")) co_return;
    auto answering = AiVoice::answer(who, payload.value(QStringLiteral("sdp")).toString(), &client);
    co_await answering;
  };
  await(media->initialize(true, QJsonArray{}, send, false), 10000);
  auto offering = media->createOffer();
  ASSERT_TRUE(waitUntil([&] { return provider.server().heldCount() == 1; }, 10000));
  // Let the microphone fill what the peer holds back.
  QTest::qWait(300);
  client.close();
  await(media->close(), 5000);
  EXPECT_THROW(await(offering, 5000), std::exception);
  EXPECT_TRUE(waitUntil([&] { return webrtc::gstCaptureSourcesAlive() == sourcesBefore; }, 5000));
}

// Once against a WebRTC peer nobody here wrote: headless chromium is the provider's media side. It
// gets only our offer, its answer goes back with the candidates it gathered, and each side hears the
// other.
TEST(AiVoiceCallTest, ABrowserAsTheProvidersMediaSide) {
  BrowserPeer browser(BrowserPeer::Role::Answers);
  FakeRealtimeProvider provider;
  QString answer;
  QList<std::pair<int, QString>> candidates;
  std::function<void(QString)> reply;
  browser.onSignal = [&](QString type, QJsonObject payload) {
    if (type == QLatin1String("answer")) answer = payload.value("sdp").toString();
    if (type == QLatin1String("ice") && !payload.value("candidate").toString().isEmpty())
      candidates.append({payload.value("sdpMLineIndex").toInt(), payload.value("candidate").toString()});
  };
  auto toBrowser = browser.sender();
  provider.mediaSide = [&](const QString& offer, std::function<void(QString)> answerWith) {
    reply = std::move(answerWith);
    auto sending = toBrowser(QStringLiteral("offer"), QJsonObject{{"type", "offer"}, {"sdp", offer}});
    Q_UNUSED(sending);
  };
  QString why;
  if (!browser.start(&why)) GTEST_SKIP() << "no browser peer: " << why.toStdString();

  // The answer is held until the browser has gathered, however long a busy machine makes that: on a
  // clock that stands still the answer's time limit keeps out of the verdict.
  ManualClock clock;
  AiVoiceClient client(&clock);
  auto media = std::make_unique<CallMedia>(webrtc::createGstWebRtc(loopbackOptions(440, {})));
  const AiProvider who = providerAt(provider.baseUrl(), QStringLiteral("gpt-realtime"));
  auto kept = std::make_shared<QString>();
  CallMedia::SendCallback send = [&client, who, kept](QString type, QJsonObject payload) -> QCoro::Task<void> {
    if (type != QLatin1String("offer")) co_return;
    auto answering = AiVoice::answer(who, payload.value(QStringLiteral("sdp")).toString(), &client);
    *kept = co_await answering;
  };
  await(media->initialize(true, QJsonArray{}, send, false), 10000);
  auto offering = media->createOffer();
  // The browser has gathered, and every candidate it posted has come.
  ASSERT_TRUE(waitUntil(
      [&] {
        const QJsonObject r = browser.report();
        return reply && !answer.isEmpty() && r.value("gathered").toBool() && !candidates.isEmpty() &&
               candidates.size() >= r.value("candidates").toInt();
      },
      20000))
      << browser.log().toStdString() << QJsonDocument(browser.report()).toJson().toStdString();
  reply(withCandidates(answer, candidates));
  await(offering, 10000);
  EXPECT_FALSE(provider.offers().first().sdp.contains(QStringLiteral("a=candidate")));
  await(media->receiveSignal(QStringLiteral("answer"), QJsonObject{{"type", "answer"}, {"sdp", *kept}}), 10000);

  ASSERT_TRUE(waitUntil(
      [&] { return media->connected() && browser.report().value("state").toString() == QLatin1String("connected"); },
      20000))
      << media->connectionState().value_or("none").toStdString() << " "
      << QJsonDocument(browser.report()).toJson().toStdString();
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto r = browser.report();
        return std::abs(r.value("toneHz").toDouble() - 440) < 10 && r.value("tone440").toDouble() > -60;
      },
      10000))
      << QJsonDocument(browser.report()).toJson().toStdString();
  double loudest = 0;
  EXPECT_TRUE(waitUntil(
      [&] {
        if (auto track = receivedAudio(*media)) loudest = std::max(loudest, rms(track->recentSamples(100)));
        return loudest > 0.01;
      },
      10000))
      << "loudest " << loudest;
  await(media->close(), 10000);
}
