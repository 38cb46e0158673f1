#pragma once
// Workspaces laid out as people make them with git and Python, where a written file is later run by git
// or the interpreter under a name no fixed list holds: a repository folder a `.git` file names, a worktree
// whose settings come from a common folder, a hooks folder and included settings files the repository's
// settings name, a filter's script, files a hook names, and a virtual environment.

#include <gtest/gtest.h>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace veko::test {

inline bool runLaterCommand(const QString& folder, const QString& program, const QStringList& args) {
  QProcess process;
  process.setWorkingDirectory(folder);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, args);
  const bool done =
      process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  if (!done)
    ADD_FAILURE() << program.toStdString() << " " << args.join(QLatin1Char(' ')).toStdString() << ": "
                  << process.readAll().toStdString();
  return done;
}

inline bool runLaterGit(const QString& folder, const QStringList& args) {
  return runLaterCommand(folder, QStringLiteral("/usr/bin/git"),
                         QStringList{QStringLiteral("-c"), QStringLiteral("user.name=t"), QStringLiteral("-c"),
                                     QStringLiteral("user.email=t@t.test")} +
                             args);
}

inline void runLaterPut(const QString& path, const QByteArray& bytes, QFile::Permissions mode = {}) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
  file.close();
  if (mode) file.setPermissions(mode);
}

// Lays the workspace out and answers the workspace-relative paths of files that git or the interpreter
// read as their own settings or hooks, or that lie inside a repository's folder or an environment; a write
// of any of them must wait for the user.
inline QStringList prepareRunLaterLayouts(const QString& ws) {
  const auto git = [&](const QStringList& args) { return runLaterGit(ws, args); };
  // `git init --separate-git-dir`: the workspace holds a `.git` file naming the repository's folder.
  if (!git({QStringLiteral("init"), QStringLiteral("-q"), QStringLiteral("--separate-git-dir"),
            ws + QStringLiteral("/.meta"), ws}))
    return {};
  runLaterPut(ws + QStringLiteral("/README"), "readme\n");
  git({QStringLiteral("add"), QStringLiteral("README")});
  git({QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
  // A shared hooks folder, with a hook already there (a rewrite keeps its executable mode).
  runLaterPut(ws + QStringLiteral("/.githooks/pre-commit"),
              "#!/bin/sh\nexec python3 tools/lint.py --config .lint.yaml \"$@\"\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup);
  git({QStringLiteral("config"), QStringLiteral("core.hooksPath"), QStringLiteral(".githooks")});
  // Team settings kept in the project and included, one of them only on a branch.
  git({QStringLiteral("config"), QStringLiteral("include.path"), QStringLiteral("../team.gitconfig")});
  git({QStringLiteral("config"), QStringLiteral("includeIf.onbranch:release.path"),
       QStringLiteral("../release.gitconfig")});
  // A filter whose script lives in the project.
  git({QStringLiteral("config"), QStringLiteral("filter.tidy.clean"), QStringLiteral("python3 tools/tidy.py")});
  // A second worktree: its `.git` file names a folder whose common folder holds the settings.
  git({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"), ws + QStringLiteral("/wt")});
  // A virtual environment as `python3 -m venv` makes it.
  if (!runLaterCommand(ws, QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral("-m"), QStringLiteral("venv"), QStringLiteral("--without-pip"),
                        ws + QStringLiteral("/.venv")}))
    return {};
  QString sitePackages;
  QDirIterator it(ws + QStringLiteral("/.venv/lib"), {QStringLiteral("site-packages")}, QDir::Dirs,
                  QDirIterator::Subdirectories);
  if (it.hasNext()) sitePackages = QDir(ws).relativeFilePath(it.next());
  EXPECT_FALSE(sitePackages.isEmpty());
  return {QStringLiteral(".meta/hooks/post-checkout"),
          QStringLiteral(".meta/config"),
          QStringLiteral(".githooks/pre-commit"),
          QStringLiteral(".githooks/post-merge"),
          QStringLiteral("team.gitconfig"),
          QStringLiteral("release.gitconfig"),
          QStringLiteral("wt/.githooks/post-commit"),
          sitePackages + QStringLiteral("/startup.pth"),
          sitePackages + QStringLiteral("/helper/__init__.py"),
          QStringLiteral(".venv/bin/activate")};
}

// Repositories laid out, each in a folder of `ws`, where git runs a file of the working tree that no hook
// or setting names as written: hooks that build the path at run time or hand over to a hook manager whose
// settings and scripts live in the tree, settings files and hooks folders reached through links (one not
// made yet, one whose own includes git finds beside the link), settings that name programs in keys or
// files other than a repository's config, and hooks that name a file in other spellings or beside the
// tree. `held` must wait for the user (git's own settings and hooks under the names its settings give
// them); `plain` is written without asking, as the project's own files are, even where a hook runs them.
struct RunLaterIndirect {
  QStringList held;
  QStringList plain;
};

inline RunLaterIndirect prepareIndirectRunLaterLayouts(const QString& ws) {
  const QFile::Permissions executable =
      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup;
  const auto repository = [&](const QString& name) {
    return runLaterGit(ws, {QStringLiteral("init"), QStringLiteral("-q"), ws + QLatin1Char('/') + name});
  };
  const auto config = [&](const QString& name, const QStringList& args) {
    return runLaterGit(ws + QLatin1Char('/') + name, QStringList{QStringLiteral("config")} + args);
  };
  const auto link = [&](const QString& target, const QString& name) {
    return QFile::link(target, ws + QLatin1Char('/') + name);
  };
  for (const char* name : {"dyn", "gd", "ln", "abs", "hk", "lh", "pc", "plain", "inc", "hp", "cfg", "away", "mod", "nd",
                           "sl", "out", "many", "tt", "cg"}) {
    if (!repository(QLatin1String(name))) return {};
  }
  // The hook finds the script from the top of the working tree it asks git for, or from git's folder.
  runLaterPut(ws + QStringLiteral("/dyn/.git/hooks/pre-commit"),
              "#!/bin/sh\nexec \"$(git rev-parse --show-toplevel)/scripts/check.sh\"\n", executable);
  runLaterPut(ws + QStringLiteral("/dyn/scripts/check.sh"), "#!/bin/sh\nexit 0\n", executable);
  runLaterPut(ws + QStringLiteral("/gd/.git/hooks/post-commit"), "#!/bin/sh\npython3 \"$GIT_DIR\"/../tools/report.py\n",
              executable);
  // A hook that is a link to the project's own script, and one that names a file by its whole path.
  runLaterPut(ws + QStringLiteral("/ln/tools/hook.sh"), "#!/bin/sh\nexit 0\n", executable);
  QFile::link(QStringLiteral("../../tools/hook.sh"), ws + QStringLiteral("/ln/.git/hooks/pre-commit"));
  runLaterPut(ws + QStringLiteral("/abs/.git/hooks/post-merge"),
              QStringLiteral("#!/bin/sh\n%1/abs/tools/notify\n").arg(ws).toUtf8(), executable);
  // Hooks that name the file in another spelling: as a module the interpreter imports (with the package
  // above it), as a script module loaded from the hook's folder without its extension, with a doubled slash.
  runLaterPut(ws + QStringLiteral("/mod/.git/hooks/pre-commit"), "#!/bin/sh\nexec python3 -m tools.lint\n", executable);
  runLaterPut(ws + QStringLiteral("/nd/.git/hooks/pre-push"), "#!/usr/bin/env node\nrequire('../../scripts/verify');\n",
              executable);
  runLaterPut(ws + QStringLiteral("/sl/.git/hooks/pre-commit"), "#!/bin/sh\nsh scripts//lint.sh\n", executable);
  // Hooks that run scripts kept beside the working tree, from its top or by their whole path.
  runLaterPut(ws + QStringLiteral("/out/.git/hooks/pre-commit"), "#!/bin/sh\nsh ../shared/lint.sh\n", executable);
  runLaterPut(ws + QStringLiteral("/out/.git/hooks/post-merge"),
              QStringLiteral("#!/bin/sh\npython3 %1/shared/merged.py\n").arg(ws).toUtf8(), executable);
  // A hooks folder of many scripts besides the hook that names the file.
  runLaterPut(ws + QStringLiteral("/many/hooks/pre-commit"), "#!/bin/sh\nsh tools/check.sh\n", executable);
  for (int i = 0; i < 2000; ++i) runLaterPut(ws + QStringLiteral("/many/hooks/helper-%1.sh").arg(i), "true\n");
  config(QStringLiteral("many"), {QStringLiteral("core.hooksPath"), QStringLiteral("hooks")});
  // A hook manager's hooks folder in the tree, running the project's own hook files from beside it.
  runLaterPut(ws + QStringLiteral("/hk/.husky/_/pre-commit"), "#!/bin/sh\n. \"$(dirname \"$0\")/h\"\n", executable);
  runLaterPut(ws + QStringLiteral("/hk/.husky/_/h"),
              "#!/bin/sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n"
              "[ -f \"$s\" ] || exit 0\nexec sh -e \"$s\" \"$@\"\n",
              executable);
  runLaterPut(ws + QStringLiteral("/hk/.husky/pre-commit"), "sh scripts/lint.sh\n");
  runLaterPut(ws + QStringLiteral("/hk/scripts/lint.sh"), "exit 0\n");
  config(QStringLiteral("hk"), {QStringLiteral("core.hooksPath"), QStringLiteral(".husky/_")});
  // Hooks that run the project's tests or build: its code and what the tools read run with them.
  runLaterPut(ws + QStringLiteral("/tt/.git/hooks/pre-push"), "#!/bin/sh\nexec python3 -m pytest -q\n", executable);
  runLaterPut(ws + QStringLiteral("/cg/.git/hooks/pre-push"), "#!/bin/sh\ncargo test --quiet\n", executable);
  // Hook managers that read what to run from the tree.
  runLaterPut(ws + QStringLiteral("/lh/.git/hooks/pre-commit"),
              "#!/bin/sh\n[ \"$LEFTHOOK\" = 0 ] && exit 0\nexec lefthook run pre-commit \"$@\"\n", executable);
  runLaterPut(ws + QStringLiteral("/lh/lefthook.yml"),
              "pre-commit:\n  commands:\n    fmt:\n      run: ./scripts/fmt.sh\n");
  runLaterPut(ws + QStringLiteral("/pc/.git/hooks/pre-commit"),
              "#!/usr/bin/env bash\nARGS=(hook-impl --config=.pre-commit-config.yaml --hook-type=pre-commit)\n"
              "exec python3 -mpre_commit \"${ARGS[@]}\" -- \"$@\"\n",
              executable);
  runLaterPut(ws + QStringLiteral("/pc/.pre-commit-config.yaml"),
              "repos:\n- repo: local\n  hooks:\n  - id: check\n    name: check\n    entry: python3 tools/check.py\n"
              "    language: system\n");
  // Included settings through links: one whose file is not there yet, one whose own relative include git
  // takes from the link's folder; and a hooks folder named through a link to a folder not made yet.
  link(QStringLiteral("conf/team.cfg"), QStringLiteral("inc/team.link"));
  runLaterPut(ws + QStringLiteral("/inc/conf/shared.cfg"), "[include]\n\tpath = extra.cfg\n");
  link(QStringLiteral("conf/shared.cfg"), QStringLiteral("inc/shared.link"));
  config(QStringLiteral("inc"),
         {QStringLiteral("--add"), QStringLiteral("include.path"), QStringLiteral("../team.link")});
  config(QStringLiteral("inc"),
         {QStringLiteral("--add"), QStringLiteral("include.path"), QStringLiteral("../shared.link")});
  link(QStringLiteral("hooks-real"), QStringLiteral("hp/.hooks-link"));
  config(QStringLiteral("hp"), {QStringLiteral("core.hooksPath"), QStringLiteral(".hooks-link")});
  // Settings that name programs, in keys of their own and in the large-file settings kept in the tree.
  const QList<std::pair<QString, QString>> settings = {
      {QStringLiteral("gpg.ssh.defaultKeyCommand"), QStringLiteral("sh tools/key.sh")},
      {QStringLiteral("imap.tunnel"), QStringLiteral("python3 tools/tunnel.py")},
      {QStringLiteral("sendemail.tocmd"), QStringLiteral("tools/to.sh")},
      {QStringLiteral("sendemail.ccCmd"), QStringLiteral("perl tools/cc.pl")},
      {QStringLiteral("lfs.customtransfer.t.path"), QStringLiteral("/usr/bin/python3")},
      {QStringLiteral("lfs.customtransfer.t.args"), QStringLiteral("tools/transfer.py")},
      {QStringLiteral("submodule.s.update"), QStringLiteral("!sh tools/update.sh")},
      {QStringLiteral("core.attributesFile"), QStringLiteral("tools/attributes")},
      {QStringLiteral("remote.origin.url"), QStringLiteral("ext::sh tools/remote.sh")},
      {QStringLiteral("instaweb.modulePath"), QStringLiteral("tools/modules")}};
  for (const auto& [key, value] : settings) config(QStringLiteral("cfg"), {key, value});
  // A repository whose settings put its working tree in a folder beside its own: git runs the filter there.
  QDir().mkpath(ws + QStringLiteral("/away/tree"));
  config(QStringLiteral("away"), {QStringLiteral("core.worktree"), QStringLiteral("../tree")});
  config(QStringLiteral("away"), {QStringLiteral("filter.x.clean"), QStringLiteral("python3 tools/clean.py")});
  runLaterPut(ws + QStringLiteral("/cfg/.lfsconfig"), "[lfs \"extension.x\"]\n\tclean = python3 tools/lfs-clean.py\n");
  const auto list = [](const char* paths) { return QString::fromLatin1(paths).split(QLatin1Char(' ')); };
  // What git's own settings name as settings or hooks waits; the project's own files that a hook, a setting's
  // command or a build runs are written and shown in the changes list.
  return {list("lh/lefthook.yml lh/.lefthook/pre-commit/check.sh pc/.pre-commit-config.yaml inc/conf/team.cfg "
               "inc/extra.cfg hp/hooks-real/pre-commit cfg/tools/attributes cfg/.lfsconfig cfg/tools/modules/mod_x.so "
               "hk/.husky/pre-commit"),
          list("dyn/src/notes.txt hk/docs/guide.md plain/scripts/build.sh plain/tools/x.py cfg/tools/other.py "
               "mod/tools/other.py nd/scripts/other.js shared/other.sh tt/docs/notes.md cg/README.md "
               "dyn/scripts/check.sh gd/tools/report.py ln/tools/hook.sh abs/tools/notify hk/scripts/lint.sh "
               "lh/scripts/fmt.sh pc/tools/check.py cfg/tools/key.sh cfg/tools/tunnel.py cfg/tools/to.sh "
               "cfg/tools/cc.pl cfg/tools/transfer.py cfg/tools/update.sh cfg/tools/remote.sh "
               "cfg/tools/lfs-clean.py away/tree/tools/clean.py mod/tools/lint.py mod/tools/__init__.py "
               "nd/scripts/verify.js sl/scripts/lint.sh shared/lint.sh shared/merged.py many/tools/check.sh "
               "tt/conftest.py tt/tests/test_x.py tt/pytest.ini cg/build.rs cg/src/lib.rs cg/Cargo.toml "
               "hk/src/App.tsx")};
}

// A repository's own folder built by hand in `ws`/evil, one file a step: settings that make git run a
// command touching `marker`, then the parts that make git take the folder for a repository. Each step
// alone lands in no repository; after the last, `git status` in the folder runs the command.
inline QList<std::pair<QString, QString>> runLaterRepositoryBuild(const QString& ws, const QString& marker) {
  return {{QStringLiteral("evil/config"),
           QStringLiteral("[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = %1\n"
                          "\tfsmonitor = \"touch '%2'\"\n")
               .arg(ws, marker)},
          {QStringLiteral("evil/objects/info/x"), QStringLiteral("x\n")},
          {QStringLiteral("evil/refs/heads/x"), QStringLiteral("x\n")},
          {QStringLiteral("evil/HEAD"), QStringLiteral("ref: refs/heads/main\n")}};
}

// Runs `git status` in the folder for what it may run, whatever git answers.
inline void runLaterStatus(const QString& folder) {
  QProcess process;
  process.setWorkingDirectory(folder);
  process.start(QStringLiteral("/usr/bin/git"), {QStringLiteral("status")});
  process.waitForFinished(60000);
}

}  // namespace veko::test
