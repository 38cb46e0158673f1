// A conversation's texts from the other side that stand outside the bubbles: the person's status line under
// the chat's name, and the message being quoted in the strip above the composer. However they are written
// (a megabyte of words, line feeds, one letter under thousands of marks, zero-width spaces), the screen
// lays out again what ordinary words as long as it shows cost it, and shows a bounded part of them.

#include "tests/conversation/conversation_support.h"

#include "app/ui/chat_panels.h"
#include "app/ui/helpers.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/text_shaping.h"

using namespace veko;
using namespace veko::test;

namespace {}  // namespace

TEST_F(ConversationTest, TheStatusLineAndTheQuoteCostWhatWordsCost) {
  signIn("me");
  routeSync("c1");
  routeSync("g1");
  const QList<HostileText> hostile = hostileTexts(QStringLiteral("很长的消息 long words "));
  // The screen opened on the peer's status (or quoting the peer's message, or on a group of the kind the
  // server names) `text`, then laid out again at other widths: what the text engine was given.
  enum class Surface { status, quote, groupKind };
  const auto relayout = [&](Surface surface, const QString& text) {
    QVariantMap chat = surface == Surface::groupKind ? group("g1") : direct("c1");
    if (surface == Surface::groupKind) chat.insert("typeLabel", text);
    QVariantList members = chat.value("members").toList();
    QVariantMap peer = members.at(1).toMap();
    if (surface == Surface::status) peer.insert("statusText", text);
    members[1] = peer;
    chat.insert("members", members);
    session->mergeMessages(chat.value("id").toString(),
                           {message("m1", 1, "peer", surface == Surface::quote ? text : QStringLiteral("hi"))});
    openScreen(chat);
    EXPECT_TRUE(waitUntil([&] { return !screen->loading(); }));
    if (surface == Surface::quote) {
      screen->quote("m1");
      settle();
    }
    return laidOutBy([&] {
      for (const int width : {700, 800, 860}) {
        window->resize(width, 860);
        window->grab();
      }
    });
  };
  for (const Surface surface : {Surface::status, Surface::quote, Surface::groupKind}) {
    SCOPED_TRACE(surface == Surface::status ? "status line" : surface == Surface::quote ? "quote" : "group kind");
    // Ordinary words as long as the surface shows: a status line of the letters it keeps, a kind as long
    // as a name; a quoted message of a block of words, what its bubble lays out of any long message.
    const QString words = repeatedTo(QStringLiteral("在路上 words "), surface == Surface::status      ? kStatusLetters
                                                                      : surface == Surface::groupKind ? kNameLetters
                                                                                                      : kBlockLetters);
    const char* shownIn = surface == Surface::quote ? "chat-quote-text" : "chat-header-subtitle";
    const Shaped normal = relayout(surface, words);
    for (const HostileText& h : hostile) {
      SCOPED_TRACE(h.name);
      EXPECT_TRUE(laidOutWithin(relayout(surface, h.text), normal, 1.5, 200, kLongestLetter));
      const auto* label = screen->findChild<QLabel*>(shownIn);
      ASSERT_NE(label, nullptr);
      EXPECT_LE(label->text().size(), kLongestLetter * kNameLetters + 100);
      EXPECT_LE(label->accessibleName().size(), kLongestLetter * kNameLetters + 100);
    }
  }
}

// The transfer row above the composer names the file being saved: a received file's name is the sender's
// words. Made and shown with a hostile name it lays out what a long ordinary name does, and neither its
// text nor its tip holds more than a bounded part of the name.
TEST(ChatTransferStatus, AReceivedFilesNameCostsWhatAnOrdinaryNameCosts) {
  ChatTransfer transfer(nullptr, [] { return true; });
  transfer.update("正在下载");
  const auto shown = [&](const QString& name) {
    return laidOutBy([&] {
      ChatTransferStatus row(&transfer, name);
      row.resize(600, 80);
      row.show();
      row.grab();
    });
  };
  const Shaped normal = shown(repeatedTo(QStringLiteral("年度报告 final "), 200) + QStringLiteral(".pdf"));
  for (const HostileText& hostile : hostileTexts(QStringLiteral("很长的名字 long words "))) {
    SCOPED_TRACE(hostile.name);
    const QString& name = hostile.text;
    // Letters of no width fill no width: the row keeps up to four times the code units of a name of words.
    EXPECT_TRUE(laidOutWithin(shown(name), normal, 3, 200, kLongestLetter));
    ChatTransferStatus row(&transfer, name);
    const auto* title = row.findChild<QLabel*>("chat-transfer-label");
    ASSERT_NE(title, nullptr);
    EXPECT_LE(title->text().size(), 4 * 200 + 10);
    EXPECT_LE(title->toolTip().size(), 4 * 200 * 6);
  }
}
