#pragma once
// The report pages under test: a real session on the loopback server, shown in a window whose navigator
// holds the page, with a message host for toasts.
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "tests/support/scripted_dialogs.h"
#include "tests/support/session_fixture.h"

namespace veko::test {

inline QStringList shownTexts(QWidget* root) {
  QStringList out;
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

class ReportsTest : public SessionTest {
 protected:
  ReportsTest() {
    ui::Motion::setReduced(true);
    signIn("u1");
  }
  ~ReportsTest() override {
    window.reset();
    ui::Motion::setReduced(false);
    setCurrentLanguage(QStringLiteral("zh"));
  }

  static void settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // A window with a navigator whose home is a blank page, and `page` pushed over it.
  void show(QWidget* page, bool dark = false, QSize size = {1280, 860}) {
    window = std::make_unique<QWidget>();
    ui::applyTheme(window.get(), ui::buildVekoTheme(dark, true));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    nav = new ui::Navigator(window.get());
    layout->addWidget(nav);
    nav->setHome(new QWidget());
    ui::SnackBarHost::install(window.get());
    window->resize(size);
    window->show();
    if (page) spawn(nav->push(page));
    settle();
  }

  QString toastText() const {
    auto* host = ui::SnackBarHost::of(window.get());
    return host ? host->currentText() : QString();
  }

  // A picture file of `bytes` bytes (a real PNG padded at its end when larger).
  QString pictureFile(const QString& name, qsizetype bytes = 0, QColor colour = Qt::darkCyan) {
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    if (bytes > data.size()) data.append(QByteArray(bytes - data.size(), '\0'));
    const QString path = dir.filePath(name);
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(data);
    return path;
  }

  void picture(const QString& name) {
    const QString out = qEnvironmentVariable("VEKO_GRAB_DIR");
    if (out.isEmpty()) return;
    QDir().mkpath(out);
    settle();
    window->grab().save(QStringLiteral("%1/%2.png").arg(out, name));
  }

  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<QWidget> window;
  ui::Navigator* nav = nullptr;
};

}  // namespace veko::test
