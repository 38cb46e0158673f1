// The host's two model wire formats against a strict test provider: thinking handed back with its
// signature, answers cut at the output limit, errors inside a stream, and the event-stream grammar.

#include "tests/agent/agent_fixture.h"

#include <QJsonDocument>

using namespace veko;
using namespace veko::test;
using Reply = FakeChatCompletions::Reply;

namespace {

const QString kMessages = QStringLiteral("deepseek");
const QString kChat = QStringLiteral("openai");

class AgentModelWireTest : public AgentFixture {
 protected:
  // The conversation's last message, as the transcript shows it.
  QString lastText() const {
    const auto& messages = controller->selected()->messages;
    return messages.isEmpty() ? QString() : messages.last().text;
  }
  // Connects again only when a table's case moves to the other wire format.
  void useFormat(const QString& wanted) {
    if (wanted == _format) return;
    _format = wanted;
    connected(wanted);
  }

 private:
  QString _format;
};

QStringList blockTypes(const QJsonArray& blocks) {
  QStringList types;
  for (const auto& block : blocks) types << block.toObject().value(QStringLiteral("type")).toString();
  return types;
}

TEST_F(AgentModelWireTest, SignedAndRedactedThinkingGoesBackBeforeTheToolCall) {
  // The provider signs its thinking and refuses a follow-up whose assistant turn lost it.
  model.script(Reply()
                   .reasoning(QStringLiteral("Read a "))
                   .reasoning(QStringLiteral("first."))
                   .redactedThinking(QStringLiteral("EncRyPted=="))
                   .text(QStringLiteral("Reading."))
                   .splitToolCall(QStringLiteral("toolu_1"), QStringLiteral("workspace_read"),
                                  QStringLiteral("{\"path\":\"a\"}")));
  model.script(
      Reply()
          .reasoning(QStringLiteral("Now b."))
          .toolCall(QStringLiteral("toolu_2"), QStringLiteral("workspace_read"), QStringLiteral("{\"path\":\"b\"}")));
  model.script(Reply().text(QStringLiteral("Both say hi.")));
  connected(kMessages);
  EXPECT_EQ(run(QStringLiteral("read a and b")), QStringLiteral("answered"));
  ASSERT_EQ(model.requests().size(), 3);
  EXPECT_EQ(tools->calls.size(), 2);

  // Each follow-up's last assistant turn: the thinking as it came, then the text, then the call.
  const QJsonArray second = model.requests()[1].messages();
  const QJsonArray turn = second[second.size() - 2].toObject().value(QStringLiteral("content")).toArray();
  EXPECT_EQ(blockTypes(turn), (QStringList{"thinking", "redacted_thinking", "text", "tool_use"}));
  EXPECT_EQ(turn[0].toObject().value(QStringLiteral("thinking")).toString(), QStringLiteral("Read a first."));
  EXPECT_FALSE(turn[0].toObject().value(QStringLiteral("signature")).toString().isEmpty());
  EXPECT_EQ(turn[1].toObject().value(QStringLiteral("data")).toString(), QStringLiteral("EncRyPted=="));
  const QJsonArray third = model.requests()[2].messages();
  const QJsonArray later = third[third.size() - 2].toObject().value(QStringLiteral("content")).toArray();
  EXPECT_EQ(blockTypes(later), (QStringList{"thinking", "tool_use"}));
  // The earlier turn still carries its own thinking.
  EXPECT_EQ(blockTypes(third[1].toObject().value(QStringLiteral("content")).toArray()),
            (QStringList{"thinking", "redacted_thinking", "text", "tool_use"}));

  // The transcript shows the thinking text, nothing of signatures or redacted data.
  const auto& transcript = controller->selected()->messages;
  ASSERT_GE(transcript.size(), 2);
  EXPECT_EQ(transcript[1].reasoning, QStringLiteral("Read a first."));
  EXPECT_FALSE(transcript[1].reasoning.contains(QStringLiteral("EncRyPted")));
}

TEST_F(AgentModelWireTest, AToolCallCutAtTheOutputLimitNeverRuns) {
  struct Case {
    const char* name;
    QString format;
    QString arguments;
    QString finish;  // empty: the usual reason for a call
    bool runs;
  };
  const QString cut = QStringLiteral("{\"path\":\"notes/a");
  const QString whole = QStringLiteral("{\"path\":\"a\"}");
  const Case cases[] = {
      {"chat, cut at the limit", kChat, cut, "length", false},
      {"chat, cut before any argument", kChat, "", "length", false},
      {"chat, not an object", kChat, "[\"a\"]", "", false},
      {"chat, whole arguments just at the limit", kChat, whole, "length", true},
      {"chat, no arguments", kChat, "", "", true},
      {"messages, cut at max_tokens", kMessages, cut, "length", false},
      {"messages, cut before any argument", kMessages, "", "length", false},
      {"messages, no input", kMessages, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFormat(c.format);
    const int before = tools->count(QStringLiteral("workspace_list"));
    const qsizetype asked = model.requests().size();
    Reply reply = Reply().text(QStringLiteral("Listing."));
    reply.splitToolCall(QStringLiteral("call_cut"), QStringLiteral("workspace_list"), c.arguments);
    if (!c.finish.isEmpty()) reply.finish(c.finish);
    model.script(reply);
    model.script(Reply().text(QStringLiteral("Listed.")));
    EXPECT_EQ(run(QStringLiteral("list notes")), c.runs ? QStringLiteral("answered") : QStringLiteral("failed"));
    EXPECT_EQ(tools->count(QStringLiteral("workspace_list")) - before, c.runs ? 1 : 0);
    const QJsonArray all = receipts();
    const QJsonObject receipt = all.at(all.size() - (c.runs ? 2 : 1)).toObject();
    EXPECT_EQ(receipt.value(QStringLiteral("error")).toString(),
              c.runs ? QString() : QStringLiteral("model_output_truncated"));
    // A cut answer is not asked for again: the same limit would cut it again.
    EXPECT_EQ(model.requests().size() - asked, c.runs ? 2 : 1);
    model.clearScript();
  }
}

TEST_F(AgentModelWireTest, AnErrorInsideTheStreamEndsTheTaskWithTheProvidersWords) {
  struct Case {
    const char* name;
    QString format;
    bool endMarker;  // the stream still ends in order after the error
  };
  const Case cases[] = {
      {"chat, error chunk, then closed", kChat, false},
      {"chat, error chunk, then [DONE]", kChat, true},
      {"messages, error event, then closed", kMessages, false},
      {"messages, error event, then message_stop", kMessages, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFormat(c.format);
    const qsizetype asked = model.requests().size();
    Reply reply = Reply()
                      .text(QStringLiteral("Half an "))
                      .streamError(QStringLiteral("overloaded_error"), QStringLiteral("Overloaded"));
    reply.done = c.endMarker;
    model.script(reply);
    model.script(Reply().text(QStringLiteral("a second attempt")));
    EXPECT_EQ(run(QStringLiteral("hi")), QStringLiteral("failed"));
    EXPECT_EQ(model.requests().size() - asked, 1);
    const QJsonObject receipt = receipts().last().toObject();
    EXPECT_EQ(receipt.value(QStringLiteral("error")).toString(), QStringLiteral("provider_error"));
    EXPECT_EQ(receipt.value(QStringLiteral("message")).toString(), QStringLiteral("Overloaded"));
    EXPECT_EQ(controller->errorCode().value_or(QString()), QStringLiteral("task_failed"));
    model.clearScript();
  }
}

TEST_F(AgentModelWireTest, TheEventStreamGrammar) {
  const auto chunk = [](const QString& text) {
    return QJsonDocument(QJsonObject{{QStringLiteral("choices"),
                                      QJsonArray{QJsonObject{
                                          {QStringLiteral("index"), 0},
                                          {QStringLiteral("delta"), QJsonObject{{QStringLiteral("content"), text}}}}}}})
        .toJson(QJsonDocument::Compact);
  };
  const QByteArray hello = chunk(QStringLiteral("hello"));
  const QByteArray world = chunk(QStringLiteral(" world"));
  const QByteArray accented = chunk(QStringLiteral("héllo 世界"));
  // One chunk's JSON over two data lines: they join with LF, which JSON reads as a blank.
  const QByteArray cutAt = hello.left(hello.indexOf("\"delta\":") + 8);
  const QByteArray rest = hello.mid(cutAt.size());
  struct Case {
    const char* name;
    QString format;
    QList<QByteArray> pieces;
    QString answer;
  };
  const Case cases[] = {
      {"LF", kChat, {"data: " + hello + "\n\ndata: " + world + "\n\ndata: [DONE]\n\n"}, "hello world"},
      {"CRLF", kChat, {"data: " + hello + "\r\n\r\ndata: " + world + "\r\n\r\ndata: [DONE]\r\n\r\n"}, "hello world"},
      {"bare CR", kChat, {"data: " + hello + "\r\rdata: " + world + "\r\rdata: [DONE]\r\r"}, "hello world"},
      {"CRLF split between reads",
       kChat,
       {"data: " + cutAt + "\r", "\ndata: " + rest + "\r", "\n\r", "\ndata: [DONE]\r\n\r\n"},
       "hello"},
      {"two data lines", kChat, {"data: " + cutAt + "\ndata:" + rest + "\n\ndata: [DONE]\n\n"}, "hello"},
      {"comments, fields and no blank after the colon",
       kChat,
       {": keep-alive\n\nid: 7\nretry: 1000\nevent: message\ndata:" + hello + "\n: between\n\ndata:[DONE]\n\n"},
       "hello"},
      {"a character split between reads, after a byte order mark",
       kChat,
       {"\xEF\xBB\xBF"
        "data: " +
            accented.left(accented.indexOf("\xE4\xB8\x96") + 1),
        accented.mid(accented.indexOf("\xE4\xB8\x96") + 1) + "\n\ndata: [DONE]\n\n"},
       "héllo 世界"},
      {"the last event without its blank line", kChat, {"data: " + hello + "\n\ndata: [DONE]"}, "hello"},
      {"messages, bare CR",
       kMessages,
       {"event: message_start\rdata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":3}}}\r\r"
        "event: content_block_start\rdata: {\"type\":\"content_block_start\",\"index\":0,"
        "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\r\r"
        "event: ping\rdata: {\"type\":\"ping\"}\r\r"
        "event: content_block_delta\rdata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\r",
        "data: \"text\":\"hello\"}}\r\r"
        "event: content_block_stop\rdata: {\"type\":\"content_block_stop\",\"index\":0}\r\r"
        "event: message_delta\rdata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
        "\"usage\":{\"output_tokens\":1}}\r\r"
        "event: message_stop\rdata: {\"type\":\"message_stop\"}\r\r"},
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFormat(c.format);
    const qsizetype asked = model.requests().size();
    model.script(Reply::rawStream(c.pieces));
    model.script(Reply().text(QStringLiteral("a second attempt")));
    EXPECT_EQ(run(QStringLiteral("say hello")), QStringLiteral("answered"));
    EXPECT_EQ(lastText(), c.answer);
    EXPECT_EQ(model.requests().size() - asked, 1);  // read whole the first time, never asked again
    model.clearScript();
  }
}

}  // namespace
