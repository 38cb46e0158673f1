// The AI chat against the loopback server: the event-stream grammar, the streamed request's failures,
// a streamed answer arriving frame by frame with throttled repaints, stopping mid-stream, switching
// conversations under a running reply, and a conversation that keeps answering 404.

#include "app/core/ai/ai_stream_request.h"
#include "tests/support/session_fixture.h"
#include "tests/support/session_probe.h"

#include <QJsonDocument>

#include <malloc.h>

using namespace veko;
using namespace veko::test;

namespace {

// Compact JSON escapes line breaks inside strings, so a frame fits on one data line. The blank
// line after it is what ends the event.
QByteArray event(const QJsonObject& frame) {
  return "data: " + QJsonDocument(frame).toJson(QJsonDocument::Compact) + "\n\n";
}

// A complete closing frame. With "type" removed it stands for a plain JSON reply, and with a blank
// answer for one that must be refused as incomplete, so the fields here have to stay enough for
// the parser to accept.
QJsonObject doneFrame(const QString& answer = "hi") {
  return {{"type", "done"},
          {"conversationId", "k1"},
          {"messages", QJsonArray{QJsonObject{{"id", "a1"}}}},
          {"conversations", QJsonArray{QJsonObject{{"id", "k1"}}}},
          {"answer", answer}};
}

// Feeds `pieces` to a parser; returns the frame types seen, "!" + message on failure.
QStringList parse(const QStringList& pieces) {
  AiStreamParser parser;
  QStringList seen;
  const AiStreamParser::Sink sink = [&](const QJsonObject& frame) {
    // The colon is added even when the frame has no delta, so {"type":"start"} is recorded as
    // "start:".
    seen.append(frame.value("type").toString() + ":" + frame.value("delta").toString());
    return true;
  };
  try {
    for (const QString& piece : pieces) {
      // An outcome other than More ends the reading. The pieces left over and finish() are
      // skipped, so nothing after a done frame can reach the list.
      if (parser.feed(piece, sink) != AiStreamParser::Outcome::More) return seen;
    }
    // Delivers an event whose closing blank line never came. The "unterminated last" row gets its
    // frame here and not from feed().
    parser.finish(sink);
  } catch (const ApiException& e) {
    // Frames delivered before the failure stay in the list in front of the message.
    seen.append("!" + e.message());
  }
  return seen;
}

}  // namespace

TEST(AiStreamParser, Grammar) {
  const QString done = QString::fromUtf8(event(doneFrame()));
  struct Case {
    const char* name;
    QStringList pieces;
    QStringList frames;
  };
  // The space after "data:" is optional. Two data lines are joined by a line feed, which JSON
  // takes as white space between tokens, so an object may span them. An unknown type, a bare
  // number and empty data pass without frame or error, whereas [DONE] is not JSON and fails like
  // any other malformed text. An error frame ends in an exception that carries its own text.
  const QList<Case> cases = {
      {"whole", {"data: {\"type\":\"content\",\"delta\":\"ab\"}\n\n"}, {"content:ab"}},
      {"split mid line", {"da", "ta: {\"type\":\"cont", "ent\",\"delta\":\"ab\"}\n", "\n"}, {"content:ab"}},
      {"crlf and no blank", {"data:{\"type\":\"content\",\"delta\":\"a\\rb\"}\r\n\r\n"}, {"content:a\rb"}},
      {"two data lines", {"data: {\"type\":\"content\",\ndata: \"delta\":\"x\"}\n\n"}, {"content:x"}},
      {"comments and names", {": ping\nevent: x\nid: 1\ndata: {\"type\":\"start\"}\n\n"}, {"start:"}},
      {"unterminated last", {"data: {\"type\":\"reasoning\",\"delta\":\"r\"}"}, {"reasoning:r"}},
      {"other types and values", {"data: {\"type\":\"usage\"}\n\ndata: 5\n\ndata: \n\n"}, {}},
      {"done ends reading", {done + "data: {\"type\":\"content\",\"delta\":\"late\"}\n\n"}, {"done:"}},
      {"DONE marker", {"data: [DONE]\n\n"}, {"!AI 流式响应格式不正确"}},
      {"bad json", {"data: {oops\n\n"}, {"!AI 流式响应格式不正确"}},
      {"error frame", {"data: {\"type\":\"error\",\"error\":\"额度不足\",\"status\":429}\n\n"}, {"!额度不足"}},
      {"incomplete done", {"data: {\"type\":\"done\",\"conversationId\":\"\"}\n\n"}, {"!AI 流式响应不完整，请重试"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.pieces), c.frames);
  }
}

TEST(AiStreamParser, EventSizeLimitCountsSeparators) {
  const qsizetype limit = AiStreamParser::kEventLimit;
  // Two data lines whose texts and joining line feed come to exactly the limit pass the size check
  // (and fail later only as JSON); one more character is too large.
  const QString first(limit / 2, 'a');
  // For a limit of 100 this would be 50 letters, 49 letters and the joining line feed, together
  // 100; the second string below comes to 101. The "data:" prefixes do not count, and there is no
  // space after them that could blur the sum.
  const QString exact = "data:" + first + "\ndata:" + QString(limit - first.size() - 1, 'b') + "\n\n";
  EXPECT_EQ(parse({exact}), QStringList{"!AI 流式响应格式不正确"});
  const QString over = "data:" + first + "\ndata:" + QString(limit - first.size(), 'b') + "\n\n";
  EXPECT_EQ(parse({over}), QStringList{"!AI 流式响应过大"});
}

// One event of two million one-letter data lines (near its bound of characters) holds what its text
// takes while it is read, not a record per line, and a line that takes it past its bound is refused as it
// arrives, before the event ends.
TEST(AiStreamParser, AnEventOfManyShortLinesHoldsOnlyItsText) {
  // Bytes in use on the glibc heap plus those in blocks mapped directly from the system. A large
  // buffer usually lands in the second group, so one number alone would miss it. The figures cover
  // the whole process, which is why the test works with a difference.
  const auto held = [] {
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd);
  };
  const QString lines = QStringLiteral("data: x\n").repeated(100000);
  AiStreamParser parser;
  const AiStreamParser::Sink sink = [](const QJsonObject&) { return true; };
  // Taken after the input string is built, so the difference shows what the parser keeps and not
  // the text fed to it.
  const qint64 before = held();
  // No blank line is ever fed, so the event stays open. Twenty feeds of 100000 lines make two
  // million data lines in one event.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(parser.feed(lines, sink), AiStreamParser::Outcome::More);
  // 2000000 letters and 1999999 joining line feeds give 3999999 characters. At two bytes each and
  // a buffer grown to double, that is four bytes a character; the check below allows five. A
  // separate string or record per line would go far beyond it.
  const qint64 eventChars = 2 * 2000000 - 1;  // the letters and the line feeds that join them
  ASSERT_LE(eventChars, AiStreamParser::kEventLimit);
  // Its text takes two bytes a character; the buffer holding it may have grown to twice that.
  EXPECT_LE(held() - before, 5 * eventChars) << "bytes held while the event is read";
  bool refused = false;
  // Two more feeds bring the event to 4399999 characters. The test therefore needs kEventLimit to
  // be at least 3999999 and below 4399999; a change of the limit outside that range needs new line
  // counts here.
  for (int i = 0; i < 2 && !refused; ++i) {
    try {
      parser.feed(lines, sink);
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), "AI 流式响应过大");
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "refused once past its bound, without waiting for the event's end";
}

// Starts from a signed-in account with the AI server marked as configured, so that sendAi gets as
// far as the network. Without that flag a send is refused before a request goes out, as
// SendRefusals shows.
class AiTest : public SessionTest {
 protected:
  AiTest() {
    remote = signIn("u1");
    SessionProbe::aiServerConfigured(*session) = true;
  }

  // Runs one streamed request against the loopback server; returns the frame types or the failure.
  QStringList runRequest(TestResponse response) {
    // A new route takes the place of the earlier one for the same method and path, which lets a
    // table of cases run through one address.
    server.route("POST", "/ai/messages", response);
    // The two extra slashes are deliberate: the path check in RequestWireAndFailures relies on the
    // base being trimmed before "/ai/messages" is added.
    AiStreamRequest request(server.url() + "//", "tok", &clock);
    QStringList seen;
    try {
      await(request.start(QJsonObject{{"body", "q"}}, [&](const QJsonObject& frame) {
        seen.append(frame.value("type").toString());
        return true;
      }));
    } catch (const ApiException& e) {
      // The status is part of the expected text, because the same kind of message can come with
      // different codes. A stream that breaks off gives 0, a 200 reply that carries an error gives
      // 502, and a refused request keeps its HTTP status.
      seen.append("!" + e.message() + "/" + QString::number(e.status()));
    }
    return seen;
  }

  std::shared_ptr<RemoteBackend> remote;
};

TEST_F(AiTest, RequestWireAndFailures) {
  struct Case {
    const char* name;
    TestResponse response;
    QStringList expect;
  };
  // Without "type" these are ordinary JSON replies. The request reports such a reply as one done
  // frame, but an answer of blanks alone counts as no answer and fails as incomplete.
  QJsonObject blank = doneFrame("  ");
  blank.remove("type");
  QJsonObject plain = doneFrame();
  plain.remove("type");
  // A failed status passes on the "error" text of a JSON body and falls back to a general message
  // for HTML or an empty body. A redirect is treated as a failure too, so the bearer token is not
  // carried to another address. Frames that came before a broken end have already been handed to
  // the sink.
  const QList<Case> cases = {
      {"event stream",
       TestResponse::raw(200, event({{"type", "start"}}) + event(doneFrame()), "text/event-stream"),
       {"start", "done"}},
      {"plain reply", TestResponse::json(plain), {"done"}},
      {"blank answer", TestResponse::json(blank), {"!AI 流式响应不完整，请重试/0"}},
      {"reply with error", TestResponse::json({{"error", "x"}}), {"!AI 请求失败/502"}},
      {"refused", TestResponse::json({{"error", "请重新登录"}}, 401), {"!请重新登录/401"}},
      {"html failure", TestResponse::raw(500, "<html>", "text/html"), {"!AI 请求失败/500"}},
      {"plain text", TestResponse::raw(200, "hello", "text/plain"), {"!AI 流式响应格式不正确/502"}},
      {"ended without done",
       TestResponse::raw(200, event({{"type", "start"}}), "text/event-stream"),
       {"start", "!AI 连接已断开，请重试/0"}},
      {"redirect not followed", TestResponse::raw(302, "", ""), {"!AI 请求失败/302"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runRequest(c.response), c.expect);
  }
  // This is the request of the last row. Its address, headers and body do not depend on the row,
  // so one look covers the table.
  const auto sent = server.last("POST", "/ai/messages");
  EXPECT_EQ(sent->query(), QStringLiteral("stream=1"));
  EXPECT_EQ(sent->path(), QStringLiteral("/ai/messages"));  // trailing slashes of the base removed
  EXPECT_EQ(sent->header("authorization"), QByteArray("Bearer tok"));
  EXPECT_EQ(sent->header("content-type"), QByteArray("application/json; charset=utf-8"));
  EXPECT_EQ(sent->json().value("body").toString(), QStringLiteral("q"));

  AiStreamRequest insecure("http://127.0.0.1:1", "tok", &clock);
  EXPECT_THROW(await(insecure.start({}, [](const QJsonObject&) { return true; })), ApiException);
}

TEST_F(AiTest, TimeOutsRunOnTheInjectedClock) {
  // The server sends the start frame and then leaves the connection open and silent, which is the
  // state the idle limit is for.
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream", event({{"type", "start"}})));
  AiStreamRequest request(server.url(), "tok", &clock);
  QStringList seen;
  auto running = request.start({}, [&](const QJsonObject& frame) {
    seen.append(frame.value("type").toString());
    return true;
  });
  // The clock may move only after the first frame has arrived. Moved earlier, the idle time would
  // not be measured from that frame, and the advance could pass before the wait it should end has
  // begun.
  ASSERT_TRUE(waitUntil([&] { return seen == QStringList{"start"}; }));
  // The full idle time passes in one step on the injected clock, so the test does not wait in real
  // time.
  clock.advance(std::chrono::milliseconds(AiStreamRequest::kIdleTimeoutMs));
  try {
    await(running);
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("AI 响应超时，请重试"));
  }
  // Cancelling while the first byte is awaited ends without an error and without frames.
  server.route("POST", "/ai/messages", TestResponse::held());
  AiStreamRequest waiting(server.url(), "tok", &clock);
  auto quiet = waiting.start({}, [](const QJsonObject&) { return true; });
  // A held request proves that the server has it and has not answered, so cancel() really meets
  // the wait for the first byte.
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  waiting.cancel();
  await(quiet);
  // A cancelled request object stays cancelled. Another attempt needs a new AiStreamRequest.
  EXPECT_THROW(await(waiting.start({}, [](const QJsonObject&) { return true; })), ApiException);
}

TEST_F(AiTest, StreamedAnswerArrivesFrameByFrameWithThrottledRepaints) {
  // No first chunk is given, so each frame below arrives exactly when the test sends it.
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  auto sending = session->sendAi("你好", {});
  // Checked before anything is awaited: sendAi sets the sending flag and the phase before it
  // returns, so a screen can show the wait at once.
  EXPECT_TRUE(session->aiChat().sending);
  EXPECT_EQ(session->aiChat().phase, QStringLiteral("waiting"));
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  const QJsonObject body = server.last("POST", "/ai/messages")->json();
  // A missing key reads as undefined, for which isNull() is false. This therefore checks that the
  // key is sent with an explicit null for a new conversation.
  EXPECT_TRUE(body.value("conversationId").isNull());
  EXPECT_FALSE(body.contains("provider"));

  server.sendChunk("/ai/messages", event({{"type", "reasoning"}, {"delta", "想"}}));
  // The chat state takes a delta as soon as it arrives; only the notification is held back. The
  // test can thus wait for the state while the clock stands still.
  ASSERT_TRUE(waitUntil([&] { return session->aiChat().reasoning == QStringLiteral("想"); }));
  EXPECT_EQ(session->aiChat().phase, QStringLiteral("thinking"));
  const int before = notifications;
  // Many deltas within one interval cost one notification; a UTF-8 character split between chunks
  // arrives whole.
  const QByteArray split = event({{"type", "content"}, {"delta", "答案"}});
  // indexOf counts bytes here. The character takes three bytes in UTF-8, and the cut falls after
  // the first, so neither chunk can be decoded by itself.
  const int cut = split.indexOf("答") + 1;
  server.sendChunk("/ai/messages", split.left(cut));
  server.sendChunk("/ai/messages", split.mid(cut) + event({{"type", "reasoning"}, {"delta", "!"}}));
  for (int i = 0; i < 20; ++i) server.sendChunk("/ai/messages", event({{"type", "content"}, {"delta", "."}}));
  // Two characters from the split frame and twenty dots make 22. The reasoning delta in between
  // goes to its own field and does not count.
  ASSERT_TRUE(waitUntil([&] { return session->aiChat().body.size() == 22; }));
  EXPECT_EQ(session->aiChat().body.left(2), QStringLiteral("答案"));
  EXPECT_EQ(session->aiChat().reasoning, QStringLiteral("想!"));
  EXPECT_EQ(session->aiChat().phase, QStringLiteral("answering"));  // reasoning after content keeps answering
  EXPECT_EQ(notifications, before);
  // The clock has not moved since the count was taken, so 22 frames have caused no repaint. At 31
  // ms there is still none, and at 32 ms a single one covers them together.
  clock.advance(std::chrono::milliseconds(31));
  EXPECT_EQ(notifications, before);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(notifications, before + 1);

  server.sendChunk("/ai/messages", event(doneFrame()));
  const QJsonObject result = await(sending);
  EXPECT_EQ(result.value("answer").toString(), QStringLiteral("hi"));
  EXPECT_FALSE(session->aiChat().sending);
  // A finished answer now lives in the messages of the done frame, so the phase and the streamed
  // body are cleared. Left in place, the text would show twice.
  EXPECT_FALSE(session->aiChat().phase);
  EXPECT_TRUE(session->aiChat().body.isEmpty());
  EXPECT_EQ(session->aiChat().conversationId, QStringLiteral("k1"));
  EXPECT_EQ(session->aiChat().messages.size(), 1);
  EXPECT_FALSE(session->aiChat().draft);
}

TEST_F(AiTest, StopMidStreamKeepsThePartialText) {
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  auto sending = session->sendAi("q", {});
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  server.sendChunk("/ai/messages", event({{"type", "content"}, {"delta", "部分"}}));
  // Stopping before this point would find no partial text to keep.
  ASSERT_TRUE(waitUntil([&] { return !session->aiChat().body.isEmpty(); }));
  EXPECT_THROW(await(session->sendAi("again", {})), ApiException);  // one send at a time
  session->stopAi();
  // stopAi changes the phase itself, before the send has ended. The same check after the await
  // makes sure that the failing send does not turn "stopped" into "error".
  EXPECT_EQ(session->aiChat().phase, QStringLiteral("stopped"));
  try {
    await(sending);
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("已停止生成，部分内容未保存到历史"));
  }
  EXPECT_EQ(session->aiChat().phase, QStringLiteral("stopped"));
  // The text is still the first send's alone: neither the refused second send nor the stop has
  // touched it.
  EXPECT_EQ(session->aiChat().body, QStringLiteral("部分"));
  EXPECT_FALSE(session->aiChat().sending);
}

TEST_F(AiTest, SelectingAnotherConversationCutsTheReplyOff) {
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  server.route("GET", "/ai/messages", TestResponse::json({{"messages", QJsonArray{QJsonObject{{"id", "x1"}}}}}));
  auto sending = session->sendAi("q", {});
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  server.sendChunk("/ai/messages", event({{"type", "content"}, {"delta", "a"}}));
  ASSERT_TRUE(waitUntil([&] { return !session->aiChat().body.isEmpty(); }));
  // The GET for k2 runs while the reply of the old conversation is still open. Selecting has to
  // end that send, otherwise later frames would be written into the newly chosen chat.
  await(session->selectAiConversation("k2"));
  try {
    await(sending);
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("已停止生成，部分内容未保存到历史"));
  }
  EXPECT_EQ(session->aiChat().conversationId, QStringLiteral("k2"));
  // Unlike after stopAi, no "stopped" phase and no partial text remain, since both would belong to
  // the conversation that was left. The single message is x1 from the GET.
  EXPECT_FALSE(session->aiChat().phase);
  EXPECT_TRUE(session->aiChat().body.isEmpty());
  EXPECT_EQ(session->aiChat().messages.size(), 1);
}

TEST_F(AiTest, SendRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    QList<AiAttachment> attachments;
    QString message;
  };
  AiAttachment broken;
  broken.name = "a.pdf";
  broken.analysisError = "无法读取";
  // The first row has two faults at once, a failed attachment and a missing configuration, and
  // fixes which one is reported. The last row passes the configuration check, but its conversation
  // is bound to an AI account for which no model is set up on this device.
  const QList<Case> cases = {
      {"analysis error first",
       [this] { SessionProbe::aiServerConfigured(*session) = false; },
       {broken},
       "a.pdf：无法读取"},
      {"not configured",
       [this] { SessionProbe::aiServerConfigured(*session) = false; },
       {},
       "AI 尚未配置，请先添加 API 密钥"},
      {"AI account without a local model",
       [this] {
         SessionProbe::aiChat(*session).conversationId = "k9";
         SessionProbe::setAiConversations(*session,
                                          {QJsonObject{{"id", "k9"}, {"aiAccountId", "ai9"}, {"boundModel", "m"}}});
       },
       {},
       "请先在本机配置该 AI 账号绑定的模型"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The session is shared by the rows and a setup may have cleared the flag, so it is set again
    // before each one.
    SessionProbe::aiServerConfigured(*session) = true;
    c.setup();
    try {
      await(session->sendAi("q", c.attachments));
      ADD_FAILURE();
    } catch (const ApiException& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // A refusal leaves no trace in the chat state. A phase or sending flag left behind would block
    // the next try or show a wait that never ends.
    EXPECT_FALSE(session->aiChat().sending);
    EXPECT_FALSE(session->aiChat().phase);
  }
}

TEST_F(AiTest, TooMuchStreamedTextFailsTheSend) {
  server.route("POST", "/ai/messages", TestResponse::streamed("text/event-stream"));
  auto sending = session->sendAi("q", {});
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/messages"));
  // Reasoning and content share one limit. With a limit of 100, 50 of each fit exactly, and the
  // single "y" after them would make 101. The equality at the end needs an even limit.
  const QString half(Session::kAiTextLimit / 2, 'x');
  server.sendChunk("/ai/messages", event({{"type", "reasoning"}, {"delta", half}}));
  server.sendChunk("/ai/messages", event({{"type", "content"}, {"delta", half}}));
  server.sendChunk("/ai/messages", event({{"type", "content"}, {"delta", "y"}}));
  try {
    await(sending);
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("AI 流式响应格式不正确或内容过大"));
  }
  EXPECT_EQ(session->aiChat().phase, QStringLiteral("error"));
  // The delta that goes over is not added in part or whole, and the text received before it stays
  // visible beside the error phase.
  EXPECT_EQ(session->aiChat().body.size() + session->aiChat().reasoning.size(), Session::kAiTextLimit);
}

TEST_F(AiTest, AConversationThatKeepsAnswering404IsDroppedNotPolledForever) {
  // The list goes on naming k1 while its messages answer 404. The session must not trust the list
  // for good, or each refresh would start the next.
  SessionProbe::aiChat(*session).conversationId = "k1";
  server.route("GET", "/ai/conversations",
               TestResponse::json({{"conversations", QJsonArray{QJsonObject{{"id", "k1"}}}}}));
  server.route("GET", "/ai/messages", TestResponse::json({{"error", "会话不存在"}}, 404));
  await(session->refreshAiConversations());
  EXPECT_EQ(server.count("GET", "/ai/conversations"), 2);  // one more look, then no more
  EXPECT_FALSE(session->aiChat().conversationId);
  // Dropping the conversation leaves an empty draft, so the next message begins a new one.
  EXPECT_TRUE(session->aiChat().draft);

  // A conversation the list no longer names is dropped at once; another failure is passed on.
  SessionProbe::aiChat(*session).conversationId = "gone";
  // The drop above has set the flag, so it is cleared to put the state back to an open
  // conversation.
  SessionProbe::aiChat(*session).draft = false;
  await(session->refreshAiConversations());
  EXPECT_FALSE(session->aiChat().conversationId);
  SessionProbe::aiChat(*session).conversationId = "k1";
  // Only the 404 means that the conversation is gone. A 503 may pass, so it reaches the caller as
  // an exception instead of dropping k1.
  server.route("GET", "/ai/messages", TestResponse::json({{"error", "忙"}}, 503));
  EXPECT_THROW(await(session->refreshAiConversations()), ApiException);
}

TEST_F(AiTest, DemoSendIsOnePlainCallAndAttachmentsAreBounded) {
  SessionProbe::demo(*session) = true;
  try {
    await(session->uploadAiAttachment("a.png", QByteArray(1, 'x'), std::nullopt));
    ADD_FAILURE();
  } catch (const ApiException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("上传附件需要登录并连接服务"));
  }
  SessionProbe::demo(*session) = false;
  server.route(
      "POST", "/ai/attachments",
      TestResponse::json(
          {{"attachment", QJsonObject{{"id", "at1"}, {"name", "a.png"}, {"mime", "image/png"}, {"size", 5242880}}}}));
  // Both ends of the allowed range: an empty file and one byte above the limit are refused before
  // a request is made, which the count of 0 confirms. The limit itself is accepted below.
  for (const qsizetype size : {qsizetype(0), Session::kAiAttachmentLimit + 1}) {
    EXPECT_THROW(await(session->uploadAiAttachment("a.png", QByteArray(size, 'x'), std::nullopt)), ApiException);
  }
  EXPECT_EQ(server.count("POST", "/ai/attachments"), 0);
  const AiAttachment uploaded =
      await(session->uploadAiAttachment("a.png", QByteArray(Session::kAiAttachmentLimit, 'x'), QString("k1")));
  EXPECT_EQ(uploaded.id, QStringLiteral("at1"));
  // The server's reply holds no file content, so the returned attachment has to carry the bytes
  // that were uploaded.
  EXPECT_EQ(uploaded.bytes.size(), Session::kAiAttachmentLimit);
  EXPECT_EQ(server.last("POST", "/ai/attachments")->json().value("conversationId").toString(), QStringLiteral("k1"));

  // Without a token the same body goes in one plain call; a reply without messages loads the conversation.
  auto tokenless = std::make_shared<RemoteBackend>(server.url(), std::nullopt, &clock);
  // Only the backend changes; the session keeps the same user. The missing token is what selects
  // the plain call.
  SessionProbe::signIn(*session, tokenless, *session->user());
  server.route("POST", "/ai/messages", TestResponse::json({{"conversationId", "k5"}}));
  server.route("GET", "/ai/messages", TestResponse::json({{"messages", QJsonArray{QJsonObject{{"id", "z"}}}}}));
  await(session->sendAi("q", {}));
  // The plain call leaves out "stream=1", the one visible difference in the address from a
  // streamed send.
  EXPECT_EQ(server.last("POST", "/ai/messages")->query(), QString());
  EXPECT_EQ(server.last("GET", "/ai/messages")->query(), QStringLiteral("conversationId=k5"));
  EXPECT_EQ(session->aiChat().conversationId, QStringLiteral("k5"));
}
