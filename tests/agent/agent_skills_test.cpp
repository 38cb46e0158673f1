// Skills found in a fixture workspace and imported folders, read through the plain file reader.

#include "app/core/agent/agent_skills.h"
#include "app/core/agent/agent_records.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace veko::test {
namespace {

// Covers finding skills in a workspace and in imported folders, reading their files by catalog id,
// parsing front matter and checking plans. A test writes SKILL.md files into a temporary folder,
// builds a catalog and reads with the ids it returned. The imported list reaches the skills object
// through a callback, so changing that member takes effect at the next catalog. Refusals are
// compared by the code of the AgentFailure, with the empty string for none, and any other
// exception passes through.
std::string codeOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const AgentFailure& e) {
    return e.code().toStdString();
  }
  return "";
}

// The extra text lands inside the front matter and has to end with its own newline, or the closing
// dashes would join its last line.
QString skillText(const QString& name, const QString& description, const QString& extra = QString()) {
  return "---\nname: " + name + "\ndescription: " + description + "\n" + extra + "---\n# Steps\nDo it.\n";
}

class AgentSkillsTest : public ::testing::Test {
 protected:
  AgentSkillsTest() {
    workspace = dir.filePath("ws");
    denied = dir.filePath("denied");
    QDir().mkpath(denied);
  }

  // Parent folders are made first because QFile does not create them. The ASSERT leaves only this
  // helper, so after a failed open the calling test still goes on.
  void write(const QString& path, const QString& text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
  }

  // The callback captures the fixture, so the returned object must not outlive the test.
  AgentSkills skills() {
    return AgentSkills(AgentSkills::localFiles({denied}), [this] { return imported; });
  }

  static QStringList sources(const QJsonObject& catalog) {
    QStringList out;
    for (const auto& entry : catalog.value("skills").toArray()) out << entry.toObject().value("source").toString();
    return out;
  }

  QTemporaryDir dir;
  QString workspace;
  QString denied;
  QStringList imported;
};

TEST_F(AgentSkillsTest, EveryRootIsSearchedAndAnImportedFolderListsTheSkillAgain) {
  write(workspace + "/.claude/skills/review/SKILL.md",
        skillText("review", "Reviews a diff", "allowed-tools: [Read, Grep]\n"));
  write(workspace + "/.agents/skills/a/SKILL.md", skillText("a", "first root"));
  write(workspace + "/skills/b/SKILL.md", skillText("b", "plain root", "compatibility: node >= 18\n"));
  write(workspace + "/.zov/skills/c/SKILL.md", skillText("c", "last root"));
  write(dir.filePath("solo/SKILL.md"), skillText("solo", "a folder that is itself a skill"));
  // The first import repeats a workspace root, the second is itself a skill folder, and the third
  // does not exist, which must give a warning and not fail the catalog.
  imported = {workspace + "/.claude/skills", dir.filePath("solo"), dir.filePath("missing")};

  auto s = skills();
  const QJsonObject catalog = await(s.catalog(workspace));
  // Workspace roots come first, in an order that differs from the order of writing above, and the
  // imports follow as listed. The solo source ends in "/." because that skill sits in the root
  // itself.
  EXPECT_EQ(sources(catalog), (QStringList{workspace + "/.agents/skills/a", workspace + "/.claude/skills/review",
                                           workspace + "/skills/b", workspace + "/.zov/skills/c",
                                           workspace + "/.claude/skills/review", dir.filePath("solo") + "/."}));
  const QJsonArray list = catalog.value("skills").toArray();
  // Both roots are spelled alike here, so the two listings share one id and read the same file.
  EXPECT_EQ(list[1].toObject().value("id"), list[4].toObject().value("id"));
  EXPECT_TRUE(list[1].toObject().value("id").toString().endsWith(":review"));
  EXPECT_EQ(list[1].toObject().value("id").toString().indexOf(':'), 12);
  // The YAML list is passed on as text, not as a JSON array.
  EXPECT_EQ(list[1].toObject().value("requestedTools").toString(), "[Read, Grep]");
  // A field missing from the front matter is left out of the entry instead of being sent empty.
  EXPECT_FALSE(list[1].toObject().contains("compatibility"));
  EXPECT_EQ(list[2].toObject().value("compatibility").toString(), "node >= 18");
  EXPECT_EQ(catalog.value("warnings").toArray(), QJsonArray{"技能目录暂不可读：" + dir.filePath("missing")});
  EXPECT_EQ(catalog.value("limit").toInt(), 128);
  EXPECT_TRUE(catalog.value("policy").toString().startsWith("Metadata only."));

  // Reading: only ids of the latest catalog, only safe relative resources.
  write(workspace + "/.claude/skills/review/notes/extra.md", "more");
  const QString id = list[1].toObject().value("id").toString();
  const QJsonObject main = await(s.read(id, std::nullopt));
  EXPECT_TRUE(main.value("content").toString().contains("Do it."));
  EXPECT_EQ(main.value("resource").toString(), "SKILL.md");
  EXPECT_EQ(main.value("skill").toString(), id);
  EXPECT_EQ(main.value("trust").toString(), AgentSkills::kTrust);
  EXPECT_EQ(await(s.read(id, QString("notes/extra.md"))).value("content").toString(), "more");
  // A null resource name falls back to SKILL.md just as no name does, and this also reads the
  // skill that is its own root.
  EXPECT_EQ(await(s.read(list[5].toObject().value("id").toString(), QString())).value("resource").toString(),
            "SKILL.md");
  // The spelling alone is enough for a refusal: "./SKILL.md" and "notes//extra.md" would lead to
  // files that exist. A well-formed name with no file behind it gives a different code below.
  for (const QString bad : {"../SKILL.md", "/etc/passwd", "a\\b", "C:x", "./SKILL.md", "notes//extra.md"})
    EXPECT_EQ(codeOf([&] { await(s.read(id, bad)); }), "path_denied") << bad.toStdString();
  EXPECT_EQ(codeOf([&] { await(s.read("000000000000:review", std::nullopt)); }), "skill_not_authorized");
  EXPECT_EQ(codeOf([&] { await(s.read(id, QString("notes/missing.md"))); }), "file_unavailable");

  // A new catalog without the workspace forgets the workspace's ids.
  imported.clear();
  await(s.catalog(std::nullopt));
  EXPECT_EQ(codeOf([&] { await(s.read(id, std::nullopt)); }), "skill_not_authorized");
}

TEST_F(AgentSkillsTest, MalformedFrontMattersAndAliasBombsAreSkipped) {
  const QString root = dir.filePath("lib");
  // An alias bomb: each level names the one below nine times; written out it would take gigabytes.
  QString bomb = "name: bomb\ndescription: expands\na0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Writes levels a1 to a9, where a1 reads &a1 [*a0, *a0, ...] with nine aliases. As a0 holds 9
  // items and each level multiplies by 9, a9 stands for 9^10, about 3.5 billion.
  for (int i = 1; i < 10; ++i) {
    bomb += QString("a%1: &a%1 [").arg(i);
    for (int j = 0; j < 9; ++j) bomb += QString("*a%1%2").arg(i - 1).arg(j < 8 ? ", " : "");
    bomb += "]\n";
  }
  // Compatibility is a field the catalog returns as text, so a reader that writes the alias out
  // would run into the full expansion.
  bomb += "compatibility: *a9\n";
  // This front matter is well formed, but the padding puts its closing dashes more than 16400
  // characters in, and that distance is what gets it skipped.
  const QString far = "---\nname: far\ndescription: d\npad: \"" + QString(16400, 'p') + "\"\n---\n";
  struct Case {
    const char* folder;
    QString text;
  };
  // Three of the eleven end up listed: crlf, long-description and stray-tokens. The other eight
  // must drop out without failing the catalog for the rest.
  const QList<Case> cases = {
      {"no-close", "---\nname: x\ndescription: y\n"},
      {"list", "---\n- name\n- description\n---\n"},
      {"empty-description", "---\nname: x\ndescription: \"\"\n---\n"},
      {"long-name", "---\nname: " + QString(129, 'n') + "\ndescription: y\n---\n"},
      {"not-yaml", "---\nname: [unclosed\ndescription: y\n---\n"},
      {"no-front-matter", "# Just a title\n"},
      {"far-close", far},
      {"bomb", "---\n" + bomb + "---\n"},
      {"crlf", "---\r\nname: crlf\r\ndescription: windows lines\r\n---\r\nbody\r\n"},
      {"long-description", "---\nname: long\ndescription: " + QString(5000, 'd') + "\n---\n"},
      // Stray tokens after the end of the first document: read in bounded time, the first document counts.
      {"stray-tokens", "---\nname: stray\ndescription: d\n...\n,\n---\n"},
  };
  for (const auto& c : cases) write(root + "/" + c.folder + "/SKILL.md", c.text);
  imported = {root};

  auto s = skills();
  QElapsedTimer timer;
  timer.start();
  const QJsonObject catalog = await(s.catalog(std::nullopt), 20000);
  EXPECT_LT(timer.elapsed(), patience(10000));
  const QJsonArray list = catalog.value("skills").toArray();
  QStringList names;
  for (const auto& entry : list) names << entry.toObject().value("name").toString();
  // Names come from the front matter and not from the folder, so the skill in long-description
  // appears as "long".
  EXPECT_EQ(names, (QStringList{"crlf", "long", "stray"}));
  // A description of 5000 characters is cut to 2000 and the skill kept, whereas a name of 129
  // characters costs the skill its place.
  EXPECT_EQ(list[1].toObject().value("description").toString().size(), 2000);
}

// The YAML reader, asked for the documents after a "..." line and a lone ",", hands out empty ones for
// ever; each front matter runs on a thread of its own so that a reading that never ends fails here
// instead of stalling the run.
TEST(AgentSkillFrontMatter, StrayTokensAfterADocumentEndAreReadInBoundedTime) {
  struct Case {
    QString text;
    std::optional<QString> name;
  };
  // In the first text the comma stands where the only document should be, so there is nothing to
  // return. The other two end a good document with "..." first, and its name must survive whatever
  // follows.
  const QList<Case> cases = {
      {"---\n,\n---\n", std::nullopt},
      {"---\nname: a\ndescription: d\n...\n,\n---\n", QString("a")},
      {"---\nname: b\ndescription: d\n...\n,\n,\n...\n,\n---\n", QString("b")},
  };
  for (const auto& c : cases) {
    // The promise is shared and the text copied into the thread because the thread is detached and
    // may still be running after this iteration has gone.
    auto promise = std::make_shared<std::promise<std::optional<QString>>>();
    auto future = promise->get_future();
    std::thread([promise, text = c.text] {
      const auto matter = AgentSkills::frontMatter(text);
      promise->set_value(matter ? std::optional<QString>(matter->name) : std::nullopt);
    }).detach();
    ASSERT_EQ(future.wait_for(std::chrono::milliseconds(patience(10000))), std::future_status::ready)
        << c.text.toStdString();
    EXPECT_EQ(future.get(), c.name) << c.text.toStdString();
  }
}

TEST_F(AgentSkillsTest, AtMost128SkillsAndNoneFromADeniedRoot) {
  const QString root = dir.filePath("many");
  for (int i = 0; i < 130; ++i)
    write(QString("%1/s%2/SKILL.md").arg(root).arg(i, 3, 10, QLatin1Char('0')), skillText(QString("s%1").arg(i), "d"));
  write(denied + "/skills/x/SKILL.md", skillText("x", "hidden"));
  // The denied folder holds a proper skill, so its absence from the catalog comes from the denied
  // root and not from its content.
  imported = {root, denied + "/skills"};
  auto s = skills();
  const QJsonObject catalog = await(s.catalog(std::nullopt));
  // Of the 130 skills written 128 come back, and the cut adds no warning: the single one below
  // belongs to the denied root.
  EXPECT_EQ(catalog.value("skills").toArray().size(), 128);
  EXPECT_EQ(catalog.value("warnings").toArray(), QJsonArray{"技能目录暂不可读：" + denied + "/skills"});

  // A link out of a skill folder is not followed.
  const QString linked = dir.filePath("linked");
  write(linked + "/s/SKILL.md", skillText("s", "d"));
  write(dir.filePath("secret.txt"), "secret");
  ASSERT_TRUE(QFile::link(dir.filePath("secret.txt"), linked + "/s/leak.txt"));
  imported = {linked};
  const QJsonObject again = await(s.catalog(std::nullopt));
  const QString id = again.value("skills").toArray().first().toObject().value("id").toString();
  // The name "leak.txt" is a plain relative path inside the skill folder, so the refusal has to
  // come from where the link leads.
  EXPECT_EQ(codeOf([&] { await(s.read(id, QString("leak.txt"))); }), "path_denied");
}

TEST(AgentSkillPlan, PlanTable) {
  const auto steps = [](int n, const QString& title = "step", const QString& status = "pending") {
    QJsonArray out;
    for (int i = 0; i < n; ++i) out.append(QJsonObject{{"title", title}, {"status", status}});
    return out;
  };
  struct Case {
    const char* what;
    QJsonObject args;
    bool ok;
  };
  // The number of steps is tested on both sides of its limits: 1 and 30 pass, 0 and 31 fail. All
  // refusals share one code, so a row cannot tell which rule refused it.
  const QList<Case> cases = {
      {"one step", {{"steps", steps(1)}}, true},
      {"thirty", {{"steps", steps(30)}}, true},
      {"thirty-one", {{"steps", steps(31)}}, false},
      {"none", {{"steps", steps(0)}}, false},
      {"spaces title", {{"steps", steps(1, "   ")}}, false},
      {"title of 301", {{"steps", steps(1, QString(301, 't'))}}, false},
      {"unknown status", {{"steps", steps(1, "x", "done")}}, false},
      {"steps not a list", {{"steps", "x"}}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(codeOf([&] { AgentSkills::plan(c.args); }), c.ok ? "" : "invalid_plan") << c.what;
  const QJsonObject untitled = AgentSkills::plan({{"steps", steps(1, " keep ")}});
  EXPECT_EQ(untitled.value("title").toString(), "任务计划");
  // A title of spaces alone is refused, yet an accepted one is returned as given, outer spaces
  // included.
  EXPECT_EQ(untitled.value("steps").toArray()[0].toObject().value("title").toString(), " keep ");
  // An overlong plan title is cut to 200 characters, unlike an overlong step title, which refuses
  // the whole plan.
  EXPECT_EQ(AgentSkills::plan({{"title", QString(250, 'T')}, {"steps", steps(1)}}).value("title").toString().size(),
            200);
}

TEST(AgentSkillPaths, RelativeTable) {
  for (const QString ok : {"a/b.md", "SKILL.md", "a.b/c"}) EXPECT_TRUE(AgentSkills::relative(ok)) << ok.toStdString();
  // Empty, "." and ".." segments are refused wherever they stand, as are backslashes and the drive
  // form "C:x". A dot within a name, as in "a.b/c", is fine.
  for (const QString bad : {"", "a//b", "a/", "./a", "../a", "C:x", "a\\b", "/a", "a/./b", "a/.."})
    EXPECT_FALSE(AgentSkills::relative(bad)) << bad.toStdString();
}

}  // namespace
}  // namespace veko::test
