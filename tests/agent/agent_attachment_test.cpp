// The attachment block as the transcript shows it, and the reference's exact form.

#include "app/core/agent/agent_attachment.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

namespace veko::test {
namespace {

// Checks the attachment block from both sides: text that carries a block is turned into what the
// transcript shows, and a prompt built from an attachment is parsed back and shown again. The
// table feeds displayText hand-made blocks whose lines come from this helper, while the second
// test takes its block from prompt(), which ties the written form to the recognised one. A block
// that does not fit is expected back unchanged, header included.
QString line(const QString& name, const QString& path) {
  return QString::fromUtf8(
      QJsonDocument(QJsonObject{{"name", name}, {"path", path}, {"size", 1}}).toJson(QJsonDocument::Compact));
}

TEST(AgentAttachmentBlock, DisplayTextTable) {
  const QString head = "\n\n" + AgentAttachment::kBlockHeader + "\n";
  const QString ok = line("a.txt", ".veko-attachments/0123456789abcdef/a.txt");
  const QString ok2 = line("b 名.md", ".veko-attachments/fedcba9876543210/b 名.md");
  // One entry past the longest block expected to fold: mid(1) below leaves eight, which fold,
  // while all nine must come back as raw text.
  QStringList nine;
  for (int i = 0; i < 9; ++i) nine << ok;
  struct Case {
    const char* what;
    QString text;
    QString shown;
  };
  // Where the header occurs twice, only the lines after the last one form the block; the earlier
  // header stays in the body.
  const QList<Case> cases = {
      {"no block", "just text", "just text"},
      {"two lines", "look" + head + ok + "\n" + ok2, "look\n\n附件：a.txt、b 名.md"},
      {"header typed in the body too", "quote" + head + "my words" + head + ok,
       "quote" + head + "my words\n\n附件：a.txt"},
      {"eight lines", "x" + head + QStringList(nine.mid(1)).join("\n"),
       "x\n\n附件：" + QStringList(8, "a.txt").join("、")},
      {"nine lines", "x" + head + nine.join("\n"), "x" + head + nine.join("\n")},
      {"path without the prefix", "x" + head + line("a", "/etc/passwd"), "x" + head + line("a", "/etc/passwd")},
      {"not JSON", "x" + head + "{oops", "x" + head + "{oops"},
      {"trailing empty line", "x" + head + ok + "\n", "x" + head + ok + "\n"},
      {"empty block", "x" + head, "x" + head},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentAttachment::displayText(c.text), c.shown) << c.what;
}

TEST(AgentAttachmentBlock, ReferenceHashesTheLowerCasedPathAndEscapesNames) {
  const AgentAttachment quoted("/w/Say \"hi\".txt", 3);
  // Sixteen hex digits are the first 8 bytes of the SHA-256.
  const QString digest = QString::fromLatin1(
      QCryptographicHash::hash(QByteArray("/w/say \"hi\".txt"), QCryptographicHash::Sha256).toHex().left(16));
  EXPECT_EQ(quoted.reference(), ".veko-attachments/" + digest + "/Say \"hi\".txt");
  // Both spellings of one path share the digest; the name keeps its own case.
  EXPECT_EQ(AgentAttachment("/W/SAY \"HI\".txt", 3).reference(), ".veko-attachments/" + digest + "/SAY \"HI\".txt");
  const QString prompt = AgentAttachment::prompt("read it", {quoted});
  // With one attachment, the prompt's last line is its whole JSON object.
  const QString last = prompt.section('\n', -1);
  const QJsonObject object = QJsonDocument::fromJson(last.toUtf8()).object();
  EXPECT_EQ(object.value("name").toString(), "Say \"hi\".txt");
  EXPECT_EQ(object.value("path").toString(), quoted.reference());
  // Parsing ignores member order and spacing, so the raw text is compared too: name first, size
  // last, no blanks.
  EXPECT_TRUE(last.startsWith("{\"name\":"));
  EXPECT_TRUE(last.endsWith(",\"size\":3}"));
  EXPECT_EQ(AgentAttachment::displayText(prompt), "read it\n\n附件：Say \"hi\".txt");
}

}  // namespace
}  // namespace veko::test
