#pragma once
#include <QStringList>

namespace veko::host {

// The command-line arguments after the program name, as handed to the application's entry. They are
// UTF-8 on this system; one that is not valid UTF-8 becomes an empty string, so the positions of the
// others stay put.
QStringList entryArguments(int argc, const char* const* argv);

}  // namespace veko::host
