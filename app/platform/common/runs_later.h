#pragma once
// The places in a workspace where a file makes this computer run a program later: git's settings, hooks
// and attributes, submodules, direnv's .envrc, editor task and settings folders. Such a file runs what
// it names outside the sandbox and with network, long after the task that wrote it. The application
// routes such a write to the user, and the files helper refuses it unless the user approved it; both
// read this one list, so neither lets through a place the other stops.
//
// Header only: the files helper is a program of its own and links none of the application's libraries.

#include <QSet>
#include <QString>
#include <QStringList>

namespace veko::platform {

// Whether `segment` of a path, the last one when `last`, is such a place. Compared lower-cased: on a
// case-insensitive file system ".GIT" is the repository's folder.
inline bool runsProgramsLater(const QString& segment, bool last) {
  static const QSet<QString> folders = {
      QStringLiteral(".git"),   QStringLiteral(".husky"),        QStringLiteral(".vscode"), QStringLiteral(".idea"),
      QStringLiteral(".fleet"), QStringLiteral(".devcontainer"), QStringLiteral(".zed"),    QStringLiteral(".helix")};
  static const QSet<QString> files = {
      QStringLiteral(".gitattributes"), QStringLiteral(".gitmodules"),    QStringLiteral(".envrc"),
      QStringLiteral(".exrc"),          QStringLiteral(".nvimrc"),        QStringLiteral(".nvim.lua"),
      QStringLiteral(".vimrc"),         QStringLiteral(".dir-locals.el"), QStringLiteral(".dir-locals-2.el")};
  const QString lowered = segment.toLower();
  return folders.contains(lowered) || (last && files.contains(lowered));
}

// Whether any segment of the path is such a place.
inline bool runsProgramsLater(const QStringList& segments) {
  for (qsizetype i = 0; i < segments.size(); ++i) {
    if (runsProgramsLater(segments[i], i + 1 == segments.size())) return true;
  }
  return false;
}

}  // namespace veko::platform
