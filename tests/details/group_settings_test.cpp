// The group's own settings: the sheet's request, the avatar change and the feed manager picker.
#include "tests/details/details_support.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPointer>
#include <QToolButton>

#include "app/ui/chats/group_details.h"
#include "app/ui/chats/group_settings.h"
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
  find<QPushButton>("publisher-more")->click();
  ASSERT_TRUE(waitUntil([&] { return picker->items().size() == 100 && !picker->loading(); }));
  EXPECT_EQ(server.last("GET", "/chats/g1/community/members")->query(), "search=&after=c1&limit=50");
  find<QPushButton>("publisher-more")->click();
  ASSERT_TRUE(waitUntil([&] { return picker->failed(); }));
  EXPECT_EQ(picker->items().size(), 100);
  EXPECT_NE(find("publisher-failed"), nullptr);
  // A new search clears the cursor and replaces the rows.
  server.route("GET", "/chats/g1/community/members", TestResponse::json(membersPage(7, 1, false, "")));
  picker->field()->setText("  成员 7 ");
  find<QPushButton>("publisher-search")->click();
  ASSERT_TRUE(waitUntil([&] { return picker->items().size() == 1 && !picker->loading(); }));
  EXPECT_EQ(server.last("GET", "/chats/g1/community/members")->query(),
            "search=" + QString::fromLatin1(QUrl::toPercentEncoding("成员 7")) + "&after=&limit=50");
  EXPECT_FALSE(picker->failed());
  EXPECT_EQ(find("publisher-more"), nullptr);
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
    EXPECT_EQ(picker->findChildren<OptionRow*>().size(), page);
    int more = 0;
    for (; find("publisher-more") && more < 100; ++more) {
      find<QPushButton>("publisher-more")->click();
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
