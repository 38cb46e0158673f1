// The module details dialog over a real library and the scripted market: install with the hash check,
// version switches, content conflicts, publishing with its receipt, withdrawing, reporting, trying, and
// ids that must stay one path segment.
#include "app/core/demo/demo.h"
#include "app/ui/agent/agent_module_market.h"
#include "app/ui/kit/accessibility.h"
#include "tests/agent_ui/modules_page_fixture.h"
#include "tests/support/keyboard_sweep.h"
#include "tests/support/session_probe.h"
#include "tests/support/shown_chinese.h"

#include <algorithm>

namespace veko::test {
namespace {

// These tests open module details from the library or the market list and check what the dialog
// shows, which actions it offers and which requests reach the scripted server. Most of them first
// script routes and catalogue entries or install local modules, then open the page, open a card
// and press actions by their text. The page's busy state and its toasts are shared by the steps of
// a test, so a step often waits for the page to be idle, or drains the toasts, before the next
// begins. The account signed in by the fixture is "owner", which is why owner ids in the replies
// decide what may be withdrawn.
class ModuleDetails : public ModulesPageTest {
 protected:
  // A market module of `owner` in versions 1..3; the detail answers version 3.
  void serveModule(int n, const QString& owner, bool official = false, const QString& state = "published") {
    const QString id = moduleId(n);
    for (int v : {1, 2, 3}) {
      // Name, author and tools differ between versions, so a test can tell which version the
      // dialog really shows. Only version 3 carries a tool, so the tools label has to disappear
      // after a switch to 1 or 2.
      const AgentModule module = makeModule(id, v, QStringLiteral("远端模块 v%1").arg(v), "backend", {},
                                            v == 3 ? QStringList{"module_code_map"} : QStringList{});
      const QJsonObject facts{{"author", QStringLiteral("作者%1").arg(v)},
                              {"official", official},
                              {"ownerId", owner},
                              {"state", state},
                              {"avatar", QJsonValue::Null}};
      server.route("GET", "/agent-modules/" + id + "/versions/" + QString::number(v),
                   TestResponse::json(versionReply(module, facts)));
      if (v == 3) {
        // The version list is given out of order on purpose: a dialog that merely copied it would
        // show 1, 3, 2 and not 3, 2, 1.
        server.route("GET", "/agent-modules/" + id, TestResponse::json(versionReply(module, facts, {1, 3, 2})));
        // The module adds one catalogue entry, for its newest version. Entries are appended, so
        // the order of the calls sets the index that openRemote takes.
        catalogue << marketEntry(module, official);
      }
    }
  }

  ModuleDetailsDialog* openRemote(int index = 0) {
    auto* card = cards(page->marketList(), false).value(index);
    // A gtest ASSERT cannot be used in a function that returns a value, so the missing card is
    // recorded here and the early return keeps the null pointer from being used.
    EXPECT_NE(card, nullptr);
    if (!card) return nullptr;
    click(card->actionButton());
    return waitForDialog();
  }

  // The texts keep the order of the dialog's actions, so comparing them checks order as well as
  // presence.
  QStringList actionTexts(ModuleDetailsDialog* dialog) const {
    QStringList out;
    for (auto* b : dialog->actions()) out << b->text();
    return out;
  }
  // Returns null when no action has this text, which the tests use to prove an action is absent.
  // Look the button up again after a switch or a library change, because the dialog then makes its
  // controls anew.
  QPushButton* action(ModuleDetailsDialog* dialog, const QString& text) const {
    for (auto* b : dialog->actions())
      if (b->text() == text) return b;
    return nullptr;
  }
  // The yes button of the confirmation shown above the dialog.
  void answerConfirmation(const QString& yes) {
    // The question is put up by a coroutine after the click, so pending events must run before its
    // button can be found.
    settle();
    // The search is limited to the top of the navigator, so a button with the same text on the
    // page below is not pressed by mistake. The ASSERT ends only this helper; the calling test
    // goes on after a failure.
    auto* button = buttonWithText(yes, nav->top());
    ASSERT_NE(button, nullptr) << yes.toStdString();
    click(button);
  }
};

TEST_F(ModuleDetails, MarketModuleInstallsAfterTheHashCheck) {
  serveModule(300, "someone");
  serveCatalogue();
  openPage();
  openMarket();
  auto* dialog = openRemote();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(server.last("GET", "/agent-modules/" + moduleId(300)).has_value());
  EXPECT_EQ(server.last("GET", "/agent-modules/" + moduleId(300))->query(), "schema=3");
  EXPECT_TRUE(page->busy());  // the opening runs under the page's guard while the dialog is open
  EXPECT_EQ(actionTexts(dialog), QStringList({"举报", "安装此版本", "关闭"}));
  // The reply listed 1, 3, 2; the dialog orders them newest first.
  EXPECT_EQ(dialog->versionList(), QList<int>({3, 2, 1}));
  // The author's name stands between U+2068 and U+2069, the Unicode isolate marks, so a name
  // written right to left cannot reorder the label around it.
  EXPECT_EQ(dialog->findChild<QLabel*>("module-details-author")->text(),
            QString("作者 ") + QChar(0x2068) + "作者3" + QChar(0x2069));
  // Only the five-character prefix is compared; the tool's displayed name after it is left open.
  EXPECT_EQ(dialog->findChild<QLabel*>("module-details-tools")->text().left(5), "附带工具：");
  EXPECT_EQ(dialog->accessibleName(), "远端模块 v3");

  click(action(dialog, "安装此版本"));
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
  // The dialog closes before the page's guard is released, so the library and the card are read
  // only once the page is idle.
  waitUntil([&] { return !page->busy(); });
  ASSERT_EQ(modules->versions().size(), 1);
  // A key is the id, "@" and the version, here 00000300-0000-4000-8000-000000000000@3.
  EXPECT_EQ(modules->versions()[0].key(), moduleId(300) + "@3");
  // A module downloaded from the market is installed without becoming the user's own, which
  // decides the actions offered below.
  EXPECT_FALSE(modules->owned(modules->versions()[0]));
  EXPECT_EQ(cards(page->marketList(), false)[0]->actionButton()->text(), "已安装 · 查看");

  // Reopened: installed, so the local actions appear and the primary action enables it.
  dialog = openRemote();
  // Because the copy is not owned, the dialog offers saving it as one's own module instead of
  // editing the next version or publishing.
  EXPECT_EQ(actionTexts(dialog),
            QStringList({"举报", "头像与名称", "另存为我的模块", "在新任务中试用", "启用此版本", "关闭"}));
  click(action(dialog, "启用此版本"));
  EXPECT_TRUE(waitUntil([&] { return modules->selected(std::nullopt).size() == 1; }));
}

TEST_F(ModuleDetails, TamperedContentOpensNoDialog) {
  serveModule(301, "someone");
  QJsonObject reply = versionReply(makeModule(moduleId(301), 3, "远端模块 v3"), {});
  // The hash has the right length and alphabet, so the reply is well formed and only the
  // comparison with the content can refuse it.
  reply.insert("sha256", QString(64, 'a'));
  server.route("GET", "/agent-modules/" + moduleId(301), TestResponse::json(reply));
  serveCatalogue();
  openPage();
  openMarket();
  // The card is clicked directly because openRemote would wait for a dialog that must not appear.
  click(cards(page->marketList(), false)[0]->actionButton());
  waitUntil([&] { return !toastText().isEmpty(); });
  EXPECT_EQ(toastText(), "模块校验失败，请重新下载");
  EXPECT_EQ(page->detailsDialog(), nullptr);
  // A refused opening must release both states, or the page's cards would stay blocked after one
  // bad download.
  EXPECT_FALSE(page->opening());
  EXPECT_FALSE(page->busy());
}

TEST_F(ModuleDetails, VersionSwitchDownloadsAndRecomputes) {
  serveModule(302, "someone");
  // This has the same fields as the market's version 1, so its content matches and the dialog can
  // recognise it as installed after the switch.
  install(makeModule(moduleId(302), 1, "远端模块 v1", "backend"));
  serveCatalogue();
  openPage();
  openMarket();
  auto* dialog = openRemote();
  QComboBox* selector = dialog->versionSelector();
  ASSERT_EQ(selector->count(), 3);
  EXPECT_EQ(selector->itemText(0), "v3");
  EXPECT_EQ(selector->itemText(2), "v1");
  // Having version 1 in the library does not make the shown version 3 installed.
  EXPECT_FALSE(dialog->installed());
  selector->setCurrentIndex(2);
  // Setting the index from code does not emit activated, which Qt sends only for a user's choice,
  // so the test emits it itself.
  emit selector->activated(2);
  waitUntil([&] { return !dialog->working(); });
  settle();
  EXPECT_EQ(server.last("GET", "/agent-modules/" + moduleId(302) + "/versions/1")->query(), "schema=3");
  EXPECT_EQ(dialog->shown().version(), 1);
  EXPECT_TRUE(dialog->installed());
  EXPECT_EQ(dialog->findChild<QLabel*>("module-details-author")->text(),
            QString("作者 ") + QChar(0x2068) + "作者1" + QChar(0x2069));
  // The selector is fetched again, because the switch rebuilt the controls and the earlier pointer
  // may no longer be the one shown.
  EXPECT_EQ(dialog->versionSelector()->currentText(), "v1");
  EXPECT_EQ(dialog->findChild<QLabel*>("module-details-tools"), nullptr);
  EXPECT_NE(action(dialog, "启用此版本"), nullptr);

  // A version that fails its check keeps the shown one.
  QJsonObject bad = versionReply(makeModule(moduleId(302), 2, "远端模块 v2"), {});
  // As in the tampered detail reply, only the hash is wrong, this time on the route for a single
  // version.
  bad.insert("sha256", QString(64, 'b'));
  server.route("GET", "/agent-modules/" + moduleId(302) + "/versions/2", TestResponse::json(bad));
  await(dialog->switchTo(2));
  EXPECT_EQ(toastText(), "模块校验失败，请重新下载");
  // The selector has to fall back too, or it would name version 2 above the content of version 1.
  EXPECT_EQ(dialog->shown().version(), 1);
  EXPECT_EQ(dialog->versionSelector()->currentText(), "v1");
}

// A version is 1 to 1,000: a detail reply of 150,000 versions, most outside that or repeated, opens the
// dialog with a selector holding each version in range once, newest first (what opening it costs against
// a reply of one version is in bench/agent_ui, BM_RemoteDetailsVersions).
TEST_F(ModuleDetails, AReplysVersionsAreKeptOnceAndOnlyInTheirRange) {
  serveModule(303, "someone");
  serveModule(304, "someone");
  // Replaces the detail route that serveModule made, while its catalogue entry stays so the card
  // can still be opened.
  const auto serve = [&](int n, const QList<int>& versions, int padding) {
    const AgentModule module = makeModule(moduleId(n), 3, "远端模块 v3", "backend", {}, {"module_code_map"});
    QJsonObject reply =
        versionReply(module, {{"author", "作者"}, {"ownerId", "someone"}, {"state", "published"}}, versions);
    // The padding makes the one-version reply 2,400,000 characters longer, so it is a large reply
    // too, though its list is short.
    reply.insert("notes", QString(padding, QLatin1Char('x')));
    server.route("GET", "/agent-modules/" + moduleId(n), TestResponse::json(reply));
  };
  QList<int> many;
  // Mixes values in range, out of range and repeated: i = 0 gives 3, i = 3 gives 0, i = 6 gives
  // -3, i = 5 gives 1005, i = 4 gives 4, and i = 1201 gives 1 again.
  for (int i = 0; i < 150000; ++i) many << (i % 3 == 0 ? 3 - i % 7 : i % 5 == 0 ? 1000 + i : i % 1200);
  serve(303, {3}, 150000 * 16);
  serve(304, many, 0);
  serveCatalogue();
  openPage();
  openMarket();
  ModuleDetailsDialog* one = openRemote(0);
  ASSERT_NE(one, nullptr);
  // The expected list is worked out separately from the dialog, by a plain filter and sort. For
  // these inputs it holds 534 entries, from v998 down to v1.
  const QStringList expected = [&] {
    QList<int> kept;
    for (int v : many)
      if (v >= 1 && v <= 1000 && !kept.contains(v)) kept << v;
    std::sort(kept.begin(), kept.end(), std::greater<int>());
    QStringList texts;
    for (int v : kept) texts << "v" + QString::number(v);
    return texts;
  }();
  click(action(one, "关闭"));
  // The first dialog must be gone before the second card is opened, since the page stays busy
  // while a dialog is open.
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
  ModuleDetailsDialog* manyDialog = openRemote(1);
  ASSERT_NE(manyDialog, nullptr);
  QStringList shown;
  for (int i = 0; i < manyDialog->versionSelector()->count(); ++i) shown << manyDialog->versionSelector()->itemText(i);
  EXPECT_EQ(shown, expected);
}

TEST_F(ModuleDetails, SameVersionWithOtherContentIsAConflict) {
  serveModule(303, "someone");
  // Id and version equal the market's, but the name differs and the tool is missing, so the two
  // contents cannot have the same hash.
  install(makeModule(moduleId(303), 3, "本地改过的 v3", "backend"));
  serveCatalogue();
  openPage();
  openMarket();
  // The card goes by the installed version and reads as installed, while the dialog below also
  // compares the content and does not.
  EXPECT_EQ(cards(page->marketList(), false)[0]->actionButton()->text(), "已安装 · 查看");
  auto* dialog = openRemote();
  EXPECT_FALSE(dialog->installed());
  click(action(dialog, "安装此版本"));
  waitUntil([&] { return !toastText().isEmpty(); });
  EXPECT_EQ(toastText(), "同一版本内容不一致，请另存为自己的模块");
  // A conflict leaves the dialog open with its button usable again, so the user can still choose
  // another action.
  EXPECT_EQ(page->detailsDialog(), dialog);
  EXPECT_FALSE(dialog->working());
  EXPECT_TRUE(action(dialog, "安装此版本")->isEnabled());
}

TEST_F(ModuleDetails, WithdrawOnlyForOwnPublishedNonOfficialModules) {
  // Withdrawing needs three things at once: the signed-in account owns the module, it is not
  // official and it is published. Each row that expects false breaks exactly one of them.
  const struct {
    QString owner;
    bool official;
    QString state;
    bool withdraw;
  } cases[] = {
      {"owner", false, "published", true},
      {"owner", true, "published", false},
      {"owner", false, "withdrawn", false},
      {"someone", false, "published", false},
  };
  int n = 310;
  for (const auto& c : cases) {
    // Emptying the catalogue keeps the current case's card at index 0, where openRemote looks.
    catalogue.clear();
    serveModule(n, c.owner, c.official, c.state);
    serveCatalogue();
    // The first round has no page yet; later rounds leave the previous page before a new one is
    // opened.
    if (page) nav->popToFirst();
    openPage();
    openMarket();
    auto* dialog = openRemote();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(action(dialog, "撤回广场发布") != nullptr, c.withdraw) << c.owner.toStdString() << c.official;
    EXPECT_NE(action(dialog, "举报"), nullptr);
    click(action(dialog, "关闭"));
    ++n;
  }
}

TEST_F(ModuleDetails, WithdrawClosesAndReloadsTheFirstPage) {
  serveModule(320, "owner");
  // Matches the served version 3 including its tool, so the dialog counts it as installed and adds
  // the local actions.
  install(makeModule(moduleId(320), 3, "远端模块 v3", "backend", {}, {"module_code_map"}));
  serveCatalogue();
  server.route("DELETE", "/agent-modules/" + moduleId(320), TestResponse::json({}));
  openPage();
  openMarket();
  // Counted after the market is open, so the single extra listing expected below can only come
  // from what follows.
  const int listings = server.count("GET", "/agent-modules");
  auto* dialog = openRemote();
  // The owner's published module, installed but not as the owner's own copy.
  EXPECT_EQ(actionTexts(dialog), QStringList({"撤回广场发布", "举报", "头像与名称", "另存为我的模块", "在新任务中试用",
                                              "启用此版本", "关闭"}));
  grab("modules-details-light-zh");
  click(action(dialog, "撤回广场发布"));
  answerConfirmation("撤回");
  EXPECT_TRUE(server.waitForRequest("DELETE", "/agent-modules/" + moduleId(320)));
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
  EXPECT_TRUE(waitUntil([&] { return server.count("GET", "/agent-modules") == listings + 1; }));
  // The reload carries nothing but the schema, so it asks for the listing from its start.
  EXPECT_EQ(server.last("GET", "/agent-modules")->query(), "schema=3");
  EXPECT_EQ(modules->versions().size(), 1);  // the installed copy stays
}

TEST_F(ModuleDetails, EightActionsWrapInsideTheDialog) {
  // An own module, installed as own, published and opened from the market.
  serveModule(321, "owner");
  // Installing it as own swaps "另存为我的模块" for "编辑下一版" and "发布", which brings the row to its eight
  // actions.
  install(makeModule(moduleId(321), 3, "远端模块 v3", "backend", {}, {"module_code_map"}), true);
  serveCatalogue();
  openPage();
  openMarket();
  auto* dialog = openRemote();
  EXPECT_EQ(actionTexts(dialog), QStringList({"撤回广场发布", "举报", "头像与名称", "编辑下一版", "发布",
                                              "在新任务中试用", "启用此版本", "关闭"}));
  settle();
  QSet<int> lines;
  for (auto* b : dialog->actions()) {
    // A button's own position is relative to its parent, so it is mapped into the dialog before
    // the bounds are compared.
    const QRect inDialog(b->mapTo(dialog, QPoint(0, 0)), b->size());
    EXPECT_TRUE(dialog->rect().contains(inDialog)) << b->text().toStdString();
    // Buttons on one line share their top edge, so the number of distinct y values is the number
    // of lines.
    lines.insert(inDialog.y());
  }
  EXPECT_GE(lines.size(), 2);
  EXPECT_LE(dialog->width(), ModulePreviewDialog::kMaxWidth);
  grab("modules-details-eight-actions");
}

TEST_F(ModuleDetails, PublishChecksTheReceipt) {
  const AgentModule own = makeModule(moduleId(330), 2, "我的发布", "python");
  install(own, true);
  const QString path = "/agent-modules/" + moduleId(330) + "/versions/2";
  // The server accepts the upload but answers with another hash, so the publish must be reported
  // as failed even though the request succeeded.
  server.route("PUT", path, TestResponse::json({{"sha256", QString(64, 'c')}}));
  openPage();
  click(cardTitled(page->libraryList(), "我的发布")->actionButton());
  auto* dialog = waitForDialog();
  // Opened from the library, the module has no market facts, so neither reporting nor withdrawing
  // is offered.
  EXPECT_EQ(actionTexts(dialog),
            QStringList({"头像与名称", "编辑下一版", "发布", "在新任务中试用", "启用此版本", "关闭"}));
  click(action(dialog, "发布"));
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
  EXPECT_TRUE(showsText("所有登录用户都可以查看并下载这一版的头像、规则、示例和验收条件。") ||
              buttonWithText("发布", nav->top()) != nullptr);
  answerConfirmation("发布");
  EXPECT_TRUE(server.waitForRequest("PUT", path));
  const QJsonObject body = server.last("PUT", path)->json();
  // The content is the module's own text unchanged, which is what the hash in the receipt is
  // compared with.
  EXPECT_EQ(body.value("content").toString(), own.text());
  EXPECT_FALSE(body.contains("avatar"));
  waitUntil([&] { return !page->busy(); });
  // Reading the toasts also dismisses them, so the check after the second publish sees only that
  // publish's message.
  EXPECT_EQ(toasts(), QStringList({"发布回执校验失败"}));

  // With a local avatar and the right receipt: the avatar is sent and success is toasted. While the
  // request runs, the page's cards and "创建模块" wait.
  await(modules->customize(own, "我的发布", moduleAvatarFromImage(encodeImage(QImage(40, 40, QImage::Format_RGB32)))));
  // The held answer keeps the request open, which gives the test time to look at the page while it
  // is busy.
  server.route("PUT", path, TestResponse::held());
  // The task is started but not awaited here: publishing stops at its question, which the next
  // line answers, so awaiting it now would never finish.
  auto publishing = page->run([this, own]() -> QCoro::Task<void> { co_await page->publish(own); });
  answerConfirmation("发布");
  // The path already received one PUT in the first half, so this waits for the second.
  EXPECT_TRUE(server.waitForRequest("PUT", path, 2));
  EXPECT_FALSE(find("agent-modules-create")->isEnabled());
  EXPECT_FALSE(cardTitled(page->libraryList(), "我的发布")->actionButton()->isEnabled());
  EXPECT_TRUE(server.last("PUT", path)->json().value("avatar").isString());
  // The receipt now names the module's real hash, which lets the held publish finish with success.
  ASSERT_TRUE(server.answerHeld(path, TestResponse::json({{"sha256", own.hash()}})));
  await(publishing);
  EXPECT_EQ(toasts(), QStringList({"已发布 我的发布 v2"}));
  EXPECT_TRUE(find("agent-modules-create")->isEnabled());
}

// The demo's store reads empty, but what needs the market still refuses there with the sign-in text and
// sends nothing: publishing an own module, and opening or downloading a market module.
TEST_F(ModuleDetails, TheDemoStillRefusesWhatNeedsTheMarket) {
  // The routes are scripted although nothing may ask for them: a request that slipped out would be
  // answered, and the last check would catch it.
  serveModule(360, "someone");
  const AgentModule own = makeModule(moduleId(361), 1, "演示里的模块");
  install(own, true);
  SessionProbe::signIn(*session, std::make_shared<DemoBackend>([] { return QString(); }, [](const QString&) {}),
                       QJsonObject{{"id", "demo"}});
  // The flag is set before the page is opened, so the page meets a demo session from its start.
  SessionProbe::demo(*session) = true;
  openPage();

  click(cardTitled(page->libraryList(), "演示里的模块")->actionButton());
  click(action(waitForDialog(), "发布"));
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
  // The demo still offers the publish action and asks its question; the refusal comes only after
  // the answer.
  answerConfirmation("发布");
  waitUntil([&] { return !page->busy(); });
  EXPECT_EQ(toasts(), QStringList({AgentModuleScreen::kSignInText}));

  const QJsonObject entry = catalogue.value(0);
  // Both calls go straight to the page, because the test opens no market list whose cards could be
  // clicked.
  const std::function<QCoro::Task<void>()> kMarketActions[] = {
      [this, entry]() -> QCoro::Task<void> { co_await page->remoteDetails(entry); },
      [this]() -> QCoro::Task<void> { co_await page->readRemote(moduleId(360), 2, {}); },
  };
  for (const auto& act : kMarketActions) {
    await(page->run(act));
    // The previous toast was drained by the last call, so each action has to raise the sign-in
    // text itself.
    EXPECT_EQ(toasts(), QStringList({AgentModuleScreen::kSignInText}));
  }
  EXPECT_EQ(page->detailsDialog(), nullptr);
  EXPECT_TRUE(requestsTo("/agent-modules").isEmpty());
}

TEST_F(ModuleDetails, LibraryVersionsSwitchWithoutTheServer) {
  for (int v : {1, 2}) install(makeModule(moduleId(350), v, QStringLiteral("本地 v%1").arg(v)), true);
  openPage();
  click(cardTitled(page->libraryList(), "本地 v2")->actionButton());
  auto* dialog = waitForDialog();
  EXPECT_EQ(dialog->versionList(), QList<int>({2, 1}));
  EXPECT_EQ(dialog->versionSelector()->currentText(), "v2");
  // Counted once the dialog is open, so only requests made by the switch would change the number.
  const int sent = int(server.requests().size());
  await(dialog->switchTo(1));
  EXPECT_EQ(dialog->shown().key(), moduleId(350) + "@1");
  EXPECT_EQ(dialog->accessibleName(), "本地 v1");
  EXPECT_TRUE(dialog->installed());
  EXPECT_EQ(int(server.requests().size()), sent);
  // Enabling this older version replaces the newer one in the choice.
  click(action(dialog, "启用此版本"));
  EXPECT_TRUE(waitUntil([&] { return modules->selected(std::nullopt).size() == 1; }));
  EXPECT_EQ(modules->selected(std::nullopt)[0].version(), 1);
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
}

// Each switch and each change of the library makes the dialog's controls again; the keyboard must stay
// where the user left it, not fall out of the dialog with the control it was on.
TEST_F(ModuleDetails, KeyboardStaysOnItsControlWhenTheDialogIsRebuilt) {
  for (int v : {1, 2}) install(makeModule(moduleId(351), v, QStringLiteral("本地 v%1").arg(v)), true);
  openPage();
  click(cardTitled(page->libraryList(), "本地 v2")->actionButton());
  auto* dialog = waitForDialog();
  // Qt reports a focus widget only for the active window, so without this the focus checks would
  // read null.
  host->activateWindow();
  dialog->versionSelector()->setFocus();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), dialog->versionSelector());
  await(dialog->switchTo(1));
  settle();
  EXPECT_EQ(dialog->versionSelector()->currentText(), "v1");
  // Compared with the selector fetched after the switch, so the focus has to be on the new control
  // and not on the one it replaced.
  EXPECT_EQ(QApplication::focusWidget(), dialog->versionSelector());

  action(dialog, "头像与名称")->setFocus();
  settle();
  // The second way to a rebuild: the library changes under the open dialog while the shown version
  // stays the same.
  await(modules->customize(dialog->shown(), "新的名字", std::nullopt));
  settle();
  // Checked first because action returns null for a missing button, and two null pointers would
  // pass the comparison below.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), action(dialog, "头像与名称"));
}

TEST_F(ModuleDetails, ReportTryAndCustomiseLeaveTheDialog) {
  serveModule(340, "someone");
  const AgentModule local = makeModule(moduleId(341), 1, "本地模块");
  install(local);
  serveCatalogue();
  openPage();
  openMarket();
  auto* dialog = openRemote();
  click(action(dialog, "举报"));
  EXPECT_TRUE(waitUntil([&] { return page->detailsDialog() == nullptr; }));
  ASSERT_EQ(recorded->reports.size(), 1);
  EXPECT_EQ(recorded->reports[0].first, "agent-module");
  // A report names the exact version shown, as id@version, and not just the module.
  EXPECT_EQ(recorded->reports[0].second, moduleId(340) + "@3");

  page->setTab(0);
  // The list's buttons are disabled while the page is busy, and click refuses a disabled button.
  waitUntil([&] { return !page->busy(); });
  click(cardTitled(page->libraryList(), "本地模块")->actionButton());
  dialog = waitForDialog();
  click(action(dialog, "在新任务中试用"));
  EXPECT_TRUE(waitUntil([&] { return recorded->tried.size() == 1; }));
  EXPECT_EQ(recorded->tried[0].key(), local.key());

  waitUntil([&] { return !page->busy(); });
  click(cardTitled(page->libraryList(), "本地模块")->actionButton());
  dialog = waitForDialog();
  click(action(dialog, "头像与名称"));
  EXPECT_NE(find<QWidget>("module-customize-dialog"), nullptr);
}

TEST_F(ModuleDetails, IdsStayOnePathSegment) {
  openPage();
  for (const QString& id : {QStringLiteral("a/b?c"), QStringLiteral("x/../../users")}) {
    // Without encoding, "a/b?c" would split into two segments and a query, and the ".." parts of
    // the other id could lead to another path. The 404 carries a text that must reach the user as
    // it is.
    server.route("GET", "/agent-modules/" + encodePathSegment(id), TestResponse::json({{"error", "不存在"}}, 404));
    const QJsonObject entry{{"id", id}};
    await(page->run([this, entry]() -> QCoro::Task<void> { co_await page->remoteDetails(entry); }));
    ASSERT_TRUE(server.last("GET", "/agent-modules/" + encodePathSegment(id)).has_value()) << id.toStdString();
    EXPECT_EQ(server.last("GET", "/agent-modules/" + encodePathSegment(id))->query(), "schema=3");
    EXPECT_EQ(toasts(), QStringList({"不存在"}));
  }
  // Compares the raw request target, since a decoded path would hide whether the slash and
  // question mark were really escaped.
  EXPECT_EQ(server.last("GET", "/agent-modules/a%2Fb%3Fc")->target, QByteArray("/agent-modules/a%2Fb%3Fc?schema=3"));
  // Empty and dot ids never leave the computer.
  const int sent = int(server.requests().size());
  // Percent-encoding leaves dots as they are, so "." and ".." would still act as path steps, and
  // an empty id would leave no segment at all. They must be refused, not encoded.
  for (const QString& id : {QString(), QStringLiteral("."), QStringLiteral("..")}) {
    const QJsonObject entry{{"id", id}};
    await(page->run([this, entry]() -> QCoro::Task<void> { co_await page->remoteDetails(entry); }));
    EXPECT_EQ(toasts(), QStringList({"模块标识无效"}));
    // The path builders refuse these ids themselves, so a caller that skips the page's check
    // cannot form such a path either.
    EXPECT_THROW(moduleWithdrawPath(id), ApiException);
    EXPECT_THROW(moduleVersionPath(id, 1, false), ApiException);
  }
  EXPECT_EQ(int(server.requests().size()), sent);
  EXPECT_EQ(moduleVersionPath("m/1", 7, false), "/agent-modules/m%2F1/versions/7");
}

// In English no text of the module pages stays Chinese, whatever they show: the library's and the market's
// headings, cards, chips and actions, the details dialog of one's own published module with every action,
// the publish and withdraw questions and the avatar-and-name dialog. A module's name, summary, rules, tools
// and author are its data, shown as written: English ones here. (The market's headings, the card actions,
// the details dialog, its questions and the avatar dialog read Chinese.)
TEST_F(ModuleDetails, InEnglishNoTextOfTheModulePagesStaysChinese) {
  // Built by hand because makeModule fills the summary, rules and checks with Chinese text, which
  // would count as a find here.
  const auto englishModule = [](int n, const QString& name) {
    AgentModuleDraft draft;
    draft.id = moduleId(n);
    draft.version = 3;
    draft.name = name;
    draft.summary = name + ": reviews a change before it lands";
    draft.category = QStringLiteral("backend");
    draft.models = {QStringLiteral("gpt")};
    draft.rules = QStringLiteral("Read first, then change.");
    draft.examples = QStringLiteral("A small diff.");
    draft.checks = QStringLiteral("Run the tests.");
    draft.tools = {QStringLiteral("module_code_map")};
    return AgentModule::create(draft);
  };
  const AgentModule own = englishModule(360, QStringLiteral("Backend review"));
  const AgentModule official = englishModule(361, QStringLiteral("Release check"));
  const QJsonObject facts{{"author", "Lin"},
                          {"official", false},
                          {"ownerId", "owner"},
                          {"state", "published"},
                          {"avatar", QJsonValue::Null}};
  server.route("GET", "/agent-modules/" + own.id(), TestResponse::json(versionReply(own, facts, {1, 3, 2})));
  // Owned locally, and published by the signed-in account in the market: together these bring up
  // all eight actions.
  install(own, true);
  catalogue << marketEntry(own, false, "Lin") << marketEntry(official, true, "Lin");
  serveCatalogue();
  openPage("s1", std::nullopt, false, "en");
  const auto chinese = [&] { return chineseTextsShownIn(host.get(), true); };
  EXPECT_EQ(chinese(), QStringList()) << "library";
  openMarket();
  EXPECT_EQ(chinese(), QStringList()) << "market";

  const auto openOwn = [&] {
    // The card is found by name because the catalogue holds two entries.
    auto* card = cardTitled(page->marketList(), own.name());
    EXPECT_NE(card, nullptr);
    if (card) click(card->actionButton());
    return waitForDialog();
  };
  ModuleDetailsDialog* dialog = openOwn();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->actions().size(), 8);
  EXPECT_EQ(chinese(), QStringList()) << "details";
  grab("modules-details-light-en");
  // The publish and withdraw questions, each answered no, and the avatar-and-name dialog.
  const struct {
    // Actions are found by object name, which does not depend on the language; the yes text proves
    // that the right question opened.
    const char* action;
    const char* yes;
  } steps[] = {{"module-details-publish", "Publish"},
               {"module-details-withdraw", "Withdraw"},
               {"module-details-customize", "Save"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.action);
    // Some steps close the details dialog before their question appears, as publishing does, so it
    // is opened again when it has gone.
    if (!page->detailsDialog()) dialog = openOwn();
    ASSERT_NE(dialog, nullptr);
    click(find(step.action, dialog));
    ASSERT_NE(buttonWithText(step.yes, nav->top()), nullptr);
    EXPECT_EQ(chinese(), QStringList());
    // A cancelled question may be deleted, and the guarded pointer then becomes null instead of
    // dangling in the comparison below.
    const QPointer<QWidget> question = nav->top();
    click(buttonWithText("Cancel", question));
    ASSERT_TRUE(waitUntil([&] { return nav->top() != question; }));
  }
}

// Signed in: the module pages (the library, the market, a market module's details dialog) are whole for the
// keyboard and a screen reader, as the demo's screens are in the keyboard sweep.
TEST_F(ModuleDetails, TheModulePagesAreWholeForTheKeyboardAndAScreenReader) {
  ui::installAccessibilityRules();  // as the program's root does
  const auto sweep = [&](const char* what) { expectWholeForTheKeyboard(host.get(), what); };
  // Gives the library a card, so its sweep covers more than an empty list.
  install(makeModule(moduleId(6), 1, "后端审查", "backend"));
  serveModule(300, "someone");
  serveCatalogue();
  openPage("s1");
  sweep("library");
  // Clears the focus left from the library, so the market does not begin with it on a library
  // control.
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
  openMarket();
  sweep("market");
  ASSERT_NE(openRemote(), nullptr);
  sweep("details");
}

}  // namespace
}  // namespace veko::test
