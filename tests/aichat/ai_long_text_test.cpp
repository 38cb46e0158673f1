// Texts a model or the server wrote, shown whole in the AI chat: every surface that shows one lays out
// about what an ordinary long text costs there, however long it grows. Each case is counted against the
// 20,000-character case of its own surface and kind of text: the characters and runs the text engine
// was given while the window took the text in, and the colour glyph pictures decoded.

#include "tests/aichat/ai_chat_fixture.h"

#include "app/core/base/spawn.h"
#include "app/platform/glyphs/colour_glyphs.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/helpers.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/text_shaping.h"
#include "tests/support/text_work.h"

#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <cstdint>
#include <functional>

using namespace veko;
using namespace veko::test;

namespace {

// Pieces from `next` (told their number) joined to exactly `length` characters.
QString textOf(const std::function<QString(int)>& next, qsizetype length) {
  QString text;
  for (int i = 0; text.size() < length; ++i) text += next(i);
  text.truncate(length);
  return text;
}

// One of `choices`, picked by `i` in an order without a period: no two pieces of a text
// (a line the view breaks off, a step of a layout) are the same letters, so each counts once however often
// it is laid out, and a text laid out whole counts whole.
QString pick(const QStringList& choices, int i) {
  std::uint32_t mixed = std::uint32_t(i) * 2654435761U;
  mixed ^= mixed >> 15;
  mixed *= 2246822519U;
  mixed ^= mixed >> 13;
  return choices[int(mixed % std::uint32_t(choices.size()))];
}

// What a case may lay out beyond its baseline, each distinct run counted once (a surface that takes its
// text in between events lays out again as the events fall, more often on a busy machine; counted once,
// the layouts of one text are the same number on any machine): the fault this guards against lays out
// the whole text, ten times the baseline's characters and more, or decodes an emoji's picture for each
// one laid out.
constexpr double kRatio = 2;
constexpr qint64 kSlack = 2000;
// Colour glyph pictures a case may decode: one per distinct emoji drawn (a handful), whatever their number.
constexpr long long kPicturesDecoded = 32;

// What the window did to take a text in.
struct Work {
  Shaped shaped;
  long long pictures = 0;
};

}  // namespace

class AiLongTextTest : public AiChatTest {
 protected:
  // What the text engine was given while `action` ran and the window took its result in (events, layout,
  // a picture of the window), and the colour glyph pictures decoded: what the person at the window waits on.
  Work workOf(const std::function<void()>& action) {
    const long long pictures = platform::colourGlyphPicturesDecoded();
    Work work;
    // Between two drained moments: a text view lays its document out a step at a time on a timer, as far
    // as the steps that fell in the wait reached, and each is laid out to its end, so that the count is
    // the same however the steps fell.
    work.shaped = laidOutOnceBy([&] {
      action();
      settle();
      (void)host->grab();
    });
    work.pictures = platform::colourGlyphPicturesDecoded() - pictures;
    return work;
  }

  // Opens the conversation and keeps its page.
  AiScreen* openView() {
    shownPage = open();
    return shownPage->view();
  }
  AiScreen* shownView() const { return shownPage->view(); }

  // The conversation's ordinary history.
  void plainHistory() {
    history = QJsonArray{aiMessage("a1", "user", "明天去哪里？"), aiMessage("a2", "assistant", "可以去西湖走走。")};
    routeHistory();
  }

  // Opens the conversation and starts a send whose answer streams.
  AiScreen* startSend() {
    plainHistory();
    AiScreen* view = openView();
    server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
    type(view, "写长一点");
    sending.emplace(view->send());
    EXPECT_TRUE(server.waitForRequest("POST", "/ai/messages", ++posts));
    return view;
  }

  // Streams `text` into the live answer (or its reasoning) in deltas of 100,000 characters.
  void stream(const QString& text, bool reasoning = false) {
    const QString type = reasoning ? "reasoning" : "content";
    const QString& grown = reasoning ? session->aiChat().reasoning : session->aiChat().body;
    for (qsizetype at = 0; at < text.size(); at += 100000) {
      deliver({{"type", type}, {"delta", text.mid(at, 100000)}});
      ASSERT_TRUE(waitUntil([&] { return grown.size() == std::min(text.size(), at + 100000); }));
      repaint();
    }
  }

  void endSend() {
    if (!sending) return;
    server.endChunks("/ai/messages");
    try {
      await(*sending);
    } catch (...) {
    }
    sending.reset();
    settle();
  }

  // The body or reasoning shown in the row, and the whole text it stands for: laid out within the
  // bound, and whole a click away when it was cut.
  void expectBounded(AiSelectableText* shown, QWidget* link, const QString& whole) {
    ASSERT_NE(shown, nullptr);
    EXPECT_LE(aiTextCost(shown->toPlainText()), kAiTextShown + 200);
    EXPECT_EQ(link != nullptr, aiTextCost(whole) > kAiTextShown);
    if (whole.size() <= kAiTextShown) {
      EXPECT_EQ(shown->toPlainText().remove(QChar(0x200B)), whole);
    }
  }

  // A document's preview whose reply the server makes `reply`; `cut`: whether its text is long.
  template <typename Shown>
  Shown previewOf(const QJsonObject& reply, bool cut) {
    plainHistory();
    AiScreen* view = openView();
    server.route("GET", "/ai/attachments/d1", TestResponse::json(reply));
    AiAttachment doc;
    doc.id = "d1";
    doc.name = "report.txt";
    doc.mime = "text/plain";
    return Shown{[this, view, doc] {
                   spawn(previewAiAttachment(view, session.get(), doc));
                   ASSERT_TRUE(waitUntil([&] { return find<QTextEdit>("ai-preview-text") != nullptr; }));
                 },
                 [this, cut] {
                   auto* shown = find<QTextEdit>("ai-preview-text");
                   ASSERT_NE(shown, nullptr);
                   EXPECT_LE(aiTextCost(shown->toPlainText()), kAiTextShown + 200);
                   EXPECT_EQ(find<QWidget>("ai-whole-text") != nullptr, cut) << "the whole text is a click away";
                 }};
  }

  std::optional<QCoro::Task<void>> sending;
  int posts = 0;
  AiPrivateChatScreen* shownPage = nullptr;
};

// Every surface of the AI chat that shows a text whole, over a table of lengths and kinds of text: what the
// window lays out grows hardly at all with the text, the row lays out only the text's head and tail, the
// whole text is a click away, and copying copies the whole answer.
TEST_F(AiLongTextTest, ATextShownWholeCostsAboutWhatAnOrdinaryLongOneDoes) {
  // Colour emoji decode a picture per emoji drawn, not per emoji laid out (as they did at every layout).
  // Each kind's pieces differ from one another (numbered lines, letters and emoji in an order that never
  // repeats), so that a layout of the whole text counts whole among distinct runs.
  struct Kind {
    const char* name;
    std::function<QString(int)> piece;
  };
  const QStringList letters = QString("abcdefghijklmnopqrstuvwxyz").split(QString(), Qt::SkipEmptyParts);
  const QStringList han = QStringLiteral("想念你我他她们的是在说话").split(QString(), Qt::SkipEmptyParts);
  const QStringList emoji = {QString::fromUtf8("\xF0\x9F\x98\x80"), QString::fromUtf8("\xF0\x9F\x98\x81"),
                             QString::fromUtf8("\xF0\x9F\x98\x82"), QString::fromUtf8("\xF0\x9F\x98\x83")};
  const QList<Kind> kinds = {{"latin lines", [](int i) { return QStringLiteral("words and numbers %1\n").arg(i); }},
                             {"chinese lines", [](int i) { return QStringLiteral("一行中文的回答内容%1。\n").arg(i); }},
                             {"one latin word", [&](int i) { return pick(letters, i); }},
                             {"one chinese run", [&](int i) { return pick(han, i); }},
                             {"emoji", [&](int i) { return pick(emoji, i); }},
                             {"emoji among words", [&](int i) {
                                return QStringLiteral("很好%1").arg(i) + pick(emoji, i) + QLatin1Char(' ');
                              }}};
  // Ten times the first length shows what any longer text would: what is laid out stays the same.
  const QList<qsizetype> lengths = {20000, 200000};

  // A surface prepares what it needs (uncounted) and answers the step that shows the text, and a check
  // of what was shown.
  struct Shown {
    std::function<void()> show;
    std::function<void()> check;
  };
  struct Surface {
    const char* name;
    std::function<Shown(const QString&)> prepare;
    // Of the baseline's characters and runs: a view that holds the whole text takes it in pieces between
    // events, each laying out what is in sight, so its pieces grow with the text (a layout of all of it
    // lays out every character, ten times the baseline's and more).
    double ratio = kRatio;
  };
  const auto preview = [this](const QJsonObject& reply, bool cut) { return previewOf<Shown>(reply, cut); };
  const auto storedRow = [this](AiScreen* view, const QString& key) {
    view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
    settle();
    return qobject_cast<AiMessageRow*>(view->list()->rowWidget(key));
  };
  const QList<Surface> surfaces = {
      {"stored answer opened",
       [&](const QString& text) {
         history = QJsonArray{aiMessage("a1", "user", "写长一点"), aiMessage("a2", "assistant", text)};
         routeHistory();
         return Shown{[this] { openView(); },
                      [&, text] {
                        AiMessageRow* row = storedRow(shownView(), "m:a2");
                        ASSERT_NE(row, nullptr);
                        expectBounded(row->body(), row->bodyWholeLink(), text);
                        row->copyButton()->click();
                        EXPECT_EQ(QApplication::clipboard()->text(), text) << "copy takes the whole answer";
                      }};
       }},
      {"stored reasoning opened",
       [&](const QString& text) {
         history = QJsonArray{aiMessage("a1", "user", "写长一点"), aiMessage("a2", "assistant", "好的", text)};
         routeHistory();
         AiMessageRow* row = storedRow(openView(), "m:a2");
         EXPECT_NE(row, nullptr);
         return Shown{[row] {
                        if (row) row->reasoning()->toggle()->click();
                      },
                      [&, text] {
                        AiMessageRow* shown = storedRow(shownView(), "m:a2");
                        ASSERT_NE(shown, nullptr);
                        expectBounded(shown->reasoning()->text(), shown->reasoning()->wholeLink(), text);
                      }};
       }},
      {"stored own message opened",
       [&](const QString& text) {
         history = QJsonArray{aiMessage("a1", "user", text), aiMessage("a2", "assistant", "好的")};
         routeHistory();
         return Shown{[this] { openView(); },
                      [&, text] {
                        AiScreen* view = shownView();
                        view->list()->verticalScrollBar()->setValue(0);
                        settle();
                        auto* row = qobject_cast<AiMessageRow*>(view->list()->rowWidget("m:a1"));
                        ASSERT_NE(row, nullptr);
                        expectBounded(row->body(), row->bodyWholeLink(), text);
                      }};
       }},
      {"stored as the stream ends",
       [&](const QString& text) {
         startSend();
         stream(text.left(1000));
         return Shown{[&, text] {
                        QJsonArray after = history;
                        after.append(aiMessage("a3", "user", "写长一点"));
                        after.append(aiMessage("a4", "assistant", text));
                        deliver(done("k1", after));
                        ASSERT_TRUE(waitUntil([&] { return !session->aiChat().sending; }));
                      },
                      [&, text] {
                        endSend();
                        AiMessageRow* row = storedRow(shownView(), "m:a4");
                        ASSERT_NE(row, nullptr);
                        expectBounded(row->body(), row->bodyWholeLink(), text);
                      }};
       }},
      {"stopped at its length",
       [&](const QString& text) {
         AiScreen* view = startSend();
         stream(text);
         return Shown{[view] {
                        view->stopButton()->click();
                        ASSERT_TRUE(waitUntil([&] { return !view->blocked(); }));
                      },
                      [&, text] {
                        endSend();
                        AiMessageRow* row = liveRow(shownView());
                        ASSERT_NE(row, nullptr);
                        expectBounded(row->body(), row->bodyWholeLink(), text);
                        row->copyButton()->click();
                        EXPECT_EQ(QApplication::clipboard()->text(), text) << "copy takes the whole answer";
                      }};
       }},
      {"streamed",
       [&](const QString& text) {
         startSend();
         return Shown{[&, text] { stream(text); },
                      [&] {
                        AiMessageRow* row = liveRow(shownView());
                        ASSERT_NE(row, nullptr);
                        EXPECT_LE(aiTextCost(row->body()->toPlainText()), 2 * AiSelectableText::kLiveTail + 200);
                      }};
       }},
      {"reasoning ended by a failure",
       [&](const QString& text) {
         AiScreen* view = startSend();
         stream(text, true);
         return Shown{[&, view] {
                        deliver({{"type", "error"}, {"error", "服务繁忙"}});
                        ASSERT_TRUE(waitUntil([&] { return !view->blocked(); }));
                      },
                      [&, text] {
                        endSend();
                        AiMessageRow* row = liveRow(shownView());
                        ASSERT_NE(row, nullptr);
                        expectBounded(row->reasoning()->text(), row->reasoning()->wholeLink(), text);
                      }};
       }},
      {"failure the server wrote",
       [&](const QString& text) {
         AiScreen* view = startSend();
         stream("一部分");
         return Shown{[&, view, text] {
                        deliver({{"type", "error"}, {"error", text}});
                        ASSERT_TRUE(waitUntil([&] { return !view->blocked(); }));
                      },
                      [&] {
                        endSend();
                        EXPECT_LE(aiTextCost(shownView()->errorLabel()->text()), kAiLineCost + 20);
                      }};
       }},
      {"attachment text previewed",
       [&](const QString& text) {
         return preview({{"attachment", QJsonObject{}}, {"text", text}}, true);
       }},
      {"whole text opened",
       [&](const QString& text) {
         history = QJsonArray{aiMessage("a1", "user", "写长一点"), aiMessage("a2", "assistant", text)};
         routeHistory();
         AiMessageRow* row = storedRow(openView(), "m:a2");
         QPushButton* all =
             row && row->bodyWholeLink() ? row->bodyWholeLink()->findChild<QPushButton*>("ai-whole-text-all") : nullptr;
         EXPECT_NE(all, nullptr);
         return Shown{[this, all] {
                        if (!all) return;
                        all->click();
                        // The view takes the text in pieces between events: all of them are counted.
                        ASSERT_TRUE(waitUntil([&] {
                          auto* whole = find<QPlainTextEdit>("ai-whole-text-view");
                          return whole && whole->property("vekoFilled").toBool();
                        }));
                      },
                      [&, text] {
                        auto* whole = find<QPlainTextEdit>("ai-whole-text-view");
                        ASSERT_NE(whole, nullptr);
                        QString inView = whole->toPlainText();
                        QString said = text;
                        EXPECT_EQ(inView.remove('\n'), said.remove('\n')) << "the view holds the whole text";
                        buttonWithText("关闭")->click();
                        settle();
                      }};
       },
       4},
  };

  const auto measure = [&](const std::function<Shown(const QString&)>& prepare, const QString& text) {
    Shown shown = prepare(text);
    const Work work = workOf(shown.show);
    shown.check();
    endSend();
    return work;
  };
  for (const Surface& surface : surfaces) {
    for (const Kind& kind : kinds) {
      Work baseline;
      for (const qsizetype length : lengths) {
        SCOPED_TRACE(QStringLiteral("%1, %2, %3 characters").arg(surface.name, kind.name).arg(length).toStdString());
        const QString text = textOf(kind.piece, length);
        const Work work = measure(surface.prepare, text);
        if (qEnvironmentVariableIsSet("VEKO_SHOW_WORK"))
          qInfo() << surface.name << kind.name << length << work.shaped.characters << work.shaped.runs << work.pictures;
        EXPECT_LE(work.pictures, kPicturesDecoded) << "decoded " << work.pictures << " colour glyph pictures; at most "
                                                   << kPicturesDecoded << " for a text of any number of emoji";
        if (length == lengths.first()) {
          baseline = work;
          continue;
        }
        EXPECT_TRUE(laidOutWithin(work.shaped, baseline.shaped, surface.ratio, kSlack, kLongestLetter));
      }
    }
  }
}

// A text whose writing direction changes at every letter is a new item for the text engine at each
// letter: a stored answer of 15,000 such letters, or one streaming in, is drawn for about what words of
// its length cost (counted in items and characters), and the whole of it stays a click away.
TEST_F(AiLongTextTest, ATextChangingDirectionAtEveryLetterIsDrawnForWhatWordsCost) {
  constexpr qsizetype kLength = 15000;
  const QString words = repeatedTo(QStringLiteral("word "), kLength);
  const auto storedBody = [this](const QString& text) {
    history = QJsonArray{aiMessage("a1", "user", "写长一点"), aiMessage("a2", "assistant", text)};
    routeHistory();
    AiScreen* view = openView();
    view->list()->verticalScrollBar()->setValue(view->list()->verticalScrollBar()->maximum());
    settle();
    auto* row = qobject_cast<AiMessageRow*>(view->list()->rowWidget("m:a2"));
    return std::make_pair(row ? textWorkOf(row->body()) : TextWork{}, row && row->bodyWholeLink());
  };
  const auto streamedBody = [this](const QString& text) {
    startSend();
    for (qsizetype at = 0; at < text.size(); at += 500) {
      deliver({{"type", "content"}, {"delta", text.mid(at, 500)}});
      waitUntil([&] { return session->aiChat().body.size() == std::min(text.size(), at + 500); });
    }
    settle();
    AiMessageRow* row = liveRow(shownView());
    const TextWork work = row ? textWorkOf(row->body()) : TextWork{};
    endSend();
    return work;
  };
  const auto [stored, storedCut] = storedBody(words);
  EXPECT_FALSE(storedCut) << "words of this length are shown whole";
  const TextWork streamed = streamedBody(words);
  for (const HostileText& hostile : directionChangingTexts(kLength)) {
    SCOPED_TRACE(hostile.name);
    const auto [hostileStored, cut] = storedBody(hostile.text);
    EXPECT_LE(hostileStored.work(), 4 * stored.work() + TextWork::kFloor)
        << hostileStored.items << " items, " << hostileStored.characters << " characters against " << stored.items
        << " items, " << stored.characters << " characters of words";
    EXPECT_TRUE(cut) << "the whole answer is a click away";
    const TextWork hostileStreamed = streamedBody(hostile.text);
    EXPECT_LE(hostileStreamed.work(), 4 * streamed.work() + TextWork::kFloor)
        << "streaming: " << hostileStreamed.items << " items, " << hostileStreamed.characters << " characters against "
        << streamed.items << " items, " << streamed.characters << " characters of words";
  }
}
