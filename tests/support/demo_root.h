#pragma once
// The real program's root over a real session on a throwaway store, as main_windows builds it, for tests
// that walk from the sign-in home into the demo account.
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/preferences.h"
#include "app/platform/secure_storage.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/session_root.h"
#include "app/veko_app.h"
#include "tests/support/memory_sealer.h"
#include "tests/support/wait_until.h"

namespace veko::test {

// The whole program's wait: longer than the shared one's, and deleting what deleteLater() left.
template <typename Predicate>
bool waitUntil(Predicate done, int ms = 10000) {
  return waitUntil(std::function<bool()>(std::move(done)), Waiting{ms, true});
}

struct DemoRoot {
  QTemporaryDir dir;
  std::shared_ptr<Preferences> preferences;
  std::shared_ptr<Session> session;
  VekoApp* root = nullptr;
  SessionRootAdapter* adapter = nullptr;

  explicit DemoRoot(bool desktop, RootHooks hooks = {}) {
    auto store = std::make_shared<ChatStore>(dir.filePath("veko_messages.db"), std::make_shared<MemorySealer>());
    SessionEnvironment environment;
    environment.secureStore = std::make_shared<MemorySecureStore>();
    preferences = std::make_shared<Preferences>(dir.filePath("preferences.ini"));
    environment.preferences = [preferences = preferences] { return preferences; };
    session = std::make_shared<Session>(store, environment);
    adapter = new SessionRootAdapter(session, dir.filePath("preferences.ini"), std::move(hooks));
    root = new VekoApp(adapter, desktop, sessionScreens(adapter));
    adapter->setParent(root);
    root->resize(1280, 860);
    root->show();
    adapter->restore();
  }
  ~DemoRoot() {
    close();
    session->dispose();
  }
  DemoRoot(const DemoRoot&) = delete;
  DemoRoot& operator=(const DemoRoot&) = delete;

  // From the sign-in home into the demo account's shell.
  bool enter() {
    if (!waitUntil([&] { return root->findChild<QPushButton*>("EnterDemo") != nullptr; })) return false;
    root->findChild<QPushButton*>("EnterDemo")->click();
    return waitUntil([&] { return root->findChild<VekoShell*>() != nullptr; });
  }
  void close() {
    delete root;
    root = nullptr;
  }
};

}  // namespace veko::test
