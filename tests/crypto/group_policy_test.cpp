// The group admin policy: every member device must reach the same verdict on every admin action.

#include "app/core/backend/api.h"
#include "app/core/crypto/group_crypto_policy.h"

#include <gtest/gtest.h>
#include <QJsonArray>
#include <QJsonDocument>

namespace veko {
namespace {

QJsonObject json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// Owner o, admins a and a2, members m and m2; members may not invite.
QJsonObject basePolicy() {
  return json(R"({"version":3,"owner":"o","invite":false,"post":true,"keep":"x",
                  "roles":{"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member"},
                  "silenced":{"m2":"2030-01-01T00:00:00Z"}})");
}

struct Case {
  const char* name;
  const char* actor;
  const char* action;
  const char* data;
  // Expected roles after the action (JSON), or nullptr when the action is refused.
  const char* roles;
  const char* policyPatch = nullptr;  // fields replaced in the base policy first
};

const Case kCases[] = {
    // invite
    {"member may not invite when invite is off", "m", "invite", R"({"userIds":["x"]})", nullptr},
    {"member invites when invite is on", "m", "invite", R"({"userIds":["x"]})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member","x":"member"})", R"({"invite":true})"},
    {"outsider may not invite even when invite is on", "z", "invite", R"({"userIds":["x"]})", nullptr,
     R"({"invite":true})"},
    {"admin invite keeps existing roles", "a", "invite", R"({"userIds":["x","a2"]})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member","x":"member"})"},
    {"invite of present users changes only the version", "a", "invite", R"({"userIds":["m"]})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member"})"},
    {"invite needs a list", "a", "invite", R"({"userIds":[]})", nullptr},
    {"invite needs texts", "a", "invite", R"({"userIds":["x",7]})", nullptr},
    // remove
    {"owner removes an admin", "o", "remove", R"({"userId":"a"})",
     R"({"o":"owner","a2":"admin","m":"member","m2":"member"})"},
    {"admin removes a member", "a", "remove", R"({"userId":"m"})",
     R"({"o":"owner","a":"admin","a2":"admin","m2":"member"})"},
    {"admin may not remove an admin", "a", "remove", R"({"userId":"a2"})", nullptr},
    {"admin leaves", "a", "remove", R"({"userId":"a"})", R"({"o":"owner","a2":"admin","m":"member","m2":"member"})"},
    {"owner may not leave", "o", "remove", R"({"userId":"o"})", nullptr},
    {"member may not remove a member", "m", "remove", R"({"userId":"m2"})", nullptr},
    {"member leaves", "m", "remove", R"({"userId":"m"})", R"({"o":"owner","a":"admin","a2":"admin","m2":"member"})"},
    {"remove of a non-member", "o", "remove", R"({"userId":"x"})", nullptr},
    // role
    {"owner promotes a member", "o", "role", R"({"userId":"m","role":"admin"})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"admin","m2":"member"})"},
    {"role owner is refused", "o", "role", R"({"userId":"m","role":"owner"})", nullptr},
    {"admin may not change roles", "a", "role", R"({"userId":"m","role":"admin"})", nullptr},
    {"owner may not demote himself", "o", "role", R"({"userId":"o","role":"member"})", nullptr},
    {"role of a non-member", "o", "role", R"({"userId":"x","role":"member"})", nullptr},
    // owner
    {"owner hands over ownership", "o", "owner", R"({"userId":"m"})",
     R"({"o":"admin","a":"admin","a2":"admin","m":"owner","m2":"member"})"},
    {"ownership to oneself", "o", "owner", R"({"userId":"o"})", nullptr},
    {"admin may not hand over ownership", "a", "owner", R"({"userId":"m"})", nullptr},
    {"ownership to a non-member", "o", "owner", R"({"userId":"x"})", nullptr},
    // silence
    {"admin silences a member", "a", "silence", R"({"userId":"m","until":"2030-02-03T04:05:06.789+08:00"})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member"})"},
    {"silence until a date", "o", "silence", R"({"userId":"a","until":"2030-02-03"})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member"})"},
    {"silence until tomorrow is refused", "a", "silence", R"({"userId":"m","until":"tomorrow"})", nullptr},
    {"a date with words after it is refused", "a", "silence", R"({"userId":"m","until":"2030-02-03 tomorrow"})",
     nullptr},
    {"a date-time with text after its zone is refused", "a", "silence",
     R"({"userId":"m","until":"2030-02-03T04:05:06Zjunk"})", nullptr},
    {"admin may not silence an admin", "a", "silence", R"({"userId":"a2","until":"2030-02-03"})", nullptr},
    {"nobody silences the owner", "o", "silence", R"({"userId":"o","until":""})", nullptr},
    {"silence needs a text", "a", "silence", R"({"userId":"m","until":5})", nullptr},
    // permissions
    {"owner sets permissions", "o", "permissions", R"({"invite":true,"post":false})",
     R"({"o":"owner","a":"admin","a2":"admin","m":"member","m2":"member"})"},
    {"admin may not set permissions", "a", "permissions", R"({"invite":true,"post":false})", nullptr},
    {"permissions need bools", "o", "permissions", R"({"invite":"yes","post":false})", nullptr},
    // anything else, and policies no device could replay
    {"unknown action", "o", "kick", R"({"userId":"m"})", nullptr},
    {"a role outside the three", "o", "invite", R"({"userIds":["x"]})", nullptr,
     R"({"roles":{"o":"owner","m":"superuser"}})"},
    {"a role that prints like two entries", "o", "invite", R"({"userIds":["x"]})", nullptr,
     R"({"roles":{"o":"owner","m":"member|z:owner"}})"},
    {"a version that is not whole", "o", "invite", R"({"userIds":["x"]})", nullptr, R"({"version":1.5})"},
};

TEST(GroupPolicyTest, ActionsFollowTheRules) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QJsonObject policy = basePolicy();
    if (c.policyPatch) {
      const QJsonObject patch = json(c.policyPatch);
      for (auto it = patch.begin(); it != patch.end(); ++it) policy.insert(it.key(), it.value());
    }
    const QJsonObject before = policy;
    if (!c.roles) {
      try {
        changedGroupPolicy(policy, QString::fromUtf8(c.actor), QString::fromUtf8(c.action), json(c.data));
        ADD_FAILURE() << "accepted";
      } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), QStringLiteral("加密群管理权限验证失败"));
        EXPECT_EQ(e.status(), 0);
      }
      continue;
    }
    const QJsonObject next =
        changedGroupPolicy(policy, QString::fromUtf8(c.actor), QString::fromUtf8(c.action), json(c.data));
    EXPECT_EQ(policy, before) << "the input must stay unchanged";
    EXPECT_EQ(next.value("version").toDouble(), policy.value("version").toDouble() + 1);
    EXPECT_EQ(next.value("roles").toObject(), json(c.roles));
    EXPECT_EQ(next.value("keep"), QJsonValue("x")) << "unknown keys are kept";
  }
}

TEST(GroupPolicyTest, ActionsChangeTheirOwnFields) {
  const QJsonObject base = basePolicy();
  const QJsonObject handed = changedGroupPolicy(base, "o", "owner", json(R"({"userId":"m"})"));
  EXPECT_EQ(handed.value("owner"), QJsonValue("m"));

  const QJsonObject permitted = changedGroupPolicy(base, "o", "permissions", json(R"({"invite":true,"post":false})"));
  EXPECT_EQ(permitted.value("invite"), QJsonValue(true));
  EXPECT_EQ(permitted.value("post"), QJsonValue(false));

  const QJsonObject silenced = changedGroupPolicy(base, "a", "silence", json(R"({"userId":"m","until":"2030-02-03"})"));
  EXPECT_EQ(silenced.value("silenced").toObject(), json(R"({"m":"2030-02-03","m2":"2030-01-01T00:00:00Z"})"));
  const QJsonObject lifted = changedGroupPolicy(base, "a", "silence", json(R"({"userId":"m2","until":""})"));
  EXPECT_EQ(lifted.value("silenced").toObject(), QJsonObject());

  // Lifting a silence nobody has leaves an empty map that the canonical text still ends on.
  QJsonObject quiet = base;
  quiet.remove("silenced");
  const QJsonObject unsilenced = changedGroupPolicy(quiet, "a", "silence", json(R"({"userId":"m","until":""})"));
  ASSERT_TRUE(unsilenced.value("silenced").isObject());
  EXPECT_TRUE(canonicalPolicy(unsilenced).endsWith("|silenced"));

  // A removed member's silence goes with it.
  const QJsonObject removed = changedGroupPolicy(base, "o", "remove", json(R"({"userId":"m2"})"));
  EXPECT_FALSE(removed.value("silenced").toObject().contains("m2"));
}

TEST(GroupPolicyTest, CanonicalTextAndComparison) {
  const QJsonObject policy =
      json(R"({"version":3,"owner":"u1","invite":true,"post":false,"roles":{"u2":"admin","u1":"owner"}})");
  EXPECT_EQ(canonicalPolicy(policy), QStringLiteral("3|u1|true|false|u1:owner|u2:admin|silenced"));
  EXPECT_EQ(canonicalPolicy(json(R"({"version":1,"owner":"u1","roles":{"u1":"owner"},"silenced":{"u1":"2030"}})")),
            QStringLiteral("1|u1|null|null|u1:owner|silenced|u1:2030"));

  QJsonObject withEmptySilence = policy;
  withEmptySilence.insert("silenced", QJsonObject());
  QJsonObject withNullRole = policy;
  QJsonObject roles = policy.value("roles").toObject();
  roles.insert("u3", QJsonValue());
  withNullRole.insert("roles", roles);
  EXPECT_TRUE(samePolicy(policy, policy));
  EXPECT_TRUE(samePolicy(policy, withEmptySilence));
  EXPECT_TRUE(samePolicy(policy, withNullRole));

  // A server could print a different policy into the same text; field by field they differ.
  const QJsonObject forged =
      json(R"({"version":3,"owner":"u1","invite":true,"post":false,"roles":{"u1":"owner|u2:admin"}})");
  EXPECT_EQ(canonicalPolicy(forged), canonicalPolicy(policy));
  EXPECT_FALSE(samePolicy(policy, forged));
  const QJsonObject colon =
      json(R"({"version":3,"owner":"u1","invite":true,"post":false,"roles":{"u1:owner|u2":"admin"}})");
  EXPECT_FALSE(samePolicy(policy, colon));

  const struct {
    const char* patch;
  } differing[] = {{R"({"version":4})"},
                   {R"({"owner":"u2"})"},
                   {R"({"invite":false})"},
                   {R"({"post":null})"},
                   {R"({"roles":{"u1":"owner","u2":"member"}})"},
                   {R"({"silenced":{"u2":"2030-01-01"}})"}};
  for (const auto& d : differing) {
    SCOPED_TRACE(d.patch);
    QJsonObject other = policy;
    const QJsonObject patch = json(d.patch);
    for (auto it = patch.begin(); it != patch.end(); ++it) other.insert(it.key(), it.value());
    EXPECT_FALSE(samePolicy(policy, other));
  }
}

}  // namespace
}  // namespace veko
