#include "app/ui/ai/ai_photo_pick.h"

#include "app/core/api.h"
#include "app/core/session.h"

#include <QFile>
#include <QPointer>

namespace veko {

namespace {

constexpr qint64 kPhotoLimit = 5242880;

QCoro::Task<std::optional<QString>> pickAndUpload(QPointer<Session> session,
                                                  std::shared_ptr<platform::FileDialogs> dialogs) {
  if (!session) co_return std::nullopt;
  if (session->demo || !session->backend) {
    throw ApiException(utf8Text("图片分享需要登录并连接服务；离线演示支持文字体验。"), 0);
  }
  const std::shared_ptr<Backend> backend = session->backend;
  const std::optional<QString> userId = session->userId();
  const auto changed = [&] { return !session || session->backend != backend || session->userId() != userId; };
  auto picking = dialogs->pickOpen();
  const std::optional<platform::PickedFile> picked = co_await picking;
  if (!picked) co_return std::nullopt;
  QFile file(picked->path);
  if (!file.open(QIODevice::ReadOnly)) throw ApiException(utf8Text("图片为空或超过5MB，请重新选择"), 0);
  if (file.size() > kPhotoLimit) throw ApiException(utf8Text("请选择小于5MB的图片"), 0);
  const QByteArray bytes = file.read(kPhotoLimit + 1);
  if (bytes.isEmpty() || bytes.size() > kPhotoLimit) throw ApiException(utf8Text("图片为空或超过5MB，请重新选择"), 0);
  if (changed()) throw ApiException(utf8Text("账号已切换，请重新选择图片"), 0);
  auto uploading = backend->call(QStringLiteral("/uploads"), QStringLiteral("POST"),
                                 QJsonObject{{"base64", QString::fromLatin1(bytes.toBase64())}});
  const QJsonObject reply = co_await uploading;
  if (changed()) throw ApiException(utf8Text("账号已切换，请重新选择图片"), 0);
  co_return reply.value(QLatin1String("imageId")).toString();
}

}  // namespace

PhotoPicker filePhotoPicker(std::shared_ptr<platform::FileDialogs> dialogs) {
  return [dialogs](Session* session) -> QCoro::Task<std::optional<QString>> {
    auto chosen = dialogs ? dialogs : platform::FileDialogs::system();
    return pickAndUpload(QPointer<Session>(session), chosen);
  };
}

}  // namespace veko
