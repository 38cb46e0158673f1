#pragma once
// What a call lets the far side (and the call server) point this computer's connections at. A
// candidate or a relay address arrives from outside; the ICE agent opens connections to whatever it
// names, STUN requests with text the far side chose included. Addresses that name this computer itself
// (its loopback, its own interface addresses, the unspecified address that reaches it) would turn a
// call into a way to poke at the computer's own services, so they never reach the agent.

#include "app/platform/clock.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QJsonArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

namespace veko::webrtc {

// An address as the ICE agent reads it: a literal IPv4 or IPv6 address in any spelling the C library
// takes as numeric ("127.1", "0x7f000001", "::ffff:127.0.0.1"); none for a host name.
std::optional<QHostAddress> literalIceAddress(const QString& text);

// Whether connecting to `address` reaches this computer (or every listener of a group at once): the
// unspecified and loopback ranges, multicast and broadcast, the addresses of `own` (this computer's
// interfaces), and IPv6 forms that carry such an IPv4 address.
bool namesThisComputer(const QHostAddress& address, const QList<QHostAddress>& own);

// The interface addresses of this computer, read now (they change as networks come and go).
QList<QHostAddress> thisComputersAddresses();

// A remote candidate line ("candidate:..." or "a=candidate:...") as it may reach the ICE agent: with
// its connection address written in one canonical form, so the agent reads exactly the address that was
// checked. None when the line cannot be read, names its address by a host name (the agent would look it
// up), or names this computer.
std::optional<QString> screenedCandidate(const QString& line, const QList<QHostAddress>& own);

// One STUN or relay server address as the call server lists it ("stun:host:port",
// "turn:host:port?transport=tcp", "turns:[v6]:port"), read strictly: anything beyond these parts (a user
// part, a path, other options) makes it unreadable, so what is checked is what the agent is given.
struct IceServerUrl {
  QString scheme;     // "stun", "turn" or "turns", lower case
  QString host;       // a name or a literal address, without brackets
  int port = 0;       // 0: the scheme's default
  QString transport;  // "udp", "tcp" or empty
};
std::optional<IceServerUrl> parseIceServerUrl(const QString& url);

// Looks one name up: its addresses, none when it does not resolve.
using HostLookup = std::function<QCoro::Task<QList<QHostAddress>>(QString name)>;

// The STUN and relay servers of a call ({"urls", "username", "credential"} rows) as the agent is given
// them: each address read strictly, a name looked up here and given as the address that was checked,
// and a server that names this computer left out unless `loopbackOnly` (the tests' own servers).
// Only the first kMaxIceServerUrls addresses of the list are read: a call needs a STUN server and a relay
// or two, and each name costs a lookup.
// The call server names the hosts, and a name may never answer: every name is looked up at once, and
// the lookups together get kIceLookupDeadline on `clock` (the system clock when none). A name not
// answered by then is left out like one that does not resolve, and the call goes on without it.
// `lookUp` defaults to the system's resolver.
constexpr int kMaxIceServerUrls = 8;
constexpr std::chrono::milliseconds kIceLookupDeadline{3000};
QCoro::Task<QStringList> screenedIceUris(QJsonArray servers, bool loopbackOnly, HostLookup lookUp = {},
                                         Clock* clock = nullptr);

// A remote description with every candidate line that may not reach the agent taken out and the others
// written in canonical form (see screenedCandidate).
QString screenedDescription(const QString& sdp);

}  // namespace veko::webrtc
