/*
 * Runs the community screens against canned JSON that a test edits through plain members. The
 * constructor signs in and registers three routes for chat g1; their handlers read those members
 * when a request arrives, so a test fills them before it opens a screen or triggers a reload.
 * Record rows and their messages are built as pairs, stored as pages by kind and cursor, and
 * served together in one answer. Opening a screen then waits for its own load and for its record
 * lists before the test goes on.
 */
#pragma once
// The community screens under test: a real session on the loopback server (chat encryption recorded,
// so that the server's ciphertext rows come back "decrypted" with what the test put in them), shown in
// a window whose navigator holds the page, with a message host for toasts.
#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <memory>

#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/ui/community/community_editor.h"
#include "app/ui/community/community_record_screen.h"
#include "app/ui/community/community_screen.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "tests/support/screen_fixture.h"

namespace veko::test {

// Visibility is judged relative to root, so labels count even when root itself is not on screen,
// while those inside a hidden child are left out.
inline QStringList labelTexts(QWidget* root) {
  QStringList out;
  for (auto* label : root->findChildren<QLabel*>()) {
    if (label->isVisibleTo(root)) out << label->text();
  }
  return out;
}

class CommunityScreensTest : public ScreenTest {
 protected:
  CommunityScreensTest() {
    signIn("u1");
    server.route("GET", "/chats/g1/community", [this](const TestRequest&) { return TestResponse::json(summary); });
    server.route("GET", "/chats/g1/community/departments", [this](const TestRequest&) {
      return TestResponse::json({{"departments", departments}, {"messages", departmentMessages}});
    });
    // The key is kind, a colon and the cursor. A request without "before" yields an empty cursor,
    // so the first page of kind k is found under "k:". A page nobody set answers as an empty last
    // page.
    server.route("GET", "/chats/g1/community/records", [this](const TestRequest& request) {
      const QUrlQuery query(request.query());
      const QString kind = query.queryItemValue("kind");
      const QString before = query.queryItemValue("before");
      if (holdRecords) return TestResponse::held();
      return TestResponse::json(
          pages.value(kind + ":" + before, QJsonObject{{"items", QJsonArray()}, {"hasMore", false}}));
    });
  }
  // The server's answers read the members below.
  ~CommunityScreensTest() override { window.reset(); }

  void show(QWidget* home, bool dark = false, QSize size = {1280, 860}) {
    showWindow(home, size, dark);
    settle();
  }

  // The lists are asked for only once the screen has loaded, then each is waited for. A timeout
  // records a failure but still returns the screen.
  CommunityScreen* showScreen(const QString& type = "advanced", bool dark = false) {
    auto* screen = new CommunityScreen(session.get(), QVariantMap{{"id", "g1"}, {"type", type}, {"name", "Hikers"}});
    show(screen, dark);
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    for (CommunityRecordsList* list : screen->lists()) EXPECT_TRUE(waitUntil([&] { return !list->loading(); }));
    settle();
    return screen;
  }

  std::shared_ptr<CommunityService> service() { return std::make_shared<CommunityService>(session, "g1"); }

  // A record row and the "decrypted" message it names, by the given sender role.
  static QJsonObject record(const QString& id, const QString& kind, QJsonObject extra = {}) {
    QJsonObject row{{"id", id},          {"kind", kind},    {"messageId", "m-" + id},
                    {"createdBy", "u9"}, {"state", "open"}, {"createdAt", "2026-01-01T08:00:00Z"}};
    // Inserting under an existing key replaces it, so extra can override a default: {"state",
    // "closed"} wins over "open".
    for (auto it = extra.begin(); it != extra.end(); ++it) row.insert(it.key(), it.value());
    return row;
  }
  // Takes its id, kind and message id from the row, so the two match: record "r1" names message
  // "m-r1", and this message carries that id.
  static QJsonObject message(const QJsonObject& row, const QString& title, QJsonArray options = {},
                             QJsonObject metadata = {}) {
    const QJsonObject community{{"id", row.value("id")},         {"kind", row.value("kind")}, {"title", title},
                                {"body", title + " body"},       {"options", options},        {"metadata", metadata},
                                {"protocol", kCommunityProtocol}};
    return QJsonObject{{"id", row.value("messageId")}, {"chatId", "g1"},         {"senderId", "u9"},
                       {"senderRole", "owner"},        {"community", community}, {"encryption", QJsonObject{{"c", 1}}}};
  }
  // Setting the same kind and cursor again replaces the page. To chain two pages, pass hasMore
  // true and nextBefore "c1" on the first, then store the second with before "c1".
  void setPage(const QString& kind, const QString& before, const QList<QJsonObject>& rows,
               const QList<QJsonObject>& messages, bool hasMore = false, QJsonValue nextBefore = {}) {
    QJsonArray items, list;
    for (const QJsonObject& row : rows) items.append(row);
    for (const QJsonObject& m : messages) list.append(m);
    pages.insert(kind + ":" + before,
                 QJsonObject{{"items", items}, {"messages", list}, {"hasMore", hasMore}, {"nextBefore", nextBefore}});
  }

  QJsonObject summary{{"canManage", true}, {"depth", 1}, {"capacity", 50}, {"memberCount", 3}, {"pendingRequests", 0}};
  QJsonArray departments, departmentMessages;
  QMap<QString, QJsonObject> pages;
  bool holdRecords = false;
};

}  // namespace veko::test
