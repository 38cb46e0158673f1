// The desktop home: destinations by rail and shortcut with their state kept, the title bar that hides
// with the list's scrolling, the split view and the rail width by window width, per-chat drafts, the
// banner and the drawer; plus pictures of the whole window in both themes.
#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/services/translation.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/personal_drawer.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/shown_text.h"
#include "tests/ui/ui_test_support.h"

using namespace veko;

namespace {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Motion::setReduced(true);
    facts.setUser({{"id", "u1"}, {"name", "林小雨"}, {"email", "lin@example.com"}});
    facts.setCounts({.following = 3, .followers = 5, .friends = 8, .chats = 2});
  }
  void TearDown() override { ui::Motion::setReduced(false); }

  // A shell whose feed holds a text field and a tall list, so kept state and scrolling can be seen.
  VekoShell* makeShell(QSize size, bool dark = false) {
    ShellScreens screens;
    screens.feed = [this](const ShellScreenContext& context) {
      auto* screen = new QWidget();
      auto* column = new QVBoxLayout(screen);
      column->addWidget(new ui::RevealingToolbar(context.toolbar, context.header, screen));
      auto* field = new QLineEdit(screen);
      field->setObjectName(QStringLiteral("feed-field"));
      column->addWidget(field);
      auto* scroll = new QScrollArea(screen);
      scroll->setObjectName(QStringLiteral("feed-list"));
      auto* tall = new QWidget();
      tall->setMinimumHeight(5000);
      scroll->setWidget(tall);
      followListScrolling(scroll, context.onScroll);
      column->addWidget(scroll, 1);
      return screen;
    };
    host = std::make_unique<QWidget>();
    ui::applyTheme(host.get(), ui::buildVekoTheme(dark, true));
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new VekoShell(&facts, routes, screens, host.get());
    layout->addWidget(shell);
    host->resize(size);
    host->show();
    QCoreApplication::processEvents();
    return shell;
  }

  // Lets replaced widgets go, so lookups by name see only what is shown now.
  static void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  void resize(int width, int height = 860) {
    host->resize(width, height);
    settle();
  }

  QWidget* find(const QString& name) const { return shell->findChild<QWidget*>(name); }

  // The shell with no screens in a window of `size`, in `language` and a light or dark look. The rail's
  // items are made before they join the window's language scope, so the process-wide language is set as
  // the program sets it (the caller puts it back).
  void showPlainShell(const QString& language, bool dark, QSize size) {
    setCurrentLanguage(language);
    host = std::make_unique<QWidget>();
    VekoStrings::install(host.get(), language);
    ui::applyTheme(host.get(), ui::buildVekoTheme(dark, true));
    auto* layout = new QVBoxLayout(host.get());
    layout->setContentsMargins(0, 0, 0, 0);
    shell = new VekoShell(&facts, routes, ShellScreens{}, host.get());
    layout->addWidget(shell);
    host->resize(size);
    host->show();
    settle();
  }

  // A shell in an active window on the world feed, whose title bar holds the drawer's button: that button.
  void drawerOpenerOnTheWorldFeed(QWidget*& opener) {
    makeShell({1280, 860});
    shell->selectDestination(0);
    settle();
    host->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
    for (auto* w : shell->findChildren<QWidget*>(QStringLiteral("personal-drawer-button")))
      if (w->isVisible()) opener = w;
  }

  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    settle();
  }

  ListScroll drag(double delta, double pixels, ListScroll::Kind kind = ListScroll::Kind::update) {
    ListScroll s;
    s.kind = kind;
    s.delta = delta;
    s.pixels = pixels;
    s.maxExtent = 4000;
    return s;
  }

  ShellFacts facts;
  ShellRoutes routes;
  std::unique_ptr<QWidget> host;
  VekoShell* shell = nullptr;
};

}  // namespace

TEST_F(ShellTest, DestinationsByRailAndShortcutKeepTheirState) {
  makeShell({1280, 860});
  EXPECT_EQ(shell->index(), 2);
  EXPECT_TRUE(shell->tabs()->pane(2)->isVisible());

  // Shortcuts work right after start-up, without a click.
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : host.get(), Qt::Key(Qt::Key_1 + i),
                    Qt::ControlModifier);
    EXPECT_EQ(shell->index(), i);
    for (int p = 0; p < 5; ++p) EXPECT_EQ(shell->tabs()->pane(p)->isVisible(), p == i) << i << " " << p;
  }

  click(find(QStringLiteral("rail-destination-0")));
  EXPECT_EQ(shell->index(), 0);
  auto* field = shell->findChild<QLineEdit*>(QStringLiteral("feed-field"));
  auto* list = shell->findChild<QScrollArea*>(QStringLiteral("feed-list"));
  field->setText(QStringLiteral("draft words"));
  list->verticalScrollBar()->setValue(700);

  click(find(QStringLiteral("rail-destination-3")));
  EXPECT_EQ(shell->index(), 3);
  EXPECT_FALSE(field->isVisible());
  click(find(QStringLiteral("rail-account")));
  EXPECT_EQ(shell->index(), 4);
  click(find(QStringLiteral("rail-destination-0")));
  EXPECT_EQ(field->text(), QStringLiteral("draft words"));
  EXPECT_EQ(list->verticalScrollBar()->value(), 700);
  EXPECT_TRUE(find(QStringLiteral("rail-destination-0"))->property("selected").toBool());
}

TEST_F(ShellTest, TitleBarHidesWithDraggingAndComesBack) {
  makeShell({1280, 860});
  shell->selectDestination(0);
  const double extent = shell->toolbarExtent();
  ASSERT_EQ(extent, 56);
  auto* toolbar = shell->toolbar();
  auto* header = find(QStringLiteral("shell-toolbar"));
  ASSERT_NE(header, nullptr);
  const int fullHeight = header->height();

  shell->onListScroll(drag(0, 100, ListScroll::Kind::start));
  shell->onListScroll(drag(4, 104));
  EXPECT_EQ(toolbar->value(), 1.0);  // the dead zone
  shell->onListScroll(drag(extent / 2, 104 + extent / 2));
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.5);
  QCoreApplication::processEvents();
  EXPECT_EQ(header->height(), qRound(fullHeight * 0.5));
  EXPECT_TRUE(header->testAttribute(Qt::WA_TransparentForMouseEvents));
  shell->onListScroll(drag(extent / 2, 104 + extent));
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.0);
  shell->onListScroll(drag(-4, 100 + extent));
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.0);  // the dead zone again, in the new direction
  shell->onListScroll(drag(-extent, 100));
  EXPECT_DOUBLE_EQ(toolbar->value(), 1.0);
  EXPECT_FALSE(header->testAttribute(Qt::WA_TransparentForMouseEvents));

  // Letting go settles on the nearer end; at the top it always shows.
  shell->onListScroll(drag(4 + extent * 0.6, 400));
  shell->onListScroll(drag(0, 400, ListScroll::Kind::end));
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.0);
  shell->onListScroll(drag(0, 0, ListScroll::Kind::end));
  EXPECT_DOUBLE_EQ(toolbar->value(), 1.0);

  // Another destination shows the bar at once; scrolls of a hidden destination change nothing.
  shell->onListScroll(drag(4 + extent, 500));
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.0);
  shell->selectDestination(1);
  EXPECT_DOUBLE_EQ(toolbar->value(), 1.0);
  shell->onListScroll(drag(4 + extent, 600));
  EXPECT_DOUBLE_EQ(toolbar->value(), 1.0);

  // A real list: dragging its scroll bar far down hides the bar, releasing keeps it hidden.
  shell->selectDestination(0);
  auto* list = shell->findChild<QScrollArea*>(QStringLiteral("feed-list"));
  QScrollBar* bar = list->verticalScrollBar();
  bar->setSliderDown(true);
  bar->setValue(bar->value() + 300);
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.0);
  bar->setSliderDown(false);
  EXPECT_DOUBLE_EQ(toolbar->value(), 0.0);
  shell->revealToolbar();
  EXPECT_DOUBLE_EQ(toolbar->value(), 1.0);
}

TEST_F(ShellTest, SplitViewRailWidthAndDrafts) {
  makeShell({88 + 879, 860});
  EXPECT_EQ(shell->frame()->railWidth(), 88);
  EXPECT_FALSE(shell->splitView());
  const QVariantMap chatA{{"id", "a"}, {"name", "Alice"}, {"kind", "direct"}};
  const QVariantMap chatB{{"id", "b"}, {"name", "Bo"}, {"kind", "group"}};
  DesktopChatScope* scope = DesktopChatScope::of(shell->tabs()->pane(2));
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(DesktopChatScope::of(host.get()), nullptr);

  scope->open(chatA);
  QWidget* pane = shell->conversationPane();
  ASSERT_NE(pane, nullptr);
  EXPECT_FALSE(shell->page()->isVisible());  // the chat replaces the list
  EXPECT_EQ(pane->geometry(), QRect(0, 0, 879, 860));
  auto* input = pane->findChild<QPlainTextEdit*>(QStringLiteral("conversation-input"));
  input->setPlainText(QStringLiteral("half a thought"));

  resize(88 + 880);
  EXPECT_TRUE(shell->splitView());
  EXPECT_EQ(shell->conversationPane(), pane);  // same screen, state kept
  EXPECT_EQ(shell->page()->geometry(), QRect(0, 0, 380, 860));
  EXPECT_TRUE(shell->page()->isVisible());
  EXPECT_EQ(pane->geometry(), QRect(381, 0, 880 - 381, 860));
  EXPECT_EQ(input->toPlainText(), QStringLiteral("half a thought"));

  // Another chat, then back: the draft survives; so does closing and reopening.
  scope->open(chatB);
  QCoreApplication::processEvents();
  scope->open(chatA);
  QCoreApplication::processEvents();
  EXPECT_EQ(shell->conversationPane()->findChild<QPlainTextEdit*>()->toPlainText(), QStringLiteral("half a thought"));
  shell->closeDesktopChat();
  QCoreApplication::processEvents();
  EXPECT_TRUE(find(QStringLiteral("split-empty"))->isVisible());
  auto* emptyTitle = find(QStringLiteral("split-empty"))->findChild<QLabel*>(QStringLiteral("quiet-empty-title"));
  EXPECT_EQ(emptyTitle->text(), veko::tr(shell, QStringLiteral("选择一个会话")));
  scope->open(chatA);
  EXPECT_EQ(shell->conversationPane()->findChild<QPlainTextEdit*>()->toPlainText(), QStringLiteral("half a thought"));

  // Leaving the conversations hides the conversation; Alt+Left closes it only on the conversations.
  shell->selectDestination(0);
  EXPECT_FALSE(shell->conversationPane()->isVisible());
  EXPECT_FALSE(shell->splitView());
  EXPECT_LE(shell->page()->width(), 780);
  shell->desktopBack();
  EXPECT_TRUE(shell->openConversation().has_value());
  shell->selectDestination(2);
  EXPECT_TRUE(shell->conversationPane()->isVisible());
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : shell->frame();
  QTest::keyClick(focus, Qt::Key_Left, Qt::AltModifier);
  EXPECT_FALSE(shell->openConversation().has_value());

  // The rail widens at 1400, unless the text is scaled up.
  resize(1399);
  EXPECT_EQ(shell->frame()->rail()->width(), 88);
  EXPECT_NE(find(QStringLiteral("rail-label")), nullptr);
  resize(1400);
  EXPECT_EQ(shell->frame()->rail()->width(), 208);
  EXPECT_NE(find(QStringLiteral("rail-brand")), nullptr);
  shell->setTextScale(1.6);
  settle();
  EXPECT_EQ(shell->frame()->rail()->width(), 88);
  EXPECT_EQ(find(QStringLiteral("rail-label")), nullptr);  // 11 x 1.6 > 16: icons only
}

// Where a conversation covers the list (a narrow window), it takes the keyboard onto its text instead of
// leaving it on the rail; Escape or Alt+Left leave it, and the keyboard is back on the list's control that
// opened it.
TEST_F(ShellTest, AConversationCoveringTheListTakesTheKeyboardAndGivesItBack) {
  const QVariantMap chat{{"id", "a"}, {"name", "Alice"}, {"kind", "direct"}};
  ShellScreens screens;
  screens.chats = [chat](const ShellScreenContext&) {
    auto* list = new QWidget();
    auto* column = new QVBoxLayout(list);
    auto* tile = new QPushButton(QStringLiteral("Alice"), list);
    tile->setObjectName(QStringLiteral("chat-tile-a"));
    QObject::connect(tile, &QPushButton::clicked, tile, [tile, chat] { DesktopChatScope::of(tile)->open(chat); });
    column->addWidget(tile);
    return list;
  };
  screens.conversation = [](const QVariantMap&, QTextDocument*, std::function<void()>, PaneActivity*) {
    auto* screen = new QWidget();
    auto* column = new QVBoxLayout(screen);
    column->addWidget(new QPushButton(QStringLiteral("details"), screen));
    auto* input = new QPlainTextEdit(screen);
    input->setObjectName(QStringLiteral("chat-input"));
    column->addWidget(input);
    return screen;
  };
  host = std::make_unique<QWidget>();
  ui::applyTheme(host.get(), ui::buildVekoTheme(false, true));
  auto* layout = new QVBoxLayout(host.get());
  layout->setContentsMargins(0, 0, 0, 0);
  shell = new VekoShell(&facts, routes, screens, host.get());
  layout->addWidget(shell);
  host->resize(900, 600);
  host->show();
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  settle();
  ASSERT_FALSE(shell->splitView());
  for (const auto key : {Qt::Key_Escape, Qt::Key_Left}) {
    auto* tile = find(QStringLiteral("chat-tile-a"));
    ASSERT_NE(tile, nullptr);
    tile->setFocus(Qt::TabFocusReason);
    QTest::keyClick(tile, Qt::Key_Space);
    settle();
    ASSERT_TRUE(shell->openConversation().has_value());
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->objectName(), QStringLiteral("chat-input"));
    // Alt+Left from a button: a button reads the arrow as its own and moved the keyboard to a neighbour.
    if (key == Qt::Key_Left) {
      focus = shell->conversationPane()->findChild<QPushButton*>();
      focus->setFocus(Qt::TabFocusReason);
    }
    QTest::keyClick(focus, key, key == Qt::Key_Left ? Qt::AltModifier : Qt::NoModifier);
    settle();
    EXPECT_FALSE(shell->openConversation().has_value()) << key;
    EXPECT_EQ(QApplication::focusWidget(), tile) << key;
  }
}

// A live change of language or text size reaches the rail, the frame's name and the quiet pages at once,
// as a fresh start shows them.
TEST_F(ShellTest, ALiveLanguageAndTextSizeReachTheRailAndTheQuietPages) {
  const QString before = currentLanguage();
  const auto restore = qScopeGuard([&] { setCurrentLanguage(before); });
  showPlainShell(QStringLiteral("zh"), false, {900, 600});
  shell->selectDestination(4);
  settle();
  auto labelPx = [&] {
    auto* label = find(QStringLiteral("rail-destination-0"))->findChild<QLabel*>(QStringLiteral("rail-label"));
    return label ? label->fontInfo().pixelSize() : 0;
  };
  const int standard = labelPx();
  shell->setTextScale(1.3);
  settle();
  EXPECT_GT(labelPx(), standard);

  setCurrentLanguage(QStringLiteral("en"));
  VekoStrings::install(host.get(), QStringLiteral("en"));
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(host.get(), &change);
  settle();
  EXPECT_EQ(shell->frame()->accessibleName(), QStringLiteral("Me"));
  bool featuresInEnglish = false;
  for (auto* text : shell->findChildren<QLabel*>(QStringLiteral("quiet-empty-text"))) {
    EXPECT_FALSE(text->accessibleName().contains(QStringLiteral("这一版"))) << text->accessibleName().toStdString();
    featuresInEnglish |= text->accessibleName().startsWith(QStringLiteral("Maps, travel"));
  }
  EXPECT_TRUE(featuresInEnglish);
}

TEST_F(ShellTest, BannerAndDrawer) {
  makeShell({1280, 860});
  auto* banner = find(QStringLiteral("login-status-banner"));
  EXPECT_FALSE(banner->isVisible());
  facts.setWindowsLoggedIn(true);
  EXPECT_TRUE(banner->isVisible());
  shell->selectDestination(1);
  EXPECT_FALSE(banner->isVisible());  // the Windows notice belongs to the conversations
  facts.setExpired(true);
  EXPECT_TRUE(banner->isVisible());  // re-verification shows everywhere

  facts.setDemo(true);
  for (int i : {0, 1, 2, 4}) {
    auto* badge = find(QStringLiteral("shell-title-bar-%1").arg(i))->findChild<QLabel*>(QStringLiteral("demo-badge"));
    EXPECT_FALSE(badge->isHidden()) << i;
  }

  shell->selectDestination(0);
  click(find(QStringLiteral("personal-drawer-button")));
  ASSERT_NE(shell->drawer(), nullptr);
  auto* drawer = shell->drawer();
  auto* subtitle = drawer->findChild<QLabel*>(QStringLiteral("personal-drawer-subtitle"));
  EXPECT_EQ(subtitle->text(), QStringLiteral("lin@example.com"));
  auto* following = drawer->findChild<QPushButton*>(QStringLiteral("drawer-count-following"));
  EXPECT_EQ(following->accessibleName(), QStringLiteral("3 ") + veko::tr(drawer, QStringLiteral("我的关注")));
  click(drawer->findChild<QPushButton*>(QStringLiteral("drawer-entry-agent")));
  QCoreApplication::processEvents();
  EXPECT_EQ(shell->drawer(), nullptr);
  EXPECT_EQ(shell->index(), 3);
}

// The banner is the only way to signing in again: one control to a screen reader as to the mouse and the
// keyboard, read as what it is (not a container of its texts), its focus seen, pressed by a screen reader.
TEST_F(ShellTest, TheBannerIsAControlAScreenReaderPressesAndItsFocusShows) {
  using namespace veko::test;
  int reauthenticated = 0;
  routes.openReauthentication = [&] { ++reauthenticated; };
  makeShell({1280, 860});
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  facts.setExpired(true);
  QWidget* banner = find(QStringLiteral("login-status-banner"));
  ASSERT_TRUE(banner->isVisible());
  const AccessibleStop stop = accessibleStop(banner);
  EXPECT_FALSE(containerRole(stop.role)) << describe(stop).toStdString();
  EXPECT_EQ(pressableFault(banner, stop).toStdString(), "");
  banner->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(QApplication::focusWidget(), banner);
  EXPECT_EQ(focusSeen(shell, banner, false).toStdString(), "");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(banner);
  QAccessibleActionInterface* actions = read ? read->actionInterface() : nullptr;
  ASSERT_TRUE(actions && actions->actionNames().contains(QAccessibleActionInterface::pressAction()));
  actions->doAction(QAccessibleActionInterface::pressAction());
  QCoreApplication::processEvents();
  EXPECT_EQ(reauthenticated, 1);
}

// The drawer is a modal panel for the keyboard too: it takes the keyboard when it opens, Tab goes round
// its own controls (never the page under the scrim), a notice about something else keeps its controls,
// and Escape closes it and gives the keyboard back to the button that opened it.
TEST_F(ShellTest, TheDrawerHoldsTheKeyboardUntilEscapeGivesItBack) {
  QWidget* opener = nullptr;
  ASSERT_NO_FATAL_FAILURE(drawerOpenerOnTheWorldFeed(opener));
  ASSERT_NE(opener, nullptr);
  opener->setFocus(Qt::TabFocusReason);
  QTest::keyClick(opener, Qt::Key_Space);
  settle();
  PersonalDrawer* drawer = shell->drawer();
  ASSERT_NE(drawer, nullptr);
  auto inDrawer = [&] {
    QWidget* focused = QApplication::focusWidget();
    return focused && drawer->isAncestorOf(focused);
  };
  ASSERT_TRUE(inDrawer());
  QSet<QString> visited;
  for (int i = 0; i < 30; ++i) {
    QTest::keyClick(QApplication::focusWidget(), i % 7 == 6 ? Qt::Key_Backtab : Qt::Key_Tab);
    ASSERT_TRUE(inDrawer()) << i;
    visited << QApplication::focusWidget()->objectName();
  }
  EXPECT_TRUE(visited.contains(QStringLiteral("personal-drawer-close")));
  EXPECT_TRUE(visited.contains(QStringLiteral("drawer-entry-settings")) || !routes.openAccountSettings);

  auto* close = drawer->findChild<QWidget*>(QStringLiteral("personal-drawer-close"));
  close->setFocus(Qt::TabFocusReason);
  facts.setWindowsLoggedIn(true);  // nothing the drawer shows
  settle();
  EXPECT_EQ(QApplication::focusWidget(), close);
  facts.setCounts({.following = 4, .followers = 5, .friends = 8, .chats = 2});
  ASSERT_TRUE(veko::test::waitUntilSettled([&] {
    QWidget* focused = QApplication::focusWidget();
    return focused && focused != close && focused->objectName() == QStringLiteral("personal-drawer-close");
  }));

  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(shell->drawer(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), opener);
}

// The drawer changes in place too: a new count, a new name and a notice about something else leave its
// entries the same widgets, and the one that has the keyboard keeps it.
TEST_F(ShellTest, TheDrawerKeepsTheKeyboardOnTheSameEntryThroughChanges) {
  QWidget* opener = nullptr;
  ASSERT_NO_FATAL_FAILURE(drawerOpenerOnTheWorldFeed(opener));
  click(opener);
  PersonalDrawer* drawer = shell->drawer();
  ASSERT_NE(drawer, nullptr);
  int following = 3;
  bool elsewhere = false;
  for (const char* name : {"drawer-entry-chats", "drawer-entry-agent"}) {
    const QPointer<QWidget> control = drawer->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_TRUE(control) << name;
    control->setFocus(Qt::TabFocusReason);
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"counts", [&] { facts.setCounts({.following = ++following, .followers = 5, .friends = 8, .chats = 2}); }},
        {"user",
         [&] {
           facts.setUser(
               {{"id", "u1"}, {"name", QStringLiteral("林小雨%1").arg(following)}, {"email", "lin@example.com"}});
         }},
        {"elsewhere", [&] { facts.setWindowsLoggedIn(elsewhere = !elsewhere); }},
    };
    for (const auto& [what, change] : changes) {
      change();
      settle();
      ASSERT_TRUE(control) << name << " " << what;
      EXPECT_EQ(QApplication::focusWidget(), control.data()) << name << " " << what;
    }
  }
  EXPECT_EQ(drawer->findChild<QPushButton*>(QStringLiteral("drawer-count-following"))->accessibleName(),
            QStringLiteral("%1 ").arg(following) + veko::tr(drawer, QStringLiteral("我的关注")));
}

// The account's name and address are what the server says they are: the drawer shows them as written,
// never as markup (a picture of this computer's files, say), and bounded as every name is.
TEST_F(ShellTest, TheDrawerShowsTheAccountsNameAndAddressAsWrittenAndBounded) {
  QWidget* opener = nullptr;
  ASSERT_NO_FATAL_FAILURE(drawerOpenerOnTheWorldFeed(opener));
  const QString picture = QStringLiteral("<img src=\"/veko-no-such-picture.png\">");
  facts.setUser({{"id", "u1"},
                 {"name", QStringLiteral("<b>") + picture + QString(100000, QLatin1Char('x'))},
                 {"email", picture + QStringLiteral("@") + QString(100000, QLatin1Char('y'))}});
  click(opener);
  PersonalDrawer* drawer = shell->drawer();
  ASSERT_NE(drawer, nullptr);
  EXPECT_EQ(veko::test::markupLeaks(drawer, QStringLiteral("<img")), QStringList{});
  for (const auto& [name, letters] :
       {std::pair{"personal-drawer-name", kNameLetters}, std::pair{"personal-drawer-subtitle", kStatusLetters}}) {
    const auto* label = drawer->findChild<QLabel*>(QLatin1String(name));
    ASSERT_NE(label, nullptr) << name;
    EXPECT_TRUE(label->text().contains(picture)) << name;
    EXPECT_LE(label->text().size(), letters + 1) << name;
  }
}

// The rail changes in place: a destination chosen from the keyboard, a notice about the account and a
// change of the user's picture leave the rail's control that has the keyboard the same widget, holding it.
TEST_F(ShellTest, TheRailKeepsTheKeyboardOnTheSameControlThroughChanges) {
  makeShell({1280, 860});
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  for (const char* name : {"rail-destination-1", "rail-account"}) {
    const QPointer<QWidget> control = find(QString::fromLatin1(name));
    ASSERT_TRUE(control) << name;
    control->setFocus(Qt::TabFocusReason);
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"chosen", [&] { QTest::keyClick(control, Qt::Key_Space); }},
        {"counts", [&] { facts.setCounts({.following = 4, .followers = 6, .friends = 9, .chats = 3}); }},
        {"user",
         [&] {
           facts.setUser({{"id", "u1"}, {"name", "林小雨二"}, {"email", "lin@example.com"}});
         }},
        {"elsewhere", [&] { shell->selectDestination(3); }},
    };
    for (const auto& [what, change] : changes) {
      change();
      settle();
      ASSERT_TRUE(control) << name << " " << what;
      EXPECT_EQ(QApplication::focusWidget(), control.data()) << name << " " << what;
    }
    EXPECT_EQ(shell->index(), 3);
    EXPECT_TRUE(find(QStringLiteral("rail-destination-3"))->property("selected").toBool());
    EXPECT_FALSE(find(QStringLiteral("rail-destination-1"))->property("selected").toBool());
  }
}

TEST_F(ShellTest, Pictures) {
  // Written for a person to look at when VEKO_GRAB_DIR is set; the measures are checked here.
  const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
  for (bool dark : {false, true}) {
    for (QSize size : {QSize(1280, 860), QSize(1600, 900)}) {
      makeShell(size, dark);
      facts.setDemo(true);
      const int rail = size.width() >= 1400 ? 208 : 88;
      EXPECT_EQ(shell->frame()->rail()->width(), rail);
      for (int index : {2, 0}) {
        shell->selectDestination(index);
        if (index == 2) DesktopChatScope::of(shell->page())->open({{"id", "a"}, {"name", "Alice"}});
        QCoreApplication::processEvents();
        EXPECT_EQ(shell->page()->width(), index == 2 ? 380 : 780);
        const QImage picture = host->grab().toImage();
        EXPECT_EQ(picture.size(), size);
        if (!dir.isEmpty()) {
          QDir().mkpath(dir);
          picture.save(QStringLiteral("%1/shell-%2-%3x%4-%5.png")
                           .arg(dir, dark ? "dark" : "light")
                           .arg(size.width())
                           .arg(size.height())
                           .arg(index));
        }
      }
      shell->openDrawer();
      QCoreApplication::processEvents();
      if (!dir.isEmpty())
        host->grab().save(
            QStringLiteral("%1/shell-%2-%3-drawer.png").arg(dir, dark ? "dark" : "light").arg(size.width()));
      host.reset();
    }
  }
}

TEST_F(ShellTest, BuiltBeforeBeingPlacedTakesTheThemeItEndsUpUnder) {
  auto* built = new VekoShell(&facts, routes);
  host = std::make_unique<QWidget>();
  ui::applyTheme(host.get(), ui::buildVekoTheme(/*dark=*/true, true));
  auto* layout = new QVBoxLayout(host.get());
  layout->addWidget(built);
  host->resize(1280, 860);
  host->show();
  QCoreApplication::processEvents();
  auto* title = built->findChild<QWidget*>(QStringLiteral("shell-title-bar-2"))
                    ->findChild<QLabel*>(QStringLiteral("shell-title"));
  EXPECT_TRUE(title->styleSheet().contains(QStringLiteral("241,243,245"))) << title->styleSheet().toStdString();
  auto* empty = built->tabs()->pane(1)->findChild<QLabel*>(QStringLiteral("quiet-empty-title"));
  EXPECT_TRUE(empty->styleSheet().contains(QStringLiteral("#f1f3f5"))) << empty->styleSheet().toStdString();
}

TEST_F(ShellTest, ALongTitleGivesWayToItsShortLabelBesideTheBadgeAndActions) {
  // English titles are longer than the list pane's bar leaves room for once the badge and buttons sit:
  // there the bar shows the destination's short label whole rather than a cut title.
  facts.setDemo(true);
  ShellScreens screens;
  host = std::make_unique<QWidget>();
  VekoStrings::install(host.get(), QStringLiteral("en"));
  ui::applyTheme(host.get(), ui::buildVekoTheme(false, true));
  auto* layout = new QVBoxLayout(host.get());
  layout->setContentsMargins(0, 0, 0, 0);
  shell = new VekoShell(&facts, routes, screens, host.get());
  layout->addWidget(shell);
  host->show();
  // The split view's list pane leaves too little room; the single view's wider page does not.
  for (auto [width, shortened] : {std::pair{88 + 880, true}, std::pair{88 + 760, false}}) {
    resize(width);
    auto* bar = find(QStringLiteral("shell-title-bar-2"));
    auto* title = bar->findChild<QLabel*>(QStringLiteral("shell-title"));
    auto* badge = bar->findChild<QLabel*>(QStringLiteral("demo-badge"));
    ASSERT_TRUE(title && badge);
    EXPECT_EQ(title->accessibleName(), QStringLiteral("Private and group chats"));
    EXPECT_LE(title->geometry().right(), badge->geometry().left()) << width;
    EXPECT_LE(title->fontMetrics().horizontalAdvance(title->text()), title->contentsRect().width()) << width;
    if (shortened) {
      EXPECT_GT(title->fontMetrics().horizontalAdvance(title->accessibleName()), title->contentsRect().width());
      EXPECT_EQ(title->text(), QStringLiteral("Chat")) << width;
    } else {
      EXPECT_EQ(title->text(), title->accessibleName()) << width;
    }
  }
}

TEST_F(ShellTest, TheWideRailShowsEveryEnglishTitleWholeInsideTheRail) {
  // "Private and group chats" is longer than the wide rail: it takes a second line instead of pushing the
  // items past the rail's edge, where the title was cut and the selected item's highlight ran off. The
  // rail's items are made before they join the window's language scope, so the process-wide language
  // is set as the program sets it.
  const QString before = currentLanguage();
  const auto restore = qScopeGuard([&] { setCurrentLanguage(before); });
  showPlainShell(QStringLiteral("en"), false, {1600, 1000});
  ASSERT_GT(shell->frame()->railWidth(), 88);
  for (int i = 0; i < 5; ++i) {
    auto* item = find(QStringLiteral("rail-destination-%1").arg(i));
    ASSERT_NE(item, nullptr) << i;
    auto* title = item->findChild<QLabel*>(QStringLiteral("rail-title"));
    ASSERT_NE(title, nullptr) << i;
    const QRect box(item->mapTo(shell, QPoint(0, 0)), item->size());
    EXPECT_LE(box.right(), shell->frame()->railWidth() - 1) << title->text().toStdString();
    EXPECT_LE(title->mapTo(shell, QPoint(title->width(), 0)).x(), shell->frame()->railWidth())
        << title->text().toStdString();
    EXPECT_GE(title->height(), title->heightForWidth(title->width())) << title->text().toStdString();
  }
}

TEST_F(ShellTest, TheNarrowRailShowsEveryShortLabelWhole) {
  // "Features" was wider than the column its label sat in and was cut at both edges. The items are made
  // before they join the window's language scope, so the process-wide language is set as the program does.
  const QString before = currentLanguage();
  const auto restore = qScopeGuard([&] { setCurrentLanguage(before); });
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("zh")}) {
    showPlainShell(language, true, {900, 600});
    ASSERT_EQ(shell->frame()->railWidth(), 88);
    for (int i = 0; i < 5; ++i) {
      auto* item = find(QStringLiteral("rail-destination-%1").arg(i));
      ASSERT_NE(item, nullptr) << i;
      auto* label = item->findChild<QLabel*>(QStringLiteral("rail-label"));
      ASSERT_NE(label, nullptr) << i;
      const std::string text = (language + QStringLiteral(": ") + label->text()).toStdString();
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width()) << text;
      // Every ancestor up to the item holds the label's whole width.
      for (QWidget* w = label; w != item; w = w->parentWidget()) {
        const QRect inParent(w->mapTo(item, QPoint(0, 0)), w->size());
        EXPECT_TRUE(item->rect().contains(inParent)) << text;
        EXPECT_GE(w->width(), label->width()) << text;
      }
    }
    host.reset();
    shell = nullptr;
    settle();
  }
}

TEST_F(ShellTest, TheNarrowRailShowsItsItemsWithoutAScrollBarOverThem) {
  // At 900×600 the narrow rail's five items were a few pixels taller than the room between the mark and
  // the account, so a scroll bar stood beside them. They fit there now; in a window too short for them
  // the bar still comes, but beside the items, never over them.
  const QString before = currentLanguage();
  const auto restore = qScopeGuard([&] { setCurrentLanguage(before); });
  struct Case {
    const char* language;
    bool dark;
    QSize size;
    bool fits;
  };
  const Case cases[] = {{"zh", false, {900, 600}, true},
                        {"en", true, {900, 600}, true},
                        {"zh", true, {900, 560}, true},
                        {"en", false, {900, 360}, false}};
  for (const Case& c : cases) {
    const std::string label = std::string(c.language) + (c.dark ? " dark " : " light ") +
                              std::to_string(c.size.width()) + "x" + std::to_string(c.size.height());
    showPlainShell(QString::fromLatin1(c.language), c.dark, c.size);
    QWidget* rail = shell->frame()->rail();
    ASSERT_EQ(shell->frame()->railWidth(), 88) << label;
    auto* scroll = rail->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr) << label;
    const QScrollBar* bar = scroll->verticalScrollBar();
    EXPECT_EQ(bar->isVisible(), !c.fits) << label << ": items " << scroll->widget()->height() << " px in "
                                         << scroll->viewport()->height() << " px";
    const QRect viewport(scroll->viewport()->mapTo(rail, QPoint(0, 0)), scroll->viewport()->size());
    const QRect barBox(bar->mapTo(rail, QPoint(0, 0)), bar->size());
    for (int i = 0; i < 5; ++i) {
      auto* item = find(QStringLiteral("rail-destination-%1").arg(i));
      ASSERT_NE(item, nullptr) << label << " " << i;
      const QRect box(item->mapTo(rail, QPoint(0, 0)), item->size());
      EXPECT_LE(box.right(), viewport.right()) << label << " " << i;
      if (c.fits) {
        EXPECT_TRUE(viewport.contains(box)) << label << " " << i;
      }
      if (bar->isVisible()) {
        EXPECT_FALSE(barBox.intersects(box)) << label << " " << i;
      }
    }
    // The account below the items stays whole inside the window.
    auto* account = find(QStringLiteral("rail-account"));
    ASSERT_NE(account, nullptr) << label;
    EXPECT_LE(account->mapTo(rail, QPoint(0, account->height())).y(), rail->height()) << label;
    host.reset();
    shell = nullptr;
    settle();
  }
}

TEST_F(ShellTest, IconOnlyButtonsOfTheHomeAndDrawerAreNamed) {
  makeShell({1280, 860});
  facts.setDemo(true);
  shell->selectDestination(0);
  shell->openDrawer();
  settle();
  ASSERT_NE(shell->drawer(), nullptr);
  int checked = 0;
  for (auto* button : host->findChildren<QAbstractButton*>()) {
    if (!button->isVisible() || !button->text().trimmed().isEmpty()) continue;
    ++checked;
    EXPECT_FALSE(button->accessibleName().isEmpty()) << button->objectName().toStdString();
  }
  EXPECT_GT(checked, 0);
  for (const char* key : {"personal-drawer-button", "compose-button", "drawer-scrim", "personal-drawer-avatar",
                          "personal-drawer-close"}) {
    auto* button = host->findChild<QAbstractButton*>(QString::fromLatin1(key));
    ASSERT_NE(button, nullptr) << key;
    EXPECT_FALSE(button->accessibleName().isEmpty()) << key;
  }
}

// A destination's shortcut takes the keyboard into the page it shows, wherever the keyboard was: on the
// frame after start-up, on a control of the page it leaves, or already inside (where it stays). A page with
// no control of its own (here the features, Agent and me placeholders) leaves it on the frame, named after
// the page, never on the rail or a control the switch hid.
TEST_F(ShellTest, ShortcutsTakeTheKeyboardIntoTheChosenPage) {
  makeShell({1280, 860});
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  for (int i : {0, 1, 2, 3, 4, 0}) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : host.get(), Qt::Key(Qt::Key_1 + i),
                    Qt::ControlModifier);
    ASSERT_EQ(shell->index(), i);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr) << i;
    const bool controls = i == 0 || i == 2;
    if (controls) {
      EXPECT_TRUE(focus->isVisible() && shell->page()->isAncestorOf(focus))
          << i << " " << focus->objectName().toStdString();
    } else {
      EXPECT_EQ(focus->objectName(), QStringLiteral("desktop-frame")) << i;
      EXPECT_EQ(focus->accessibleName(), DesktopFrame::longTitle(focus, i)) << i;
    }
  }
  auto* field = shell->findChild<QLineEdit*>(QStringLiteral("feed-field"));
  field->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(field, Qt::Key_1, Qt::ControlModifier);
  EXPECT_EQ(QApplication::focusWidget(), field);
}
