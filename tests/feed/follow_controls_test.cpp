// The follow button, its first-message dialog and the author badge, over the loopback server.

#include "tests/feed/feed_ui_support.h"
#include "tests/support/session_probe.h"

#include <QPlainTextEdit>
#include <QPushButton>

#include "app/ui/feed/follow_controls.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"

using namespace veko;
using namespace veko::test;

namespace {

QJsonObject person(const QString& id) { return {{"id", id}, {"name", id}}; }

}  // namespace

// Adds routes that accept every follow and unfollow, so a test tells what was sent by counting
// requests.
class FollowControlsTest : public FeedScreensTest {
 protected:
  FollowControlsTest() {
    server.route("POST", "/follows/*", TestResponse::json({{"ok", true}}));
    server.route("DELETE", "/follows/*", TestResponse::json({{"ok", true}}));
  }
  // Null until a dialog is open, which lets the tests poll it while a toggle is under way.
  ui::DialogCard* dialog() const { return window ? window->findChild<ui::DialogCard*>() : nullptr; }
  QPushButton* dialogButton(const QString& text) const {
    auto* card = dialog();
    if (!card) return nullptr;
    for (auto* b : card->findChildren<QPushButton*>())
      if (b->text() == text) return b;
    return nullptr;
  }
};

// Covers the four combinations of the two lists: in both, only followed, only following back, and
// in neither. The button is filled exactly where the user doesn't follow the person yet.
TEST_F(FollowControlsTest, LabelsAndBadgeFollowTheRelation) {
  friendRows = {person("friend")};
  followingRows = {person("friend"), person("followed")};
  followerRows = {person("friend"), person("fan")};
  struct Case {
    const char* id;
    QString button;
    QString badge;
    QString variant;
  };
  const QList<Case> cases = {{"friend", "互相关注", "互相关注", "outlined"},
                             {"followed", "已关注", "已关注", "outlined"},
                             {"fan", "回关", "关注了你", "filled"},
                             {"stranger", "关注", "", "filled"}};
  auto* page = new QWidget();
  auto* column = new QVBoxLayout(page);
  // Kept in the order of `cases`, so one index finds a case and its two widgets.
  QList<std::pair<FollowButton*, FollowBadge*>> shown;
  for (const Case& c : cases) {
    auto* button = new FollowButton(session.get(), person(c.id).toVariantMap());
    auto* badge = new FollowBadge(session.get(), person(c.id).toVariantMap());
    column->addWidget(button);
    column->addWidget(badge);
    shown.append({button, badge});
  }
  // Shown before the lists are loaded, so the labels checked below come from an update of living
  // widgets, not from their construction.
  show(page);
  reload();  // the buttons follow the session's lists as they arrive
  for (int i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ(shown[i].first->text(), cases[i].button);
    EXPECT_EQ(shown[i].first->property("variant").toString(), cases[i].variant);
    EXPECT_EQ(shown[i].second->text(), cases[i].badge);
    // A badge with no relation takes no room.
    EXPECT_EQ(shown[i].second->isVisible(), !cases[i].badge.isEmpty());
  }
  // Index 3 is the stranger, the one case with an empty badge.
  EXPECT_EQ(shown[3].second->sizeHint(), QSize(0, 0));
}

TEST_F(FollowControlsTest, UnfollowingAsksWithTheRightText) {
  friendRows = {person("friend")};
  followingRows = {person("friend"), person("followed")};
  // Ending a mutual follow also ends the friendship, so it has its own warning; a one-sided follow
  // gets a plain question with the name.
  for (const auto& [id, question] : std::vector<std::pair<QString, QString>>{
           {"friend", "取消关注后，你们将解除友人关系。聊天记录会保留，互相关注后可继续聊天。"},
           {"followed", "不再关注" + isolatedName("followed") + "？"}}) {
    auto* button = new FollowButton(session.get(), person(id).toVariantMap());
    show(button);
    reload();
    // The toggle stays pending while its dialog is open. Awaiting it here would wait for a click
    // that comes only further down, so it is awaited after the button is pressed.
    auto toggling = button->toggle();
    ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
    QStringList texts;
    // Gathers every label's text, so the question is found wherever the dialog puts it, and a
    // failure prints all of them.
    for (auto* l : dialog()->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(question)) << texts.join('|').toStdString();
    dialogButton("取消")->click();
    await(toggling);
    // Cancelling sends no request, even though the route would have accepted one.
    EXPECT_EQ(server.count("DELETE", "/follows/" + id), 0);
  }
}

TEST_F(FollowControlsTest, TheDemoPromptOnlyFollows) {
  // Set before the toggle, so the dialog opens in its demo form: the input and the send button are
  // disabled, and only the plain follow is left.
  SessionProbe::demo(*session) = true;
  int changed = 0;
  // The callback counts its runs; one completed follow has to report exactly one change.
  auto* button = new FollowButton(session.get(), person("x").toVariantMap(), [&] { ++changed; });
  show(button);
  auto toggling = button->toggle();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  EXPECT_EQ(dialog()->titleLabel()->text(), "关注" + isolatedName("x"));
  auto* input = dialog()->findChild<QPlainTextEdit*>("follow-message-input");
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(input->isEnabled());
  EXPECT_NE(dialog()->findChild<QLabel*>("follow-demo-line"), nullptr);
  EXPECT_FALSE(dialog()->findChild<QPushButton*>("follow-and-send")->isEnabled());
  picture("follow-prompt-demo");
  dialog()->findChild<QPushButton*>("follow-only")->click();
  await(toggling);
  EXPECT_EQ(server.count("POST", "/follows/x"), 1);
  EXPECT_EQ(changed, 1);
  // The button is free again once the awaited toggle has finished.
  EXPECT_FALSE(button->busy());
}

TEST_F(FollowControlsTest, TheMessageStopsAt300AndBlanksSendNothing) {
  auto* button = new FollowButton(session.get(), person("x").toVariantMap());
  show(button);
  auto toggling = button->toggle();
  ASSERT_TRUE(waitUntil([&] { return dialog() != nullptr; }));
  auto* input = dialog()->findChild<QPlainTextEdit*>("follow-message-input");
  auto* send = dialog()->findChild<QPushButton*>("follow-and-send");
  // Spaces and a line feed are text to the input but not a message, so sending stays off.
  input->setPlainText("   \n  ");
  EXPECT_FALSE(send->isEnabled());
  // Setting 350 letters in one call passes the limit without any keystroke at it; the first check
  // expects the text cut to the limit, and the counter shows that as 300.
  input->setPlainText(QString(350, QLatin1Char('a')));  // pasted at once
  EXPECT_EQ(input->toPlainText().size(), kFollowMessageLimit);
  EXPECT_EQ(dialog()->findChild<QLabel*>("follow-message-counter")->text(), "300/300");
  EXPECT_TRUE(send->isEnabled());
  picture("follow-prompt-full");
  // Dismissed from outside: nobody is followed.
  nav->maybePop();
  // Closing the dialog without a choice must still finish the toggle, or this wait would not end.
  await(toggling);
  // A full, sendable message was in the input, so the zero shows that dismissal alone sends
  // nothing.
  EXPECT_EQ(server.count("POST", "/follows/x"), 0);
}
