#pragma once
// The conversation screen under test: a real session on the loopback server with the fixture's
// recorded encryption, shown in a window whose navigator holds the screen (or the tab shell).
#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <memory>

#include "app/core/services/translation.h"
#include "app/desktop/services.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/snack_bar.h"
#include "app/ui/kit/theme.h"
#include "app/ui/shell_facts.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/scripted_dialogs.h"

namespace veko::test {

// File choosers that answer when the test says so.

class ConversationTest : public ScreenTest {
 protected:
  ConversationTest() {
    server.route("GET", "/chats", [this](const TestRequest&) { return TestResponse::json({{"chats", chatRows}}); });
  }
  // The screen refers to the drafts below.
  ~ConversationTest() override { window.reset(); }

  QString scope() const { return ChatStore::scope(server.url(), "me"); }

  // Files are picked through the desktop services' file channel, as in the program; these dialogs answer.
  void useFileDialogs(std::shared_ptr<platform::FileDialogs> dialogs) {
    if (!desktopServices) {
      qputenv("VEKO_DESKTOP_DATA_DIR", QFile::encodeName(desktopDir.path() + "/data"));
      desktopServices = await(DesktopServices::initialize());
    }
    desktopServices->setFileDialogs(std::move(dialogs));
  }
  QTemporaryDir desktopDir;
  std::shared_ptr<DesktopServices> desktopServices;

  static QJsonObject message(const QString& id, int sequence, const QString& sender = "peer",
                             const QString& body = QString(), const QString& at = QString()) {
    const QDateTime when = QDateTime(QDate(2026, 12, 1), QTime(9, 0), Qt::UTC).addSecs(sequence * 60);
    return QJsonObject{{"id", id},
                       {"sequence", sequence},
                       {"senderId", sender},
                       {"sender", QJsonObject{{"id", sender}, {"name", sender == "me" ? "me" : "Peer"}}},
                       {"body", body.isEmpty() ? "message " + id : body},
                       {"createdAt", at.isEmpty() ? when.toString(Qt::ISODate) : at}};
  }
  static QList<QJsonObject> messages(int from, int count) {
    QList<QJsonObject> out;
    for (int i = from; i < from + count; ++i) out.append(message(QStringLiteral("m%1").arg(i, 3, 10, QChar('0')), i));
    return out;
  }
  void store(const QString& chat, const QList<QJsonObject>& list) {
    await(chatStore->saveMessages(scope(), chat, list));
  }
  // Signs in "me" and opens the direct chat `chat` with `text` typed; every send it hands to the
  // encryption waits until the test lets it go.
  FakeCrypto& openWithSendsHeld(const QString& chat, const QString& text) {
    signIn("me");
    routeSync(chat);
    openScreen(direct(chat));
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    draft(chat).setPlainText(text);
    session->crypto();
    FakeCrypto& sender = crypto();
    sender.holdSends = true;
    return sender;
  }

  // Neither the session's memory nor the store of `user` holds anything of `chat`: `what` went elsewhere.
  void expectChatHoldsNothingFor(const QString& user, const QString& chat, const char* what) {
    const auto cached = session->messagesOf(chat);
    EXPECT_FALSE(cached && !cached->isEmpty()) << user.toStdString() << "'s memory holds " << what;
    auto reading = chatStore->messages(ChatStore::scope(server.url(), user), chat, std::nullopt);
    EXPECT_TRUE(await(reading).isEmpty()) << user.toStdString() << "'s store holds " << what;
  }

  void show(QWidget* home, QSize size = {860, 860}, bool dark = false) {
    showWindow(home, size, dark);
    settle();
  }

  ChatScreen* openScreen(const QVariantMap& chat, ChatScreen::Options options = {}, QSize size = {860, 860},
                         bool dark = false) {
    if (!options.input) options.input = &draft(chat.value("id").toString());
    screen = new ChatScreen(session.get(), chat, &facts, std::move(options));
    show(screen, size, dark);
    return screen;
  }

  QTextDocument& draft(const QString& chatId) {
    auto& doc = drafts[chatId];
    if (!doc) {
      doc = std::make_unique<QTextDocument>();
      doc->setDocumentLayout(new QPlainTextDocumentLayout(doc.get()));
    }
    return *doc;
  }

  static QVariantMap direct(const QString& id = "c1") {
    return {{"id", id},
            {"kind", "direct"},
            {"name", "Peer"},
            {"members", QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}},
                                     QVariantMap{{"id", "peer"}, {"name", "Peer"}, {"statusText", "在路上"}}}}};
  }
  static QVariantMap group(const QString& id = "g1") {
    return {{"id", id},
            {"kind", "group"},
            {"name", "读书会"},
            {"memberCount", 3},
            {"members",
             QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}}, QVariantMap{{"id", "peer"}, {"name", "Peer"}},
                          QVariantMap{{"id", "ann"}, {"name", "Ann"}, {"accountNumber", "77"}}}}};
  }

  // Answers the sync of one chat with `rows` (no cursor, no older history unless told).
  void routeSync(const QString& chat, QJsonArray rows = {}, bool hasMore = false) {
    server.route("GET", "/chats/" + chat + "/messages", [rows, hasMore](const TestRequest&) {
      return TestResponse::json({{"messages", rows}, {"hasMore", hasMore}});
    });
  }

  ChatScreen* screen = nullptr;
  QJsonArray chatRows;
  std::map<QString, std::unique_ptr<QTextDocument>> drafts;
};

}  // namespace veko::test
