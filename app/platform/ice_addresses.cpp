#include "app/platform/ice_addresses.h"

#include <gst/sdp/sdp.h>

#include <netdb.h>
#include <sys/socket.h>
#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QHostInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMap>
#include <QNetworkInterface>
#include <QPromise>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <cstring>
#include <memory>

Q_LOGGING_CATEGORY(lcIceAddresses, "veko.webrtc.ice")

namespace veko::webrtc {

namespace {

// The IPv4 address an IPv6 one carries in its low 32 bits when the rest says it is one: mapped
// (::ffff:a.b.c.d) or the old compatible form (::a.b.c.d).
std::optional<quint32> carriedIpv4(const Q_IPV6ADDR& bytes) {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  const bool mapped = bytes[10] == 0xff && bytes[11] == 0xff;
  const bool compatible = bytes[10] == 0 && bytes[11] == 0;
  if (!mapped && !compatible) return std::nullopt;
  const quint32 v4 = (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) | (quint32(bytes[14]) << 8) | bytes[15];
  // ::1 and :: are IPv6's own loopback and unspecified address, judged as such by the caller.
  if (compatible && v4 <= 1) return std::nullopt;
  return v4;
}

bool ipv4NamesThisComputer(quint32 v4, const QList<QHostAddress>& own) {
  const quint32 top = v4 >> 24;
  // 0.0.0.0/8 ("this network": Linux connects 0.0.0.0 to itself), 127.0.0.0/8, multicast, broadcast.
  if (top == 0 || top == 127 || (v4 >> 28) == 0xE || v4 == 0xFFFFFFFFu) return true;
  for (const QHostAddress& address : own) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol && address.toIPv4Address() == v4) return true;
  }
  return false;
}

}  // namespace

std::optional<QHostAddress> literalIceAddress(const QString& text) {
  if (text.isEmpty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(text.toUtf8().constData(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  QHostAddress address(found->ai_addr);
  freeaddrinfo(found);
  if (address.isNull()) return std::nullopt;
  return address;
}

bool namesThisComputer(const QHostAddress& address, const QList<QHostAddress>& own) {
  if (address.protocol() == QAbstractSocket::IPv4Protocol) return ipv4NamesThisComputer(address.toIPv4Address(), own);
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return true;
  const Q_IPV6ADDR bytes = address.toIPv6Address();
  if (const auto v4 = carriedIpv4(bytes)) return ipv4NamesThisComputer(*v4, own);
  bool zeroHead = true;
  for (int i = 0; i < 15; ++i) zeroHead = zeroHead && bytes[i] == 0;
  // :: and ::1; then multicast (ff00::/8).
  if (zeroHead && bytes[15] <= 1) return true;
  if (bytes[0] == 0xff) return true;
  for (const QHostAddress& mine : own) {
    if (mine.protocol() != QAbstractSocket::IPv6Protocol) continue;
    // Compared without the scope: fe80::1 of another link is still this computer's address on it.
    const Q_IPV6ADDR other = mine.toIPv6Address();
    if (std::memcmp(other.c, bytes.c, sizeof(Q_IPV6ADDR)) == 0) return true;
  }
  return false;
}

QList<QHostAddress> thisComputersAddresses() { return QNetworkInterface::allAddresses(); }

std::optional<QString> screenedCandidate(const QString& line, const QList<QHostAddress>& own) {
  QString text = line;
  if (text.startsWith(QLatin1String("a="))) text.remove(0, 2);
  static const QLatin1String prefix("candidate:");
  if (!text.startsWith(prefix)) return std::nullopt;
  // Split on single spaces as the agent does: an empty field still counts as one.
  QStringList fields = text.mid(prefix.size()).split(QLatin1Char(' '));
  // foundation, component, transport, priority, address, port, "typ", type
  if (fields.size() < 8) return std::nullopt;
  const std::optional<QHostAddress> address = literalIceAddress(fields[4]);
  if (!address || namesThisComputer(*address, own)) return std::nullopt;
  fields[4] = address->toString();
  return prefix + fields.join(QLatin1Char(' '));
}

std::optional<IceServerUrl> parseIceServerUrl(const QString& url) {
  static const QRegularExpression form(
      QRegularExpression::anchoredPattern(QStringLiteral(
          R"((stun|turns?):(?://)?(?:\[([0-9A-Fa-f:.]+)\]|([A-Za-z0-9.-]+))(?::([0-9]{1,5}))?(?:\?transport=(udp|tcp))?)")),
      QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = form.match(url);
  if (!match.hasMatch()) return std::nullopt;
  IceServerUrl out;
  out.scheme = match.captured(1).toLower();
  out.host = match.hasCaptured(2) && !match.captured(2).isEmpty() ? match.captured(2) : match.captured(3);
  if (out.host.isEmpty()) return std::nullopt;
  if (match.hasCaptured(4) && !match.captured(4).isEmpty()) {
    out.port = match.captured(4).toInt();
    if (out.port <= 0 || out.port > 65535) return std::nullopt;
  }
  out.transport = match.captured(5).toLower();
  if (out.scheme == QLatin1String("stun") && !out.transport.isEmpty()) return std::nullopt;
  return out;
}

namespace {

// A server address in the form webrtcbin takes it, with `host` (a literal address) in place of its name.
QString iceServerUri(const IceServerUrl& url, const QHostAddress& host, const QString& username,
                     const QString& credential) {
  QString where = host.protocol() == QAbstractSocket::IPv6Protocol
                      ? QLatin1Char('[') + host.toString() + QLatin1Char(']')
                      : host.toString();
  if (url.port > 0) where += QLatin1Char(':') + QString::number(url.port);
  if (url.scheme == QLatin1String("stun")) return QStringLiteral("stun://") + where;
  if (!url.transport.isEmpty()) where += QStringLiteral("?transport=") + url.transport;
  const QString user = QString::fromLatin1(QUrl::toPercentEncoding(username));
  const QString pass = QString::fromLatin1(QUrl::toPercentEncoding(credential));
  return url.scheme + QStringLiteral("://") + user + QLatin1Char(':') + pass + QLatin1Char('@') + where;
}

// One name lookup, answered on the Qt thread.
QCoro::Task<QList<QHostAddress>> lookUpIceHost(QString name) {
  auto promise = std::make_shared<QPromise<QList<QHostAddress>>>();
  QFuture<QList<QHostAddress>> future = promise->future();
  promise->start();
  QHostInfo::lookupHost(name, QCoreApplication::instance(), [promise](const QHostInfo& info) {
    promise->addResult(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>{});
    promise->finish();
  });
  co_return co_await future;
}

}  // namespace

namespace {

// The lookups of one call's servers: every name at once, and whichever answers before the deadline.
struct Lookups {
  QMap<QString, QList<QHostAddress>> answered;
  int waiting = 0;
  bool over = false;
  std::unique_ptr<TimerHandle> deadline;
  QPromise<void> done;

  void finish() {
    if (over) return;
    over = true;
    deadline.reset();
    done.finish();
  }
};

// Runs on its own: the call stops waiting for it at the deadline, and a late answer lands nowhere.
QCoro::Task<void> lookUpInto(std::weak_ptr<Lookups> weak, HostLookup lookUp, QString name) {
  QList<QHostAddress> addresses;
  try {
    addresses = co_await lookUp(name);
  } catch (...) {
    qCWarning(lcIceAddresses) << "an ICE server's name lookup failed";
  }
  auto lookups = weak.lock();
  if (!lookups || lookups->over) co_return;
  lookups->answered.insert(name, addresses);
  if (--lookups->waiting == 0) lookups->finish();
}

struct ServerAddress {
  IceServerUrl url;
  QString username;
  QString credential;
};

}  // namespace

// The call server names these, and the agent connects to them from the first moment: a relay "on
// 127.0.0.1" would make every call of every user open connections to their computers' own services.

QCoro::Task<QStringList> screenedIceUris(QJsonArray servers, bool loopbackOnly, HostLookup lookUp, Clock* clock) {
  QList<ServerAddress> read;
  int count = 0;
  bool bounded = false;
  for (const auto& value : servers) {
    const QJsonObject server = value.toObject();
    QStringList urls;
    const QJsonValue field = server.contains(QStringLiteral("urls")) ? server.value(QStringLiteral("urls"))
                                                                     : server.value(QStringLiteral("url"));
    if (field.isString()) urls << field.toString();
    for (const auto& url : field.toArray()) urls << url.toString();
    for (const QString& text : urls) {
      if (++count > kMaxIceServerUrls) {
        bounded = true;
        break;
      }
      const std::optional<IceServerUrl> url = parseIceServerUrl(text);
      if (!url) {
        qCWarning(lcIceAddresses) << "an ICE server address that cannot be read was left out";
        continue;
      }
      read << ServerAddress{*url, server.value(QStringLiteral("username")).toString(),
                            server.value(QStringLiteral("credential")).toString()};
    }
    if (bounded) break;
  }
  if (bounded) qCWarning(lcIceAddresses) << "the call's ICE server list was read only up to its bound";

  QStringList names;
  for (const ServerAddress& server : read) {
    if (!literalIceAddress(server.url.host) && !names.contains(server.url.host)) names << server.url.host;
  }
  QMap<QString, QList<QHostAddress>> answered;
  if (!names.isEmpty()) {
    if (!lookUp) lookUp = lookUpIceHost;
    auto lookups = std::make_shared<Lookups>();
    lookups->waiting = int(names.size());
    lookups->done.start();
    QFuture<void> done = lookups->done.future();
    std::weak_ptr<Lookups> weak = lookups;
    Clock& timers = clock ? *clock : Clock::system();
    lookups->deadline = timers.singleShot(kIceLookupDeadline, [weak] {
      auto held = weak.lock();
      if (!held || held->over) return;
      qCWarning(lcIceAddresses) << held->waiting << "ICE server names did not answer in time and were left out";
      held->finish();
    });
    for (const QString& name : names) lookUpInto(weak, lookUp, name);
    co_await done;
    answered = lookups->answered;
  }

  QStringList out;
  const QList<QHostAddress> own = loopbackOnly ? QList<QHostAddress>{} : thisComputersAddresses();
  for (const ServerAddress& server : read) {
    QList<QHostAddress> addresses;
    if (const auto literal = literalIceAddress(server.url.host))
      addresses << *literal;
    else
      addresses = answered.value(server.url.host);
    if (addresses.isEmpty()) {
      qCWarning(lcIceAddresses) << "an ICE server's name did not resolve";
      continue;
    }
    if (!loopbackOnly) {
      bool local = false;
      for (const QHostAddress& address : addresses) local = local || namesThisComputer(address, own);
      if (local) {
        qCWarning(lcIceAddresses) << "an ICE server naming this computer was left out";
        continue;
      }
    }
    // One address is given: an IPv4 one where the name has one, which every network here can reach.
    QHostAddress chosen = addresses.first();
    for (const QHostAddress& address : addresses) {
      if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        chosen = address;
        break;
      }
    }
    out << iceServerUri(server.url, chosen, server.username, server.credential);
  }
  co_return out;
}

// A remote description with every candidate line that may not reach the agent taken out and the others
// written in canonical form (see screenedCandidate). webrtcbin reads candidates only from attribute
// lines, at the session level and in each media line.
QString screenedDescription(const QString& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.toUtf8().constData(), &message) != GST_SDP_OK) return sdp;
  const QList<QHostAddress> own = thisComputersAddresses();
  bool changed = false;
  auto screen = [&](auto attributesLen, auto attributeAt, auto removeAt, auto replaceAt) {
    for (guint a = attributesLen(); a-- > 0;) {
      const GstSDPAttribute* attribute = attributeAt(a);
      if (g_strcmp0(attribute->key, "candidate") != 0) continue;
      const QString line = QStringLiteral("candidate:") + QString::fromUtf8(attribute->value ? attribute->value : "");
      const std::optional<QString> kept = screenedCandidate(line, own);
      if (!kept) {
        qCInfo(lcIceAddresses) << "a described candidate was left out";
        removeAt(a);
        changed = true;
      } else if (*kept != line) {
        replaceAt(a, kept->mid(int(qstrlen("candidate:"))).toUtf8());
        changed = true;
      }
    }
  };
  screen([&] { return gst_sdp_message_attributes_len(message); },
         [&](guint a) { return gst_sdp_message_get_attribute(message, a); },
         [&](guint a) { gst_sdp_message_remove_attribute(message, a); },
         [&](guint a, const QByteArray& value) {
           GstSDPAttribute replacement;
           gst_sdp_attribute_set(&replacement, "candidate", value.constData());
           gst_sdp_message_replace_attribute(message, a, &replacement);
         });
  for (guint i = 0; i < gst_sdp_message_medias_len(message); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(message, i));
    screen([&] { return gst_sdp_media_attributes_len(media); },
           [&](guint a) { return gst_sdp_media_get_attribute(media, a); },
           [&](guint a) { gst_sdp_media_remove_attribute(media, a); },
           [&](guint a, const QByteArray& value) {
             GstSDPAttribute replacement;
             gst_sdp_attribute_set(&replacement, "candidate", value.constData());
             gst_sdp_media_replace_attribute(media, a, &replacement);
           });
  }
  QString out = sdp;
  if (changed) {
    gchar* text = gst_sdp_message_as_text(message);
    out = QString::fromUtf8(text);
    g_free(text);
  }
  gst_sdp_message_free(message);
  return out;
}

}  // namespace veko::webrtc
