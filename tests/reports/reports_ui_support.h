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
#include "tests/support/screen_fixture.h"
#include "tests/support/scripted_dialogs.h"

namespace veko::test {

inline QStringList shownTexts(QWidget* root) {
  QStringList out;
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root) && !label->text().isEmpty()) out << label->text();
  }
  return out;
}

class ReportsTest : public ScreenTest {
 protected:
  ReportsTest() { signIn("u1"); }
  // The pages may use the dialogs below.
  ~ReportsTest() override { window.reset(); }

  // A window with a navigator whose home is a blank page, and `page` pushed over it.
  void show(QWidget* page, bool dark = false, QSize size = {1280, 860}) {
    showWindow(new QWidget(), size, dark);
    if (page) spawn(nav->push(page));
    settle();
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

  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
};

}  // namespace veko::test
