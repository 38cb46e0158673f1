// The application's entry: called once by the host with the embedding interface.
#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

#include "app/platform/embedding.h"
#include "app/veko_app.h"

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

}  // namespace

extern "C" __attribute__((visibility("default"))) int veko_app_main(veko::embed::EmbedderHost* host) {
  if (host == nullptr || host->abiVersion != veko::embed::kEmbedderAbiVersion || host->viewContainer == nullptr) {
    std::fprintf(stderr, "Veko: the host's embedding interface does not match this application library\n");
    return 1;
  }
  auto* container = host->viewContainer;
  auto* layout = new QVBoxLayout(container);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* root = new veko::VekoApp(container);
  layout->addWidget(root);
  container->ensurePolished();
  layout->activate();

  QPointer<QWidget> guard(root);
  auto firstFrame = host->firstFrameDrawn;
  QTimer::singleShot(0, root, [guard, firstFrame] {
    if (guard) drawFirstFrame(guard, firstFrame);
  });
  return 0;
}
