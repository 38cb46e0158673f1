#pragma once
// The client of one group chat's community API, as far as the chat screens need it: requests under
// the chat's community path, refused once the account or server changed since the service was made.
//
//   CommunityService community(session, chatId);
//   QJsonObject page = co_await community.call("/members?search&limit=50");
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <memory>
#include <optional>

namespace veko {

class Backend;
class Session;

class CommunityService {
 public:
  static inline const QString kSwitchedText = QStringLiteral("账号已切换，请重新打开群组");

  CommunityService(std::shared_ptr<Session> session, QString chatId);

  const QString& chatId() const { return _chatId; }
  // Session::api on "/chats/<chat id>/community" + `suffix`; fails with kSwitchedText (status 0) when
  // the session's backend or signed-in user differs from the ones seen at construction, before the
  // request and again after it. The reply of a GET of the empty suffix is kept as the summary.
  QCoro::Task<QJsonObject> call(QString suffix, QString method = QStringLiteral("GET"),
                                QJsonValue data = QJsonValue(QJsonValue::Undefined));
  const std::optional<QJsonObject>& summary() const { return _summary; }

 private:
  bool current() const;

  std::weak_ptr<Session> _session;
  QString _chatId;
  std::weak_ptr<Backend> _backend;
  std::optional<QString> _userId;
  std::optional<QJsonObject> _summary;
};

}  // namespace veko
