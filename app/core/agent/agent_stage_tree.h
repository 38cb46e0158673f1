#pragma once
// Removing what a sandboxed run left in its stage. The run owned the stage and may have left anything in
// it: folders nested past the longest path the system takes, folders without read or write permission for
// their owner, links to anywhere. The walk goes by descriptor, one folder at a time: no path grows with
// the tree, no link is followed, and a folder's mode is fixed through its own descriptor, never through a
// name the run could have swapped for a link.

#include <QString>

namespace veko {

// Removes the folder `name` inside the folder `parent` with everything below it. True when it is gone
// (or was never there); false when anything stays.
bool agentRemoveTree(const QString& parent, const QString& name);

}  // namespace veko
