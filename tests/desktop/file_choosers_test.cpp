// The program's file choosers as the user meets them: the desktop's own dialog opened by the services
// that ask for a file, read for where it starts, what it offers and its title, in both languages. The
// toolkit's defaults (its English "Open" and "All Files (*)" in the working folder) must never show.

#include <gtest/gtest.h>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QTemporaryDir>
#include <functional>

#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "tests/desktop/desktop_test_support.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"
#include "tests/support/shown_file_dialog.h"

namespace veko::test {
namespace {

QByteArray smallPng() {
  QImage image(4, 4, QImage::Format_RGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A home of the test's own (with a pictures folder), so where a chooser starts can be told apart from
// the working folder the toolkit would start in.
class FileChoosers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home.isValid());
    ASSERT_TRUE(QDir(home.path()).mkpath("Pictures"));
    ASSERT_TRUE(QDir(home.path()).mkpath("data"));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "VEKO_DESKTOP_DATA_DIR"}) saved.append({name, qgetenv(name)});
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/.config"));
    qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(home.path() + "/data"));
    ASSERT_NE(QDir(home.path()).canonicalPath(), QDir::current().canonicalPath());
    auto [made, failure] = run(DesktopServices::initialize());
    ASSERT_TRUE(made) << "initialize failed";
    services = *made;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved) value.isNull() ? qunsetenv(name) : qputenv(name, value);
    setCurrentLanguage(QStringLiteral("zh"));
  }

  // Opens a chooser through `open`, reads it and cancels it.
  struct Seen {
    QString title, folder;
    QStringList filters;
  };
  Seen openAndCancel(const std::function<QCoro::Task<void>()>& open) {
    QCoro::Task<void> pending = open();
    QFileDialog* dialog = shownFileDialog();
    if (!dialog) return {};
    const Seen seen{dialog->windowTitle(), QDir(dialog->directory()).canonicalPath(), dialog->nameFilters()};
    dialog->reject();
    await(pending);
    return seen;
  }

  QTemporaryDir home;
  QList<QPair<const char*, QByteArray>> saved;
  std::shared_ptr<DesktopServices> services;
};

// The services that open a chooser, each run up to its dialog.
QCoro::Task<void> pickAPicture() { co_await pickPhotoBytes(); }
QCoro::Task<void> pickAFileToSend(DesktopServices* desktop) {
  co_await desktop->files(QStringLiteral("pickRead"), QVariantMap{});
}
QCoro::Task<void> pickWhereAFileGoes(DesktopServices* desktop) {
  const QVariantMap suggested{{QStringLiteral("name"), QStringLiteral("notes.txt")}};
  co_await desktop->files(QStringLiteral("pickWrite"), suggested);
}
QCoro::Task<void> pickWhereAPictureGoes(DesktopServices* desktop) {
  co_await desktop->images(QStringLiteral("save"), smallPng());
}
QCoro::Task<void> pickAWorkFolder() {
  co_await platform::FileDialogs::system()->pickFolder(veko::tr(nullptr, QStringLiteral("选择工作文件夹")));
}

TEST_F(FileChoosers, EachStartsInItsFolderUnderATitleAndFilterOfTheProgramsLanguage) {
  DesktopServices* desktop = services.get();
  const QString pictures = QDir(home.path() + "/Pictures").canonicalPath();
  const QString homeFolder = QDir(home.path()).canonicalPath();
  struct Chooser {
    QString what;
    std::function<QCoro::Task<void>()> open;
    bool inPictures;
    QStringList zh, en;  // the title, then the filter
  };
  const QList<Chooser> choosers{
      {"a picture to attach (report form, wallpaper, chat, avatar, post)",
       pickAPicture,
       true,
       {"选择图片", "图片 (*.png *.jpg *.jpeg *.webp *.gif)"},
       {"Choose picture", "Pictures (*.png *.jpg *.jpeg *.webp *.gif)"}},
      {"a file to send in a chat",
       [desktop] { return pickAFileToSend(desktop); },
       false,
       {"选择文件", "所有文件 (*)"},
       {"Choose file", "All files (*)"}},
      {"where a received file goes",
       [desktop] { return pickWhereAFileGoes(desktop); },
       false,
       {"保存文件", "所有文件 (*)"},
       {"Save file", "All files (*)"}},
      {"where a viewed picture goes",
       [desktop] { return pickWhereAPictureGoes(desktop); },
       true,
       {"保存图片", "所有文件 (*)"},
       {"Save image", "All files (*)"}},
      {"the agent's work folder", pickAWorkFolder, false, {"选择工作文件夹"}, {"Choose work folder"}},
  };
  for (const QString& language : {QStringLiteral("zh"), QStringLiteral("en")}) {
    setCurrentLanguage(language);
    for (const Chooser& chooser : choosers) {
      SCOPED_TRACE((chooser.what + " in " + language).toStdString());
      const QStringList& texts = language == QLatin1String("zh") ? chooser.zh : chooser.en;
      const Seen seen = openAndCancel(chooser.open);
      EXPECT_EQ(seen.title.toStdString(), texts.first().toStdString());
      if (texts.size() > 1) {
        EXPECT_EQ(seen.filters.join(" | ").toStdString(), texts.at(1).toStdString());
      }
      EXPECT_EQ(seen.folder.toStdString(), (chooser.inPictures ? pictures : homeFolder).toStdString());
    }
  }
}

TEST_F(FileChoosers, APictureChooserWithoutAPicturesFolderStartsAtHome) {
  ASSERT_TRUE(QDir(home.path() + "/Pictures").removeRecursively());
  const Seen seen = openAndCancel(pickAPicture);
  EXPECT_EQ(seen.folder.toStdString(), QDir(home.path()).canonicalPath().toStdString());
  EXPECT_EQ(seen.title.toStdString(), "选择图片");
}

}  // namespace
}  // namespace veko::test
