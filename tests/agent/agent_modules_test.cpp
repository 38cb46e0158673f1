// The module format and the per-account module library, on a real ChatStore with the test sealer.

#include "app/core/agent/agent_modules.h"
#include "app/core/agent/agent_records.h"
#include "app/core/backend/api.h"
#include "app/core/store/chat_store.h"
#include "tests/agent/agent_store_fixture.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <functional>

namespace veko::test {
namespace {

// A valid module for the given schema, which the table tests then spoil in one place. The tools
// key appears from schema 2 on, because schema 1 refuses it and schema 2 fails without it.
QJsonObject baseModule(int schema = 1) {
  QJsonObject module{{"schema", schema},
                     {"id", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                     {"version", 1},
                     {"name", "Review"},
                     {"summary", "Reviews diffs"},
                     {"category", "general"},
                     {"models", QJsonArray()},
                     {"rules", "Read before writing."},
                     {"examples", ""},
                     {"checks", ""}};
  if (schema >= 2) module.insert("tools", QJsonArray{"module_code_map"});
  return module;
}

QString textOf(const QJsonObject& object) {
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Built only from its arguments, so two calls with the same arguments give the same text and hash.
// Tests rely on this when they rebuild a module to ask about it, and on other rules giving a
// different text under the same key.
AgentModule moduleWith(const QString& id, int version, QStringList models = {}, const QString& rules = "Rules.") {
  AgentModuleDraft draft;
  draft.category = "backend";
  draft.id = id;
  draft.version = version;
  // For the small numbers passed to idOf the first four digits are all zero, so these names are
  // alike. Tell modules apart by key, not by name.
  draft.name = "Module " + id.left(4);
  draft.summary = "Summary";
  draft.rules = rules;
  draft.models = models;
  return AgentModule::create(draft);
}

// Writes n as eight lower-case hex digits, so 11 gives 0000000b-0000-4000-8000-000000000000.
// Upper-case ids are refused by the format.
QString idOf(int n) { return QStringLiteral("%1-0000-4000-8000-000000000000").arg(n, 8, 16, QLatin1Char('0')); }

// A PNG header of the given size, base64: the check reads only the signature and the IHDR chunk.
QString png(quint32 width, quint32 height, int padding = 0) {
  // The explicit lengths here and below keep the zero bytes, at which a plain C string would end.
  // Signature, chunk start, two sizes and the tail add up to 8 + 8 + 8 + 9 = 33 bytes before the
  // padding.
  QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
  bytes += QByteArray("\0\0\0\x0dIHDR", 8);
  // PNG stores its sizes with the highest byte first, so 128 becomes 00 00 00 80.
  for (quint32 v : {width, height}) {
    bytes += char(v >> 24);
    bytes += char(v >> 16);
    bytes += char(v >> 8);
    bytes += char(v);
  }
  bytes += QByteArray("\x08\x06\0\0\0\0\0\0\0", 9);
  bytes += QByteArray(padding, 'x');
  return QString::fromLatin1(bytes.toBase64());
}

// Turns each kind of failure into one comparable string: the message of an ApiException, "code:"
// and the code of an AgentFailure, or "json" for text that does not parse. An empty string means
// success, and other exceptions pass through.
std::string failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const ApiException& e) {
    return e.message().toStdString();
  } catch (const AgentFailure& e) {
    return "code:" + e.code().toStdString();
  } catch (const std::invalid_argument&) {
    return "json";
  }
  return "";
}

TEST(AgentModuleFormat, ParseTableAcrossBoundsAndSchemas) {
  // Each call starts from a fresh base module and applies one change, so a row's failure can come
  // only from that change.
  const auto with = [](std::function<void(QJsonObject&)> change, int schema = 1) {
    QJsonObject object = baseModule(schema);
    change(object);
    return textOf(object);
  };
  const QString noop = textOf(baseModule());
  struct Case {
    const char* what;
    QString text;
    std::string expected;
  };
  // The expected text shows which check refused: the general format, the text fields, the models
  // or the tools. Lengths are taken before trimming: 79 letters between two spaces make 81 and
  // fail, although the trimmed name would fit.
  const QList<Case> cases = {
      {"valid", noop, ""},
      {"not json", "{nope", "json"},
      {"array", "[]", "模块格式无效"},
      {"version 0", with([](auto& o) { o["version"] = 0; }), "模块格式无效"},
      {"version 1001", with([](auto& o) { o["version"] = 1001; }), "模块格式无效"},
      {"version 1.5", with([](auto& o) { o["version"] = 1.5; }), "模块格式无效"},
      {"upper-case id", with([](auto& o) { o["id"] = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"; }), "模块格式无效"},
      {"id with a line feed", with([](auto& o) { o["id"] = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\n"; }),
       "模块格式无效"},
      {"extra key", with([](auto& o) { o["author"] = "x"; }), "模块格式无效"},
      {"schema 1 with tools", with([](auto& o) { o["tools"] = QJsonArray(); }), "模块格式无效"},
      {"schema 4", with([](auto& o) { o["schema"] = 4; }), "模块格式无效"},
      {"unknown category", with([](auto& o) { o["category"] = "misc"; }), "模块格式无效"},
      {"empty examples", with([](auto& o) { o["examples"] = ""; }), ""},
      {"blank rules", with([](auto& o) { o["rules"] = "   "; }), "请检查模块名称、说明和规则"},
      {"name of 81 with spaces", with([](auto& o) { o["name"] = " " + QString(79, 'n') + " "; }),
       "请检查模块名称、说明和规则"},
      {"name of 80", with([](auto& o) { o["name"] = QString(80, 'n'); }), ""},
      {"checks of 3001", with([](auto& o) { o["checks"] = QString(3001, 'c'); }), "请检查模块名称、说明和规则"},
      {"missing summary", with([](auto& o) { o.remove("summary"); }), "请检查模块名称、说明和规则"},
      {"summary of 301", with([](auto& o) { o["summary"] = QString(301, 's'); }), "请检查模块名称、说明和规则"},
      {"rules of 8001", with([](auto& o) { o["rules"] = QString(8001, 'r'); }), "请检查模块名称、说明和规则"},
      {"rules of 8000", with([](auto& o) { o["rules"] = QString(8000, 'r'); }), ""},
      {"examples of 3001", with([](auto& o) { o["examples"] = QString(3001, 'e'); }), "请检查模块名称、说明和规则"},
      {"model of 81", with([](auto& o) { o["models"] = QJsonArray{QString(81, 'm')}; }), "适用模型格式无效"},
      {"eight models", with([](auto& o) { o["models"] = QJsonArray{"a", "b", "c", "d", "e", "f", "g", "h"}; }), ""},
      {"models not a list", with([](auto& o) { o["models"] = "gpt"; }), "适用模型格式无效"},
      {"models empty string", with([](auto& o) { o["models"] = QJsonArray{""}; }), "适用模型格式无效"},
      {"nine models", with([](auto& o) { o["models"] = QJsonArray{"a", "b", "c", "d", "e", "f", "g", "h", "i"}; }),
       "适用模型格式无效"},
      {"schema 2 sql probe", with([](auto& o) { o["tools"] = QJsonArray{"module_sql_probe"}; }, 2),
       "此工具需要模块格式版本 3"},
      {"schema 3 sql probe", with([](auto& o) { o["tools"] = QJsonArray{"module_sql_probe"}; }, 3), ""},
      {"schema 2 without tools", with([](auto& o) { o.remove("tools"); }, 2), "code:module_tools_unsupported"},
      {"duplicate tools",
       with(
           [](auto& o) {
             // The tool is known and schema 2 allows it, so the repetition is the only thing left
             // to refuse.
             o["tools"] = QJsonArray{"module_code_map", "module_code_map"};
           },
           2),
       "code:module_tools_unsupported"},
      {"unknown tool", with([](auto& o) { o["tools"] = QJsonArray{"module_shell"}; }, 3),
       "code:module_tools_unsupported"},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { AgentModule::parse(c.text); }), c.expected) << c.what;
}

TEST(AgentModuleFormat, SizeAndHashBindTheExactText) {
  // Escaped characters take six bytes for one UTF-16 unit, so the byte bound is reached within the
  // unit bounds of rules and examples.
  QJsonObject object = baseModule();
  // Placeholders are filled in as text because QJsonDocument would write the character itself
  // instead of its escape. They are upper case so that replacing them leaves the lower-case keys
  // alone.
  object["rules"] = "RULES";
  object["examples"] = "EXAMPLES";
  const QString skeleton = textOf(object);
  // Room is what remains of the byte limit once the 5 bytes of RULES and the 8 of EXAMPLES are
  // taken out again.
  const qsizetype room = AgentModule::kMaxUtf8Bytes - (skeleton.toUtf8().size() - 5 - 8);
  const qsizetype escapes = room / 6;
  // Makes sure the 8000 escapes in rules, 48000 bytes, do not already use up the room, so that
  // examples has something to fill.
  ASSERT_GT(escapes, 8000);
  const QString rules = QString("\\u4e2d").repeated(8000);
  const qsizetype rest = room - 8000 * 6;
  // Whole escapes fill the rest in steps of six bytes and plain letters make up the remainder. A
  // rest of 20 would give three escapes and two letters.
  const QString examples = QString("\\u4e2d").repeated(rest / 6) + QString(rest % 6, 'x');
  ASSERT_LE(rest / 6 + rest % 6, 3000);
  const QString exact = QString(skeleton).replace("RULES", rules).replace("EXAMPLES", examples);
  ASSERT_EQ(exact.toUtf8().size(), AgentModule::kMaxUtf8Bytes);
  EXPECT_EQ(failureOf([&] { AgentModule::parse(exact); }), "");
  // One more letter is one byte over the limit. The failure carries the same message as a wrong
  // hash, not the one for overlong fields.
  const QString over = QString(exact).replace("\"examples\":\"", "\"examples\":\"x");
  EXPECT_EQ(failureOf([&] { AgentModule::parse(over); }), "模块校验失败，请重新下载");

  // Whitespace in the text is part of its identity: the hash and the stored text are of these bytes.
  const QString spaced = "{ " + textOf(baseModule()).mid(1);
  // The space after the brace means nothing in JSON and would be lost if the text were parsed and
  // written again, which would change the hash.
  const AgentModule module = AgentModule::parse(spaced);
  EXPECT_EQ(module.text(), spaced);
  const QString hash =
      QString::fromLatin1(QCryptographicHash::hash(spaced.toUtf8(), QCryptographicHash::Sha256).toHex());
  EXPECT_EQ(module.hash(), hash);
  EXPECT_EQ(failureOf([&] { AgentModule::parse(spaced, hash); }), "");
  // The hash is compared as text, so the same digits in upper case do not match.
  EXPECT_EQ(failureOf([&] { AgentModule::parse(spaced, hash.toUpper()); }), "模块校验失败，请重新下载");
  EXPECT_EQ(module.key(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@1");
}

TEST(AgentModuleFormat, CreatePicksTheSchemaAndWritesCompactOrderedText) {
  AgentModuleDraft draft;
  draft.category = "python";
  draft.name = "  Lint  ";
  draft.summary = "Finds lint";
  draft.rules = "\nRun it.\n";
  draft.version = 3;
  // The draft has no id, so create makes one, and a new one on each call. Without tools it picks
  // schema 1, the lowest that fits.
  const AgentModule plain = AgentModule::create(draft);
  EXPECT_EQ(plain.schema(), 1);
  EXPECT_FALSE(plain.object().contains("tools"));
  // Name and rules are trimmed before they are stored, including the line feeds around the rules.
  EXPECT_EQ(plain.name(), "Lint");
  EXPECT_EQ(plain.rules(), "Run it.");
  EXPECT_TRUE(QRegularExpression(
                  QRegularExpression::anchoredPattern("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
                  .match(plain.id())
                  .hasMatch());
  EXPECT_NE(AgentModule::create(draft).id(), plain.id());
  // QJsonObject sorts its keys, so this start and the end checked below hold only because the
  // fields are written in a fixed order. The hash covers the text, so changing that order would
  // change the hash of newly created modules.
  EXPECT_TRUE(plain.text().startsWith("{\"schema\":1,\"id\":\"" + plain.id() + "\",\"version\":3,\"name\":\"Lint\""));
  EXPECT_TRUE(plain.text().endsWith(",\"examples\":\"\",\"checks\":\"\"}"));

  draft.tools = {"module_code_map"};
  const AgentModule two = AgentModule::create(draft);
  EXPECT_EQ(two.schema(), 2);
  // From schema 2 on, tools stands directly after schema and before the id.
  EXPECT_TRUE(two.text().startsWith("{\"schema\":2,\"tools\":[\"module_code_map\"],\"id\""));
  // The schema follows from the tools chosen: module_code_map needs 2, module_web_preview needs 3.
  draft.tools = {"module_web_preview"};
  EXPECT_EQ(AgentModule::create(draft).schema(), 3);
  // The bound of 80 holds for created modules as well as for parsed ones.
  draft.name = QString(81, 'n');
  EXPECT_EQ(failureOf([&] { AgentModule::create(draft); }), "请检查模块名称、说明和规则");
}

TEST(AgentModuleFormat, ModelSupportAndAvatarCheck) {
  // An empty model list fits any model.
  EXPECT_TRUE(moduleWith(idOf(1), 1).supports(QString("anything")));
  const AgentModule deep = moduleWith(idOf(1), 1, {"DeepSeek"});
  // An entry needs to match only part of the model's name, and case does not matter.
  EXPECT_TRUE(deep.supports(QString("deepseek-chat")));
  // With no model known there is nothing to conflict with, so the module counts as fitting.
  EXPECT_TRUE(deep.supports(std::nullopt));
  EXPECT_FALSE(deep.supports(QString("gpt-4o")));

  struct Case {
    const char* what;
    std::optional<QString> avatar;
    bool ok;
  };
  // Base64 writes 4 characters for every 3 bytes, started groups included. 33 + 49119 = 49152
  // bytes give exactly 65536 characters; one byte more starts another group and gives 65540.
  const QString big = png(64, 64, 49120);
  ASSERT_GT(big.size(), 65536);
  ASSERT_EQ(png(64, 64, 49119).size(), 65536);
  // Having no avatar is valid. The 128 and 129 rows sit on either side of the width limit, and a
  // side of 0 is refused too. The last two rows do the same for the length of the text.
  const QList<Case> cases = {
      {"none", std::nullopt, true},
      {"128x128", png(128, 128), true},
      {"1x1", png(1, 1), true},
      {"129x1", png(129, 1), false},
      {"0x5", png(0, 5), false},
      {"jpeg", QString::fromLatin1(QByteArray("\xff\xd8\xff\xe0", 4).append(QByteArray(40, 'j')).toBase64()), false},
      {"not base64", "!!!!", false},
      {"too short", QString::fromLatin1(QByteArray("\x89PNG\r\n\x1a\n", 8).toBase64()), false},
      {"65,536 characters", png(64, 64, 49119), true},
      {"over 65,536 characters", big, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failureOf([&] { validateModuleAvatar(c.avatar); }), c.ok ? "" : "头像无效，请重新选择图片") << c.what;
}

class AgentModulesTest : public AgentStoreFixture {
 protected:
  // Each call gives a new library on the same store and scope. It knows nothing until it reads the
  // snapshot, so a second one shows what was really saved.
  std::unique_ptr<AgentModules> library() { return std::make_unique<AgentModules>(store, scope); }
  // An exception inside the task comes out when it is awaited, so the await has to happen within
  // failureOf.
  static std::string changeFailure(QCoro::Task<void>&& task) {
    return failureOf([&] { await(task); });
  }
};

TEST_F(AgentModulesTest, InstallChooseAndCustomizeSurviveASecondLibrary) {
  auto first = library();
  await(first->load());
  EXPECT_TRUE(first->versions().isEmpty());
  int notified = 0;
  // Connected after load, so the count of 3 below covers the installs alone, one signal for each.
  QObject::connect(first.get(), &AgentModules::changed, [&] { ++notified; });

  // Installed in an order the key sort would reverse.
  const AgentModule b1 = moduleWith(idOf(0xb), 1);
  const AgentModule a1 = moduleWith(idOf(0xa), 1);
  const AgentModule b2 = moduleWith(idOf(0xb), 2);
  await(first->install(b2, false, png(16, 16)));
  await(first->install(a1, true));
  await(first->install(b1, false));
  EXPECT_EQ(notified, 3);
  // Without a session id the choice is the default. The next toggle, in s1, copies that default
  // and adds b1 to it, which is why s1 holds two modules later on.
  await(first->toggle(std::nullopt, a1, QString("m")));
  await(first->toggle(QString("s1"), b1, QString("m")));
  await(first->customize(a1, "  Mine  ", png(8, 8)));

  auto second = library();
  await(second->load());
  QStringList keys;
  for (const auto& m : second->versions()) keys << m.key();
  // Versions come back in the order of installation, which survives the save and the reload.
  EXPECT_EQ(keys, (QStringList{b2.key(), a1.key(), b1.key()}));
  QStringList latest;
  for (const auto& m : second->latest()) latest << m.key();
  // Latest keeps one entry per id, the one with the highest version: b2 stays although b1 was
  // installed after it.
  EXPECT_EQ(latest, (QStringList{b2.key(), a1.key()}));
  EXPECT_TRUE(second->owned(a1));
  EXPECT_FALSE(second->owned(b1));
  EXPECT_EQ(second->displayName(a1), "Mine");
  EXPECT_EQ(second->avatar(a1), png(8, 8));
  EXPECT_EQ(second->avatar(b2), png(16, 16));
  // Avatars belong to a single version, not to the id, so the picture given to b2 does not show on
  // b1.
  EXPECT_EQ(second->avatar(b1), std::nullopt);
  EXPECT_EQ(second->displayName(b1), b1.name());
  // Toggling in a session without its own choice starts from the empty key's choice.
  ASSERT_EQ(second->selected(QString("s1")).size(), 2);
  EXPECT_EQ(second->selected(QString("s1")).last().key(), b1.key());
  // A session without a choice of its own takes the empty key's.
  ASSERT_EQ(second->selected(QString("other")).size(), 1);
  EXPECT_EQ(second->selected(QString("other")).first().key(), a1.key());

  // The last argument resets the presentation. The name passed along is not used, and the module's
  // own name shows again.
  await(second->customize(a1, "ignored", std::nullopt, true));
  EXPECT_EQ(second->displayName(a1), a1.name());
  EXPECT_EQ(changeFailure(second->customize(a1, "   ")), "名称需为 1–80 个字");
  EXPECT_EQ(changeFailure(second->customize(moduleWith(idOf(0xc), 1), "x")), "请先安装模块");
  // Same id and version but different rules. A version already installed cannot be replaced by
  // other content under its key.
  EXPECT_EQ(changeFailure(second->install(moduleWith(idOf(0xa), 1, {}, "Other rules."), false)),
            "同一版本内容不一致，请另存为自己的模块");
  EXPECT_EQ(changeFailure(second->install(moduleWith(idOf(0xc), 1), false, png(200, 1))), "头像无效，请重新选择图片");
}

TEST_F(AgentModulesTest, ToggleReplacesVersionsRemovesAndBoundsTheChoice) {
  auto modules = library();
  const AgentModule a1 = moduleWith(idOf(1), 1);
  const AgentModule a2 = moduleWith(idOf(1), 2);
  const AgentModule b = moduleWith(idOf(2), 1);
  const AgentModule c = moduleWith(idOf(3), 1);
  const AgentModule d = moduleWith(idOf(4), 1);
  const AgentModule deep = moduleWith(idOf(5), 1, {"deepseek"});
  // Both versions of the first module are installed side by side; only a choice is limited to one
  // version of each id.
  for (const auto& m : {a1, a2, b, c, d, deep}) await(modules->install(m, false));
  const auto keysOf = [&](const std::optional<QString>& session) {
    QStringList keys;
    for (const auto& m : modules->selected(session)) keys << m.key();
    return keys;
  };
  const std::optional<QString> s("s");

  await(modules->toggle(s, a1, QString("m")));
  // Choosing another version of a chosen module takes the old one's place instead of adding an
  // entry.
  await(modules->toggle(s, a2, QString("m")));
  EXPECT_EQ(keysOf(s), QStringList{a2.key()});
  await(modules->toggle(s, b, QString("m")));
  await(modules->toggle(s, c, QString("m")));
  // The fourth module is refused and, as the next check shows, the three already chosen stay as
  // they were.
  EXPECT_EQ(changeFailure(modules->toggle(s, d, QString("m"))), "最多组合三个模块，内容合计不超过 32000 字");
  EXPECT_EQ(keysOf(s), (QStringList{a2.key(), b.key(), c.key()}));
  // Toggling exactly the chosen version removes it.
  await(modules->toggle(s, a2, QString("m")));
  EXPECT_EQ(keysOf(s), (QStringList{b.key(), c.key()}));
  // Two modules are chosen at this point, so there is room for a third and only the model can be
  // the reason.
  EXPECT_EQ(changeFailure(modules->toggle(s, deep, QString("gpt-4o"))), "此模块适用的模型与当前模型不匹配");

  // The content bound counts the texts' UTF-16 units: two full modules fit, a third does not.
  const auto heavy = [](int n) {
    AgentModuleDraft draft;
    draft.category = "c";
    draft.id = idOf(n);
    draft.name = "Heavy";
    draft.summary = "Heavy";
    // 8000 + 3000 + 3000 gives 14000 units besides the JSON around them. Two such texts stay a
    // little above 28000 and fit into 32000; three pass 42000.
    draft.rules = QString(8000, 'r');
    draft.examples = QString(3000, 'e');
    draft.checks = QString(3000, 'c');
    return AgentModule::create(draft);
  };
  const QList<AgentModule> full{heavy(11), heavy(12), heavy(13)};
  for (const auto& m : full) await(modules->install(m, false));
  await(modules->choose(s, full.mid(0, 2)));
  // Three modules are within the count, so this refusal comes from the content bound, although
  // both bounds share one message.
  EXPECT_EQ(changeFailure(modules->choose(s, full)), "最多组合三个模块，内容合计不超过 32000 字");
  EXPECT_EQ(changeFailure(modules->choose(s, {moduleWith(idOf(10), 1)})), "请先安装模块");
  // Unlike toggle, choose does not swap versions: a list with two versions of one id is refused as
  // a whole.
  EXPECT_EQ(changeFailure(modules->choose(s, {a1, a2})), "最多组合三个模块，内容合计不超过 32000 字");

  // The empty-key choice stands in only for sessions with no entry at all.
  await(modules->choose(std::nullopt, {b}));
  await(modules->choose(s, {c}));
  // Removing the last module leaves an empty entry for the session. It must not be dropped, or the
  // session would fall back to the default module b.
  await(modules->toggle(s, c, QString("m")));
  EXPECT_TRUE(keysOf(s).isEmpty());
  EXPECT_EQ(keysOf(QString("fresh")), QStringList{b.key()});
}

TEST_F(AgentModulesTest, TaskModulesRefuseAModuleUnfitForTheModel) {
  auto modules = library();
  const AgentModule any = moduleWith(idOf(1), 1);
  const AgentModule deep = moduleWith(idOf(2), 1, {"deepseek"});
  await(modules->install(any, false));
  await(modules->install(deep, false));
  await(modules->choose(QString("s"), {any, deep}));
  // The result holds the full module texts in the order chosen, not their keys.
  EXPECT_EQ(await(modules->taskModules(QString("s"), QString("DeepSeek-Chat"))),
            (QStringList{any.text(), deep.text()}));
  // One unfit module fails the whole call instead of being left out, and the message names it so
  // that the user knows which to change.
  EXPECT_EQ(failureOf([&] { await(modules->taskModules(QString("s"), QString("gpt-4o"))); }),
            "「" + deep.name().toStdString() + "」适用的模型与当前模型不匹配，请切换模块");
  // A session with no choice, and no default to take its place, gives an empty list and no
  // failure.
  EXPECT_TRUE(await(modules->taskModules(QString("other"), QString("gpt-4o"))).isEmpty());
}

TEST_F(AgentModulesTest, VersionLimitCountsDistinctVersionsOnly) {
  auto modules = library();
  // The store is filled to the limit with a single snapshot. The order goes into its own list
  // because a JSON object sorts its keys.
  QJsonObject versions;
  QJsonArray order;
  for (int i = 0; i < AgentModules::kMaxVersions; ++i) {
    const AgentModule m = moduleWith(idOf(i + 1), 1);
    versions.insert(m.key(), m.text());
    order.append(m.key());
  }
  await(store->saveSnapshot(
      scope, AgentModules::kSnapshotKind,
      QJsonObject{
          {"versions", versions}, {"versionOrder", order}, {"mine", QJsonArray()}, {"choices", QJsonObject()}}));
  // The library was not loaded beforehand, so install has to read the stored versions itself
  // before it can know that the limit is reached.
  EXPECT_EQ(changeFailure(modules->install(moduleWith(idOf(0x999), 1), false)), "本机模块版本数量已达上限");
  // A version already present adds nothing to the count, so installing it again succeeds at the
  // limit and still marks it as owned.
  EXPECT_EQ(changeFailure(modules->install(moduleWith(idOf(1), 1), true)), "");
  EXPECT_EQ(modules->versions().size(), AgentModules::kMaxVersions);
  EXPECT_TRUE(modules->owned(moduleWith(idOf(1), 1)));
}

TEST_F(AgentModulesTest, AFailedLoadKeepsTheStoredBytesAndIsReadAgain) {
  // The stored text names a schema that parse refuses. One such version fails the whole load
  // instead of being skipped.
  const QJsonObject bad{
      {"versions", QJsonObject{{"x@1", "{\"schema\":9}"}}}, {"mine", QJsonArray()}, {"choices", QJsonObject()}};
  await(store->saveSnapshot(scope, AgentModules::kSnapshotKind, bad));
  auto modules = library();
  EXPECT_EQ(changeFailure(modules->load()), "模块格式无效");
  // The install tries the load again and stops at the same failure. Going on with an empty library
  // would overwrite the stored modules with just this one.
  EXPECT_EQ(changeFailure(modules->install(moduleWith(idOf(1), 1), false)), "模块格式无效");
  EXPECT_EQ(await(store->snapshot(scope, AgentModules::kSnapshotKind)), bad);
  EXPECT_TRUE(modules->versions().isEmpty());

  // The failed read is forgotten: once the data is good again, load succeeds.
  const AgentModule good = moduleWith(idOf(1), 1);
  // Written past the library, straight into the store. The snapshot has no versionOrder, and
  // loading accepts that.
  await(store->saveSnapshot(
      scope, AgentModules::kSnapshotKind,
      QJsonObject{
          {"versions", QJsonObject{{good.key(), good.text()}}}, {"mine", QJsonArray()}, {"choices", QJsonObject()}}));
  await(modules->load());
  EXPECT_EQ(modules->versions().size(), 1);
}

TEST_F(AgentModulesTest, OddlyShapedEntriesBesideValidVersionsReadAsEmpty) {
  const AgentModule good = moduleWith(idOf(1), 1);
  // The versions are valid while every other field has the wrong type. Unlike a bad version, these
  // fields do not fail the load; each reads as if nothing were stored.
  await(store->saveSnapshot(scope, AgentModules::kSnapshotKind,
                            QJsonObject{{"versions", QJsonObject{{good.key(), good.text()}}},
                                        {"mine", "not a list"},
                                        {"choices", QJsonArray{1, 2}},
                                        {"presentation", QJsonObject{{good.id(), 5}}},
                                        {"artwork", "x"}}));
  auto modules = library();
  await(modules->load());
  EXPECT_FALSE(modules->owned(good));
  EXPECT_TRUE(modules->selected(QString("s")).isEmpty());
  EXPECT_EQ(modules->displayName(good), good.name());
  EXPECT_EQ(modules->avatar(good), std::nullopt);
  // A change rebuilds what it touches.
  await(modules->install(good, true));
  // The stored choices were an array, so saving this one has to replace it with an object keyed by
  // session.
  await(modules->choose(QString("s"), {good}));
  EXPECT_TRUE(modules->owned(good));
  EXPECT_EQ(modules->selected(QString("s")).size(), 1);
}

TEST_F(AgentModulesTest, ChangesStartedBackToBackApplyInOrderAndAFailedSaveChangesNothing) {
  auto modules = library();
  const AgentModule a = moduleWith(idOf(1), 1);
  const AgentModule b = moduleWith(idOf(2), 1);
  // Started without waiting: each step runs on the result of the one before.
  auto installA = modules->install(a, false);
  auto installB = modules->install(b, false);
  auto chooseBoth = modules->choose(QString("s"), {a, b});
  // The result depends on the order: after chooseBoth this removes a and leaves b. Had it run
  // first, chooseBoth would have overwritten it and both would be chosen.
  auto dropA = modules->toggle(QString("s"), a, std::nullopt);
  await(installA);
  await(installB);
  await(chooseBoth);
  await(dropA);
  ASSERT_EQ(modules->selected(QString("s")).size(), 1);
  EXPECT_EQ(modules->selected(QString("s")).first().key(), b.key());

  const QJsonObject before = *await(store->snapshot(scope, AgentModules::kSnapshotKind));
  // With no calls left the sealer fails, and so does the save. Setting -1 afterwards lifts the
  // limit for the steps that follow.
  sealer->callsLeft = 0;
  EXPECT_NE(changeFailure(modules->install(moduleWith(idOf(3), 1), true)), "");
  sealer->callsLeft = -1;
  // The change must not show in memory before it is stored: the library still has two versions,
  // and the snapshot is as it was.
  EXPECT_EQ(modules->versions().size(), 2);
  EXPECT_FALSE(modules->owned(moduleWith(idOf(3), 1)));
  EXPECT_EQ(await(store->snapshot(scope, AgentModules::kSnapshotKind)), before);

  // After dispose a queued change still saves but tells no one.
  int notified = 0;
  QObject::connect(modules.get(), &AgentModules::changed, [&] { ++notified; });
  // Started before dispose and awaited after it, so the change is still under way when the library
  // is disposed.
  auto late = modules->install(moduleWith(idOf(4), 1), false);
  modules->dispose();
  await(late);
  EXPECT_EQ(notified, 0);
  EXPECT_EQ(library()->versions().size(), 0);  // not loaded: a new library shows nothing until it loads
  auto reread = library();
  await(reread->load());
  // Modules 1, 2 and 4. The third is missing because its save failed.
  EXPECT_EQ(reread->versions().size(), 3);
}

}  // namespace
}  // namespace veko::test
