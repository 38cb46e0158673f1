// The kit as a keyboard and screen reader user meets it: the keyboard goes back to the control that opened
// a route, Escape leaves a page, a long list is walked with Tab beyond the rows it has made, pressable
// widgets and tabs read as what they are, and a strip made again keeps its place and the keyboard.
#include <gtest/gtest.h>
#include <QAccessible>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/strip_column.h"
#include "tests/support/accessibility.h"
#include "tests/ui/ui_test_support.h"

using namespace veko::ui;
using veko::test::waitUntilSettled;

namespace {

// A window whose home page holds two buttons; the second opens routes.
struct Home {
  QWidget window;
  Navigator* nav;
  QPushButton* first;
  QPushButton* opener;
  Home() {
    Motion::setReduced(true);
    window.resize(640, 480);
    nav = new Navigator(&window);
    nav->resize(640, 480);
    auto* page = new QWidget();
    auto* column = new QVBoxLayout(page);
    first = new QPushButton(QStringLiteral("first"), page);
    opener = new QPushButton(QStringLiteral("opener"), page);
    column->addWidget(first);
    column->addWidget(opener);
    nav->setHome(page);
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
};

QWidget* pageWithField() {
  auto* page = new QWidget();
  auto* column = new QVBoxLayout(page);
  column->addWidget(new QLineEdit(page));
  return page;
}

}  // namespace

TEST(KeyboardFocus, GoesBackToTheControlThatOpenedARoute) {
  const std::vector<std::pair<const char*, std::function<QCoro::Task<std::optional<QVariant>>(Navigator*)>>> kinds = {
      {"page", [](Navigator* nav) { return nav->push(pageWithField()); }},
      {"dialog", [](Navigator* nav) { return nav->showDialog(new DialogCard(QStringLiteral("t"), new QLineEdit())); }},
      {"sheet", [](Navigator* nav) { return nav->showSheet(pageWithField()); }},
  };
  for (const auto& [name, open] : kinds) {
    SCOPED_TRACE(name);
    Home home;
    home.opener->setFocus(Qt::TabFocusReason);
    auto route = open(home.nav);
    ASSERT_TRUE(
        waitUntilSettled([&] { return QApplication::focusWidget() && QApplication::focusWidget() != home.opener; }));
    // Closed with Escape from inside the route (a page's Escape is its back action).
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    ASSERT_EQ(home.nav->depth(), 1);
    ASSERT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == home.opener; }))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  }
}

TEST(KeyboardFocus, AnOpenerThatWentLeavesTheKeyboardOnTheRoutesFirstControl) {
  Home home;
  home.opener->setFocus(Qt::TabFocusReason);
  auto route = home.nav->push(pageWithField());
  delete home.opener;
  home.nav->pop();
  ASSERT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == home.first; }));
}

// Tab on a sheet's last control goes round to its first, and Shift+Tab on its first to its last: the page
// under it, which may not hold the keyboard, is no stop of either way.
TEST(KeyboardFocus, TabAndShiftTabGoRoundASheet) {
  Home home;
  home.opener->setFocus(Qt::TabFocusReason);
  auto* sheet = pageWithField();
  auto* field = sheet->findChild<QLineEdit*>();
  auto* last = new QPushButton(QStringLiteral("last"), sheet);
  last->setObjectName("last");
  sheet->layout()->addWidget(last);
  auto route = home.nav->showSheet(sheet);
  ASSERT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == field; }));
  QTest::keyClick(field, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == last; }))
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_TRUE(waitUntilSettled([&] { return QApplication::focusWidget() == field; }));
}

namespace {

// A row of the lazy list: a label and, on every row but the third, one button.
QWidget* makeRow(const QString& key) {
  auto* row = new QWidget();
  row->setObjectName(key);
  auto* column = new QVBoxLayout(row);
  column->addWidget(new QLabel(key, row));
  if (key != QLatin1String("k2")) {
    auto* button = new QPushButton(key, row);
    button->setObjectName(QStringLiteral("button-") + key);
    column->addWidget(button);
  }
  return row;
}

}  // namespace

TEST(KeyboardFocus, TabWalksALazyListsRowsInOrderBeyondTheMadeOnes) {
  Motion::setReduced(true);
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  auto* list = new LazyList(&makeRow, &window);
  auto* after = new QPushButton(QStringLiteral("after"), &window);
  column->addWidget(before);
  column->addWidget(list);
  column->addWidget(after);
  list->setEstimatedRowHeight(100);
  QStringList keys;
  for (int i = 0; i < 20; ++i) keys << QStringLiteral("k%1").arg(i);
  list->setKeys(keys);
  window.resize(300, 400);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  ASSERT_FALSE(list->rowWidget(QStringLiteral("k19")));  // far below the view: not made

  before->setFocus(Qt::TabFocusReason);
  QStringList walked;
  for (int i = 0; i < 21; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    walked << focused->objectName();
    if (focused == after) break;
    // Every control that takes the keyboard is in view.
    const QRect box(focused->mapTo(list->viewport(), QPoint()), focused->size());
    EXPECT_TRUE(list->viewport()->rect().contains(box))
        << focused->objectName().toStdString() << " at " << box.y() << "+" << box.height() << " in "
        << list->viewport()->height() << ", scrolled " << list->verticalScrollBar()->value() << " of "
        << list->verticalScrollBar()->maximum();
  }
  QStringList expected;
  for (int i = 0; i < 20; ++i)
    if (i != 2) expected << QStringLiteral("button-k%1").arg(i);
  expected << after->objectName();
  EXPECT_EQ(walked, expected);

  // And back: Shift+Tab from the control after the list lands on the last row's button.
  QTest::keyClick(after, Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("button-k19"));
  // The row with the keyboard stays made when the view scrolls away from it.
  list->verticalScrollBar()->setValue(0);
  EXPECT_TRUE(list->rowWidget(QStringLiteral("k19")));
  EXPECT_EQ(QApplication::focusWidget()->objectName(), QStringLiteral("button-k19"));
}

// Tab onto a list scrolled down begins at the first row in view, where the reader is, not back at the list's
// top; the rows above are not left out: Shift+Tab walks up through every one of them, made as it comes.
TEST(KeyboardFocus, TabOntoAScrolledLazyListBeginsWhereTheReaderIs) {
  Motion::setReduced(true);
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  before->setObjectName(QStringLiteral("before"));
  auto* list = new LazyList(&makeRow, &window);
  column->addWidget(before);
  column->addWidget(list);
  list->setEstimatedRowHeight(100);
  QStringList keys;
  for (int i = 0; i < 20; ++i) keys << QStringLiteral("k%1").arg(i);
  list->setKeys(keys);
  window.resize(300, 400);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QScrollBar* bar = list->verticalScrollBar();
  bar->setValue(bar->maximum());
  ASSERT_FALSE(list->rowWidget(QStringLiteral("k0")));
  const int read = bar->value();
  before->setFocus(Qt::TabFocusReason);
  QTest::keyClick(before, Qt::Key_Tab);
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_NE(focused->objectName(), QStringLiteral("button-k0"));
  EXPECT_TRUE(list->viewport()->rect().contains(QRect(focused->mapTo(list->viewport(), QPoint()), focused->size())));
  EXPECT_GT(bar->value(), read / 2) << "the view stays where it was read";
  // Back up through the rows above, each one on the way, to the list's first row and on past the list.
  const int first = focused->objectName().mid(8).toInt();
  QStringList walked, expected;
  for (int i = first - 1; i >= 0; --i)
    if (i != 2) expected << QStringLiteral("button-k%1").arg(i);
  expected << before->objectName();
  for (int i = 0; i < 25 && QApplication::focusWidget() != before; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    walked << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(walked, expected);
}

// A paged list's footer ("load more") is the stop after its last row and before what follows the list,
// both ways; a footer with nothing to press is passed over.
TEST(KeyboardFocus, APagedListsFooterIsTheStopAfterItsLastRow) {
  Motion::setReduced(true);
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* list = new LazyList(&makeRow, &window);
  auto* after = new QPushButton(QStringLiteral("after"), &window);
  after->setObjectName(QStringLiteral("after"));
  column->addWidget(list);
  column->addWidget(after);
  auto* footer = new QWidget();
  auto* more = new QPushButton(QStringLiteral("more"), footer);
  more->setObjectName(QStringLiteral("more"));
  (new QVBoxLayout(footer))->addWidget(more);
  list->setFooter(footer);
  list->setPaging(LazyList::Paging::end);
  list->setKeys({QStringLiteral("k0"), QStringLiteral("k1")});
  window.resize(300, 400);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QWidget* last = list->rowWidget(QStringLiteral("k1"))->findChild<QPushButton*>();
  ASSERT_TRUE(last);

  last->setFocus(Qt::TabFocusReason);
  QTest::keyClick(last, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), more);
  QTest::keyClick(more, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), after);
  QTest::keyClick(after, Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), more);
  QTest::keyClick(more, Qt::Key_Backtab);
  EXPECT_EQ(QApplication::focusWidget(), last);

  more->hide();
  QTest::keyClick(last, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), after);
}

TEST(KeyboardFocus, PressableWidgetsAndTabsReadAsWhatTheyAre) {
  installAccessibilityRules();
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* card = new QWidget(&window);
  card->setMinimumSize(100, 60);
  card->setAccessibleName(QStringLiteral("a post"));
  // A screen reader may already hold the card's reading when it is made pressable (a change was announced
  // while it was built): that reading becomes a button; it is never deleted under the reader.
  QAccessibleInterface* early = QAccessible::queryAccessibleInterface(card);
  ASSERT_TRUE(early);
  const QAccessible::Id earlyId = QAccessible::uniqueId(early);
  int pressed = 0;
  makePressable(card, [&] { ++pressed; });
  auto* tab = new PageTab(QStringLiteral("World"), &window);
  tab->setCheckable(true);
  tab->setChecked(true);
  auto* button = new QPushButton(QStringLiteral("plain"), &window);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  column->addWidget(card);
  column->addWidget(tab);
  column->addWidget(button);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // The keyboard presses the card with Enter and Space; a screen reader with the press action.
  card->setFocus(Qt::TabFocusReason);
  QTest::keyClick(card, Qt::Key_Return);
  QTest::keyClick(card, Qt::Key_Space);
  EXPECT_EQ(pressed, 2);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(card);
  ASSERT_TRUE(read);
  EXPECT_EQ(read, early);
  EXPECT_EQ(QAccessible::accessibleInterface(earlyId), read);
  EXPECT_EQ(read->role(), QAccessible::Button);
  EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("a post"));
  ASSERT_TRUE(read->actionInterface());
  EXPECT_TRUE(read->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
  read->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(pressed, 3);
  // A ring shows where the keyboard is.
  auto* ring = card->findChild<QWidget*>(QStringLiteral("vekoFocusRing"));
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->isVisible());

  // A tab is a tab, selected while checked: no check box.
  QAccessibleInterface* tabRead = QAccessible::queryAccessibleInterface(tab);
  ASSERT_TRUE(tabRead);
  EXPECT_EQ(tabRead->role(), QAccessible::PageTab);
  EXPECT_TRUE(tabRead->state().selected);
  EXPECT_FALSE(tabRead->state().checkable);
  tab->setChecked(false);
  EXPECT_FALSE(tabRead->state().selected);

  // Enter presses a plain button as Space does.
  button->setFocus(Qt::TabFocusReason);
  QTest::keyClick(button, Qt::Key_Return);
  ASSERT_TRUE(waitUntilSettled([&] { return clicks == 1; }));
  EXPECT_FALSE(ring->isVisible());
}

TEST(KeyboardFocus, AMenuButtonOpensItsMenuForTheMouseTheKeyboardAndAScreenReader) {
  installAccessibilityRules();
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* button = new QToolButton(&window);
  button->setAccessibleName(QStringLiteral("Add"));
  button->setFocusPolicy(Qt::StrongFocus);
  auto* menu = new QMenu(button);
  menu->addAction(QStringLiteral("first"));
  menu->addAction(QStringLiteral("second"));
  attachMenu(button, menu);
  column->addWidget(button);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  auto close = [&] {
    menu->hide();
    return waitUntilSettled([&] { return !menu->isVisible(); });
  };

  // Each pressing action the reading offers opens the menu: a screen reader presses whichever it finds.
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(button);
  ASSERT_TRUE(read && read->actionInterface());
  QStringList actions = read->actionInterface()->actionNames();
  actions.removeAll(QAccessibleActionInterface::setFocusAction());
  ASSERT_FALSE(actions.isEmpty());
  for (const QString& action : std::as_const(actions)) {
    read->actionInterface()->doAction(action);
    ASSERT_TRUE(waitUntilSettled([&] { return menu->isVisible(); })) << action.toStdString();
    ASSERT_TRUE(close());
  }
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    button->setFocus(Qt::TabFocusReason);
    QTest::keyClick(button, key);
    EXPECT_TRUE(waitUntilSettled([&] { return menu->isVisible(); })) << key;
    // Opened by the keyboard, it starts on its first item, which a screen reader reads.
    EXPECT_TRUE(waitUntilSettled([&] { return menu->activeAction() == menu->actions().first(); })) << key;
    ASSERT_TRUE(close());
  }
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(waitUntilSettled([&] { return menu->isVisible(); }));
  QTest::qWait(20);
  EXPECT_EQ(menu->activeAction(), nullptr);
  ASSERT_TRUE(close());
}

TEST(StripColumn, APieceMadeAgainIsMeasuredAtOnceAndKeepsTheKeyboard) {
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  StripColumn strips(column, 1);
  auto make = [](int height) {
    return [height] {
      auto* piece = new QWidget();
      piece->setFixedHeight(height);
      auto* column = new QVBoxLayout(piece);
      auto* button = new QPushButton(QStringLiteral("act"), piece);
      button->setObjectName(QStringLiteral("act"));
      column->addWidget(button);
      return piece;
    };
  };
  strips.show(0, 1, make(40));
  host.show();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  host.findChild<QPushButton*>(QStringLiteral("act"))->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(strips.show(0, 2, make(90)));
  // Measured before the event loop turns, as a list placing its rows does.
  EXPECT_EQ(column->sizeHint().height(), 90);
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_EQ(focused->objectName(), QStringLiteral("act"));
  EXPECT_TRUE(strips.at(0)->isAncestorOf(focused));
  // Equal facts make nothing again.
  EXPECT_FALSE(strips.show(0, 2, make(10)));
}

TEST(KeyedColumn, KeepsPiecesByKeyInTheOrderNamedAndAPieceMadeAgainTakesTheKeyboardBack) {
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  KeyedColumn rows(column);
  column->addStretch(1);
  int made = 0;
  auto make = [&made](int height) {
    return [&made, height] {
      ++made;
      auto* piece = new QWidget();
      piece->setFixedHeight(height);
      auto* inner = new QVBoxLayout(piece);
      auto* button = new QPushButton(QStringLiteral("act"), piece);
      button->setObjectName(QStringLiteral("act"));
      inner->addWidget(button);
      return piece;
    };
  };
  // What the layout holds, in order: a key per piece, "gap" for a spacing, "end" for the stretch.
  auto order = [&] {
    QStringList out;
    for (int i = 0; i < column->count(); ++i) {
      QWidget* widget = column->itemAt(i)->widget();
      QString name = QStringLiteral("gap");
      for (const char* key : {"a", "b", "c", "d"})
        if (widget && widget == rows.at(QString::fromLatin1(key))) name = QString::fromLatin1(key);
      if (i == column->count() - 1 && !widget) name = QStringLiteral("end");
      out << name;
    }
    return out;
  };
  rows.add(QStringLiteral("a"), 1, make(40));
  rows.space(5);
  rows.add(QStringLiteral("b"), 1, make(40));
  rows.add(QStringLiteral("c"), 1, make(40));
  rows.add(QStringLiteral("none"), 1, nullptr);
  rows.end();
  EXPECT_EQ(order(), (QStringList{"a", "gap", "b", "c", "end"}));
  EXPECT_EQ(made, 3);
  host.show();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  QPointer<QWidget> a = rows.at("a"), b = rows.at("b"), c = rows.at("c");
  QPointer<QWidget> act = b->findChild<QPushButton*>("act");
  act->setFocus(Qt::TabFocusReason);

  // Reordered, one made again for new facts, one new, the gap gone: the others are the same widgets.
  rows.add(QStringLiteral("c"), 1, make(40));
  rows.add(QStringLiteral("b"), 1, make(40));
  rows.add(QStringLiteral("a"), 2, make(40));
  rows.add(QStringLiteral("d"), 1, make(60));
  rows.end();
  EXPECT_EQ(made, 5);
  EXPECT_EQ(order(), (QStringList{"c", "b", "a", "d", "end"}));
  EXPECT_EQ(rows.at("b"), b.data());
  EXPECT_EQ(rows.at("c"), c.data());
  EXPECT_NE(rows.at("a"), a.data());
  EXPECT_TRUE(act && act->hasFocus());
  // Measured before the event loop turns, with the new piece.
  EXPECT_EQ(column->sizeHint().height(), 180);

  // The piece that has the keyboard is made again: its control of the same name gets it back. The
  // pieces no longer named go at once from the screen and then for good.
  act = rows.at("a")->findChild<QPushButton*>("act");
  act->setFocus(Qt::TabFocusReason);
  rows.add(QStringLiteral("b"), 1, make(40));
  rows.add(QStringLiteral("a"), 3, make(40));
  rows.end();
  EXPECT_EQ(order(), (QStringList{"b", "a", "end"}));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->isHidden());
  QWidget* focused = QApplication::focusWidget();
  ASSERT_TRUE(focused);
  EXPECT_TRUE(rows.at("a")->isAncestorOf(focused));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(c);
  EXPECT_FALSE(act);

  // After forget() every piece is made again; a key named twice counts as two.
  made = 0;
  rows.forget();
  rows.add(QStringLiteral("b"), 1, make(40));
  rows.add(QStringLiteral("b"), 1, make(40));
  rows.end();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(column->count(), 3);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(b);
}

TEST(HeldFocus, TheControlDisabledWhileItHadTheKeyboardGetsItBackUnlessTheUserMovedOn) {
  QWidget page;
  auto* column = new QVBoxLayout(&page);
  auto* first = new QPushButton(QStringLiteral("first"), &page);
  auto* second = new QPushButton(QStringLiteral("second"), &page);
  column->addWidget(first);
  column->addWidget(second);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  HeldFocus held(&page);
  first->setFocus(Qt::TabFocusReason);
  QStringList heard;
  QObject ear;  // goes before what it hears into
  QObject::connect(qApp, &QApplication::focusChanged, &ear, [&](QWidget*, QWidget* now) {
    auto* button = qobject_cast<QPushButton*>(now);
    heard << (button ? button->text() : now ? QStringLiteral("other") : QStringLiteral("nothing"));
  });
  held.setEnabled(first, false);
  held.setEnabled(second, false);
  // No control holds it meanwhile: Qt would have handed it on to the next control, and the page itself is
  // nothing a screen reader could name.
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  held.setEnabled(second, true);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  held.setEnabled(first, true);
  EXPECT_EQ(QApplication::focusWidget(), first);
  EXPECT_EQ(heard, (QStringList{"nothing", "first"}));

  held.setEnabled(first, false);
  second->setFocus(Qt::TabFocusReason);
  held.setEnabled(first, true);
  EXPECT_EQ(QApplication::focusWidget(), second);

  // The page remade meanwhile (a new theme while it saved it): the control made in the held one's place,
  // known by its name, takes it once it is on.
  first->setObjectName(QStringLiteral("choice"));
  first->setFocus(Qt::TabFocusReason);
  held.setEnabled(first, false);
  delete first;
  auto* again = new QPushButton(QStringLiteral("again"), &page);
  again->setObjectName(QStringLiteral("choice"));
  again->setEnabled(false);
  column->insertWidget(0, again);
  again->show();
  held.setEnabled(second, true);
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  held.setEnabled(again, true);
  EXPECT_EQ(QApplication::focusWidget(), again);
}

// A page that remakes its controls (a new theme or language) under the handover: the control made in place of
// the one with the keyboard takes it, straight; nothing of the old content, nor what follows it, is passed.
TEST(KeyboardHandover, AControlRemadeUnderItTakesTheKeyboardStraight) {
  QWidget window;
  auto* outer = new QVBoxLayout(&window);
  auto* before = new QPushButton(QStringLiteral("before"), &window);
  outer->addWidget(before);
  auto* page = new QWidget(&window);
  outer->addWidget(page);
  auto* after = new QPushButton(QStringLiteral("after"), &window);
  outer->addWidget(after);
  QWidget* content = nullptr;
  auto build = [&] {
    if (content) {
      content->hide();
      content->deleteLater();
    }
    content = new QWidget(page);
    auto* column = new QVBoxLayout(content);
    for (const char* name : {"light", "dark"}) {
      auto* choice = new QPushButton(QString::fromLatin1(name), content);
      choice->setObjectName(QString::fromLatin1(name));
      column->addWidget(choice);
    }
    delete page->layout();
    (new QVBoxLayout(page))->addWidget(content);
    content->show();
  };
  build();
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  content->findChild<QWidget*>(QStringLiteral("dark"))->setFocus(Qt::TabFocusReason);
  QList<QPointer<QWidget>> passed;
  QObject ear;  // goes before what it hears into
  QObject::connect(qApp, &QApplication::focusChanged, &ear, [&](QWidget*, QWidget* now) { passed << now; });
  {
    KeyboardHandover handover(page);
    EXPECT_TRUE(handover.released());
    build();
  }
  QWidget* dark = content->findChild<QWidget*>(QStringLiteral("dark"));
  EXPECT_EQ(QApplication::focusWidget(), dark);
  ASSERT_EQ(passed.size(), 2);
  EXPECT_EQ(passed.first(), nullptr);
  EXPECT_EQ(passed.last(), dark);
}

// One step aside: the controls made again into the layout of a page that shows, as most pages remake their rows
// (they show a moment later, as a layout shows what joins it), not shown by hand: the one of the same name takes
// the keyboard all the same, straight, never the next stop of the window.
TEST(KeyboardHandover, AControlRemadeIntoAShownLayoutTakesTheKeyboardStraight) {
  QWidget window;
  auto* outer = new QVBoxLayout(&window);
  outer->addWidget(new QPushButton(QStringLiteral("before"), &window));
  auto* page = new QWidget(&window);
  auto* column = new QVBoxLayout(page);
  outer->addWidget(page);
  outer->addWidget(new QPushButton(QStringLiteral("after"), &window));
  QList<QWidget*> shown;
  auto build = [&] {
    while (QLayoutItem* item = column->takeAt(0)) {
      if (QWidget* w = item->widget()) {
        w->hide();
        w->deleteLater();
      }
      delete item;
    }
    shown.clear();
    for (const char* name : {"light", "dark"}) {
      auto* row = new QWidget(page);
      auto* line = new QHBoxLayout(row);
      auto* choice = new QPushButton(QString::fromLatin1(name), row);
      choice->setObjectName(QString::fromLatin1(name));
      line->addWidget(choice);
      column->addWidget(row);
      shown << choice;
    }
  };
  build();
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  shown.last()->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), shown.last());
  QList<QPointer<QWidget>> passed;
  QObject ear;  // goes before what it hears into
  QObject::connect(qApp, &QApplication::focusChanged, &ear, [&](QWidget*, QWidget* now) { passed << now; });
  {
    KeyboardHandover handover(page);
    EXPECT_TRUE(handover.released());
    build();
  }
  QTest::qWait(20);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QWidget* dark = shown.last();
  EXPECT_EQ(QApplication::focusWidget(), dark);
  EXPECT_TRUE(dark->isVisible());
  ASSERT_EQ(passed.size(), 2);
  EXPECT_EQ(passed.first(), nullptr);
  EXPECT_EQ(passed.last(), dark);
}

// Rows kept by key: an unchanged row keeps its widget and the keyboard whatever else comes, goes or
// moves; a changed row is made again with the keyboard on its control of the same name; the children
// and the Tab order follow the rows' order.
TEST(KeyedColumn, UnchangedRowsKeepTheirWidgetsAndTheOrderFollowsTheRows) {
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  column->addStretch(1);
  KeyedColumn rows(column);
  struct Row {
    QString key;
    int facts;
  };
  // One pass naming exactly `shown`, in their order.
  auto show = [&rows](const QVector<Row>& shown) {
    for (const Row& row : shown) {
      rows.add(row.key, row.facts, [key = row.key] {
        auto* button = new QPushButton(key);
        button->setObjectName(QStringLiteral("act"));
        button->setProperty("key", key);
        return button;
      });
    }
    return rows.end();
  };
  auto row = [](const QString& key, int facts) { return Row{key, facts}; };
  show({row("a", 1), row("b", 1), row("c", 1)});
  host.show();
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  const QPointer<QWidget> b = rows.at("b");
  b->setFocus(Qt::TabFocusReason);
  auto keys = [&] {
    QStringList out;
    for (auto* button : host.findChildren<QPushButton*>()) out << button->property("key").toString();
    return out;
  };
  auto tabbed = [&] {
    QStringList out;
    rows.at(keys().first())->setFocus(Qt::TabFocusReason);
    for (qsizetype i = 0; i < keys().size(); ++i) {
      out << QApplication::focusWidget()->property("key").toString();
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    return out;
  };
  // Others changed, added, removed and moved round it.
  EXPECT_TRUE(show({row("d", 1), row("c", 2), row("b", 1)}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(rows.at("b"), b.data());
  EXPECT_EQ(QApplication::focusWidget(), b.data());
  EXPECT_EQ(rows.at("a"), nullptr);
  EXPECT_EQ(column->indexOf(rows.at("d")), 0);
  EXPECT_EQ(column->indexOf(b), 2);
  EXPECT_EQ(column->count(), 4);  // the stretch stays after the rows
  EXPECT_EQ(keys(), QStringList({"d", "c", "b"}));
  // Equal facts make nothing again.
  EXPECT_FALSE(show({row("d", 1), row("c", 2), row("b", 1)}));
  // Its own facts changed: a new widget, and the keyboard on its control of the same name.
  EXPECT_TRUE(show({row("d", 1), row("b", 2), row("c", 2)}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(b);
  ASSERT_TRUE(QApplication::focusWidget());
  EXPECT_EQ(QApplication::focusWidget(), rows.at("b"));
  EXPECT_EQ(keys(), QStringList({"d", "b", "c"}));
  EXPECT_EQ(tabbed(), QStringList({"d", "b", "c"}));
  // Named without a maker, a piece shows nothing, even with the facts it was made from.
  rows.add(QStringLiteral("d"), 1, nullptr);
  EXPECT_TRUE(show({row("b", 2), row("c", 2)}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(rows.at("d"), nullptr);
  EXPECT_EQ(keys(), QStringList({"b", "c"}));
}

TEST(KeyboardFocus, TabStopsFollowTheLayoutAfterOrderTabStops) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* top = new QPushButton(QStringLiteral("top"), &window);
  column->addWidget(top);
  auto* row = new QHBoxLayout();
  column->addLayout(row);
  // Made bottom first, as a part that arrives later is.
  auto* bottom = new QPushButton(QStringLiteral("bottom"), &window);
  auto* right = new QPushButton(QStringLiteral("right"), &window);
  auto* left = new QPushButton(QStringLiteral("left"), &window);
  row->addWidget(left);
  row->addWidget(right);
  column->addWidget(bottom);
  for (auto* b : {top, left, right, bottom}) b->setObjectName(b->text());
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  orderTabStops(&window);
  top->setFocus(Qt::TabFocusReason);
  QStringList walked{top->objectName()};
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(walked, (QStringList{"top", "left", "right", "bottom"}));
}

// A root that is a stop itself (a card the keyboard opens) comes before its parts, also a part made after
// a control that follows the root.
TEST(KeyboardFocus, OrderTabStopsPutsAStopRootBeforeItsParts) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* card = new QWidget(&window);
  card->setObjectName("card");
  card->setFocusPolicy(Qt::TabFocus);
  auto* inside = new QVBoxLayout(card);
  column->addWidget(card);
  auto* after = new QPushButton(QStringLiteral("after"), &window);
  column->addWidget(after);
  auto* late = new QPushButton(QStringLiteral("late"), card);  // joins the window's chain after `after`
  inside->addWidget(late);
  for (auto* b : {after, late}) b->setObjectName(b->text());
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  orderTabStops(card);
  card->setFocus(Qt::TabFocusReason);
  QStringList walked{card->objectName()};
  for (int i = 0; i < 2; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    walked << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(walked, (QStringList{"card", "late", "after"}));
}

// A row that goes while it has the keyboard (an entry its own button removed) hands it to the row that takes
// its place, or the one before it at the end, or on past the list when no row is left to press; never on
// through the window first. A row made anew in the same pass does not take it on the way.
TEST(KeyboardFocus, ARowThatGoesWithTheKeyboardHandsItToTheRowInItsPlace) {
  struct Case {
    const char* focused;
    QStringList after;
    const char* lands;
    bool remade;
  };
  const Case table[] = {
      {"button-k1", {"k0", "k3", "k4"}, "button-k3", false},        // the next row (k2 has no button: skipped too)
      {"button-k4", {"k0", "k1", "k2", "k3"}, "button-k3", false},  // the last row: the one before it
      {"button-k1", {"k2"}, "after", false},                        // only a row with nothing to press left
      {"button-k1", {"k0", "k3", "k4"}, "button-k3", true},         // every row remade in the same layout
  };
  Motion::setReduced(true);
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.focused) + " to " + c.after.join(u',').toStdString() + (c.remade ? " remade" : ""));
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* list = new LazyList(&makeRow, &window);
    auto* after = new QPushButton(QStringLiteral("after"), &window);
    after->setObjectName(QStringLiteral("after"));
    column->addWidget(list);
    column->addWidget(after);
    list->setEstimatedRowHeight(60);
    list->setKeys({"k0", "k1", "k2", "k3", "k4"});
    window.resize(300, 500);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QWidget* start = window.findChild<QWidget*>(QString::fromLatin1(c.focused));
    ASSERT_TRUE(start);
    start->setFocus(Qt::TabFocusReason);
    QStringList path;
    QObject watcher;
    QObject::connect(qApp, &QApplication::focusChanged, &watcher, [&](QWidget*, QWidget* now) {
      if (now) path << now->objectName();
    });
    if (c.remade)
      list->setKeysRemade(c.after);
    else
      list->setKeys(c.after);
    QCoreApplication::processEvents();
    EXPECT_EQ(path.join(u',').toStdString(), c.lands);
  }
}

namespace {

// A row the page draws itself, as the settings' theme rows are.
class DrawnRow : public QAbstractButton {
 public:
  using QAbstractButton::QAbstractButton;

 protected:
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace

// Every way a set of choices comes to be one of several reads as radio choices, one checked, each chosen by
// Space, Enter and a screen reader's press, however late the page made its buttons checkable, grouped or
// marked: a button made with its words is read (and its reading kept) before any of that.
TEST(KeyboardFocus, EverySetOfWhichOneIsChosenReadsAsRadioChoices) {
  struct Case {
    const char* name;
    std::function<void(QList<QAbstractButton*>&)> gather;
  };
  const QList<Case> cases{
      {"an exclusive group",
       [](QList<QAbstractButton*>& set) {
         auto* group = new QButtonGroup(set.first()->parentWidget());
         for (QAbstractButton* b : set) b->setCheckable(true), group->addButton(b);
       }},
      {"auto-exclusive buttons",
       [](QList<QAbstractButton*>& set) {
         for (QAbstractButton* b : set) b->setCheckable(true), b->setAutoExclusive(true);
       }},
      {"the kit's set", [](QList<QAbstractButton*>& set) { makeChoices(set); }},
      {"marked choices the page keeps",
       [](QList<QAbstractButton*>& set) {
         for (QAbstractButton* b : set) {
           makeChoice(b);
           QObject::connect(b, &QAbstractButton::clicked, b, [b, set] {
             for (QAbstractButton* other : set) other->setChecked(other == b);
           });
         }
       }},
  };
  for (const Case& c : cases)
    for (const bool drawn : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (drawn ? ", drawn rows" : ", push buttons"));
      QWidget window;
      auto* column = new QVBoxLayout(&window);
      QList<QAbstractButton*> set;
      for (const QString& words : {QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")}) {
        QAbstractButton* b =
            drawn ? static_cast<QAbstractButton*>(new DrawnRow(&window)) : new QPushButton(words, &window);
        b->setText(words);
        b->setFocusPolicy(Qt::StrongFocus);
        b->setMinimumSize(80, 30);
        column->addWidget(b);
        set << b;
      }
      c.gather(set);
      set.first()->setChecked(true);
      window.show();
      window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
      const QStringList faults = veko::test::oneOfSeveralFaults([&] { return set; });
      EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
    }

  // A checkable button of no such set is the check box it is, toggled; a plain one a button.
  QWidget window;
  auto* toggle = new QPushButton(QStringLiteral("mute"), &window);
  toggle->setCheckable(true);
  auto* plain = new QPushButton(QStringLiteral("send"), &window);
  QAccessibleInterface* toggleRead = QAccessible::queryAccessibleInterface(toggle);
  ASSERT_TRUE(toggleRead && toggleRead->actionInterface());
  EXPECT_EQ(toggleRead->role(), QAccessible::CheckBox);
  EXPECT_TRUE(toggleRead->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
  toggleRead->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_TRUE(toggle->isChecked());
  QAccessibleInterface* plainRead = QAccessible::queryAccessibleInterface(plain);
  ASSERT_TRUE(plainRead);
  EXPECT_EQ(plainRead->role(), QAccessible::Button);
  EXPECT_EQ(plainRead->text(QAccessible::Name), QStringLiteral("send"));
}

namespace {

// A row of the lazy list holding a line of chips, as a chooser lists its choices.
QWidget* makeChipRow(const QString& key) {
  auto* row = new QWidget();
  row->setObjectName(key);
  auto* line = new QHBoxLayout(row);
  for (int c = 0; c < 3; ++c) {
    auto* chip = new QPushButton(key + QStringLiteral("-%1").arg(c), row);
    chip->setObjectName(chip->text());
    line->addWidget(chip);
  }
  return row;
}

}  // namespace

// The rows' stops stand between the controls before and after the list in the window's focus chain whenever
// the rows were made: while the list was hidden or waited to be shown, before it had a parent, before the
// control after it was made, in a shown window, in a page put in the window after it was filled, or before
// the page put its stops in the order they are drawn (which moves the list, and its rows with it). Tab from
// before the list walks every chip in order and Shift+Tab from after it walks them back.
TEST(KeyboardFocus, ALazyListsRowsAreTabStopsInOrderWheneverTheyWereMade) {
  Motion::setReduced(true);
  enum class Made {
    whileHidden,
    beforeItHadAParent,
    beforeTheControlAfterIt,
    waitingForShow,
    inAShownWindow,
    inAPage,
    beforeThePageOrderedItsStops,
    beforeItJoinedAPageThatOrdersItsStops
  };
  for (const Made made : {Made::whileHidden, Made::beforeItHadAParent, Made::beforeTheControlAfterIt,
                          Made::waitingForShow, Made::inAShownWindow, Made::inAPage, Made::beforeThePageOrderedItsStops,
                          Made::beforeItJoinedAPageThatOrdersItsStops}) {
    SCOPED_TRACE(static_cast<int>(made));
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("before"), &window);
    before->setObjectName(QStringLiteral("before"));
    column->addWidget(before);
    const QStringList keys{QStringLiteral("r0"), QStringLiteral("r1"), QStringLiteral("r2")};
    LazyList* list = nullptr;
    QPushButton* after = nullptr;
    const auto addAfter = [&](QWidget* parent, QBoxLayout* layout) {
      after = new QPushButton(QStringLiteral("after"), parent);
      after->setObjectName(QStringLiteral("after"));
      layout->addWidget(after);
    };
    const auto showWindow = [&] {
      window.resize(400, 400);
      window.show();
      window.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    };
    switch (made) {
      case Made::whileHidden:
      case Made::waitingForShow:
        list = new LazyList(&makeChipRow, &window);
        list->setRowsWaitForShow(made == Made::waitingForShow);
        column->addWidget(list);
        addAfter(&window, column);
        list->setKeys(keys);
        showWindow();
        break;
      case Made::beforeItHadAParent:
        list = new LazyList(&makeChipRow);
        list->setKeys(keys);
        column->addWidget(list);
        addAfter(&window, column);
        showWindow();
        break;
      case Made::beforeTheControlAfterIt:
        list = new LazyList(&makeChipRow, &window);
        column->addWidget(list);
        list->setKeys(keys);
        addAfter(&window, column);
        showWindow();
        break;
      case Made::inAShownWindow:
        showWindow();
        list = new LazyList(&makeChipRow, &window);
        column->addWidget(list);
        list->setKeys(keys);
        addAfter(&window, column);
        break;
      case Made::inAPage: {
        showWindow();
        auto* page = new QWidget();
        auto* inner = new QVBoxLayout(page);
        list = new LazyList(&makeChipRow, page);
        inner->addWidget(list);
        list->setKeys(keys);
        addAfter(page, inner);
        column->addWidget(page);
        break;
      }
      case Made::beforeThePageOrderedItsStops:
        list = new LazyList(&makeChipRow, &window);
        column->addWidget(list);
        addAfter(&window, column);
        list->setKeys(keys);
        showWindow();
        orderTabStops(&window);
        break;
      case Made::beforeItJoinedAPageThatOrdersItsStops:
        // A page that puts a list it made later in its place in the Tab order, as a chooser filled by an answer.
        addAfter(&window, column);
        showWindow();
        list = new LazyList(&makeChipRow, &window);
        list->setKeys(keys);
        column->insertWidget(1, list);
        orderTabStops(&window);
        break;
    }
    ASSERT_TRUE(waitUntilSettled([&] { return list->isVisible() && list->rowWidget(QStringLiteral("r2")); }));
    QStringList chips;
    for (const QString& key : keys)
      for (int c = 0; c < 3; ++c) chips << key + QStringLiteral("-%1").arg(c);
    const auto walk = [](QWidget* from, QWidget* to, bool next, int most) {
      from->setFocus(Qt::TabFocusReason);
      QStringList walked;
      for (int i = 0; i <= most && QApplication::focusWidget() != to; ++i) {
        QTest::keyClick(QApplication::focusWidget(), next ? Qt::Key_Tab : Qt::Key_Backtab);
        walked << QApplication::focusWidget()->objectName();
      }
      return walked.join(QLatin1Char(' ')).toStdString();
    };
    EXPECT_EQ(walk(before, after, true, static_cast<int>(chips.size())),
              (chips + QStringList{QStringLiteral("after")}).join(QLatin1Char(' ')).toStdString());
    const QStringList reversed(chips.rbegin(), chips.rend());
    EXPECT_EQ(walk(after, before, false, static_cast<int>(chips.size())),
              (reversed + QStringList{QStringLiteral("before")}).join(QLatin1Char(' ')).toStdString());
  }
}

// A dialog card reads as a dialog named by its title and described by its message, wherever its content holds
// the message, and the control the keyboard lands on as it opens carries the question: a screen reader speaks
// that control, so a bare "Cancel button" before a step that cannot be undone asked nothing.
TEST(KeyboardFocus, ADialogCardIsHeardWithItsQuestionOnTheStopTheKeyboardLandsOn) {
  // As in the program: the card's scroll area is no stop of its own.
  installAccessibilityRules();
  struct Case {
    const char* what;
    std::function<DialogCard*()> make;
    QString firstStop;  // the object name the keyboard lands on
    QString description;
  };
  const QList<Case> cases{
      {"confirmation",
       [] {
         auto* card = new DialogCard(QStringLiteral("解除拉黑林小满？"),
                                     DialogCard::message(QStringLiteral("解除后可再次关注对方。")));
         card->addAction(QStringLiteral("取消"), QStringLiteral("text"), false)
             ->setObjectName(QStringLiteral("cancel"));
         card->addAction(QStringLiteral("确认"), QStringLiteral("filled"), true);
         return card;
       },
       QStringLiteral("cancel"), QStringLiteral("解除后可再次关注对方。")},
      {"form with its message among the fields",
       [] {
         auto* form = new QWidget();
         auto* column = new QVBoxLayout(form);
         column->addWidget(DialogCard::message(QStringLiteral("备注只有你能看到。")));
         auto* field = new QLineEdit(form);
         field->setObjectName(QStringLiteral("field"));
         field->setAccessibleName(QStringLiteral("备注"));
         column->addWidget(field);
         auto* card = new DialogCard(QStringLiteral("设置备注"), form);
         card->addAction(QStringLiteral("取消"), QStringLiteral("text"), false);
         return card;
       },
       QStringLiteral("field"), QStringLiteral("备注只有你能看到。")},
      {"title alone",
       [] {
         auto* card = new DialogCard(QStringLiteral("结束通话？"));
         card->addAction(QStringLiteral("继续通话"), QStringLiteral("text"), false)
             ->setObjectName(QStringLiteral("stay"));
         return card;
       },
       QStringLiteral("stay"), QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Home home;
    home.opener->setFocus(Qt::TabFocusReason);
    DialogCard* card = c.make();
    auto shown = home.nav->showDialog(card);
    Q_UNUSED(shown);
    ASSERT_TRUE(waitUntilSettled(
        [&] { return QApplication::focusWidget() && card->isAncestorOf(QApplication::focusWidget()); }));
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(card);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->role(), QAccessible::Dialog);
    EXPECT_EQ(read->text(QAccessible::Name), card->titleLabel()->text());
    EXPECT_EQ(read->text(QAccessible::Description), c.description);
    QWidget* landed = QApplication::focusWidget();
    EXPECT_EQ(landed->objectName(), c.firstStop) << landed->metaObject()->className();
    const QString heard = QAccessible::queryAccessibleInterface(landed)->text(QAccessible::Description);
    EXPECT_TRUE(heard.contains(card->titleLabel()->text())) << heard.toStdString();
    if (!c.description.isEmpty()) {
      EXPECT_TRUE(heard.contains(c.description)) << heard.toStdString();
    }
    home.nav->pop();
  }
}

// A sheet or a dialog made of another widget than the card reads as a dialog named by its heading, and the
// control the keyboard lands on as it opens carries that heading: a filter sheet heard as a bare switch, or a
// picker as its first row, never said what it was.
TEST(KeyboardFocus, ASheetOrPlainDialogIsHeardByItsHeadingOnTheStopTheKeyboardLandsOn) {
  const auto content = [](bool heading) {
    auto* box = new QWidget();
    auto* column = new QVBoxLayout(box);
    // Without a heading, the name its maker gave it; a note under the actions names nothing.
    if (heading)
      column->addWidget(new QLabel(QStringLiteral("筛选与排序"), box));
    else
      box->setAccessibleName(QStringLiteral("消息操作"));
    auto* first = new QCheckBox(QStringLiteral("只看未读"), box);
    first->setObjectName(QStringLiteral("first"));
    column->addWidget(first);
    column->addWidget(new QPushButton(QStringLiteral("关闭"), box));
    if (!heading) column->addWidget(new QLabel(QStringLiteral("经服务端同步"), box));
    return box;
  };
  const QList<std::pair<const char*, std::function<QCoro::Task<std::optional<QVariant>>(Navigator*, QWidget*)>>> ways{
      {"sheet", [](Navigator* nav, QWidget* box) { return nav->showSheet(box); }},
      {"dialog", [](Navigator* nav, QWidget* box) { return nav->showDialog(box); }}};
  for (const auto& [what, show] : ways)
    for (const bool heading : {true, false}) {
      SCOPED_TRACE(std::string(what) + (heading ? " with a heading" : " named by its maker"));
      Home home;
      home.opener->setFocus(Qt::TabFocusReason);
      QWidget* box = content(heading);
      auto shown = show(home.nav, box);
      Q_UNUSED(shown);
      ASSERT_TRUE(waitUntilSettled(
          [&] { return QApplication::focusWidget() && box->isAncestorOf(QApplication::focusWidget()); }));
      EXPECT_EQ(QApplication::focusWidget()->objectName(), "first");
      QCoreApplication::processEvents();  // the opening's events through
      EXPECT_EQ(veko::test::unheardFaults(home.nav), QStringList());
      const QString heard = QApplication::focusWidget()->accessibleDescription();
      EXPECT_TRUE(heard.contains(heading ? "筛选与排序" : "消息操作")) << heard.toStdString();
      home.nav->pop();
    }
}

// An error shown in place reads as an alert named by its words (its showing is what the platform's bridge
// carries, an alert event it drops), and while it shows it is the description of the control it is about, so
// the keyboard on that control hears it; once it goes, the control describes itself as before.
TEST(KeyboardFocus, AnErrorShownInPlaceIsHeardAndStaysOnItsControl) {
  Home home;
  auto* form = new QWidget();
  auto* column = new QVBoxLayout(form);
  auto* field = new QLineEdit(form);
  field->setAccessibleDescription(QStringLiteral("you@example.com"));
  column->addWidget(field);
  auto* error = new InlineError(form);
  error->belongsTo(field);
  column->addWidget(error);
  auto opened = home.nav->push(form);
  Q_UNUSED(opened);
  ASSERT_TRUE(waitUntilSettled([&] { return form->isVisible(); }));
  QList<QPair<QObject*, QAccessible::Event>> heard;
  static QList<QPair<QObject*, QAccessible::Event>>* sink = nullptr;
  sink = &heard;
  const AnnouncementWatcher previous = watchAnnouncements([](QObject* o, QAccessible::Event e) {
    sink->append({o, e});
  });
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->role(), QAccessible::AlertMessage);
  EXPECT_FALSE(error->isVisible());

  error->setError(QStringLiteral("请输入有效邮箱"));
  EXPECT_TRUE(error->isVisible());
  EXPECT_FALSE(read->state().invisible);
  EXPECT_EQ(read->text(QAccessible::Name), QStringLiteral("请输入有效邮箱"));
  EXPECT_TRUE(field->accessibleDescription().startsWith(QStringLiteral("请输入有效邮箱")));
  EXPECT_TRUE(field->accessibleDescription().contains(QStringLiteral("you@example.com")));
  // New words while it shows are heard again.
  error->setError(QStringLiteral("邮箱已被使用"));
  EXPECT_EQ(heard.size(), 1);
  EXPECT_TRUE(!heard.isEmpty() && heard.last().first == error && heard.last().second == QAccessible::Alert);
  EXPECT_TRUE(field->accessibleDescription().startsWith(QStringLiteral("邮箱已被使用")));

  error->setError({});
  EXPECT_FALSE(error->isVisible());
  EXPECT_EQ(field->accessibleDescription(), QStringLiteral("you@example.com"));
  watchAnnouncements(previous);
}

// A notice bound to its retry reads as an alert named by its words, whatever kind of widget it is, so its
// showing is heard; an announcement of a label made before it was marked is read as the alert too.
TEST(KeyboardFocus, AnInlineNoticeReadsAsAnAlertByItsWords) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* box = new QWidget(&window);
  auto* retry = new QPushButton(QStringLiteral("重试"), box);
  column->addWidget(box);
  auto* label = new QLabel(QStringLiteral("加载失败"), &window);
  column->addWidget(label);
  window.show();
  ASSERT_TRUE(QAccessible::queryAccessibleInterface(label));  // read as a static text first
  bindRetryToNotice(box, QStringLiteral("加载失败，请重试"), retry);
  bindRetryToNotice(label, label->text(), nullptr);
  for (QWidget* notice : {box, static_cast<QWidget*>(label)}) {
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(notice);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->role(), QAccessible::AlertMessage) << notice->metaObject()->className();
    EXPECT_TRUE(read->text(QAccessible::Name).startsWith(QStringLiteral("加载失败")));
  }
  EXPECT_EQ(retry->accessibleDescription(), QStringLiteral("加载失败，请重试"));
}

// A button that acts on one item of a list reads with the item: two rows' "Unblock" never read alike.
TEST(KeyboardFocus, AButtonThatActsOnAnItemReadsWithIt) {
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  QStringList names;
  for (const QString& person : {QStringLiteral("林小满"), QStringLiteral("周一")}) {
    auto* button = new QPushButton(QStringLiteral("解除拉黑"), &window);
    actsOn(button, person);
    column->addWidget(button);
    names << QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name);
  }
  EXPECT_EQ(names, (QStringList{QStringLiteral("解除拉黑 林小满"), QStringLiteral("解除拉黑 周一")}));
}
