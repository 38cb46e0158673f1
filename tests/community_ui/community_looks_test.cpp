// The pages of running a group in every look and language: each shown control has a name a screen reader
// can announce, Tab reaches the controls of the page, and pictures of the pages and their dialogs are
// taken (into $VEKO_GRAB_DIR) to be looked at.
#include "tests/community_ui/community_ui_support.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

#include "app/ui/community/community_audit_screen.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_paged_list.h"
#include "app/ui/community/departments_screen.h"
#include "app/ui/community/join_community.h"
#include "app/ui/community/join_requests_screen.h"
#include "app/ui/community/record_responses_screen.h"
#include "app/ui/kit/dialog.h"
#include "tests/support/accessibility.h"

namespace veko::test {
namespace {

// Draws the pages for running a group in light and dark and in Chinese and English, and checks
// each for names and keyboard reach. The constructor fills the loopback server with canned
// replies, so every look shows the same data. For each look the test builds a page, waits for its
// rows, runs checkReach and takes a picture. Dialogs follow a fixed order: start the action, let
// pictureDialog find, check and close its card, then await the action. The row counts and
// positions used in the test come from the replies in the constructor, so the two change together.
class CommunityLooksTest : public CommunityScreensTest {
 protected:
  CommunityLooksTest() {
    const auto person = [](const QString& id, const QString& name) { return QJsonObject{{"id", id}, {"name", name}}; };
    // The order matters: the test waits for five rows and takes the one at index 2, "m", for
    // silencing and removal. The rows differ on purpose: with and without a nickname, with and
    // without a department, and one department leader.
    const QJsonArray people{
        QJsonObject{{"id", "o"}, {"name", "林晓"}, {"nickname", "群主林晓"}, {"role", "owner"}},
        QJsonObject{{"id", "a"}, {"name", "Alice Chen"}, {"nickname", ""}, {"role", "admin"}, {"departmentId", "d1"}},
        QJsonObject{{"id", "m"},
                    {"name", "王明"},
                    {"nickname", "阿明"},
                    {"role", "member"},
                    {"departmentId", "d1"},
                    {"departmentRole", "leader"}},
        QJsonObject{{"id", "n"}, {"name", "Nora"}, {"nickname", ""}, {"role", "member"}, {"departmentId", "d2"}},
        QJsonObject{{"id", "u1"}, {"name", "Me"}, {"nickname", "我自己"}, {"role", "admin"}},
    };
    // Both hasMore and nextAfter are needed, because more without a cursor ends the paging and the
    // "community-page-more" stop the test expects would be gone.
    server.route("GET", "/chats/g1/community/members",
                 TestResponse::json({{"items", people}, {"hasMore", true}, {"nextAfter", "u1"}}));
    server.route("GET", "/chats/g1/community/requests",
                 TestResponse::json({{"items", QJsonArray{QJsonObject{{"id", "r1"}, {"user", person("x", "赵晴")}},
                                                          QJsonObject{{"id", "r2"}, {"user", person("y", "Yuki")}}}},
                                     {"hasMore", false}}));
    server.route("POST", "/chats/g1/community/invites",
                 TestResponse::json({{"code", "Qm7fK2pXw9RtL4sVb8NcH3jD6gYz5aEu1oTiWq0MnZc"}}));
    // The second entry has a null actor and no targetUser, so the log is also drawn for an action
    // that names nobody. The nextBefore cursor goes with hasMore, for the footer button where the
    // test starts its Tab round.
    server.route("GET", "/chats/g1/community/audit",
                 TestResponse::json({{"items", QJsonArray{QJsonObject{{"action", "group-silence"},
                                                                      {"createdAt", "2026-01-01T08:00:00Z"},
                                                                      {"actor", person("o", "林晓")},
                                                                      {"targetUser", person("m", "王明")}},
                                                          QJsonObject{{"action", "member-assign"},
                                                                      {"createdAt", "2026-01-01T07:00:00Z"},
                                                                      {"actor", QJsonValue()}}}},
                                     {"hasMore", true},
                                     {"nextBefore", 3}}));
    server.route(
        "GET", "/chats/g1/community/records/e1",
        TestResponse::json({{"item", QJsonObject{{"id", "e1"},
                                                 {"kind", "event"},
                                                 {"canManage", true},
                                                 {"counts", QJsonObject{{"registered", 3}, {"checked-in", 1}}}}}}));
    // One response in each status, so the picture shows a person still registered beside one
    // already checked in.
    server.route(
        "GET", "/chats/g1/community/records/e1/responses",
        TestResponse::json({{"items", QJsonArray{QJsonObject{{"status", "registered"}, {"user", person("m", "王明")}},
                                                 QJsonObject{{"status", "checked-in"}, {"user", person("n", "Nora")}}}},
                            {"hasMore", false}}));
  }

  // "d2" sits under "d1" and has null content, so the pages also draw a nested department and one
  // whose title cannot be read.
  static QList<QJsonObject> departmentRows() {
    return {QJsonObject{{"id", "d1"},
                        {"parentId", QJsonValue()},
                        {"memberCount", 2},
                        {"content", QJsonObject{{"title", "市场部"}, {"body", "负责活动与宣传"}}}},
            QJsonObject{{"id", "d2"}, {"parentId", "d1"}, {"memberCount", 1}, {"content", QJsonValue()}}};
  }

  // Qt gives a widget keyboard focus only while its window is active, so the window is activated
  // first. The Tab reason makes the focus count as coming from the keyboard.
  void focusFirst(QWidget* widget) {
    QApplication::setActiveWindow(window.get());
    widget->setFocus(Qt::TabFocusReason);
    settle();
  }

  // What a screen reader and the keyboard meet on the page in front: every shown control named, and Tab
  // going round from `first` through `expected` (object names) with only named, visible stops.
  void checkReach(QWidget* first, const QStringList& expected) {
    const QStringList unnamed = unnamedControls(window.get());
    EXPECT_TRUE(unnamed.isEmpty()) << unnamed.join("\n").toStdString();
    focusFirst(first);
    // The Tab round starts at the focused widget, so focusFirst has to run before it.
    QString trapped;
    const QList<AccessibleStop> stops = tabOrder(&trapped);
    EXPECT_TRUE(trapped.isEmpty()) << trapped.toStdString();
    const QStringList unannounced = unannouncedStops(stops);
    EXPECT_TRUE(unannounced.isEmpty()) << unannounced.join("\n").toStdString();
    QStringList reached;
    for (const AccessibleStop& stop : stops) reached << stop.widget->objectName();
    // Only presence is checked: the order of the stops is free, further stops are allowed, and a
    // name shared by many rows, such as "community-member", needs to be reached once.
    for (const QString& name : expected) EXPECT_TRUE(reached.contains(name)) << name.toStdString();
  }

  // The wait's condition also stores the card, and the cast gives null while a plain page is on
  // top, so a timeout returns null.
  ui::DialogCard* dialog() {
    ui::DialogCard* card = nullptr;
    waitUntil([&] { return (card = qobject_cast<ui::DialogCard*>(nav->top())) != nullptr; });
    return card;
  }
  // Pictures the dialog in front, checks its controls are named, then closes it with its first button.
  void pictureDialog(const QString& name) {
    ui::DialogCard* card = dialog();
    ASSERT_NE(card, nullptr) << name.toStdString();
    settle();
    const QStringList unnamed = unnamedControls(card);
    EXPECT_TRUE(unnamed.isEmpty()) << name.toStdString() << ": " << unnamed.join("\n").toStdString();
    picture(name);
    // The button is found by its text in the current language, so the language must not change
    // between building the dialog and this search. Either text leaves the dialog without
    // confirming its action.
    QPushButton* cancel = nullptr;
    for (QPushButton* button : card->findChildren<QPushButton*>()) {
      if (button->text() == veko::tr(card, QStringLiteral("取消")) ||
          button->text() == veko::tr(card, QStringLiteral("完成")))
        cancel = button;
    }
    ASSERT_NE(cancel, nullptr) << name.toStdString();
    cancel->click();
    // Waits until the card has left the top, or the next call to dialog() could pick up this one
    // again.
    ASSERT_TRUE(waitUntil([&] { return qobject_cast<ui::DialogCard*>(nav->top()) == nullptr; }));
  }
};

TEST_F(CommunityLooksTest, EveryLookAndLanguageNamesAndReachesTheControlsAndDrawsPictures) {
  struct Look {
    bool dark;
    const char* language;
  };
  // Both themes with both languages, four rounds in all.
  for (const Look& look : {Look{false, "zh"}, Look{true, "en"}, Look{true, "zh"}, Look{false, "en"}}) {
    // Gives for example "dark-en", which ends each picture's name and keeps the rounds from
    // overwriting one another's pictures.
    const QString name = QStringLiteral("%1-%2").arg(look.dark ? "dark" : "light", QLatin1String(look.language));
    SCOPED_TRACE(name.toStdString());
    // Set before any page is built, so that its texts are made in this language.
    setCurrentLanguage(QLatin1String(look.language));

    // Members, as the owner: the list, a member's menu, selection, and the four dialogs.
    auto* members = new CommunityMembersScreen(service(), {{"canManage", true}, {"role", "owner"}}, departmentRows());
    show(members, look.dark);
    // The row count is checked as well as loading(), so a page that has not received its members
    // does not pass as ready.
    ASSERT_TRUE(waitUntil([&] { return !members->loading() && members->rows().size() == 5; }));
    settle();
    checkReach(members->searchField(), {"members-search", "members-search-button", "members-select", "members-nickname",
                                        "community-member", "community-member-menu", "community-page-more"});
    picture("community-members-" + name);
    // Rows without a menu keep their button hidden, and findChildren returns hidden ones too. The
    // owner's row is such a row, so the first visible button belongs to "a", the admin.
    QToolButton* menuButton = nullptr;
    for (auto* button : members->findChildren<QToolButton*>("community-member-menu")) {
      if (button->isVisible()) {
        menuButton = button;
        break;
      }
    }
    ASSERT_NE(menuButton, nullptr);
    QStringList entries;
    // Queued before the click, because the entries are read right after click() returns and the
    // menu has to be read and closed by then. If no menu is up after 50 ms, entries stays empty
    // and the count below fails.
    QTimer::singleShot(50, window.get(), [&] {
      if (auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* action : popup->actions()) entries << action->text();
        picture("community-members-menu-" + name, popup);
        popup->close();
      }
    });
    menuButton->click();
    // For an admin seen by the owner: member, owner, silence, unsilence and remove.
    EXPECT_EQ(entries.size(), 5);
    members->setSelecting(true);
    members->toggle("a");
    members->toggle("m");
    settle();
    EXPECT_TRUE(unnamedControls(window.get()).isEmpty()) << unnamedControls(window.get()).join("\n").toStdString();
    picture("community-members-selection-" + name);
    // The action stays pending until its dialog is answered, so it is awaited only after
    // pictureDialog has closed the card; awaiting it first would wait for an answer nobody gives.
    // The dialogs below follow the same order.
    auto assigning = members->assign();
    pictureDialog("community-members-assign-" + name);
    await(assigning);
    // Index 2 is still "m", since the cancelled assignment changed nothing in the list.
    auto silencing = members->act(members->rows().at(2), "silence");
    pictureDialog("community-members-silence-" + name);
    await(silencing);
    auto removing = members->act(members->rows().at(2), "remove");
    pictureDialog("community-members-remove-" + name);
    await(removing);
    auto naming = members->editNickname();
    pictureDialog("community-members-nickname-" + name);
    await(naming);

    // Departments, for a manager.
    auto* departments = new DepartmentsScreen(service(), departmentRows(), true);
    show(departments, look.dark);
    // No wait for loading here: the departments were handed to the constructor.
    checkReach(departments->createButton(), {"departments-create", "department-menu"});
    picture("community-departments-" + name);

    // Join requests, and the code it makes.
    auto* requests = new JoinRequestsScreen(service());
    show(requests, look.dark);
    ASSERT_TRUE(waitUntil([&] { return !requests->loading() && requests->rows().size() == 2; }));
    settle();
    checkReach(requests->newCodeButton(), {"join-new-code", "join-revoke-code", "join-approve", "join-reject"});
    picture("community-requests-" + name);
    auto coding = requests->newCode();
    pictureDialog("community-requests-code-" + name);
    await(coding);

    // Asking to join with a code.
    auto asking = requestJoinCommunity(requests, session.get());
    pictureDialog("community-join-" + name);
    await(asking);

    // An event's responses.
    auto* responses = new RecordResponsesScreen(service(), QJsonObject{{"id", "e1"}, {"kind", "event"}});
    show(responses, look.dark);
    ASSERT_TRUE(waitUntil([&] { return !responses->loading() && responses->rows().size() == 2; }));
    settle();
    checkReach(responses->refreshButton(), {"responses-refresh", "response-check-in"});
    picture("community-responses-" + name);

    // The management log.
    auto* audit = new CommunityAuditScreen(service());
    show(audit, look.dark);
    ASSERT_TRUE(waitUntil([&] { return !audit->loading() && audit->entries().size() == 2; }));
    settle();
    // The Tab round starts at the footer button itself, which is shown because the reply promises
    // more entries.
    checkReach(audit->list()->footerButton(), {"community-page-more"});
    picture("community-audit-" + name);
  }
}

}  // namespace
}  // namespace veko::test
