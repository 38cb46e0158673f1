/*
 * Turns a picked picture into a server image id: pick the bytes, post them as base64, read the id
 * from the reply. Backend and user id are noted before the first wait and compared after each one,
 * so a result never crosses into another login.
 */
#include "app/core/session/photo_upload.h"

#include <QJsonObject>
#include <QPointer>

#include "app/core/backend/api.h"
#include "app/core/services/image_actions.h"
#include "app/core/session/session.h"
#include "app/platform/file_dialogs.h"

namespace veko {

QCoro::Task<std::optional<QString>> pickPhoto(Session& session, std::shared_ptr<platform::FileDialogs> dialogs) {
  if (session.demo()) refusePhotoPick(QStringLiteral("图片分享需要登录并连接服务；离线演示支持文字体验。"));
  QPointer<Session> alive(&session);
  const std::shared_ptr<Backend> backend = session.backend();
  const std::optional<QString> userId = session.userId();
  auto same = [&] { return alive && alive->backend() == backend && alive->userId() == userId; };

  auto picking = pickPhotoBytes(std::move(dialogs));
  const std::optional<QByteArray> bytes = co_await picking;
  // Cancelling is tested before the account, so it ends quietly even after a switch.
  if (!bytes) co_return std::nullopt;
  // With no backend from the start, same() still holds (null equals null), hence the separate
  // test.
  if (!same() || !backend) refusePhotoPick(QStringLiteral("账号已切换，请重新选择图片"));
  const QJsonObject body{{QStringLiteral("base64"), QString::fromLatin1(bytes->toBase64())}};
  auto uploading = backend->call(QStringLiteral("/uploads"), QStringLiteral("POST"), body);
  const QJsonObject reply = co_await uploading;
  if (!same()) refusePhotoPick(QStringLiteral("账号已切换，请重新选择图片"));
  co_return reply.value(QLatin1String("imageId")).toString();
}

}  // namespace veko
