// The real program as a keyboard and screen reader user meets it: the root over a real session, from the
// sign-in home into the demo account's shell and one of its conversations, walked with Tab and read
// through Qt's accessibility interface.
#include <gtest/gtest.h>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <functional>
#include <vector>

#include "app/ui/chat_composer.h"
#include "app/ui/chats/chat_tile.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "tests/support/accessibility.h"
#include "tests/support/demo_root.h"

namespace veko::test {
namespace {

class AccessibleRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Motion::setReduced(true);
    demo = std::make_unique<DemoRoot>(/*desktop=*/true);
    demo->root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(demo->root));
    ASSERT_TRUE(waitUntil([&] { return demo->root->findChild<QPushButton*>("EnterDemo") != nullptr; }));
  }
  void TearDown() override {
    demo.reset();
    ui::Motion::setReduced(false);
  }

  // Gives the keyboard to the window when nothing holds it yet, then walks the Tab order.
  QList<AccessibleStop> walk() {
    QTest::qWait(50);
    if (!QApplication::focusWidget()) QTest::keyClick(demo->root, Qt::Key_Tab);
    QString trapped;
    const QList<AccessibleStop> stops = tabOrder(&trapped);
    EXPECT_TRUE(trapped.isEmpty()) << "Tab stays on " << trapped.toStdString();
    return stops;
  }
  static bool has(const QList<AccessibleStop>& stops, const QString& objectName) {
    return std::any_of(stops.begin(), stops.end(),
                       [&](const AccessibleStop& s) { return s.widget->objectName() == objectName; });
  }
  static std::string join(const QStringList& list) { return list.join(u'\n').toStdString(); }
  static QStringList described(const QList<AccessibleStop>& stops) {
    QStringList out;
    for (const AccessibleStop& stop : stops) out << describe(stop);
    return out;
  }
  void grab(const QString& name) {
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    if (dir.isEmpty()) return;
    QTest::qWait(30);
    QDir().mkpath(dir);
    demo->root->grab().save(dir + "/" + name + ".png");
  }

  std::unique_ptr<DemoRoot> demo;
};

TEST_F(AccessibleRoot, TheSignInHomeHasOnlyShownNamedStops) {
  const QList<AccessibleStop> stops = walk();
  ASSERT_FALSE(stops.isEmpty());
  EXPECT_TRUE(has(stops, QStringLiteral("EnterDemo")));
  EXPECT_TRUE(unannouncedStops(stops).isEmpty()) << join(unannouncedStops(stops));
  EXPECT_TRUE(hiddenTopLevels().isEmpty()) << join(hiddenTopLevels());
}

// Entering the demo by the keyboard hands the keyboard to a named control of the page the shell opens on, not
// to a holder read as a container (the frame the shortcuts answer on).
TEST_F(AccessibleRoot, EnteringTheDemoHandsTheKeyboardToANamedControl) {
  auto* enter = demo->root->findChild<QPushButton*>("EnterDemo");
  enter->setFocus(Qt::TabFocusReason);
  QTest::keyClick(enter, Qt::Key_Space);
  ASSERT_TRUE(waitUntil([&] { return demo->root->findChild<VekoShell*>() != nullptr; }));
  QTest::qWait(100);
  QWidget* landed = QApplication::focusWidget();
  ASSERT_NE(landed, nullptr);
  const AccessibleStop stop = accessibleStop(landed);
  EXPECT_FALSE(stop.name.trimmed().isEmpty()) << describe(stop).toStdString();
  EXPECT_NE(landed->objectName(), QStringLiteral("vekoRoute")) << describe(stop).toStdString();
  // A holder read as a plain container (the frame around the pages) says nothing of what the keyboard can do.
  EXPECT_NE(stop.role, QAccessible::Client) << describe(stop).toStdString();
  EXPECT_TRUE(demo->root->findChild<VekoShell*>()->isAncestorOf(landed)) << describe(stop).toStdString();
}

TEST_F(AccessibleRoot, TheRailsDestinationsAreNamedButtonsThatTheKeyboardSelects) {
  // Announcements pass the root's rules first, then reach this recorder (where a screen reader would be).
  HiddenWindowAnnouncements hidden;
  ui::installAccessibilityRules();
  const int heldBefore = ui::heldBackPopupAnnouncements();
  ASSERT_TRUE(demo->enter());
  auto* shell = demo->root->findChild<VekoShell*>();
  const QList<AccessibleStop> stops = walk();
  EXPECT_TRUE(unannouncedStops(stops).isEmpty()) << join(unannouncedStops(stops));
  for (int i = 0; i < 5; ++i) {
    const QString name = QStringLiteral("rail-destination-%1").arg(i);
    const auto found = std::find_if(stops.begin(), stops.end(),
                                    [&](const AccessibleStop& s) { return s.widget->objectName() == name; });
    ASSERT_NE(found, stops.end()) << "Tab never reaches " << name.toStdString() << " from\n" << join(described(stops));
    EXPECT_TRUE(found->role == QAccessible::Button || found->role == QAccessible::PageTab) << name.toStdString();
  }
  // Each is named by what it shows, on a narrow rail (the short word under its icon) as on a wide one.
  for (const QSize size : {QSize(900, 640), QSize(1600, 900)}) {
    demo->root->resize(size);
    QTest::qWait(100);
    int shown = 0;
    for (QWidget* item : demo->root->findChildren<QWidget*>()) {
      if (!item->isVisible() || !item->objectName().startsWith(QLatin1String("rail-destination-"))) continue;
      ++shown;
      const QLabel* word = item->findChild<QLabel*>(QStringLiteral("rail-label"));
      const QLabel* title = item->findChild<QLabel*>(QStringLiteral("rail-title"));
      const QString read = accessibleStop(item).name;
      EXPECT_TRUE(read == (word ? word->text() : title ? title->text() : read)) << read.toStdString();
    }
    EXPECT_EQ(shown, 5) << size.width();
  }
  // No window that is not shown is offered to a screen reader (the Agent tab's closed list boxes).
  EXPECT_TRUE(hiddenTopLevels().isEmpty()) << join(hiddenTopLevels());
  shell->selectDestination(3);
  QTest::qWait(50);
  // A closed list box whose items change (the providers arrive, the language changes) speaks from its
  // hidden popup; the root's rules keep that from screen readers.
  QComboBox* format = nullptr;
  for (auto* box : demo->root->findChildren<QComboBox*>(QStringLiteral("agent-setup-format")))
    if (box->isVisible()) format = box;
  ASSERT_TRUE(format);
  ASSERT_TRUE(format->view());  // the popup as the style builds it with the box
  const QString first = format->itemText(0);
  format->setItemText(0, first + QStringLiteral(" "));
  format->setItemText(0, first);
  // Qt announces only while a screen reader bridge is active, which the offscreen platform never is: the
  // announcement the closed box's list makes on such a change goes to the installed handlers directly.
  const QAccessible::UpdateHandler handler = QAccessible::installUpdateHandler(nullptr);
  QAccessible::installUpdateHandler(handler);
  ASSERT_TRUE(handler);
  QAccessibleTableModelChangeEvent fromPopup(format->view(), QAccessibleTableModelChangeEvent::DataChanged);
  handler(&fromPopup);
  shell->selectDestination(0);
  QTest::qWait(50);
  EXPECT_TRUE(hidden.found().isEmpty()) << join(hidden.found());
  EXPECT_GT(ui::heldBackPopupAnnouncements(), heldBefore);

  // Space on a destination shows its page; the keyboard stays on the destination, which reads as checked.
  for (int index : {3, 0}) {
    auto visibleItem = [&] {
      for (auto* w : shell->findChildren<QWidget*>(QStringLiteral("rail-destination-%1").arg(index)))
        if (w->isVisible()) return w;
      return static_cast<QWidget*>(nullptr);
    };
    QWidget* item = visibleItem();
    ASSERT_TRUE(item);
    item->setFocus(Qt::TabFocusReason);
    QTest::keyClick(item, index == 3 ? Qt::Key_Space : Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return shell->index() == index; })) << index;
    QTest::qWait(20);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    EXPECT_EQ(focus->objectName(), QStringLiteral("rail-destination-%1").arg(index))
        << describe(accessibleStop(focus)).toStdString();
    grab(QStringLiteral("shell-rail-focus-%1").arg(index));
    EXPECT_TRUE(accessibleStop(focus).widget && QAccessible::queryAccessibleInterface(focus)->state().checked);
  }
}

TEST_F(AccessibleRoot, AConversationHasNamedStopsAndEscapeClosesItsPanelsDialogsAndSheets) {
  ASSERT_TRUE(demo->enter());
  auto* shell = demo->root->findChild<VekoShell*>();
  shell->selectDestination(2);
  ChatTile* tile = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* t : shell->findChildren<ChatTile*>())
      if (t->isVisible()) tile = t;
    return tile != nullptr;
  }));
  QTest::mouseClick(tile, Qt::LeftButton, Qt::NoModifier, tile->rect().center());
  ChatComposer* composer = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (auto* c : shell->findChildren<ChatComposer*>())
      if (c->isVisible()) composer = c;
    return composer != nullptr;
  }));
  composer->field()->setFocus(Qt::TabFocusReason);
  const QList<AccessibleStop> stops = walk();
  EXPECT_TRUE(has(stops, QStringLiteral("chat-input")));
  EXPECT_TRUE(unannouncedStops(stops).isEmpty()) << join(unannouncedStops(stops));

  // The emoji panel, opened with the mouse while typing: Escape closes it and gives the text back the keyboard.
  composer->field()->setFocus(Qt::TabFocusReason);
  QTest::mouseClick(composer->emojiButton(), Qt::LeftButton);
  ASSERT_EQ(composer->panel(), ChatComposer::Panel::emoji);
  ASSERT_TRUE(QApplication::focusWidget());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(composer->panel(), ChatComposer::Panel::none);
  EXPECT_TRUE(composer->field()->hasFocus())
      << "the keyboard is on "
      << (QApplication::focusWidget() ? describe(accessibleStop(QApplication::focusWidget())).toStdString()
                                      : "nothing");

  // A dialog with a text field and a sheet with buttons over the conversation: Escape closes each.
  ui::Navigator* nav = ui::Navigator::of(composer);
  ASSERT_TRUE(nav);
  const int depth = nav->depth();
  struct Case {
    const char* what;
    std::function<QWidget*()> content;
    bool sheet;
  };
  const Case cases[] = {
      {"dialog with a field",
       [] {
         auto* card = new ui::DialogCard(QStringLiteral("名称"), new QLineEdit());
         card->addAction(QStringLiteral("取消"), QStringLiteral("text"), std::nullopt);
         return card;
       },
       false},
      {"dialog with buttons",
       [] {
         auto* card = new ui::DialogCard(QStringLiteral("删除"), ui::DialogCard::message(QStringLiteral("确定？")));
         card->addAction(QStringLiteral("取消"), QStringLiteral("text"), std::nullopt);
         card->addAction(QStringLiteral("删除"), QStringLiteral("filled"), QVariant(true));
         return card;
       },
       false},
      {"sheet", [] { return new QPushButton(QStringLiteral("转发")); }, true},
  };
  std::vector<QCoro::Task<std::optional<QVariant>>> shown;
  for (const Case& c : cases) {
    shown.push_back(c.sheet ? nav->showSheet(c.content()) : nav->showDialog(c.content()));
    ASSERT_EQ(nav->depth(), depth + 1) << c.what;
    QTest::qWait(20);
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus) << c.what;
    QTest::keyClick(focus, Qt::Key_Escape);
    EXPECT_TRUE(waitUntil([&] { return nav->depth() == depth; }, 2000)) << c.what;
  }
  QTest::qWait(20);  // the shown routes' waiters resume
}

}  // namespace
}  // namespace veko::test
