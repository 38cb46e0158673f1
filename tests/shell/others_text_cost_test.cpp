// Every surface that shows what another person wrote, swept with texts of colour emoji: each lays out about
// what words of its length do on the same surface, when it is first shown and at every later paint, and
// decodes a colour emoji's picture once, not at every paint; and swept with markup: each shows it as
// written, never reading it as markup.
//
// A surface that joins the program (a screen, a row, a card that shows a name, a message, a post, a
// record, a listing) joins the catalogue below; the table of texts runs over all of it.
//
// Run with VEKO_COLOUR_GLYPHS=decoded to draw colour emoji the toolkit's own slow way (each glyph's picture
// decoded whenever its text is shaped): the sweep then shows what it guards. Each row prints its counts;
// VEKO_SWEEP_SURFACE and VEKO_SWEEP_TEXT (a part of a name) run only the surfaces and texts whose names
// hold them.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>
#include <tuple>

#include "app/core/community/community_record.h"
#include "app/core/community/community_service.h"
#include "app/core/store/chat_files.h"
#include "app/platform/glyphs/colour_glyphs.h"
#include "app/ui/account/account_restriction.h"
#include "app/ui/agent/agent_module_market.h"
#include "app/ui/agent/module_catalog_widgets.h"
#include "app/ui/ai/ai_chat_rows.h"
#include "app/ui/chat_header.h"
#include "app/ui/chat_panels.h"
#include "app/ui/chats/chat_message_row.h"
#include "app/ui/chats/chat_strips.h"
#include "app/ui/chats/chat_tile.h"
#include "app/ui/chats/contact_details.h"
#include "app/ui/chats/conversation_search.h"
#include "app/ui/chats/friends_screen.h"
#include "app/ui/chats/group_details.h"
#include "app/ui/chats/group_mention.h"
#include "app/ui/chats/login_devices.h"
#include "app/ui/community/community_audit_screen.h"
#include "app/ui/community/community_members_screen.h"
#include "app/ui/community/community_record_screen.h"
#include "app/ui/community/community_screen.h"
#include "app/ui/community/departments_screen.h"
#include "app/ui/community/join_requests_screen.h"
#include "app/ui/community/record_responses_screen.h"
#include "app/ui/feed/people/following_screen.h"
#include "app/ui/feed/people/publisher_profile.h"
#include "app/ui/feed/people/social_management.h"
#include "app/ui/feed/people/user_profile.h"
#include "app/ui/feed/people/world_search.h"
#include "app/ui/feed/post_card.h"
#include "app/ui/feed/post_detail.h"
#include "app/ui/feed/post_forward.h"
#include "app/ui/helpers.h"
#include "app/ui/image_viewer.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/reports/moderation.h"
#include "app/ui/reports/notification_center.h"
#include "app/ui/reports/report_tickets.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/screen_fixture.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_text.h"
#include "tests/support/text_shaping.h"
#include "tests/support/text_work.h"
#include "tests/support/wait_until.h"

namespace veko::test {
namespace {

const QString kFamily = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");

// `piece` repeated to `units` code units at most.
QString repeated(const QString& piece, int units) {
  QString text;
  while (text.size() + piece.size() <= units) text += piece;
  return text;
}

QString words(int units) { return repeated(QStringLiteral("word "), units); }

QByteArray png() {
  QImage image(64, 48, QImage::Format_RGB32);
  image.fill(QColor("#6699CC"));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

class OthersTextCost : public ScreenTest {
 protected:
  OthersTextCost() {
    signIn("me");
    if (qEnvironmentVariable("VEKO_COLOUR_GLYPHS") == QLatin1String("decoded"))
      platform::setColourGlyphMeasuresOnly(false);
    // What the loading surfaces ask for, each answering with `text` where another person's words go.
    server.route("GET", "/posts/*", [this](const TestRequest&) {
      QJsonObject shown = post("p1");
      shown.insert("comments", QJsonArray{QJsonObject{{"name", text}, {"userId", "u2"}, {"body", text}},
                                          QJsonObject{{"name", text}, {"userId", "u3"}, {"body", text}}});
      return TestResponse::json({{"post", shown}});
    });
    server.route("GET", "/users/*", [this](const TestRequest&) {
      return TestResponse::json(
          {{"user", QJsonObject{{"id", "u2"}, {"name", text}, {"statusText", text}, {"accountNumber", text}}},
           {"relation", "none"},
           {"counts", QJsonObject{{"following", 3}, {"followers", 12}}}});
    });
    server.route("GET", "/posts", [this](const TestRequest&) {
      return TestResponse::json({{"posts", QJsonArray{post("p1"), post("p2")}}, {"hasMore", false}});
    });
    server.route("GET", "/chats/g1", [this](const TestRequest&) {
      return TestResponse::json({{"chat", QJsonObject::fromVariantMap(group())}});
    });
    server.route("GET", "/publishers/*", [this](const TestRequest&) {
      return TestResponse::json(
          {{"publisher", QJsonObject{{"id", "pub1"}, {"name", text}, {"accountNumber", text}, {"bio", text}}}});
    });
    server.route("GET", "/moderation/posts", [this](const TestRequest&) {
      QJsonObject removed = post("p2");
      removed.insert("moderation", QJsonObject{{"state", "removed"}, {"reason", text}});
      return TestResponse::json({{"posts", QJsonArray{post("p1"), removed}}, {"hasMore", false}});
    });
    server.route("GET", "/moderation/posts/*", TestResponse::raw(200, png(), "image/png"));
    server.route("GET", "/chats/g1/community/records", [this](const TestRequest&) {
      QJsonArray items, messages;
      for (const QString& id : {QStringLiteral("r1"), QStringLiteral("r2")}) {
        const QJsonObject row = recordRow(id, "announcement");
        items.append(row);
        messages.append(recordMessage(row));
      }
      return TestResponse::json({{"items", items}, {"messages", messages}, {"hasMore", false}});
    });
    server.route("GET", "/blocks", [this](const TestRequest&) {
      QJsonArray users;
      for (int i = 0; i < 4; ++i)
        users.append(QJsonObject{{"id", QStringLiteral("b%1").arg(i)}, {"name", text}, {"accountNumber", text}});
      return TestResponse::json({{"users", users}});
    });
    server.route("GET", "/bookmarks", [this](const TestRequest&) {
      const QJsonObject message{{"id", "m1"},
                                {"chatId", "g1"},
                                {"chatName", text},
                                {"body", text},
                                {"sender", QJsonObject{{"id", "u2"}, {"name", text}}},
                                {"createdAt", "2026-01-01T08:00:00Z"}};
      return TestResponse::json({{"posts", QJsonArray{post("p1"), post("p2")}}, {"messages", QJsonArray{message}}});
    });
    // A group's management pages: its members, who asks to join, what was done, who answered a record.
    server.route("GET", "/chats/g1/community/members", [this](const TestRequest&) {
      QJsonArray items;
      for (int i = 0; i < 5; ++i)
        items.append(
            QJsonObject{{"id", QStringLiteral("u%1").arg(i)}, {"name", text}, {"nickname", text}, {"role", "member"}});
      return TestResponse::json({{"items", items}, {"hasMore", false}});
    });
    server.route("GET", "/chats/g1/community/requests", [this](const TestRequest&) {
      QJsonArray items;
      for (int i = 0; i < 3; ++i)
        items.append(QJsonObject{{"id", QStringLiteral("q%1").arg(i)},
                                 {"user", QJsonObject{{"id", QStringLiteral("u%1").arg(i)}, {"name", text}}}});
      return TestResponse::json({{"items", items}, {"hasMore", false}});
    });
    server.route("GET", "/chats/g1/community/audit", [this](const TestRequest&) {
      QJsonArray items;
      for (int i = 0; i < 3; ++i)
        items.append(QJsonObject{{"action", "group-silence"},
                                 {"createdAt", "2026-01-01T08:00:00Z"},
                                 {"actor", QJsonObject{{"id", "u1"}, {"name", text}}},
                                 {"targetUser", QJsonObject{{"id", "u2"}, {"name", text}}}});
      return TestResponse::json({{"items", items}, {"hasMore", false}});
    });
    server.route("GET", "/chats/g1/community/records/e1", [](const TestRequest&) {
      return TestResponse::json({{"item", QJsonObject{{"id", "e1"},
                                                      {"kind", "event"},
                                                      {"canManage", true},
                                                      {"counts", QJsonObject{{"registered", 3}, {"checked-in", 1}}}}}});
    });
    server.route("GET", "/chats/g1/community/records/e1/responses", [this](const TestRequest&) {
      QJsonArray items;
      for (const char* status : {"registered", "checked-in", "registered"})
        items.append(QJsonObject{{"status", status}, {"user", QJsonObject{{"id", "u2"}, {"name", text}}}});
      return TestResponse::json({{"items", items}, {"hasMore", false}});
    });
    // Reports: the reporter's reason, the moderators' reasons and the reported post are others' words.
    server.route("GET", "/reports*", [this](const TestRequest& request) {
      if (request.path() == "/reports")
        return TestResponse::json(
            {{"reports", QJsonArray{ticket("t1"), ticket("t2"), ticket("t3")}}, {"hasMore", false}});
      if (request.path().endsWith("/post-image")) return TestResponse::raw(200, png(), "image/png");
      return TestResponse::json({{"report", ticket("t1")}});
    });
    server.route("GET", "/auth/sessions", [this](const TestRequest&) {
      QJsonArray rows;
      for (const QJsonObject& row : logins()) rows.append(row);
      return TestResponse::json({{"sessions", rows}});
    });
    // The stage every surface is shown on, in a themed window with a navigator, as the program shows pages.
    stage = new QWidget();
    column = new QVBoxLayout(stage);
    column->setContentsMargins(0, 0, 0, 0);
    showWindow(stage, {900, 860}, false);
    settle();
  }
  ~OthersTextCost() override {
    platform::setColourGlyphMeasuresOnly(true);
    window.reset();
  }

  QJsonObject post(const QString& id) const {
    return {{"id", id},          {"body", text},
            {"scope", "public"}, {"createdAt", "2026-01-01T00:00:00Z"},
            {"likes", 2},        {"author", QJsonObject{{"id", "u2"}, {"name", text}, {"accountNumber", text}}}};
  }
  // This account's logins, each named as the device that signed in named itself.
  QList<QJsonObject> logins() const {
    QList<QJsonObject> rows;
    for (int i = 0; i < 3; ++i)
      rows << QJsonObject{{"id", QStringLiteral("s%1").arg(i)},
                          {"label", text},
                          {"platform", "linux"},
                          {"deviceSlot", i == 0 ? "computer" : "phone"},
                          {"lastSeenAt", "2026-12-14T08:05:06.789Z"},
                          {"current", i == 0}};
    return rows;
  }
  QJsonObject ticket(const QString& id) const {
    return {{"id", id},
            {"type", "post"},
            {"reason", text},
            {"status", "resolved"},
            {"decision", "warning"},
            {"decisionReason", text},
            {"handoffReason", text},
            {"handoffAt", "2026-01-01T00:00:00Z"},
            {"post", QJsonObject{{"body", text}, {"scope", "public"}}}};
  }
  // A group whose name, type and members' names are others' words, with its public account.
  QVariantMap group() const {
    QVariantList members{QVariantMap{{"id", "me"}, {"name", "me"}, {"role", "owner"}}};
    for (int i = 0; i < 5; ++i)
      members << QVariantMap{
          {"id", QStringLiteral("u%1").arg(i)}, {"name", text}, {"nickname", text}, {"role", "member"}};
    return {{"id", "g1"},
            {"kind", "group"},
            {"name", text},
            {"typeLabel", text},
            {"ownerId", "me"},
            {"role", "owner"},
            {"canManage", true},
            {"memberCount", 6},
            {"members", members},
            {"publisher", QVariantMap{{"id", "pub1"}, {"name", text}, {"accountNumber", text}, {"canPost", true}}}};
  }
  static QJsonObject recordRow(const QString& id, const QString& kind) {
    return {{"id", id},          {"kind", kind},    {"messageId", "m-" + id},
            {"createdBy", "u9"}, {"state", "open"}, {"createdAt", "2026-01-01T08:00:00Z"}};
  }
  // The record's message as the group's encryption hands it over (recorded here, so "decrypted" as sent).
  QJsonObject recordMessage(const QJsonObject& row) const {
    const QJsonObject community{{"id", row.value("id")},
                                {"kind", row.value("kind")},
                                {"title", text},
                                {"body", text},
                                {"options", QJsonArray{text, text}},
                                {"metadata", QJsonObject{}},
                                {"protocol", kCommunityProtocol}};
    return {{"id", row.value("messageId")}, {"chatId", "g1"},         {"senderId", "u9"},
            {"senderRole", "owner"},        {"community", community}, {"encryption", QJsonObject{{"c", 1}}}};
  }

  // One surface: what it makes for a text (another person's words in every place it shows them), and,
  // for a surface that loads what it shows, when it has.
  struct Surface {
    const char* name;
    std::function<QWidget*()> make;
    std::function<bool(QWidget*)> ready;
  };

  QList<Surface> catalogue() {
    const auto chat = [this] {
      return QVariantMap{{"id", "d1"},
                         {"kind", "direct"},
                         {"name", text},
                         {"lastMessage", text},
                         {"updatedAt", "2026-12-14T09:00:00Z"},
                         {"unread", 3},
                         {"members", QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}},
                                                  QVariantMap{{"id", "u2"}, {"name", text}}}}};
    };
    // A group as the chat list holds it, its kind named by the server.
    const auto groupChat = [this] {
      return QVariantMap{{"id", "g1"},
                         {"kind", "group"},
                         {"name", text},
                         {"typeLabel", text},
                         {"memberCount", 6},
                         {"lastMessage", text},
                         {"updatedAt", "2026-12-14T09:00:00Z"}};
    };
    const auto rows = [this](std::function<void(MessageRowParts&)> shape) {
      return [this, shape]() -> QWidget* {
        auto* box = new QWidget();
        auto* list = new QVBoxLayout(box);
        for (int i = 0; i < 3; ++i) {
          MessageRowParts parts;
          parts.message = QJsonObject{{"id", QStringLiteral("m%1").arg(i)},
                                      {"body", QStringLiteral("ok")},
                                      {"sender", QJsonObject{{"id", "u2"}, {"name", text}}}};
          parts.group = true;
          parts.chatName = text;
          parts.timeText = QStringLiteral("09:41");
          parts.time = i == 0;
          shape(parts);
          list->addWidget(new MessageRow(parts, &facts, box));
        }
        return box;
      };
    };
    return {
        {"chat list rows",
         [this, chat, groupChat] {
           auto* box = new QWidget();
           auto* list = new QVBoxLayout(box);
           ChatLinks links;
           links.facts = &facts;
           for (int i = 0; i < 4; ++i)
             list->addWidget(new ChatTile(
                 i < 2 ? chat() : groupChat(), session.get(), links, [] {}, true, box));
           return box;
         },
         {}},
        {"message bubbles in a group",
         rows([this](MessageRowParts& parts) { parts.message.insert("body", text); }),
         {}},
        {"reply quotes",
         rows([this](MessageRowParts& parts) {
           parts.message.insert("replyTo", QJsonObject{{"id", "m0"}, {"body", text}});
           parts.quote = text;
         }),
         {}},
        {"file cards",
         rows([this](MessageRowParts& parts) {
           parts.message.insert("body", QStringLiteral("[文件]"));
           parts.message.insert("file", QJsonObject{{"name", text}, {"size", 1024}});
         }),
         {}},
        {"shared posts in bubbles",
         rows([this](MessageRowParts& parts) {
           parts.message.insert("isSharedPost", true);
           parts.message.insert("sharedPost", post("p1"));
         }),
         {}},
        {"conversation header",
         [this, chat] {
           auto* input = new QTextDocument();
           auto* header = new FloatingChatHeader(&facts, chat(), QVariantMap{{"id", "u2"}, {"name", text}}, input,
                                                 {{}, [] {}, [] {}, [] {}});
           input->setParent(header);
           header->setSubtitle(text);
           return header;
         },
         {}},
        {"feed cards",
         [this] {
           auto* box = new QWidget();
           auto* list = new QVBoxLayout(box);
           PostCard::Options options;
           options.feedText = true;
           for (const char* id : {"p1", "p2", "p3"}) {
             QJsonObject shown = post(QString::fromLatin1(id));
             shown.insert("comments", QJsonArray{QJsonObject{{"name", text}, {"userId", "u3"}, {"body", text}}});
             // What the moderators wrote on a warned post.
             if (QLatin1String(id) == QLatin1String("p3"))
               shown.insert("moderation", QJsonObject{{"state", "warning"}, {"reason", text}});
             list->addWidget(new PostCard(session.get(), &facts, links, shown, options, box));
           }
           return box;
         },
         {}},
        {"post page with replies",
         [this] { return new PostDetailScreen(session.get(), &facts, links, post("p1"), false); },
         [](QWidget* made) { return !static_cast<PostDetailScreen*>(made)->loading(); }},
        {"friends page",
         [this] {
           QList<QJsonObject> people;
           for (int i = 0; i < 4; ++i)
             people << QJsonObject{{"id", QStringLiteral("f%1").arg(i)}, {"name", text}, {"accountNumber", text}};
           SessionProbe::friends(*session) = people;
           SessionProbe::incomingRequests(*session) = people.mid(0, 2);
           ChatLinks links;
           links.facts = &facts;
           return new FriendsScreen(session.get(), links);
         },
         {}},
        {"following list",
         [this] {
           QList<QJsonObject> people;
           for (int i = 0; i < 4; ++i)
             people << QJsonObject{{"id", QStringLiteral("f%1").arg(i)}, {"name", text}, {"accountNumber", text}};
           SessionProbe::following(*session) = people;
           ChatLinks links;
           links.facts = &facts;
           return new FollowingScreen(session.get(), &facts, links, false);
         },
         {}},
        {"group details", [this] { return new GroupScreen(session.get(), group(), {}); },
         [](QWidget* made) { return !static_cast<GroupScreen*>(made)->loading(); }},
        {"person page",
         [this] {
           ChatLinks links;
           links.facts = &facts;
           return new UserProfileScreen(session.get(), &facts, links, QVariantMap{{"id", "u2"}, {"name", text}}, false);
         },
         [](QWidget* made) {
           auto* page = static_cast<UserProfileScreen*>(made);
           return !page->loading() && !page->posts().isEmpty();
         }},
        {"group record page",
         [this] {
           QJsonObject row = recordRow("p1", "poll");
           row.insert("optionCount", 2);
           row.insert("canParticipate", true);
           QJsonObject content = recordMessage(row).value("community").toObject();
           row.insert("content", content);
           return new CommunityRecordScreen(std::make_shared<CommunityService>(session, "g1"), row);
         },
         {}},
        {"group record cards",
         [this] {
           return new CommunityRecordsList(std::make_shared<CommunityService>(session, "g1"), "announcement", false,
                                           [] {});
         },
         [](QWidget* made) {
           auto* list = static_cast<CommunityRecordsList*>(made);
           return !list->loading() && list->items().size() == 2;
         }},
        {"notification rows",
         [this] {
           auto* box = new QWidget();
           auto* list = new QVBoxLayout(box);
           const QJsonObject record{{"id", "n1"},      {"actor", QJsonObject{{"id", "u2"}, {"name", text}}},
                                    {"comment", text}, {"postPreview", text},
                                    {"read", false},   {"createdAt", "2026-01-01T00:00:00Z"}};
           for (const char* kind : {"comments", "likes", "followers"})
             list->addWidget(new NotificationRow(
                 record, QString::fromLatin1(kind), &facts, [] {}, box));
           return box;
         },
         {}},
        {"picture viewer's caption",
         [this] {
           ViewerOptions options;
           options.chatTitle = text;
           options.post = post("p1").toVariantMap();
           options.facts = &facts;
           return new ImageViewerScreen(session.get(), png(), options);
         },
         {}},
        {"module market cards",
         [this] {
           auto* box = new QWidget();
           auto* list = new QVBoxLayout(box);
           for (int i = 0; i < 3; ++i) {
             const MarketEntry shown = MarketEntry::from(QJsonObject{{"id", QStringLiteral("m%1").arg(i)},
                                                                     {"name", text},
                                                                     {"summary", text},
                                                                     {"author", text},
                                                                     {"category", text},
                                                                     {"version", 1}});
             ModuleCatalogCard::Fields fields;
             fields.title = shown.name;
             fields.summary = shown.summary;
             fields.category = shown.category;
             fields.footnote = shown.author;
             fields.actionLabel = QStringLiteral("查看与安装");
             list->addWidget(new ModuleCatalogCard(std::move(fields), box));
           }
           return box;
         },
         {}},
        {"AI chat rows",
         [this] {
           auto* box = new QWidget();
           auto* list = new QVBoxLayout(box);
           for (const char* role : {"user", "assistant"}) {
             AiRowParts parts;
             parts.message = QJsonObject{{"id", QString::fromLatin1(role)},
                                         {"role", QString::fromLatin1(role)},
                                         {"body", text},
                                         {"reasoning", text}};
             parts.mine = QLatin1String(role) == QLatin1String("user");
             parts.reasoningTitle = QStringLiteral("思考过程");
             parts.copyLabel = QStringLiteral("复制回答");
             parts.wholeTitle = QStringLiteral("完整回答");
             list->addWidget(new AiMessageRow(parts, box));
           }
           return box;
         },
         {}},
        {"composer's quote strip",
         [this] {
           auto* strips = new ChatStrips(&facts, "d1", {{}, {}, [] {}});
           strips->setQuote(text, 700);
           return strips;
         },
         {}},
        {"contact details",
         [this, chat] {
           DetailsLinks links;
           links.facts = &facts;
           return new ContactDetailsScreen(
               session.get(), chat(),
               QVariantMap{{"id", "u2"}, {"name", text}, {"accountNumber", text}, {"statusText", text}}, links);
         },
         {}},
        {"mention picker",
         [this] {
           QList<QJsonObject> members;
           for (int i = 0; i < 6; ++i)
             members << QJsonObject{{"id", QStringLiteral("u%1").arg(i)}, {"name", text}, {"role", "member"}};
           return new GroupMentionPicker(nullptr, members);
         },
         {}},
        {"publisher page",
         [this] {
           return new PublisherProfileScreen(session.get(), &facts, links, "pub1", QVariantMap{{"name", text}});
         },
         [](QWidget* made) { return !static_cast<PublisherProfileScreen*>(made)->loading(); }},
        {"post forward sheet",
         [this] {
           // The friends it offers, as the session last loaded them.
           QList<QJsonObject> friends;
           for (int i = 0; i < 4; ++i)
             friends << QJsonObject{{"id", QStringLiteral("f%1").arg(i)}, {"name", text}, {"accountNumber", text}};
           SessionProbe::friends(*session) = friends;
           return new PostForwardSheet(session.get(), &facts, post("p1"));
         },
         {}},
        {"post review (moderation)", [this] { return new ModerationPostsScreen(session.get()); },
         [](QWidget* made) {
           auto* page = static_cast<ModerationPostsScreen*>(made);
           return !page->loading() && page->posts().size() == 2;
         }},
        {"conversation header: status line",
         [this, chat] {
           auto* input = new QTextDocument();
           auto* header =
               new FloatingChatHeader(&facts, chat(), QVariantMap{{"id", "u2"}, {"name", text}, {"statusText", text}},
                                      input, {{}, [] {}, [] {}, [] {}});
           input->setParent(header);
           return header;
         },
         {}},
        {"conversation header: group kind",
         [this, groupChat] {
           auto* input = new QTextDocument();
           auto* header = new FloatingChatHeader(&facts, groupChat(), {}, input, {{}, [] {}, [] {}, [] {}});
           input->setParent(header);
           return header;
         },
         {}},
        {"conversation search results",
         [this, chat, groupChat] {
           QList<QJsonObject> chats;
           for (int i = 0; i < 4; ++i) {
             QJsonObject one = QJsonObject::fromVariantMap(i < 2 ? chat() : groupChat());
             one.insert("id", QStringLiteral("c%1").arg(i));
             chats << one;
           }
           SessionProbe::chats(*session) = chats;
           const auto tile = [this](const QVariantMap& shown, std::function<void()> tap) -> QWidget* {
             ChatLinks links;
             links.facts = &facts;
             return new ChatTile(shown, session.get(), links, std::move(tap), true);
           };
           // A query the names hold: their first letter.
           return new ConversationSearch(session.get(), text.left(2), {}, tile);
         },
         [](QWidget* made) { return static_cast<ConversationSearch*>(made)->matchIds().size() == 4; }},
        {"world search results",
         [this] {
           SessionProbe::worldPosts(*session) = {post("p1"), post("p2"), post("p3")};
           return new WorldSearchScreen(session.get(), &facts, links);
         },
         // A query the posts hold (their first letter), and the pause after the last key gone by.
         [this](QWidget* made) {
           auto* page = static_cast<WorldSearchScreen*>(made);
           if (page->field()->text().isEmpty()) {
             page->field()->setText(text.left(2));
             clock.advance(std::chrono::milliseconds(250));
           }
           return !page->results().isEmpty();
         }},
        // The page lays out both tabs: the saved posts (feed cards) and, turned to, the saved messages.
        {"bookmarks",
         [this] {
           ChatLinks links;
           links.facts = &facts;
           return new BookmarksScreen(session.get(), &facts, links);
         },
         // Loaded, then turned to the messages' tab until it fills the page.
         [](QWidget* made) {
           auto* page = static_cast<BookmarksScreen*>(made);
           if (page->loading() || page->messages().size() != 1) return false;
           page->selectTab(1);
           QWidget* messages = page->list(1);
           return messages->visibleRegion().boundingRect().width() >= messages->width() - 1;
         }},
        {"blacklist", [this] { return new BlacklistScreen(session.get(), &facts); },
         [](QWidget* made) { return !static_cast<BlacklistScreen*>(made)->loading(); }},
        {"community members",
         [this] {
           return new CommunityMembersScreen(std::make_shared<CommunityService>(session, "g1"),
                                             {{"canManage", true}, {"role", "owner"}}, {});
         },
         [](QWidget* made) {
           auto* page = static_cast<CommunityMembersScreen*>(made);
           return !page->loading() && page->rows().size() == 5;
         }},
        {"join requests", [this] { return new JoinRequestsScreen(std::make_shared<CommunityService>(session, "g1")); },
         [](QWidget* made) {
           auto* page = static_cast<JoinRequestsScreen*>(made);
           return !page->loading() && page->rows().size() == 3;
         }},
        {"departments",
         [this] {
           QList<QJsonObject> rows;
           for (int i = 0; i < 4; ++i)
             rows << QJsonObject{{"id", QStringLiteral("d%1").arg(i)},
                                 {"parentId", i == 0 ? QJsonValue() : QJsonValue("d0")},
                                 {"memberCount", 3},
                                 {"content", QJsonObject{{"title", text}, {"body", text}}}};
           return new DepartmentsScreen(std::make_shared<CommunityService>(session, "g1"), rows, true);
         },
         {}},
        {"community audit",
         [this] { return new CommunityAuditScreen(std::make_shared<CommunityService>(session, "g1")); },
         [](QWidget* made) {
           auto* page = static_cast<CommunityAuditScreen*>(made);
           return !page->loading() && page->entries().size() == 3;
         }},
        {"record responses",
         [this] {
           return new RecordResponsesScreen(std::make_shared<CommunityService>(session, "g1"),
                                            QJsonObject{{"id", "e1"}, {"kind", "event"}});
         },
         [](QWidget* made) {
           auto* page = static_cast<RecordResponsesScreen*>(made);
           return !page->loading() && page->rows().size() == 3;
         }},
        {"report tickets", [this] { return new ReportTicketsScreen(session.get()); },
         [](QWidget* made) {
           auto* page = static_cast<ReportTicketsScreen*>(made);
           return !page->loading() && page->tickets().size() == 3;
         }},
        {"report details", [this] { return new ReportDetailScreen(session.get(), "t1"); },
         [](QWidget* made) { return static_cast<ReportDetailScreen*>(made)->ticket().has_value(); }},
        {"transfer row: a received file's name",
         [this] {
           auto* box = new QWidget();
           auto* list = new QVBoxLayout(box);
           for (int i = 0; i < 3; ++i) {
             auto* transfer = new ChatTransfer(nullptr, [] { return true; });
             transfer->setParent(box);
             transfer->update(QStringLiteral("正在下载"));
             list->addWidget(new ChatTransferStatus(transfer, text, box));
           }
           return box;
         },
         {}},
        {"login devices",
         [this] {
           SessionProbe::loginSessions(*session) = logins();
           return new LoginDevicesScreen(session.get());
         },
         {}},
        // Last: the account stays restricted after it.
        {"restriction page: the ban's reason",
         [this] {
           QJsonObject user = *session->user();
           user.insert("moderation",
                       QJsonObject{{"penalties", QJsonArray{QJsonObject{{"kind", "account"},
                                                                        {"reason", text},
                                                                        {"expiresAt", "2099-01-01T00:00:00.000Z"}}}}});
           SessionProbe::user(*session) = user;
           return new AccountRestrictionScreen(session.get());
         },
         {}},
    };
  }

  // What the text engine was given, and the colour glyph pictures decoded.
  struct Work {
    Shaped shaped;
    long long pictures = 0;
  };
  struct Cost {
    Work first;
    Work later;
  };
  static Work workOf(const std::function<void()>& work) {
    const long long pictures = platform::colourGlyphPicturesDecoded();
    Work out;
    out.shaped = laidOutBy(work);
    out.pictures = platform::colourGlyphPicturesDecoded() - pictures;
    return out;
  }

  // The first show of `surface` with `shown` (made, placed, loaded and painted), then three later paints
  // of the window.
  Cost cost(const Surface& surface, const QString& shown) {
    text = shown;
    QWidget* made = nullptr;
    bool loaded = true;
    const auto showIt = [&] {
      made = surface.make();
      column->addWidget(made);
      made->show();
      if (surface.ready) loaded = waitUntil([&] { return surface.ready(made); }, Waiting{}) && loaded;
      settle(1);
      window->grab();
    };
    const auto takeAway = [&] {
      delete made;
      made = nullptr;
      settle();
    };
    Cost out;
    out.first = workOf(showIt);
    // However wide its letters, what a page offers stays on it: no button is pushed out of sight to the
    // right of a page that does not scroll sideways.
    for (const QScrollArea* area : made->findChildren<QScrollArea*>()) {
      if (!area->widget() || !area->isVisibleTo(made) || area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff)
        continue;
      for (const QAbstractButton* button : area->widget()->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(area->widget())) continue;
        EXPECT_LT(button->mapTo(area->viewport(), QPoint(0, 0)).x(), area->viewport()->width())
            << surface.name << ": " << button->objectName().toStdString() << " is out of sight";
      }
    }
    out.later = workOf([&] {
      for (int i = 0; i < 3; ++i) window->grab();
    });
    picture(QStringLiteral("others-text-%1-%2").arg(QString::fromUtf8(surface.name)).arg(qHash(shown)));
    EXPECT_TRUE(loaded) << surface.name << " never showed what it loads";
    takeAway();
    return out;
  }

  // `surface` made for `shown`, placed, loaded and painted once; the caller deletes it.
  QWidget* shownOnce(const Surface& surface, const QString& shown) {
    text = shown;
    QWidget* made = surface.make();
    column->addWidget(made);
    made->show();
    if (surface.ready) {
      EXPECT_TRUE(waitUntil([&] { return surface.ready(made); }, Waiting{}))
          << surface.name << " never showed what it loads";
    }
    settle(1);
    window->grab();
    return made;
  }

  // What one paint of `surface` showing `shown` (made, placed and loaded) costs the text engine, counted.
  TextWork drawn(const Surface& surface, const QString& shown) {
    text = shown;
    QWidget* made = surface.make();
    column->addWidget(made);
    made->show();
    const bool loaded = !surface.ready || waitUntil([&] { return surface.ready(made); }, Waiting{});
    EXPECT_TRUE(loaded) << surface.name << " never showed what it loads";
    settle(1);
    // All of it, as tall as it asks to be: what lies below the window was laid out too.
    const int tall = made->hasHeightForWidth() ? made->heightForWidth(made->width()) : made->sizeHint().height();
    made->resize(made->width(), std::max(made->height(), tall));
    const TextWork work = textWorkOf(made);
    delete made;
    settle();
    return work;
  }

  QString text;
  QWidget* stage = nullptr;
  QVBoxLayout* column = nullptr;
  SocialLinks links;
};

TEST_F(OthersTextCost, ColourEmojiCostWhatWordsCostOnEverySurfaceAtFirstAndLaterPaints) {
  struct Hostile {
    const char* name;
    QString text;
    QString words;  // what it is held against: words of its length in its scripts, or of what a surface shows
  };
  const QString family = kFamily.repeated(400);
  const QString plain = QStringLiteral("\U0001F600").repeated(2000);
  const QString tonesAndFlags = repeated(
      QStringLiteral("\U0001F44B\U0001F3FD\U0001F1E8\U0001F1F3\U0001F44D\U0001F3FF\U0001F1EF\U0001F1F5 "), 4000);
  const QString amongChinese = repeated(QStringLiteral("你好\U0001F600世界\U0001F389 "), 4000);
  const QString name = kFamily.repeated(64);
  const QList<Hostile> hostiles = {
      {"400 joined family emoji", family, words(family.size())},
      {"2,000 plain emoji", plain, words(plain.size())},
      {"skin tones and flags", tonesAndFlags, words(tonesAndFlags.size())},
      {"emoji among Chinese", amongChinese, repeated(QStringLiteral("你好天气世界晴朗 "), 4000)},
      {"a name of 64 joined emoji", name, words(name.size())},
      // One step aside, a longer form: a text of any length costs a surface what the part it shows costs.
      {"a quarter megabyte of words", words(1 << 18), words(kBlockLetters)},
  };
  // Generous: a fault (a whole text laid out) lays out a hundred times a block of words and more. The limit
  // leaves room for joined emoji: a family is one letter of seven characters, and the bounds keep letters,
  // not characters. A fault of the pictures (each decoded at every shaping) decodes one for each emoji laid
  // out, thousands: the pictures are held to the distinct emoji a surface draws (flags and skin tones are
  // dozens), at a few sizes, when first shown, and to none at later paints.
  constexpr double kLimit = 20;
  constexpr qint64 kSlack = 2000;
  constexpr long long kFirstPictures = 256;
  for (const Surface& surface : catalogue()) {
    if (!QString::fromUtf8(surface.name).contains(qEnvironmentVariable("VEKO_SWEEP_SURFACE"))) continue;
    SCOPED_TRACE(surface.name);
    for (const Hostile& hostile : hostiles) {
      if (!QString::fromUtf8(hostile.name).contains(qEnvironmentVariable("VEKO_SWEEP_TEXT"))) continue;
      SCOPED_TRACE(hostile.name);
      const Cost ordinary = cost(surface, hostile.words);
      const Cost emoji = cost(surface, hostile.text);
      std::printf(
          "%-28s %-26s first %7lld / %7lld characters of words, %3lld pictures;  later %7lld / %7lld, %3lld "
          "pictures\n",
          surface.name, hostile.name, (long long)emoji.first.shaped.characters,
          (long long)ordinary.first.shaped.characters, emoji.first.pictures, (long long)emoji.later.shaped.characters,
          (long long)ordinary.later.shaped.characters, emoji.later.pictures);
      std::fflush(stdout);
      // Characters and letters: each emoji is a run of its own face, which words of one face are not.
      for (const auto& [what, mine, words] : {std::tuple{"first show", emoji.first.shaped, ordinary.first.shaped},
                                              std::tuple{"later paints", emoji.later.shaped, ordinary.later.shaped}}) {
        EXPECT_LE(double(mine.characters), kLimit * double(words.characters) + double(kSlack))
            << what << ": laid out " << mine << " against " << words << " of words; at most " << kLimit
            << " times as many characters for a text of any length";
        EXPECT_LE(mine.longestLetter, kLongestLetter) << what << ": laid out " << mine;
      }
      EXPECT_LE(emoji.first.pictures, kFirstPictures)
          << "first show decoded " << emoji.first.pictures << " colour glyph pictures; at most " << kFirstPictures
          << " for a text of any number of emoji";
      EXPECT_EQ(emoji.later.pictures, 0) << "three later paints decoded " << emoji.later.pictures
                                         << " colour glyph pictures";
    }
  }
}

// Markup another person can send, and what a surface that read it as markup would do: draw a picture of this
// computer's files, read a file that never ends until memory runs out, offer a link, restyle its words. Every
// surface shows each row as written in every label and tool tip, and hands a screen reader the words, never
// their escaped form. However long a text, what a screen reader is handed of it is bounded as what is shown is.
TEST_F(OthersTextCost, OthersWordsAreReadAsWrittenOnEverySurface) {
  QTemporaryDir pictures;
  ASSERT_TRUE(pictures.isValid());
  const QString probe = pictures.filePath(QStringLiteral("probe.png"));
  {
    QFile file(probe);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(png());
  }
  struct Markup {
    const char* name;
    QString text;
    QString marker;  // what a surface holds unescaped, in a place that reads markup, when it leaks
  };
  const QList<Markup> rows = {
      {"a picture of this computer", QStringLiteral("<img src=\"%1\"> look").arg(probe), QStringLiteral("<img")},
      {"a picture by address", QStringLiteral("<img src=\"file://%1\" width=\"900\">").arg(probe),
       QStringLiteral("<img")},
      {"a link", QStringLiteral("<a href=\"https://example.invalid/\">open me</a>"), QStringLiteral("<a href")},
      {"a style sheet of this computer", QStringLiteral("<link rel=\"stylesheet\" href=\"%1\">look").arg(probe),
       QStringLiteral("<link")},
      // One step aside: other markup that reads a file of this computer, and markup Qt still takes for
      // markup behind a line break.
      {"a table over a picture of this computer",
       QStringLiteral("<table background=\"%1\"><tr><td>look</td></tr></table>").arg(probe), QStringLiteral("<table")},
      {"an imported style sheet", QStringLiteral("<style>@import url(%1);</style>look").arg(probe),
       QStringLiteral("<style>@import")},
      {"markup after a line break", QStringLiteral("\n<img src=\"%1\"> look").arg(probe), QStringLiteral("<img")},
      {"bold words", QStringLiteral("<b>loud</b> words"), QStringLiteral("<b>loud")},
      {"a style sheet", QStringLiteral("<style>*{font-size:300px}</style>big"), QStringLiteral("<style>")},
      // Read as markup these would show as "<b>" and "<i>": other words than were written.
      {"entities", QStringLiteral("&lt;b&gt;not bold&lt;/b&gt; &amp; &#60;i&#62;"), QStringLiteral("&lt;")},
      // Last, and only where nothing above leaked: read as markup it holds the window for seconds and ends
      // the program when memory runs out.
      {"a picture that never ends", QStringLiteral("<img src=\"/dev/zero\">"), QStringLiteral("<img")},
  };
  // What a screen reader is handed on any surface: the longest first show of a long text (the head and tail
  // of an AI answer) with room for a name and a time.
  constexpr qsizetype kSaidAtMost = 20000;
  const QString longWords = words(1 << 18);
  for (const Surface& surface : catalogue()) {
    if (!QString::fromUtf8(surface.name).contains(qEnvironmentVariable("VEKO_SWEEP_SURFACE"))) continue;
    SCOPED_TRACE(surface.name);
    bool leaked = false;
    for (const Markup& row : rows) {
      if (!QString::fromUtf8(row.name).contains(qEnvironmentVariable("VEKO_SWEEP_TEXT"))) continue;
      SCOPED_TRACE(row.name);
      if (row.text.contains(QStringLiteral("/dev/zero")) && leaked) {
        std::printf("%-28s not given %s: a row above leaked\n", surface.name, row.name);
        continue;
      }
      QWidget* made = shownOnce(surface, row.text);
      const QStringList leaks = markupLeaks(made, row.marker);
      leaked = leaked || !leaks.isEmpty();
      EXPECT_TRUE(leaks.isEmpty()) << "read as markup: " << leaks.join(QStringLiteral(", ")).toStdString();
      if (!row.text.contains(QLatin1Char('&'))) {
        QList<QWidget*> widgets = made->findChildren<QWidget*>();
        widgets.prepend(made);
        for (const QWidget* w : widgets) {
          for (const QString& said : {w->accessibleName(), w->accessibleDescription()})
            EXPECT_FALSE(said.contains(QStringLiteral("&lt;")))
                << w->objectName().toStdString() << " is read out escaped";
        }
      }
      QToolTip::hideText();
      delete made;
      settle();
    }
    if (QStringLiteral("a shortcut mark").contains(qEnvironmentVariable("VEKO_SWEEP_TEXT"))) {
      // Buttons, check boxes and tabs take "&" as the mark of an Alt shortcut: a name holding one would lose
      // the "&" and give the reader's Alt key to whoever chose it.
      QWidget* marked = shownOnce(surface, QStringLiteral("R&D Tom & Jerry"));
      EXPECT_EQ(shortcutLeaks(marked, QStringLiteral("R&D")), QStringList{});
      delete marked;
      settle();
    }
    if (!QStringLiteral("a long text").contains(qEnvironmentVariable("VEKO_SWEEP_TEXT"))) continue;
    QWidget* made = shownOnce(surface, longWords);
    QList<QWidget*> widgets = made->findChildren<QWidget*>();
    widgets.prepend(made);
    for (const QWidget* w : widgets) {
      for (const QString& said : {w->accessibleName(), w->accessibleDescription(), w->toolTip()})
        EXPECT_LE(said.size(), kSaidAtMost) << w->metaObject()->className() << "#" << w->objectName().toStdString();
    }
    delete made;
    settle();
  }
}

// Texts whose writing direction, script or font changes at every letter or two (tabs and objects' places
// among them), against words of their length, and texts broken into lines by every line break Unicode knows
// but the line feed, against the same lines broken by line feeds: each surface draws them for about what it draws the
// ordinary text for, counted in text-engine items (one at every change of direction or script, one a line at least) and
// characters, never timed.
TEST_F(OthersTextCost, DirectionChangesAndLineBreaksCostWhatWordsCostOnEverySurface) {
  // Generous: a text laid out whole draws twenty to sixty times what words draw. One cut where its runs
  // cost what words cost (each run of changing direction weighed as twelve code units) draws about four
  // times, when every item is weighed as the dearest (its font found anew). Lines broken otherwise than by
  // line feeds draw what the same lines do: a bubble that counted only line feeds drew five times as much.
  struct Row {
    HostileText hostile;
    QString ordinary;
    qsizetype limit;
  };
  QList<Row> rows;
  for (const HostileText& hostile : directionChangingTexts(15000))
    rows.append({hostile, words(int(hostile.text.size())), 6});
  for (const HostileText& hostile : lineBrokenTexts(660))
    rows.append({hostile, QStringLiteral("line\n").repeated(660), 3});
  // Invisible controls and letters of other fonts after each letter, tabs and objects' places: an item at
  // every letter or two; letters alternating between Han, kana and Hangul, against Japanese prose (whose
  // script changes every letter or few).
  for (const HostileText& hostile : runSplittingTexts(15000))
    rows.append({hostile, words(int(hostile.text.size())), 6});
  for (const HostileText& hostile : eastAsianAlternatingTexts(15000))
    rows.append({hostile, japaneseProse(hostile.text.size()), 3});
  // Surfaces that lay out only what is in sight (a list that builds its rows as they scroll into view):
  // a screenful of letters that change direction is a screenful of items, held against a screenful of
  // the same text so that what grows with the length shows.
  const QStringList inSight = {QStringLiteral("post page with replies")};
  constexpr qsizetype kScreenful = 3000;
  for (const Surface& surface : catalogue()) {
    if (!QString::fromUtf8(surface.name).contains(qEnvironmentVariable("VEKO_SWEEP_SURFACE"))) continue;
    SCOPED_TRACE(surface.name);
    for (const Row& row : rows) {
      if (!QString::fromUtf8(row.hostile.name).contains(qEnvironmentVariable("VEKO_SWEEP_TEXT"))) continue;
      SCOPED_TRACE(row.hostile.name);
      const bool screenful = inSight.contains(QString::fromUtf8(surface.name));
      const TextWork ordinary = drawn(surface, screenful ? row.hostile.text.left(kScreenful) : row.ordinary);
      const TextWork work = drawn(surface, row.hostile.text);
      std::printf("%-28s %-36s %6lld items %7lld characters / %s %5lld items %7lld characters (%5.1fx)\n", surface.name,
                  row.hostile.name, (long long)work.items, (long long)work.characters,
                  screenful ? "screenful" : "ordinary", (long long)ordinary.items, (long long)ordinary.characters,
                  double(work.work()) / double(std::max<qsizetype>(1, ordinary.work())));
      std::fflush(stdout);
      EXPECT_LE(work.work(), row.limit * ordinary.work() + TextWork::kFloor)
          << work.items << " items, " << work.characters << " characters against " << ordinary.items << " items, "
          << ordinary.characters << " characters";
    }
  }
}

}  // namespace
}  // namespace veko::test
