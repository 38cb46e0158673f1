#pragma once
// A benchmark program's own temporary folder (Qt Core only: programs without widgets use it too).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace veko::bench {

// What a benchmark program makes in the temporary folder (stores written once for all runs and kept to the
// end, never taken away by a destructor) goes into one folder of its own, taken away when it ends.
class OwnTemporaryFolder {
 public:
  OwnTemporaryFolder() : _own(QDir::tempPath() + QStringLiteral("/veko-bench-XXXXXX")) {
    if (_own.isValid()) qputenv("TMPDIR", QFile::encodeName(_own.path()));
  }
  ~OwnTemporaryFolder() { _own.remove(); }
  OwnTemporaryFolder(const OwnTemporaryFolder&) = delete;
  OwnTemporaryFolder& operator=(const OwnTemporaryFolder&) = delete;

 private:
  QTemporaryDir _own;
};

}  // namespace veko::bench
