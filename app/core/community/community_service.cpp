#include "app/core/community/community_service.h"

#include "app/core/session/api.h"
#include "app/core/session/session.h"

namespace veko {

CommunityService::CommunityService(std::shared_ptr<Session> session, QString chatId)
    : _session(session), _chatId(std::move(chatId)) {
  if (session) {
    _backend = session->backend;
    _userId = session->userId();
  }
}

bool CommunityService::current() const {
  auto session = _session.lock();
  if (!session || session->disposed()) return false;
  auto backend = _backend.lock();
  return backend && backend == session->backend && session->userId() == _userId;
}

QCoro::Task<QJsonObject> CommunityService::call(QString suffix, QString method, QJsonValue data) {
  if (!current()) throw ApiException(kSwitchedText, 0);
  // The chat id comes from the server; it stays one path segment whatever it holds.
  const QString path = QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/community") + suffix;
  QJsonObject reply;
  {
    auto session = _session.lock();
    auto request = session->api(path, method, data);
    session.reset();
    reply = co_await request;
  }
  if (!current()) throw ApiException(kSwitchedText, 0);
  if (suffix.isEmpty() && method == QLatin1String("GET")) _summary = reply;
  co_return reply;
}

}  // namespace veko
