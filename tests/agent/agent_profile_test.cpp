// The agent profile and persona, on a real ChatStore with the test sealer.

#include "app/core/agent/agent_profile.h"
#include "app/core/backend/api.h"
#include "app/core/store/chat_store.h"
#include "tests/agent/agent_store_fixture.h"
#include "tests/support/await.h"
#include "tests/support/failure_of.h"

#include <gtest/gtest.h>
#include <functional>

namespace veko::test {
namespace {

// Checks how a persona is parsed from JSON and turned into a task payload, and how a profile keeps
// its name, avatar and persona together in one stored snapshot. The format tests need no store and
// start from the object built here, which is valid as it stands. The profile tests open
// AgentProfile objects over the fixture's shared store and scope, so what one of them saves
// another can load. Failures are compared by their user-facing text, and the empty text means
// success.
QJsonObject personaObject(bool enabled = true, const QString& kind = "custom") {
  return QJsonObject{{"schema", 1},
                     {"enabled", enabled},
                     {"kind", kind},
                     {"identity", " A reviewer "},
                     {"principles", "Safety first"},
                     {"reasoning", "Verify, then act"},
                     {"style", ""},
                     {"references", " Talks "}};
}

TEST(AgentPersonaFormat, ValidationTable) {
  // Each call changes a fresh object, so one case cannot leak into the next. The enabled flag is a
  // separate argument because blank reasoning is an error only while the persona is enabled.
  const auto with = [](std::function<void(QJsonObject&)> change, bool enabled = true) {
    QJsonObject object = personaObject(enabled);
    change(object);
    return object;
  };
  struct Case {
    const char* what;
    QJsonObject object;
    std::string expected;
  };
  // A wrong schema, flag type, kind or an extra key gives the format text, while a text field that
  // is missing, too long or not a string gives the content text. The reasoning case has 1 + 2999 +
  // 1 = 3001 characters, so it is refused only if the length is measured before trimming.
  const QList<Case> cases = {
      {"valid", personaObject(), ""},
      {"schema 2", with([](auto& o) { o["schema"] = 2; }), "人格设置格式无效"},
      {"enabled as text", with([](auto& o) { o["enabled"] = "yes"; }), "人格设置格式无效"},
      {"unknown kind", with([](auto& o) { o["kind"] = "celebrity"; }), "人格设置格式无效"},
      {"extra key", with([](auto& o) { o["name"] = "x"; }), "人格设置格式无效"},
      {"identity of 121", with([](auto& o) { o["identity"] = QString(121, 'i'); }), "人格内容超出长度限制或格式无效"},
      {"identity of 120", with([](auto& o) { o["identity"] = QString(120, 'i'); }), ""},
      {"reasoning of 3001 counts spaces", with([](auto& o) { o["reasoning"] = " " + QString(2999, 'r') + " "; }),
       "人格内容超出长度限制或格式无效"},
      {"without style", with([](auto& o) { o.remove("style"); }), "人格内容超出长度限制或格式无效"},
      {"principles of 2001", with([](auto& o) { o["principles"] = QString(2001, 'p'); }),
       "人格内容超出长度限制或格式无效"},
      {"style of 1001", with([](auto& o) { o["style"] = QString(1001, 's'); }), "人格内容超出长度限制或格式无效"},
      {"references of 2001", with([](auto& o) { o["references"] = QString(2001, 'r'); }),
       "人格内容超出长度限制或格式无效"},
      {"references of 2000", with([](auto& o) { o["references"] = QString(2000, 'r'); }), ""},
      {"style as number", with([](auto& o) { o["style"] = 3; }), "人格内容超出长度限制或格式无效"},
      {"enabled without reasoning", with([](auto& o) { o["reasoning"] = "  "; }),
       "启用人格前，请填写人格身份和思考方法"},
      {"disabled without reasoning", with([](auto& o) { o["reasoning"] = "  "; }, false), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failureOf([&] { AgentPersona::fromJson(c.object); }).toStdString(), c.expected) << c.what;

  const AgentPersona trimmed = AgentPersona::fromJson(personaObject());
  EXPECT_EQ(trimmed.identity(), "A reviewer");
  EXPECT_EQ(trimmed.references(), "Talks");
}

TEST(AgentPersonaFormat, PayloadCarriesReferencesOnlyForAPublicFigure) {
  // A default persona and one that is filled in but disabled both give no payload at all, rather
  // than an object marked as off.
  EXPECT_EQ(AgentPersona().taskPayload(), std::nullopt);
  EXPECT_EQ(AgentPersona::fromJson(personaObject(false)).taskPayload(), std::nullopt);
  const auto custom = AgentPersona::fromJson(personaObject()).taskPayload();
  ASSERT_TRUE(custom);
  EXPECT_FALSE(custom->contains("enabled"));
  // The references key stays in a custom persona's payload but is emptied, so the set of keys does
  // not depend on the kind.
  EXPECT_EQ(custom->value("references").toString(), "");
  EXPECT_EQ(custom->value("identity").toString(), "A reviewer");
  EXPECT_EQ(custom->value("schema").toInt(), 1);
  const auto figure = AgentPersona::fromJson(personaObject(true, "public-figure")).taskPayload();
  ASSERT_TRUE(figure);
  EXPECT_EQ(figure->value("references").toString(), "Talks");
  // QJsonObject::keys() returns sorted keys, so this alphabetical list also proves that nothing
  // else is sent.
  EXPECT_EQ(figure->keys(),
            (QStringList{"identity", "kind", "principles", "reasoning", "references", "schema", "style"}));
}

class AgentProfileTest : public AgentStoreFixture {
 protected:
  std::unique_ptr<AgentProfile> profile() { return std::make_unique<AgentProfile>(store, scope); }
  // Awaits the task inside failureOf, so an exception held by the coroutine surfaces there. The
  // caller creates the task first, which lets a test start one early and hand it over later with
  // std::move.
  static std::string changeFailure(QCoro::Task<void>&& task) {
    return failureOf([&] { await(task); }).toStdString();
  }
};

TEST_F(AgentProfileTest, DefaultsThenSavesReadBackByASecondProfile) {
  auto first = profile();
  // Nothing has been saved yet, and a missing snapshot must give the defaults instead of a
  // failure.
  EXPECT_EQ(await(first->taskPersona()), std::nullopt);
  EXPECT_EQ(first->displayName(), "VEKO Agent");
  EXPECT_EQ(first->avatar(), std::nullopt);
  EXPECT_FALSE(first->persona().enabled());

  // Two spaces and 80 letters make 82 characters, and the name is refused although it would fit
  // once trimmed.
  EXPECT_EQ(changeFailure(first->savePresentation(std::nullopt, "  " + QString(80, 'n'))), "显示名称需为 1–80 个字");
  EXPECT_EQ(changeFailure(first->savePresentation(std::nullopt, "   ")), "显示名称需为 1–80 个字");
  EXPECT_EQ(changeFailure(first->savePresentation(QString("AAAA"), "Ada")), "头像无效，请重新选择图片");
  await(first->savePresentation(std::nullopt, "  Ada  "));
  await(first->savePersona(AgentPersona::fromJson(personaObject(true, "public-figure"))));
  // An absent key would read as Undefined, which is not equal to Null, so this proves that a
  // missing avatar is written as an explicit null.
  EXPECT_EQ(await(store->snapshot(scope, AgentProfile::kSnapshotKind))->value("avatar"), QJsonValue(QJsonValue::Null));

  auto second = profile();
  await(second->load());
  EXPECT_EQ(second->displayName(), "Ada");
  EXPECT_EQ(second->avatar(), std::nullopt);
  EXPECT_EQ(second->persona().kind(), "public-figure");
  const auto payload = await(second->taskPersona());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->value("references").toString(), "Talks");
}

TEST_F(AgentProfileTest, APersonaSavedRightBeforeAPromptIsTheOneSent) {
  auto p = profile();
  // The three calls are started without waiting in between. The prompt's persona has to take in
  // the save queued ahead of it, and the refused name change in the middle must not break that.
  auto saving = p->savePersona(AgentPersona::fromJson(personaObject()));
  auto failing = p->savePresentation(std::nullopt, "");
  auto asking = p->taskPersona();
  EXPECT_TRUE(await(asking).has_value());
  EXPECT_EQ(changeFailure(std::move(failing)), "显示名称需为 1–80 个字");
  await(saving);
  EXPECT_EQ(p->displayName(), "VEKO Agent");
}

TEST_F(AgentProfileTest, AnUnreadableProfileIsKeptAndEveryUseFails) {
  struct Case {
    const char* what;
    QJsonObject stored;
    std::string expected;
  };
  // These objects go straight into the store, past the checks a save makes. A bad schema or
  // persona type gives the general text, while a bad name or avatar gives the same text as a
  // refused save.
  const QList<Case> cases = {
      {"schema 2",
       QJsonObject{{"schema", 2}, {"displayName", "A"}, {"avatar", QJsonValue::Null}, {"persona", personaObject()}},
       "Agent 设置无法读取，原数据已保留"},
      {"persona as text",
       QJsonObject{{"schema", 1}, {"displayName", "A"}, {"avatar", QJsonValue::Null}, {"persona", "x"}},
       "Agent 设置无法读取，原数据已保留"},
      {"blank name",
       QJsonObject{{"schema", 1}, {"displayName", " "}, {"avatar", QJsonValue::Null}, {"persona", personaObject()}},
       "显示名称需为 1–80 个字"},
      {"bad avatar", QJsonObject{{"schema", 1}, {"displayName", "A"}, {"avatar", "AAAA"}, {"persona", personaObject()}},
       "头像无效，请重新选择图片"},
  };
  for (const auto& c : cases) {
    await(store->saveSnapshot(scope, AgentProfile::kSnapshotKind, c.stored));
    auto p = profile();
    EXPECT_EQ(changeFailure(p->load()), c.expected) << c.what;
    // The new name is valid, so only the failed load can stop this save, which would otherwise
    // overwrite data that could not be read.
    EXPECT_EQ(changeFailure(p->savePresentation(std::nullopt, "New")), c.expected) << c.what;
    EXPECT_EQ(failureOf([&] { await(p->taskPersona()); }).toStdString(), c.expected) << c.what;
    EXPECT_EQ(p->displayName(), "VEKO Agent") << c.what;
    EXPECT_EQ(await(store->snapshot(scope, AgentProfile::kSnapshotKind)), c.stored) << c.what;
  }
}

TEST_F(AgentProfileTest, AFailedSaveChangesNothingAndDisposeEndsEveryUse) {
  auto p = profile();
  await(p->savePresentation(std::nullopt, "Ada"));
  const QJsonObject before = *await(store->snapshot(scope, AgentProfile::kSnapshotKind));
  // With no sealer calls left the save fails while storing. The limit is lifted again before the
  // snapshot is read back, since that read goes through the same store.
  sealer->callsLeft = 0;
  EXPECT_NE(changeFailure(p->savePresentation(std::nullopt, "Bea")), "");
  sealer->callsLeft = -1;
  EXPECT_EQ(p->displayName(), "Ada");
  EXPECT_EQ(await(store->snapshot(scope, AgentProfile::kSnapshotKind)), before);

  int notified = 0;
  // Connected before dispose, so the count covers dispose itself as well as the refused calls
  // after it.
  QObject::connect(p.get(), &AgentProfile::changed, [&] { ++notified; });
  p->dispose();
  EXPECT_EQ(failureOf([&] { await(p->taskPersona()); }).toStdString(), "账号已切换，请重新打开 Agent 设置");
  EXPECT_EQ(changeFailure(p->savePresentation(std::nullopt, "Cy")), "账号已切换，请重新打开 Agent 设置");
  EXPECT_EQ(notified, 0);

  // A read that completes after dispose fails too.
  auto late = profile();
  auto loading = late->load();
  late->dispose();
  EXPECT_EQ(changeFailure(std::move(loading)), "账号已切换，请重新打开 Agent 设置");
}

}  // namespace
}  // namespace veko::test
