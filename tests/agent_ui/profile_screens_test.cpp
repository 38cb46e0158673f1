// The agent settings page and its two editors over a real AgentProfile on a ChatStore, pictures coming
// from a scripted picker, back actions through the real navigator.

#include "app/ui/agent/agent_form_fields.h"
#include "app/ui/agent/agent_profile.h"
#include "app/ui/agent/agent_profile_editors.h"
#include "app/ui/kit/accessibility.h"
#include "tests/agent_ui/profile_fixture.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/shown_chinese.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QImageReader>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextCursor>
#include <QToolButton>
#include <cstring>

namespace veko::test {
namespace {

// Drives the Agent settings page and its two editors through a real navigator, with an
// AgentProfile writing to a ChatStore in a temporary folder. A test opens the page, enters an
// editor by clicking its entry, edits and saves, then compares what the page shows with the
// snapshot read straight from the store. Pictures come from a queue that the fixture's picker
// empties front first, and the sealer's counters and call limit show or force what the store does.
// Saves and page changes finish in later event turns, so checks follow a settle or a wait, except
// where the busy state itself is under test. The window has to go before the profile, because the
// page is given a plain pointer to it.
QByteArray png(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  // The buffer writes straight into `bytes`, so the encoded picture is complete there once save()
  // returns.
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// A picture of two colours, left and right, so that what is drawn of it can be seen.
QByteArray photo(int width, int height) {
  // One byte per pixel keeps the big pictures cheap: 8192 x 1954 needs about 16 MB here, where a
  // 32-bit format would need four times that.
  QImage image(width, height, QImage::Format_Indexed8);
  image.setColorTable({qRgb(0x2E, 0x7D, 0x6B), qRgb(0xF2, 0xA9, 0x3B)});
  image.fill(0);
  // Index 0 already fills the picture, so just the right part of each row is set to index 1. A
  // width of 4000 gives 2000 bytes of each colour; with an odd width the right side gets the extra
  // pixel. Rows are reached through scanLine() because Qt pads them to four bytes, so y * width
  // would drift.
  for (int y = 0; y < height; ++y) std::memset(image.scanLine(y) + width / 2, 1, width - width / 2);
  return png(image);
}

// Adds the profile, the scripted picker and the page helpers to the themed window of the base
// fixture. Tests that need a prepared store write the snapshot first and call openPage()
// afterwards.
class ProfileScreensTest : public AgentEditorsTest {
 protected:
  // This body runs before the base destructor, which would reset the window too late: the members
  // of this class, the profile among them, would already be gone. Resetting the window and running
  // posted work here lets the page end while its profile still exists. The base's own reset then
  // finds a null pointer and does nothing.
  ~ProfileScreensTest() override {
    host.reset();
    settle();
    profile.reset();
  }

  // An empty queue plays the user who closes the file dialog without choosing; otherwise the
  // picture queued first is handed out and removed.
  ModuleImagePicker picker() {
    return [this]() -> QCoro::Task<std::optional<QByteArray>> {
      // Counted before the queue is looked at, so a cancelled pick can be waited for as well.
      ++picks;
      if (picked.isEmpty()) co_return std::nullopt;
      co_return picked.takeFirst();
    };
  }

  // Shows the window, opens the page and returns it once loading has ended either way. The result
  // is null when something else is on top, so callers assert it before use.
  AgentProfileScreen* openPage(bool dark = false, const QString& language = "zh") {
    // An existing profile is reused. A test that plays a restart therefore puts a new one in place
    // before calling this again.
    if (!profile) profile = std::make_unique<AgentProfile>(store, scope);
    open(dark, language);
    // The task is kept in a member and not awaited, since the test needs control back while the
    // page is open.
    leaving = std::make_unique<QCoro::Task<void>>(openAgentProfile(nav->home(), profile.get(), picker()));
    settle();
    auto* page = qobject_cast<AgentProfileScreen*>(nav->top());
    // A load error ends the wait too; without that half, the tests with an unreadable snapshot
    // would sit here until the wait gave up.
    if (page) waitUntil([&] { return page->loaded() || !page->loadError().isEmpty(); });
    settle();
    return page;
  }

  // The appearance editor, opened from the page's entry.
  AgentAppearanceScreen* openAppearance(AgentProfileScreen* page) {
    page->appearanceEntry()->click();
    return topAs<AgentAppearanceScreen>();
  }

  // Settles first because a click opens its editor in a later event turn. Any other type on top
  // gives null, which callers catch with ASSERT_TRUE.
  template <typename Editor>
  Editor* topAs() {
    settle();
    return qobject_cast<Editor*>(nav->top());
  }

  // Waits until the editor on top has closed (or given up its busy state).
  void waitForEditor(AgentProfileEditorFrame* editor) {
    // The QPointer turns null when the editor is deleted, so the condition does not read through a
    // dead pointer. A caller that expects the editor to close must not use its own raw pointer
    // after this.
    QPointer<AgentProfileEditorFrame> alive(editor);
    waitUntil([&] { return !alive || !alive->busy(); });
    settle();
  }

  // Adds behind whatever the field holds, in one insert as a paste would, so a text longer than
  // the field's bound arrives in a single change.
  static void type(AgentFormField* field, const QString& text) {
    field->edit()->moveCursor(QTextCursor::End);
    field->edit()->insertPlainText(text);
  }

  // Reads the store directly, past the profile and the page. The result is nullopt while no
  // snapshot exists, so dereference it only after something has been saved.
  std::optional<QJsonObject> stored() { return await(store->snapshot(scope, AgentProfile::kSnapshotKind)); }

  // What the window shows in Chinese, accessible descriptions included.
  QStringList shownChinese() const {
    // Matches a single Han character anywhere in a text, so a mostly English description with one
    // Chinese word left in it is found as well.
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    QStringList found = chineseTextsShownIn(host.get(), true);
    for (QWidget* w : host->findChildren<QWidget*>()) {
      // Hidden widgets are passed over: a text counts when its widget would be visible with the
      // window. The object name goes into the entry so that a failing list tells which widget to
      // look at.
      if (w->isVisibleTo(host.get()) && w->accessibleDescription().contains(han))
        found << w->objectName() + " (description): " + w->accessibleDescription();
    }
    return found;
  }

  // The page gets this as a plain pointer, so it has to outlive the window, except where a test
  // ends it on purpose to play an account switch.
  std::unique_ptr<AgentProfile> profile;
  std::unique_ptr<QCoro::Task<void>> leaving;
  // Answers for the coming picks, first in, first out. Leave it empty to have the next pick
  // cancelled.
  QList<QByteArray> picked;
  // Number of times the picker was called, cancelled picks included.
  int picks = 0;
};

// One long walk, because each part builds on the one before: the saved name is on the page when
// the persona is edited, and the restart has to bring back both.
TEST_F(ProfileScreensTest, AppearanceAndPersonaAreSavedAndComeBackAfterARestart) {
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->shownName(), "VEKO Agent");
  EXPECT_EQ(page->personaSubtitle(), "未启用 · 设置身份视角、判断原则与思考方法");
  EXPECT_EQ(page->notice(), "");
  expectNamedIconButtons();
  grab("agent-profile-light-zh");

  // Appearance: an empty name previews the default, yet cannot be saved.
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->title(), "头像与显示名称");
  EXPECT_FALSE(appearance->removeButton()->isVisibleTo(host.get()));
  appearance->nameField()->clear();
  EXPECT_EQ(appearance->preview()->initials(), moduleInitials("VEKO Agent"));
  appearance->saveButton()->click();
  settle();
  EXPECT_EQ(appearance->nameError(), "请输入显示名称");
  EXPECT_EQ(nav->top(), appearance);
  // Neither opening the page nor the refused save has written a snapshot, so the defaults shown so
  // far live in memory alone.
  EXPECT_EQ(stored(), std::nullopt);

  // The spaces are there on purpose. The preview takes its initials from the bare name, and the
  // page shows the name without them after the save.
  appearance->nameField()->setText("  霜  ");
  EXPECT_EQ(appearance->preview()->initials(), moduleInitials("霜"));
  // 4000 x 3000 is 12,000,000 pixels, which is accepted, while the 16,007,168 pixels of 8192 x
  // 1954 are refused in other tests.
  picked << photo(4000, 3000);
  appearance->chooseButton()->click();
  // Both halves are needed: the avatar shows that the picture was taken, and the end of busy that
  // the controls can be used again.
  waitUntil([&] { return appearance->avatar().has_value() && !appearance->busy(); });
  ASSERT_TRUE(appearance->avatar());
  // The avatar is held as Base64 text of an encoded image. Decoding it shows that the 4:3 photo
  // was brought to a 96 x 96 square before any save.
  EXPECT_EQ(QImage::fromData(QByteArray::fromBase64(appearance->avatar()->toLatin1())).size(), QSize(96, 96));
  EXPECT_TRUE(appearance->removeButton()->isVisibleTo(host.get()));
  waitUntil([&] { return appearance->preview()->showsPicture(); });
  EXPECT_TRUE(appearance->preview()->showsPicture());
  grab("agent-appearance-light-zh");
  appearance->saveButton()->click();
  waitForEditor(appearance);
  EXPECT_EQ(nav->top(), page);
  EXPECT_EQ(page->notice(), "头像与显示名称已保存");
  EXPECT_EQ(page->shownName(), "霜");
  // The saved avatar reaches the page's picture in a later event turn than the name, hence a wait
  // of its own.
  waitUntil([&] { return page->avatar()->showsPicture(); });
  EXPECT_TRUE(page->avatar()->showsPicture());

  // Persona: enabling asks for identity and reasoning before anything reaches the profile.
  page->personaEntry()->click();
  auto* persona = topAs<AgentPersonaScreen>();
  ASSERT_TRUE(persona);
  EXPECT_EQ(page->notice(), "");  // opening an editor clears it
  persona->enabledSwitch()->click();
  persona->saveButton()->click();
  settle();
  EXPECT_EQ(persona->field("identity")->error(), "启用人格时请填写人格身份");
  EXPECT_EQ(persona->field("reasoning")->error(), "启用人格时请填写思考方法");
  // Principles may stay empty in an enabled persona; identity and reasoning are the two that hold
  // up the save.
  EXPECT_EQ(persona->field("principles")->error(), "");
  // Error labels that have just appeared push the layout around, so another round of events runs
  // before positions are read.
  settle();
  for (const QString& key : AgentPersonaScreen::fieldKeys()) {
    AgentFormField* field = persona->field(key);
    auto* error = field->findChild<QLabel*>("agent-field-error");
    if (error->isVisible()) {
      // The error has to sit below its input, not across it. QRect::bottom() is the last row
      // inside the rectangle, so a label starting in the very next row passes.
      EXPECT_GE(error->geometry().top(), field->edit()->geometry().bottom()) << key.toStdString();
    }
  }
  EXPECT_EQ(nav->top(), persona);
  // The snapshot exists by now, written by the appearance save, and its persona is still off: the
  // refused save changed nothing in it.
  EXPECT_FALSE(stored()->value("persona").toObject().value("enabled").toBool());

  type(persona->field("identity"), "霜，一位严谨的研究伙伴");
  type(persona->field("reasoning"), "先拆解目标，再用反例检验。");
  type(persona->field("principles"), "证据优先");
  // The references field belongs to a public figure: shown for it, hidden but kept for a custom persona.
  EXPECT_FALSE(persona->field("references")->isVisibleTo(host.get()));
  persona->kindMenu()->setCurrentIndex(1);
  // QComboBox emits activated() when a user picks an entry, not for setCurrentIndex(), so the test
  // sends the signal itself.
  emit persona->kindMenu()->activated(1);
  EXPECT_EQ(persona->kind(), "public-figure");
  EXPECT_TRUE(persona->field("references")->isVisibleTo(host.get()));
  EXPECT_EQ(persona->field("identity")->edit()->placeholderText(), "填写参考人物及关注的领域");
  type(persona->field("references"), "公开访谈");
  grab("agent-persona-figure-light-zh");
  persona->setKind("custom");
  // The field is hidden but its text stays in the editor and is saved with the custom persona; the
  // reopened editor below still has it.
  EXPECT_FALSE(persona->field("references")->isVisibleTo(host.get()));
  persona->saveButton()->click();
  waitForEditor(persona);
  EXPECT_EQ(nav->top(), page);
  EXPECT_EQ(page->notice(), "人格设置已保存，将用于下一轮新任务");
  EXPECT_EQ(page->personaSubtitle(), "已启用 · 霜，一位严谨的研究伙伴");
  grab("agent-profile-saved-light-zh");

  // A restart: a new profile on the same store, a new page.
  host.reset();
  // The old window has to be gone before the next line destroys the profile its page was using.
  settle();
  // The new profile shares nothing with the old one but the store, so whatever the page shows next
  // was read back from there. The ChatStore object itself stays the same.
  profile = std::make_unique<AgentProfile>(store, scope);
  page = openPage(true, "en");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->shownName(), "霜");
  waitUntil([&] { return page->avatar()->showsPicture(); });
  EXPECT_TRUE(page->avatar()->showsPicture());
  EXPECT_EQ(page->personaSubtitle(), "On · 霜，一位严谨的研究伙伴");
  grab("agent-profile-dark-en");
  page->personaEntry()->click();
  persona = topAs<AgentPersonaScreen>();
  ASSERT_TRUE(persona);
  EXPECT_TRUE(persona->enabledSwitch()->isChecked());
  EXPECT_EQ(persona->kind(), "custom");
  EXPECT_EQ(persona->field("references")->text(), "公开访谈");
  EXPECT_EQ(persona->field("principles")->text(), "证据优先");
  grab("agent-persona-dark-en");
  // Leaving with the back button gives no notice.
  EXPECT_TRUE(nav->maybePop());
  settle();
  EXPECT_EQ(nav->top(), page);
  // The restarted page begins without a notice, and going back without saving must not bring one
  // up.
  EXPECT_EQ(page->notice(), "");
  page->appearanceEntry()->click();
  // grab() settles before it draws, so the editor has arrived by then without a call to topAs().
  grab("agent-appearance-dark-en");
}

// Both editors share a frame, so one loop body checks the common rules and a branch checks the
// controls of each kind.
TEST_F(ProfileScreensTest, EveryWayBackAndEveryControlIsBlockedWhileASaveRuns) {
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  for (const bool personaEditor : {false, true}) {
    (personaEditor ? page->personaEntry() : page->appearanceEntry())->click();
    // Asking for the common base lets the same checks run on either editor.
    auto* editor = topAs<AgentProfileEditorFrame>();
    ASSERT_TRUE(editor);
    // No settle may follow this click. The save runs up to its first wait inside the click, and a
    // turn of the event loop could finish it before the busy checks.
    editor->saveButton()->click();
    // The save has started and waits on the store.
    ASSERT_TRUE(editor->busy()) << personaEditor;
    EXPECT_EQ(editor->saveButton()->text(), "处理中…");
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    EXPECT_FALSE(nav->maybePop());
    EXPECT_FALSE(editor->findChild<QToolButton*>("agent-page-back")->isEnabled());
    EXPECT_EQ(nav->top(), editor);
    if (personaEditor) {
      // The cast needs no check, because the flag that chose the entry above also fixes which
      // editor is open.
      auto* persona = static_cast<AgentPersonaScreen*>(editor);
      EXPECT_FALSE(persona->enabledSwitch()->isEnabled());
      EXPECT_FALSE(persona->kindMenu()->isEnabled());
      for (const QString& key : AgentPersonaScreen::fieldKeys())
        EXPECT_FALSE(persona->field(key)->edit()->isEnabled()) << key.toStdString();
    } else {
      auto* appearance = static_cast<AgentAppearanceScreen*>(editor);
      EXPECT_FALSE(appearance->chooseButton()->isEnabled());
      EXPECT_FALSE(appearance->nameField()->isEnabled());
      EXPECT_FALSE(appearance->restoreButton()->isEnabled());
      grab("agent-appearance-saving-light-zh", false);
    }
    // A second press while busy starts nothing.
    const int seals = sealer->seals;
    // The count was read after the first press but before its seal. If it stood at 1, it must
    // stand at 2 once the editor closes; 3 would mean that this second press had started a save
    // too.
    editor->saveButton()->click();
    ASSERT_TRUE(editor->busy());
    waitForEditor(editor);
    EXPECT_EQ(sealer->seals, seals + 1);
    EXPECT_EQ(nav->top(), page) << personaEditor;
  }
  // With the switch off, empty identity and reasoning saved without complaint.
  EXPECT_EQ(stored()->value("persona").toObject().value("identity").toString(), "");
}

TEST_F(ProfileScreensTest, RestoringTheDefaultStoresTheDefaultNameAndNoAvatar) {
  // Prepares the store through a temporary profile. It lives until the end of the full statement,
  // so the awaited save finishes before it is destroyed, and the page then loads with a profile of
  // its own.
  await(AgentProfile(store, scope)
            .savePresentation(QString::fromLatin1(png(QImage(8, 8, QImage::Format_Mono)).toBase64()), "Ada"));
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->shownName(), "Ada");
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->nameField()->text(), "Ada");
  ASSERT_TRUE(appearance->avatar());
  // Restoring changes just the editor's fields. The name and the avatar reach the store with the
  // save, like any other edit.
  appearance->restoreButton()->click();
  EXPECT_EQ(appearance->nameField()->text(), "VEKO Agent");
  EXPECT_EQ(appearance->avatar(), std::nullopt);
  // Nothing is stored before the save.
  EXPECT_EQ(stored()->value("displayName").toString(), "Ada");
  appearance->saveButton()->click();
  waitForEditor(appearance);
  EXPECT_EQ(stored()->value("displayName").toString(), "VEKO Agent");
  // The cleared avatar is stored as an explicit JSON null. A missing key would read as Undefined,
  // which does not equal Null, and fail here.
  EXPECT_EQ(stored()->value("avatar"), QJsonValue(QJsonValue::Null));
  EXPECT_EQ(page->shownName(), "VEKO Agent");
}

// Both cases run in the same editor, and their order matters: the cancelled pick comes second and
// must also clear the error left by the refused picture.
TEST_F(ProfileScreensTest, PicturesThatCannotBeUsedLeaveTheAvatarAsItWas) {
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  // 8192 x 1954 makes 16,007,168 pixels. The PNG itself is small, since it holds two flat colours,
  // so the refusal is about the picture's dimensions and not its file size.
  const struct {
    const char* what;
    std::optional<QByteArray> bytes;
    QString error;
  } cases[] = {
      {"too many pixels", photo(8192, 1954), "请使用尺寸较小的头像图片"},
      {"cancelled", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    if (c.bytes) picked << *c.bytes;
    // A cancelled pick changes no avatar, so the count is what tells that the picker has run.
    // Without it the wait could pass before the pick had begun.
    const int before = picks;
    appearance->chooseButton()->click();
    waitUntil([&] { return picks > before && !appearance->busy(); });
    EXPECT_EQ(appearance->error(), c.error) << c.what;
    EXPECT_EQ(appearance->avatar(), std::nullopt) << c.what;
    EXPECT_FALSE(appearance->busy());
  }
}

// A failed save must leave the editor open with the entered text and a reason. Two causes are
// played: a store that cannot seal, and a profile that has ended.
TEST_F(ProfileScreensTest, TheProfilesRefusalsStayInTheEditorWithWhatWasEntered) {
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  appearance->nameField()->setText("Kept");
  // With 0 calls left the sealer fails the save, and its failure text becomes the editor's error.
  // Setting -1 further down lifts the limit again.
  sealer->callsLeft = 0;
  appearance->saveButton()->click();
  waitForEditor(appearance);
  EXPECT_EQ(nav->top(), appearance);
  EXPECT_EQ(appearance->error(), MemorySealer::failureText());
  EXPECT_EQ(appearance->nameField()->text(), "Kept");
  EXPECT_TRUE(appearance->saveButton()->isEnabled());
  grab("agent-appearance-refused-light-zh");

  // Another try after the store answers again clears the error and closes.
  sealer->callsLeft = -1;
  appearance->saveButton()->click();
  waitForEditor(appearance);
  EXPECT_EQ(nav->top(), page);
  EXPECT_EQ(page->shownName(), "Kept");

  // The tab ended its profile (an account switch) while the editor was open.
  page->personaEntry()->click();
  auto* persona = topAs<AgentPersonaScreen>();
  ASSERT_TRUE(persona);
  // The editor outlives the profile it was opened with. It has to notice that on saving and say
  // so, not write through a pointer to a destroyed object.
  profile.reset();
  persona->saveButton()->click();
  waitForEditor(persona);
  EXPECT_EQ(persona->error(), "账号已切换，请重新打开 Agent 设置");
  EXPECT_EQ(nav->top(), persona);
}

TEST_F(ProfileScreensTest, AProfileThatCannotBeReadOffersRetryAndIsNeverWrittenOver) {
  // Compared with the readable snapshot further down, this one has another schema number and an
  // empty persona. The page must report it and leave it alone, not put defaults over it.
  const QJsonObject unreadable{
      {"schema", 2}, {"displayName", "Old"}, {"avatar", QJsonValue::Null}, {"persona", QJsonObject{}}};
  await(store->saveSnapshot(scope, AgentProfile::kSnapshotKind, unreadable));
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->loaded());
  EXPECT_EQ(page->loadError(), "Agent 设置无法读取，原数据已保留");
  EXPECT_TRUE(page->retryButton()->isVisibleTo(host.get()));
  EXPECT_FALSE(page->appearanceEntry()->isVisibleTo(host.get()));
  EXPECT_FALSE(page->personaEntry()->isVisibleTo(host.get()));
  EXPECT_TRUE(visibleLabels().contains("Agent 设置无法读取，原数据已保留"));
  grab("agent-profile-unreadable-light-zh");

  // Editors cannot be reached, and a retry reads again without writing.
  auto opening = page->openAppearance();
  // The entries are hidden, so the line above calls the page's method directly; even then no
  // editor may come up.
  settle();
  EXPECT_EQ(nav->top(), page);
  const int seals = sealer->seals;
  const int unseals = sealer->unseals;
  page->retryButton()->click();
  // The failed retry ends with the same error text as before, so the page offers nothing to wait
  // for. Reading a snapshot has to unseal it, which makes the counter the sign that the retry
  // reached the store.
  waitUntil([&] { return sealer->unseals > unseals; });
  settle();
  EXPECT_EQ(page->loadError(), "Agent 设置无法读取，原数据已保留");
  EXPECT_EQ(sealer->seals, seals);
  // Compares the whole object, so a changed, missing or added key would fail, not just a changed
  // name.
  EXPECT_EQ(stored(), unreadable);

  // Once the store can be read, the same retry brings the page up.
  const QJsonObject readable{
      {"schema", 1}, {"displayName", "Old"}, {"avatar", QJsonValue::Null}, {"persona", AgentPersona().toJson()}};
  // Written past the page's profile, which learns of it when the retry reads again.
  await(store->saveSnapshot(scope, AgentProfile::kSnapshotKind, readable));
  page->retryButton()->click();
  waitUntil([&] { return page->loaded(); });
  EXPECT_EQ(page->shownName(), "Old");
  EXPECT_TRUE(page->appearanceEntry()->isVisibleTo(host.get()));
}

TEST_F(ProfileScreensTest, ADisplayNameCutAtItsBoundKeepsWholeCharacters) {
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  appearance->nameField()->clear();
  // The bound counts UTF-16 units. With 79 of 80 used, one is free and the emoji needs two, so it
  // is dropped whole and the counter stays at 79/80.
  QTest::keyClicks(appearance->nameField(), QString(79, 'n'));
  // Half of a two-unit emoji would be stored as a broken character.
  appearance->nameField()->insert(QString::fromUtf8("😀"));
  EXPECT_EQ(appearance->nameField()->text(), QString(79, 'n'));
  EXPECT_TRUE(visibleLabels().contains("79/80"));
  appearance->saveButton()->click();
  waitForEditor(appearance);
  EXPECT_EQ(nav->top(), page);
  EXPECT_EQ(page->shownName(), QString(79, 'n'));
}

// The editors cut at the same bounds the profile keeps, so a text that fits its field is not
// refused on saving.
TEST_F(ProfileScreensTest, EditorFieldsTakeNoMoreThanTheProfileKeeps) {
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  appearance->nameField()->clear();
  // Sent as 85 single key presses, of which the last five must change nothing.
  QTest::keyClicks(appearance->nameField(), QString(85, 'n'));
  EXPECT_EQ(appearance->nameField()->text().size(), 80);
  EXPECT_TRUE(visibleLabels().contains("80/80"));
  // The editor is not busy, so the way back is open even with an unsaved name in the field.
  EXPECT_TRUE(nav->maybePop());

  page->personaEntry()->click();
  auto* persona = topAs<AgentPersonaScreen>();
  ASSERT_TRUE(persona);
  const struct {
    const char* key;
    int bound;
  } cases[] = {{"identity", 120}, {"principles", 2000}, {"reasoning", 3000}, {"style", 1000}, {"references", 2000}};
  for (const auto& c : cases) {
    // Seven characters too many in one insert: identity gets 127 and keeps 120.
    type(persona->field(c.key), QString(c.bound + 7, 'x'));
    EXPECT_EQ(persona->field(c.key)->text().size(), c.bound) << c.key;
    // The single arg() fills both places, so identity expects 120/120.
    EXPECT_EQ(persona->field(c.key)->counterText(), QStringLiteral("%1/%1").arg(c.bound)) << c.key;
  }
  // Full fields are within the persona's bounds: the save goes through.
  persona->enabledSwitch()->click();
  persona->saveButton()->click();
  waitForEditor(persona);
  EXPECT_EQ(nav->top(), page);
  EXPECT_EQ(stored()->value("persona").toObject().value("reasoning").toString().size(), 3000);
}

// In English the settings page and both editors show no Chinese in any state: unreadable and retried,
// refused and busy, each persona kind. The name and the persona are the user's words, English ones here;
// what is saved, and later sent with a task, is the kind's key and the words as typed, whatever the page
// shows. (Every title, label, hint, note, error and notice of the three pages read Chinese.)
TEST_F(ProfileScreensTest, InEnglishNoTextOfTheSettingsPagesStaysChinese) {
  // Starts from the unreadable snapshot, so that the error text and the retry button are checked
  // in English first.
  await(store->saveSnapshot(
      scope, AgentProfile::kSnapshotKind,
      QJsonObject{{"schema", 2}, {"displayName", "Old"}, {"avatar", QJsonValue::Null}, {"persona", QJsonObject{}}}));
  AgentProfileScreen* page = openPage(false, "en");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->loadError(), "The Agent settings can't be read; the original data is kept");
  EXPECT_TRUE(visibleLabels().contains(page->loadError()));
  EXPECT_EQ(page->retryButton()->text(), "Retry");
  EXPECT_EQ(shownChinese(), QStringList()) << "unreadable";
  await(store->saveSnapshot(
      scope, AgentProfile::kSnapshotKind,
      QJsonObject{
          {"schema", 1}, {"displayName", "Old"}, {"avatar", QJsonValue::Null}, {"persona", AgentPersona().toJson()}}));
  page->retryButton()->click();
  waitUntil([&] { return page->loaded(); });
  settle();
  EXPECT_EQ(page->appearanceEntry()->accessibleName(), "Avatar and display name");
  EXPECT_EQ(page->personaEntry()->accessibleName(), "Persona");
  EXPECT_EQ(page->personaSubtitle(), "Off · Set an identity, principles and a way of thinking");
  EXPECT_EQ(shownChinese(), QStringList()) << "page";
  grab("agent-profile-light-en");

  // Appearance: the missing name, a picture too large, a picture taken, the save.
  auto* appearance = openAppearance(page);
  ASSERT_TRUE(appearance);
  EXPECT_EQ(appearance->title(), "Avatar and display name");
  appearance->nameField()->clear();
  appearance->saveButton()->click();
  settle();
  EXPECT_EQ(appearance->nameError(), "Enter a display name");
  picked << photo(8192, 1954);
  appearance->chooseButton()->click();
  // This is the test's first pick, so a count of 1 means the oversized picture has been handed
  // over.
  waitUntil([&] { return picks == 1 && !appearance->busy(); });
  EXPECT_EQ(appearance->error(), "Use a smaller picture for the avatar");
  picked << photo(64, 64);
  appearance->chooseButton()->click();
  // The refused picture left no avatar, so a value here can come from the 64 x 64 one alone.
  waitUntil([&] { return appearance->avatar().has_value() && !appearance->busy(); });
  EXPECT_TRUE(appearance->removeButton()->isVisibleTo(host.get()));
  EXPECT_EQ(shownChinese(), QStringList()) << "appearance";
  grab("agent-appearance-light-en");
  appearance->nameField()->setText("Frost");
  appearance->saveButton()->click();
  waitForEditor(appearance);
  EXPECT_EQ(nav->top(), page);
  EXPECT_EQ(page->notice(), "Avatar and display name saved");

  // Persona: a custom one, then a public figure refused for its empty fields, then saved while busy.
  page->personaEntry()->click();
  auto* persona = topAs<AgentPersonaScreen>();
  ASSERT_TRUE(persona);
  EXPECT_EQ(persona->title(), "Persona");
  EXPECT_EQ(shownChinese(), QStringList()) << "persona, custom";
  persona->kindMenu()->setCurrentIndex(1);
  emit persona->kindMenu()->activated(1);
  EXPECT_EQ(persona->kind(), "public-figure");
  EXPECT_EQ(persona->kindMenu()->currentText(), "A public figure's way of thinking");
  persona->enabledSwitch()->click();
  persona->saveButton()->click();
  settle();
  EXPECT_EQ(persona->field("identity")->error(), "Fill in the identity to turn the persona on");
  EXPECT_EQ(persona->field("reasoning")->error(), "Fill in the way of thinking to turn the persona on");
  EXPECT_EQ(shownChinese(), QStringList()) << "persona, public figure, refused";
  grab("agent-persona-figure-light-en");
  type(persona->field("identity"), "Ada, a careful research partner");
  type(persona->field("reasoning"), "Break the goal down first.");
  type(persona->field("references"), "Public talks");
  persona->saveButton()->click();
  // Checked straight after the click, before any settle, because the busy label lasts just until
  // the store answers.
  ASSERT_TRUE(persona->busy());
  EXPECT_EQ(persona->saveButton()->text(), "Working…");
  EXPECT_EQ(shownChinese(), QStringList()) << "persona, saving";
  waitForEditor(persona);
  EXPECT_EQ(nav->top(), page);
  // The whole object is compared, so an extra or missing key fails as well. The kind is stored as
  // its key, not as the English menu text, and fields left empty are stored as empty strings.
  EXPECT_EQ(stored()->value("persona").toObject(), (QJsonObject{{"schema", 1},
                                                                {"enabled", true},
                                                                {"kind", "public-figure"},
                                                                {"identity", "Ada, a careful research partner"},
                                                                {"principles", ""},
                                                                {"reasoning", "Break the goal down first."},
                                                                {"style", ""},
                                                                {"references", "Public talks"}}));
  EXPECT_EQ(page->notice(), "Persona saved; new tasks use it from now on");
  EXPECT_EQ(page->personaSubtitle(), "On · Ada, a careful research partner");
  EXPECT_EQ(shownChinese(), QStringList()) << "page, saved";
  grab("agent-profile-saved-light-en");

  // The tab ended its profile (an account switch) while an editor was open.
  page->personaEntry()->click();
  persona = topAs<AgentPersonaScreen>();
  ASSERT_TRUE(persona);
  profile.reset();
  persona->saveButton()->click();
  waitForEditor(persona);
  EXPECT_EQ(persona->error(), "The account was switched; open the Agent settings again");
  EXPECT_EQ(shownChinese(), QStringList()) << "persona, account switched";
}

// The Agent's settings pages (the settings, the avatar and name, the persona) are whole for the keyboard and
// a screen reader, as the demo's screens are in the keyboard sweep.
TEST_F(ProfileScreensTest, TheSettingsPagesAreWholeForTheKeyboardAndAScreenReader) {
  // Installed before the page opens, so that its widgets are created with the rules in place.
  ui::installAccessibilityRules();  // as the program's root does
  const auto sweep = [&](const char* what) { expectWholeForTheKeyboard(host.get(), what); };
  AgentProfileScreen* page = openPage();
  ASSERT_TRUE(page);
  sweep("settings");
  ASSERT_TRUE(openAppearance(page));
  sweep("avatar and name");
  // The persona entry belongs to the settings page, so the appearance editor has to be left first.
  nav->pop();
  settle();
  page->personaEntry()->click();
  ASSERT_TRUE(topAs<AgentPersonaScreen>());
  settle();
  sweep("persona");
}

}  // namespace
}  // namespace veko::test
