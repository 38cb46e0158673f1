// What a call lets a candidate or a relay address name: never this computer, in whatever spelling the
// ICE agent would read, and only in the one canonical form that was checked.
#include "app/platform/ice_addresses.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QCoro/QCoroFuture>
#include <QJsonObject>
#include <QPromise>
#include <QSet>

using namespace veko;
using namespace veko::webrtc;
using veko::test::await;

namespace {

// This computer's addresses as the tests give them: a LAN address and a link-local IPv6 one.
const QList<QHostAddress> kOwn{QHostAddress(QStringLiteral("192.0.2.2")), QHostAddress(QStringLiteral("fe80::1")),
                               QHostAddress(QStringLiteral("fd00::2"))};

QString candidateAt(const QString& address, const QString& transport = QStringLiteral("udp")) {
  return QStringLiteral("candidate:1 1 %1 2122260223 %2 4000 typ host").arg(transport, address);
}

TEST(IceAddresses, CandidatesNamingThisComputerAreLeftOutInEverySpelling) {
  const char* const local[] = {
      "127.0.0.1",
      "127.1",
      "127.255.255.254",
      "2130706433",
      "0x7f000001",
      "0177.0.0.1",
      "0.0.0.0",
      "0",
      "0.1.2.3",
      "::1",
      "0:0:0:0:0:0:0:1",
      "::",
      "::ffff:127.0.0.1",
      "::ffff:7f00:1",
      "::127.0.0.1",
      "::ffff:0.0.0.0",
      "192.0.2.2",
      "::ffff:192.0.2.2",
      "::ffff:c000:202",
      "fe80::1",
      "fe80::1%1",
      "FD00:0::2",
      "224.0.0.251",
      "239.255.255.250",
      "255.255.255.255",
      "ff02::1",
      "192.0.514",
      "localhost",
      "host.local",
      "example.com",
      "",
  };
  for (const char* address : local) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(screenedCandidate(candidateAt(QString::fromLatin1(address)), kOwn).has_value());
    EXPECT_FALSE(screenedCandidate(candidateAt(QString::fromLatin1(address), "tcp"), kOwn).has_value());
  }
}

TEST(IceAddresses, OtherCandidatesPassInTheFormThatWasChecked) {
  struct Case {
    QString line;
    QString passed;
  };
  const QList<Case> cases{
      {candidateAt("192.0.2.77"), candidateAt("192.0.2.77")},
      {"a=" + candidateAt("198.51.100.4", "tcp"), candidateAt("198.51.100.4", "tcp")},
      // Shortened spellings reach the agent written out, as the address that was checked.
      {candidateAt("192.0.589"), candidateAt("192.0.2.77")},
      {candidateAt("2001:DB8:0:0::5"), candidateAt("2001:db8::5")},
      {"candidate:7 1 udp 1686052607 203.0.113.9 5000 typ srflx raddr 0.0.0.0 rport 0",
       "candidate:7 1 udp 1686052607 203.0.113.9 5000 typ srflx raddr 0.0.0.0 rport 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.toStdString());
    EXPECT_EQ(screenedCandidate(c.line, kOwn), c.passed);
  }
  // Lines the agent would read differently, or not as a candidate at all.
  const QStringList broken{"candidate:1 1 udp 1 192.0.2.77", "1 1 udp 1 192.0.2.77 9 typ host",
                           "candidate:1  1 udp 1 192.0.2.77 9 typ host"};
  for (const QString& line : broken) {
    SCOPED_TRACE(line.toStdString());
    EXPECT_FALSE(screenedCandidate(line, kOwn).has_value());
  }
}

// A relay or STUN server the call server lists is read strictly and given as an address; one naming
// this computer (by address or by a name that resolves to it) is left out.
TEST(IceAddresses, RelayServersNamingThisComputerAreLeftOut) {
  const QJsonArray servers{
      QJsonObject{{"urls", "turn:127.0.0.1:3478?transport=tcp"}, {"username", "u"}, {"credential", "p"}},
      QJsonObject{{"urls", QJsonArray{"stun:[::1]:3478", "stun:localhost:3478", "turns:0x7f000001:443"}}},
      QJsonObject{{"urls", "turn:evil@127.0.0.1:3478"}, {"username", "u"}, {"credential", "p"}},
      QJsonObject{{"urls", "turn:198.51.100.7:3478?transport=udp"}, {"username", "u@x"}, {"credential", "p:w"}},
      QJsonObject{{"urls", "stun:203.0.113.5"}},
  };
  const QStringList uris = await(screenedIceUris(servers, false));
  EXPECT_EQ(uris, (QStringList{"turn://u%40x:p%3Aw@198.51.100.7:3478?transport=udp", "stun://203.0.113.5"}));
}

// A list of any length is read only up to its bound, before any name in the rest is looked up: every
// lookup runs while the call's microphone is open.
TEST(IceAddresses, OnlyTheFirstServersOfALongListAreRead) {
  QJsonArray servers;
  for (int i = 0; i < 200; ++i)
    servers.append(QJsonObject{{"urls", QStringLiteral("stun:198.51.100.%1").arg(i % 250)}});
  const QStringList uris = await(screenedIceUris(servers, false));
  EXPECT_EQ(uris.size(), kMaxIceServerUrls);
  EXPECT_EQ(uris.first(), "stun://198.51.100.0");
}

// The call server names the hosts, and some never answer: every name is looked up at once, and at the
// deadline on the call's clock the list goes on with what answered (and the literal addresses), in the
// list's order. Lookups are counted, not timed.
TEST(IceAddresses, EveryNameIsLookedUpAtOnceAndTheLookupsAreBoundedOnTheCallsClock) {
  veko::test::ManualClock clock;
  QStringList started;
  auto never = std::make_shared<QPromise<QList<QHostAddress>>>();
  never->start();
  HostLookup lookUp = [&started, never](QString name) -> QCoro::Task<QList<QHostAddress>> {
    started << name;
    if (name == QLatin1String("stun.example.net")) co_return QList<QHostAddress>{QHostAddress("198.51.100.9")};
    // Never answers: a name server that drops the question.
    auto future = never->future();
    co_return co_await future;
  };
  QJsonArray servers{QJsonObject{{"urls", "stun:stun.example.net:3478"}}, QJsonObject{{"urls", "stun:203.0.113.5"}}};
  for (int i = 0; i < kMaxIceServerUrls - 2; ++i)
    servers.append(QJsonObject{
        {"urls", QStringLiteral("turn:never-%1.example.net:3478").arg(i)}, {"username", "u"}, {"credential", "p"}});
  auto screening = screenedIceUris(servers, false, lookUp, &clock);
  QCoreApplication::processEvents();
  // Side by side: every name asked before any of them answered.
  EXPECT_EQ(QSet<QString>(started.begin(), started.end()).size(), kMaxIceServerUrls - 1);
  EXPECT_EQ(started.size(), kMaxIceServerUrls - 1);
  EXPECT_FALSE(screening.isReady());
  clock.advance(kIceLookupDeadline - std::chrono::milliseconds(1));
  EXPECT_FALSE(screening.isReady());
  clock.advance(std::chrono::milliseconds(1));
  const QStringList uris = await(screening, 5000);
  EXPECT_EQ(uris, (QStringList{"stun://198.51.100.9:3478", "stun://203.0.113.5"}));
  EXPECT_EQ(started.size(), kMaxIceServerUrls - 1);
  never->finish();
}

}  // namespace
