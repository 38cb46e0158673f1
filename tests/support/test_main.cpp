// main() for Qt-based test programs: one QApplication for the whole run, offscreen unless told otherwise.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  const int result = RUN_ALL_TESTS();
  // The verdict is printed: end here. A network thread of a client that a test left behind may still
  // be opening a TLS connection, and the exit handlers would free OpenSSL's locks under it.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
