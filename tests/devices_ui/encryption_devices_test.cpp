// The encryption devices page over a chat encryption client the test controls: the cards and their
// buttons, the approval dialog (cancelled, confirmed, outlived by an account switch), the error line
// and the request for a new chat identity.

#include <QAccessible>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QToolButton>

#include "app/core/backend/api.h"
#include "app/core/crypto/chat_crypto.h"
#include "app/ui/chats/chat_recovery.h"
#include "app/ui/chats/encryption_devices.h"
#include "app/ui/helpers.h"
#include "tests/chats_ui/chats_ui_support.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"
#include "tests/support/shown_text.h"

using namespace veko;
using namespace veko::test;

namespace {

class DevicesCrypto final : public ChatCrypto {
 public:
  using ChatCrypto::ChatCrypto;
  QJsonObject listing;
  std::optional<ApiException> loadFailure, actFailure;
  QStringList calls;
  int delayMs = 0;  // a listing that takes its time, to see the page while it loads

  QCoro::Task<QJsonObject> devices() override {
    calls << "devices";
    if (delayMs > 0) {
      QTimer timer;
      timer.setSingleShot(true);
      timer.start(delayMs);
      co_await timer;
    }
    if (loadFailure) throw *loadFailure;
    QJsonObject copy = listing;
    co_return copy;
  }
  QCoro::Task<void> approveDevice(QJsonObject device) override {
    calls << "approve:" + device.value("id").toString();
    if (actFailure) throw *actFailure;
    co_return;
  }
  QCoro::Task<void> revokeDevice(QString id) override {
    calls << "revoke:" + id;
    if (actFailure) throw *actFailure;
    co_return;
  }
  QCoro::Task<void> requestReplacement() override {
    calls << "replace";
    co_return;
  }
};

QJsonObject device(const QString& id, const QString& status, const QString& issuer = {}) {
  QJsonObject d{
      {"id", id}, {"label", id + " 电脑"}, {"status", status}, {"publicKey", "pk-" + id}, {"nonce", "n-" + id}};
  if (!issuer.isEmpty()) d.insert("issuer", issuer);
  return d;
}

class EncryptionDevicesTest : public ChatScreensTest {
 protected:
  EncryptionDevicesTest() {
    start();
    crypto = std::make_shared<DevicesCrypto>(
        "me", std::dynamic_pointer_cast<RemoteBackend>(session->backend()), [] { return true; }, chatStore);
    SessionProbe::chatCrypto(*session) = crypto;
    crypto->listing = {{"statusText", "加密设备已就绪"},
                       {"deviceId", "own"},
                       {"devices", QJsonArray{device("own", "pending"), device("pend", "pending"),
                                              device("mgmt", "approved", "management-v1/key-1"),
                                              device("peer", "approved", "device/own"), device("gone", "revoked")}}};
  }

  EncryptionDevicesScreen* openPage(bool dark = false) {
    page = new EncryptionDevicesScreen(session.get());
    show(page, {1280, 860}, dark);
    EXPECT_TRUE(waitUntil([&] { return !page->busy(); }));
    settle();
    return page;
  }
  QWidget* cardOf(const QString& id) const { return page->findChild<QWidget*>("encryption-device-" + id); }
  QString labelIn(const QString& id, const char* name) const {
    auto* label = cardOf(id)->findChild<QLabel*>(name);
    return label ? label->text() : QString();
  }
  // The card's heading as a person reads it: the marks that set the device's name apart are not seen.
  QString headingIn(const QString& id) const {
    return labelIn(id, "encryption-device-heading").remove(QChar(0x2068)).remove(QChar(0x2069));
  }
  QPushButton* dialogButton(const QString& text) {
    QPushButton* found = nullptr;
    waitUntil([&] {
      for (auto* b : window->findChildren<QPushButton*>()) {
        if (b->text() == text && b->isVisible()) found = b;
      }
      return found != nullptr;
    });
    return found;
  }

  std::shared_ptr<DevicesCrypto> crypto;
  EncryptionDevicesScreen* page = nullptr;
};

TEST_F(EncryptionDevicesTest, CardsShowStatusCodeAndTheirButtons) {
  openPage();
  EXPECT_EQ(page->findChild<QLabel*>("encryption-devices-status")->text(), QStringLiteral("加密设备已就绪"));
  const struct {
    const char* id;
    const char* heading;
    const char* status;
    bool code;
    QStringList buttons;
  } cases[] = {
      {"own", "own 电脑 · 当前设备", "等待批准", true, {}},
      {"pend", "pend 电脑 ", "等待批准", true, {"encryption-device-approve"}},
      {"mgmt", "mgmt 电脑 ", "已批准 · 管理系统", false, {"encryption-device-renew", "encryption-device-revoke"}},
      {"peer", "peer 电脑 ", "已批准", false, {"encryption-device-renew", "encryption-device-revoke"}},
      {"gone", "gone 电脑 ", "已撤销", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_NE(cardOf(c.id), nullptr);
    EXPECT_EQ(headingIn(c.id), QString::fromUtf8(c.heading));
    EXPECT_EQ(labelIn(c.id, "encryption-device-status"), QString::fromUtf8(c.status));
    EXPECT_EQ(labelIn(c.id, "encryption-device-id"), QString::fromUtf8(c.id));
    const QString code = labelIn(c.id, "encryption-device-code");
    if (c.code) {
      EXPECT_EQ(code, ChatCrypto::approvalCode("me", device(c.id, "pending")));
      EXPECT_EQ(code.size(), 24);
    } else {
      EXPECT_TRUE(code.isEmpty());
    }
    QStringList buttons;
    for (auto* b : cardOf(c.id)->findChildren<QPushButton*>()) {
      buttons << b->objectName();
      // Heard with the device it acts on: two devices' revoke buttons never read alike.
      const QString heard = QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name);
      EXPECT_TRUE(heard.startsWith(b->text()) && heard.contains(QString::fromUtf8(c.id)) && heard.contains("电脑"))
          << heard.toStdString();
    }
    EXPECT_EQ(buttons, c.buttons);
  }
  EXPECT_EQ(page->findChild<QPushButton*>("encryption-devices-replace"), nullptr);
  picture("encryption-devices-light-zh");
}

TEST_F(EncryptionDevicesTest, BeforeAResultAndWithoutDevices) {
  crypto->listing = {{"deviceId", "own"}};
  crypto->delayMs = 50;
  page = new EncryptionDevicesScreen(session.get());
  // Loading: the default status line and the progress bar.
  EXPECT_TRUE(page->busy());
  EXPECT_EQ(page->findChild<QLabel*>("encryption-devices-status")->text(), QStringLiteral("正在准备加密设备"));
  EXPECT_NE(page->findChild<QProgressBar*>("encryption-devices-progress"), nullptr);
  show(page);
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  settle();
  EXPECT_EQ(page->findChild<QLabel*>("encryption-devices-status")->text(), QStringLiteral("正在准备加密设备"));
  EXPECT_EQ(page->findChild<QProgressBar*>("encryption-devices-progress"), nullptr);
  EXPECT_TRUE(page->findChildren<QFrame*>(QRegularExpression("^encryption-device-")).isEmpty());
}

TEST_F(EncryptionDevicesTest, ApprovalAsksWithTheCodeAndCountsOnlyForTheSameAccount) {
  openPage();
  const QString code = ChatCrypto::approvalCode("me", device("pend", "pending"));
  // Cancelled: nothing happens and nothing is busy.
  click(cardOf("pend")->findChild<QPushButton*>("encryption-device-approve"));
  QPushButton* cancel = dialogButton("取消");
  ASSERT_NE(cancel, nullptr);
  bool shown = false;
  for (auto* label : window->findChildren<QLabel*>())
    shown = shown || (label->text().contains("设备 pend\n批准码 " + code));
  EXPECT_TRUE(shown);
  picture("encryption-devices-approve-dialog-light-zh");
  click(cancel);
  QTest::qWait(30);
  EXPECT_EQ(crypto->calls, QStringList{"devices"});
  EXPECT_FALSE(page->busy());

  // Confirmed: the whole record is approved, then the list reloads.
  click(cardOf("pend")->findChild<QPushButton*>("encryption-device-approve"));
  click(dialogButton("已核对，批准"));
  ASSERT_TRUE(waitUntil([&] { return crypto->calls.size() == 3 && !page->busy(); }));
  EXPECT_EQ(crypto->calls, (QStringList{"devices", "approve:pend", "devices"}));

  // Revoke, confirmed only after the signed-in account changed: nothing is sent.
  click(cardOf("peer")->findChild<QPushButton*>("encryption-device-revoke"));
  QPushButton* revoke = dialogButton("撤销设备");
  ASSERT_NE(revoke, nullptr);
  signIn("someone-else");
  click(revoke);
  QTest::qWait(30);
  EXPECT_EQ(crypto->calls.size(), 3);
  EXPECT_FALSE(page->busy());
}

// A device id is the server's word: on the card and in the approval dialog it is shown as written and bounded
// as a name is, and it never becomes part of a style sheet, where a server could restyle the card (hide its
// approve button, say) or make the page parse a quarter megabyte of style.
TEST_F(EncryptionDevicesTest, ADeviceIdIsShownBoundedAndNeverStylesItsCard) {
  const QString restyling = QStringLiteral("x{} QPushButton{max-height:0px;max-width:0px} QFrame#y");
  const QString huge(1 << 18, QLatin1Char('d'));
  crypto->listing = {{"deviceId", "own"},
                     {"devices", QJsonArray{device("own", "pending"), device("pend", "pending"),
                                            device(restyling, "pending"), device(huge, "pending")}}};
  openPage();
  const auto approve = [&](const QString& id) {
    return cardOf(id)->findChild<QPushButton*>("encryption-device-approve");
  };
  ASSERT_NE(cardOf(restyling), nullptr);
  ASSERT_NE(cardOf(huge), nullptr);
  EXPECT_EQ(approve(restyling)->size(), approve("pend")->size());
  // Characters of outside ids the page's style sheets hold: none.
  qsizetype styled = 0;
  for (const QWidget* w : page->findChildren<QWidget*>())
    styled += w->styleSheet().count(QStringLiteral("x{}")) + w->styleSheet().count(QStringLiteral("ddd"));
  EXPECT_EQ(styled, 0);
  // Letters of the id laid out: what a name costs (and the mark that says it was cut), not what the server sent.
  EXPECT_LE(labelIn(huge, "encryption-device-id").size(), 2 * kNameLetters + 1);
  click(approve(huge));
  ASSERT_NE(dialogButton("取消"), nullptr);
  qsizetype longest = 0;
  for (auto* label : window->findChildren<QLabel*>())
    if (label->text().contains(QStringLiteral("批准码"))) longest = std::max(longest, label->text().size());
  EXPECT_GT(longest, 0);
  EXPECT_LE(longest, 400);
  click(dialogButton("取消"));
}

// A device's name is the server's word: a right-to-left override in it ends with it and never turns the
// page's own words after it.
TEST_F(EncryptionDevicesTest, ADevicesNameNeverTurnsThePagesWordsAfterIt) {
  QJsonObject own = device("own", "pending");
  own.insert("label", QStringLiteral("\u202EEve"));
  crypto->listing = {{"deviceId", "own"}, {"devices", QJsonArray{own}}};
  openPage();
  const QString heading = labelIn("own", "encryption-device-heading");
  ASSERT_TRUE(heading.contains(QStringLiteral("当前设备")));
  EXPECT_TRUE(inReadingOrder(heading, QStringLiteral("当前设备")));
}

// A load disables the buttons while it runs; the one that had the keyboard has it again afterwards.
TEST_F(EncryptionDevicesTest, TheControlWithTheKeyboardStaysThroughALoad) {
  openPage();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  const struct {
    const char* card;  // null: the page's bar
    const char* control;
    const char* added;
  } cases[] = {
      {"peer", "encryption-device-renew", "newer"},
      {nullptr, "encryption-devices-refresh", "newest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    QPointer<QWidget> control = (c.card ? cardOf(c.card) : static_cast<QWidget*>(page))->findChild<QWidget*>(c.control);
    ASSERT_TRUE(control);
    control->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(control->hasFocus());
    QJsonArray devices = crypto->listing.value("devices").toArray();
    devices.append(device(c.added, "pending"));
    crypto->listing.insert("devices", devices);
    auto loading = page->load();
    await(loading);
    settle();
    // Listed; its card is made when it scrolls into view.
    ASSERT_TRUE(page->list()->keys().contains(QStringLiteral("device-") + c.added));
    ASSERT_TRUE(control);
    EXPECT_TRUE(control->hasFocus());
  }
}

TEST_F(EncryptionDevicesTest, AnErrorStaysUntilALoadSucceedsAndOnlyTheFormerIdentityOffersReplacement) {
  openPage();
  crypto->actFailure = ApiException("设备已撤销", 409);
  click(cardOf("peer")->findChild<QPushButton*>("encryption-device-revoke"));
  click(dialogButton("撤销设备"));
  ASSERT_TRUE(waitUntil([&] { return !page->busy() && page->error() == QStringLiteral("设备已撤销"); }));
  EXPECT_EQ(page->findChild<QPushButton*>("encryption-devices-replace"), nullptr);
  ASSERT_NE(cardOf("peer"), nullptr);  // the last result stays

  crypto->loadFailure = ApiException("检测到这台设备的原身份，请找回原设备", 0);
  click(page->findChild<QToolButton*>("encryption-devices-refresh"));
  ASSERT_TRUE(waitUntil([&] { return !page->busy() && page->error().contains("检测到这台设备的原身份"); }));
  auto* replace = page->findChild<QPushButton*>("encryption-devices-replace");
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(page->findChild<QLabel*>("encryption-devices-error")->text(), page->error());
  picture("encryption-devices-error-light-zh");

  crypto->loadFailure.reset();
  click(replace);
  click(dialogButton("确认"));
  ASSERT_TRUE(waitUntil([&] { return crypto->calls.contains("replace") && !page->busy() && page->error().isEmpty(); }));
  EXPECT_EQ(page->findChild<QLabel*>("encryption-devices-error"), nullptr);
  EXPECT_EQ(page->findChild<QPushButton*>("encryption-devices-replace"), nullptr);
}

// The request for a new chat identity is confirmed for this page's account; an answer given after
// another account signed in asks nothing of the new one.
TEST_F(EncryptionDevicesTest, AReplacementConfirmedAfterAnAccountSwitchIsNotSent) {
  crypto->loadFailure = ApiException("检测到这台设备的原身份，请找回原设备", 0);
  openPage();
  crypto->loadFailure.reset();
  auto* replace = page->findChild<QPushButton*>("encryption-devices-replace");
  ASSERT_NE(replace, nullptr);
  click(replace);
  QPushButton* yes = dialogButton("确认");
  ASSERT_NE(yes, nullptr);
  signIn("someone-else");
  SessionProbe::chatCrypto(*session) = crypto;  // whatever reaches the client of the account now signed in is recorded
  click(yes);
  QTest::qWait(50);
  EXPECT_FALSE(crypto->calls.contains("replace"));
  EXPECT_EQ(crypto->calls, QStringList{"devices"});
}

// In English no text of the page's own stays Chinese, whatever it shows: loading, the cards and their
// buttons, the dialogs they open, the error that offers a new identity and a server without encryption.
// (The status line read "正在准备加密设备" and the rest of the page was Chinese.)
TEST_F(EncryptionDevicesTest, InEnglishNoTextOfThePageStaysChinese) {
  setCurrentLanguage("en");
  // A device's label is the account's own data, shown as written: English ones here.
  QJsonArray devices;
  for (const QJsonValue& value : crypto->listing.value("devices").toArray()) {
    QJsonObject d = value.toObject();
    d.insert("label", d.value("id").toString() + " laptop");
    devices.append(d);
  }
  crypto->listing.insert("devices", devices);
  crypto->delayMs = 50;
  const auto chinese = [&] { return veko::test::chineseTextsShownIn(window.get(), false); };
  const auto status = [&] { return page->findChild<QLabel*>("encryption-devices-status")->text(); };

  page = new EncryptionDevicesScreen(session.get());
  ASSERT_TRUE(page->busy());
  EXPECT_EQ(status(), "Preparing encrypted devices");
  EXPECT_EQ(page->findChild<QProgressBar*>("encryption-devices-progress")->accessibleName(),
            "Preparing encrypted devices");
  show(page);
  ASSERT_TRUE(waitUntil([&] { return !page->busy(); }));
  settle();
  EXPECT_EQ(status(), "Encrypted devices ready");
  EXPECT_EQ(headingIn("own"), "own laptop · Current device");
  EXPECT_EQ(chinese(), QStringList());

  for (const auto& [card, button] :
       {std::pair{"pend", "encryption-device-approve"}, std::pair{"peer", "encryption-device-revoke"}}) {
    SCOPED_TRACE(button);
    click(cardOf(card)->findChild<QPushButton*>(button));
    QPushButton* cancel = dialogButton("Cancel");
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(chinese(), QStringList());
    click(cancel);
  }

  crypto->loadFailure = ApiException(ChatCrypto::kEarlierIdentityText, 0);
  click(page->findChild<QToolButton*>("encryption-devices-refresh"));
  ASSERT_TRUE(waitUntil([&] { return !page->busy() && !page->error().isEmpty(); }));
  settle();
  auto* replace = page->findChild<QPushButton*>("encryption-devices-replace");
  ASSERT_NE(replace, nullptr);
  EXPECT_EQ(chinese(), QStringList());
  click(replace);
  QPushButton* cancel = dialogButton("Cancel");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(chinese(), QStringList());
  click(cancel);

  crypto->loadFailure = ApiException("not found", 404);
  click(page->findChild<QToolButton*>("encryption-devices-refresh"));
  ASSERT_TRUE(waitUntil([&] { return !page->busy() && page->error() == "not found"; }));
  settle();
  EXPECT_EQ(status(), "This service does not offer end-to-end encryption yet");
  EXPECT_EQ(chinese(), QStringList());
}

// The server lists the account's devices, as many as it likes: the page makes the cards in view, and a
// reload of the same listing makes nothing again. Counted against twenty devices.
TEST_F(EncryptionDevicesTest, ThePageMakesTheCardsInViewAtAnyLength) {
  const char* const seen = "veko-test-seen";
  struct Cost {
    qsizetype widgets = 0;
    qsizetype madeByReload = 0;
  };
  const auto costFor = [&](int count) {
    QJsonArray devices;
    for (int i = 0; i < count; ++i)
      devices.append(
          device(QStringLiteral("d%1").arg(i), i % 2 ? QStringLiteral("pending") : QStringLiteral("approved")));
    crypto->listing.insert("devices", devices);
    openPage();
    Cost cost;
    cost.widgets = page->findChildren<QWidget*>().size();
    EXPECT_NE(cardOf("d1"), nullptr);
    for (QWidget* widget : page->findChildren<QWidget*>()) widget->setProperty(seen, true);
    auto loading = page->load();
    await(loading);
    settle();
    for (QWidget* widget : page->findChildren<QWidget*>())
      if (!widget->property(seen).toBool()) ++cost.madeByReload;
    window.reset();
    page = nullptr;
    return cost;
  };
  const Cost few = costFor(20);
  for (int count : {2000, 20000}) {
    SCOPED_TRACE(count);
    const Cost many = costFor(count);
    EXPECT_LT(many.widgets, few.widgets * 2);
    EXPECT_LE(many.madeByReload, few.madeByReload);
  }
}

// A device id is the server's word: shown bounded (a quarter megabyte held the page for seconds), and
// never read as style, where an id that closes the card's rule could restyle what the card holds (hide
// the approve button, say).
TEST_F(EncryptionDevicesTest, AnIdIsShownBoundedAndNeverReadAsStyle) {
  const QString huge = QString(256 * 1024, QLatin1Char('x'));
  const QString probe = QStringLiteral("p{}QPushButton{max-width:0px;max-height:0px;padding:0px;border:none}QFrame#p");
  crypto->listing.insert("devices", QJsonArray{device(huge, "pending"), device(probe, "pending")});
  openPage();
  for (const QString& id : {huge, probe}) {
    SCOPED_TRACE(id.left(40).toStdString());
    QWidget* card = cardOf(id);
    ASSERT_NE(card, nullptr);
    auto* idLabel = card->findChild<QLabel*>("encryption-device-id");
    ASSERT_NE(idLabel, nullptr);
    EXPECT_LE(idLabel->text().size(), 4 * kNameLetters);
    auto* approve = card->findChild<QPushButton*>("encryption-device-approve");
    ASSERT_NE(approve, nullptr);
    EXPECT_TRUE(approve->isVisible());
    EXPECT_GT(approve->width(), 10);
    EXPECT_GT(approve->height(), 10);
  }
  for (QWidget* widget : page->findChildren<QWidget*>()) {
    EXPECT_FALSE(widget->styleSheet().contains(QLatin1String("xxxxxxxx")))
        << widget->objectName().left(60).toStdString();
    EXPECT_FALSE(widget->styleSheet().contains(QLatin1String("max-width:0px")))
        << widget->objectName().left(60).toStdString();
  }
  // The approval question shows the id bounded as well.
  click(cardOf(huge)->findChild<QPushButton*>("encryption-device-approve"));
  QPushButton* cancel = dialogButton("取消");
  ASSERT_NE(cancel, nullptr);
  for (auto* label : window->findChildren<QLabel*>()) EXPECT_LT(label->text().size(), 2000);
  click(cancel);
}

// This computer's own card when the device that approved it was revoked and none is left to approve it
// anew: the card says the way back is a recovery and offers it; the keyboard reaches the offer and it opens
// the recovery page. Seen in both themes and languages.
TEST_F(EncryptionDevicesTest, TheOwnCardOffersTheRecoveryWhenItsApproverWasRevoked) {
  QJsonObject own = device("own", "approved", "device/gone");
  own.insert("needsReapproval", true);
  crypto->listing.insert("devices", QJsonArray{own, device("gone", "revoked")});
  for (const bool dark : {false, true})
    for (const char* language : {"zh", "en"}) {
      SCOPED_TRACE(testing::Message() << (dark ? "dark " : "light ") << language);
      setCurrentLanguage(QString::fromLatin1(language));
      openPage(dark);
      auto* recover = cardOf("own")->findChild<QPushButton*>("encryption-device-recover");
      ASSERT_NE(recover, nullptr);
      EXPECT_TRUE(recover->isVisible());
      EXPECT_EQ(recover->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
      EXPECT_EQ(cardOf("own")->findChild<QPushButton*>("encryption-device-renew"), nullptr);
      picture(QStringLiteral("encryption-devices-recover-%1-%2").arg(dark ? "dark" : "light", language));
      recover->setFocus(Qt::TabFocusReason);
      QTest::keyClick(recover, Qt::Key_Space);
      ASSERT_TRUE(waitUntil([&] { return window->findChild<ChatRecoveryScreen*>() != nullptr; }));
      settle();
      EXPECT_TRUE(window->findChild<ChatRecoveryScreen*>()->isVisible());
    }
  setCurrentLanguage(QStringLiteral("zh"));
}

TEST_F(EncryptionDevicesTest, Pictures) {
  for (const bool dark : {false, true}) {
    for (const char* language : {"zh", "en"}) {
      if (!dark && QLatin1String(language) == QLatin1String("zh")) continue;  // taken with the cards above
      setCurrentLanguage(QString::fromLatin1(language));
      openPage(dark);
      picture(QStringLiteral("encryption-devices-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
}

}  // namespace
