// The profile background chooser over the loopback server: the 5 MiB rule, resetting to the default,
// one upload across a failed and a repeated save, the demo, and the back action while saving.

#include "tests/people/people_support.h"
#include "tests/support/session_probe.h"

#include <QFile>

#include "app/ui/feed/people/profile_background.h"
#include "tests/support/scripted_dialogs.h"

using namespace veko;
using namespace veko::test;

// Drives the profile background chooser from a picked photo to the profile PATCH, with the server
// and the file dialogs both scripted. A test queues files in dialogs or calls restore(), then
// save() patches /me with the uploaded image's id or with null. The bool given to choose, restore
// and save picks the target: false ends in profileBackgroundImageId, true in
// profileCardBackgroundImageId. The failProfile and holdProfile knobs are read when a PATCH
// arrives, so set them before the request they are meant for.
class ProfileBackgroundTest : public PeopleTest {
 protected:
  ProfileBackgroundTest() {
    server.route("POST", "/uploads", [this](const TestRequest&) {
      // The id carries the running count of uploads, so img-1 still in use after two saves shows
      // the photo was sent once.
      return TestResponse::json({{"imageId", QStringLiteral("img-%1").arg(++uploads)}});
    });
    server.route("PATCH", "/me", [this](const TestRequest& request) {
      // The decrement runs on each PATCH: from 1, the first request fails and the second, seeing
      // 0, passes. Below zero it keeps passing.
      if (failProfile-- > 0) return TestResponse::json({{"error", "资料保存失败"}}, 500);
      QJsonObject user{{"id", "me"}, {"name", "me"}};
      const QJsonObject fields = request.json();
      for (auto it = fields.begin(); it != fields.end(); ++it) user.insert(it.key(), it.value());
      TestResponse reply = TestResponse::json({{"user", user}});
      reply.hold = holdProfile;
      return reply;
    });
    dialogs = std::make_shared<ScriptedDialogs>();
  }
  // A picture file of `size` bytes.
  QString file(qint64 size) {
    const QString path = dir.filePath(QStringLiteral("photo-%1.png").arg(size));
    QFile out(path);
    out.open(QIODevice::WriteOnly);
    out.write(QByteArray(size, 'x'));
    return path;
  }
  ProfileBackgroundScreen* open(bool dark = false) {
    return push(new ProfileBackgroundScreen(session.get(), &facts, dialogs), {1280, 860}, dark);
  }
  // nullopt means the last PATCH did not carry the field, which keeps "not sent" apart from "sent
  // as null", the value that resets a background.
  std::optional<QJsonValue> patched(const char* field) {
    const auto last = server.last("PATCH", "/me");
    if (!last || !last->json().contains(field)) return std::nullopt;
    return last->json().value(field);
  }
  std::shared_ptr<ScriptedDialogs> dialogs;
  int uploads = 0;
  int failProfile = 0;
  bool holdProfile = false;
};

TEST(ProfileBackgroundPreview, GrowsWithTheTextScaleWithinItsLimit) {
  for (const auto& [scale, height] :
       std::vector<std::pair<double, int>>{{0.8, 320}, {1.0, 320}, {1.5, 432}, {10, 1440}}) {
    SCOPED_TRACE(scale);
    EXPECT_EQ(profileBackgroundPreviewHeight(scale), height);
  }
}

TEST_F(ProfileBackgroundTest, FiveMebibytesIsTheLargestPhoto) {
  auto* page = open();
  // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes. The first pick is one byte over and is refused,
  // the second is exactly at the limit and is kept.
  dialogs->opens = {platform::PickedFile{file(5'242'881), "big.png", "image/png"},
                    platform::PickedFile{file(5'242'880), "ok.png", "image/png"}};
  await(page->choose(false));
  settle();
  EXPECT_EQ(toastText(), "请选择小于5MB的图片");
  EXPECT_FALSE(page->changed(false));
  EXPECT_FALSE(page->picking());
  await(page->choose(false));
  settle();
  ASSERT_TRUE(page->photo(false).has_value());
  EXPECT_EQ(page->photo(false)->size(), 5'242'880);
  EXPECT_TRUE(page->changed(false));
  EXPECT_TRUE(page->findChild<QPushButton*>("save-profile-background")->isEnabled());
}

TEST_F(ProfileBackgroundTest, TheDefaultIsSavedAsNullWithoutAnUpload) {
  SessionProbe::user(*session)->insert("profileBackgroundImageId", "old");
  auto* page = open();
  // A successful save closes the page and may delete it, so it is followed through a QPointer; the
  // check below accepts either outcome.
  QPointer<ProfileBackgroundScreen> alive(page);
  page->restore(false);
  await(page->save(false));
  settle();
  EXPECT_EQ(uploads, 0);
  EXPECT_EQ(patched("profileBackgroundImageId"), QJsonValue(QJsonValue::Null));
  EXPECT_TRUE(alive.isNull() || !nav->isAncestorOf(alive));
  EXPECT_EQ(toastText(), "我的页面背景已更新");
}

TEST_F(ProfileBackgroundTest, AFailedUpdateKeepsTheUploadForTheNextSave) {
  auto* page = open();
  dialogs->opens = {platform::PickedFile{file(1000), "card.png", "image/png"}};
  await(page->choose(true));
  // One failure: the upload goes through and yields img-1, then the PATCH gets the 500.
  failProfile = 1;
  await(page->save(true));
  settle();
  EXPECT_EQ(toastText(), "资料保存失败");
  EXPECT_EQ(page->imageId(true), QString("img-1"));
  EXPECT_FALSE(page->saving());
  await(page->save(true));
  settle();
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(patched("profileCardBackgroundImageId"), QJsonValue("img-1"));
  EXPECT_EQ(server.count("PATCH", "/me"), 2);
  EXPECT_EQ(session->user()->value("profileCardBackgroundImageId").toString(), "img-1");
}

TEST_F(ProfileBackgroundTest, TheDemoOnlyExplainsPickingButSavesADefault) {
  SessionProbe::demo(*session) = true;
  auto* page = open();
  await(page->choose(false));
  settle();
  EXPECT_EQ(toastText(), "登录测试账号后即可上传自己的背景");
  EXPECT_EQ(dialogs->opened, 0);
  page->restore(true);
  await(page->save(true));
  EXPECT_EQ(patched("profileCardBackgroundImageId"), QJsonValue(QJsonValue::Null));
}

TEST_F(ProfileBackgroundTest, BackIsRefusedWhileSaving) {
  auto* page = open();
  page->restore(false);
  holdProfile = true;
  // Not awaited yet: the reply is held, so the save cannot finish until answerHeld below releases
  // it.
  auto saving = page->save(false);
  ASSERT_TRUE(waitUntil([&] { return server.heldCount() == 1; }));
  EXPECT_TRUE(page->saving());
  EXPECT_FALSE(page->findChild<QPushButton*>("save-profile-background")->isEnabled());
  EXPECT_EQ(page->findChild<QPushButton*>("save-profile-background")->text(), "正在保存…");
  // The refusal must show both ways: maybePop reports false and the page is still on top.
  EXPECT_FALSE(nav->maybePop());
  EXPECT_EQ(nav->top(), page);
  server.answerHeld("/me", TestResponse::json({{"user", QJsonObject{{"id", "me"}, {"name", "me"}}}}));
  await(saving);
  settle();
  EXPECT_NE(nav->top(), page);
}

TEST_F(ProfileBackgroundTest, PicturesLightAndDark) {
  for (bool dark : {false, true}) {
    open(dark);
    settle();
    picture(dark ? "profile-background-dark" : "profile-background-light");
  }
}
