// The application's entry: called once by the host with the embedding interface.
#include <QApplication>
#include <QDBusConnection>
#include <QDir>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "app/core/base/desktop_flag.h"
#include "app/core/base/spawn.h"
#include "app/core/services/appearance.h"
#include "app/core/services/push_service.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/desktop/services.h"
#include "app/platform/common/user_data_protector.h"
#include "app/platform/embedding.h"
#include "app/platform/method_channel.h"
#include "app/platform/notifications.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/kit/plain_reading.h"
#include "app/ui/root_session.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"

namespace veko {
namespace {

// Paints the root once off screen so the host can show the window with a finished first frame
// instead of a blank one.
void drawFirstFrame(QWidget* root, std::function<void()> firstFrameDrawn) {
  QImage frame(root->size().expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&frame);
  root->render(&painter);
  painter.end();
  if (firstFrameDrawn) firstFrameDrawn();
}

// The session of the process: tokens and saved logins in the Secret Service, else in a file sealed
// under this user's data key.
std::shared_ptr<Session> makeProcessSession(std::shared_ptr<ChatStore> store) {
  auto protector = std::make_shared<platform::UserDataProtector>();
  const QByteArray entropy =
      platform::UserDataProtector::entropy(QStringLiteral("veko"), QStringLiteral("secure_store"));
  SealFunction seal = [protector, entropy](QByteArray plain) -> QCoro::Task<QByteArray> {
    auto sealing = protector->seal(std::move(plain), entropy);
    const QString sealed = co_await sealing;
    co_return sealed.toUtf8();
  };
  SealFunction unseal = [protector, entropy](QByteArray sealed) -> QCoro::Task<QByteArray> {
    auto opening = protector->unseal(QString::fromUtf8(sealed), entropy);
    co_return co_await opening;
  };
  SessionEnvironment environment;
  environment.secureStore = KeychainSecureStore::createDefault(std::move(seal), std::move(unseal));
  environment.desktopServicesActive = [] { return desktopServicesActive; };
  environment.push = std::make_shared<PushService>(
      platform::LocalNotifications::freedesktop(QDBusConnection::sessionBus()), [] { return Preferences::shared(); });
  return std::make_shared<Session>(std::move(store), std::move(environment));
}

// Runs the desktop services' start-up to its end; an exception becomes the reason text.
QCoro::Task<void> startDesktopServices(std::shared_ptr<veko::DesktopServices>& services, QString& failure) {
  try {
    services = co_await veko::DesktopServices::initialize();
  } catch (const std::exception& e) {
    failure = QString::fromUtf8(e.what());
  } catch (...) {
    failure = QStringLiteral("unknown error");
  }
}

// The services must not fail invisibly: tell the user why the program cannot start.
void showStartupFailure(const QString& reason) {
  std::fprintf(stderr, "Veko: the desktop services could not start: %s\n", qPrintable(reason));
  QMessageBox box(QMessageBox::Critical, QStringLiteral("VEKO"), QStringLiteral("VEKO 无法启动"), QMessageBox::Ok);
  box.setObjectName("StartupFailure");
  box.setInformativeText(reason);
  box.exec();
}

}  // namespace
}  // namespace veko

extern "C" __attribute__((visibility("default"))) int veko_app_main(veko::embed::EmbedderHost* host) {
  if (host == nullptr || host->abiVersion != veko::embed::kEmbedderAbiVersion || host->viewContainer == nullptr) {
    std::fprintf(stderr, "Veko: the host's embedding interface does not match this application library\n");
    return 1;
  }
  // 1. The toolkit is up: the host made the QApplication before calling us.
  // 2. The desktop services; a failure is shown to the user and fails the start.
  veko::platform::MethodChannel::setDefaultMessenger(host->messenger);
  // Before the first window: the start-up failure's box shows a reason worded elsewhere.
  veko::ui::installPlainReading();

  static std::shared_ptr<veko::DesktopServices> services;
  QString failure;
  QCoro::waitFor(veko::startDesktopServices(services, failure));
  if (!services) {
    veko::showStartupFailure(failure);
    return 1;
  }

  auto* container = host->viewContainer;
  // 3.-5. The notification service (started after the first frame, below), the chat store, then the one session of the
  // process over it; the session starts in its loading state, so the root shows the loading page until the restore
  // ends.
  std::shared_ptr<veko::ChatStore> store(services->createChatStore());
  auto* session =
      new veko::SessionRootAdapter(veko::makeProcessSession(store), veko::Preferences::defaultPath(), {}, container);
  // 6. The root.
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* root = new veko::VekoApp(session, /*desktop=*/true, veko::sessionScreens(session), container);
  layout->addWidget(root);
  container->ensurePolished();
  layout->activate();

  QPointer<QWidget> guard(root);
  auto firstFrame = host->firstFrameDrawn;
  QTimer::singleShot(0, root, [guard, firstFrame] {
    if (guard) veko::drawFirstFrame(guard, firstFrame);
  });
  // 7. The restore runs while the loading page shows; notifications start after the first frame.
  session->restore();
  std::weak_ptr<veko::PushService> push = session->session()->push().weak_from_this();
  QTimer::singleShot(0, root, [push] {
    if (auto service = push.lock()) {
      veko::spawn(service->init());
    }
  });
  return 0;
}
