// The encryption devices and chat recovery pages over a server that offers no end-to-end encryption
// (it answers the encryption paths with 404): each page says so once, and nothing on it waits or
// offers what cannot work.
#include "tests/account/account_root_fixture.h"

#include <QProgressBar>
#include <QPushButton>

#include "app/core/services/appearance.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/encryption_devices.h"

namespace veko::test {
namespace {

// showing() compares a label's whole text, so the wording here must equal the page's Chinese text
// character for character.
const QString kMissing = QStringLiteral("当前服务尚未开放端到端加密");

class NoEncryption : public AccountRootTest {
 protected:
  // The route stands before SetUp signs in, so a read of the devices made during the sign-in gets
  // the 404 too. The error text in the reply is the server's own wording, which the tests then
  // expect not to find on the page.
  NoEncryption() { server.route("GET", "/e2ee/devices", TestResponse::json({{"error", "此服务未提供该功能"}}, 404)); }
  void SetUp() override {
    addAccount("a");
    open();
    signInAtRoot("a@example.org");
    ASSERT_TRUE(waitUntil([&] { return shellShown(); }));
  }
  // The task that push returns is kept in a named variable and not awaited, because the tests work
  // on the page while it is still open.
  template <typename Page>
  Page* push() {
    auto* page = new Page(session.get());
    auto pushing = nav()->push(page);
    Q_UNUSED(pushing);
    return page;
  }
  // The visible labels of the top page that read `text`.
  int showing(const QString& text) const {
    // Visibility is asked relative to the top page, so a label hidden inside it is not counted,
    // while the state of the window around the page plays no part.
    int count = 0;
    for (auto* label : top()->findChildren<QLabel*>()) {
      if (label->isVisibleTo(top()) && label->text() == text) ++count;
    }
    return count;
  }
  bool progressShown() const {
    for (auto* bar : top()->findChildren<QProgressBar*>()) {
      if (bar->isVisibleTo(top())) return true;
    }
    return false;
  }
  // Walks two themes by two languages, four pictures in all. The size check runs on each picture;
  // a file is written when VEKO_GRAB_DIR is set. The light theme and Chinese are put back at the
  // end, since the texts the tests look for are Chinese.
  void grabAll(const QString& name) {
    const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR");
    for (bool dark : {false, true}) {
      for (const char* language : {"zh", "en"}) {
        auto theming = adapter->appearance()->setTheme(dark ? AppThemeStyle::blackDefault : AppThemeStyle::standard);
        await(theming);
        auto speaking = adapter->appearance()->setLanguage(QString::fromLatin1(language));
        await(speaking);
        QTest::qWait(60);
        const QImage picture = root->grab().toImage();
        EXPECT_EQ(picture.size(), QSize(1280, 860));
        if (!dir.isEmpty())
          picture.save(QStringLiteral("%1/%2-%3-%4.png").arg(dir, name, dark ? "dark" : "light", language));
      }
    }
    auto theming = adapter->appearance()->setTheme(AppThemeStyle::standard);
    await(theming);
    auto speaking = adapter->appearance()->setLanguage(QStringLiteral("zh"));
    await(speaking);
  }
};

TEST_F(NoEncryption, TheEncryptionDevicesPageSaysSoInsteadOfPreparing) {
  auto* page = push<EncryptionDevicesScreen>();
  // Both halves are needed: the count shows that the question reached the server, and busy() shows
  // that the page has finished with the reply.
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/e2ee/devices") >= 1 && !page->busy(); }));
  QTest::qWait(20);
  EXPECT_TRUE(page->noEncryption());
  EXPECT_EQ(showing(kMissing), 1);
  EXPECT_EQ(showing(QStringLiteral("正在准备加密设备")), 0);
  EXPECT_EQ(showing(QStringLiteral("此服务未提供该功能")), 0);
  EXPECT_FALSE(progressShown());
  // Nothing to approve or revoke; asking again is all there is, and it ends the same way.
  for (auto* button : top()->findChildren<QPushButton*>())
    EXPECT_FALSE(button->isVisibleTo(top())) << button->objectName().toStdString();
  click("encryption-devices-refresh");
  // The count must reach two, because the first read already satisfies a wait for one and the
  // check would then look at the old state.
  ASSERT_TRUE(waitUntil([&] { return server.count("GET", "/e2ee/devices") >= 2 && !page->busy(); }));
  QTest::qWait(20);
  EXPECT_EQ(showing(kMissing), 1);
  grabAll("encryption-devices-no-e2ee");
}

TEST_F(NoEncryption, TheRecoveryPageSaysSoAndOffersNothingThatCannotWork) {
  auto* page = push<ChatRecoveryScreen>();
  ASSERT_TRUE(waitUntil([&] { return page->noEncryption(); }));
  QTest::qWait(20);
  EXPECT_EQ(find<QLabel>("chat-recovery-status")->text(), kMissing);
  EXPECT_EQ(showing(QStringLiteral("正在读取备份状态…")), 0);
  EXPECT_FALSE(find("chat-recovery-verified")->isVisibleTo(top()));  // no backup to have verified
  EXPECT_EQ(showing(QStringLiteral("此服务未提供该功能")), 0);
  // These controls stay on the page but are disabled, so the check is on isEnabled and not on
  // visibility.
  for (const char* name : {"chat-recovery-create", "chat-recovery-backup-now", "chat-recovery-verify",
                           "chat-recovery-recover", "chat-recovery-entry"}) {
    EXPECT_FALSE(find(name)->isEnabled()) << name;
  }
  EXPECT_TRUE(find("chat-recovery-refresh")->isEnabled());
  EXPECT_FALSE(progressShown());
  grabAll("chat-recovery-no-e2ee");
}

}  // namespace
}  // namespace veko::test
