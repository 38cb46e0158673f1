// The engine keeps the state it decoded for the state text of each reply, and starts a request carrying
// exactly that text from it. The client keeps the engine's state as the engine wrote it and hands it back
// unchanged, so that every call of a chat in progress is one the engine can serve so.

#include "tests/crypto/chat_fixture.h"

#include <dlfcn.h>
#include "tests/support/paths/build_paths.h"

namespace veko::test {
namespace {

class ChatKeptStateTest : public ChatTest {
 protected:
  ChatKeptStateTest() {
    engine =
        std::make_shared<NativeMlsEngine>((veko::test::qBuildDir() + QStringLiteral("/tests/crypto-counting-engine")));
    // The very library the client's engine opens (a second opening of one path is the same one).
    library = dlopen(((veko::test::buildDir() + "/tests/crypto-counting-engine") + "/libveko_e2ee.so").c_str(),
                     RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) {
      keptStates = reinterpret_cast<int (*)()>(dlsym(library, "veko_counting_kept_states"));
      unknownStates = reinterpret_cast<int (*)()>(dlsym(library, "veko_counting_unknown_states"));
    }
  }
  ~ChatKeptStateTest() override {
    devices.clear();
    if (library != nullptr) dlclose(library);
  }

  // Alice and Bob in one chat, Alice's first message read by Bob.
  void startChat() {
    addDevice("A1", "alice");
    addDevice("B1", "bob");
    relay.addChat("d1", {"alice", "bob"});
    send("A1", "d1", "start");
    await(devices["B1"].client->sync());
  }

  void* library = nullptr;
  int (*keptStates)() = nullptr;
  int (*unknownStates)() = nullptr;
};

TEST_F(ChatKeptStateTest, ACallOfAChatInProgressStartsFromTheKeptState) {
  ASSERT_TRUE(keptStates && unknownStates) << dlerror();
  startChat();
  await(devices["A1"].client->sync());

  const int keptBefore = keptStates();
  const int unknownBefore = unknownStates();
  QList<QJsonObject> fromBob;
  QList<QJsonObject> fromAlice;
  for (int i = 0; i < 3; ++i) {
    fromBob << send("B1", "d1", QString("bob %1").arg(i));
    await(devices["A1"].client->sync());
    fromAlice << send("A1", "d1", QString("alice %1").arg(i));
    await(devices["B1"].client->sync());
  }
  EXPECT_EQ(bodies("A1", fromBob), (QStringList{"bob 0", "bob 1", "bob 2"}));
  EXPECT_EQ(bodies("B1", fromAlice), (QStringList{"alice 0", "alice 1", "alice 2"}));
  // Six messages, each encrypted, signed and received once.
  EXPECT_GE(keptStates() - keptBefore, 18);
  EXPECT_EQ(unknownStates() - unknownBefore, 0) << "a state text the engine did not write";
  expectNoRefusals();
}

// Two accounts in one process: the one whose client goes takes only its own kept states with it.
TEST_F(ChatKeptStateTest, AClientThatGoesDropsOnlyItsOwnAccountsStates) {
  ASSERT_TRUE(keptStates && unknownStates) << dlerror();
  startChat();
  send("B1", "d1", "reply");

  devices.remove("A1");
  const int unknownBefore = unknownStates();
  send("B1", "d1", "after alice left");
  await(devices["B1"].client->sync());
  EXPECT_EQ(unknownStates() - unknownBefore, 0) << "bob's kept state went with alice's client";
}

}  // namespace
}  // namespace veko::test
