// The application's entry: called once by the host with the embedding interface.
#include <QApplication>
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

#include "app/core/appearance.h"
#include "app/desktop/services.h"
#include "app/platform/embedding.h"
#include "app/platform/method_channel.h"
#include "app/ui/root_session.h"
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

// The root's view of the process until the session service is wired in: preferences only, nobody
// signed in, so the root shows its sign-in home after the restore.
class StandaloneRootSession : public RootSession {
 public:
  explicit StandaloneRootSession(QObject* parent)
      : RootSession(parent),
        _settings(QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
                      .filePath(QStringLiteral("preferences.ini")),
                  QSettings::IniFormat),
        _appearance(&_settings, this) {}

  bool loading() const override { return _loading; }
  QString startupFailure() const override { return {}; }
  QString serverUrl() const override { return {}; }
  QString userId() const override { return {}; }
  bool accountRestricted() const override { return false; }
  bool desktopLocked() const override { return false; }
  QString openChatId() const override { return {}; }
  std::optional<QJsonObject> chatById(const QString&) const override { return std::nullopt; }
  AppearancePreferences* appearance() const override { return const_cast<AppearancePreferences*>(&_appearance); }
  void restore() override { (void)run(); }
  void setAppActive(bool) override {}
  void setForeground(bool) override {}
  void setCallsForeground(bool) override {}
  void loadScreenPrivacy() override {}
  void reapplyScreenPrivacy() override {}
  QString pendingChatId() const override { return {}; }
  void clearPendingChat() override {}

 private:
  QCoro::Task<void> run() {
    _loading = true;
    emit changed();
    co_await _appearance.load();
    _loading = false;
    emit changed();
  }

  QSettings _settings;
  AppearancePreferences _appearance;
  bool _loading = true;
};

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

  static std::shared_ptr<veko::DesktopServices> services;
  QString failure;
  QCoro::waitFor(veko::startDesktopServices(services, failure));
  if (!services) {
    veko::showStartupFailure(failure);
    return 1;
  }

  auto* container = host->viewContainer;
  // 3.-5. Notifications and the chat store come before the session; the
  // session starts in its loading state, so the root shows the loading page until the restore ends.
  auto* session = new veko::StandaloneRootSession(container);
  // 6. The root.
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* root = new veko::VekoApp(session, /*desktop=*/true, veko::RootScreens::placeholders(), container);
  layout->addWidget(root);
  container->ensurePolished();
  layout->activate();

  QPointer<QWidget> guard(root);
  auto firstFrame = host->firstFrameDrawn;
  QTimer::singleShot(0, root, [guard, firstFrame] {
    if (guard) veko::drawFirstFrame(guard, firstFrame);
  });
  // 7. The restore runs while the loading page shows.
  session->restore();
  return 0;
}
