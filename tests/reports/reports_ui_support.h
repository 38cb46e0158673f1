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
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/kit/lazy_list.h"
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

// A screen's list read down to its middle keeps the row the reader reads where it stands on screen when the
// screen takes new words or colours (a language chosen, the system turning dark).
inline void expectPlaceKeptOnNewLook(QWidget* screen, ui::LazyList* list) {
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  bar->setValue(bar->maximum() / 2);
  QCoreApplication::processEvents();
  const auto rowAtTop = [&]() -> QWidget* {
    for (const QString& key : list->madeKeys()) {
      QWidget* row = list->rowWidget(key);
      if (row && row->isVisible() && row->geometry().contains(10, 1)) return row;
    }
    return nullptr;
  };
  QWidget* read = rowAtTop();
  ASSERT_TRUE(read);
  const QString name = read->accessibleName();
  const int top = read->y();
  for (const QEvent::Type type : {QEvent::LanguageChange, QEvent::PaletteChange}) {
    SCOPED_TRACE(type == QEvent::LanguageChange ? "new words" : "new colours");
    QEvent event(type);
    QCoreApplication::sendEvent(screen, &event);
    QCoreApplication::processEvents();
    QWidget* now = rowAtTop();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->accessibleName().toStdString(), name.toStdString());
    EXPECT_EQ(now->y(), top);
  }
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
