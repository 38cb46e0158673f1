// What the application's entry receives of the program's command line.
#include <gtest/gtest.h>

#include "host/host_arguments.h"

namespace {

// Positions matter as much as contents: an argument that cannot be decoded is kept as an empty
// string and not dropped, so in "a", bad bytes, "b" the "b" stays third. The name in argv[0] is
// not passed on.
TEST(HostArguments, EverythingAfterTheProgramNameInPlace) {
  const struct {
    const char* name;
    std::vector<const char*> argv;
    QStringList expected;
  } cases[] = {
      {"none", {"Veko"}, {}},
      {"a blank inside one argument stays one argument", {"Veko", "--open", "my file.txt"}, {"--open", "my file.txt"}},
      {"a Chinese path", {"Veko", "/home/用户/文件"}, {QStringLiteral("/home/用户/文件")}},
      {"invalid UTF-8 becomes empty in its place", {"Veko", "a", "\xff\xfe", "b"}, {"a", "", "b"}},
      {"an empty argument", {"Veko", ""}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(veko::host::entryArguments(int(c.argv.size()), c.argv.data()), c.expected) << c.name;
  }
}

}  // namespace
