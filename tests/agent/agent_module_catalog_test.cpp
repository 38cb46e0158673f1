// The module text tools: evidence lines, the code outline, and the test driver run for real on node and
// Debian's python3.

#include "app/core/agent/agent_module_catalog.h"
#include "app/core/agent/agent_records.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <functional>

namespace veko::test {
namespace {

// Gives the code of the AgentFailure that run throws, or an empty string when it returns normally,
// so the tables below can hold acceptance and refusal in one column. Any other exception passes
// through and fails the test.
std::string codeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const AgentFailure& e) {
    return e.code().toStdString();
  }
  return "";
}

TEST(ModuleToolList, ValidationTable) {
  struct Case {
    const char* what;
    QJsonValue value;
    bool ok;
  };
  // The accepted list is built from the catalog itself, so this row follows the catalog when ids
  // change. The id appended to nine is one the catalog already holds, which makes that list both
  // one entry longer than the catalog and a list with a duplicate.
  QJsonArray all;
  for (const auto& tool : moduleToolCatalog()) all.append(tool.id);
  QJsonArray nine = all;
  nine.append("module_code_map");
  const QList<Case> cases = {
      {"all eight", all, true},
      {"empty", QJsonArray(), true},
      {"not a list", QJsonValue("module_code_map"), false},
      {"missing", QJsonValue(QJsonValue::Undefined), false},
      {"nine", nine, false},
      {"duplicate", QJsonArray{"module_code_map", "module_code_map"}, false},
      {"unknown", QJsonArray{"module_shell"}, false},
      {"number", QJsonArray{3}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codeOf([&] { validateModuleTools(c.value); }), c.ok ? "" : "module_tools_unsupported") << c.what;
  // The names come back in the order they were given. Sorting would put module_code_map first.
  EXPECT_EQ(validateModuleTools(QJsonArray{"module_test_run", "module_code_map"}),
            (QStringList{"module_test_run", "module_code_map"}));
}

TEST(ModuleEvidence, MatchesTermsAsSubstringsAndBoundsItsOutput) {
  // The fourth line is 1504 units long and its only "error" starts at the last e, index 1499. It
  // can match only if the search covers the whole line before the excerpt is cut to 1000 units.
  const QString text = "an ERROR here\nnothing\nTimeouts happen\r\n" + QString(1500, 'e') + "rror\nlast";
  const QJsonObject result = moduleEvidenceExtract("notes/log.TXT", text, "abc", "Error  timeout");
  const QJsonArray matches = result.value("matches").toArray();
  ASSERT_EQ(matches.size(), 3);
  EXPECT_EQ(matches[0].toObject().value("line").toInt(), 1);
  // Lines are split at the line feed alone, so the carriage return of a Windows line ending stays
  // in the excerpt.
  EXPECT_EQ(matches[1].toObject().value("text").toString(), "Timeouts happen\r");
  EXPECT_EQ(matches[2].toObject().value("line").toInt(), 4);
  EXPECT_EQ(matches[2].toObject().value("text").toString().size(), 1000);
  EXPECT_TRUE(matches[2].toObject().value("truncated").toBool());
  EXPECT_FALSE(matches[0].toObject().value("truncated").toBool());
  // A shortened excerpt sets the flag on its own match only. The flag of the whole result is for
  // matches left out, as with the 200 hits below, of which 80 are kept.
  EXPECT_FALSE(result.value("truncated").toBool());
  EXPECT_EQ(result.value("sha256").toString(), "abc");
  EXPECT_TRUE(result.value("scope").toString().startsWith("Literal untrusted source excerpts"));

  const QJsonObject many = moduleEvidenceExtract("a.md", QStringList(200, "hit").join('\n'), "", "hit");
  EXPECT_EQ(many.value("matches").toArray().size(), 80);
  EXPECT_TRUE(many.value("truncated").toBool());

  struct Case {
    const char* what;
    QString path;
    QString query;
    std::string code;
  };
  const QList<Case> cases = {
      {"13 words", "a.md", "a b c d e f g h i j k l m", "invalid_evidence_query"},
      {"12 words", "a.md", "a b c d e f g h i j k l", ""},
      {"white space only", "a.md", " \t ", "invalid_evidence_query"},
      {"301 units", "a.md", QString(301, 'q'), "invalid_evidence_query"},
      {"pdf", "report.PDF", "x", "format_not_supported"},
      {"json", "data.json", "x", ""},
      {"no extension", "README", "x", "format_not_supported"},
  };
  // The text is just "x", so the accepted row of twelve words matches nothing. An empty result is
  // no failure; only the query and the file extension are refused here.
  for (const auto& c : cases)
    EXPECT_EQ(codeOf([&] { moduleEvidenceExtract(c.path, "x", "", c.query); }), c.code) << c.what;
}

TEST(ModuleCodeMap, DeclarationTable) {
  struct Case {
    const char* line;
    bool declaration;
  };
  // The outline goes by the shape of a line, not by a parse. "return foo(bar) {" counts because it
  // reads as a type word, a name and an opening brace, while "if (x) {" has only one word before
  // the parenthesis and "int declared(int x);" has no brace.
  const QList<Case> cases = {
      {"export default async function load(x) {", true},
      {"return foo(bar) {", true},
      {"if (x) {", false},
      {"  def handle(self):", true},
      {"class Foo:", true},
      {"static int main(int argc, char** argv) {", true},
      {"const run = async () => 1", true},
      {"std::vector<int> make(int n) {", true},
      {"let $el=document", true},
      {"  foo(bar);", false},
      {"int declared(int x);", false},
      {"// class Comment", false},
      {"\xc3\xa9t\xc3\xa9 f(x) {", false},  // \w stays ASCII: a type word with accents is no type word
  };
  for (const auto& c : cases) {
    const QString line = QString::fromUtf8(c.line);
    // Python and C++ lines go through the same .ts path as the rest, so a new row must hold
    // whatever language the extension names.
    const QJsonArray symbols = moduleCodeMap("src/a.ts", line, "h").value("symbols").toArray();
    EXPECT_EQ(symbols.size(), c.declaration ? 1 : 0) << c.line;
  }
}

TEST(ModuleCodeMap, BoundsAndFormats) {
  // The symbol list stops at 300, but the line count still covers all 500 lines.
  const QJsonObject many = moduleCodeMap("m.py", QStringList(500, "def f(): pass").join('\n'), "h");
  EXPECT_EQ(many.value("symbols").toArray().size(), 300);
  EXPECT_TRUE(many.value("truncated").toBool());
  EXPECT_EQ(many.value("lines").toInt(), 500);

  const QString text = "def a():\n" + QString("def ") + QString(2500, 'x') + "\n  def b():  \n";
  const QJsonObject longLine = moduleCodeMap("m.py", text, "h");
  const QJsonArray symbols = longLine.value("symbols").toArray();
  ASSERT_EQ(symbols.size(), 2);
  EXPECT_EQ(symbols[1].toObject().value("line").toInt(), 3);
  // The declaration is stored without its indentation and trailing spaces.
  EXPECT_EQ(symbols[1].toObject().value("declaration").toString(), "def b():");
  EXPECT_TRUE(longLine.value("truncated").toBool());
  EXPECT_EQ(longLine.value("lines").toInt(), 4);
  EXPECT_EQ(longLine.value("method").toString(), "bounded lexical outline; not a complete syntax or call graph");

  EXPECT_EQ(codeOf([&] { moduleCodeMap("a.rs", "fn x() {}", ""); }), "format_not_supported");
  // The extension is compared without regard to case, and an empty hash is no reason to refuse.
  EXPECT_EQ(codeOf([&] { moduleCodeMap("A.CPP", "int x() {}", ""); }), "");
}

// Each test gets its own temporary directory. write puts test files there, moduleTestCommand
// builds a script, and run hands it to node with that directory as working directory, so bare file
// names resolve.
class ModuleTestDriver : public ::testing::Test {
 protected:
  // The script prints this marker only for a run that had tests and failed none. The tests
  // therefore check for its absence as carefully as for its presence.
  static constexpr const char* kMarker = "VEKO_TESTS_PASSED_1700000000000000";

  struct Run {
    int exitCode = -1;
    QString out;
    QString err;
  };

  // A failed ASSERT leaves only this helper, not the calling test. The file closes when the
  // function returns, so its content is on disk before a later run reads it.
  void write(const QString& name, const QString& text) {
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
  }

  // Needs node on the PATH. The 60 seconds are the limit for the outer process and must stay above
  // the limit inside any script used here.
  Run run(const QString& script) {
    QProcess process;
    process.setWorkingDirectory(dir.path());
    process.start(QStringLiteral("node"), {QStringLiteral("-e"), script});
    EXPECT_TRUE(process.waitForFinished(60000));
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
  }

  // Takes the first line with the prefix and parses what follows as JSON. Without such a line it
  // gives an empty object, whose counts read as 0.
  static QJsonObject resultOf(const QString& out) {
    for (const auto& line : out.split('\n'))
      if (line.startsWith("VEKO_TEST_RESULT:"))
        return QJsonDocument::fromJson(line.mid(int(strlen("VEKO_TEST_RESULT:"))).toUtf8()).object();
    return {};
  }

  QTemporaryDir dir;
};

TEST_F(ModuleTestDriver, TheScriptKeepsItsLaunchLineOnALineOfItsOwn) {
  const QString script = moduleTestCommand("node", "a.test.js", "/usr/bin/python3", kMarker);
  // Splitting counts whole lines equal to the launch line, and the next check counts the text
  // anywhere. Both being 1 means it occurs once and shares its line with nothing.
  EXPECT_EQ(script.split('\n').count(QString::fromLatin1(kTestDriverLaunchLine)), 1);
  EXPECT_EQ(script.count(QString::fromLatin1(kTestDriverLaunchLine)), 1);
}

TEST_F(ModuleTestDriver, NodeRunsPassFailAndEmptyFiles) {
  write("pass.test.js", "const test=require('node:test');\ntest('one',()=>{});\ntest('two',()=>{});\n");
  write("fail.test.js",
        "const test=require('node:test');const assert=require('node:assert');\n"
        "test('good',()=>{});\ntest('bad',()=>{assert.strictEqual(1,2,'numbers differ');});\n");
  write("empty.test.js", "// nothing declared\n");

  const Run pass = run(moduleTestCommand("node", "pass.test.js", "/usr/bin/python3", kMarker));
  EXPECT_EQ(pass.exitCode, 0) << pass.err.toStdString();
  EXPECT_EQ(resultOf(pass.out).value("total").toInt(), 2) << pass.out.toStdString();
  EXPECT_EQ(resultOf(pass.out).value("passed").toInt(), 2);
  EXPECT_TRUE(pass.out.contains(kMarker));

  const Run fail = run(moduleTestCommand("node", "fail.test.js", "/usr/bin/python3", kMarker));
  EXPECT_NE(fail.exitCode, 0);
  EXPECT_EQ(resultOf(fail.out).value("total").toInt(), 2) << fail.out.toStdString();
  EXPECT_EQ(resultOf(fail.out).value("failed").toInt(), 1);
  EXPECT_TRUE(fail.out.contains("\"test\":\"bad\"")) << fail.out.toStdString();
  EXPECT_TRUE(fail.out.contains("numbers differ"));
  EXPECT_FALSE(fail.out.contains(kMarker));

  const Run empty = run(moduleTestCommand("node", "empty.test.js", "/usr/bin/python3", kMarker));
  EXPECT_EQ(resultOf(empty.out).value("total").toInt(), 0) << empty.out.toStdString();
  EXPECT_EQ(resultOf(empty.out).value("passed").toInt(), 0);
  EXPECT_FALSE(empty.out.contains(kMarker));
}

TEST_F(ModuleTestDriver, PythonRunsPassFailAndEmptyFilesInIsolatedMode) {
  // Isolated mode does not put the script's folder on Python's import path by itself, so importing
  // this sibling shows that the driver makes the folder importable.
  write("helper_mod.py", "VALUE = 3\n");
  write("test_pass.py",
        "import unittest\nimport helper_mod\n"
        "class T(unittest.TestCase):\n"
        "    def test_one(self):\n        self.assertEqual(helper_mod.VALUE, 3)\n"
        "    def test_two(self):\n        pass\n"
        "    @unittest.skip('later')\n    def test_three(self):\n        pass\n");
  write("test_fail.py",
        "import unittest\nclass T(unittest.TestCase):\n"
        "    def test_good(self):\n        pass\n"
        "    def test_bad(self):\n        self.assertEqual(1, 2)\n");
  write("test_none.py", "X = 1\n");
  const QString python = QStringLiteral("/usr/bin/python3");

  const Run pass = run(moduleTestCommand("python", "test_pass.py", python, kMarker));
  EXPECT_EQ(pass.exitCode, 0) << pass.err.toStdString();
  const QJsonObject passed = resultOf(pass.out);
  // Total includes the skipped test: 2 passed and 1 skipped make 3. A skip does not hold back the
  // marker.
  EXPECT_EQ(passed.value("total").toInt(), 3) << pass.out.toStdString();
  EXPECT_EQ(passed.value("passed").toInt(), 2);
  EXPECT_EQ(passed.value("skipped").toInt(), 1);
  EXPECT_TRUE(pass.out.contains(kMarker));

  const Run fail = run(moduleTestCommand("python", "test_fail.py", python, kMarker));
  EXPECT_EQ(fail.exitCode, 1);
  EXPECT_EQ(resultOf(fail.out).value("failed").toInt(), 1);
  EXPECT_FALSE(fail.out.contains(kMarker));

  // A file without tests imports cleanly, yet it must end with 1 and no marker, or an empty file
  // would look like a passing one.
  const Run none = run(moduleTestCommand("python", "test_none.py", python, kMarker));
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(resultOf(none.out).value("total").toInt(), 0);
  EXPECT_FALSE(none.out.contains(kMarker));
}

TEST_F(ModuleTestDriver, NoExitStatusEndsWithSeventy) {
  // A program that cannot start.
  write("test_x.py", "");
  const Run missing = run(moduleTestCommand("python", "test_x.py", dir.filePath("no-python"), kMarker));
  EXPECT_EQ(missing.exitCode, 70);
  EXPECT_FALSE(missing.err.trimmed().isEmpty());

  // A run that outlives its time: the same script with its limit shortened, so the test needs no two minutes.
  write("slow.test.js", "const test=require('node:test');\ntest('slow',()=>new Promise(r=>setTimeout(r,8000)));\n");
  QString script = moduleTestCommand("node", "slow.test.js", "/usr/bin/python3", kMarker);
  // Guards the replacement below. If the limit were written differently, replace would change
  // nothing and the test would simply pass after 8 seconds instead of timing out.
  ASSERT_EQ(script.count("timeout:110000"), 1);
  script.replace("timeout:110000", "timeout:1500");
  const Run slow = run(script);
  EXPECT_EQ(slow.exitCode, 70);
  // ETIMEDOUT is the code node reports when a child process exceeds its timeout, which tells this
  // 70 apart from the failed start above.
  EXPECT_TRUE(slow.err.contains("ETIMEDOUT")) << slow.err.toStdString();
}

}  // namespace
}  // namespace veko::test
