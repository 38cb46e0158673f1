#pragma once
// Where a test or benchmark finds the build tree, the sources and the shared test vectors.
//
// Only build_paths.cpp is compiled with these absolute paths. Every other test object is then the same
// in any checkout, so the shared compiler cache serves a new clone or worktree instead of rebuilding.
//
//   std::ifstream in(veko::test::testdataDir() + "/mls/tree-math.json");
//   services->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));

#include <string>
#ifdef QT_CORE_LIB
#include <QString>
#endif

namespace veko::test {

// The build tree (where ctest runs), its bin/ folder (the installation), the source checkout and the
// MLS and HPKE test vectors.
const std::string& buildDir();
const std::string& binDir();
const std::string& sourceDir();
const std::string& testdataDir();

#ifdef QT_CORE_LIB
inline QString qBuildDir() { return QString::fromStdString(buildDir()); }
inline QString qBinDir() { return QString::fromStdString(binDir()); }
inline QString qSourceDir() { return QString::fromStdString(sourceDir()); }
inline QString qTestdataDir() { return QString::fromStdString(testdataDir()); }
// The agent runtime folder the build lays out beside the program.
inline QString qAgentRuntimeDir() { return qBinDir() + QStringLiteral("/agent-runtime"); }
#endif

}  // namespace veko::test
