// The root's invitation to a newer version, on a shown navigator.
#include "app/ui/shell/update_invitation.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "tests/support/manual_clock.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QLabel>
#include <QPushButton>

namespace veko::test {
namespace {

// Checks when UpdateInvitation puts its dialog on a navigator and what the dialog's buttons lead
// to. The invitation reads the fixture's facts through a callback, so a test changes a fact, calls
// run() and then looks at the navigator's top route. run() does not settle the matter at once: the
// dialog appears, or is given up, while dialogShown() waits. The constructor sets facts that allow
// an offer, and each test departs from them.
class UpdateInvitationTest : public ::testing::Test {
 protected:
  UpdateInvitationTest() {
    facts.foreground = true;
    facts.userId = "u1";
    facts.available = true;
    facts.versionName = "2.0.0";
    facts.versionCode = "200";
    facts.sha256 = QString(64, 'a');
    ui::applyTheme(&navigator, ui::buildVekoTheme(false, true), ui::PreferenceTextScaler(1.0, 1.0), false);
    navigator.resize(900, 700);
    navigator.setHome(new QWidget());
    navigator.show();
  }
  bool dialogShown() {
    // Where no dialog is expected, this waits out the whole limit, giving a late one the chance to
    // appear.
    waitUntil([&] { return navigator.topKind() == ui::Navigator::RouteKind::dialog; }, 300);
    return navigator.topKind() == ui::Navigator::RouteKind::dialog;
  }
  void press(const QString& text) {
    for (QPushButton* button : navigator.findChildren<QPushButton*>()) {
      if (button->text() == text && button->isVisible()) {
        button->click();
        waitUntil([&] { return navigator.topKind() != ui::Navigator::RouteKind::dialog; }, 10000);
        // Leaves the loop at once: closing the dialog may delete buttons that the list still
        // points to.
        return;
      }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
  }

  UpdateFacts facts;
  ui::Navigator navigator;
  int updateScreens = 0;
  // Declared last, so it is destroyed before the facts, counter and navigator that it works with.
  UpdateInvitation invitation{[this] { return facts; },
                              [this] {
                                ++updateScreens;
                                return new QLabel("update screen");
                              }};
};

TEST_F(UpdateInvitationTest, OncePerVersionAndDigestAndLaterIsRemembered) {
  invitation.run(&navigator);
  ASSERT_TRUE(dialogShown());
  QWidget* card = navigator.top();
  EXPECT_TRUE(card->findChild<QLabel*>() != nullptr);
  bool found = false;
  for (QLabel* label : navigator.findChildren<QLabel*>()) {
    found = found || label->text().contains("版本 2.0.0 已就绪");
  }
  EXPECT_TRUE(found);
  waitUntil([] { return false; }, 600);  // let the dialog finish fading in
  EXPECT_TRUE(navigator.grab().save(QDir::temp().filePath("veko-update-invitation.png")));
  press("稍后");
  EXPECT_FALSE(dialogShown());

  invitation.run(&navigator);  // the same version and digest: not again
  EXPECT_FALSE(dialogShown());
  // Version name and code stay the same; only the digest differs, and that alone must bring the
  // invitation back.
  facts.sha256 = QString(64, 'c');  // another package of the same version is announced
  invitation.run(&navigator);
  ASSERT_TRUE(dialogShown());
  press("查看更新");
  EXPECT_TRUE(waitUntil([&] { return updateScreens == 1; }));
  // The home and the update screen: the dialog has left the stack and is not kept under the new
  // page.
  EXPECT_EQ(navigator.depth(), 2);
}

TEST_F(UpdateInvitationTest, NothingWhileAwayInTheDemoOrWithoutAnOffer) {
  struct Case {
    const char* name;
    std::function<void(UpdateFacts&)> change;
  };
  const QList<Case> cases = {
      {"background", [](UpdateFacts& f) { f.foreground = false; }},
      {"demo", [](UpdateFacts& f) { f.demo = true; }},
      {"signed out", [](UpdateFacts& f) { f.userId.clear(); }},
      {"nothing offered", [](UpdateFacts& f) { f.available = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restored after each case, so a single changed fact is responsible for each refusal.
    const UpdateFacts saved = facts;
    c.change(facts);
    invitation.run(&navigator);
    EXPECT_FALSE(dialogShown());
    facts = saved;
  }
  // A switch of account before the frame: the key is forgotten, so the next run announces.
  invitation.run(&navigator);
  // Changed after run() but before any waiting, so the pending announcement finds another user
  // than the one it was started for.
  facts.userId = "u2";
  EXPECT_FALSE(dialogShown());
  facts.userId = "u1";
  invitation.run(&navigator);
  // The same version and digest were offered in every run above, so this also shows that a run
  // without a dialog does not use up the invitation.
  EXPECT_TRUE(dialogShown());
}

}  // namespace
}  // namespace veko::test
