// Texts a model or the server wrote, shown whole in the AI chat: every surface that shows one costs the
// window about what an ordinary long text costs there, however long it grows. Each case is a ratio
// against the 20,000-character case of its own surface and kind of text, in the same run.

#include "tests/aichat/ai_chat_fixture.h"

#include "app/core/base/spawn.h"
#include "app/ui/ai/ai_whole_text.h"
#include "tests/support/hostile_texts.h"
#include "tests/support/text_work.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <limits>

using namespace veko;
using namespace veko::test;

namespace {

// `unit` repeated to exactly `length` characters.
QString textOf(const QString& unit, qsizetype length) {
  QString text = unit.repeated(length / unit.size() + 1);
  text.truncate(length);
  return text;
}

// A generous bound: the fault this guards against costs a hundred times the ordinary case and more.
constexpr double kRatio = 10;

}  // namespace

class AiLongTextTest : public AiChatTest {
 protected:
  // The longest time the event loop was held while `action` ran and the window took its result in
  // (events, layout, a picture of the window), in milliseconds: what the person at the window waits.
  double longestStall(const std::function<void()>& action) {
    QElapsedTimer clock;
    qint64 last = 0, longest = 0;
    QTimer beat;
    beat.setInterval(0);
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const qint64 now = clock.nsecsElapsed();
      longest = std::max(longest, now - last);
      last = now;
    });
    clock.start();
    beat.start();
    action();
    settle();
    (void)host->grab();
    QCoreApplication::processEvents();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    beat.stop();
    return double(longest) / 1e6;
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

// Every surface of the AI chat that shows a text whole, over a table of lengths and kinds of text: the
// window's longest stall grows hardly at all with the text, the row lays out only the text's head and tail, the
// whole text is a click away, and copying copies the whole answer.
TEST_F(AiLongTextTest, ATextShownWholeCostsAboutWhatAnOrdinaryLongOneDoes) {
  // A kind that was `costly` per letter (a colour emoji, when its picture was decoded at every layout) is held
  // against the ordinary kind, the first, at its shortest: it must cost about what words do.
  struct Kind {
    const char* name;
    QString unit;
    bool costly = false;
  };
  const QList<Kind> kinds = {
      {"latin lines", "words and numbers 12345\n"},
      {"chinese lines", QStringLiteral("一行中文的回答内容。\n")},
      {"one latin word", "a"},
      {"one chinese run", QStringLiteral("想")},
      {"emoji", QString::fromUtf8("\xF0\x9F\x98\x80"), true},
      {"emoji among words", QString::fromUtf8("\xE5\xBE\x88\xE5\xA5\xBD\xF0\x9F\x98\x80 "), true}};
  const QList<qsizetype> lengths = {20000, 200000, 600000, 2000000};

  // A surface prepares what it needs (untimed) and answers the step that shows the text, and a check
  // of what was shown.
  struct Shown {
    std::function<void()> show;
    std::function<void()> check;
  };
  struct Surface {
    const char* name;
    std::function<Shown(const QString&)> prepare;
    // When set, the ordinary case to hold each length against: the same text carried the same way but
    // not shown (reading it costs what its length costs, before any screen sees it).
    std::function<Shown(const QString&)> sameSize = {};
    // Lays out only what is in sight: a screenful of emoji costs what the emoji face costs (about ten
    // times words), however long the text, so costly kinds are held against their own shortest case
    // (not against the ordinary kind, nor a same-size reply).
    bool inSight = false;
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
       },
       [&](const QString& text) {
         AiScreen* view = startSend();
         stream("一部分");
         return Shown{[&, view, text] {
                        deliver({{"type", "error"}, {"error", "服务繁忙"}, {"detail", text}});
                        ASSERT_TRUE(waitUntil([&] { return !view->blocked(); }));
                      },
                      [&] { endSend(); }};
       }},
      {"attachment text previewed",
       [&](const QString& text) {
         return preview({{"attachment", QJsonObject{}}, {"text", text}}, true);
       },
       [&](const QString& text) {
         return preview({{"attachment", QJsonObject{}}, {"text", "短文"}, {"unread", text}}, false);
       },
       true},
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
                        // The view takes the text in pieces between events: all of them are timed.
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
       {},
       true},
  };

  // The time the window was held for one case: of two tries when the first is over the bound, the
  // shorter (a stall of the busy machine is not the text's).
  const auto measure = [&](const std::function<Shown(const QString&)>& prepare, const QString& text, double bound) {
    double spent = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      Shown shown = prepare(text);
      const double ms = longestStall(shown.show);
      shown.check();
      endSend();
      spent = attempt == 0 ? ms : std::min(spent, ms);
      if (spent <= bound) break;
    }
    return spent;
  };
  const double kOnce = std::numeric_limits<double>::infinity();
  for (const Surface& surface : surfaces) {
    double ordinary = 0;
    for (const Kind& kind : kinds) {
      const bool againstOrdinary = kind.costly && !surface.inSight;
      const bool sameSize = surface.sameSize && !(kind.costly && surface.inSight);
      double baseline = againstOrdinary ? ordinary : 0;
      for (const qsizetype length : lengths) {
        SCOPED_TRACE(QStringLiteral("%1, %2, %3 characters").arg(surface.name, kind.name).arg(length).toStdString());
        const QString text = textOf(kind.unit, length);
        if (sameSize) baseline = measure(surface.sameSize, text, kOnce);
        const bool first = !sameSize && !againstOrdinary && length == lengths.first();
        const double spent = measure(surface.prepare, text, first ? kOnce : kRatio * baseline);
        if (qEnvironmentVariableIsSet("VEKO_SHOW_STALLS")) qInfo() << surface.name << kind.name << length << spent;
        if (first) {
          baseline = spent;
          if (&kind == &kinds.first()) ordinary = spent;
          continue;
        }
        EXPECT_LE(spent, kRatio * baseline) << spent << " ms against " << baseline << " ms";
        if (spent > kRatio * baseline) break;  // longer texts only cost more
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
