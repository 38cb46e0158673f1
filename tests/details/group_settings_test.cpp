// The group's own settings: the sheet's request, the avatar change and the feed manager picker.
#include "tests/details/details_support.h"
#include "tests/support/widgets_made.h"

#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QScrollBar>
#include <QToolButton>
#include <functional>

#include "app/ui/chats/group_details.h"
#include "app/ui/chats/group_settings.h"
#include "app/ui/kit/lazy_list.h"
#include "tests/support/accessibility.h"

namespace veko::test {
namespace {

class GroupSettingsTest : public DetailsTest {
 protected:
  GroupSettingsTest() { signIn("me"); }
  static QVariantMap owned() {
    QVariantMap chat = group();
    chat.insert("ownerId", "me");
    chat.insert("role", "owner");
    chat.insert("canManage", true);
    chat.insert("publisher",
                QVariantMap{{"id", "pub1"}, {"accountNumber", "8001"}, {"canPost", true}, {"managerId", "peer"}});
    return chat;
  }
  GroupScreen* openLoaded(const QVariantMap& chat, DetailsLinks links = {}) {
    server.route("GET", "/chats/g1", TestResponse::json({{"chat", QJsonObject::fromVariantMap(chat)}}));
    page = push(new GroupScreen(session.get(), chat, std::move(links)));
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
    return page;
  }
  static QJsonObject membersPage(int from, int count, bool more, const QString& next) {
    QJsonArray items;
    for (int i = from; i < from + count; ++i)
      items.append(QJsonObject{{"id", QString("u%1").arg(i)},
                               {"name", QString("成员%1").arg(i)},
                               {"accountNumber", QString::number(1000 + i)}});
    QJsonObject page{{"items", items}, {"hasMore", more}};
    if (!next.isEmpty()) page.insert("nextAfter", next);
    return page;
  }
  // The picker's "more" after its last member, with the list scrolled to its end as a reader would; null
  // when there is none.
  QPushButton* pickerMore() {
    auto* picker = find<PublisherPickerDialog>("publisher-picker");
    if (!picker) return nullptr;
    QScrollBar* bar = picker->list()->verticalScrollBar();
    bar->setValue(bar->maximum());
    return find<QPushButton>("publisher-more");
  }
  GroupScreen* page = nullptr;
};

TEST_F(GroupSettingsTest, SheetStartsFromTheRecordAndSendsBothPermissions) {
  QVariantMap chat = owned();
  chat.remove("type");
  chat.remove("permissions");
  openLoaded(chat);
  QList<QJsonObject> sent;
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  find<QToolButton>("group-settings-button")->click();
  settle();
  auto* sheet = find<GroupSettingsSheet>("group-settings-sheet");
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(find<QPushButton>("group-type-basic")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("group-invite-switch")->isChecked());
  EXPECT_FALSE(find<QCheckBox>("group-post-switch")->isChecked());
  picture("group_settings_sheet");
  sheet->nameField()->setText("   ");
  find<QPushButton>("group-type-campus")->click();
  find<QCheckBox>("group-post-switch")->click();
  QTest::keyClicks(sheet->nameField(), QString(60, QChar('x')));
  EXPECT_EQ(sheet->nameField()->text().size(), 50);
  sheet->nameField()->setText("   ");
  find<QPushButton>("group-settings-save")->click();
  ASSERT_TRUE(waitUntil([&] { return toastText() == "群设置已更新"; }));
  bool found = false;
  for (const auto& made : cryptos)
    for (const auto& c : made->calls)
      if (c.op == "settings") {
        found = true;
        EXPECT_EQ(c.chatId, "g1");
        EXPECT_EQ(c.data, (QJsonObject{{"name", ""},
                                       {"type", "campus"},
                                       {"permissions", QJsonObject{{"invite", false}, {"post", true}}}}));
      }
  EXPECT_TRUE(found);
}

// The group's type is one of several: a screen reader hears each chip as a radio choice, the chosen one
// checked, not as check boxes any number of which could be on; Space, Enter and a press choose one.
TEST_F(GroupSettingsTest, TheTypeChipsReadAsRadioChoicesWithOneChecked) {
  openLoaded(owned());
  server.route("GET", "/chats", TestResponse::json({{"chats", QJsonArray{}}}));
  find<QToolButton>("group-settings-button")->click();
  settle();
  const QStringList faults = oneOfSeveralFaults([&] {
    QList<QAbstractButton*> chips;
    for (QPushButton* chip : page->window()->findChildren<QPushButton*>())
      if (chip->objectName().startsWith(QLatin1String("group-type-"))) chips << chip;
    return chips;
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

TEST_F(GroupSettingsTest, DismissingTheSheetChangesNothing) {
  openLoaded(owned());
  find<QToolButton>("group-settings-button")->click();
  settle();
  find<QCheckBox>("group-invite-switch")->click();
  nav->pop();
  settle(6);
  for (const auto& made : cryptos)
    for (const auto& c : made->calls) EXPECT_NE(c.op, "settings");
}

TEST_F(GroupSettingsTest, AvatarCancelSendsNothingAndAChoiceIsSent) {
  std::optional<QString> picked;
  int asked = 0;
  DetailsLinks links;
  links.pickPhoto = [&](Session*) -> QCoro::Task<std::optional<QString>> {
    ++asked;
    co_return picked;
  };
  openLoaded(owned(), links);
  server.route("PATCH", "/chats/g1/avatar", TestResponse::json({{"ok", true}}));
  tapRow("group-avatar");
  ASSERT_TRUE(waitUntil([&] { return asked == 1; }));
  settle(6);
  EXPECT_EQ(server.count("PATCH", "/chats/g1/avatar"), 0);
  picked = "img-9";
  const int loads = server.count("GET", "/chats/g1");
  tapRow("group-avatar");
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/avatar"));
  EXPECT_EQ(server.last("PATCH", "/chats/g1/avatar")->json(), (QJsonObject{{"avatarImageId", "img-9"}}));
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/g1", loads + 1));
  // Members who cannot manage get no avatar action.
  window.reset();
  QVariantMap member = group();
  member.insert("canManage", false);
  openLoaded(member, links);
  tapRow("group-avatar");
  settle();
  EXPECT_EQ(asked, 2);
}

TEST_F(GroupSettingsTest, PublisherActionsFollowOwnerAndManager) {
  struct Case {
    QString name;
    QVariantMap chat;
    bool appoint, revoke;
    QString manager;
  };
  QVariantMap noPublisher = owned();
  noPublisher.remove("publisher");
  QVariantMap ownerManages = owned();
  ownerManages.insert("publisher", QVariantMap{{"id", "pub1"}, {"accountNumber", "8001"}, {"managerId", "me"}});
  QVariantMap notOwner = owned();
  notOwner.insert("ownerId", "ann");
  notOwner.insert("role", "admin");
  const QList<Case> cases{
      {"owner, manager elsewhere", owned(), true, true, "Peer"},
      {"owner manages", ownerManages, true, false, "群主"},
      {"no public account", noPublisher, false, false, ""},
      {"admin", notOwner, false, false, "Peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    openLoaded(c.chat);
    EXPECT_EQ(find("group-appoint") != nullptr, c.appoint);
    EXPECT_EQ(find("group-revoke") != nullptr, c.revoke);
    EXPECT_EQ(page->managerLabel(), c.manager);
    window.reset();
  }
  openLoaded(owned());
  server.route("PATCH", "/chats/g1/publisher", TestResponse::json({{"ok", true}}));
  tapRow("group-revoke");
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/publisher"));
  EXPECT_EQ(server.last("PATCH", "/chats/g1/publisher")->json(), (QJsonObject{{"userId", QJsonValue::Null}}));
}

TEST_F(GroupSettingsTest, PickerPagesAppendAndAFailureKeepsThem) {
  openLoaded(owned());
  server.route("GET", "/chats/g1/community/members", [this](const TestRequest& request) {
    if (request.query().contains("after=c2")) return TestResponse::json({{"error", "网络错误"}}, 500);
    if (request.query().contains("after=c1")) return TestResponse::json(membersPage(50, 50, true, "c2"));
    return TestResponse::json(membersPage(0, 50, true, "c1"));
  });
  find<QPushButton>("group-appoint")->click();
  ASSERT_TRUE(waitUntil([&] {
    auto* picker = find<PublisherPickerDialog>("publisher-picker");
    return picker && picker->items().size() == 50 && !picker->loading();
  }));
  auto* picker = find<PublisherPickerDialog>("publisher-picker");
  EXPECT_EQ(server.last("GET", "/chats/g1/community/members")->query(), "search=&after=&limit=50");
  picture("group_publisher_picker");
  pickerMore()->click();
  ASSERT_TRUE(waitUntil([&] { return picker->items().size() == 100 && !picker->loading(); }));
  EXPECT_EQ(server.last("GET", "/chats/g1/community/members")->query(), "search=&after=c1&limit=50");
  pickerMore()->click();
  ASSERT_TRUE(waitUntil([&] { return picker->failed(); }));
  EXPECT_EQ(picker->items().size(), 100);
  // Shown where it is seen, the list scrolled to its end as it is.
  ASSERT_NE(find("publisher-failed"), nullptr);
  EXPECT_FALSE(find("publisher-failed")->visibleRegion().isEmpty());
  // A new search clears the cursor and replaces the rows.
  server.route("GET", "/chats/g1/community/members", TestResponse::json(membersPage(7, 1, false, "")));
  picker->field()->setText("  成员 7 ");
  find<QPushButton>("publisher-search")->click();
  ASSERT_TRUE(waitUntil([&] { return picker->items().size() == 1 && !picker->loading(); }));
  EXPECT_EQ(server.last("GET", "/chats/g1/community/members")->query(),
            "search=" + QString::fromLatin1(QUrl::toPercentEncoding("成员 7")) + "&after=&limit=50");
  EXPECT_FALSE(picker->failed());
  EXPECT_FALSE(find("publisher-failed")->isVisibleTo(picker));
  EXPECT_EQ(pickerMore(), nullptr);
  // Choosing a member appoints them.
  server.route("PATCH", "/chats/g1/publisher", TestResponse::json({{"ok", true}}));
  find<OptionRow>("publisher-row-u7")->tap();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/publisher"));
  EXPECT_EQ(server.last("PATCH", "/chats/g1/publisher")->json(), (QJsonObject{{"userId", "u7"}}));
}

// A page is no larger than the picker asked for, whatever the server sends: a page of 300 (six pages'
// worth; any number past the page shows the same) makes the rows of fifty, as twenty make twenty, and
// what was cut comes with "more" before the server is asked after its cursor, so no member is skipped.
TEST_F(GroupSettingsTest, APickerPageIsNoLargerThanAskedAndSkipsNoMember) {
  openLoaded(owned());
  for (const int count : {20, 300}) {
    SCOPED_TRACE(count);
    server.route("GET", "/chats/g1/community/members", [count](const TestRequest& request) {
      if (request.query().contains("after=c1")) return TestResponse::json(membersPage(count, 1, false, ""));
      return TestResponse::json(membersPage(0, count, true, "c1"));
    });
    const int asked = server.count("GET", "/chats/g1/community/members");
    find<QPushButton>("group-appoint")->click();
    PublisherPickerDialog* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      picker = find<PublisherPickerDialog>("publisher-picker");
      return picker && !picker->items().isEmpty() && !picker->loading();
    }));
    settle();
    const int page = std::min(count, int(PublisherPickerDialog::kPageSize));
    EXPECT_EQ(picker->items().size(), page);
    EXPECT_LE(picker->findChildren<OptionRow*>().size(), page);
    int more = 0;
    for (; pickerMore() && more < 100; ++more) {
      pickerMore()->click();
      ASSERT_TRUE(waitUntil([&] { return !picker->loading(); }));
      EXPECT_LE(picker->items().size(), (more + 2) * PublisherPickerDialog::kPageSize);
    }
    EXPECT_EQ(picker->items().size(), count + 1);
    EXPECT_EQ(picker->items().last().value("id").toString(), QString("u%1").arg(count));
    EXPECT_EQ(server.count("GET", "/chats/g1/community/members") - asked, 2);  // the first page and the cursor's
    nav->pop();
    settle();
  }
}

// A search disables the picker's controls while it runs; the one that had the keyboard has it again
// when the answer is in, and the rows the answer repeats are the ones shown before.
TEST_F(GroupSettingsTest, ThePickerKeepsTheControlWithTheKeyboardThroughASearch) {
  openLoaded(owned());
  server.route("GET", "/chats/g1/community/members", [this](const TestRequest& request) {
    if (request.query().contains("after=c1")) return TestResponse::json(membersPage(5, 5, true, "c2"));
    return TestResponse::json(membersPage(0, 5, true, "c1"));
  });
  find<QPushButton>("group-appoint")->click();
  ASSERT_TRUE(waitUntil([&] {
    auto* picker = find<PublisherPickerDialog>("publisher-picker");
    return picker && picker->items().size() == 5 && !picker->loading();
  }));
  auto* picker = find<PublisherPickerDialog>("publisher-picker");
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const struct {
    const char* control;
    bool more;
    int items;
  } cases[] = {{"publisher-more", true, 10}, {"publisher-row-u3", false, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    QPointer<QWidget> control = find(c.control);
    ASSERT_TRUE(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return control->hasFocus(); }));
    auto searching = picker->search(c.more);
    await(searching);
    settle();
    EXPECT_EQ(picker->items().size(), c.items);
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->hasFocus());
  }
}

// However many members the group lists (twenty, two thousand, twenty thousand, shown page after page to the
// last), each step of the picker makes about the rows in view: opening it, the pages shown after the first,
// Tab along the rows, End and a new search each make no more widgets than twice what the picker of twenty
// members holds, and the picker never holds more.
TEST_F(GroupSettingsTest, EveryStepOfThePickerMakesAboutTheRowsInViewAtAnyLength) {
  openLoaded(owned());
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  qint64 bound = -1;
  for (const int count : {20, 2000, 20000}) {
    SCOPED_TRACE(count);
    server.route("GET", "/chats/g1/community/members", TestResponse::json(membersPage(0, count, false, "")));
    QList<std::pair<const char*, qint64>> steps;
    WidgetsMade made;
    find<QPushButton>("group-appoint")->click();
    PublisherPickerDialog* picker = nullptr;
    ASSERT_TRUE(waitUntil([&] {
      picker = find<PublisherPickerDialog>("publisher-picker");
      return picker && !picker->items().isEmpty() && !picker->loading();
    }));
    settle();
    steps.append({"opening", made.count});
    if (bound < 0) bound = 2 * picker->findChildren<QWidget*>().size();
    const auto step = [&](const char* name, const std::function<void()>& act) {
      const qint64 before = made.count;
      act();
      settle();
      steps.append({name, made.count - before});
    };
    step("the pages after the first", [&] {
      while (picker->hasMore()) {
        auto paging = picker->search(/*more=*/true);
        await(paging);
      }
    });
    EXPECT_EQ(picker->items().size(), count);
    step("Tab along", [&] {
      picker->field()->setFocus(Qt::TabFocusReason);
      for (int i = 0; i < 12; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    });
    EXPECT_TRUE(QApplication::focusWidget()->objectName().startsWith("publisher-row-"))
        << QApplication::focusWidget()->objectName().toStdString();
    step("End", [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_End); });
    step("a new search", [&] {
      picker->field()->setText("成员");
      QTest::keyClick(picker->field(), Qt::Key_Return);
      EXPECT_TRUE(waitUntil([&] { return !picker->loading(); }));
    });
    for (const auto& [name, widgets] : steps) EXPECT_LE(widgets, bound) << name;
    EXPECT_LE(picker->findChildren<QWidget*>().size(), bound);
    nav->pop();
    settle();
  }
}

// A member the server lists twice (on one page or on two) is one row, a member without an id, whom the
// group could not be told to appoint, is none, and a member whose id is written as one of the picker's own
// rows is a member in its own place, "more" after it.
TEST_F(GroupSettingsTest, EachMemberOfThePickerIsOneRowInItsOwnPlace) {
  openLoaded(owned());
  const QString own = QStringLiteral("\u0001more");
  const auto person = [](const QString& id, const QString& name) { return QJsonObject{{"id", id}, {"name", name}}; };
  server.route("GET", "/chats/g1/community/members", [&](const TestRequest& request) {
    if (request.query().contains("after=c1"))
      return TestResponse::json(
          {{"items", QJsonArray{person("u2", "Bo again"), person("u3", "Cy"), person(own, "Sly")}}, {"hasMore", true}});
    return TestResponse::json({{"items", QJsonArray{person("u1", "Amy"), person("u2", "Bo"), person("u1", "Amy again"),
                                                    QJsonObject{{"name", "Nobody"}}}},
                               {"hasMore", true},
                               {"nextAfter", "c1"}});
  });
  find<QPushButton>("group-appoint")->click();
  PublisherPickerDialog* picker = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    picker = find<PublisherPickerDialog>("publisher-picker");
    return picker && !picker->items().isEmpty() && !picker->loading();
  }));
  pickerMore()->click();
  ASSERT_TRUE(waitUntil([&] { return !picker->loading() && picker->items().size() == 4; }));
  settle();
  QStringList ids;
  for (const QVariantMap& item : picker->items()) ids << item.value("id").toString();
  EXPECT_EQ(ids, (QStringList{"u1", "u2", "u3", own}));
  const QStringList keys = picker->list()->keys();
  ASSERT_EQ(keys.size(), 5);
  EXPECT_EQ(keys.first(3), (QStringList{"u1", "u2", "u3"}));
  EXPECT_EQ(ui::LazyList::itemId(keys.at(3)), own);
  EXPECT_NE(pickerMore(), nullptr);
  EXPECT_NE(find("publisher-row-" + own), nullptr);
  EXPECT_EQ(picker->findChildren<QWidget*>("publisher-row-u1").size(), 1);
  server.route("PATCH", "/chats/g1/publisher", TestResponse::json({{"ok", true}}));
  find<OptionRow>("publisher-row-u2")->tap();
  ASSERT_TRUE(server.waitForRequest("PATCH", "/chats/g1/publisher"));
  EXPECT_EQ(server.last("PATCH", "/chats/g1/publisher")->json(), (QJsonObject{{"userId", "u2"}}));
}

TEST_F(GroupSettingsTest, Pictures) {
  for (bool dark : {false, true}) {
    for (const QString& language : {QString("zh"), QString("en")}) {
      setCurrentLanguage(language);
      const QString suffix = QStringLiteral("%1_%2").arg(language, dark ? "dark" : "light");
      server.route("GET", "/chats/g1", TestResponse::json({{"chat", QJsonObject::fromVariantMap(owned())}}));
      page = push(new GroupScreen(session.get(), owned(), {}), {1280, 860}, dark);
      ASSERT_TRUE(waitUntil([&] { return !page->loading(); }));
      find<QToolButton>("group-settings-button")->click();
      settle();
      picture("group_settings_" + suffix);
      nav->pop();
      settle();
      server.route("GET", "/chats/g1/community/members", TestResponse::json(membersPage(0, 5, true, "c1")));
      find<QPushButton>("group-appoint")->click();
      ASSERT_TRUE(waitUntil([&] {
        auto* picker = find<PublisherPickerDialog>("publisher-picker");
        return picker && !picker->items().isEmpty();
      }));
      picture("group_picker_" + suffix);
      window.reset();
    }
  }
}

}  // namespace
}  // namespace veko::test
