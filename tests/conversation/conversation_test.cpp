// The conversation screen over the loopback server: what shows before and after the sync, paging
// back, the active flag, sends with their retry identity, mentions, saved references and bookmarks.
#include "tests/conversation/conversation_support.h"
#include "tests/support/session_probe.h"
#include "tests/support/visual_tab_order.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>
#include <QUrlQuery>

#include "app/ui/chat_bubble.h"
#include "app/ui/chat_header.h"
#include "app/ui/chat_panels.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"

namespace veko::test {
namespace {

QStringList ids(const QList<QJsonObject>& list) {
  QStringList out;
  for (const QJsonObject& m : list) out << m.value("id").toString();
  return out;
}

TEST_F(ConversationTest, StoredPageShowsWhileTheSyncIsHeldThenTheSyncedRows) {
  signIn("me");
  store("c1", messages(1, 3));
  server.route("GET", "/chats/c1/messages", TestResponse::held());
  openScreen(direct());
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/c1/messages"));
  settle();
  EXPECT_EQ(ids(screen->messages()), QStringList({"m001", "m002", "m003"}));
  EXPECT_TRUE(screen->loading());
  EXPECT_NE(screen->rowOf("m003"), nullptr);
  EXPECT_EQ(session->openChatId(), QString("c1"));
  QJsonArray fresh{message("m004", 4, "peer", "new one")};
  ASSERT_TRUE(server.answerHeld("/chats/c1/messages", TestResponse::json({{"messages", fresh}, {"hasMore", false}})));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  settle();
  EXPECT_EQ(ids(screen->messages()), QStringList({"m001", "m002", "m003", "m004"}));
  EXPECT_FALSE(screen->loadError().has_value());
  // The view follows to the new end.
  QScrollBar* bar = screen->list()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  // The open chat was synced with markRead; leaving gives the id back.
  EXPECT_TRUE(server.last("GET", "/chats/c1/messages")->query().contains("markRead=true"));
  window.reset();
  EXPECT_FALSE(session->openChatId().has_value());
}

TEST_F(ConversationTest, PagingReadsTheStoreFirstThenTheServerAndKeepsTheRowsInPlace) {
  signIn("me");
  store("c1", messages(1, 45));  // the newest 40 open the screen, 5 more wait in the store
  routeSync("c1", {}, true);
  openScreen(direct(), {}, {860, 860});
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->olderAvailable(); }));
  settle();
  ASSERT_EQ(screen->messages().size(), 40);
  QScrollBar* bar = screen->list()->verticalScrollBar();
  // A row in view, and where it sits on screen.
  bar->setValue(bar->maximum() / 2 + 200);
  settle();
  const QString anchor = "m030";
  screen->list()->scrollToKey(anchor);
  bar->setValue(bar->value() - 100);
  settle();
  const int before = screen->list()->rowTop(anchor) - bar->value();
  const int serverAsked = server.count("GET", "/chats/c1/messages");

  auto paging = screen->loadOlder();
  await(paging);
  settle();
  EXPECT_EQ(screen->messages().size(), 45);
  EXPECT_EQ(server.count("GET", "/chats/c1/messages"), serverAsked);  // the store answered
  EXPECT_TRUE(screen->olderAvailable());
  EXPECT_EQ(screen->list()->rowTop(anchor) - bar->value(), before);  // rows stay put

  // The store is exhausted: the server is asked for 40 before the oldest, without marking read.
  server.route("GET", "/chats/c1/messages", [](const TestRequest&) {
    return TestResponse::json({{"messages", QJsonArray{}}, {"hasMore", false}});
  });
  auto asking = screen->loadOlder();
  await(asking);
  settle();
  const auto request = server.last("GET", "/chats/c1/messages");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->query(), "limit=40&before=m001&markRead=false");
  EXPECT_FALSE(screen->olderAvailable());
  screen->list()->scrollToKey(screen->list()->keys().first());
  settle();
  auto* end = screen->findChild<QLabel*>("chat-history-end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->text(), "没有更早的消息了");
}

TEST_F(ConversationTest, PagingEncodesTheOldestIdAsOneQueryValue) {
  signIn("me");
  routeSync("c%2F1", QJsonArray{message("a&b=c", 1)}, true);
  QVariantMap chat = direct("c/1");
  openScreen(chat);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  ASSERT_TRUE(screen->olderAvailable());
  auto paging = screen->loadOlder();
  await(paging);
  const auto request = server.last("GET", "/chats/c%2F1/messages");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->path(), "/chats/c%2F1/messages");
  EXPECT_EQ(QUrlQuery(request->query()).queryItemValue("before", QUrl::FullyDecoded), "a&b=c");
  EXPECT_TRUE(request->query().endsWith("&markRead=false"));
}

TEST_F(ConversationTest, AnInactivePaneNeitherClaimsTheOpenChatNorSyncs) {
  signIn("me");
  store("c1", messages(1, 2));
  routeSync("c1");
  SessionProbe::openChatId(*session) = "other";
  ChatScreen::Options options;
  options.active = false;
  openScreen(direct(), options);
  settle(6);
  EXPECT_EQ(ids(screen->messages()), QStringList({"m001", "m002"}));  // the stored rows show
  EXPECT_EQ(session->openChatId(), QString("other"));
  clock.advance(std::chrono::seconds(11));
  settle(6);
  EXPECT_EQ(server.count("GET", "/chats/c1/messages"), 0);

  screen->setActive(true);
  EXPECT_EQ(session->openChatId(), QString("c1"));
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/c1/messages"));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  // The refresh runs every 5 s while active and in the foreground only.
  const int synced = server.count("GET", "/chats/c1/messages");
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(server.waitForRequest("GET", "/chats/c1/messages", synced + 1));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  SessionProbe::foreground(*session) = false;
  clock.advance(std::chrono::seconds(5));
  settle(6);
  EXPECT_EQ(server.count("GET", "/chats/c1/messages"), synced + 1);
  screen->setActive(false);
  EXPECT_FALSE(session->openChatId().has_value());
}

TEST_F(ConversationTest, ARetryAfterAFailedSendKeepsTheClientIdAndAnEditRenewsIt) {
  signIn("me");
  routeSync("g1");
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  session->crypto();  // made at first use; the test scripts its failure first
  crypto().failWith = ApiException("发送失败", 0);
  draft("g1").setPlainText("  hello  ");
  auto first = screen->send();
  await(first);
  settle();
  EXPECT_EQ(toastText(), "发送失败");
  EXPECT_EQ(draft("g1").toPlainText(), "  hello  ");  // nothing is lost
  auto sends = [&] {
    QList<QJsonObject> out;
    for (const auto& call : crypto().calls)
      if (call.op == "send") out << call.data;
    return out;
  };
  ASSERT_EQ(sends().size(), 1);
  const QString clientId = sends()[0].value("clientId").toString();
  EXPECT_TRUE(clientId.endsWith("-me"));
  EXPECT_EQ(sends()[0].value("body").toString(), "hello");

  auto retry = screen->send();
  await(retry);
  ASSERT_EQ(sends().size(), 2);
  EXPECT_EQ(sends()[1].value("clientId").toString(), clientId);

  draft("g1").setPlainText("  hello!  ");
  auto edited = screen->send();
  await(edited);
  ASSERT_EQ(sends().size(), 3);
  EXPECT_NE(sends()[2].value("clientId").toString(), clientId);

  // A quote changes the content too; the send that succeeds clears the composer and the identity.
  crypto().failWith.reset();
  screen->quote("m1");
  auto quoted = screen->send();
  await(quoted);
  settle();
  ASSERT_EQ(sends().size(), 4);
  EXPECT_NE(sends()[3].value("clientId").toString(), sends()[2].value("clientId").toString());
  EXPECT_EQ(sends()[3].value("replyTo").toString(), "m1");
  EXPECT_TRUE(draft("g1").isEmpty());
  EXPECT_FALSE(screen->quotedId().has_value());
  EXPECT_FALSE(screen->sendClientId().has_value());
  // White space alone sends nothing.
  draft("g1").setPlainText("   ");
  auto blank = screen->send();
  await(blank);
  EXPECT_EQ(sends().size(), 4);
}

TEST_F(ConversationTest, ChoosingAnnAfterAnEmojiReplacesTheAtAndRecordsItsUtf16Start) {
  signIn("me");
  routeSync("g1");
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  int asked = 0;
  screen->setMentionPicker([&](ChatScreen*) -> QCoro::Task<std::optional<QVariantMap>> {
    ++asked;
    co_return QVariantMap{{"id", "ann"}, {"name", "Ann"}, {"accountNumber", "77"}};
  });
  QTextDocument& doc = draft("g1");
  doc.setPlainText(QStringLiteral("😀hi "));
  QTextCursor cursor(&doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText("@");  // one code unit typed
  ASSERT_TRUE(waitUntil([&] { return asked == 1 && screen->composerSpans().size() == 1; }));
  EXPECT_EQ(doc.toPlainText(), QStringLiteral("😀hi @Ann（77） "));
  const QJsonObject span = screen->composerSpans()[0];
  EXPECT_EQ(span.value("start").toInt(), 5);  // the emoji is two UTF-16 units
  EXPECT_EQ(span.value("label").toString(), QStringLiteral("@Ann（77）"));
  EXPECT_EQ(screen->composer()->field()->textCursor().position(), 5 + 8 + 1);

  // Typing before the label moves it; typing inside it drops the reference, not the text.
  QTextCursor front(&doc);
  front.insertText("ab");
  EXPECT_EQ(screen->composerSpans()[0].value("start").toInt(), 7);
  QTextCursor inside(&doc);
  inside.setPosition(9);
  inside.insertText("x");
  EXPECT_TRUE(screen->composerSpans().isEmpty());
  // A paste holding "@" opens no picker.
  QTextCursor paste(&doc);
  paste.movePosition(QTextCursor::End);
  paste.insertText(" @bob");
  settle();
  EXPECT_EQ(asked, 1);
}

TEST_F(ConversationTest, AnAtInADirectChatOrAChangedTextInsertsNothing) {
  signIn("me");
  routeSync("c1");
  routeSync("g1");
  openScreen(direct());
  int asked = 0;
  screen->setMentionPicker([&](ChatScreen*) -> QCoro::Task<std::optional<QVariantMap>> {
    ++asked;
    co_return std::nullopt;
  });
  QTextCursor(&draft("c1")).insertText("@");
  settle();
  EXPECT_EQ(asked, 0);
  // In a group, a text changed while the picker was open keeps the member out.
  window.reset();
  openScreen(group());
  const QVariantMap ann{{"id", "ann"}, {"name", "Ann"}, {"accountNumber", "77"}};
  EXPECT_FALSE(screen->insertMention(ann, "hi @", 3));
  draft("g1").setPlainText("hi @");
  EXPECT_TRUE(screen->insertMention(ann, "hi @", 3));
  EXPECT_EQ(screen->composerSpans().size(), 1);
}

TEST_F(ConversationTest, ReferencesSavedOnClosingSoonAfterQuotingComeBackAfterARestart) {
  signIn("me");
  routeSync("g1", QJsonArray{message("m1", 1, "peer", "the quoted one")});
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && !screen->messages().isEmpty(); }));
  draft("g1").setPlainText("about this");
  screen->quote("m1");
  clock.advance(std::chrono::milliseconds(100));  // before the 250 ms save
  window.reset();
  settle(6);
  auto reading = chatStore->snapshot(scope(), "composer-refs:g1");
  const auto saved = await(reading);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->value("replyTo").toString(), "m1");
  EXPECT_EQ(saved->value("body").toString(), "about this");

  // A restart: a new composer model, a new screen.
  drafts.clear();
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return screen->quotedId().has_value(); }));
  EXPECT_EQ(*screen->quotedId(), "m1");
  EXPECT_EQ(draft("g1").toPlainText(), "about this");
  // What the user typed meanwhile wins over the snapshot.
  window.reset();
  drafts.clear();
  draft("g1").setPlainText("something else");
  openScreen(group());
  settle(10);
  EXPECT_FALSE(screen->quotedId().has_value());
  EXPECT_EQ(draft("g1").toPlainText(), "something else");
}

TEST_F(ConversationTest, ABookmarkKeepsTheReadableBodyAfterARestart) {
  signIn("me");
  QJsonObject readable = message("m1", 1, "peer", "secret words");
  readable.insert("encryption", QJsonObject{{"scheme", "mls"}});
  readable.insert("decrypted", true);
  store("c1", {readable});
  routeSync("c1");
  // The server answers with its own encrypted row: no body this device could show.
  server.route("POST", "/chats/c1/messages/m1/bookmark", [](const TestRequest&) {
    return TestResponse::json({{"message", QJsonObject{{"id", "m1"},
                                                       {"sequence", 1},
                                                       {"encryption", QJsonObject{{"scheme", "mls"}}},
                                                       {"body", ""},
                                                       {"bookmarked", true}}}});
  });
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->messages().size() == 1; }));
  auto marking = screen->toggleBookmark(screen->messages()[0]);
  await(marking);
  settle();
  EXPECT_EQ(toastText(), "已收藏，可在收藏与书签中查看");
  EXPECT_EQ(screen->messages()[0].value("body").toString(), "secret words");
  EXPECT_TRUE(screen->messages()[0].value("bookmarked").toBool());
  auto reading = chatStore->message(scope(), "c1", "m1");
  const auto stored = await(reading);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->value("body").toString(), "secret words");
  EXPECT_TRUE(stored->value("bookmarked").toBool());
  EXPECT_TRUE(stored->value("decrypted").toBool());
}

TEST_F(ConversationTest, AnUnreadableMessageIsOnlyItsPlaceholderLine) {
  signIn("me");
  QJsonObject sealed = message("m1", 1);
  sealed.insert("decrypted", false);
  sealed.insert("encryption", QJsonObject{{"scheme", "mls"}});
  routeSync("c1");
  openScreen(direct());
  session->mergeMessages("c1", {sealed, message("m2", 9)});
  settle();
  QWidget* row = screen->rowOf("m1");
  ASSERT_NE(row, nullptr);
  auto* line = row->findChild<QLabel*>("message-unreadable");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text(), "加密消息 · 本机暂时无法读取");
  EXPECT_EQ(row->findChild<QLabel*>("message-time"), nullptr);
  EXPECT_NE(screen->rowOf("m2")->findChild<QLabel*>("message-time"), nullptr);  // 8 minutes later
}

// A long chat opened in its themed window lays out the rows at its end, where it opens, and makes each
// of them about once: not the first rows on the way, nor all of them again as the screen shows.
TEST_F(ConversationTest, ALongChatOpensAtItsEndMakingOnlyTheRowsThere) {
  signIn("me");
  routeSync("c1");
  session->mergeMessages("c1", messages(1, 2000));
  showWindow(new QWidget(), {860, 860}, false);
  settle();
  ChatScreen::Options options;
  options.input = &draft("c1");
  screen = new ChatScreen(session.get(), direct(), &facts, std::move(options), window.get());
  screen->resize(860, 860);
  screen->show();
  ASSERT_TRUE(waitUntil([&] { return screen->rowOf("m2000") && !screen->loading(); }));
  settle();
  QScrollBar* bar = screen->list()->verticalScrollBar();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_EQ(screen->rowOf("m001"), nullptr);
  const int built = screen->list()->builtCount();
  EXPECT_LT(built, 40);
  EXPECT_LT(screen->list()->rowsMade(), 2 * built);
}

// A live change of the text size reaches the messages standing as well as those that come later: their
// text and time lines were sized as they were made, and so was the line saying nothing came earlier.
TEST_F(ConversationTest, ANewTextSizeReachesTheMessagesStanding) {
  signIn("me");
  routeSync("c1");
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  session->mergeMessages("c1", messages(1, 3));
  settle();
  auto px = [&](const char* part) {
    QWidget* row = screen->rowOf("m001");
    auto* label = row ? row->findChild<QLabel*>(QString::fromLatin1(part)) : nullptr;
    if (!label) return 0;
    label->ensurePolished();
    return label->fontInfo().pixelSize();
  };
  const auto endPx = [&] {
    auto* end = screen->findChild<QLabel*>("chat-history-end");
    if (!end) return 0;
    end->ensurePolished();
    return end->fontInfo().pixelSize();
  };
  const int body = px("message-body");
  const int time = px("message-time");
  const int end = endPx();
  ASSERT_GT(body, 0);
  ASSERT_GT(time, 0);
  ASSERT_GT(end, 0);
  // As the window does: its theme takes the new size along with the facts.
  ui::applyTheme(window.get(), ui::buildVekoTheme(false, true), ui::PreferenceTextScaler(1.0, 1.3), true);
  facts.setTextScale(1.3);
  settle();
  EXPECT_GT(px("message-body"), body);
  EXPECT_GT(px("message-time"), time);
  EXPECT_EQ(endPx(), std::lround(end * 1.3));
}

TEST_F(ConversationTest, AnUnchangedSessionListCostsNoRowsAndAChangeRemakesOnlyItsRow) {
  signIn("me");
  routeSync("c1");
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  session->mergeMessages("c1", messages(1, 5));
  settle();
  const qint64 made = screen->list()->rowsMade();
  for (int i = 0; i < 20; ++i) emit session->changed();  // as AI replies notify
  settle();
  EXPECT_EQ(screen->list()->rowsMade(), made);
  QJsonObject edited = message("m003", 3, "peer", "edited");
  session->mergeMessages("c1", {edited});
  settle();
  EXPECT_EQ(screen->list()->rowsMade(), made + 1);
}

// The screen reads its chat out of the session's list, as long as the user's chats, and turns the row (with
// every member of a group) into the map its rows and header read: again only when the list changed, not for
// each row made or each notice of the session.
TEST_F(ConversationTest, RowsAndNoticesReadTheChatFromTheListOnceAtAnyLength) {
  signIn("me");
  routeSync("c1");
  for (const int n : {10, 1000, 10000}) {
    SCOPED_TRACE(std::to_string(n) + " chats");
    QList<QJsonObject> chats;
    for (int i = 0; i < n; ++i)
      chats.append(QJsonObject{{"id", QString("x%1").arg(i)}, {"kind", "direct"}, {"name", "other"}});
    chats.append(QJsonObject::fromVariantMap(direct()));
    SessionProbe::chats(*session) = chats;
    openScreen(direct());
    ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
    session->mergeMessages("c1", messages(1, 60));
    settle();
    const qint64 walked = screen->chatsWalked();
    const qint64 made = screen->list()->rowsMade();
    for (int i = 0; i < 20; ++i) emit session->changed();
    screen->list()->verticalScrollBar()->setValue(0);
    settle();
    EXPECT_GT(screen->list()->rowsMade(), made);
    EXPECT_EQ(screen->chatsWalked() - walked, 0);
    EXPECT_EQ(screen->chat().value("name").toString(), "Peer");
  }
}

// The strips over the composer change one at a time: a notice that changes nothing they show keeps the
// keyboard on a strip's button and the text selected in the composer, and a changed fact of one strip
// (the group's AI members, the quote) leaves the others standing as they were.
TEST_F(ConversationTest, ASessionNoticeChangesOnlyTheStripWhoseFactsChanged) {
  signIn("me");
  routeSync("g1");
  desktop = true;
  session->crypto();
  crypto().nextDraft = QJsonObject{{"body", "look at these"},
                                   {"imageId", "img1"},
                                   {"file", QJsonObject{{"id", "f9"}, {"name", "notes.pdf"}, {"size", 1536}}},
                                   {"stillPending", true}};
  session->mergeMessages("g1", {message("m1", 1, "peer", "first"), message("m2", 2, "peer", "second")});
  QVariantMap withAi = group();
  withAi.insert("aiMembers", QVariantList{QVariantMap{{"name", "Helper"}, {"aiService", "Local"}, {"aiModel", "m-1"}}});
  SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(withAi)};
  openScreen(withAi);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->pendingFile().has_value(); }));
  screen->quote("m1");
  settle();
  window->activateWindow();
  auto* remove = screen->findChild<QToolButton*>("chat-remove-image");
  auto* card = screen->findChild<ChatFileCard*>();
  auto* note = screen->findChild<QLabel*>("chat-ai-note");
  auto* quoteText = screen->findChild<QLabel*>("chat-quote-text");
  ASSERT_TRUE(remove && card && note && quoteText);
  auto* field = screen->composer()->field();
  field->selectAll();
  remove->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(waitUntil([&] { return QApplication::focusWidget() == remove; }));
  const auto standing = [&] {
    return screen->findChild<QToolButton*>("chat-remove-image") == remove &&
           screen->findChild<ChatFileCard*>() == card && QApplication::focusWidget() == remove &&
           field->textCursor().selectedText() == "look at these";
  };

  for (int i = 0; i < 5; ++i) emit session->changed();
  settle();
  EXPECT_TRUE(standing());
  EXPECT_EQ(screen->findChild<QLabel*>("chat-ai-note"), note);
  EXPECT_EQ(screen->findChild<QLabel*>("chat-quote-text"), quoteText);

  // The AI members change: their note says so, and only it changed.
  withAi.insert("aiMembers", QVariantList{QVariantMap{{"name", "Scribe"}, {"aiService", "Local"}, {"aiModel", "m-2"}}});
  SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(withAi)};
  emit session->changed();
  settle();
  EXPECT_TRUE(standing());
  ASSERT_NE(screen->findChild<QLabel*>("chat-ai-note"), nullptr);
  EXPECT_EQ(screen->findChild<QLabel*>("chat-ai-note")->text(),
            "本群 AI · " + isolatedName("Scribe") + "（Local / m-2）。@ 或引用时会向模型发送相关群消息。");
  EXPECT_EQ(screen->findChild<QLabel*>("chat-quote-text"), quoteText);

  // The quoted message is edited: the tile shows the new words in its same place.
  session->mergeMessages("g1", {message("m1", 1, "peer", "first, edited")});
  settle();
  EXPECT_TRUE(standing());
  EXPECT_EQ(screen->findChild<QLabel*>("chat-quote-text"), quoteText);
  EXPECT_EQ(quoteText->accessibleName(), isolatedName("Peer") + "：first, edited");

  // The AI members leave: their note goes, the rest stays.
  SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(group())};
  emit session->changed();
  settle();
  EXPECT_EQ(screen->findChild<QLabel*>("chat-ai-note"), nullptr);
  EXPECT_TRUE(standing());
}

// The note of a group's AI members lays out about what its three lines show, however many members the server
// lists and however long each one's service and model: twenty are all named; two thousand or twenty thousand
// (or one whose model name is a hundred thousand letters) make a note no longer than a block of text.
TEST_F(ConversationTest, TheAiMembersNoteLaysOutWhatItsLinesShowAtAnyLength) {
  signIn("me");
  routeSync("g1");
  const auto withAi = [](int count, const QString& model) {
    QVariantMap chat = group();
    QVariantList members;
    for (int i = 0; i < count; ++i)
      members.append(QVariantMap{{"id", QStringLiteral("ai%1").arg(i)},
                                 {"name", QStringLiteral("AI %1").arg(i)},
                                 {"aiService", "Local"},
                                 {"aiModel", model}});
    chat.insert("aiMembers", members);
    return chat;
  };
  SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(withAi(20, "m-1"))};
  openScreen(withAi(20, "m-1"));
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  const auto note = [&] {
    auto* label = screen->findChild<QLabel*>("chat-ai-note");
    return label ? label->text() : QString();
  };
  EXPECT_TRUE(note().contains(isolatedName("AI 0") + "（Local / m-1）")) << note().toStdString();
  EXPECT_TRUE(note().contains(isolatedName("AI 19") + "（Local / m-1）")) << note().toStdString();
  struct Case {
    int members;
    QString model;
  };
  for (const Case& c : {Case{2000, "m-1"}, Case{20000, "m-1"}, Case{1, QString(100000, QChar('m'))}}) {
    SCOPED_TRACE(std::to_string(c.members) + " members, a model of " + std::to_string(c.model.size()) + " letters");
    SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(withAi(c.members, c.model))};
    emit session->changed();
    settle();
    EXPECT_TRUE(note().startsWith("本群 AI · " + isolatedName("AI 0"))) << note().left(80).toStdString();
    EXPECT_LE(note().size(), kBlockLetters + 200);
  }
}

// The header shows the chat's name, avatar, status and muted mark: a list row that changes only what
// the header never shows (the unread count, the last message) leaves every part of it standing, and a
// rename or a mute shows in the same header.
TEST_F(ConversationTest, TheHeaderStandsThroughUnreadAndLastMessageChangesAndShowsWhatItShows) {
  signIn("me");
  routeSync("c1");
  QVariantMap row = direct();
  const auto serve = [&](const QVariantMap& changes) {
    for (auto it = changes.begin(); it != changes.end(); ++it) row.insert(it.key(), it.value());
    chatRows = {QJsonObject::fromVariantMap(row)};
    await(session->refreshChats());
    settle();
  };
  serve({{"unread", 0}});
  openScreen(row);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  FloatingChatHeader* header = screen->header();
  const QPointer<QWidget> content = header->findChild<QWidget*>("chat-header-content");
  const QPointer<QLabel> name = header->findChild<QLabel*>("chat-header-name");
  const QPointer<QLabel> status = header->findChild<QLabel*>("chat-header-subtitle");
  const QPointer<PersonAvatar> avatar = header->findChild<PersonAvatar*>();
  const QPointer<PeerOnlineIndicator> dot = header->findChild<PeerOnlineIndicator*>();
  ASSERT_TRUE(content && name && status && avatar && dot);
  EXPECT_EQ(name->text(), "Peer");
  EXPECT_EQ(status->text(), "在路上");
  const auto standing = [&] { return content && name && status && avatar && dot; };

  for (const QVariantMap& changes :
       {QVariantMap{{"unread", 3}, {"lastMessage", QVariantMap{{"id", "m1"}, {"body", "hello"}}}},
        QVariantMap{{"unread", 4}, {"lastMessage", QVariantMap{{"id", "m2"}, {"body", "are you there"}}}},
        QVariantMap{{"unread", 0}}}) {
    serve(changes);
    EXPECT_TRUE(standing()) << "unread " << changes.value("unread").toInt();
  }
  EXPECT_EQ(header->findChild<QLabel*>("chat-header-muted"), nullptr);

  serve({{"name", "Peer at work"}, {"muted", true}, {"unread", 1}});
  EXPECT_TRUE(standing());
  auto* shown = header->findChild<QLabel*>("chat-header-name");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->text(), "Peer at work");
  EXPECT_EQ(shown->accessibleName(), "Peer at work");
  EXPECT_NE(header->findChild<QLabel*>("chat-header-muted"), nullptr);
}

}  // namespace
}  // namespace veko::test

namespace veko::test {
namespace {

// Messages that arrive at the end of an open chat are laid out by looking at them alone; the rows
// must still read as a whole layout of the list would give them.
TEST_F(ConversationTest, MessagesArrivingAtTheEndReadAsAWholeLayoutWouldShowThem) {
  signIn("me");
  routeSync("g1");
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  QJsonObject quoting = message("m002", 2, "peer", "about m009");
  quoting.insert("replyTo", "m009");
  session->mergeMessages("g1", {message("m001", 1), quoting});
  settle();
  const auto timeShown = [&](const QString& id) { return screen->rowOf(id)->findChild<QLabel*>("message-time"); };
  const auto quoteOf = [&](const QString& id) {
    auto* label = screen->rowOf(id)->findChild<QLabel*>("message-quote");
    return label ? label->text() : QString();
  };
  EXPECT_EQ(quoteOf("m002"), "↪ 查看引用消息");
  struct Step {
    QList<QJsonObject> arriving;
    QString id;
    bool time;
  };
  const Step steps[] = {
      {{message("m003", 3)}, "m003", false},                       // a minute later: no new time line
      {{message("m010", 10)}, "m010", true},                       // seven minutes later
      {{message("m011", 11), message("m016", 16)}, "m016", true},  // a batch: the gap is inside it
      {{message("m017", 17)}, "m017", false},
  };
  for (const Step& step : steps) {
    session->mergeMessages("g1", step.arriving);
    settle();
    ASSERT_NE(screen->rowOf(step.id), nullptr) << step.id.toStdString();
    EXPECT_EQ(timeShown(step.id) != nullptr, step.time) << step.id.toStdString();
  }
  EXPECT_EQ(timeShown("m011"), nullptr);
  // The quoted message arrives last: the row above that waited for it now quotes it.
  QJsonObject quoted = message("m009", 18, "peer", "the answer");
  quoted.insert("id", "m009");
  session->mergeMessages("g1", {quoted});
  settle();
  EXPECT_EQ(quoteOf("m002"), "↪ " + isolatedName("Peer") + "：the answer");
  EXPECT_EQ(screen->messages().size(), 8);
}

TEST_F(ConversationTest, TheMenuOffersAQuoteOnlyInGroupsAndCopiesTheBody) {
  signIn("me");
  routeSync("c1");
  routeSync("g1");
  for (const QVariantMap& chat : {direct(), group()}) {
    const bool isGroup = chat.value("kind") == "group";
    openScreen(chat);
    auto opening = screen->messageActions(message("m1", 1, "peer", "copy me"));
    settle();
    QWidget* sheet = nav->top();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QPushButton*>("message-action-quote") != nullptr, isGroup);
    ASSERT_NE(sheet->findChild<QPushButton*>("message-action-bookmark"), nullptr);
    EXPECT_EQ(sheet->findChild<QPushButton*>("message-action-bookmark")->text(), "收藏消息");
    sheet->findChild<QPushButton*>("message-action-copy")->click();
    await(opening);
    settle();
    EXPECT_EQ(QApplication::clipboard()->text(), "copy me");
    EXPECT_EQ(toastText(), "已复制");
    window.reset();
  }
}

// Names, bodies, file names and shared posts come from other people: every label shows them as
// written. Read as markup they would change the text (and could pull local files in as pictures).
TEST_F(ConversationTest, PeoplesTextIsShownAsWrittenNeverAsMarkup) {
  signIn("me");
  const QJsonObject sender{{"id", "peer"}, {"name", "<b>Peer</b>"}};
  QJsonObject first = message("m1", 1, "peer", "<i>first</i>");
  first.insert("sender", sender);
  QJsonObject reply = message("m2", 2, "peer", "answer");
  reply.insert("sender", sender);
  reply.insert("replyTo", "m1");
  QJsonObject file = message("m3", 3, "peer", "[文件] <u>doc</u>.txt");
  file.insert("sender", sender);
  file.insert("file", QJsonObject{{"id", "f1"}, {"name", "<u>doc</u>.txt"}, {"size", 5}});
  QJsonObject shared = message("m4", 4, "peer", "");
  shared.insert("sender", sender);
  shared.insert("isSharedPost", true);
  shared.insert("sharedPost",
                QJsonObject{{"id", "p1"}, {"author", QJsonObject{{"name", "<b>Author</b>"}}}, {"body", "<i>post</i>"}});
  store("g1", {message("old", 0, "peer", "<b>stored</b>")});
  routeSync("g1", QJsonArray{first, reply, file, shared});
  QVariantMap chat = group();
  chat.insert("aiMembers",
              QVariantList{QVariantMap{{"id", "ai1"}, {"name", "<b>Bot</b>"}, {"aiService", "s"}, {"aiModel", "m"}}});
  openScreen(chat);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading() && screen->messages().size() >= 4; }));
  // The stored message stays out of memory, so that revealing it opens the dialog.
  SessionProbe::messageCache(*session).insert("g1", {first, reply, file, shared});
  emit session->changed();
  screen->quote("m1");
  settle();
  auto markupShown = [](QWidget* root) {
    QStringList shown;
    for (QLabel* label : root->findChildren<QLabel*>()) {
      const bool rich = label->textFormat() == Qt::RichText ||
                        (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
      if (rich && label->text().contains(QRegularExpression("<(b|i|u)>"))) shown << label->text();
    }
    return shown;
  };
  EXPECT_EQ(markupShown(window.get()), QStringList());
  EXPECT_EQ(screen->rowOf("m2")->findChild<QLabel*>("message-quote")->text(),
            "↪ " + isolatedName("<b>Peer</b>") + "：<i>first</i>");
  EXPECT_EQ(screen->rowOf("m1")->findChild<QLabel*>("message-sender")->text(), "<b>Peer</b>");
  EXPECT_EQ(screen->rowOf("m3")->findChild<QLabel*>("chat-file-name")->text(), "<u>doc</u>.txt");
  EXPECT_EQ(screen->findChild<QLabel*>("chat-quote-text")->accessibleName(),
            isolatedName("<b>Peer</b>") + "：<i>first</i>");
  // A quoted message found only in the store opens in a dialog.
  auto showing = screen->showOriginal("old");
  settle(6);
  auto* dialog = qobject_cast<ui::DialogCard*>(nav->top());
  ASSERT_NE(dialog, nullptr);
  auto* original = dialog->findChild<QLabel*>("message-original-text");
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(original->text(), "<b>stored</b>");
  EXPECT_EQ(markupShown(dialog), QStringList());
  nav->pop();
  await(showing);
}

TEST_F(ConversationTest, AQuoteOfAMessageNotLoadedIsFoundInTheStore) {
  signIn("me");
  store("g1", {message("old", 1, "peer", "from long ago")});
  QJsonObject reply = message("m9", 9, "peer", "answering");
  reply.insert("replyTo", "old");
  routeSync("g1");
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  session->mergeMessages("g1", {reply});
  // Only the newest message is held in memory: the quote reads as a link to the original.
  SessionProbe::messageCache(*session).insert("g1", {reply});
  emit session->changed();
  settle();
  auto* quote = screen->rowOf("m9")->findChild<QLabel*>("message-quote");
  ASSERT_NE(quote, nullptr);
  EXPECT_EQ(quote->text(), "↪ 查看引用消息");
  auto showing = screen->showOriginal("old");
  settle(6);
  auto* dialog = qobject_cast<ui::DialogCard*>(nav->top());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->titleLabel()->text(), "Peer");
  nav->pop();
  await(showing);
  // Neither loaded nor stored.
  auto missing = screen->showOriginal("nowhere");
  await(missing);
  settle();
  EXPECT_EQ(toastText(), "原消息不可见");
}

// A quote a click follows to its original is followed from the keyboard too: a stop read as a button.
TEST_F(ConversationTest, AQuoteIsFollowedFromTheKeyboard) {
  signIn("me");
  store("g1", {message("old", 1, "peer", "from long ago")});
  QJsonObject reply = message("m9", 9, "peer", "answering");
  reply.insert("replyTo", "old");
  routeSync("g1");
  openScreen(group());
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  session->mergeMessages("g1", {reply});
  // The original is not loaded: following the quote shows it in a dialog.
  SessionProbe::messageCache(*session).insert("g1", {reply});
  emit session->changed();
  settle();
  auto* quote = screen->rowOf("m9")->findChild<QLabel*>("message-quote");
  ASSERT_NE(quote, nullptr);
  EXPECT_TRUE(quote->focusPolicy() & Qt::TabFocus);
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(quote);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->role(), QAccessible::Button);
  quote->setFocus(Qt::TabFocusReason);
  QTest::keyClick(quote, Qt::Key_Space);
  settle(6);
  EXPECT_NE(qobject_cast<ui::DialogCard*>(nav->top()), nullptr);
}

// In English the chat screen's quote texts read English, the Chinese joins included: the line of a
// quote not loaded, a loaded quote's "name: words", the quote action, the original's dialog, the quote
// tile's cancel button and the group's AI note. (All of them stayed Chinese.)
TEST_F(ConversationTest, InEnglishTheQuoteTextsReadEnglish) {
  setCurrentLanguage("en");
  signIn("me");
  store("g1", {message("old", 1, "peer", "from long ago")});
  QJsonObject reply = message("m9", 9, "peer", "answering");
  reply.insert("replyTo", "old");
  QJsonObject near = message("m10", 10, "peer", "again");
  near.insert("replyTo", "m9");
  routeSync("g1");
  QVariantMap withAi = group();
  withAi.insert("aiMembers", QVariantList{QVariantMap{{"name", "Scribe"}, {"aiService", "Local"}, {"aiModel", "m-2"}},
                                          QVariantMap{{"name", "Ink"}, {"aiService", "Local"}, {"aiModel", "m-3"}}});
  SessionProbe::chats(*session) = {QJsonObject::fromVariantMap(withAi)};
  openScreen(withAi);
  ASSERT_TRUE(waitUntil([&] { return !screen->loading(); }));
  session->mergeMessages("g1", {reply, near});
  SessionProbe::messageCache(*session).insert("g1", {reply, near});
  emit session->changed();
  settle();
  const auto quoteOf = [&](const QString& id) {
    auto* label = screen->rowOf(id)->findChild<QLabel*>("message-quote");
    return label ? label->text() : QString();
  };
  EXPECT_EQ(quoteOf("m9"), "↪ View quoted message");
  EXPECT_EQ(quoteOf("m10"), "↪ " + isolatedName("Peer") + ": answering");
  ASSERT_NE(screen->findChild<QLabel*>("chat-ai-note"), nullptr);
  EXPECT_EQ(screen->findChild<QLabel*>("chat-ai-note")->text(),
            "AI in this group · " + isolatedName("Scribe") + " (Local / m-2), " + isolatedName("Ink") +
                " (Local / m-3). Mentions and quotes send the related group messages to the model.");

  auto opening = screen->messageActions(message("m1", 1, "peer", "quote me"));
  settle();
  ASSERT_NE(nav->top(), nullptr);
  auto* quoteAction = nav->top()->findChild<QPushButton*>("message-action-quote");
  ASSERT_NE(quoteAction, nullptr);
  EXPECT_EQ(quoteAction->text(), "Quote and reply");
  nav->pop();
  await(opening);

  screen->quote("m9");
  settle();
  auto* cancel = screen->findChild<QToolButton*>("chat-quote-cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->toolTip(), "Cancel quote");
  EXPECT_EQ(cancel->accessibleName(), "Cancel quote");

  auto showing = screen->showOriginal("old");
  settle(6);
  auto* dialog = qobject_cast<ui::DialogCard*>(nav->top());
  ASSERT_NE(dialog, nullptr);
  QStringList buttons;
  for (auto* button : dialog->findChildren<QPushButton*>()) buttons << button->text();
  EXPECT_EQ(buttons, QStringList{"Close"});
  nav->pop();
  await(showing);
}

// The keyboard walks the conversation as it is drawn, both ways: the header above, then the history
// (its messages), then the composer below; Shift+Tab from the composer reaches the last message first.
TEST_F(ConversationTest, TabAndShiftTabWalkTheConversationAsDrawn) {
  signIn("me");
  routeSync("c1", {message("m1", 1, "peer", "first words"), message("m2", 2, "me", "second words")});
  openScreen(direct());
  ASSERT_TRUE(waitUntil([&] { return screen->findChildren<TailedBubble*>().size() >= 2; }));
  expectTabWalksAsDrawn(
      window.get(), screen,
      "返回 | 聊天资料 | 聊天功能 | Peer，first words，12月1日 09:01 | me，second words，12月1日 09:02 | 表情 | "
      "发消息… | 更多功能");
}

}  // namespace
}  // namespace veko::test
