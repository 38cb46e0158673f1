// The engine as the application sees it: opened with dlopen from the installation folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include "tests/support/paths/build_paths.h"

namespace {

// Loads the library and looks up its calls by name. If loading fails or a name is absent, the
// pointer stays null, so tests assert on the pointers. The pointers are valid only while this
// object lives, because the destructor closes the library.
struct Engine {
  void* handle = nullptr;
  char* (*execute)(const char*) = nullptr;
  void (*release)(char*) = nullptr;
  void (*forget)() = nullptr;
  void (*forgetOf)(const char*) = nullptr;

  Engine() {
    // RTLD_NOW resolves undefined functions at load, so a missing one fails here and not at a
    // later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded
    // afterwards.
    handle = dlopen((veko::test::binDir() + "/libveko_e2ee.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    execute = reinterpret_cast<char* (*)(const char*)>(dlsym(handle, "veko_e2ee_execute"));
    release = reinterpret_cast<void (*)(char*)>(dlsym(handle, "veko_e2ee_free"));
    forget = reinterpret_cast<void (*)()>(dlsym(handle, "veko_e2ee_forget_states"));
    forgetOf = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "veko_e2ee_forget_states_of"));
  }
  ~Engine() {
    if (handle) dlclose(handle);
  }
  // Needs execute and release to be loaded. A null reply becomes an empty string, which then fails
  // the callers' search for "ok":false.
  std::string call(const char* request) {
    char* reply = execute(request);
    std::string text = reply ? reply : "";
    // The text is copied first, since the reply's memory goes back to the engine here.
    release(reply);
    return text;
  }
};

TEST(EngineBoundary, ExportsItsCalls) {
  Engine engine;
  ASSERT_NE(engine.handle, nullptr) << dlerror();
  EXPECT_NE(engine.execute, nullptr);
  EXPECT_NE(engine.release, nullptr);
  EXPECT_NE(engine.forget, nullptr);
  EXPECT_NE(engine.forgetOf, nullptr);
}

// An account that signs out drops the states the engine kept; the engine goes on answering.
TEST(EngineBoundary, ForgettingKeptStatesLeavesTheEngineAnswering) {
  Engine engine;
  ASSERT_NE(engine.forget, nullptr);
  engine.forget();
  engine.forget();
  ASSERT_NE(engine.forgetOf, nullptr);
  engine.forgetOf("acct:");
  // A null prefix must be tolerated too.
  engine.forgetOf(nullptr);
  // An unknown operation is enough: an error reply still proves that the engine answers.
  const std::string reply = engine.call(R"({"op":"no_such_operation","state":{"version":1,"records":[]}})");
  EXPECT_NE(reply.find(R"("ok":false)"), std::string::npos) << reply;
}

TEST(EngineBoundary, NullRequestGivesNullAndFreeIgnoresNull) {
  Engine engine;
  ASSERT_NE(engine.execute, nullptr);
  EXPECT_EQ(engine.execute(nullptr), nullptr);
  engine.release(nullptr);
}

TEST(EngineBoundary, ReplyIsAnErrorEnvelope) {
  Engine engine;
  ASSERT_NE(engine.execute, nullptr);
  const std::string reply = engine.call(R"({"op":"no_such_operation","state":{"version":1,"records":[]}})");
  EXPECT_NE(reply.find(R"("ok":false)"), std::string::npos) << reply;
  // The search above also relies on this, as "ok": false with a space would not match.
  EXPECT_EQ(reply.find(' '), std::string::npos) << "replies are compact: " << reply;
}

}  // namespace
