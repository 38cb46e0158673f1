// The save dialog is offered the name of the file being saved, which usually comes from whoever sent it:
// at most the bytes a file name may hold here, its extension kept, whatever was sent.
#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include "app/desktop/services.h"
#include "tests/desktop/desktop_test_support.h"
#include "tests/support/scripted_dialogs.h"

using namespace veko;

TEST(SaveDialogName, TheSuggestedNameHoldsWhatAFileNameMayHold) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(dir.path() + "/data"));
  auto [made, failure] = veko::test::run(DesktopServices::initialize());
  ASSERT_TRUE(made);
  auto dialogs = std::make_shared<veko::test::ScriptedDialogs>();
  (*made)->setFileDialogs(dialogs);
  const QString words = QStringLiteral("年度报告 final ");
  QString megabyte;
  while (megabyte.size() < (1 << 20)) megabyte += words;
  struct Case {
    const char* name;
    QString sent;
    QString suggested;  // empty: only bounded and ending as told
    QString ending;
  };
  const QList<Case> cases = {
      {"an ordinary name", QStringLiteral("报告.pdf"), QStringLiteral("报告.pdf"), {}},
      {"a megabyte of words", megabyte + QStringLiteral(".pdf"), {}, QStringLiteral(".pdf")},
      {"line feeds", QString(100000, QChar(u'\n')) + QStringLiteral(".txt"), {}, QStringLiteral(".txt")},
      {"emoji, four bytes each",
       QString(200, QChar(0xD83D)).replace(QChar(0xD83D), QStringLiteral("\U0001F600")),
       {},
       QString()},
      {"a long extension", QString(300, QChar(u'a')) + QStringLiteral(".") + QString(40, QChar(u'b')), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs->saves << std::optional<QString>();
    const QVariantMap args{{QStringLiteral("name"), c.sent}};
    ASSERT_TRUE(veko::test::run((*made)->files(QStringLiteral("pickWrite"), args)).first);
    const QString offered = dialogs->suggested.last();
    if (!c.suggested.isEmpty()) {
      EXPECT_EQ(offered, c.suggested);
    }
    EXPECT_LE(offered.toUtf8().size(), 255);
    if (c.suggested.isEmpty()) {
      EXPECT_GT(offered.toUtf8().size(), 200);
    }
    EXPECT_TRUE(offered.endsWith(c.ending));
    // Whole letters only: no half of a pair is left at the cut.
    EXPECT_FALSE(offered.at(offered.size() - 1).isHighSurrogate());
    EXPECT_TRUE(c.sent.startsWith(offered.left(offered.size() - c.ending.size())));
  }
}
