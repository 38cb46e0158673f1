// The desktop's file dialogs as the services ask for them: several files under one type group, a
// folder with the caller's confirm text, a save location under a type group; and what a dialog
// implementation that knows only the basic questions answers for the others.

#include "app/platform/file_dialogs.h"
#include "tests/support/await.h"
#include "tests/support/manual_clock.h"
#include "tests/support/shown_file_dialog.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>

namespace veko::test {
namespace {

using platform::FileDialogs;
using platform::FileTypeGroup;

// Makes a one-byte file for the dialog to select. The fatal assertion returns from this helper
// alone, so the calling test records the failure and carries on.
void touch(const QString& path) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("x");
}

TEST(SystemFileDialogs, SeveralFilesUnderOneTypeGroup) {
  QTemporaryDir dir;
  touch(dir.filePath("a.txt"));
  touch(dir.filePath("b.md"));
  // The call is held as a pending task because the dialog must be answered first. Awaiting it here
  // would wait for a choice that comes only from the lines below.
  auto picking = FileDialogs::system()->pickOpenMany(FileTypeGroup{"文档与代码", {"txt", "md"}});
  QFileDialog* dialog = shownFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
  // The filter is the group's label followed by its extensions, each turned into a pattern: "txt"
  // and "md" become "(*.txt *.md)".
  EXPECT_EQ(dialog->nameFilters(), QStringList{"文档与代码 (*.txt *.md)"});
  dialog->setDirectory(dir.path());
  // Several names go into the dialog's name field in quotes, separated by spaces. They are
  // relative, so the directory has to be set before them.
  dialog->selectFile("\"a.txt\" \"b.md\"");
  // QFileDialog declares accept() protected while QDialog has it public. The call is virtual, so
  // going through the base still runs the override.
  static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept, as its button does
  const QList<platform::PickedFile> picked = await(picking);
  ASSERT_EQ(picked.size(), 2);
  QStringList names;
  for (const auto& file : picked) names << file.name;
  // Sorted because the order in which the dialog reports the files is not part of what is checked.
  names.sort();
  EXPECT_EQ(names, (QStringList{"a.txt", "b.md"}));
  // The temporary folder may lie behind a symbolic link, so its resolved path and its given path
  // are both accepted.
  EXPECT_TRUE(picked.first().path.startsWith(QDir(dir.path()).canonicalPath()) ||
              picked.first().path.startsWith(dir.path()));

  // Cancelling ends the task with an empty list, so callers of this question need no separate
  // "nothing chosen" value.
  auto cancelled = FileDialogs::system()->pickOpenMany(FileTypeGroup{"文档与代码", {"txt"}});
  dialog = shownFileDialog();
  ASSERT_NE(dialog, nullptr);
  dialog->reject();
  EXPECT_TRUE(await(cancelled).isEmpty());
}

TEST(SystemFileDialogs, AFolderWithTheCallersConfirmText) {
  QTemporaryDir dir;
  ASSERT_TRUE(QDir(dir.path()).mkdir("project"));
  auto picking = FileDialogs::system()->pickFolder("选择工作文件夹");
  QFileDialog* dialog = shownFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
  EXPECT_TRUE(dialog->testOption(QFileDialog::ShowDirsOnly));
  // The caller's text becomes the label of the accept button. The second dialog below uses another
  // text to show that the label follows each call.
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "选择工作文件夹");
  dialog->setDirectory(dir.path());
  dialog->selectFile(dir.filePath("project"));
  static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept, as its button does
  const std::optional<QString> folder = await(picking);
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->endsWith("/project"));

  auto cancelled = FileDialogs::system()->pickFolder("导入技能文件夹");
  dialog = shownFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "导入技能文件夹");
  dialog->reject();
  // For a single folder, cancelling is an empty optional, not an empty path.
  EXPECT_FALSE(await(cancelled).has_value());
}

TEST(SystemFileDialogs, ASaveLocationUnderATypeGroup) {
  QTemporaryDir dir;
  auto picking = FileDialogs::system()->pickSaveOf("VEKO-task-run.json", FileTypeGroup{"JSON", {"json"}});
  QFileDialog* dialog = shownFileDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_EQ(dialog->nameFilters(), QStringList{"JSON (*.json)"});
  // This suffix is what completes a name typed without one: "run" selected below comes back as
  // "run.json".
  EXPECT_EQ(dialog->defaultSuffix(), "json");
  dialog->setDirectory(dir.path());
  dialog->selectFile(dir.filePath("run"));
  static_cast<QDialog*>(dialog)->accept();  // the file dialog's own accept, as its button does
  const std::optional<QString> path = await(picking);
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->endsWith("/run.json")) << "a bare name gets the group's extension";
}

// Dialogs that answer only the basic questions.
class BasicDialogs final : public FileDialogs {
 public:
  QCoro::Task<std::optional<platform::PickedFile>> pickOpen() override {
    ++opens;
    co_return platform::PickedFile{"/w/a.txt", "a.txt", "text/plain"};
  }
  // Puts the suggestion into the answer, so a test can tell that the name reached this method.
  QCoro::Task<std::optional<QString>> pickSave(QString suggested) override { co_return "/w/" + suggested; }
  int opens = 0;
};

TEST(FileDialogsDefaults, BasicDialogsAnswerTheNewQuestionsConservatively) {
  BasicDialogs dialogs;
  // The base class answers through the pickOpen override: its one file comes back as a list of
  // one, recognizable by the path "/w/a.txt".
  const QList<platform::PickedFile> many = await(dialogs.pickOpenMany(FileTypeGroup{"文档", {"txt"}}));
  ASSERT_EQ(many.size(), 1);
  EXPECT_EQ(many.first().path, "/w/a.txt");
  EXPECT_FALSE(await(dialogs.pickFolder("选择工作文件夹")).has_value())
      << "a dialog that cannot pick folders picks none";
  // The base class hands the name on to pickSave, which has no parameter for a type group, so the
  // group has no effect on the path.
  EXPECT_EQ(await(dialogs.pickSaveOf("VEKO-task-run.json", FileTypeGroup{"JSON", {"json"}})),
            QString("/w/VEKO-task-run.json"));
}

}  // namespace
}  // namespace veko::test
