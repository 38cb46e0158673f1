// The safety-code dialog as the contact details page opens it: the code and its notes in the page's language,
// the re-key that starts only once the dialog has closed, and failures as toasts on the page.

#include <QPushButton>
#include <QRegularExpression>

#include "app/ui/chat_links.h"
#include "app/ui/chats/chat_safety.h"
#include "app/ui/chats/contact_details.h"
#include "tests/chats_ui/chats_ui_support.h"
#include "tests/devices_ui/recovery_crypto.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

using namespace veko;
using namespace veko::test;

namespace {

class ChatSafetyTest : public ChatScreensTest {
 protected:
  ChatSafetyTest() {
    start();
    server.route("GET", "/users/peer", TestResponse::json({{"user", QJsonObject{{"id", "peer"}, {"name", "Peer"}}}}));
    server.route("GET", "/chats/c1/preferences", TestResponse::json({{"preferences", QJsonObject{{"remark", ""}}}}));
    crypto = std::make_shared<RecoveryCrypto>(
        "me", std::dynamic_pointer_cast<RemoteBackend>(session->backend()), [] { return true; }, chatStore);
    SessionProbe::chatCrypto(*session) = crypto;
  }

  // The contact details page as the conversation opens it: no safety link of its own.
  ContactDetailsScreen* openDetails(bool dark = false) {
    const QVariantMap chat{{"id", "c1"},
                           {"kind", "direct"},
                           {"members", QVariantList{QVariantMap{{"id", "me"}, {"name", "me"}},
                                                    QVariantMap{{"id", "peer"}, {"name", "Peer"}}}}};
    details = new ContactDetailsScreen(session.get(), chat, privateChatPerson(chat, session.get()), {});
    show(details, {1280, 860}, dark);
    return details;
  }
  void openDialog() {
    click(details->findChild<QWidget*>("contact-safety"));
    waitUntil([&] { return dialog() != nullptr; });
    settle();
  }
  QWidget* dialog() const {
    auto* found = window->findChild<QWidget*>("chat-safety-dialog");
    return found && found->isVisible() ? found : nullptr;
  }

  std::shared_ptr<RecoveryCrypto> crypto;
  ContactDetailsScreen* details = nullptr;
};

TEST_F(ChatSafetyTest, TheCodeShowsAndTheRekeyStartsOnceTheDialogHasClosed) {
  openDetails();
  openDialog();
  ASSERT_NE(dialog(), nullptr);
  EXPECT_EQ(crypto->calls, QStringList{"safety:c1"});
  auto* code = dialog()->findChild<QLabel*>("chat-safety-code");
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->accessibleName(), crypto->safety);
  EXPECT_TRUE(code->text().contains(crypto->safety));
  EXPECT_TRUE(code->textInteractionFlags() & Qt::TextSelectableByMouse);
  const QStringList shown = texts(dialog());
  EXPECT_TRUE(shown.contains("聊天安全码"));
  EXPECT_TRUE(shown.contains("公开动态与 AI 服务不属于此加密会话。升级前的历史记录仍保留原来源。"));
  picture("chat-safety-light-zh");

  // Closed: nothing else happens.
  click(dialog()->findChild<QPushButton*>("chat-safety-close"));
  ASSERT_TRUE(waitUntil([&] { return dialog() == nullptr; }));
  QTest::qWait(20);
  EXPECT_EQ(crypto->calls, QStringList{"safety:c1"});

  // The re-key: the dialog is gone by the time it starts; no message on success.
  bool dialogWhileRekeying = true;
  crypto->onRekey = [&] { dialogWhileRekeying = dialog() != nullptr; };
  openDialog();
  click(dialog()->findChild<QPushButton*>("chat-safety-rekey"));
  ASSERT_TRUE(waitUntil([&] { return crypto->calls.contains("rotate:c1"); }));
  EXPECT_FALSE(dialogWhileRekeying);
  settle();
  EXPECT_TRUE(toastText().isEmpty());
}

TEST_F(ChatSafetyTest, FailuresAreToastsOnTheOpeningPage) {
  openDetails();
  // The code cannot be read: a toast and no dialog.
  crypto->actionFailure = std::make_exception_ptr(ApiException("对方尚未建立加密身份", 409));
  click(details->findChild<QWidget*>("contact-safety"));
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), "对方尚未建立加密身份");
  EXPECT_EQ(dialog(), nullptr);

  // A refused re-key shows on the page after the dialog closed.
  crypto->actionFailure = nullptr;
  crypto->rekeyFailure = std::make_exception_ptr(ApiException("管理员需要先更新会话", 409));
  openDialog();
  ASSERT_NE(dialog(), nullptr);
  click(dialog()->findChild<QPushButton*>("chat-safety-rekey"));
  ASSERT_TRUE(waitUntil([&] { return toastText() == "管理员需要先更新会话"; }));
  EXPECT_EQ(dialog(), nullptr);
}

TEST_F(ChatSafetyTest, Pictures) {
  for (const bool dark : {false, true}) {
    for (const char* language : {"zh", "en"}) {
      if (!dark && QLatin1String(language) == QLatin1String("zh")) continue;  // taken above
      setCurrentLanguage(QString::fromLatin1(language));
      openDetails(dark);
      openDialog();
      ASSERT_NE(dialog(), nullptr);
      const bool english = QLatin1String(language) == QLatin1String("en");
      EXPECT_TRUE(texts(dialog()).contains(english ? "Chat safety code" : "聊天安全码"));
      EXPECT_EQ(dialog()->findChild<QPushButton*>("chat-safety-close")->text(), english ? "Close" : "关闭");
      EXPECT_TRUE(texts(dialog()).contains(english
                                               ? "Public posts and AI services are not part of this encrypted "
                                                 "conversation. History from before the upgrade keeps its "
                                                 "original source."
                                               : "公开动态与 AI 服务不属于此加密会话。升级前的历史记录仍保留原来源。"));
      // In English no text or accessible name of the dialog stays Chinese (its title, notes and close
      // button did); the code is digits.
      if (english) {
        EXPECT_EQ(chineseTextsShownIn(dialog(), false), QStringList());
      }
      picture(QStringLiteral("chat-safety-%1-%2").arg(dark ? "dark" : "light", language));
      click(dialog()->findChild<QPushButton*>("chat-safety-close"));
    }
  }
}

}  // namespace
