#pragma once
// The places where a written file makes this computer run a program later: git's settings, hooks and
// attributes, submodules, large-file settings, hook managers' settings, direnv's .envrc, editor task and
// settings folders, a Python environment's programs and start-up files. Such a file runs what it names
// outside the sandbox and with network, long after the task that wrote it. The application routes such a
// write to the user, and the files helper refuses it unless the user approved it; both ask the same
// question here, so neither lets through a place the other stops.
//
// Names alone do not find them all: git also reads a repository folder that a `.git` file names, the
// common folder that one names, a hooks folder and included settings files its settings name wherever they
// lie (through links, to files not made yet too), runs what its hooks name or build at run time, and the
// interpreter of a virtual environment runs what its own folder holds. So the check reads what git and the
// interpreter would read for the written path.

#include <QSet>
#include <QString>
#include <QStringList>

namespace veko::platform {

// Whether `segment` of a path, the last one when `last`, is such a place by its name alone. Compared
// lower-cased: on a case-insensitive file system ".GIT" is the repository's folder.
inline bool runsProgramsLater(const QString& segment, bool last) {
  static const QSet<QString> folders = {QStringLiteral(".git"),      QStringLiteral(".husky"),
                                        QStringLiteral(".vscode"),   QStringLiteral(".idea"),
                                        QStringLiteral(".fleet"),    QStringLiteral(".devcontainer"),
                                        QStringLiteral(".zed"),      QStringLiteral(".helix"),
                                        QStringLiteral(".lefthook"), QStringLiteral(".lefthook-local")};
  static const QSet<QString> files = {
      QStringLiteral(".gitattributes"), QStringLiteral(".gitmodules"),    QStringLiteral(".envrc"),
      QStringLiteral(".exrc"),          QStringLiteral(".nvimrc"),        QStringLiteral(".nvim.lua"),
      QStringLiteral(".vimrc"),         QStringLiteral(".dir-locals.el"), QStringLiteral(".dir-locals-2.el"),
      QStringLiteral("pyvenv.cfg"),     QStringLiteral(".lfsconfig"),     QStringLiteral(".pre-commit-config.yaml")};
  const QString lowered = segment.toLower();
  if (folders.contains(lowered) || (last && files.contains(lowered))) return true;
  // A hook manager's settings, in whichever format and folder it looks for them: each names commands the
  // repository's hooks run.
  const QString bare = lowered.startsWith(QLatin1Char('.')) ? lowered.mid(1) : lowered;
  return last && (bare.startsWith(QLatin1String("lefthook.")) || bare.startsWith(QLatin1String("lefthook-local.")));
}

// Whether any segment of the path is such a place by its name.
inline bool runsProgramsLater(const QStringList& segments) {
  for (qsizetype i = 0; i < segments.size(); ++i) {
    if (runsProgramsLater(segments[i], i + 1 == segments.size())) return true;
  }
  return false;
}

// Whether writing the file `below` (folders still to be made, then the file's name) inside `folder` makes
// this computer run a program later, by name or by what git and the interpreter read. `folder` is an
// absolute folder with its links resolved, as opened by the writer. `workspace` (resolved, or empty) is the
// folder the writes go to: repositories beside the path inside it are read too, since their settings may
// name a file anywhere in it.
bool writeRunsProgramsLater(const QString& folder, const QStringList& below, const QString& workspace = QString());

}  // namespace veko::platform
