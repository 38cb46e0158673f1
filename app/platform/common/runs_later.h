#pragma once
// Which writes of the agent wait for the user. The rule, as agent-runtime/README.md states it:
//
//   In the default mode the model may change the project's own files, whatever later loads them: each
//   such change is listed for the user with the preview its review was given, before anything of theirs
//   runs it. A write waits for the user when its effect would not be seen there: anything inside a
//   repository's own folder, anything git ignores in that workspace, anything outside the workspace, and
//   the settings by which the user's programs run commands on their own, named in one table.
//
// The application (before it approves a write by itself) and the files helper (before it writes) both
// ask `writeWaitsForUser`, so neither lets through a write the other holds. The table is
// `userSettingsTable` in runs_later.cpp; nothing else names a file.
//
// Reading what git reads (its settings, what they include, the ignore files) is bounded per write in
// files, bytes and folder entries: past the bound the write waits for the user, it never slips through.

#include <QString>
#include <QStringList>

#include <functional>

namespace veko::platform {

enum class WriteWait {
  none,        // the project's own file: written, and listed in the changes
  outside,     // outside the workspace
  repository,  // inside a repository's own folder, or a part of one built by hand
  ignored,     // git ignores it in that workspace (dependencies, environments, build output)
  settings,    // settings by which the user's programs run commands on their own (the table), or what a
               // repository's settings name as such (its hooks folder, included settings files, the programs
               // its monitor, filters and drivers run)
  unchecked,   // more to read than the bound allows
};

// The longest path a write may name and still be checked (what one call of the kernel takes whole): a
// longer one waits for the user, as checking it would cost with its length times its depth.
inline constexpr qsizetype kWriteCheckPathLimit = 4096;

// Whether the name `segment` of a path, the last one when `last`, in the folder named `parent` (empty at the
// top), is in the table by itself: compared lower-cased and without trailing dots and spaces, since some file
// systems read ".GIT." as ".git".
bool inUserSettingsTable(const QString& segment, bool last, const QString& parent = {});

// The steps one check may take in reading git's settings and ignore files and matching the ignore rules
// (every character a parser looks at, every cell of a match and every class member it may test); past it
// the write waits for the user.
inline constexpr qint64 kWriteCheckStepBudget = 20'000'000;

// Whether writing the file `below` (folders still to be made, then the file's name) inside `folder` waits
// for the user, and why. `folder` is an absolute folder as opened by the writer; `workspace` is the
// workspace folder (a write outside it waits). Reads the file system: run it off the window's thread.
// `stop`, when given, is asked now and then (every few thousand steps, and before each look at the file
// system): once it answers true the check ends at once as unchecked.
WriteWait writeWaitsForUser(const QString& folder, const QStringList& below, const QString& workspace,
                            const std::function<bool()>& stop = {});

// What all the checks since the program started did: the work a deep tree, a link or a long path
// multiplies, which tests count.
struct WriteCheckWork {
  qint64 foldersPassed = 0;  // by the kernel, for each look made at the file system (a look costs its depth)
  qint64 partsWalked = 0;    // of paths gone through part by part to find where they lead
  qint64 steps = 0;          // of reading git's settings and ignore files and matching the rules
};
WriteCheckWork writeCheckWork();
// The same, of the checks that ran on the calling thread: asked on the window's thread, what the checks
// held the window for (none: they run off it).
WriteCheckWork writeCheckWorkHere();

}  // namespace veko::platform
