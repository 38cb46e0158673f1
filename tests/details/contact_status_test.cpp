// A contact's status line is the person's own words, of any length the server passes on: the details
// page lays out again what a status of ordinary words does, and shows a few lines of it.
#include "tests/details/details_support.h"

#include "app/ui/chat_links.h"
#include "app/ui/chats/contact_details.h"
#include "app/ui/helpers.h"
#include "tests/support/text_shaping.h"

namespace veko::test {
namespace {

class ContactStatusTest : public DetailsTest {};

TEST_F(ContactStatusTest, AStatusLineCostsWhatOrdinaryWordsCost) {
  signIn("me");
  server.route("GET", "/chats/c1/preferences",
               TestResponse::json({{"preferences", QJsonObject{{"remark", ""}, {"muted", false}}}}));
  const auto repeated = [](const QString& piece, qsizetype units) {
    QString text;
    while (text.size() + piece.size() <= units) text += piece;
    return text;
  };
  // The page opened on `status`, then laid out again at other widths: what the text engine was given.
  const auto relayout = [&](const QString& status) {
    server.route(
        "GET", "/users/peer",
        TestResponse::json({{"user", QJsonObject{{"id", "peer-42"}, {"name", "Peer"}, {"statusText", status}}}}));
    const QVariantMap chat = direct();
    auto* page = push(new ContactDetailsScreen(session.get(), chat, privateChatPerson(chat, session.get()), {}));
    EXPECT_TRUE(waitUntil([&] { return !page->loading(); }));
    return laidOutBy([&] {
      for (const int width : {900, 1100, 1280}) {
        window->resize(width, 860);
        window->grab();
      }
    });
  };
  // Ordinary words as long as the page ever shows: a status of as many letters as the line keeps.
  const Shaped normal = relayout(repeated(QStringLiteral("在路上 words "), kStatusLetters));
  const QList<QString> hostile = {
      repeated(QStringLiteral("很长的状态 long words "), 1 << 20),
      QString(100000, QChar(u'\n')) + QStringLiteral("x"),
      QStringLiteral("a") + QString(6000, QChar(0x0301)),
      QString(200000, QChar(0x200B)) + QStringLiteral("x"),
  };
  for (const QString& status : hostile) {
    EXPECT_TRUE(laidOutWithin(relayout(status), normal, 1.5, 200, kLongestLetter));
    const QString shown = find<QLabel>("contact-status")->text();
    EXPECT_LE(shown.size(), 4 * kStatusLetters + 10);
    EXPECT_LE(shown.count(QChar(u'\n')), 4);
  }
}

}  // namespace
}  // namespace veko::test
