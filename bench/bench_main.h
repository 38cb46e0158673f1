#pragma once
// The entry the benchmarks share: a widget application (offscreen unless the caller chose a platform), the
// benchmarks the command line names, then `atExit` while the application still stands, so shared fixtures
// holding widgets or sockets go before it.
#include <benchmark/benchmark.h>
#include <QApplication>
#include <functional>

#include "bench/own_temporary_folder.h"

namespace veko::bench {

inline int runBenchmarks(int argc, char** argv, const std::function<void()>& prepare = {},
                         const std::function<void()>& atExit = {}) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const OwnTemporaryFolder own;
  QApplication app(argc, argv);
  if (prepare) prepare();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (atExit) atExit();
  return 0;
}

}  // namespace veko::bench
