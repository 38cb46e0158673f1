#pragma once
// The chat screens over real end-to-end encryption: the signed-in session's device and the other
// members' devices are real encryption clients with the real engine, talking through the E2EE relay;
// images and files are sealed by the real privacy helper behind the desktop services. The server's chat
// pages hold what the relay delivered: ciphertext rows only.
#include "tests/conversation/conversation_support.h"

#include "app/core/store/chat_files.h"
#include "tests/support/paths/build_paths.h"
#include "tests/support/relay_sessions.h"

namespace veko::test {

class RelayScreenTest : public ConversationTest, public RelaySessions {
 protected:
  RelayScreenTest() : RelaySessions(server, clock) {
    tokenOf("me");
    // The session of the screens, with a real encryption client in place of the recorded one.
    session->dispose();
    session = std::make_shared<Session>(chatStore, environment(prefs, secure, push));
    // Images are read through the session, as the shell wires its facts.
    facts.setBackendIdentity("relay");
    facts.setImageReader([this](const QString& imageId, ImageRead* read) {
      auto task = readImage(imageId, read->chatId(), read);
      Q_UNUSED(task);
    });
  }
  ~RelayScreenTest() override {
    window.reset();
    session->dispose();
  }

  QCoro::Task<void> readImage(QString imageId, QString chatId, QPointer<ImageRead> read) {
    QByteArray bytes;
    bool failed = false;
    try {
      bytes = co_await session->image(imageId, chatId);
    } catch (...) {
      failed = true;
    }
    if (!read) co_return;
    if (failed) {
      read->fail();
    } else {
      read->finish(bytes);
    }
  }

  // The session signs in as "me" and its device comes up, as when the desktop services start.
  void signInWithDevice() {
    signInOnRelay(*session, "me");
    facts.setUser({{"id", "me"}, {"name", "me"}});
    ASSERT_EQ(session->encryptionStatus(), ChatCrypto::kReadyText);
  }

  // The screen's refresh comes round on the session's clock until `done` holds.
  bool refreshUntil(const std::function<bool()>& done, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      if (waitUntil(done, 1000)) return true;
      clock.advance(std::chrono::milliseconds(ChatScreen::kRefreshMs));
    }
    return done();
  }
  using RelaySessions::waitUntil;

  // The desktop services with the real privacy helper, answering file choosers from `dialogs`.
  void useRealFiles(std::shared_ptr<platform::FileDialogs> dialogs) {
    useFileDialogs(std::move(dialogs));
    desktopServices->setPrivacyRuntime(veko::test::qBinDir() + QStringLiteral("/privacy-runtime"));
  }
};

}  // namespace veko::test
