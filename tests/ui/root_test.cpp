// The root: home precedence, retry, the desktop lock, account changes, notification chats, the
// lifecycle, and the root in both languages and both themes (with grabs kept for a look).
#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGlyphRun>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTreeView>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/startup_screens.h"
#include "app/veko_app.h"
#include "tests/support/paths/build_paths.h"
#include "tests/ui/fake_root_session.h"
#include "tests/ui/ui_test_support.h"

using namespace veko;
using veko::test::FakeRootSession;
using veko::test::waitUntilSettled;

namespace {

// Screens that say which one they are, so the tests can tell the homes apart.
RootScreens namedScreens() {
  RootScreens s;
  auto named = [](const char* name) {
    return [name](RootSession*) {
      auto* w = new QLineEdit();  // focusable, so the focus rules show
      w->setObjectName(QString::fromLatin1(name));
      return static_cast<QWidget*>(w);
    };
  };
  s.auth = named("auth");
  s.restriction = named("restriction");
  s.shell = named("shell");
  s.desktopLock = named("lock");
  s.chat = [](RootSession*, const QJsonObject& chat) {
    auto* w = new QLineEdit();
    w->setObjectName(QStringLiteral("chat:") + chat.value(QStringLiteral("id")).toString());
    return static_cast<QWidget*>(w);
  };
  return s;
}

struct Root {
  FakeRootSession session;
  std::unique_ptr<VekoApp> app;
  explicit Root(RootScreens screens = namedScreens()) {
    ui::Motion::setReduced(true);
    app = std::make_unique<VekoApp>(&session, true, std::move(screens));
    app->resize(900, 640);
    app->show();
    QApplication::setActiveWindow(app.get());
  }
  QString home() const { return app->navigator()->home()->objectName(); }
  void signIn(const QString& user) {
    session.isLoading = false;
    session.user = user;
    session.notify();
  }
};

bool near(const QColor& a, const QColor& b, int tolerance = 2) {
  return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
         std::abs(a.blue() - b.blue()) <= tolerance;
}

QString grabDir() {
  const QString dir = veko::test::qBinDir() + QStringLiteral("/../ui-grabs");
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

TEST(Root, HomeFollowsTheSessionByPrecedence) {
  struct Case {
    bool loading;
    const char* failure;
    const char* user;
    bool restricted;
    const char* home;
  };
  const Case cases[] = {
      {true, "boom", "u1", true, "vekoLoading"},
      {false, "boom", "u1", true, "vekoStartupFailure"},
      {false, "", "", true, "auth"},
      {false, "", "u1", true, "restriction"},
      {false, "", "u1", false, "shell"},
  };
  Root root;
  for (const Case& c : cases) {
    root.session.isLoading = c.loading;
    root.session.failure = QString::fromUtf8(c.failure);
    root.session.user = QString::fromUtf8(c.user);
    root.session.restricted = c.restricted;
    root.session.notify();
    EXPECT_EQ(root.home(), QString::fromLatin1(c.home));
  }
}

TEST(Root, RetryAfterAFailedRestoreShowsLoadingThenTheRestoredHome) {
  Root root;
  root.session.isLoading = false;
  root.session.failure = QStringLiteral("暂时无法读取本机设置或登录信息，请重试。原有账号和消息已保留。");
  root.session.notify();
  auto* failure = qobject_cast<StartupFailureScreen*>(root.app->navigator()->home());
  ASSERT_NE(failure, nullptr);
  QStringList texts;
  for (auto* label : failure->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("暂时无法启动")));
  EXPECT_TRUE(texts.contains(root.session.failure));
  EXPECT_EQ(failure->retryButton()->text(), QStringLiteral("重试"));
  EXPECT_GE(failure->retryButton()->width(), 160);
  EXPECT_GE(failure->retryButton()->height(), 48);

  QTest::mouseClick(failure->retryButton(), Qt::LeftButton);
  EXPECT_EQ(root.session.restores, 1);
  EXPECT_EQ(root.home(), QStringLiteral("vekoLoading"));
  root.signIn(QStringLiteral("u1"));
  EXPECT_EQ(root.home(), QStringLiteral("shell"));
}

TEST(Root, DesktopLockCoversEveryRouteAndKeepsThemAlive) {
  Root root;
  root.signIn(QStringLiteral("u1"));
  auto* nav = root.app->navigator();
  auto* page = new QLineEdit();
  auto pushed = nav->push(page);
  auto dialog = nav->showDialog(new ui::DialogCard(QStringLiteral("t")));
  ASSERT_EQ(nav->depth(), 3);

  root.session.locked = true;
  root.session.notify();
  ASSERT_NE(root.app->lockScreen(), nullptr);
  EXPECT_TRUE(root.app->lockScreen()->isVisible());
  EXPECT_FALSE(nav->isVisible());
  // Alt+Left pops nothing, and nothing behind the lock takes the keyboard.
  QTest::keyClick(root.app.get(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(nav->depth(), 3);
  page->setFocus();
  EXPECT_FALSE(page->hasFocus());
  QWidget* focused = QApplication::focusWidget();
  EXPECT_TRUE(focused == nullptr || !nav->isAncestorOf(focused));

  root.session.locked = false;
  root.session.notify();
  EXPECT_EQ(root.app->lockScreen(), nullptr);
  EXPECT_TRUE(nav->isVisible());
  EXPECT_EQ(nav->depth(), 3);  // as they were
  QTest::keyClick(root.app.get(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(nav->depth(), 2);
  QTest::keyClick(root.app.get(), Qt::Key_Left, Qt::AltModifier);
  QTest::keyClick(root.app.get(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_EQ(nav->depth(), 1);  // the first route stays
}

namespace {

// Everything an accessibility client can read by walking the tree from the application down.
struct Reading {
  QStringList texts;
  QSet<QObject*> objects;
  void walk(QAccessibleInterface* node, int depth = 0) {
    if (!node || !node->isValid() || depth > 80) return;
    for (auto kind : {QAccessible::Name, QAccessible::Description, QAccessible::Value, QAccessible::Help})
      texts << node->text(kind);
    if (QAccessibleTextInterface* text = node->textInterface()) texts << text->text(0, text->characterCount());
    if (node->object()) objects.insert(node->object());
    for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), depth + 1);
  }
  bool says(const QString& part) const {
    return std::any_of(texts.begin(), texts.end(), [&](const QString& t) { return t.contains(part); });
  }
};

Reading readTree() {
  Reading reading;
  reading.walk(QAccessible::queryAccessibleInterface(qApp));
  return reading;
}

// A file chooser's answer, once it came.
struct ChooserAnswer {
  bool done = false;
  std::optional<QString> path;
};
QCoro::Task<void> collectChooserAnswer(QCoro::Task<std::optional<QString>> pick, ChooserAnswer* answer) {
  answer->path = co_await std::move(pick);
  answer->done = true;
}

QString nameOf(QObject* object) {
  QAccessibleInterface* node = QAccessible::queryAccessibleInterface(object);
  return node ? node->text(QAccessible::Name) + node->text(QAccessible::Value) : QString();
}

}  // namespace

// Hidden is not enough: Qt describes hidden widgets too, so a client would still read the chat list
// behind the lock, walking the tree or asking for an object it already knew.
TEST(Root, WhileLockedNothingBehindTheLockIsReachableByAccessibilityClients) {
  Root root;
  root.signIn(QStringLiteral("u1"));
  auto* row = new QLabel(QStringLiteral("Alice: meet at noon"));
  auto* composer = new QLineEdit(QStringLiteral("draft for Bob"));
  auto* page = new QWidget();
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(row);
  layout->addWidget(composer);
  auto pushed = root.app->navigator()->push(page);
  ASSERT_TRUE(waitUntilSettled([&] { return row->isVisible(); }));
  ASSERT_TRUE(readTree().says("meet at noon"));
  const QAccessible::Id known = QAccessible::uniqueId(QAccessible::queryAccessibleInterface(row));

  root.session.locked = true;
  root.session.notify();
  const Reading locked = readTree();
  EXPECT_TRUE(locked.objects.contains(root.app->lockScreen()));
  EXPECT_FALSE(locked.says("noon"));
  EXPECT_FALSE(locked.says("Bob"));
  EXPECT_FALSE(locked.objects.contains(row));
  // By the number a client kept from before, by a new question, and after the text changes.
  QAccessibleInterface* kept = QAccessible::accessibleInterface(known);
  EXPECT_TRUE(kept == nullptr || kept->text(QAccessible::Name).isEmpty());
  EXPECT_EQ(nameOf(row), QString());
  EXPECT_EQ(nameOf(composer), QString());
  row->setText(QStringLiteral("Carol: new secret"));
  EXPECT_EQ(nameOf(row), QString());
  EXPECT_FALSE(readTree().says("secret"));

  root.session.locked = false;
  root.session.notify();
  EXPECT_TRUE(readTree().says("Carol: new secret"));
  EXPECT_EQ(nameOf(row), QStringLiteral("Carol: new secret"));
}

// Windows other than the main one are outside the routes: the lock closes them, and a file chooser
// neither answers nor opens under it.
TEST(Root, TheLockClosesOtherWindowsAndHoldsFileChoosers) {
  Root root;
  root.signIn(QStringLiteral("u1"));
  auto dialogs = platform::FileDialogs::system();
  const auto openChooser = [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return static_cast<QFileDialog*>(nullptr);
  };
  ChooserAnswer before;
  auto picking = collectChooserAnswer(dialogs->pickSave(QStringLiteral("picture.png")), &before);
  ASSERT_TRUE(waitUntilSettled([&] { return openChooser() != nullptr; }));
  QWidget loose;  // any other window the program opened
  loose.show();

  root.session.locked = true;
  root.session.notify();
  EXPECT_FALSE(loose.isVisible());
  EXPECT_EQ(openChooser(), nullptr);
  ASSERT_TRUE(waitUntilSettled([&] { return before.done; }));
  EXPECT_FALSE(before.path.has_value());
  // Opened under the lock (by an action that was already waiting): answers nothing, shows nothing.
  ChooserAnswer under;
  auto pickingUnder = collectChooserAnswer(dialogs->pickSave(QStringLiteral("picture.png")), &under);
  ASSERT_TRUE(waitUntilSettled([&] { return under.done; }));
  EXPECT_FALSE(under.path.has_value());
  EXPECT_EQ(openChooser(), nullptr);

  root.session.locked = false;
  root.session.notify();
  ChooserAnswer after;
  auto pickingAfter = collectChooserAnswer(dialogs->pickSave(QStringLiteral("picture.png")), &after);
  ASSERT_TRUE(waitUntilSettled([&] { return openChooser() != nullptr; }));  // choosers open again
  openChooser()->reject();
  ASSERT_TRUE(waitUntilSettled([&] { return after.done; }));
}

// The file chooser is a window of its own: its list names file types, sizes and dates in the program's
// language, whatever the machine's locale, and follows a change of it.
TEST(Root, TheFileChooserListsInTheProgramsLanguage) {
  const QLocale before;
  Root root;
  root.signIn(QStringLiteral("u1"));
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile picture(dir.filePath(QStringLiteral("a.png")));
  ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
  picture.write("\x89PNG\r\n\x1a\n");
  picture.close();
  ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("album")));
  const QDateTime modified = QFileInfo(picture.fileName()).lastModified();
  struct Case {
    const char* language;
    QLocale locale;
    QString dateHeader, pictureType, folderType;
  };
  const QList<Case> cases{
      {"zh", QLocale(QLocale::Chinese), QStringLiteral("修改日期"), QStringLiteral("PNG 图像"),
       QStringLiteral("文件夹")},
      {"en", QLocale(QLocale::English), QStringLiteral("Date Modified"), QStringLiteral("PNG image"),
       QStringLiteral("Folder")},
  };
  for (const Case& c : cases) {
    bool switched = false;
    auto toLanguage = [&]() -> QCoro::Task<void> {
      co_await root.session.prefs().setLanguage(QString::fromLatin1(c.language));
      switched = true;
    };
    auto switching = toLanguage();
    ASSERT_TRUE(waitUntilSettled([&] { return switched; }));
    ChooserAnswer answer;
    auto picking = collectChooserAnswer(platform::FileDialogs::system()->pickSave(QStringLiteral("b.png")), &answer);
    QFileDialog* chooser = nullptr;
    ASSERT_TRUE(waitUntilSettled([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) chooser = d;
      return chooser != nullptr;
    }));
    chooser->setViewMode(QFileDialog::Detail);
    chooser->setDirectory(dir.path());
    auto* view = chooser->findChild<QTreeView*>(QStringLiteral("treeView"));
    ASSERT_NE(view, nullptr);
    QAbstractItemModel* list = view->model();
    auto rowOf = [&](const QString& name) {
      for (int r = 0; r < list->rowCount(view->rootIndex()); ++r)
        if (list->index(r, 0, view->rootIndex()).data().toString() == name) return r;
      return -1;
    };
    auto cell = [&](const QString& name, int column) {
      const int row = rowOf(name);
      return row < 0 ? QString() : list->index(row, column, view->rootIndex()).data().toString();
    };
    // The chooser reads what it shows of each file on a thread of its own, after the names.
    ASSERT_TRUE(waitUntilSettled([&] {
      return !cell("a.png", 2).isEmpty() && !cell("a.png", 3).isEmpty() && !cell("album", 2).isEmpty();
    })) << c.language;
    EXPECT_EQ(list->headerData(3, Qt::Horizontal).toString(), c.dateHeader) << c.language;
    EXPECT_EQ(cell("a.png", 1), c.locale.formattedDataSize(8)) << c.language;
    EXPECT_EQ(cell("a.png", 2), c.pictureType) << c.language;
    EXPECT_EQ(cell("album", 2), c.folderType) << c.language;
    EXPECT_EQ(cell("a.png", 3), c.locale.toString(modified, QLocale::ShortFormat)) << c.language;
    chooser->reject();
    ASSERT_TRUE(waitUntilSettled([&] { return answer.done; }));
  }
  setCurrentLanguage(QStringLiteral("zh"));
  QLocale::setDefault(before);
}

TEST(Root, AccountChangesReturnToTheFirstRoute) {
  Root root;
  auto* nav = root.app->navigator();
  root.session.isLoading = false;
  root.session.notify();
  auto signInPage = nav->push(new QWidget());  // e.g. an add-account page over the sign-in home
  root.signIn(QStringLiteral("u1"));
  EXPECT_EQ(nav->depth(), 2) << "signing in from the signed-out state keeps the routes";

  QWidget* firstShell = nav->home();
  root.session.user = QStringLiteral("u2");
  root.session.notify();
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_NE(nav->home(), firstShell);  // a fresh shell for another account

  auto a = nav->push(new QWidget());
  root.session.restricted = true;
  root.session.notify();
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_EQ(root.home(), QStringLiteral("restriction"));

  root.session.restricted = false;
  root.session.notify();
  auto b = nav->push(new QWidget());
  root.session.server = QStringLiteral("https://other.example");
  root.session.notify();
  EXPECT_EQ(nav->depth(), 1);
  EXPECT_EQ(root.app->currentAccountIdentity(), QStringLiteral("https://other.example\nu2"));
}

TEST(Root, NotificationChatOpensOnceItCan) {
  Root root;
  auto* nav = root.app->navigator();
  root.session.pending = QStringLiteral("c1");
  root.session.notifyPending();
  EXPECT_EQ(root.session.pending, QStringLiteral("c1")) << "signed out: stays pending";

  root.signIn(QStringLiteral("u1"));
  EXPECT_EQ(root.session.pending, QStringLiteral("c1")) << "not in the chat list yet";

  root.session.chats.insert(QStringLiteral("c1"), QJsonObject{{"id", "c1"}});
  root.session.notify();
  EXPECT_TRUE(root.session.pending.isEmpty());
  ASSERT_TRUE(waitUntilSettled([&] { return nav->depth() == 2; }));
  EXPECT_EQ(nav->top()->objectName(), QStringLiteral("chat:c1"));

  // The conversation already in front: dropped.
  root.session.openChat = QStringLiteral("c1");
  root.session.pending = QStringLiteral("c1");
  root.session.notifyPending();
  EXPECT_TRUE(root.session.pending.isEmpty());
  QTest::qWait(20);
  EXPECT_EQ(nav->depth(), 2);

  // The user changed before the next frame: nothing is pushed.
  root.session.chats.insert(QStringLiteral("c2"), QJsonObject{{"id", "c2"}});
  root.session.pending = QStringLiteral("c2");
  root.session.notifyPending();
  root.session.user = QStringLiteral("u2");
  root.session.notify();
  QTest::qWait(20);
  EXPECT_EQ(nav->depth(), 1);
}

// A notice clicked behind the lock opens its chat only once the lock lifts: a conversation opened
// there is read for nobody.
TEST(Root, ANotificationChatWaitsForTheUnlock) {
  Root root;
  auto* nav = root.app->navigator();
  root.signIn(QStringLiteral("u1"));
  root.session.chats.insert(QStringLiteral("c1"), QJsonObject{{"id", "c1"}});
  root.session.locked = true;
  root.session.notify();
  root.session.pending = QStringLiteral("c1");
  root.session.notifyPending();
  root.session.notify();
  QTest::qWait(20);
  EXPECT_EQ(root.session.pending, QStringLiteral("c1"));
  EXPECT_EQ(nav->depth(), 1);

  root.session.locked = false;
  root.session.notify();
  EXPECT_TRUE(root.session.pending.isEmpty());
  ASSERT_TRUE(waitUntilSettled([&] { return nav->depth() == 2; }));
  EXPECT_EQ(nav->top()->objectName(), QStringLiteral("chat:c1"));
}

// What the program copied before the lock does not paste after it; what the clipboard holds from
// elsewhere is left alone.
TEST(Root, TheLockEmptiesTheClipboardOnlyOfWhatTheProgramPutThere) {
  Root root;
  root.signIn(QStringLiteral("u1"));
  QClipboard* clipboard = QApplication::clipboard();
  auto* field = qobject_cast<QLineEdit*>(root.app->navigator()->home());
  ASSERT_NE(field, nullptr);
  const auto lock = [&](bool locked) {
    root.session.locked = locked;
    root.session.notify();
  };
  struct Case {
    const char* name;
    std::function<void()> copy;
  };
  const QList<Case> cases{
      {"a text field's copy",
       [&] {
         field->setText(QStringLiteral("meet at noon"));
         field->selectAll();
         field->copy();
       }},
      {"a copy action", [&] { clipboard->setText(QStringLiteral("recovery words")); }},
      {"a picture",
       [&] {
         QImage picture(4, 4, QImage::Format_ARGB32);
         picture.fill(Qt::red);
         clipboard->setImage(picture);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.copy();
    ASSERT_TRUE(clipboard->mimeData() && !clipboard->mimeData()->formats().isEmpty());
    lock(true);
    EXPECT_TRUE(clipboard->text().isEmpty());
    EXPECT_TRUE(clipboard->image().isNull());
    lock(false);
  }

  // Put there by another program since (the program hears nothing of it): kept.
  clipboard->setText(QStringLiteral("ours"));
  {
    const QSignalBlocker elsewhere(clipboard);
    clipboard->setText(QStringLiteral("from another program"));
  }
  lock(true);
  EXPECT_EQ(clipboard->text(), QStringLiteral("from another program"));
  lock(false);
  clipboard->clear();
}

TEST(Root, LifecycleReachesSessionCallsAndScreenPrivacy) {
  Root root;
  EXPECT_TRUE(root.session.calls.contains(QStringLiteral("privacy:load")));
  root.session.calls.clear();
  // A window behind another one is still in use: losing the focus changes nothing.
  root.app->didChangeAppLifecycleState(Qt::ApplicationInactive);
  EXPECT_TRUE(root.session.calls.isEmpty());
  root.app->didChangeAppLifecycleState(Qt::ApplicationHidden);
  root.app->didChangeAppLifecycleState(Qt::ApplicationActive);
  EXPECT_EQ(root.session.calls, (QStringList{"session:0", "calls:0", "session:1", "calls:1", "privacy:reapply"}));
}

TEST(Root, HooksAboveRoutesAndTheUpdateReaction) {
  RootScreens screens = namedScreens();
  int above = 0;
  int updates = 0;
  ui::Navigator* seen = nullptr;
  screens.aboveRoutes = [&](RootSession*, ui::Navigator* nav, QWidget*) {
    ++above;
    seen = nav;
  };
  screens.updateChanged = [&](RootSession*, ui::Navigator*) { ++updates; };
  Root root(screens);
  EXPECT_EQ(above, 1);
  EXPECT_EQ(seen, root.app->navigator());
  ASSERT_TRUE(waitUntilSettled([&] { return updates == 1; }));  // after the first frame
  root.signIn(QStringLiteral("u1"));
  EXPECT_EQ(updates, 2);
}

TEST(Root, LanguageAndThemeFollowTheAppearance) {
  Root root(RootScreens::placeholders());
  root.session.isLoading = false;
  root.session.failure = QStringLiteral("暂时无法读取本机设置或登录信息，请重试。原有账号和消息已保留。");
  root.session.notify();
  auto* failure = qobject_cast<StartupFailureScreen*>(root.app->navigator()->home());
  ASSERT_NE(failure, nullptr);

  bool done = false;
  auto toEnglish = [&]() -> QCoro::Task<void> {
    co_await root.session.prefs().setLanguage(QStringLiteral("en"));
    done = true;
  };
  auto task = toEnglish();
  ASSERT_TRUE(waitUntilSettled([&] { return done; }));
  EXPECT_EQ(failure->retryButton()->text(), QStringLiteral("Retry"));
  QStringList texts;
  for (auto* label : failure->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains(QStringLiteral("Cannot start right now")));
  EXPECT_TRUE(
      texts.contains(QStringLiteral("Local settings or sign-in information could not be read. Please retry. Your "
                                    "accounts and messages have been kept.")));
  EXPECT_EQ(currentLanguage(), QStringLiteral("en"));
  EXPECT_EQ(root.app->locale().language(), QLocale::English);
  EXPECT_EQ(VekoApp::supportedLocales().value(0).language(), QLocale::Chinese);
  EXPECT_EQ(VekoApp::supportedLocales().value(1).language(), QLocale::English);
  setCurrentLanguage(QStringLiteral("zh"));
}

// The face a character is drawn in by a label of the window, as the window's font and style sheet give it.
QString faceDrawing(QWidget* window, const QString& text) {
  QLabel label(window);
  label.ensurePolished();
  QTextLayout layout(text, label.font());
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  const QList<QGlyphRun> runs = layout.glyphRuns();
  return runs.isEmpty() ? QString() : runs.first().rawFont().familyName();
}

// English is drawn in a Latin face, so its typographic quotes are not the CJK face's full-width marks, both
// after a live switch and in a program started in English; Chinese characters still fall through to the CJK
// face, and the switch back to Chinese puts that face first again.
TEST(Root, EnglishTextIsDrawnInALatinFace) {
  for (const bool startInEnglish : {true, false}) {
    SCOPED_TRACE(startInEnglish ? "started in English" : "switched live");
    auto session = std::make_unique<FakeRootSession>();
    const auto speak = [&](const char* language) {
      bool done = false;
      auto task = [&]() -> QCoro::Task<void> {
        co_await session->prefs().setLanguage(QString::fromLatin1(language));
        done = true;
      }();
      return waitUntilSettled([&] { return done; });
    };
    if (startInEnglish) {
      ASSERT_TRUE(speak("en"));
    }
    ui::Motion::setReduced(true);
    VekoApp app(session.get(), true, RootScreens::placeholders());
    app.resize(900, 640);
    app.show();
    if (!startInEnglish) {
      ASSERT_TRUE(speak("en"));
    }

    for (const QChar mark : {QChar(0x201C), QChar(0x2019), QChar(0x2026), QChar(0x2014)}) {
      const QString face = faceDrawing(&app, mark);
      EXPECT_FALSE(face.isEmpty());
      EXPECT_FALSE(face.contains(QStringLiteral("CJK")))
          << face.toStdString() << " draws U+" << QString::number(mark.unicode(), 16).toStdString();
    }
    EXPECT_TRUE(faceDrawing(&app, QChar(0x5220)).contains(QStringLiteral("CJK")));  // 删
    // Emoji keep their colour face: a Latin face with black-and-white ones must not come first.
    for (const char32_t emoji : {U'\U0001F600', U'\u2764', U'\U0001F44D'}) {
      EXPECT_EQ(faceDrawing(&app, QString::fromUcs4(&emoji, 1)), QStringLiteral("Noto Color Emoji"))
          << "U+" << QString::number(uint(emoji), 16).toStdString();
    }

    ASSERT_TRUE(speak("zh"));
    EXPECT_TRUE(faceDrawing(&app, QChar(0x201C)).contains(QStringLiteral("CJK")));
  }
  setCurrentLanguage(QStringLiteral("zh"));
}

// The failure screen and a confirmation dialog in both languages and both themes. The pictures are
// kept under build/ui-grabs for a look; the checks read the colours the palette tables fix.
TEST(RootGrabs, FailureScreenAndDialogInBothThemesAndLanguages) {
  for (const char* language : {"zh", "en"}) {
    for (bool dark : {false, true}) {
      Root root(RootScreens::placeholders());
      bool done = false;
      auto setUp = [&]() -> QCoro::Task<void> {
        co_await root.session.prefs().setLanguage(QString::fromLatin1(language));
        co_await root.session.prefs().setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard);
        done = true;
      };
      auto task = setUp();
      ASSERT_TRUE(waitUntilSettled([&] { return done; }));
      root.session.isLoading = false;
      root.session.failure = QStringLiteral("暂时无法读取本机设置或登录信息，请重试。原有账号和消息已保留。");
      root.session.notify();
      QTest::qWait(10);
      const QString name = QStringLiteral("%1-%2").arg(QString::fromLatin1(language), dark ? "dark" : "light");

      const QImage failure = root.app->grab().toImage();
      ASSERT_TRUE(failure.save(grabDir() + "/failure-" + name + ".png"));
      EXPECT_EQ(QColor(failure.pixel(5, 5)), QColor(dark ? 0x090B0E : 0xFFFFFF));
      auto* retry = qobject_cast<StartupFailureScreen*>(root.app->navigator()->home())->retryButton();
      const QPoint inButton = retry->mapTo(root.app.get(), QPoint(retry->width() - 12, retry->height() / 2));
      EXPECT_EQ(QColor(failure.pixel(inButton)), QColor(dark ? 0x79BEF5 : 0x006EB8));

      bool answered = false;
      auto ask = [&]() -> QCoro::Task<void> {
        co_await confirm(root.app->navigator()->home(), veko::tr(root.app.get(), QStringLiteral("删除动态")),
                         veko::tr(root.app.get(), QStringLiteral("删除后无法恢复。")));
        answered = true;
      };
      auto question = ask();
      QTest::qWait(10);
      const QImage dialog = root.app->grab().toImage();
      ASSERT_TRUE(dialog.save(grabDir() + "/dialog-" + name + ".png"));
      auto* card = qobject_cast<ui::DialogCard*>(root.app->navigator()->top());
      ASSERT_NE(card, nullptr);
      const QPoint inCard = card->mapTo(root.app.get(), QPoint(card->width() / 2, 8));
      EXPECT_EQ(QColor(dialog.pixel(inCard)), QColor(dark ? 0x171A1F : 0xFFFFFF));
      // The scrim over the white (or near-black) page.
      const QColor scrim = dialog.pixel(5, 5);
      // #0F1419 at 0x66 over white; black at 0x99 over #090B0E.
      EXPECT_TRUE(near(scrim, dark ? QColor(4, 4, 6) : QColor(159, 161, 163))) << scrim.name().toStdString();
      root.app->navigator()->maybePop();
      ASSERT_TRUE(waitUntilSettled([&] { return answered; }));
    }
  }
  setCurrentLanguage(QStringLiteral("zh"));
}
