// The provider list, the add-provider page and the AI avatar through real widgets.

#include "app/core/ai/official_api_host.h"
#include "app/platform/preferences.h"
#include "app/ui/ai/ai_add_provider.h"
#include "app/ui/ai/ai_settings.h"
#include "app/ui/ai_avatar.h"
#include "app/ui/helpers.h"
#include "tests/ai/ai_screen_fixture.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/session_probe.h"

#include <gtest/gtest.h>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QPointer>
#include <QTemporaryFile>
#include <QToolButton>
#include <functional>

namespace veko::test {
namespace {

// Tests the provider list, the page that adds a provider and the avatar widget by clicking and
// typing in a shown window, then comparing the screen with the session's provider store. Calling
// show() sets the window up afresh, so widgets found earlier have to be looked up again. Routes on
// the server are set before the action that needs them, and a held one keeps its request open
// until answerHeld(). File choices come from dialogs, and secure->failing makes the store's writes
// fail. Much happens through the event loop, hence the waiting between an action and its check.
class ProviderScreenTest : public AiScreenTest {
 protected:
  AiProviderScreen* showList(bool dark = false, const QString& language = "zh") {
    return show(new AiProviderScreen(session.get(), filePhotoPicker(dialogs)), dark, language);
  }
  // The entry added last becomes the one in use, so after this call p3 has the mark and the list
  // reads p1, p2, p3. Several tests rely on both.
  void addThree() {
    await(session->aiProviders()->add(provider("p1", "DeepSeek")));
    await(session->aiProviders()->add(provider("p2", "OpenAI", "openai")));
    await(session->aiProviders()->add(provider("p3", "My service", "custom")));
  }
  // Gives the provider ids in the order of the cards. Cards that are hidden are left out, so one
  // on its way out does not count as present.
  QStringList cardIds() const {
    settle();
    QStringList ids;
    for (QWidget* card : host->findChildren<QWidget*>("ai-provider-card")) {
      if (card->isVisibleTo(host.get())) ids << card->property("providerId").toString();
    }
    return ids;
  }
  // Returns null when no visible card has this id. Since find() takes a null parent to mean the
  // whole window, pass on the result only for an id that is on the page.
  QWidget* card(const QString& id) const {
    settle();
    for (QWidget* c : host->findChildren<QWidget*>("ai-provider-card")) {
      if (c->isVisibleTo(host.get()) && c->property("providerId") == id) return c;
    }
    return nullptr;
  }
  // Answers the dialog or sheet on top by the button with this text.
  void answer(const QString& text) {
    // The button may appear some events after the click that opens the dialog, so it is waited
    // for. ASSERT_TRUE needs a function returning void, and on failure it leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(waitUntil([&] { return buttonWithText(text) != nullptr; }));
    buttonWithText(text)->click();
    settle();
  }
  // The file belongs to host and is deleted from disk with it, so call this after the page is
  // shown and use the path while that window lives.
  QString imageFile(const QByteArray& bytes) {
    auto* file = new QTemporaryFile(host.get());
    file->open();
    file->write(bytes);
    // The bytes must leave the write buffer, because the page reads the file through its path and
    // not through this object.
    file->flush();
    return file->fileName();
  }
};

TEST_F(ProviderScreenTest, EmptyListAndNotices) {
  for (bool dark : {false, true}) {
    for (const QString language : {"zh", "en"}) {
      showList(dark, language);
      EXPECT_NE(find<QWidget>("ai-providers-empty"), nullptr);
      EXPECT_NE(find("ai-add-provider"), nullptr);
      grab(QString("providers-empty-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
  // The last round of the loops was dark and English, so this page is still up and its texts are
  // the English ones.
  const QStringList texts = readableTexts();
  EXPECT_TRUE(texts.join('\n').contains("secure storage")) << "the information notice has an English row";

  // The flag is set before the page is built, so this page starts with both notices. The page is
  // Chinese again, as the text looked for below requires.
  SessionProbe::demo(*session) = true;  // the demo's warning stands above the information notice
  showList();
  const QList<Notice*> notices = host->findChildren<Notice*>();
  ASSERT_EQ(notices.size(), 2);
  // Positions are mapped to the window first, because the notices may sit in different parents and
  // their own coordinates could not be compared.
  EXPECT_LT(notices[0]->mapTo(host.get(), QPoint()).y(), notices[1]->mapTo(host.get(), QPoint()).y());
  EXPECT_TRUE(notices[0]->findChild<QLabel*>()->text().contains(QString::fromUtf8("离线演示")));
}

TEST_F(ProviderScreenTest, ThreeProvidersSwitchAndNeverShowAKey) {
  addThree();
  showList();
  EXPECT_EQ(cardIds(), QStringList({"p1", "p2", "p3"}));
  // The one in use has the badge and no switch button; the others the other way round.
  EXPECT_NE(find<QLabel>("ai-in-use", card("p3")), nullptr);
  EXPECT_EQ(find("ai-use", card("p3")), nullptr);
  EXPECT_EQ(find<QLabel>("ai-in-use", card("p1")), nullptr);
  // The texts include tooltips and what a screen reader gets. The whole key is looked for, such as
  // sk-p1-secret-value-0123, since a card may show the first characters of a masked one.
  for (const AiProvider& p : session->aiProviders()->providers()) {
    for (const QString& text : readableTexts()) EXPECT_FALSE(text.contains(p.apiKey)) << text.toStdString();
  }
  expectNamedIconButtons();
  // Each card's buttons are heard with the provider they act on: two cards' "Delete" never read alike.
  const std::pair<const char*, const char*> named[] = {{"p1", "DeepSeek"}, {"p2", "OpenAI"}, {"p3", "My service"}};
  for (const auto& [id, name] : named) {
    for (const char* key : {"ai-edit-avatar", "ai-edit", "ai-delete"}) {
      const QString heard = QAccessible::queryAccessibleInterface(find(key, card(id)))->text(QAccessible::Name);
      EXPECT_TRUE(heard.contains(QString::fromUtf8(name))) << key << " of " << id << ": " << heard.toStdString();
    }
  }
  for (bool dark : {false, true}) {
    for (const QString language : {"zh", "en"}) {
      showList(dark, language);
      grab(QString("providers-three-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
  find("ai-use", card("p1"))->click();
  // The switch is finished when the store names p1, not when the click returns; the badge is
  // looked at after that.
  ASSERT_TRUE(waitUntil([&] { return session->aiProviders()->activeId() == "p1"; }));
  settle();
  EXPECT_NE(find<QLabel>("ai-in-use", card("p1")), nullptr);

  secure->failing = true;  // a failed switch is a toast of the store's message
  find("ai-use", card("p2"))->click();
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_EQ(toastText(), AiProviderStore::kWriteFailedText);
  // With the write refused, the store keeps its old choice: p1, set just above, stays in use and
  // p2 does not become active halfway.
  EXPECT_EQ(session->aiProviders()->activeId(), "p1");
}

// The page is brought up to date in place: a switch between two other entries, the demo's notice
// coming and an entry added leave the control that has the keyboard where it is, the same widget.
TEST_F(ProviderScreenTest, AChangeElsewhereKeepsTheKeyboardOnTheSameControl) {
  addThree();
  showList();
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  // The pointer turns null when its widget is destroyed. If the page rebuilt its cards instead of
  // updating them, the check in the loop would fail there rather than touch a dead button.
  const QPointer<QAbstractButton> edit = find("ai-edit", card("p2"));
  ASSERT_TRUE(edit);
  edit->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), edit.data());
  // The changes run one after another on the same page and add up: p1 comes into use, then the
  // demo notice appears, then a fourth entry joins the list.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"switch", [&] { await(session->aiProviders()->setActive("p1")); }},
      {"demo",
       [&] {
         SessionProbe::demo(*session) = true;
         // Setting the flag through the probe sends no signal, so the page has to be told by hand
         // that the session changed.
         emit session->changed();
       }},
      {"added", [&] { await(session->aiProviders()->add(provider("p4", "Fourth"))); }},
  };
  for (const auto& [what, change] : changes) {
    change();
    settle();
    ASSERT_TRUE(edit) << what;
    EXPECT_EQ(QApplication::focusWidget(), edit.data()) << what;
  }
  EXPECT_EQ(cardIds(), QStringList({"p1", "p2", "p3", "p4"}));
  // The mark is looked for on the card of whichever entry the store says is active, so the page
  // and the store are compared with each other and not with a fixed id.
  EXPECT_NE(find<QLabel>("ai-in-use", card(session->aiProviders()->activeId().value_or(QString()))), nullptr);
  EXPECT_EQ(host->findChildren<Notice*>().size(), 2);
}

TEST_F(ProviderScreenTest, DeletingAsksFirstAndMovesTheMarkToTheFirstRemaining) {
  addThree();
  showList();
  find("ai-delete", card("p3"))->click();
  answer(QString::fromUtf8("取消"));
  // Cancelling leaves the three cards in place. The second click on the same button is the one
  // that deletes.
  EXPECT_EQ(cardIds().size(), 3);
  find("ai-delete", card("p3"))->click();
  answer(QString::fromUtf8("确认"));
  ASSERT_TRUE(waitUntil([&] { return cardIds() == QStringList({"p1", "p2"}); }));
  // The deleted p3 was the one in use, so the mark has to move, and p1 is the first entry left.
  EXPECT_NE(find<QLabel>("ai-in-use", card("p1")), nullptr);
  for (const QString id : {"p1", "p2"}) {
    find("ai-delete", card(id))->click();
    answer(QString::fromUtf8("确认"));
    settle();
  }
  ASSERT_TRUE(waitUntil([&] { return find<QWidget>("ai-providers-empty") != nullptr; }));
  // The keys made by provider() start with "sk-", so finding none of that prefix in the stored
  // value shows that the deleted entries' keys went with them.
  EXPECT_FALSE(secure->values.value(AiProviderStore::kStorageKey).contains("sk-"));
}

TEST_F(ProviderScreenTest, EditStoresTrimmedTextsUnchecked) {
  addThree();
  for (bool dark : {false, true}) {
    showList(dark, dark ? "en" : "zh");
    find("ai-edit", card("p2"))->click();
    ASSERT_TRUE(waitUntil([&] { return find<QLineEdit>("ai-edit-key") != nullptr; }));
    auto* key = find<QLineEdit>("ai-edit-key");
    EXPECT_EQ(key->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(key->inputMethodHints() & Qt::ImhSensitiveData);
    EXPECT_EQ(find<QLineEdit>("ai-edit-model")->text(), "openai-chat");
    // The key field is filled but hidden, and its content must not leak through a tooltip, a label
    // or the value offered to a screen reader.
    for (const QString& text : readableTexts()) EXPECT_FALSE(text.contains("sk-p2-secret")) << text.toStdString();
    grab(QString("providers-edit-dialog-%1").arg(dark ? "dark-en" : "light-zh"));
    // The light round closes its dialog; the dark English one leaves it open on purpose, and the
    // lines after the loop fill in and save that dialog.
    if (!dark) answer(QString::fromUtf8("取消"));
  }
  // Blank input is accepted here: spaces are trimmed away, so the three fields are stored as empty
  // strings and no check of the address or key stops the save.
  find<QLineEdit>("ai-edit-model")->setText("  ");
  find<QLineEdit>("ai-edit-base")->setText("");
  find<QLineEdit>("ai-edit-key")->setText("   ");
  answer("Save");
  ASSERT_TRUE(waitUntil([&] { return toastText() == "Saved"; }));
  // Index 1 is p2, because an edit keeps the entry in its place in the list.
  const AiProvider edited = session->aiProviders()->providers()[1];
  EXPECT_EQ(edited.model, "");
  EXPECT_EQ(edited.baseUrl, "");
  EXPECT_EQ(edited.apiKey, "");
  // The label was not touched in the dialog and must come through the save unchanged.
  EXPECT_EQ(edited.label, "OpenAI");
  // The mask has six dots even for an empty key, so its length says nothing about the key.
  EXPECT_EQ(find<QLabel>("ai-masked-key", card("p2"))->text(), QString::fromUtf8("Key ••••••"));
}

TEST_F(ProviderScreenTest, AvatarChangeUploadsPerAccountAndCanBeReset) {
  server.route("POST", "/uploads", TestResponse::json({{"imageId", "img-42"}}));
  addThree();
  const QString scope = session->aiAvatarScope();
  showList(/*dark=*/true, "en");
  find<QToolButton>("ai-edit-avatar", card("p1"))->click();
  ASSERT_TRUE(waitUntil([&] { return find("ai-avatar-upload") != nullptr; }));
  grab("providers-avatar-sheet-dark-en");
  // The sheet of the dark page was opened for its picture alone. A new page starts without a
  // change in progress, which is what the following checks need.
  showList();
  // No picture for this account yet: only the album choice.
  find<QToolButton>("ai-edit-avatar", card("p1"))->click();
  ASSERT_TRUE(waitUntil([&] { return find("ai-avatar-upload") != nullptr; }));
  EXPECT_EQ(find("ai-avatar-reset"), nullptr);
  // One avatar change at a time: while the sheet is open, the avatar buttons of the visible cards
  // are disabled, the pressed one included.
  for (QToolButton* other : host->findChildren<QToolButton*>("ai-edit-avatar")) {
    if (other->isVisibleTo(host.get())) {
      EXPECT_FALSE(other->isEnabled());
    }
  }
  grab("providers-avatar-sheet-light");
  // Cancelling the picker ends the change without a message.
  find("ai-avatar-upload")->click();
  ASSERT_TRUE(waitUntil([&] { return !find<AiProviderScreen>("ai-provider-screen")->avatarChanging(); }));
  // Nothing was queued in dialogs->opens, so the picker was opened once and returned no file,
  // which is how a cancel looks to the page.
  EXPECT_EQ(dialogs->opened, 1);
  EXPECT_EQ(toastText(), "");
  EXPECT_TRUE(find<QToolButton>("ai-edit-avatar", card("p1"))->isEnabled());

  // A real picture is encoded in memory, so the upload can be compared byte for byte, as base64,
  // with the file that was picked.
  QImage picture(8, 8, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  picture.save(&buffer, "PNG");
  dialogs->opens = {platform::PickedFile{imageFile(png), "a.png", "image/png"}};
  find<QToolButton>("ai-edit-avatar", card("p1"))->click();
  answer(QString::fromUtf8("从相册选择"));
  ASSERT_TRUE(waitUntil([&] { return toastText() == QString::fromUtf8("AI 头像已更新"); }));
  // The picture is stored under the scope of the signed-in account, so the same provider can have
  // another picture for another account.
  EXPECT_EQ(session->aiProviders()->providers().first().avatars.value(scope), "img-42");
  EXPECT_EQ(server.last("POST", "/uploads")->json().value("base64").toString(), QString::fromLatin1(png.toBase64()));

  // A picture set under another account does not offer the reset here.
  await(session->aiProviders()->setAvatar("p2", "https://elsewhere:someone", QString("img-9")));
  settle();
  find<QToolButton>("ai-edit-avatar", card("p2"))->click();
  ASSERT_TRUE(waitUntil([&] { return find("ai-avatar-upload") != nullptr; }));
  EXPECT_EQ(find("ai-avatar-reset"), nullptr);
  // Popping the sheet without a choice also has to end the change; otherwise the avatar buttons
  // would stay disabled for the steps below.
  nav->maybePop();
  ASSERT_TRUE(waitUntil([&] { return !find<AiProviderScreen>("ai-provider-screen")->avatarChanging(); }));

  // Messages wait in line, so the earlier one is dismissed first. Otherwise the text read below
  // could still be the one about the upload.
  ui::SnackBarHost::of(nav)->dismissCurrent();
  find<QToolButton>("ai-edit-avatar", card("p1"))->click();
  answer(QString::fromUtf8("恢复厂商默认头像"));
  ASSERT_TRUE(waitUntil([&] { return toastText() == QString::fromUtf8("已恢复厂商默认头像"); }));
  EXPECT_FALSE(session->aiProviders()->providers().first().avatars.contains(scope));
}

// An avatar upload still running while the edit dialog is open: the picture it sets survives the save,
// and an upload whose account went away meanwhile ends without a message.
TEST_F(ProviderScreenTest, AvatarChangesOverlappingOtherActions) {
  addThree();
  const QString scope = session->aiAvatarScope();
  QByteArray png;
  QBuffer buffer(&png);
  QImage(8, 8, QImage::Format_RGB32).save(&buffer, "PNG");
  // Picks a file for p1 and returns once its upload has reached the server. The route is held, so
  // the upload stays unfinished until the test answers it.
  const auto pickHeld = [&] {
    server.route("POST", "/uploads", TestResponse::held());
    dialogs->opens = {platform::PickedFile{imageFile(png), "a.png", "image/png"}};
    find<QToolButton>("ai-edit-avatar", card("p1"))->click();
    answer(QString::fromUtf8("从相册选择"));
    ASSERT_TRUE(server.waitForRequest("POST", "/uploads", server.count("POST", "/uploads") + 1));
  };
  auto* page = showList();
  pickHeld();
  // The dialog opens while p1 has no picture, so what it knows of the entry is out of date as soon
  // as the upload is answered.
  find("ai-edit", card("p1"))->click();
  ASSERT_TRUE(waitUntil([&] { return find<QLineEdit>("ai-edit-model") != nullptr; }));
  find<QLineEdit>("ai-edit-model")->setText("deepseek-reasoner");
  ASSERT_TRUE(server.answerHeld("/uploads", TestResponse::json({{"imageId", "img-7"}})));
  ASSERT_TRUE(waitUntil([&] { return toastText() == QString::fromUtf8("AI 头像已更新"); }));
  ui::SnackBarHost::of(nav)->dismissCurrent();
  answer(QString::fromUtf8("保存"));
  ASSERT_TRUE(waitUntil([&] { return toastText() == QString::fromUtf8("已保存"); }));
  // Both changes must be in the stored entry: the model from the dialog and the picture that
  // arrived while it was open. A save that wrote back the whole entry as it was when the dialog
  // opened would lose img-7.
  EXPECT_EQ(session->aiProviders()->providers().first().model, "deepseek-reasoner");
  EXPECT_EQ(session->aiProviders()->providers().first().avatars.value(scope), "img-7");
  ASSERT_TRUE(waitUntil([&] { return !page->avatarChanging(); }));

  ui::SnackBarHost::of(nav)->dismissCurrent();
  pickHeld();
  // The account changes between the request and its reply. The reply then belongs to an account
  // that is no longer signed in and must not be stored for the new one.
  signIn("someone-else");
  ASSERT_TRUE(server.answerHeld("/uploads", TestResponse::json({{"imageId", "img-8"}})));
  // Waiting for both flags shows that the dropped upload still releases the page, so another
  // avatar change can begin.
  ASSERT_TRUE(waitUntil([&] { return !page->avatarChanging() && !page->avatarBusy(); }));
  settle();
  EXPECT_EQ(toastText(), "");
  for (const AiProvider& p : session->aiProviders()->providers()) EXPECT_FALSE(p.avatars.values().contains("img-8"));
}

// Labels, models, addresses and warnings come from the server or the user: shown as written.
TEST_F(ProviderScreenTest, OutsideTextsAreNeverMarkup) {
  // Each text carries its own tag, so every count below can come from one label alone.
  AiProvider marked = provider("p1", "<b>Label</b>");
  marked.model = "<i>model</i>";
  marked.baseUrl = "https://x.example/<u>v1</u>";
  marked.apiKey = "<b>sk-0123456789</b>";
  await(session->aiProviders()->add(marked));
  showList();
  EXPECT_EQ(expectShownLiterally("<b>Label</b>"), 1);
  EXPECT_EQ(expectShownLiterally("<i>model</i>"), 1);
  EXPECT_EQ(expectShownLiterally("<u>v1</u>"), 1);
  EXPECT_EQ(expectShownLiterally("<b>s"), 1);  // the masked key's first characters
}

// Adds what the tests of the add page share: opening it, a reply of the check route with a chosen
// number of models, and the model chips now on screen.
class AddProviderTest : public AiScreenTest {
 protected:
  AiAddProviderScreen* showAdd(bool dark = false, const QString& language = "zh") {
    return show(new AiAddProviderScreen(session.get()), dark, language);
  }
  // Builds the reply to a key check. With more than three models an extra "deepseek-chat" goes in
  // at index 3: checkReply(4) lists model-0, model-1, model-2, deepseek-chat, model-3, five names
  // in all. With three or fewer it is absent.
  static QJsonObject checkReply(int models) {
    QJsonArray names;
    for (int i = 0; i < models; ++i) names.append(QString("model-%1").arg(i));
    if (models > 3) names.insert(3, "deepseek-chat");
    return {{"provider", QJsonObject{{"id", "deepseek"}, {"label", "DeepSeek"}, {"short", "DS"}}},
            {"models", names},
            {"warning", QString::fromUtf8("余额较低")},
            {"baseUrl", "https://api.deepseek.com/v1"}};
  }
  // Needs the chip area to exist, because the first match is used without a look at whether there
  // is one. Call it after a check that returned models.
  QList<QPushButton*> chips() const {
    QList<QPushButton*> out;
    for (QPushButton* chip : host->findChildren<QWidget*>("ai-model-chips").value(0)->findChildren<QPushButton*>()) {
      if (chip->isVisibleTo(host.get())) out << chip;
    }
    return out;
  }
};

// Both AI pages stand as every settings page does: the shared bar with its arrow back and the title, and a
// column at most as wide as a settings page's, centred, whose buttons are no wider than it. They had a
// "‹" of their own and buttons across the whole window.
TEST_F(AddProviderTest, TheProviderPagesHaveTheSettingsPagesBarAndColumn) {
  // The pages are given as functions and opened inside the loop, because opening the second one
  // replaces the window that the first stood in.
  const std::pair<std::function<QWidget*()>, const char*> pages[] = {
      {[&] { return show(new AiProviderScreen(session.get(), filePhotoPicker(dialogs))); }, "ai-add-provider"},
      {[&] { return showAdd(); }, "ai-check"}};
  for (const auto& [open, buttonName] : pages) {
    SCOPED_TRACE(buttonName);
    QWidget* page = open();
    EXPECT_NE(find("look-back", page), nullptr);
    EXPECT_NE(find<QLabel>("look-app-bar-title", page), nullptr);
    for (QToolButton* button : page->findChildren<QToolButton*>())
      EXPECT_NE(button->text(), QString::fromUtf8("‹")) << button->objectName().toStdString();
    QAbstractButton* button = find(buttonName, page);
    ASSERT_NE(button, nullptr);
    const QRect box(button->mapTo(host.get(), QPoint()), button->size());
    EXPECT_LE(box.width(), 760);
    // The two pixels allow for whole-number rounding. A button 760 wide at x = 260 ends at 1019 in
    // Qt's counting, so its centre is 639, while half of the 1280 wide window is 640.
    EXPECT_LE(std::abs(box.center().x() - host->width() / 2), 2) << box.center().x();
  }
}

TEST_F(AddProviderTest, TheFirstPresetIsTheHostTheAgentRecognisesAsOfficial) {
  // A deployment that names another official host gets it here too, so that a provider added from the
  // first preset is the one the agent talks to in the messages wire format.
  const auto preferences = Preferences::shared();
  preferences->setString(QString(kOfficialApiHostKey), " Models.Example ");
  auto* screen = showAdd();
  // DeepSeek is selected from the start, so the test goes to another vendor and back to have the
  // address filled in again by a selection.
  screen->selectVendor("OpenAI");
  screen->selectVendor("DeepSeek");
  // These preferences are shared beyond this test, so the key is removed before the checks. The
  // field keeps the text it was given, while the preset list read afterwards has the default
  // address again.
  preferences->remove(QString(kOfficialApiHostKey));
  EXPECT_EQ(screen->baseUrlField()->text(), "https://models.example");
  EXPECT_EQ(AiAddProviderScreen::presets().first().baseUrl, "https://api.deepseek.com");
}

TEST_F(AddProviderTest, VendorPresetsFillTheAddress) {
  auto* screen = showAdd();
  EXPECT_EQ(screen->vendor(), "DeepSeek");
  EXPECT_TRUE(screen->baseUrlField()->isReadOnly());
  EXPECT_EQ(screen->baseUrlField()->text(), AiAddProviderScreen::presets().first().baseUrl);
  screen->keyField()->setText("typed");
  screen->selectVendor(AiAddProviderScreen::kCustomName);
  EXPECT_EQ(screen->baseUrlField()->text(), "");
  EXPECT_FALSE(screen->baseUrlField()->isReadOnly());
  // Changing the vendor swaps the address but leaves a key that was already typed.
  EXPECT_EQ(screen->keyField()->text(), "typed");
  screen->selectVendor("OpenAI");
  EXPECT_TRUE(screen->baseUrlField()->isReadOnly());
  EXPECT_EQ(screen->baseUrlField()->text(), "https://api.openai.com/v1");
}

TEST_F(AddProviderTest, CheckOffersModelsUntilTheKeyIsEdited) {
  server.route("POST", "/ai/providers/check", TestResponse::json(checkReply(20)));
  auto* screen = showAdd();
  // With an empty key the check ends in a message, and the count below shows that no request went
  // out.
  await(screen->check());
  EXPECT_EQ(toastText(), QString::fromUtf8("请填写密钥和服务地址"));
  EXPECT_EQ(server.count("POST", "/ai/providers/check"), 0);

  // Typed with spaces on both sides; the request must carry the key without them.
  QTest::keyClicks(screen->keyField(), "  sk-typed-key-0123456789  ");
  await(screen->check());
  const auto sent = server.last("POST", "/ai/providers/check")->json();
  EXPECT_EQ(sent.value("apiKey").toString(), "sk-typed-key-0123456789");
  EXPECT_EQ(sent.value("baseUrl").toString(), "https://api.deepseek.com");
  ASSERT_TRUE(screen->checkResult());
  // The field now has the address from the reply, with /v1 at the end, and no longer the preset
  // one that was sent.
  EXPECT_EQ(screen->baseUrlField()->text(), "https://api.deepseek.com/v1");
  // The name is fourth in the list and still chosen over model-0, because the page prefers it when
  // nothing was typed.
  EXPECT_EQ(screen->modelField()->text(), "deepseek-chat");
  // The reply lists 21 names, so the chips stop at their limit and not at the end of the list.
  EXPECT_EQ(chips().size(), AiAddProviderScreen::kChipLimit);
  EXPECT_TRUE(find("ai-save") != nullptr);
  for (const QString& text : readableTexts()) EXPECT_FALSE(text.contains("sk-typed")) << text.toStdString();
  expectNamedIconButtons();
  for (bool dark : {false, true}) {
    for (const QString language : {"zh", "en"}) {
      auto* page = showAdd(dark, language);
      page->keyField()->setText("sk-typed-key-0123456789");
      await(page->check());
      grab(QString("add-provider-checked-%1-%2").arg(dark ? "dark" : "light", language));
    }
  }
  // The loops opened new pages, so the pointer from before them must not be used; the page now on
  // screen is looked up by name.
  screen = find<AiAddProviderScreen>("ai-add-provider-screen");
  chips().last()->click();
  // The extra name at index 3 shifts the later ones by one: model-10 is at index 11, so the last
  // chip is the twelfth.
  EXPECT_EQ(screen->modelField()->text(), "model-10");
  screen->modelField()->setText("model-19");  // any listed model can be typed
  EXPECT_TRUE(screen->checkResult());
  screen->keyField()->setText("programmatic");  // not a user edit: the result stays
  EXPECT_TRUE(screen->checkResult());
  // A real key press counts as an edit by the user, which setText does not. The result belonged to
  // the old key, so it goes, and the save button and the model list go with it.
  QTest::keyClick(screen->keyField(), Qt::Key_Backspace);
  EXPECT_FALSE(screen->checkResult());
  EXPECT_EQ(find("ai-save"), nullptr);
  EXPECT_TRUE(screen->models().isEmpty());
}

// The checked key's models are one choice of several: radio choices to a screen reader, the chosen one
// checked, each chosen by Space, Enter or a screen reader's press.
TEST_F(AddProviderTest, TheModelChipsAreOneChoiceOfSeveral) {
  server.route("POST", "/ai/providers/check", TestResponse::json(checkReply(4)));
  auto* screen = showAdd();
  screen->keyField()->setText("sk-typed-key-0123456789");
  await(screen->check());
  // The chips are fetched anew whenever the helper asks, so it does not hold on to buttons that a
  // choice may have replaced.
  const QStringList faults = oneOfSeveralFaults([&] {
    const QList<QPushButton*> shown = chips();
    return QList<QAbstractButton*>(shown.begin(), shown.end());
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

// The server passes the model service's refusal of the typed key on as a 401: the page says so and the
// user stays signed in; only a refused sign-in token ends the session.
TEST_F(AddProviderTest, ARefusedKeyIsShownOnThePageAndKeepsTheSignIn) {
  server.route("POST", "/ai/providers/check", TestResponse::json({{"error", "API 密钥无效"}}, 401));
  // The sign-in token itself is still good: if the session asks who it is after the 401, it gets
  // its user back and has no reason to end.
  server.route("GET", "/me", TestResponse::json({{"user", QJsonObject{{"id", "owner"}}}}));
  auto* screen = showAdd();
  QTest::keyClicks(screen->keyField(), "sk-refused-key-0123456789");
  await(screen->check());
  EXPECT_EQ(toastText(), QString::fromUtf8("API 密钥无效"));
  EXPECT_FALSE(session->expired());
  EXPECT_TRUE(session->user());
  EXPECT_FALSE(screen->checkResult());
  EXPECT_EQ(find<AiAddProviderScreen>("ai-add-provider-screen"), screen);
}

TEST_F(AddProviderTest, TheCheckedVendorIsNeverMarkup) {
  server.route("POST", "/ai/providers/check",
               TestResponse::json({{"provider", QJsonObject{{"id", "x"}, {"label", "<b>Vendor</b>"}, {"short", "X"}}},
                                   {"models", QJsonArray{"m"}},
                                   {"baseUrl", "https://x.example/v1"}}));
  auto* screen = showAdd();
  screen->keyField()->setText("sk-0123456789");
  await(screen->check());
  ASSERT_TRUE(screen->checkResult());
  EXPECT_EQ(expectShownLiterally("<b>Vendor</b>"), 1);
}

// The vendor's names the server returns when a key is checked go through the one gate for others' words:
// kept and shown bounded as every name is (a name of 400,000 letters held the window for seconds in the
// "saved" message), and read as written.
TEST_F(AddProviderTest, TheCheckedVendorsNamesAreKeptAndShownBounded) {
  // The short tagged beginning makes it possible to see that the name was cut at its end and not
  // replaced, and that its tags were left as written.
  const QString huge = QStringLiteral("<b>V</b>") + QString(400000, QLatin1Char('v'));
  server.route("POST", "/ai/providers/check",
               TestResponse::json({{"provider", QJsonObject{{"id", "x"}, {"label", huge}, {"short", huge}}},
                                   {"models", QJsonArray{"m"}},
                                   {"baseUrl", "https://x.example/v1"}}));
  auto* screen = showAdd();
  screen->keyField()->setText("sk-0123456789");
  await(screen->check());
  ASSERT_TRUE(screen->checkResult());
  await(screen->save());
  settle();
  ASSERT_EQ(session->aiProviders()->providers().size(), 1);
  const AiProvider saved = session->aiProviders()->providers().first();
  for (const QString& name : {saved.label, saved.shortName}) {
    EXPECT_TRUE(name.startsWith(QStringLiteral("<b>V</b>")));
    // One character more than the limit is allowed, which leaves room for a mark where the name
    // was cut.
    EXPECT_LE(name.size(), kNameLetters + 1);
  }
  ASSERT_TRUE(waitUntil([&] { return !toastText().isEmpty(); }));
  EXPECT_TRUE(toastText().contains(QStringLiteral("<b>V</b>")));
  // The sixteen cover the words around the name. The opening has four characters and the two
  // direction marks add two, so a name of kNameLetters + 1 gives kNameLetters + 7 with these
  // alone.
  EXPECT_LE(toastText().size(), kNameLetters + 16);
  // Set apart from the program's words around it.
  EXPECT_TRUE(toastText().startsWith(QStringLiteral("已启用 \u2068<b>V</b>"))) << toastText().left(20).toStdString();
  // U+2068 opens an isolated run of text and U+2069 closes it, so the name's writing direction
  // cannot reorder the words around it. The closing mark must survive the shortening.
  EXPECT_TRUE(toastText().endsWith(QChar(0x2069)));
}

TEST_F(AddProviderTest, ModelPreselectionFollowsTheReply) {
  // An empty typed text lets the page choose. Three models are too few for checkReply to add its
  // extra name, so the first is taken; six give seven chips, and the typed model-5 is among them.
  const struct {
    const char* name;
    QJsonObject reply;
    QString typed, expected;
    int chips;
  } cases[] = {
      {"first when no deepseek-chat",
       [] {
         auto r = checkReply(3);
         return r;
       }(),
       "", "model-0", 3},
      {"typed model in the list stays", checkReply(6), "model-5", "model-5", 7},
      {"no models keeps the field",
       [] {
         auto r = checkReply(0);
         // The field is removed altogether, so this case is a reply without a list and not one
         // with an empty list.
         r.remove("models");
         return r;
       }(),
       "mine", "mine", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("POST", "/ai/providers/check", TestResponse::json(c.reply));
    auto* screen = showAdd();
    screen->keyField()->setText("k");
    // The model is typed before the check, because what the reply does to a text already there is
    // what is being tested.
    screen->modelField()->setText(c.typed);
    await(screen->check());
    EXPECT_EQ(screen->modelField()->text(), c.expected);
    // chips() needs the chip area, which a reply without models may not produce, so that case does
    // not call it.
    EXPECT_EQ(c.chips ? chips().size() : 0, c.chips);
  }
}

// The check's list of models is as long as the server makes it: the page reads the names its chips show and
// looks for the typed and the preferred ones near the top, never the whole list (2,000,000 names put 16.9
// million characters through the line gate).
TEST_F(AddProviderTest, TheCheckReadsTheNamesItShowsAtAnyLength) {
  // The smallest length lies within what the page reads and the others are there to go beyond it,
  // so one set of checks covers both sides of the limit.
  for (const int n : {20, 2000, 200000}) {
    SCOPED_TRACE(std::to_string(n) + " models");
    server.route("POST", "/ai/providers/check", TestResponse::json(checkReply(n)));
    auto* screen = showAdd();
    screen->keyField()->setText("k");
    screen->modelField()->setText("model-9");
    await(screen->check());
    ASSERT_TRUE(screen->checkResult());
    EXPECT_LE(screen->namesLookedAt(), AiAddProviderScreen::kModelsRead);
    // checkReply adds one name, so n = 20 makes 21 names; the chips show the smaller of that count
    // and the limit.
    EXPECT_EQ(chips().size(), std::min(n + 1, AiAddProviderScreen::kChipLimit));
    EXPECT_EQ(screen->modelField()->text(), "model-9");  // listed, so it stays
    // A name the list may hold beyond what the page reads is kept as typed; within it, one not listed is not.
    screen = showAdd();
    screen->keyField()->setText("k");
    // With n = 20 this is model-19, found in the list. In a list too long to be read to its end
    // the same kind of name lies beyond the part looked at, and it has to stay as well.
    screen->modelField()->setText(QString("model-%1").arg(n - 1));
    await(screen->check());
    EXPECT_EQ(screen->modelField()->text(), QString("model-%1").arg(n - 1));
    screen = showAdd();
    screen->keyField()->setText("k");
    screen->modelField()->setText("never-listed");
    await(screen->check());
    // Compares two truths: the text stays exactly when the list is longer than the page reads.
    // With 20 models the name is known to be missing and gets replaced; with a longer list the
    // page cannot tell, so it keeps what was typed.
    EXPECT_EQ(screen->modelField()->text() == "never-listed", n > AiAddProviderScreen::kModelsRead);
  }
}

// A model name or an address the check names goes into a field that lays its whole line out: one longer
// than a line (words or emoji) is not taken, the ordinary ones are.
TEST_F(AddProviderTest, ANameOrAddressLongerThanALineIsNotTaken) {
  // The letter is one UTF-16 unit and the emoji is two, so a repeat of 100000 has 200000 units in
  // the second round. The rule must hold for both.
  for (const QString& unit : {QString("m"), QString::fromUtf8("\xF0\x9F\x98\x80")}) {
    SCOPED_TRACE(unit.toStdString());
    QJsonObject reply = checkReply(2);
    // The overlong name comes first, where it would normally be the one chosen. It has to be
    // passed over, which leaves model-1 as the choice and as the single chip.
    reply.insert("models", QJsonArray{unit.repeated(100000), "model-1"});
    reply.insert("baseUrl", "https://x.example/" + unit.repeated(100000));
    server.route("POST", "/ai/providers/check", TestResponse::json(reply));
    auto* screen = showAdd();
    // Read before the check, since this is the address that must still be there when the one in
    // the reply is refused.
    const QString tested = screen->baseUrlField()->text();
    screen->keyField()->setText("k");
    await(screen->check());
    ASSERT_TRUE(screen->checkResult());
    // Comparing inside EXPECT_TRUE and printing the size keeps a failure from writing the whole
    // 100000 character text to the log.
    EXPECT_TRUE(screen->modelField()->text() == "model-1") << screen->modelField()->text().size();
    EXPECT_TRUE(screen->baseUrlField()->text() == tested) << screen->baseUrlField()->text().size();
    EXPECT_EQ(chips().size(), 1);
  }
}

// In English the realtime voice switch of a custom service and its note read English (they were written
// without the translation).
TEST_F(AddProviderTest, InEnglishTheRealtimeSwitchReadsEnglish) {
  // The language is a global setting. The destructor puts it back however the test ends, also when
  // a failed ASSERT returns early.
  struct Restore {
    ~Restore() { setCurrentLanguage(QStringLiteral("zh")); }
  } restore;
  setCurrentLanguage(QStringLiteral("en"));
  server.route("POST", "/ai/providers/check", TestResponse::json(checkReply(4)));
  auto* screen = showAdd(false, "en");
  screen->selectVendor(AiAddProviderScreen::kCustomName);
  screen->baseUrlField()->setText("https://my.example/v1");
  screen->keyField()->setText("sk-custom-000000000");
  await(screen->check());
  auto* realtime = find<QCheckBox>("ai-realtime");
  ASSERT_NE(realtime, nullptr);
  EXPECT_EQ(realtime->text(), "This model supports realtime voice calls");
  QStringList notes;
  // The labels beside the switch are collected as a list, so the check also fails if a second
  // note, or an untranslated one, stands there.
  for (auto* label : realtime->parentWidget()->findChildren<QLabel*>()) notes << label->text();
  EXPECT_EQ(notes, QStringList{"The service must offer an OpenAI-compatible WebRTC call interface"});
}

TEST_F(AddProviderTest, SaveAddsTheCheckedProviderAndCloses) {
  server.route("POST", "/ai/providers/check", TestResponse::json(checkReply(4)));
  auto* screen = showAdd();
  // Nothing has been checked yet, so saving ends in a message that asks for a check first and adds
  // no provider.
  await(screen->save());
  EXPECT_EQ(toastText(), QString::fromUtf8("请先测试连接并选择模型"));
  screen->selectVendor(AiAddProviderScreen::kCustomName);
  screen->baseUrlField()->setText("https://my.example/v1");
  screen->keyField()->setText(" sk-custom-000000000 ");
  await(screen->check());
  // Ticked while the service is custom. The vendor changes below, and the saved entry must not
  // carry the tick along.
  find<QCheckBox>("ai-realtime")->setChecked(true);
  grab("add-provider-custom-realtime-light-zh");
  screen->selectVendor("Kimi");  // the switch is for custom services only
  screen->keyField()->setText(" sk-custom-000000000 ");
  await(screen->check());
  // Closing the page may destroy it, so the guarded pointer is what the last line of the test can
  // look at.
  QPointer<AiAddProviderScreen> alive(screen);
  await(screen->save());
  settle();
  ASSERT_EQ(session->aiProviders()->providers().size(), 1);
  const AiProvider saved = session->aiProviders()->providers().first();
  // Vendor, label and short name come from the reply to the check, not from the "Kimi" picked in
  // the list.
  EXPECT_EQ(saved.vendor, "deepseek");
  EXPECT_EQ(saved.label, "DeepSeek");
  EXPECT_EQ(saved.shortName, "DS");
  EXPECT_EQ(saved.apiKey, "sk-custom-000000000");
  EXPECT_EQ(saved.model, "deepseek-chat");
  EXPECT_FALSE(saved.realtimeWebRtc);
  // The id is the time in microseconds. The same moment in milliseconds would be about a thousand
  // times smaller and fail here.
  EXPECT_GT(saved.id.toLongLong(), 1700000000000000LL);  // microseconds
  EXPECT_EQ(session->aiProviders()->activeId(), saved.id);
  // Either outcome counts as closed: the page is destroyed already, or it still exists but is
  // hidden.
  EXPECT_FALSE(alive && alive->isVisible());
}

TEST_F(AddProviderTest, IncompleteVendorAndFailedWritesKeepThePageOpen) {
  QJsonObject reply = checkReply(4);
  // The label is a number and the short name is missing, so the check itself succeeds but the
  // reply does not describe a vendor that can be saved.
  reply.insert("provider", QJsonObject{{"id", "x"}, {"label", 5}});
  server.route("POST", "/ai/providers/check", TestResponse::json(reply));
  auto* screen = showAdd();
  screen->keyField()->setText("k");
  await(screen->check());
  await(screen->save());
  EXPECT_TRUE(session->aiProviders()->providers().isEmpty());
  EXPECT_FALSE(screen->busy());

  server.route("POST", "/ai/providers/check", TestResponse::json(checkReply(4)));
  await(screen->check());
  // Set after the check has passed, so that writing the entry is the one step that fails.
  secure->failing = true;
  await(screen->save());
  // The message of the first failed save is still showing and the second waits behind it.
  // Dismissing the first brings up the store's message, so this order checks both.
  EXPECT_EQ(toastText(), QString::fromUtf8("服务返回的厂商信息不完整"));
  ui::SnackBarHost::of(nav)->dismissCurrent();
  EXPECT_EQ(toastText(), AiProviderStore::kWriteFailedText);
  EXPECT_TRUE(screen->isVisible());
  EXPECT_TRUE(session->aiProviders()->providers().isEmpty());
}

TEST_F(AddProviderTest, EverythingIsDisabledWhileBusy) {
  server.route("POST", "/ai/providers/check", TestResponse::held());
  auto* screen = showAdd();
  screen->keyField()->setText("k");
  // Not awaited here: the reply is held, so waiting now would stop the test before it could look
  // at the busy page.
  auto running = screen->check();
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/providers/check"));
  EXPECT_TRUE(screen->busy());
  for (const char* name : {"ai-vendor", "ai-base-url", "ai-key", "ai-check"}) {
    EXPECT_FALSE(host->findChild<QWidget*>(name)->isEnabled()) << name;
  }
  EXPECT_EQ(host->findChild<QPushButton*>("ai-check")->text(), QString::fromUtf8("正在连接…"));
  server.answerHeld("/ai/providers/check", TestResponse::json(checkReply(4)));
  await(running);
  EXPECT_FALSE(screen->busy());
  EXPECT_TRUE(host->findChild<QWidget*>("ai-key")->isEnabled());
}

// The check greys the whole form, the button that acted with it: the keyboard comes back to that button once the
// reply is in, with no stop on the way (a screen reader speaks each).
TEST_F(AddProviderTest, TheCheckKeepsTheKeyboardOnItsButton) {
  server.route("POST", "/ai/providers/check", TestResponse::held());
  auto* screen = showAdd();
  screen->keyField()->setText("k");
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  auto* check = host->findChild<QPushButton*>("ai-check");
  check->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), check);
  // Recording starts once the button has the focus, so the stops in the path come from the check
  // and not from the setup.
  FocusPath path;
  QTest::keyClick(check, Qt::Key_Space);
  ASSERT_TRUE(server.waitForRequest("POST", "/ai/providers/check"));
  server.answerHeld("/ai/providers/check", TestResponse::json(checkReply(4)));
  ASSERT_TRUE(waitUntil([&] { return !screen->busy(); }));
  // The focus may still move after the page stops being busy, so events run a little longer before
  // the result is read.
  QTest::qWait(50);
  EXPECT_EQ(QApplication::focusWidget(), check);
  // Stops on the button itself are expected, as the focus returns to it. Only other widgets on the
  // way count as faults.
  QStringList others;
  for (qsizetype i = 0; i < path.stops.size(); ++i)
    if (path.stops[i] != check) others << path.names[i];
  EXPECT_TRUE(others.isEmpty()) << "passes through:\n  " << others.join("\n  ").toStdString();
}

// Adds nothing to the signed-in screen fixture; it gives the avatar tests a suite name of their
// own.
class AvatarTest : public AiScreenTest {};

TEST_F(AvatarTest, ChoosesPictureByProviderVendorAndAccount) {
  AiProvider mine = provider("p1", "DeepSeek");
  const QString scope = session->aiAvatarScope();
  mine.avatars.insert(scope, "img-ok");
  // The same provider also has a picture for another account. It must not be shown here, and it
  // makes the lookup by scope matter.
  mine.avatars.insert("https://other:u2", "img-other");
  await(session->aiProviders()->add(mine));
  AiProvider broken = provider("p2", "Broken", "openai");
  broken.avatars.insert(scope, "img-broken");
  await(session->aiProviders()->add(broken));
  QImage red(4, 4, QImage::Format_RGB32);
  red.fill(Qt::red);
  QByteArray png;
  QBuffer buffer(&png);
  red.save(&buffer, "PNG");
  server.route("GET", "/images/img-ok", TestResponse::raw(200, png, "image/png"));
  // Status and content type claim a picture, so the failure comes when the bytes are decoded and
  // the avatar has to fall back to the vendor's picture.
  server.route("GET", "/images/img-broken", TestResponse::raw(200, "not a picture", "image/png"));

  // A vendor without a provider id borrows the name of a stored entry of that vendor: "openai"
  // finds p2 and reads "Broken". No entry has "groq", so that name is used as it is, and an
  // unknown id without a vendor ends at "custom".
  const struct {
    const char* name;
    QString providerId, vendor, label, vendorShown;
    bool builtIn, custom;
  } cases[] = {
      {"unknown id, no vendor", "gone", "", "custom", "custom", false, false},
      {"vendor without provider", "", "openai", "Broken", "openai", true, false},
      {"vendor only, none stored", "", "groq", "groq", "groq", true, false},
      {"own picture", "p1", "", "DeepSeek", "deepseek", true, true},
      {"undecodable picture", "p2", "", "Broken", "openai", true, false},
  };
  auto* page = show(new QWidget());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* avatar = new AiAvatar(session.get(), c.providerId, c.vendor, 24, page);
    // The result is not checked here. Where a picture is due the wait lasts until it loads; in the
    // other cases it runs its full 200 ms, to give a wrong picture time to show up.
    waitUntil([&] { return avatar->showsCustom(); }, c.custom ? 20000 : 200);
    EXPECT_EQ(avatar->vendorShown(), c.vendorShown);
    EXPECT_EQ(avatar->showsBuiltIn(), c.builtIn);
    EXPECT_EQ(avatar->showsCustom(), c.custom);
    EXPECT_EQ(avatar->accessibleName(), isolatedName(c.label) + QString::fromUtf8("的头像"));
    // The 24 passed to the constructor is half the side, so the widget measures 48 by 48.
    EXPECT_EQ(avatar->size(), QSize(48, 48));
  }
  // Another account, or none, sees the vendor's picture.
  auto* own = new AiAvatar(session.get(), "p1", "", 24, page);
  ASSERT_TRUE(waitUntil([&] { return own->showsCustom(); }));
  signIn("someone-else");
  // The signal is sent by hand so that the avatar looks up its picture again under the new
  // account, for which p1 has none.
  session->changed();
  EXPECT_FALSE(own->showsCustom());
  // Without a backend there is no account to look a picture up for, and the vendor's built-in one
  // has to remain.
  SessionProbe::backend(*session).reset();
  session->changed();
  EXPECT_FALSE(own->showsCustom());
  EXPECT_TRUE(own->showsBuiltIn());
}

}  // namespace
}  // namespace veko::test
