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
// would run later; a write of any of them must wait for the user.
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
          QStringLiteral("tools/tidy.py"),
          QStringLiteral("tools/lint.py"),
          QStringLiteral(".lint.yaml"),
          QStringLiteral("wt/.githooks/post-commit"),
          sitePackages + QStringLiteral("/startup.pth"),
          sitePackages + QStringLiteral("/helper/__init__.py"),
          QStringLiteral(".venv/bin/activate")};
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
