// Every screen the shell can show, walked from the keyboard and read as a screen reader reads it: each
// control the mouse can use is a Tab stop, each stop says what it is (a name and a role, never a nameless
// container), and a stop with the keyboard looks different from one under the mouse. The catalogue lists
// every page, panel and sheet; a new screen joins it.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <algorithm>
#include <functional>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/appearance.h"
#include "app/ui/agent/agent_module_editor.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chat_header.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/chat_tile.h"
#include "app/ui/chats/message_list.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/feed/post_forward.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/shell/personal_drawer.h"
#include "app/ui/shell_context.h"
#include "tests/support/accessibility.h"
#include "tests/support/demo_root.h"
#include "tests/support/keyboard_sweep.h"

namespace veko::test {
namespace {

QString label(QWidget* w) { return describe(accessibleStop(w)); }

class KeyboardSweep : public ::testing::Test {
 public:
  void SetUp() override { ui::Motion::setReduced(true); }
  void TearDown() override { ui::Motion::setReduced(false); }

  // A fresh root in the demo for each screen, so that no screen depends on what another left.
  bool start(bool enter) {
    demo = std::make_unique<DemoRoot>(/*desktop=*/true);
    demo->root->activateWindow();
    if (!QTest::qWaitForWindowActive(demo->root)) return false;
    if (!waitUntil([&] { return !demo->adapter->loading(); })) return false;
    return !enter || demo->enter();
  }
  VekoShell* shell() const { return demo->root->findChild<VekoShell*>(); }

  template <typename T>
  T* shown(const QString& name = {}) const {
    for (T* w : demo->root->findChildren<T*>(name))
      if (w->isVisible()) return w;
    return nullptr;
  }

  // Space on the chat list's button of that name, as a keyboard user opens what it opens.
  bool pressByKeyboard(const QString& name) {
    shell()->selectDestination(2);
    QWidget* button = nullptr;
    if (!waitUntil([&] { return (button = shown<QWidget>(name)) != nullptr; })) return false;
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Space);
    return true;
  }
  bool openChat(bool group) {
    auto* list = shell()->findChild<MessageListScreen*>();
    if (!list) {
      shell()->selectDestination(2);
      if (!waitUntil([&] { return (list = shell()->findChild<MessageListScreen*>()) != nullptr; })) return false;
    }
    QVariantMap row;
    for (const QJsonObject& chat : demo->session->messageChats())
      if ((chat.value("kind").toString() == QLatin1String("group")) == group) row = chat.toVariantMap();
    if (row.isEmpty()) return false;
    DesktopChatScope::of(list)->open(row);
    return waitUntil([&] {
      auto* screen = shown<ChatScreen>();
      return screen && !screen->loading() && shown<FloatingChatHeader>();
    });
  }
  // The conversation's details, opened as a keyboard user opens them: Enter on the header's card.
  bool openDetails(bool group) {
    if (!openChat(group)) return false;
    ui::Navigator* nav = ui::Navigator::of(shown<FloatingChatHeader>());
    const int depth = nav ? nav->depth() : 0;
    QWidget* card = shown<FloatingChatHeader>()->card();
    card->setFocus(Qt::TabFocusReason);
    QTest::keyClick(card, Qt::Key_Return);
    return nav && waitUntil([&] { return nav->depth() > depth; }, 3000);
  }
  bool openChatActions() {
    if (!openChat(true)) return false;
    QToolButton* trailing = shown<FloatingChatHeader>()->trailingButton();
    trailing->setFocus(Qt::TabFocusReason);
    QTest::keyClick(trailing, Qt::Key_Space);
    return waitUntil([&] { return shown<QWidget>(QStringLiteral("chat-actions-overlay")) != nullptr; });
  }
  // The editor of a new module, as the Agent tab's 新建 opens it.
  bool openModuleEditor() {
    return route([&] {
             auto editing = [](QWidget* context) -> QCoro::Task<void> {
               co_await editAgentModule(context, std::nullopt, std::nullopt, 1);
             };
             spawn(editing(shell()));
           }) &&
           waitUntil([&] { return shown<QWidget>(QStringLiteral("agent-module-category")) != nullptr; });
  }
  bool route(const std::function<void()>& open) {
    if (!open) return false;
    ui::Navigator* nav = ui::Navigator::of(shell());
    const int depth = nav ? nav->depth() : 0;
    open();
    return nav && waitUntil([&] { return nav->depth() > depth; }, 3000);
  }

  QStringList sweep() { return keyboardFaults(demo->root, /*clearMarks=*/true); }
  // Someone's profile, opened from the following list by the keyboard.
  bool openSomeonesProfile() {
    if (!route([&] { shell()->routes().openFollowing(false); })) return false;
    QWidget* entry = nullptr;
    if (!waitUntil([&] { return (entry = shown<QWidget>(QStringLiteral("following-entry"))); })) return false;
    ui::Navigator* nav = ui::Navigator::of(shell());
    const int depth = nav->depth();
    entry->setFocus(Qt::TabFocusReason);
    QTest::keyClick(entry, Qt::Key_Return);
    return waitUntil([&] { return nav->depth() > depth; }, 3000);
  }
  // Presses the shown control of this name by the keyboard and waits for a route over it (a dialog, a page).
  bool pressForRoute(const QString& name) {
    QWidget* control = nullptr;
    if (!waitUntil([&] { return (control = shown<QWidget>(name)) != nullptr && control->isEnabled(); })) return false;
    ui::Navigator* nav = ui::Navigator::of(control);
    const int depth = nav->depth();
    control->setFocus(Qt::TabFocusReason);
    QTest::keyClick(control, Qt::Key_Space);
    return waitUntil([&] { return nav->depth() > depth; }, 3000) && waitUntil([&] {
             return QApplication::focusWidget() && nav->top()->isAncestorOf(QApplication::focusWidget());
           });
  }
  // Presses the shown control of this name by the keyboard and waits until the error tone shows something.
  bool pressForError(const QString& name) {
    QWidget* control = nullptr;
    if (!waitUntil([&] { return (control = shown<QWidget>(name)) != nullptr; })) return false;
    control->setFocus(Qt::TabFocusReason);
    QTest::keyClick(control, Qt::Key_Space);
    return waitUntil([&] {
      for (QLabel* label : demo->root->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty() && label->property("tone").toString() == "error")
          return true;
      return false;
    });
  }
  // Gives the keyboard to the button of the dialog shown now that says `text`, as Tab would.
  bool focusDialogAction(const QString& text) {
    QAbstractButton* action = nullptr;
    if (!waitUntil([&] {
          QWidget* dialog = shown<QWidget>(QStringLiteral("vekoDialog"));
          if (!dialog) return false;
          for (QAbstractButton* b : dialog->findChildren<QAbstractButton*>())
            if (b->isVisible() && b->text() == text) action = b;
          return action != nullptr;
        }))
      return false;
    QTest::qWait(50);
    action->setFocus(Qt::TabFocusReason);
    return QApplication::focusWidget() == action;
  }

  // The following list's unfollow question, opened from the keyboard, with the keyboard on its 取消 (held).
  bool unfollowQuestionHeld() {
    if (!route([&] { shell()->routes().openFollowing(false); })) return false;
    QWidget* follow = nullptr;
    if (!waitUntil([&] { return (follow = shown<QWidget>(QStringLiteral("following-follow"))) != nullptr; }))
      return false;
    follow->setFocus(Qt::TabFocusReason);
    QTest::keyClick(follow, Qt::Key_Space);
    if (!focusDialogAction(QStringLiteral("取消"))) return false;
    held = QApplication::focusWidget();
    return true;
  }

  // Keeps a message of the first conversation, as its menu's 收藏 does, so the saved messages have a row.
  bool keepAMessage() {
    bool kept = false;
    auto keeping = [](std::shared_ptr<Session> session, bool* done) -> QCoro::Task<void> {
      const std::shared_ptr<Backend> backend = session->backend();
      const QList<QJsonObject> chats = session->messageChats();
      if (!backend || chats.isEmpty()) co_return;
      const QString chat = QStringLiteral("/chats/") + chats.first().value(QStringLiteral("id")).toString();
      const QJsonObject read = co_await backend->call(chat + QStringLiteral("/messages"));
      const QJsonArray messages = read.value(QStringLiteral("messages")).toArray();
      if (messages.isEmpty()) co_return;
      const QString message = messages.first().toObject().value(QStringLiteral("id")).toString();
      co_await backend->call(chat + QStringLiteral("/messages/") + message + QStringLiteral("/bookmark"),
                             QStringLiteral("POST"));
      *done = true;
    };
    spawn(keeping(demo->session, &kept));
    return waitUntil([&] { return kept; });
  }
  // Whether the shown buttons of these names read as radio choices, exactly one of them checked.
  bool choicesReadAsRadios(const QStringList& names) {
    int checked = 0;
    for (const QString& name : names) {
      QWidget* choice = shown<QWidget>(name);
      QAccessibleInterface* read = choice ? QAccessible::queryAccessibleInterface(choice) : nullptr;
      EXPECT_TRUE(read && read->role() == QAccessible::RadioButton) << name.toStdString();
      if (read && read->state().checked) ++checked;
    }
    EXPECT_EQ(checked, 1);
    return true;
  }
  bool darkTheme() {
    spawn(demo->adapter->appearance()->setTheme(AppThemeStyle::blackDefault));
    return waitUntil([&] { return demo->adapter->appearance()->themeStyle() == AppThemeStyle::blackDefault; });
  }
  // The chooser of pictures shown now, closed without a choice while another window holds the activation,
  // as the desktop gives the window its activation back only some time after: then the window again.
  bool closeChooser() {
    QFileDialog* chooser = nullptr;
    if (!waitUntil([&] {
          for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) chooser = d;
          return chooser != nullptr;
        }))
      return false;
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    if (!QTest::qWaitForWindowActive(&elsewhere)) return false;
    chooser->reject();
    QTest::qWait(50);
    elsewhere.hide();
    demo->root->activateWindow();
    return QTest::qWaitForWindowActive(demo->root);
  }

  std::unique_ptr<DemoRoot> demo;
  QPointer<QWidget> held;
  QString heldName;
};

struct Screen {
  const char* name;
  bool enter;
  std::function<bool(KeyboardSweep&)> open;
};

TEST_F(KeyboardSweep, EveryScreenIsWholeForTheKeyboardAndAScreenReader) {
  auto tab = [](int index) {
    return [index](KeyboardSweep& t) {
      t.shell()->selectDestination(index);
      return waitUntil([&] { return t.shell()->index() == index; });
    };
  };
  auto routed = [](std::function<void()> ShellRoutes::*entry) {
    return [entry](KeyboardSweep& t) { return t.route(t.shell()->routes().*entry); };
  };
  auto savedMessages = [](KeyboardSweep& t) {
    if (!t.keepAMessage() || !t.route(t.shell()->routes().openBookmarks)) return false;
    QAbstractButton* messages = nullptr;
    if (!waitUntil([&] { return (messages = t.shown<QAbstractButton>(QStringLiteral("bookmarks-tab-1"))) != nullptr; }))
      return false;
    messages->click();
    return waitUntil([&] { return t.shown<QWidget>(QStringLiteral("saved-message")) != nullptr; }, 3000);
  };
  const Screen catalogue[] = {
      {"sign-in home", false, [](KeyboardSweep&) { return true; }},
      {"feed tab", true, tab(0)},
      {"people tab", true, tab(1)},
      {"chats tab", true, tab(2)},
      {"agent tab", true, tab(3)},
      {"me tab", true, tab(4)},
      {"personal panel", true,
       [](KeyboardSweep& t) {
         t.shell()->openDrawer();
         return waitUntil([&] { return t.shell()->drawer() && t.shell()->drawer()->isVisible(); });
       }},
      {"private chat", true, [](KeyboardSweep& t) { return t.openChat(false); }},
      {"group chat", true, [](KeyboardSweep& t) { return t.openChat(true); }},
      {"group chat functions", true, [](KeyboardSweep& t) { return t.openChatActions(); }},
      {"composer panel", true,
       [](KeyboardSweep& t) {
         if (!t.openChat(false)) return false;
         QToolButton* more = t.shown<ChatComposer>()->moreButton();
         more->setFocus(Qt::TabFocusReason);
         QTest::keyClick(more, Qt::Key_Space);
         return waitUntil([&] { return t.shown<QToolButton>(QStringLiteral("chat-action-photos")) != nullptr; });
       }},
      {"message actions", true,
       [](KeyboardSweep& t) {
         if (!t.openChat(false)) return false;
         QWidget* bubble = nullptr;
         for (QWidget* w : t.demo->root->findChildren<QWidget*>())
           if (w->isVisible() &&
               (w->objectName() == QLatin1String("bubble-other") || w->objectName() == QLatin1String("bubble-mine")))
             bubble = w;
         if (!bubble) return false;
         ui::Navigator* nav = ui::Navigator::of(bubble);
         const int depth = nav->depth();
         bubble->setFocus(Qt::TabFocusReason);
         QTest::keyClick(bubble, Qt::Key_F10, Qt::ShiftModifier);
         return waitUntil([&] { return nav->depth() > depth; }, 3000);
       }},
      // Typed "@" in a group: the picker of whom to mention, each member a row Enter picks.
      {"group mention picker", true,
       [](KeyboardSweep& t) {
         if (!t.openChat(true)) return false;
         ComposerEdit* field = t.shown<ChatComposer>()->field();
         field->setFocus(Qt::TabFocusReason);
         QTest::keyClicks(field, QStringLiteral("@"));
         return waitUntil([&] { return t.shown<QWidget>(QStringLiteral("mention-list")) != nullptr; }) &&
                waitUntil([&] {
                  for (QWidget* w : t.demo->root->findChildren<QWidget*>())
                    if (w->isVisible() && w->objectName().startsWith(QLatin1String("mention-member-"))) return true;
                  return false;
                });
       }},
      {"forward sheet", true,
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(0);
         PostCard* card = nullptr;
         if (!waitUntil([&] { return (card = t.shown<PostCard>()) != nullptr; })) return false;
         QToolButton* forward = card->actionBar()->button(QStringLiteral("forward"));
         if (!forward || !forward->isEnabled()) return false;
         ui::Navigator* nav = ui::Navigator::of(card);
         const int depth = nav->depth();
         forward->setFocus(Qt::TabFocusReason);
         QTest::keyClick(forward, Qt::Key_Space);
         return waitUntil([&] { return nav->depth() > depth; }, 3000);
       }},
      {"contact details", true, [](KeyboardSweep& t) { return t.openDetails(false); }},
      // Its mute switch has no words of its own: the ring is all the keyboard shows of it, on either theme.
      {"contact details (dark)", true, [](KeyboardSweep& t) { return t.darkTheme() && t.openDetails(false); }},
      {"group members", true, [](KeyboardSweep& t) { return t.openDetails(true); }},
      {"notification center", true,
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(0);
         QWidget* bell = nullptr;
         if (!waitUntil([&] { return (bell = t.shown<QWidget>(QStringLiteral("social-notifications-button"))); }))
           return false;
         ui::Navigator* nav = ui::Navigator::of(t.shell());
         const int depth = nav->depth();
         if (auto* button = qobject_cast<QAbstractButton*>(bell)) button->click();
         return waitUntil([&] { return nav->depth() > depth; }, 3000);
       }},
      {"post page", true,
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(0);
         PostCard* card = nullptr;
         if (!waitUntil([&] { return (card = t.shown<PostCard>()) != nullptr; })) return false;
         ui::Navigator* nav = ui::Navigator::of(t.shell());
         const int depth = nav->depth();
         card->setFocus(Qt::TabFocusReason);
         QTest::keyClick(card, Qt::Key_Return);
         return waitUntil([&] { return nav->depth() > depth; }, 3000);
       }},
      {"own profile", true,
       [](KeyboardSweep& t) { return t.route([&] { t.shell()->routes().openOwnProfile(false); }); }},
      {"following", true, [](KeyboardSweep& t) { return t.route([&] { t.shell()->routes().openFollowing(false); }); }},
      {"followers", true, [](KeyboardSweep& t) { return t.route([&] { t.shell()->routes().openFollowing(true); }); }},
      {"friends", true, routed(&ShellRoutes::openFriends)},
      {"account settings", true, routed(&ShellRoutes::openAccountSettings)},
      {"add account sign-in", true, routed(&ShellRoutes::openReauthentication)},
      {"login devices", true, routed(&ShellRoutes::openLoginDevices)},
      {"encryption devices", true, routed(&ShellRoutes::openEncryptionDevices)},
      {"chat recovery", true, routed(&ShellRoutes::openChatRecovery)},
      {"post composer", true, routed(&ShellRoutes::compose)},
      {"post composer (dark)", true,
       [routed](KeyboardSweep& t) { return t.darkTheme() && routed(&ShellRoutes::compose)(t); }},
      {"new group", true, routed(&ShellRoutes::createGroup)},
      {"world search", true, routed(&ShellRoutes::openWorldSearch)},
      {"AI providers", true, routed(&ShellRoutes::openAiProviders)},
      {"add an API key", true,
       [](KeyboardSweep& t) {
         if (!t.route(t.shell()->routes().openAiProviders)) return false;
         QAbstractButton* add = nullptr;
         if (!waitUntil([&] { return (add = t.shown<QAbstractButton>(QStringLiteral("ai-add-provider"))) != nullptr; }))
           return false;
         ui::Navigator* nav = ui::Navigator::of(add);
         const int depth = nav->depth();
         add->setFocus(Qt::TabFocusReason);
         QTest::keyClick(add, Qt::Key_Space);
         return waitUntil([&] { return nav->depth() > depth && t.shown<QWidget>(QStringLiteral("ai-vendor")); }, 3000);
       }},
      {"theme settings", true,
       [](KeyboardSweep& t) {
         if (!t.route(t.shell()->routes().openThemeSettings)) return false;
         // One theme of several is chosen: each reads as a radio choice, the chosen one checked.
         return waitUntil([&] { return t.shown<QWidget>(QStringLiteral("desktop-theme-light")) != nullptr; }) &&
                t.choicesReadAsRadios({QStringLiteral("desktop-theme-light"), QStringLiteral("desktop-theme-dark")});
       }},
      // The chosen row is edged in the accent: its ring must still stand out from it, in the dark theme too.
      {"theme settings (dark)", true,
       [](KeyboardSweep& t) {
         return t.darkTheme() && t.route(t.shell()->routes().openThemeSettings) &&
                waitUntil([&] { return t.shown<QWidget>(QStringLiteral("desktop-theme-dark")) != nullptr; });
       }},
      {"desktop wallpaper", true, routed(&ShellRoutes::openDesktopWallpaper)},
      {"profile background", true, routed(&ShellRoutes::openProfileBackground)},
      {"general settings", true,
       [](KeyboardSweep& t) {
         if (!t.route(t.shell()->routes().openGeneralSettings)) return false;
         // One language of two is chosen: its rows read as radio buttons, the chosen one checked.
         QWidget* row = t.shown<QWidget>(QStringLiteral("language-zh"));
         QAccessibleInterface* read = row ? QAccessible::queryAccessibleInterface(row) : nullptr;
         EXPECT_TRUE(read && read->role() == QAccessible::RadioButton && read->state().checked);
         // So does one text size of several.
         QStringList sizes;
         for (QAbstractButton* chip : t.demo->root->findChildren<QAbstractButton*>())
           if (chip->isVisible() && chip->property("scale").isValid()) sizes << chip->objectName();
         EXPECT_EQ(sizes.size(), 4);
         return row != nullptr && t.choicesReadAsRadios(sizes);
       }},
      {"presence privacy", true, routed(&ShellRoutes::openPresencePrivacy)},
      {"account security", true, routed(&ShellRoutes::openAccountSecurity)},
      {"blacklist", true, routed(&ShellRoutes::openBlacklist)},
      {"bookmarks", true, routed(&ShellRoutes::openBookmarks)},
      // With a kept message, each a row that opens it.
      {"saved messages", true, savedMessages},
      {"saved messages (dark)", true, [savedMessages](KeyboardSweep& t) { return t.darkTheme() && savedMessages(t); }},
      {"personal status", true, routed(&ShellRoutes::openPersonalStatus)},
      {"storage", true, routed(&ShellRoutes::openStorage)},
      {"app update", true, routed(&ShellRoutes::openAppUpdate)},
      // A new module: its template chips and its category box, each a stop with a ring in either theme.
      {"module editor", true, [](KeyboardSweep& t) { return t.openModuleEditor(); }},
      {"module editor (dark)", true, [](KeyboardSweep& t) { return t.darkTheme() && t.openModuleEditor(); }},
      {"conversation search", true,
       [](KeyboardSweep& t) {
         if (!t.pressByKeyboard(QStringLiteral("conversation-search-button"))) return false;
         QWidget* field = nullptr;
         if (!waitUntil([&] { return (field = t.shown<QWidget>(QStringLiteral("conversation-search-input"))); }))
           return false;
         // With results: each found conversation is a stop.
         QKeyEvent typed(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("林"));
         QApplication::sendEvent(field, &typed);
         QTest::qWait(300);
         return true;
       }},
      {"chat filters", true,
       [](KeyboardSweep& t) {
         return t.pressByKeyboard(QStringLiteral("conversation-filter-button")) &&
                waitUntil([&] { return t.shown<QWidget>(QStringLiteral("unread-only-switch")) != nullptr; });
       }},
      {"someone's profile", true, [](KeyboardSweep& t) { return t.openSomeonesProfile(); }},
      // What is asked and what went wrong is heard: a question of the kit's dialog card from the keyboard (its
      // question on the 取消 the keyboard lands on), an error shown in place (an alert, on its control).
      {"block question", true,
       [](KeyboardSweep& t) {
         return t.openSomeonesProfile() && t.pressForRoute(QStringLiteral("user-profile-block"));
       }},
      {"unfollow question", true,
       [](KeyboardSweep& t) {
         return t.route([&] { t.shell()->routes().openFollowing(false); }) &&
                t.pressForRoute(QStringLiteral("following-follow"));
       }},
      {"unblock question", true,
       [](KeyboardSweep& t) {
         bool blocked = false;
         auto blocking = [](std::shared_ptr<Session> session, bool* done) -> QCoro::Task<void> {
           co_await session->setBlocked(QStringLiteral("mia"), true);
           *done = true;
         };
         spawn(blocking(t.demo->session, &blocked));
         return waitUntil([&] { return blocked; }) && t.route(t.shell()->routes().openBlacklist) &&
                t.pressForRoute(QStringLiteral("blacklist-unblock"));
       }},
      {"report form errors", true,
       [](KeyboardSweep& t) {
         return t.openSomeonesProfile() && t.pressForRoute(QStringLiteral("user-profile-report")) &&
                t.pressForError(QStringLiteral("report-submit"));
       }},
      {"sign-in errors", false,
       [](KeyboardSweep& t) {
         auto* email = t.shown<QLineEdit>(QStringLiteral("auth-email"));
         if (!email) return false;
         email->setText(QStringLiteral("no-at.example.org"));
         return t.pressForError(QStringLiteral("auth-submit"));
       }},
  };
  const QString only = qEnvironmentVariable("VEKO_SWEEP_ONLY");
  for (const Screen& screen : catalogue) {
    if (!only.isEmpty() && !only.split(u',').contains(QString::fromUtf8(screen.name))) continue;
    SCOPED_TRACE(screen.name);
    ASSERT_TRUE(start(screen.enter));
    if (!screen.open(*this)) {
      ADD_FAILURE() << screen.name << ": does not open";
      continue;
    }
    const QStringList faults = sweep();
    EXPECT_TRUE(faults.isEmpty()) << screen.name << ":\n  " << faults.join(QStringLiteral("\n  ")).toStdString();
    demo.reset();
  }
}

// The header's card is the way to a chat's details (members, mute, the safety code, leaving): a button by
// that name, pressed by Enter, Space or a screen reader's press, not by the mouse alone.
TEST_F(KeyboardSweep, TheChatHeaderCardIsAButtonThatOpensTheDetails) {
  for (const bool group : {false, true}) {
    for (const char* how : {"Return", "Space", "press"}) {
      SCOPED_TRACE(std::string(group ? "group " : "private ") + how);
      ASSERT_TRUE(start(true));
      ASSERT_TRUE(openChat(group));
      QWidget* card = shown<FloatingChatHeader>()->card();
      const AccessibleStop read = accessibleStop(card);
      EXPECT_TRUE(card->focusPolicy() & Qt::TabFocus);
      EXPECT_EQ(read.role, QAccessible::Button);
      EXPECT_EQ(read.name, group ? QStringLiteral("群组资料") : QStringLiteral("聊天资料"));
      ui::Navigator* nav = ui::Navigator::of(card);
      const int depth = nav->depth();
      card->setFocus(Qt::TabFocusReason);
      if (std::string(how) == "press") {
        QAccessibleActionInterface* actions = QAccessible::queryAccessibleInterface(card)->actionInterface();
        ASSERT_TRUE(actions);
        actions->doAction(QAccessibleActionInterface::pressAction());
      } else {
        QTest::keyClick(card, std::string(how) == "Space" ? Qt::Key_Space : Qt::Key_Return);
      }
      EXPECT_TRUE(waitUntil([&] { return nav->depth() > depth; }, 3000));
      demo.reset();
    }
  }
}

// A popup or sheet over the window keeps Tab among its own items, each of them a stop, as the personal panel
// does: the group's chat functions and its members.
TEST_F(KeyboardSweep, APopupOrSheetKeepsTabInsideAndEachItemIsAStop) {
  ASSERT_TRUE(start(true));
  ASSERT_TRUE(openChatActions());
  QWidget* overlay = shown<QWidget>(QStringLiteral("chat-actions-overlay"));
  ASSERT_TRUE(QApplication::focusWidget() && overlay->isAncestorOf(QApplication::focusWidget()));
  for (int i = 0; i < 12; ++i) {
    QTest::keyClick(QApplication::focusWidget(), i % 3 == 2 ? Qt::Key_Backtab : Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus && overlay->isAncestorOf(focus))
        << "Tab " << i << " left the popup for " << (focus ? label(focus).toStdString() : "nothing");
  }
  demo.reset();

  ASSERT_TRUE(start(true));
  ASSERT_TRUE(openDetails(true));
  QTest::qWait(50);
  QList<QWidget*> members;
  for (QWidget* row : demo->root->findChildren<QWidget*>(QStringLiteral("demo-member")))
    if (row->isVisible()) members << row;
  ASSERT_GE(members.size(), 2);
  QWidget* landing = QApplication::focusWidget();
  ASSERT_TRUE(landing);
  EXPECT_EQ(landing, members.first()) << label(landing).toStdString();
  QString trapped;
  const QList<AccessibleStop> stops = tabOrder(&trapped);
  for (QWidget* row : members) {
    const auto found =
        std::find_if(stops.begin(), stops.end(), [&](const AccessibleStop& s) { return s.widget == row; });
    ASSERT_NE(found, stops.end()) << "Tab never reaches " << label(row).toStdString();
    EXPECT_EQ(found->role, QAccessible::ListItem);
    EXPECT_FALSE(found->name.trimmed().isEmpty());
  }
  for (const AccessibleStop& stop : stops)
    EXPECT_TRUE(members.first()->parentWidget()->isAncestorOf(stop.widget))
        << "Tab left the sheet for " << describe(stop).toStdString();
}

// What the personal panel's destinations open takes the keyboard: the Agent page, not the rail.
TEST_F(KeyboardSweep, ADestinationChosenInThePanelTakesTheKeyboard) {
  for (const auto& [entry, index] : {std::pair{"drawer-entry-agent", 3}, std::pair{"drawer-entry-chats", 2}}) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(start(true));
    shell()->selectDestination(index == 3 ? 0 : 4);
    shell()->openDrawer();
    QWidget* button = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (button = shown<QWidget>(QString::fromLatin1(entry))) != nullptr; }));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shell()->index() == index && !shell()->drawer(); }));
    QTest::qWait(50);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_TRUE(shell()->page()->isAncestorOf(focus)) << "the keyboard is on " << label(focus).toStdString();
    demo.reset();
  }
}

// A language chosen in the general settings remakes the me tab's rows under the page; Escape then gives the
// keyboard to the 通用设置 row made in place of the one that opened the page, not to a container.
TEST_F(KeyboardSweep, EscapeAfterALanguageChoiceGoesBackToTheRowThatOpenedThePage) {
  ASSERT_TRUE(start(true));
  shell()->selectDestination(4);
  QWidget* row = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (row = shown<QWidget>(QStringLiteral("profile-row-general"))) != nullptr; }));
  ui::Navigator* nav = ui::Navigator::of(shell());
  const int depth = nav->depth();
  row->setFocus(Qt::TabFocusReason);
  QTest::keyClick(row, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return nav->depth() > depth; }, 3000));
  QAbstractButton* english = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    return (english = qobject_cast<QAbstractButton*>(shown<QWidget>(QStringLiteral("language-en")))) != nullptr;
  }));
  english->setFocus(Qt::TabFocusReason);
  QTest::keyClick(english, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return demo->adapter->appearance()->language() == QLatin1String("en"); }));
  QTest::qWait(100);
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : demo->root, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return nav->depth() == depth; }, 3000));
  QTest::qWait(50);
  QWidget* focus = QApplication::focusWidget();
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->objectName().toStdString(), "profile-row-general") << label(focus).toStdString();
}

// An entry chosen from the composer's panel by the keyboard: 上传文件, refused (the demo has no file service),
// leaves the keyboard on the button that opened the panel, not sent on through the window as the panel
// closed; 照片, whose chooser is closed without a choice, leaves it on 照片, not on the panel's container.
TEST_F(KeyboardSweep, AnEntryChosenFromThePanelLeavesTheKeyboardOnItsOpenerOrOnItself) {
  for (const bool photos : {false, true}) {
    SCOPED_TRACE(photos ? "photos" : "upload");
    ASSERT_TRUE(start(true));
    ASSERT_TRUE(openChat(false));
    ChatComposer* composer = shown<ChatComposer>();
    ASSERT_TRUE(composer);
    composer->moreButton()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(composer->moreButton(), Qt::Key_Space);
    const QString name = photos ? QStringLiteral("chat-action-photos") : QStringLiteral("chat-action-file");
    QToolButton* entry = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (entry = shown<QToolButton>(name)) != nullptr; }));
    entry->setFocus(Qt::TabFocusReason);
    QTest::keyClick(entry, Qt::Key_Space);
    if (photos) {
      QFileDialog* chooser = nullptr;
      ASSERT_TRUE(waitUntil([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) chooser = d;
        return chooser != nullptr;
      }));
      // The desktop gives the window back its activation some time after its chooser closed, often after
      // the answer has landed: another window holds it meanwhile.
      QWidget elsewhere;
      elsewhere.show();
      elsewhere.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
      chooser->reject();
      ASSERT_TRUE(waitUntil([&] { return entry->isEnabled(); }));
      elsewhere.hide();
      demo->root->activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(demo->root));
    } else {
      ASSERT_TRUE(waitUntil([&] { return !shown<QToolButton>(name); }));
    }
    QTest::qWait(50);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus, photos ? static_cast<QWidget*>(entry) : composer->moreButton()) << label(focus).toStdString();
    demo.reset();
  }
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// An action by the keyboard (a send, a message's menu entry, a conversation opened where it covers the list,
// a post published, a destination chosen in the personal panel) leaves the keyboard on the control that
// acted, where the action leads, or the opener of what closed, and goes there straight: a screen reader
// speaks every control the keyboard passes on its way.
struct KeyedAction {
  const char* name;
  QSize window;
  // Brings the screen to the moment before the action; the control that acts has the keyboard after it.
  std::function<bool(KeyboardSweep&)> prepare;
  std::function<void(KeyboardSweep&)> act;
  // Whether the action is over, and where the keyboard belongs then.
  std::function<bool(KeyboardSweep&)> done;
  std::function<QWidget*(KeyboardSweep&)> belongs;
  // For an action that remakes or closes what held the keyboard: whether Escape, pressed where the keyboard
  // is now, did what Escape does there.
  std::function<bool(KeyboardSweep&)> escaped = {};
};

TEST_F(KeyboardSweep, AfterAnActionTheKeyboardGoesStraightToWhereItBelongs) {
  auto key = [](Qt::Key k, Qt::KeyboardModifiers m = Qt::NoModifier) {
    return [k, m](KeyboardSweep&) { QTest::keyClick(QApplication::focusWidget(), k, m); };
  };
  auto named = [](const char* name) {
    return [name](KeyboardSweep& t) { return t.shown<QWidget>(QString::fromLatin1(name)); };
  };
  const KeyedAction table[] = {
      {"send",
       {1280, 860},
       [](KeyboardSweep& t) {
         if (!t.openChat(false)) return false;
         ChatComposer* composer = t.shown<ChatComposer>();
         composer->focusField(true);
         QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("hello"));
         return true;
       },
       key(Qt::Key_Return),
       [](KeyboardSweep& t) { return t.shown<ChatScreen>() && !t.shown<ChatScreen>()->sending(); },
       named("chat-input")},
      {"message menu action",
       {1280, 860},
       [](KeyboardSweep& t) {
         if (!t.openChat(false)) return false;
         QWidget* bubble = nullptr;
         for (QWidget* w : t.demo->root->findChildren<QWidget*>())
           if (w->isVisible() &&
               (w->objectName() == QLatin1String("bubble-other") || w->objectName() == QLatin1String("bubble-mine")))
             bubble = w;
         if (!bubble) return false;
         t.held = bubble;
         ui::Navigator* nav = ui::Navigator::of(bubble);
         const int depth = nav->depth();
         bubble->setFocus(Qt::TabFocusReason);
         QTest::keyClick(bubble, Qt::Key_F10, Qt::ShiftModifier);
         QWidget* copy = nullptr;
         if (!waitUntil(
                 [&] {
                   return nav->depth() > depth && (copy = t.shown<QWidget>(QStringLiteral("message-action-copy")));
                 },
                 3000))
           return false;
         copy->setFocus(Qt::TabFocusReason);
         return true;
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) { return !t.shown<QWidget>(QStringLiteral("message-actions")); },
       [](KeyboardSweep& t) { return t.held.data(); }},
      {"open a chat at 900",
       {900, 640},
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(2);
         ChatTile* tile = nullptr;
         if (!waitUntil([&] { return (tile = t.shown<ChatTile>()) != nullptr; })) return false;
         tile->setFocus(Qt::TabFocusReason);
         return true;
       },
       key(Qt::Key_Return),
       [](KeyboardSweep& t) { return t.shown<ChatScreen>() && !t.shown<ChatScreen>()->loading(); },
       named("chat-input")},
      {"publish",
       {1280, 860},
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(0);
         QWidget* compose = nullptr;
         if (!waitUntil([&] { return (compose = t.shown<QWidget>(QStringLiteral("compose-button"))) != nullptr; }))
           return false;
         t.held = compose;
         compose->setFocus(Qt::TabFocusReason);
         QTest::keyClick(compose, Qt::Key_Space);
         QWidget* input = nullptr;
         if (!waitUntil([&] { return (input = t.shown<QWidget>(QStringLiteral("post-compose-input"))) != nullptr; }))
           return false;
         input->setFocus(Qt::TabFocusReason);
         QTest::keyClicks(input, QStringLiteral("hello"));
         QWidget* publish = nullptr;
         if (!waitUntil([&] {
               return (publish = t.shown<QWidget>(QStringLiteral("post-compose-publish"))) && publish->isEnabled();
             }))
           return false;
         QTest::qWait(50);  // the page gives its text the keyboard once shown
         publish->setFocus(Qt::TabFocusReason);
         return QApplication::focusWidget() == publish;
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) { return !t.shown<QWidget>(QStringLiteral("post-compose-screen")); },
       [](KeyboardSweep& t) { return t.held.data(); }},
      {"panel destination",
       {1280, 860},
       [](KeyboardSweep& t) {
         // Opened from its button, which the panel gives the keyboard back to when it closes.
         t.shell()->selectDestination(0);
         QToolButton* account = nullptr;
         if (!waitUntil([&] {
               for (QToolButton* b : t.demo->root->findChildren<QToolButton*>())
                 if (b->isVisible() && b->toolTip() == QStringLiteral("打开个人面板")) account = b;
               return account != nullptr;
             }))
           return false;
         account->setFocus(Qt::TabFocusReason);
         QTest::keyClick(account, Qt::Key_Space);
         QWidget* entry = nullptr;
         if (!waitUntil([&] { return (entry = t.shown<QWidget>(QStringLiteral("drawer-entry-agent"))) != nullptr; }))
           return false;
         entry->setFocus(Qt::TabFocusReason);
         return true;
       },
       key(Qt::Key_Return),
       [](KeyboardSweep& t) { return t.shell()->index() == 3 && !t.shell()->drawer(); },
       [](KeyboardSweep& t) {
         QWidget* focus = QApplication::focusWidget();
         return focus && t.shell()->page()->isAncestorOf(focus) ? focus : nullptr;
       }},
      {"close a chat at 900",
       {900, 640},
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(2);
         ChatTile* tile = nullptr;
         if (!waitUntil([&] { return (tile = t.shown<ChatTile>()) != nullptr; })) return false;
         t.held = tile;
         tile->setFocus(Qt::TabFocusReason);
         QTest::keyClick(tile, Qt::Key_Return);
         return waitUntil([&] {
           QWidget* focus = QApplication::focusWidget();
           return focus && focus->objectName() == QLatin1String("chat-input");
         });
       },
       key(Qt::Key_Escape),
       [](KeyboardSweep& t) { return !t.shown<ChatScreen>(); },
       [](KeyboardSweep& t) { return t.held.data(); }},
      // A page that remakes all its rows after a choice (the background page's restore).
      {"restore the default background",
       {1280, 860},
       [](KeyboardSweep& t) {
         if (!t.route(t.shell()->routes().openProfileBackground)) return false;
         QWidget* reset = nullptr;
         if (!waitUntil([&] { return (reset = t.shown<QWidget>(QStringLiteral("profile-background-reset"))); }))
           return false;
         reset->setFocus(Qt::TabFocusReason);
         return QApplication::focusWidget() == reset;
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) {
         QWidget* save = t.shown<QWidget>(QStringLiteral("save-profile-background"));
         return save && save->isEnabled();
       },
       named("profile-background-reset")},
      // A switch of language or theme while a dialog has the keyboard (another window of the program, a
      // shortcut) restyles and retranslates what shows: the dialog's button keeps it.
      {"language switched under a dialog",
       {1280, 860},
       [](KeyboardSweep& t) { return t.unfollowQuestionHeld(); },
       [](KeyboardSweep& t) { spawn(t.demo->adapter->appearance()->setLanguage(QStringLiteral("en"))); },
       [](KeyboardSweep& t) { return t.demo->adapter->appearance()->language() == QLatin1String("en"); },
       [](KeyboardSweep& t) { return t.held.data(); }},
      {"theme switched under a dialog",
       {1280, 860},
       [](KeyboardSweep& t) { return t.unfollowQuestionHeld(); },
       [](KeyboardSweep& t) { spawn(t.demo->adapter->appearance()->setTheme(AppThemeStyle::blackDefault)); },
       [](KeyboardSweep& t) { return t.demo->adapter->appearance()->themeStyle() == AppThemeStyle::blackDefault; },
       [](KeyboardSweep& t) { return t.held.data(); }},
      {"unfollow confirmed in the followers list",
       {1280, 860},
       [](KeyboardSweep& t) {
         if (!t.route([&] { t.shell()->routes().openFollowing(true); })) return false;
         QAbstractButton* follow = nullptr;
         if (!waitUntil([&] { return (follow = t.shown<QAbstractButton>(QStringLiteral("following-follow"))); }))
           return false;
         const bool following = follow->text() != QStringLiteral("回关");
         follow->setFocus(Qt::TabFocusReason);
         QTest::keyClick(follow, Qt::Key_Space);
         return t.focusDialogAction(following ? QStringLiteral("确认") : QStringLiteral("只关注"));
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) {
         QWidget* focus = QApplication::focusWidget();
         return !t.shown<QWidget>(QStringLiteral("vekoDialog")) && focus && focus->isEnabled() &&
                focus->objectName() == QLatin1String("following-follow");
       },
       // The entry stays, made anew with its new relation; its button has the keyboard back.
       named("following-follow")},
      {"unfollow confirmed in the following list",
       {1280, 860},
       [](KeyboardSweep& t) {
         if (!t.route([&] { t.shell()->routes().openFollowing(false); })) return false;
         QWidget* follow = nullptr;
         if (!waitUntil([&] { return (follow = t.shown<QWidget>(QStringLiteral("following-follow"))) != nullptr; }))
           return false;
         t.held = follow;
         follow->setFocus(Qt::TabFocusReason);
         QTest::keyClick(follow, Qt::Key_Space);
         return t.focusDialogAction(QStringLiteral("确认"));
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) { return !t.shown<QWidget>(QStringLiteral("vekoDialog")) && !t.held; },
       [](KeyboardSweep&) {
         // The entry that took the place of the one that went.
         QWidget* focus = QApplication::focusWidget();
         return focus && focus->objectName() == QLatin1String("following-entry") ? focus : nullptr;
       }},
      // Pages that grey their controls while their work runs.
      {"unblock confirmed in the blacklist",
       {1280, 860},
       [](KeyboardSweep& t) {
         // Two people blocked: the one unblocked goes, the other's row takes its place.
         const QList<QJsonObject> people = t.demo->session->friends();
         if (people.size() < 2) return false;
         for (int i = 0; i < 2; ++i) {
           bool blocked = false;
           auto blocking = [](std::shared_ptr<Session> session, QString id, bool* done) -> QCoro::Task<void> {
             co_await session->setBlocked(id, true);
             *done = true;
           };
           spawn(blocking(t.demo->session, people.at(i).value(QStringLiteral("id")).toString(), &blocked));
           if (!waitUntil([&] { return blocked; })) return false;
         }
         if (!t.route(t.shell()->routes().openBlacklist)) return false;
         QWidget* unblock = nullptr;
         if (!waitUntil([&] {
               return (unblock = t.shown<QWidget>(QStringLiteral("blacklist-unblock"))) && unblock->isEnabled();
             }))
           return false;
         t.held = unblock;
         unblock->setFocus(Qt::TabFocusReason);
         QTest::keyClick(unblock, Qt::Key_Space);
         return t.focusDialogAction(QStringLiteral("确认"));
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) {
         QList<QWidget*> rows;
         for (QWidget* w : t.demo->root->findChildren<QWidget*>(QStringLiteral("blacklist-unblock")))
           if (w->isVisible()) rows << w;
         return !t.shown<QWidget>(QStringLiteral("vekoDialog")) && rows.size() == 1 && rows.front()->isEnabled();
       },
       // The row that took the place of the one that went.
       named("blacklist-unblock")},
      {"create a new group",
       {1280, 860},
       [](KeyboardSweep& t) {
         // Opened from its button on the friends page.
         if (!t.route(t.shell()->routes().openFriends)) return false;
         QWidget* opener = nullptr;
         if (!waitUntil([&] { return (opener = t.shown<QWidget>(QStringLiteral("friends-create-group"))); }))
           return false;
         opener->setFocus(Qt::TabFocusReason);
         QTest::keyClick(opener, Qt::Key_Space);
         QWidget* name = nullptr;
         QAbstractButton* member = nullptr;
         if (!waitUntil([&] {
               name = t.shown<QWidget>(QStringLiteral("group-name-field"));
               for (QCheckBox* box : t.demo->root->findChildren<QCheckBox*>())
                 if (box->isVisible() && box->objectName().startsWith(QLatin1String("group-member-"))) member = box;
               return name && member;
             }))
           return false;
         // The dialog gives its name field the keyboard once shown.
         if (!waitUntil([&] { return QApplication::focusWidget() == name; })) return false;
         QTest::qWait(300);  // the friends page gives its search field the keyboard once shown
         name->setFocus(Qt::TabFocusReason);
         QTest::keyClicks(name, QStringLiteral("tea"));
         member->setFocus(Qt::TabFocusReason);
         QTest::keyClick(member, Qt::Key_Space);
         QWidget* create = nullptr;
         if (!waitUntil([&] {
               return (create = t.shown<QWidget>(QStringLiteral("group-create-button"))) && create->isEnabled();
             }))
           return false;
         create->setFocus(Qt::TabFocusReason);
         return QApplication::focusWidget() == create;
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) {
         return !t.shown<QWidget>(QStringLiteral("create-group-dialog")) && t.shown<ChatScreen>() &&
                !t.shown<ChatScreen>()->loading();
       },
       // The conversation opens as a page over the friends page and takes the keyboard.
       [](KeyboardSweep& t) {
         // The nearest part holding both the conversation and the keyboard is the conversation's page, not the
         // window that holds the friends page too.
         QWidget* focus = QApplication::focusWidget();
         QWidget* page = t.shown<ChatScreen>();
         while (page && focus && !page->isAncestorOf(focus)) page = page->parentWidget();
         QWidget* friends = t.demo->root->findChild<QWidget*>(QStringLiteral("friends-create-group"));
         return page && !(friends && page->isAncestorOf(friends)) ? focus : nullptr;
       }},
      // What remakes or closes what held the keyboard hands it on through the kit's one handover: a page
      // remade for the theme chosen on it, a sheet's row off while the send it confirmed runs, a popup
      // closed for the chooser its entry opens.
      {"theme chosen by keyboard",
       {1280, 860},
       [](KeyboardSweep& t) {
         if (!t.route(t.shell()->routes().openThemeSettings)) return false;
         QWidget* dark = nullptr;
         if (!waitUntil([&] { return (dark = t.shown<QWidget>(QStringLiteral("desktop-theme-dark"))) != nullptr; }))
           return false;
         QTest::qWait(50);
         dark->setFocus(Qt::TabFocusReason);
         return QApplication::focusWidget() == dark;
       },
       key(Qt::Key_Return),
       [](KeyboardSweep& t) {
         AppearancePreferences* look = t.demo->adapter->appearance();
         return look->themeStyle() == AppThemeStyle::blackDefault && !look->saving();
       },
       named("desktop-theme-dark"),
       [](KeyboardSweep& t) { return !t.shown<QWidget>(QStringLiteral("theme-settings")); }},
      {"forward confirmed",
       {1280, 860},
       [](KeyboardSweep& t) {
         t.shell()->selectDestination(0);
         PostCard* card = nullptr;
         if (!waitUntil([&] { return (card = t.shown<PostCard>()) != nullptr; })) return false;
         QToolButton* forward = card->actionBar()->button(QStringLiteral("forward"));
         if (!forward || !forward->isEnabled()) return false;
         forward->setFocus(Qt::TabFocusReason);
         QTest::keyClick(forward, Qt::Key_Space);
         QWidget* row = nullptr;
         if (!waitUntil([&] {
               for (QWidget* w : t.demo->root->findChildren<QWidget*>())
                 if (w->isVisible() && w->isEnabled() && w->objectName().startsWith(QLatin1String("forward-target-")))
                   row = w;
               return row != nullptr;
             }))
           return false;
         QTest::qWait(50);
         t.held = row;
         t.heldName = row->objectName();
         row->setFocus(Qt::TabFocusReason);
         QTest::keyClick(row, Qt::Key_Space);
         return t.focusDialogAction(QStringLiteral("确认"));
       },
       key(Qt::Key_Space),
       [](KeyboardSweep& t) {
         auto* sheet = t.shown<PostForwardSheet>();
         return !t.shown<QWidget>(QStringLiteral("vekoDialog")) && (!sheet || !sheet->sending());
       },
       // The row the confirmation was asked from, made anew once the send is over, while the sheet stays.
       [](KeyboardSweep& t) { return t.shown<QWidget>(t.heldName); },
       [](KeyboardSweep& t) { return !t.shown<PostForwardSheet>(); }},
      {"picture chooser from the group's chat functions",
       {900, 640},
       [](KeyboardSweep& t) {
         if (!t.openChatActions()) return false;
         QWidget* photos = nullptr;
         if (!waitUntil([&] { return (photos = t.shown<QWidget>(QStringLiteral("chat-action-photos"))) != nullptr; }))
           return false;
         photos->setFocus(Qt::TabFocusReason);
         return QApplication::focusWidget() == photos;
       },
       [](KeyboardSweep& t) {
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
         EXPECT_TRUE(t.closeChooser());
       },
       [](KeyboardSweep& t) { return !t.shown<QWidget>(QStringLiteral("chat-actions-overlay")); },
       // The button that opened the popup, as when the popup closes by itself.
       [](KeyboardSweep& t) { return t.shown<FloatingChatHeader>()->trailingButton(); },
       [](KeyboardSweep& t) { return !t.shown<ChatScreen>(); }},
  };
  for (const KeyedAction& action : table) {
    SCOPED_TRACE(action.name);
    ASSERT_TRUE(start(true));
    demo->root->resize(action.window);
    ASSERT_TRUE(action.prepare(*this));
    QTest::qWait(100);
    FocusPath path;
    action.act(*this);
    EXPECT_TRUE(waitUntil([&] { return action.done(*this); })) << action.name << " does not end";
    QTest::qWait(150);
    QWidget* belongs = action.belongs(*this);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(belongs && focus == belongs)
        << "the keyboard is on " << (focus ? label(focus).toStdString() : "nothing");
    // Where it is now is a stop that says what it is and shows.
    if (focus) {
      const AccessibleStop stop = accessibleStop(focus);
      EXPECT_FALSE(stop.name.trimmed().isEmpty()) << describe(stop).toStdString();
      EXPECT_TRUE(focus->isVisible() && focus->height() > 0 && (focus->focusPolicy() & Qt::TabFocus))
          << describe(stop).toStdString();
    }
    QStringList others;
    for (qsizetype i = 0; i < path.stops.size(); ++i)
      // The opener a dialog gives the keyboard back to as it closes is a stop of its own; a chooser is a window
      // of its own, heard as one.
      if (path.stops[i] != belongs && path.stops[i] != held && path.windows[i] == demo->root) others << path.names[i];
    EXPECT_TRUE(others.isEmpty()) << action.name << " passes through:\n  "
                                  << others.join(QStringLiteral("\n  ")).toStdString();
    if (action.escaped) {
      QTest::keyClick(focus ? focus : demo->root, Qt::Key_Escape);
      EXPECT_TRUE(waitUntil([&] { return action.escaped(*this); })) << action.name << ": Escape does nothing";
    }
    demo.reset();
  }
}

}  // namespace
}  // namespace veko::test
