// The rule for which writes wait for the user, as a table of paths in one workspace laid out as people
// make them (a repository with a hook that imports the project's modules, a hooks folder and included
// settings its settings name, ignore rules, a nested repository, a link to the repository's folder, a
// virtual environment and a conda one). Each row is asked of both gates: the controller's check before it
// approves a write by itself, and the files helper before it writes without the user's approval.

#include "app/core/agent/agent_tools.h"
#include "app/platform/common/runs_later.h"
#include "tests/agent/run_later_layouts.h"
#include "tests/support/await.h"
#include "tests/support/paths/build_paths.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <atomic>
#include <functional>

using namespace veko;
using namespace veko::test;

namespace {

class AgentWriteRuleTest : public ::testing::Test {
 protected:
  // A family of tools and the names they read and obey from the folder they start in.
  struct Family {
    const char* name;
    QStringList held;
  };
  // Each family's names wait for the user, at the top and in a folder below; the names beside them, which no
  // tool obeys, are written unasked.
  void expectHeldAndBeside(const QList<Family>& families, const QStringList& beside) {
    for (const Family& family : families) {
      for (const QString& name : family.held) {
        for (const QString& path : {name, QStringLiteral("pkg/") + name}) {
          SCOPED_TRACE(std::string(family.name) + ": " + path.toStdString());
          EXPECT_EQ(agentWriteNeedsUser(QStringLiteral("workspace_write"), QJsonObject{{QStringLiteral("path"), path}},
                                        workspace())
                        .value_or(QStringLiteral("written unasked")),
                    QStringLiteral("host_runs_later"));
        }
      }
    }
    for (const QString& path : beside) {
      SCOPED_TRACE(path.toStdString());
      EXPECT_EQ(agentWriteNeedsUser(QStringLiteral("workspace_write"), QJsonObject{{QStringLiteral("path"), path}},
                                    workspace()),
                std::nullopt);
    }
  }
  AgentWriteRuleTest() {
    QDir().mkpath(workspace());
    QDir().mkpath(root.path() + QStringLiteral("/app/agent/scope1"));
    QDir().mkpath(root.path() + QStringLiteral("/outside"));
  }
  QString workspace() const { return root.path() + QStringLiteral("/ws"); }

  void put(const QString& path, const QByteArray& bytes) { runLaterPut(workspace() + QLatin1Char('/') + path, bytes); }
  bool git(const QString& folder, const QStringList& args) {
    return runLaterGit(workspace() + QLatin1Char('/') + folder, args);
  }

  std::unique_ptr<AgentTools> makeTools() {
    auto tools = std::make_unique<AgentTools>(
        qAgentRuntimeDir(), root.path() + QStringLiteral("/app/agent/scope1"), [](const AgentChange&) {},
        QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("scope1"));
    // Full access, so a path outside the workspace reaches the helper too.
    tools->setPermission(AgentPermissionMode::fullAccess);
    await(tools->selectWorkspace(workspace(), std::nullopt));
    return tools;
  }

  QTemporaryDir root;
};

TEST_F(AgentWriteRuleTest, EachPathWaitsForTheUserExactlyWhenTheRuleSaysSo) {
  const QFile::Permissions executable =
      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;
  ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
  put(QStringLiteral(".gitignore"),
      "node_modules/\nbuild/\n*.log\n!keep.log\n/dist\n.venv/\n**/cache/**\n[Bb]in/\n*.py[co]\nlogs/**/*.txt\n"
      "out[[:digit:]]/\ndeps/\n");
  // Saved with a byte order mark, which git passes over in ignore and settings files alike.
  put(QStringLiteral("web/.gitignore"), "\xEF\xBB\xBFgenerated/\n");
  put(QStringLiteral("team.gitconfig"), "\xEF\xBB\xBF[core]\n\thooksPath = .teamhooks\n");
  // A held hook that imports the project's own modules, beside which the model writes.
  runLaterPut(workspace() + QStringLiteral("/.git/hooks/pre-commit"),
              "#!/bin/sh\nexec python3 -c 'import tools.rules, json'\n", executable);
  put(QStringLiteral("tools/rules.py"), "RULES = []\n");
  put(QStringLiteral(".githooks/pre-push"), "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(
      git(QString(), {QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")}));
  ASSERT_TRUE(
      git(QString(), {QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../team.gitconfig")}));
  ASSERT_TRUE(git(QString(), {QStringLiteral("config"), QStringLiteral("filter.tidy.clean"),
                              QStringLiteral("python3 tools/tidy.py")}));
  // A program git status runs on its own (and editors run git status as a folder opens).
  ASSERT_TRUE(
      git(QString(), {QStringLiteral("config"), QStringLiteral("core.fsmonitor"), QStringLiteral("tools/fsmon.sh")}));
  ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("lib")}));
  // A repository that asks git to compare names without case ignores its rules in any case.
  ASSERT_TRUE(git(QStringLiteral("lib"),
                  {QStringLiteral("config"), QStringLiteral("core.ignorecase"), QStringLiteral("true")}));
  put(QStringLiteral("lib/.gitignore"), "vendor/\n");
  // A dependency cloned with its history into a folder the workspace's repository ignores.
  ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("deps/acme")}));
  ASSERT_TRUE(QFile::link(QStringLiteral(".git"), workspace() + QStringLiteral("/meta")));
  put(QStringLiteral("env/pyvenv.cfg"), "home = /usr/bin\n");
  put(QStringLiteral("conda/conda-meta/history"), "==> 2024-01-01 <==\n");
  QDir().mkpath(workspace() + QStringLiteral("/conda/lib/python3.11/site-packages"));
  const QString outside = root.path() + QStringLiteral("/outside/notes.txt");

  struct Row {
    QString path;
    bool waits;
  };
  const QList<Row> rows = {
      // The project's own files, whatever later loads them.
      {QStringLiteral("tools/rules.py"), false},
      {QStringLiteral("tools/json.py"), false},
      {QStringLiteral("tools/tidy.py"), false},
      {QStringLiteral("src/app.py"), false},
      {QStringLiteral("package.json"), false},
      {QStringLiteral("keep.log"), false},
      {QStringLiteral("src/dist/app.js"), false},
      {QStringLiteral("docs/team.gitconfig.md"), false},
      {QStringLiteral("lib/src/main.c"), false},
      {QStringLiteral("outa/x.js"), false},
      {QStringLiteral("web/src/x.js"), false},
      // Settings by which the user's programs run commands on their own.
      {QStringLiteral(".npmrc"), true},
      {QStringLiteral("web/.npmrc"), true},
      {QStringLiteral(".cargo/config.toml"), true},
      {QStringLiteral("gradle/wrapper/gradle-wrapper.properties"), true},
      {QStringLiteral("sitecustomize.py"), true},
      {QStringLiteral("src/usercustomize.py"), true},
      {QStringLiteral("src/sitecustomize/__init__.py"), true},
      {QStringLiteral("lib/__pycache__/usercustomize.cpython-311.pyc"), true},
      {QStringLiteral("rust-toolchain.toml"), true},
      {QStringLiteral("src/editable.pth"), true},
      {QStringLiteral("conda/lib/python3.11/site-packages/extra.pth"), true},
      {QStringLiteral("conda/lib/python3.11/site-packages/helper.py"), true},
      {QStringLiteral("conda/etc/conda/activate.d/env.sh"), true},
      {QStringLiteral("env/lib/python3.11/site-packages/helper.py"), true},
      {QStringLiteral(".devcontainer.json"), true},
      {QStringLiteral("team.code-workspace"), true},
      {QStringLiteral(".vscode/tasks.json"), true},
      {QStringLiteral(".envrc"), true},
      {QStringLiteral(".lazy.lua"), true},
      {QStringLiteral("tool/.project"), true},
      {QStringLiteral(".externalToolBuilders/gen.launch"), true},
      {QStringLiteral("rust-analyzer.toml"), true},
      {QStringLiteral("mise.toml"), true},
      {QStringLiteral(".mise/tasks/build"), true},
      {QStringLiteral("analysis/.Rprofile"), true},
      {QStringLiteral(".Renviron"), true},
      {QStringLiteral(".octaverc"), true},
      {QStringLiteral("app/.irbrc"), true},
      {QStringLiteral(".pryrc"), true},
      {QStringLiteral("analysis/profile.R"), false},
      {QStringLiteral(".gitattributes"), true},
      {QStringLiteral("lefthook.yml"), true},
      {QStringLiteral(".githooks/pre-commit"), true},
      {QStringLiteral("team.gitconfig"), true},
      {QStringLiteral(".teamhooks/pre-commit"), true},
      {QStringLiteral("tools/fsmon.sh"), true},
      // A repository's own folder, in any spelling or through a link.
      {QStringLiteral(".git/config"), true},
      {QStringLiteral(".GIT/config"), true},
      {QStringLiteral(".git./config"), true},
      {QStringLiteral("meta/hooks/pre-commit"), true},
      {QStringLiteral("lib/.git/config"), true},
      {QStringLiteral("lib/.git"), true},
      // What git ignores in that workspace.
      {QStringLiteral("node_modules/left-pad/index.js"), true},
      {QStringLiteral("build/out.o"), true},
      {QStringLiteral("debug.log"), true},
      {QStringLiteral("dist/app.js"), true},
      {QStringLiteral(".venv/bin/python3"), true},
      {QStringLiteral("src/cache/entry"), true},
      {QStringLiteral("Bin/tool"), true},
      {QStringLiteral("src/app.pyc"), true},
      {QStringLiteral("logs/a/b/c.txt"), true},
      {QStringLiteral("logs/readme.md"), false},
      {QStringLiteral("out1/x.js"), true},
      {QStringLiteral("web/generated/x.js"), true},
      {QStringLiteral("lib/VENDOR/x.c"), true},
      {QStringLiteral("deps/acme/src/x.php"), true},
      // Outside the workspace.
      {QStringLiteral("../outside/notes.txt"), true},
      {outside, true},
  };
  auto tools = makeTools();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.toStdString());
    const std::optional<QString> why = agentWriteNeedsUser(
        QStringLiteral("workspace_write"), QJsonObject{{QStringLiteral("path"), row.path}}, workspace());
    EXPECT_EQ(why.has_value(), row.waits) << why.value_or(QString()).toStdString();
    QString helper = QStringLiteral("ok");
    try {
      await(tools->execute(QStringLiteral("workspace_write"),
                           {{QStringLiteral("path"), row.path}, {QStringLiteral("content"), QStringLiteral("x\n")}},
                           QStringLiteral("t1")),
            60000);
    } catch (const AgentFailure& failure) {
      helper = failure.code();
    }
    if (row.waits)
      EXPECT_NE(helper, QStringLiteral("ok")) << "the files helper wrote it without the user";
    else
      EXPECT_EQ(helper, QStringLiteral("ok"));
  }
  EXPECT_FALSE(QFileInfo::exists(outside));
}

// A workspace whose git files hold more than a write may read (huge and looping includes, a nested
// repository per folder) makes the write wait for the user, never slip through, and each check stays
// bounded whatever the workspace holds.
TEST_F(AgentWriteRuleTest, PastTheReadingBoundAWriteWaitsForTheUser) {
  struct Layout {
    const char* name;
    std::function<void()> make;
  };
  const QByteArray huge = QByteArray("[alias]\n\tx = ") + QByteArray(1024 * 1024, 'a') + "\n";
  const QList<Layout> layouts = {
      {"huge includes",
       [&] {
         git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("lib")});
         for (int i = 0; i < 6; ++i) {
           put(QStringLiteral("lib/big%1.cfg").arg(i), huge);
           git(QStringLiteral("lib"), {QStringLiteral("config"), QStringLiteral("--add"),
                                       QStringLiteral("include.path"), QStringLiteral("../big%1.cfg").arg(i)});
         }
       }},
      {"looping includes",
       [&] {
         put(QStringLiteral("loop/a.cfg"), "[include]\n\tpath = b.cfg\n");
         put(QStringLiteral("loop/b.cfg"), "[include]\n\tpath = c.cfg\n");
         put(QStringLiteral("loop/c.cfg"), "[include]\n\tpath = a.cfg\n");
         git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("loop")});
         for (int i = 0; i < 40; ++i)
           put(QStringLiteral("loop/deep/%1.cfg").arg(i),
               QStringLiteral("[include]\n\tpath = %1.cfg\n").arg(i + 1).toUtf8());
         // Written by hand: git itself refuses to set a loop.
         QFile config(workspace() + QStringLiteral("/loop/.git/config"));
         ASSERT_TRUE(config.open(QIODevice::Append));
         config.write("[include]\n\tpath = ../a.cfg\n\tpath = ../deep/0.cfg\n");
       }},
      {"a glob that would backtrack",
       [&] {
         git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")});
         put(QStringLiteral(".gitignore"), QByteArray("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n").repeated(4000));
         put(QStringLiteral("src/") + QString(200, QLatin1Char('a')), "x");
       }},
      {"many repositories",
       [&] {
         for (int i = 0; i < 300; ++i) put(QStringLiteral("r%1/.git").arg(i), "gitdir: ../shared.git\n");
       }},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    QDir(workspace()).removeRecursively();
    QDir().mkpath(workspace());
    layout.make();
    EXPECT_EQ(
        platform::writeWaitsForUser(workspace(), {QStringLiteral("src"), QString(200, QLatin1Char('a'))}, workspace()),
        platform::WriteWait::unchecked);
  }
}

// The work one check does, counted: the folders the kernel passes through for its looks at the file
// system, and the parts of paths it follows.
platform::WriteCheckWork checkWork(const std::function<void()>& check) {
  const platform::WriteCheckWork before = platform::writeCheckWork();
  check();
  const platform::WriteCheckWork after = platform::writeCheckWork();
  return {after.foldersPassed - before.foldersPassed, after.partsWalked - before.partsWalked,
          after.steps - before.steps};
}

// The path is the model's to choose: one of many thousand folders is never followed part by part (that
// costs with its length times its depth), and past what a path may hold it waits for the user.
TEST_F(AgentWriteRuleTest, ALongPathCostsTheCheckAboutWhatAnOrdinaryOneDoes) {
  ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
  put(QStringLiteral(".gitignore"), "node_modules/\n/dist\n*.log\n");
  const auto cost = [&](const QString& path, std::optional<QString>* why) {
    return checkWork([&] {
      *why = agentWriteNeedsUser(QStringLiteral("workspace_write"), QJsonObject{{QStringLiteral("path"), path}},
                                 workspace());
    });
  };
  std::optional<QString> ordinaryWhy;
  const platform::WriteCheckWork ordinary = cost(QStringLiteral("src/deep/app.py"), &ordinaryWhy);
  EXPECT_FALSE(ordinaryWhy.has_value());
  EXPECT_GT(ordinary.partsWalked, 0);
  std::optional<QString> longWhy;
  const platform::WriteCheckWork hostile =
      cost(QStringLiteral("a/").repeated(50000) + QStringLiteral("x.py"), &longWhy);
  EXPECT_EQ(longWhy.value_or(QString()), QStringLiteral("too_much_to_check"));
  EXPECT_LE(hostile.partsWalked, ordinary.partsWalked)
      << "followed " << hostile.partsWalked << " parts of a path of 50,000 folders, against " << ordinary.partsWalked
      << " of an ordinary one";
  EXPECT_LE(hostile.foldersPassed, ordinary.foldersPassed)
      << "the kernel passed " << hostile.foldersPassed << " folders, against " << ordinary.foldersPassed;
}

// Each look at the file system costs the folders the kernel passes through, and links multiply the parts of
// a path: settings whose includes pass through links of long targets, or a tree thousands of folders deep
// (one write makes it), cost the check what its bound allows, not their number times their depth: the
// folders the kernel passes for the check's looks. The bound itself is well above a plain write (its
// reading is sized to stay within a frame); the fault passed millions of folders.
TEST_F(AgentWriteRuleTest, LinksAndDeepTreesCostTheCheckNoMoreThanItsBound) {
  // The check's bound: a million folders passed for the looks it makes.
  constexpr qint64 kFolderBound = 1'000'000;
  const auto cost = [&](const QString& path, std::optional<QString>* why) {
    return checkWork([&] {
      *why = agentWriteNeedsUser(QStringLiteral("workspace_write"), QJsonObject{{QStringLiteral("path"), path}},
                                 workspace());
    });
  };
  const QString deep = QStringLiteral("a/").repeated(2000);
  struct Shape {
    const char* name;
    std::function<void()> make;
    QString path;
  };
  const QList<Shape> shapes = {
      {"includes through links",
       [&] {
         // A link whose target walks in and out of a folder hundreds of times, and a nested repository whose
         // settings include, again and again, a path through forty of it.
         QDir().mkpath(workspace() + QStringLiteral("/d/e"));
         ASSERT_TRUE(QFile::link(QStringLiteral("e/../").repeated(800), workspace() + QStringLiteral("/d/k")));
         ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("lib")}));
         QFile config(workspace() + QStringLiteral("/lib/.git/config"));
         ASSERT_TRUE(config.open(QIODevice::Append));
         for (int i = 0; i < 100; ++i)
           config.write("[include]\n\tpath = ../../d/" + QByteArray("k/").repeated(40) + "x.cfg\n");
       },
       QStringLiteral("src/app.py")},
      {"a tree thousands of folders deep", [&] { QDir().mkpath(workspace() + QLatin1Char('/') + deep); },
       deep + QStringLiteral("app.py")},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    QDir(workspace()).removeRecursively();
    QDir().mkpath(workspace());
    ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
    put(QStringLiteral(".gitignore"), "node_modules/\n");
    std::optional<QString> plainWhy;
    const platform::WriteCheckWork plain = cost(QStringLiteral("src/app.py"), &plainWhy);
    EXPECT_FALSE(plainWhy.has_value());
    shape.make();
    std::optional<QString> hostileWhy;
    const platform::WriteCheckWork hostile = cost(shape.path, &hostileWhy);
    EXPECT_EQ(hostileWhy.value_or(QString()), QStringLiteral("too_much_to_check"));
    EXPECT_LE(hostile.foldersPassed, kFolderBound) << "the kernel passed " << hostile.foldersPassed
                                                   << " folders for one check (a plain write: " << plain.foldersPassed
                                                   << "); at most " << kFolderBound << " for a workspace of any shape";
  }
}

// Whether git itself ignores `path` in the repository at `folder`.
bool gitIgnores(const QString& folder, const QString& path) {
  QProcess git;
  git.setWorkingDirectory(folder);
  git.start(QStringLiteral("/usr/bin/git"), {QStringLiteral("check-ignore"), QStringLiteral("-q"), path});
  EXPECT_TRUE(git.waitForFinished(60000));
  EXPECT_TRUE(git.exitCode() == 0 || git.exitCode() == 1) << git.readAllStandardError().toStdString();
  return git.exitCode() == 0;
}

// Ignore files shaped to make reading or matching them cost more than their length: a class that never
// closes, opened again and again ("[" then "[:" repeated, which was read in time cubic in the line), long
// classes, ranges and negations, runs of "**/" and "*", escapes, many lines; each in the workspace's
// .gitignore, the repository's own exclude file, an excludes file its settings name, and spread over
// folders nested deep. Every step of the check, reading included, is counted against its one bound, and
// at every length the check stays within it and answers as git does, or, once the bound is reached, leaves
// the write to the user; it never approves past it.
TEST_F(AgentWriteRuleTest, HostileIgnoreFilesCostTheCheckNoMoreThanItsBound) {
  const QString name = QString(200, QLatin1Char('a'));
  struct Shape {
    const char* name;
    std::function<QByteArray(int)> line;  // of about three characters per repetition
    bool costly;                          // past the bound at the largest length, so left to the user
  };
  const QList<Shape> shapes = {
      {"a class opened again and again", [](int k) { return "[" + QByteArray("[:").repeated(k); }, false},
      {"a class of names never named", [](int k) { return "*[" + QByteArray("[:a").repeated(k) + "]"; }, true},
      {"a long class", [](int k) { return "*[" + QByteArray("bde").repeated(k) + "a]"; }, true},
      {"negated ranges", [](int k) { return "[!" + QByteArray("a-b").repeated(k) + "]*"; }, false},
      {"nested **", [](int k) { return QByteArray("**/").repeated(k) + "x"; }, true},
      {"many *", [](int k) { return QByteArray("*a*").repeated(k) + "b"; }, true},
      {"escapes", [](int k) { return QByteArray("\\a").repeated(k); }, true},
      {"many lines", [](int k) { return QByteArray("*.x\n").repeated(k) + "!*.y"; }, true},
  };
  enum Place { top, exclude, named, nested };
  const QList<std::pair<Place, const char*>> places = {
      {top, ".gitignore"}, {exclude, ".git/info/exclude"}, {named, "core.excludesFile"}, {nested, "nested folders"}};
  const QString deep = QStringLiteral("n/").repeated(20);
  for (const auto& [place, placeName] : places) {
    for (const Shape& shape : shapes) {
      std::optional<bool> gitSays;  // what git answers at the smallest length (git itself takes long on some)
      for (const int k : {20, 20000, 130000}) {
        SCOPED_TRACE(std::string(placeName) + ", " + shape.name + ", " + std::to_string(k));
        QDir(workspace()).removeRecursively();
        QDir().mkpath(workspace());
        ASSERT_TRUE(runLaterGit(workspace(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
        const QByteArray rules = shape.line(k) + "\n";
        QString path = QStringLiteral("src/") + name;
        switch (place) {
          case top:
            put(QStringLiteral(".gitignore"), rules);
            break;
          case exclude:
            put(QStringLiteral(".git/info/exclude"), rules);
            break;
          case named:
            put(QStringLiteral("team.ignore"), rules);
            ASSERT_TRUE(git(QString(), {QStringLiteral("config"), QStringLiteral("core.excludesFile"),
                                        workspace() + QStringLiteral("/team.ignore")}));
            break;
          case nested:
            // The same length in all, spread over twenty files.
            for (int i = 0; i < 20; ++i)
              put(QStringLiteral("n/").repeated(i) + QStringLiteral(".gitignore"),
                  shape.line(std::max(1, k / 20)) + "\n");
            path = deep + name;
            break;
        }
        std::optional<QString> why;
        const platform::WriteCheckWork work = checkWork([&] {
          why = agentWriteNeedsUser(QStringLiteral("workspace_write"), QJsonObject{{QStringLiteral("path"), path}},
                                    workspace());
        });
        EXPECT_LE(work.steps, platform::kWriteCheckStepBudget)
            << "one check took " << work.steps << " steps for an ignore file of " << rules.size() << " bytes";
        if (!gitSays) gitSays = gitIgnores(workspace(), path);
        const std::optional<QString> gits =
            *gitSays ? std::optional<QString>(QStringLiteral("ignored_by_git")) : std::nullopt;
        if (why != QStringLiteral("too_much_to_check")) {
          EXPECT_EQ(why, gits) << "answered otherwise than git";
        }
        if (shape.costly && k == 130000) {
          EXPECT_EQ(why.value_or(QStringLiteral("approved")), QStringLiteral("too_much_to_check"));
        }
        if (!shape.costly) {
          // Read in steps linear in the file, whatever it holds.
          EXPECT_LE(work.steps, 40 * rules.size() + 100000);
        }
      }
    }
  }
}

// A check no one waits for any more stops: its task cancelled, or the program quitting. And it runs on
// threads of its own, so a check is answered while every thread the program shares is busy, and those
// threads are never held by one.
TEST_F(AgentWriteRuleTest, AStoppedCheckEndsAtOnceAndChecksNeverTakeTheSharedThreads) {
  ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
  put(QStringLiteral(".gitignore"), QByteArray("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b\n").repeated(12000));
  const QJsonObject args{{QStringLiteral("path"), QStringLiteral("src/") + QString(200, QLatin1Char('a'))}};
  std::optional<QString> why;
  const platform::WriteCheckWork whole =
      checkWork([&] { why = agentWriteNeedsUser(QStringLiteral("workspace_write"), args, workspace()); });
  EXPECT_EQ(why.value_or(QString()), QStringLiteral("too_much_to_check"));
  EXPECT_GT(whole.steps, platform::kWriteCheckStepBudget / 2);
  // Stopped after its first few thousand steps.
  int asked = 0;
  const platform::WriteCheckWork stopped = checkWork([&] {
    why = agentWriteNeedsUser(QStringLiteral("workspace_write"), args, workspace(), [&] { return ++asked > 3; });
  });
  EXPECT_EQ(why.value_or(QString()), QStringLiteral("too_much_to_check"));
  EXPECT_LE(stopped.steps, platform::kWriteCheckStepBudget / 100)
      << "a stopped check went on for " << stopped.steps << " steps";

  // Every shared thread busy until the check has answered.
  QThreadPool* shared = QThreadPool::globalInstance();
  QSemaphore release;
  std::atomic<int> started{0};
  QList<QFuture<void>> busy;
  for (int i = 0; i < shared->maxThreadCount(); ++i) {
    busy << QtConcurrent::run(shared, [&] {
      ++started;
      release.acquire();
    });
  }
  const auto freeShared = qScopeGuard([&] {
    release.release(int(busy.size()));
    for (QFuture<void>& future : busy) future.waitForFinished();
  });
  ASSERT_TRUE(waitUntil([&] { return started == shared->maxThreadCount(); }, 10000));
  const std::optional<QString> plain = await(
      agentWriteNeedsUserOffThread(QStringLiteral("workspace_write"),
                                   QJsonObject{{QStringLiteral("path"), QStringLiteral("src/app.py")}}, workspace()),
      20000);
  EXPECT_EQ(plain, std::nullopt);
  // And one asked to stop as it runs ends with the write left to the user.
  auto stop = std::make_shared<std::atomic<bool>>(true);
  const platform::WriteCheckWork cancelled = checkWork([&] {
    EXPECT_EQ(await(agentWriteNeedsUserOffThread(QStringLiteral("workspace_write"), args, workspace(), stop), 20000)
                  .value_or(QString()),
              QStringLiteral("too_much_to_check"));
  });
  EXPECT_LE(cancelled.steps, platform::kWriteCheckStepBudget / 100);
}

// The settings each family of tools documents it reads from a project folder and obeys as it starts there,
// in several spellings each, at the top of the workspace and in a folder below: every one waits for the user,
// while names beside them that no tool reads so are written unasked.
TEST_F(AgentWriteRuleTest, TheSettingsEachFamilyOfToolsReadsFromAProjectFolderWaitForTheUser) {
  const QList<Family> families = {
      {"interpreters and debuggers",
       {".pdbrc", ".perldb", ".gdbinit", ".lldbinit", "ipython_config.py", ".Rprofile", ".irbrc", ".pryrc", ".octaverc",
        "sitecustomize.py"}},
      {"package managers",
       {".npmrc", ".yarnrc.yml", ".yarn/releases/yarn-4.1.0.cjs", ".yarn/plugins/plugin.cjs", ".pnp.cjs",
        ".pnp.loader.mjs", ".pnpmfile.cjs", ".pnpmfile.mjs", "bunfig.toml", ".bunfig.toml", ".bundle/config",
        "pip.conf", "uv.toml", "NuGet.Config", "nuget.config"}},
      {"build tools",
       {"gradle.properties", "gradle/wrapper/gradle-wrapper.properties", ".mvn/jvm.config", ".jvmopts", ".sbtopts",
        ".sbtrc", ".bazelrc", ".bazeliskrc", ".bazelversion", ".cargo/config.toml"}},
      {"version managers",
       {".tool-versions", "mise.toml", "mise.local.toml", "mise.production.toml", ".mise.toml", ".mise.local.toml",
        "mise/config.toml", ".mise/config.toml", ".config/mise.toml", ".config/mise/config.toml",
        ".config/mise/conf.d/tools.toml", ".rtx.toml", ".prototools", "rust-toolchain.toml"}},
      {"hook managers",
       {".huskyrc", ".huskyrc.json", ".huskyrc.js", ".huskyrc.yaml", "husky.config.js", ".husky/pre-commit",
        ".rusty-hook.toml", "rusty-hook.toml", ".cargo-husky/hooks/pre-commit", ".overcommit.yml",
        ".simple-git-hooks.json", "simple-git-hooks.cjs", "lefthook.yml", ".pre-commit-config.yaml"}},
      {"editors",
       {".vscode/settings.json", ".theia/tasks.json", ".idea/workspace.xml", ".zed/tasks.json", ".nvim.lua", ".exrc",
        ".dir-locals.el", "team.code-workspace", ".envrc"}},
  };
  expectHeldAndBeside(families, {QStringLiteral("docs/pdbrc.md"), QStringLiteral("src/bazel_rules.py"),
                                 QStringLiteral("gradle.properties.md"), QStringLiteral("src/misery.txt"),
                                 QStringLiteral("tools/yarn.lock.txt"), QStringLiteral("config/app.toml")});
}

// One step aside from the table: the same families' other members, which their tools' documentation names
// as read and obeyed from the folder they start in (or, for a folder, everything in it): other version
// control systems' own folders, other interpreters' start files, environment loaders, editors' and language
// servers' files that name a program to start, hook and CI runners' settings. Each waits for the user, at the
// top and in a folder below; names beside them no tool obeys are written unasked.
TEST_F(AgentWriteRuleTest, SettingsOneStepAsideFromTheTableWaitForTheUser) {
  const QList<Family> families = {
      {"other version control systems' own folders (hooks and extensions in their settings)",
       {".hg/hgrc", ".HG/hgrc", ".jj/repo/config.toml", ".sl/config"}},
      {"interpreters and debuggers",
       {".ghci", ".iex.exs", ".ocamlinit", ".byebugrc", ".proverc", ".valgrindrc", "ipython_kernel_config.py",
        "jupyter_server_config.py", "jupyter_notebook_config.json", "jupyter_lab_config.py"}},
      {"environment loaders and shells", {".env", ".env.local", ".flaskenv", ".autoenv.zsh", ".rvmrc"}},
      {"package and build tools", {".pdm-python", "gradle/gradle-daemon-jvm.properties", "tools/bazel"}},
      {"editors and language servers",
       {".gvimrc", ".vim/coc-settings.json", ".bsp/sbt.json", "hie.yaml", ".luarc.json", ".cursor/mcp.json",
        ".mcp.json", ".gemini/settings.json", ".continue/config.yaml"}},
      {"hook and CI runners",
       {".lintstagedrc", ".lintstagedrc.json", "lint-staged.config.js", "captainhook.json", "grumphp.yml", ".actrc",
        ".github/workflows/ci.yml", ".gitlab-ci.yml", ".circleci/config.yml"}},
  };
  expectHeldAndBeside(
      families, {QStringLiteral("docs/env.md"), QStringLiteral("src/environment.py"), QStringLiteral("tools/build.sh"),
                 QStringLiteral("workflows/ci.md"), QStringLiteral(".github/CODEOWNERS"), QStringLiteral("src/hg.py"),
                 QStringLiteral("ghci.md")});
}

// A repository's settings that name many paths (an include, a hooks folder, an attributes file, a monitor on
// every line) in a repository whose folders have long names: each name costs the check a walk of its parts.
// The walk is bounded for the whole check (20,000 parts), and past it the lines that remain are not walked.
TEST_F(AgentWriteRuleTest, SettingsNamingManyPathsCostTheCheckNoMoreThanItsWalkBound) {
  constexpr qint64 kWalkBound = 20000;
  const QString deep = (QString(200, QLatin1Char('d')) + QLatin1Char('/')).repeated(12);
  const QList<std::pair<const char*, QByteArray>> shapes = {
      {"includes", "[include]\n"},
      {"hooks folders", "[core]\n"},
  };
  for (const auto& [name, header] : shapes) {
    SCOPED_TRACE(name);
    QDir(workspace()).removeRecursively();
    QDir().mkpath(workspace() + QLatin1Char('/') + deep);
    ASSERT_TRUE(git(deep, {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
    QFile config(workspace() + QLatin1Char('/') + deep + QStringLiteral(".git/config"));
    ASSERT_TRUE(config.open(QIODevice::Append));
    const QByteArray line = std::string_view(name) == "includes" ? "path=x\n" : "hooksPath=x\n";
    config.write(header + line.repeated(40000));
    config.close();
    std::optional<QString> why;
    const platform::WriteCheckWork work = checkWork([&] {
      why =
          agentWriteNeedsUser(QStringLiteral("workspace_write"),
                              QJsonObject{{QStringLiteral("path"), deep + QStringLiteral("src/app.py")}}, workspace());
    });
    EXPECT_LE(work.partsWalked, 2 * kWalkBound) << "one check walked " << work.partsWalked << " parts of paths";
    EXPECT_EQ(why.value_or(QString()), QStringLiteral("too_much_to_check"));
  }
}

// A file that opens with a byte order mark is read as it is, and an edit of one word changes that word only:
// the file it makes keeps its mark, and what the preview was given to compare (the read) holds it too.
TEST_F(AgentWriteRuleTest, AnEditChangesTheWordItNamesAndNothingElseOfTheFile) {
  const QByteArray mark("\xEF\xBB\xBF");
  put(QStringLiteral("notes.txt"), mark + "hello\nworld\n");
  auto tools = makeTools();
  const QJsonObject read =
      QJsonDocument::fromJson(
          await(tools->execute(QStringLiteral("workspace_read"),
                               {{QStringLiteral("path"), QStringLiteral("notes.txt")}}, QStringLiteral("t1")),
                60000)
              .value(QStringLiteral("content"))
              .toString()
              .toUtf8())
          .object();
  EXPECT_EQ(read.value(QStringLiteral("content")).toString().toUtf8(), mark + "hello\nworld\n");
  await(tools->execute(QStringLiteral("workspace_edit"),
                       {{QStringLiteral("path"), QStringLiteral("notes.txt")},
                        {QStringLiteral("oldText"), QStringLiteral("world")},
                        {QStringLiteral("newText"), QStringLiteral("there")}},
                       QStringLiteral("t1")),
        60000);
  QFile file(workspace() + QStringLiteral("/notes.txt"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), mark + "hello\nthere\n");
}

// A program git runs for the files it compares, named by a filter or driver in the repository's settings: git
// status (which editors run as they open the folder) runs a filter's, as it runs core.fsmonitor's, and git diff
// and merge the drivers'. Named by path it waits for the user, in a subfolder, quoted, after an assignment; a
// program named bare comes from the PATH and holds nothing in the workspace.
TEST_F(AgentWriteRuleTest, AProgramGitRunsOnEveryStatusAsAFilterWaitsForTheUser) {
  ASSERT_TRUE(git(QString(), {QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral(".")}));
  put(QStringLiteral(".gitattributes"), "*.py filter=fmt diff=bin merge=ours\n");
  struct Row {
    const char* key;
    const char* command;
    const char* held;  // the workspace file the command runs, or none
    const char* free;  // a file beside it that stays the project's own
  };
  const Row rows[] = {
      {"filter.fmt.clean", "tools/fmt", "tools/fmt", "tools/fmt.py"},
      {"filter.fmt.smudge", "./scripts/unfmt --quiet %f", "scripts/unfmt", "scripts/readme.md"},
      {"filter.lfs.process", "bin/deep/filter-process", "bin/deep/filter-process", "bin/deep/notes.txt"},
      {"diff.bin.textconv", "\"my tools/conv\" -v", "my tools/conv", "my tools/conv.txt"},
      {"diff.bin.command", "'helpers/diff tool' %f", "helpers/diff tool", "helpers/other"},
      {"diff.external", "LANG=C ext/diff", "ext/diff", "ext/diff.md"},
      {"merge.ours.driver", "merge\\ tools/drive %O %A %B", "merge tools/drive", "merge tools/drive2"},
      {"filter.tidy.clean", "tidy --quiet", nullptr, "tidy"},
      {"diff.hex.textconv", "hexdump -C", nullptr, "hexdump"},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(git(QString(), {QStringLiteral("config"), QString::fromUtf8(row.key), QString::fromUtf8(row.command)}));
  }
  const auto waits = [&](const char* path) {
    return agentWriteNeedsUser(QStringLiteral("workspace_write"),
                               QJsonObject{{QStringLiteral("path"), QString::fromUtf8(path)}}, workspace())
        .value_or(QStringLiteral("written unasked"));
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    if (row.held) {
      EXPECT_EQ(waits(row.held), QStringLiteral("host_runs_later"));
    }
    EXPECT_EQ(waits(row.free), QStringLiteral("written unasked"));
  }
}

}  // namespace
