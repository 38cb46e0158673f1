/*
 * Decodes the program's arguments by a round trip through QString.
 */
#include "host/host_arguments.h"

namespace veko::host {

QStringList entryArguments(int argc, const char* const* argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    const QByteArray bytes(argv[i]);
    const QString text = QString::fromUtf8(bytes);
    // Malformed bytes decode to U+FFFD, whose encoding differs from them.
    out << (text.toUtf8() == bytes ? text : QString());
  }
  return out;
}

}  // namespace veko::host
