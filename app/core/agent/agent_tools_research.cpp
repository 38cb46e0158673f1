// AgentTools: documents, git status and the web.

#include "app/core/agent/agent_tools.h"

#include "app/platform/preferences.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QUrl>

namespace veko {

bool AgentTools::publicAddress(const QByteArray& address) {
  if (address.size() == 4) {
    const int a = quint8(address[0]);
    const int b = quint8(address[1]);
    if (a == 0 || a == 10 || a == 127 || a >= 224) return false;
    if (a == 169 && b == 254) return false;
    if (a == 172 && b >= 16 && b <= 31) return false;
    if (a == 192 && (b == 168 || b == 0 || b == 2)) return false;
    if (a == 100 && b >= 64 && b <= 127) return false;
    if (a == 198 && (b == 18 || b == 19 || b == 51)) return false;
    if (a == 203 && b == 0) return false;
    return true;
  }
  if (address.size() == 16) {
    if ((quint8(address[0]) & 0xE0) != 0x20) return false;
    if (address.startsWith(QByteArray::fromHex("20010db8")) || address.startsWith(QByteArray::fromHex("2002")) ||
        address.startsWith(QByteArray::fromHex("20010000")))
      return false;
    return true;
  }
  return false;
}

QCoro::Task<QJsonObject> AgentTools::_document(QString, QJsonObject, QString) {
  throw AgentFailure(QStringLiteral("tool_unavailable"));
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> AgentTools::_gitStatus(QString) {
  throw AgentFailure(QStringLiteral("tool_unavailable"));
  co_return QJsonObject();
}

QCoro::Task<QJsonObject> AgentTools::_fetch(QString url, QString requester) {
  const QUrl parsed(url, QUrl::StrictMode);
  if (!parsed.isValid() || parsed.scheme() != QLatin1String("https") || !parsed.userInfo().isEmpty() ||
      parsed.port(443) != 443 || parsed.host().isEmpty())
    throw AgentFailure(QStringLiteral("url_denied"));
  QHostAddress literal;
  if (literal.setAddress(parsed.host())) {
    QByteArray bytes;
    if (literal.protocol() == QAbstractSocket::IPv4Protocol) {
      const quint32 v4 = literal.toIPv4Address();
      bytes = QByteArray(4, 0);
      for (int i = 0; i < 4; ++i) bytes[i] = char((v4 >> (24 - 8 * i)) & 0xff);
    } else {
      const Q_IPV6ADDR v6 = literal.toIPv6Address();
      bytes = QByteArray(reinterpret_cast<const char*>(v6.c), 16);
    }
    if (!publicAddress(bytes)) throw AgentFailure(QStringLiteral("url_denied"));
  }
  QJsonObject request;
  request.insert(QStringLiteral("method"), QStringLiteral("fetch"));
  request.insert(QStringLiteral("url"), url);
  co_return co_await _research(request, requester);
}

QCoro::Task<QJsonObject> AgentTools::_research(QJsonObject request, QString requester) {
  if (!_researchOverride.host.isEmpty()) {
    QJsonObject resolve;
    resolve.insert(QStringLiteral("host"), _researchOverride.host);
    resolve.insert(QStringLiteral("address"), _researchOverride.address);
    resolve.insert(QStringLiteral("port"), _researchOverride.port);
    request.insert(QStringLiteral("_testResolve"), resolve);
  }
  if (!_researchOverride.caFile.isEmpty()) request.insert(QStringLiteral("_testCaFile"), _researchOverride.caFile);
  if (request.value(QStringLiteral("method")).toString() == QLatin1String("search")) {
    // The search service is a setting; without one, search is unavailable rather than guessed.
    std::optional<QString> endpoint;
    try {
      endpoint = Preferences::shared()->string(QStringLiteral("veko_agent_search_endpoint"));
    } catch (const std::exception&) {
    }
    if (!endpoint || endpoint->trimmed().isEmpty()) throw AgentFailure(QStringLiteral("search_unavailable"));
    request.insert(QStringLiteral("endpoint"), endpoint->trimmed());
  }
  const QString program = QStringLiteral("/usr/bin/python3");
  const QStringList arguments{QStringLiteral("-I"), _runtimeFolder + QStringLiteral("/office/research_worker.py")};
  const QJsonObject reply = co_await helper(program, request, requester, arguments, 1048576, 100000);
  if (!reply.value(QStringLiteral("result")).isObject()) throw AgentFailure(QStringLiteral("tool_failed"));
  QJsonObject result = reply.value(QStringLiteral("result")).toObject();
  result.insert(QStringLiteral("retrievedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
  co_return result;
}

}  // namespace veko
