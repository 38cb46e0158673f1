// The module page: library cards and choices over a real library, the market listing against the
// loopback server (paging, superseded replies, filters, featured row), the account guard, editing
// numbers and a restart on the same store.
#include "app/core/demo/demo.h"
#include "app/core/services/image_actions.h"
#include "app/ui/agent/agent_module_editor.h"
#include "tests/agent_ui/modules_page_fixture.h"
#include "tests/support/accessibility.h"
#include "tests/support/session_probe.h"

#include <QScrollArea>

namespace veko::test {
namespace {

class ModulePageLibrary : public ModulesPageTest {};

TEST_F(ModulePageLibrary, OneCardPerModuleShowingTheChosenElseTheLatestVersion) {
  // Three versions of one module must still give a single card.
  for (int v : {1, 2, 3}) install(makeModule(moduleId(1), v, "后端审查", "backend"));
  // The second argument marks the module as the user's own, which is what the footnote check
  // further down reads.
  install(makeModule(moduleId(2), 1, "前端验收", "frontend"), true);
  // Version 2 is chosen although 3 is installed, so a card reading v2 can only have got it from
  // the choice.
  await(modules->choose("s1", {makeModule(moduleId(1), 2, "后端审查", "backend")}));

  openPage("s1");
  auto* library = page->libraryList();
  EXPECT_EQ(cardTitles(library), QStringList({"后端审查", "前端验收"}));
  auto* chosen = cardTitled(library, "后端审查");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->findChild<QLabel*>("module-card-meta")->text(), "后端 · v2");
  EXPECT_EQ(qobject_cast<QPushButton*>(chosen->chip())->text(), "已启用");
  EXPECT_TRUE(qobject_cast<QPushButton*>(chosen->chip())->isChecked());
  EXPECT_EQ(chosen->findChild<QLabel*>("module-card-footnote")->text(), "已安装模块");
  EXPECT_EQ(cardTitled(library, "前端验收")->findChild<QLabel*>("module-card-footnote")->text(), "我创建的模块");
  EXPECT_EQ(find<QLabel>("agent-modules-status")->text(), "已选 1 个模块，下一轮生效");
  grab("modules-library-light-zh");

  // Another conversation with nothing chosen: the latest version, not enabled, the default line.
  nav->popToFirst();
  openPage("s2");
  auto* latest = cardTitled(page->libraryList(), "后端审查");
  EXPECT_EQ(latest->findChild<QLabel*>("module-card-meta")->text(), "后端 · v3");
  EXPECT_EQ(qobject_cast<QPushButton*>(latest->chip())->text(), "启用");
  EXPECT_EQ(find<QLabel>("agent-modules-status")->text(), "下一轮使用默认配置");

  // The chip chooses for this conversation; two chosen modules are counted.
  click(qobject_cast<QPushButton*>(latest->chip()));
  // The choice is stored asynchronously, so the test waits for the library's selection before it
  // presses the next chip.
  waitUntil([&] { return modules->selected("s2").size() == 1; });
  click(qobject_cast<QPushButton*>(cardTitled(page->libraryList(), "前端验收")->chip()));
  waitUntil([&] { return modules->selected("s2").size() == 2; });
  // Keys are id@version: this conversation gets version 3, the one its card showed, whatever "s1"
  // has chosen.
  EXPECT_EQ(modules->selected("s2")[0].key(), moduleId(1) + "@3");
  EXPECT_EQ(find<QLabel>("agent-modules-status")->text(), "已选 2 个模块，下一轮生效");
  // Looked up again, since the card found before the presses may have been replaced.
  EXPECT_EQ(qobject_cast<QPushButton*>(cardTitled(page->libraryList(), "后端审查")->chip())->text(), "已启用");
}

// Choosing makes every row again (busy, then the library's change); the keyboard stays on the chip.
TEST_F(ModulePageLibrary, KeyboardStaysOnTheChipThatWasPressed) {
  install(makeModule(moduleId(4), 1, "后端审查", "backend"));
  install(makeModule(moduleId(5), 1, "前端验收", "frontend"));
  openPage("s1");
  host->activateWindow();
  // Finds the chip anew on each call, because a pointer kept from before the press could belong to
  // a row that is gone.
  auto chipOf = [&](const QString& title) {
    auto* card = cardTitled(page->libraryList(), title);
    return card ? qobject_cast<QPushButton*>(card->chip()) : nullptr;
  };
  ASSERT_NE(chipOf("前端验收"), nullptr);
  chipOf("前端验收")->setFocus();
  settle();
  ASSERT_EQ(QApplication::focusWidget(), chipOf("前端验收"));
  QTest::keyClick(chipOf("前端验收"), Qt::Key_Space);
  waitUntil([&] { return modules->selected("s1").size() == 1; });
  settle();
  EXPECT_EQ(chipOf("前端验收")->text(), "已启用");
  // Compares with the chip that exists now: the widget may be a new one, but the focus must have
  // been carried over to it.
  EXPECT_EQ(QApplication::focusWidget(), chipOf("前端验收"));
}

// Rows whose content stays keep their widgets: the keyboard stays on the control it is on while another
// card changes, a module is installed, or the page is busy for a moment.
TEST_F(ModulePageLibrary, TheKeyboardStaysOnItsControlWhileOtherRowsChange) {
  const AgentModule backend = makeModule(moduleId(7), 1, "后端审查", "backend");
  const AgentModule frontend = makeModule(moduleId(8), 1, "前端验收", "frontend");
  install(backend);
  install(frontend);
  openPage("s1");
  host->resize(700, 860);  // one card a row
  host->activateWindow();
  // Qt gives a widget the keyboard focus only in an active window, so without this the focus
  // checks would fail for a reason unrelated to the page.
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  settle();
  // The name goes into the failure message, which tells the combinations of control and change
  // apart.
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  // Every change runs once for each control. Counting up gives the installs ids 20 and 21, so the
  // second round adds a new row again instead of repeating an installed module.
  int installed = 0;
  const std::vector<Change> changes = {
      {"another module is chosen", [&] { await(modules->toggle("s1", frontend, std::nullopt)); }},
      {"a module is installed", [&] { install(makeModule(moduleId(20 + installed++), 1, "新模块")); }},
      {"the page is busy a moment", [&] { await(page->run([]() -> QCoro::Task<void> { co_return; })); }},
  };
  auto action = [&] { return cardTitled(page->libraryList(), "后端审查")->actionButton(); };
  const std::vector<std::pair<const char*, std::function<QWidget*()>>> controls = {
      {"create", [&] { return find("agent-modules-create"); }},
      {"a card's action", [&] { return action(); }},
  };
  for (const auto& [controlName, control] : controls) {
    for (const Change& change : changes) {
      // The pointer turns null if the widget is destroyed. This makes the check stricter than
      // comparing with a fresh lookup: the very same widget must survive the change and still hold
      // the focus.
      QPointer<QWidget> focused = control();
      ASSERT_TRUE(focused) << controlName;
      focused->setFocus(Qt::TabFocusReason);
      settle();
      ASSERT_EQ(QApplication::focusWidget(), focused.data()) << controlName << ", " << change.name;
      change.make();
      settle();
      EXPECT_TRUE(focused && QApplication::focusWidget() == focused) << controlName << ", " << change.name;
    }
  }
}

// A keyboard and screen reader user walks the page with Tab: every stop is shown and says what it is.
// Tab onto a list goes on into its rows, so the shown tab's cards are reached and the hidden tab's never.
TEST_F(ModulePageLibrary, EveryTabStopIsShownAndNamed) {
  install(makeModule(moduleId(6), 1, "后端审查", "backend"));
  openPage("s1");
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  settle();
  // The walk starts from the list itself, which is the case where Tab has to go on into the rows.
  page->libraryList()->setFocus(Qt::TabFocusReason);
  QString trapped;
  // `trapped` names a control that Tab does not leave; it stays empty when the walk gets through.
  const QList<AccessibleStop> stops = tabOrder(&trapped);
  EXPECT_TRUE(trapped.isEmpty()) << "Tab stays on " << trapped.toStdString();
  auto* card = cardTitled(page->libraryList(), "后端审查");
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(
      std::any_of(stops.begin(), stops.end(), [&](const AccessibleStop& s) { return s.widget == card->chip(); }));
  // The market list exists while the library tab is shown, so its controls have to be kept out of
  // the Tab order.
  EXPECT_TRUE(std::none_of(stops.begin(), stops.end(),
                           [&](const AccessibleStop& s) { return page->marketList()->isAncestorOf(s.widget); }));
  EXPECT_TRUE(unannouncedStops(stops).isEmpty()) << unannouncedStops(stops).join(u'\n').toStdString();
}

TEST_F(ModulePageLibrary, ChoiceRefusedForTheModelIsToasted) {
  // The last argument limits the module to "claude" models, while the page below is opened for
  // "gpt-4o".
  install(makeModule(moduleId(3), 1, "Claude 适配", "model", {"claude"}));
  openPage("s1", "gpt-4o");
  click(qobject_cast<QPushButton*>(cardTitled(page->libraryList(), "Claude 适配")->chip()));
  waitUntil([&] { return !toastText().isEmpty(); });
  EXPECT_EQ(toastText(), "此模块适用的模型与当前模型不匹配");
  // The refusal must leave the stored choice alone as well as show the message.
  EXPECT_TRUE(modules->selected("s1").isEmpty());
}

TEST_F(ModulePageLibrary, EmptyLibraryLeadsToTheMarket) {
  // Routed before the page opens, so the count of 0 below means that no listing was asked for, not
  // that none could be answered.
  serveCatalogue();
  openPage();
  ASSERT_NE(find<QWidget>("agent-modules-library-empty"), nullptr);
  EXPECT_EQ(server.count("GET", "/agent-modules"), 0);  // the market is not contacted before it is shown
  click(find("agent-modules-browse-market"));
  EXPECT_EQ(page->tab(), 1);
  EXPECT_TRUE(server.waitForRequest("GET", "/agent-modules"));
  // Without a search or a category those parameters are left out of the query entirely.
  EXPECT_EQ(server.last("GET", "/agent-modules")->query(), "schema=3");
  waitUntil([&] { return !page->loadingMarket(); });
  EXPECT_NE(find<QWidget>("agent-modules-market-empty"), nullptr);
  // Going back and forth lists no more.
  page->setTab(0);
  page->setTab(1);
  settle();
  EXPECT_EQ(server.count("GET", "/agent-modules"), 1);
}

TEST_F(ModulePageLibrary, SnapshotThatFailsToLoadShowsRetryAndIsNeverOverwritten) {
  // `versions` must be an object, as in the repaired snapshot further down; a number makes the
  // load fail.
  const QJsonObject broken{{"versions", 5}};
  await(chatStore->saveSnapshot(scope, AgentModules::kSnapshotKind, broken));
  openPage();
  EXPECT_EQ(page->libraryError(), std::optional<QString>("模块格式无效"));
  EXPECT_EQ(find<QLabel>("agent-modules-library-error")->text(), "模块格式无效");
  EXPECT_FALSE(find("agent-modules-create")->isEnabled());
  // The stored snapshot must be exactly the broken one. If a failed load were treated as an empty
  // library and saved, the user's modules would be lost for good.
  EXPECT_EQ(await(chatStore->snapshot(scope, AgentModules::kSnapshotKind)), std::optional<QJsonObject>(broken));

  // Repaired underneath: "重试" loads it.
  QJsonObject good{{"versions", QJsonObject{{moduleId(4) + "@1", makeModule(moduleId(4), 1, "Python").text()}}},
                   {"mine", QJsonArray()},
                   {"choices", QJsonObject()}};
  await(chatStore->saveSnapshot(scope, AgentModules::kSnapshotKind, good));
  click(find("agent-modules-library-retry"));
  waitUntil([&] { return page->loaded(); });
  EXPECT_FALSE(page->libraryError());
  EXPECT_EQ(cardTitles(page->libraryList()), QStringList({"Python"}));
}

TEST_F(ModulePageLibrary, EditingNumbersTheNextVersionOrStartsANewModule) {
  // Versions 1 and 4 leave a gap, so "highest plus one" and "edited plus one" give different
  // numbers.
  for (int v : {1, 4}) install(makeModule(moduleId(5), v, "我的后端", "backend"), true);
  install(makeModule(moduleId(6), 2, "别人的模块"));
  openPage();
  // The recorded editor returns nothing here, so both edits only leave a record and install no
  // module.
  await(page->edit(makeModule(moduleId(5), 1, "我的后端", "backend")));
  await(page->edit(makeModule(moduleId(6), 2, "别人的模块")));
  ASSERT_EQ(recorded->editor.size(), 2);
  EXPECT_EQ(recorded->editor[0].id, std::optional<QString>(moduleId(5)));
  // Editing version 1 asks for 5, not 2: the number follows the highest installed version (4), so
  // a new version cannot collide with an existing one.
  EXPECT_EQ(recorded->editor[0].version, 5);
  // Someone else's module gets no id and starts at version 1, so saving it makes a new module
  // instead of a version of theirs.
  EXPECT_FALSE(recorded->editor[1].id);
  EXPECT_EQ(recorded->editor[1].version, 1);

  // "创建模块": the editor's result is installed as the user's own.
  recorded->editorResult = makeModule(moduleId(7), 1, "新模块", "python");
  click(find("agent-modules-create"));
  // `latest` has one entry per module: ids 5 and 6 from the start, and now 7.
  waitUntil([&] { return modules->latest().size() == 3; });
  EXPECT_FALSE(recorded->editor.last().sourceKey);
  EXPECT_TRUE(modules->owned(*recorded->editorResult));
  EXPECT_TRUE(waitUntil([&] { return cardTitled(page->libraryList(), "新模块") != nullptr; }));
  click(find("agent-modules-skills"));
  EXPECT_EQ(recorded->skills, 1);
}

TEST_F(ModulePageLibrary, WithoutAnEditorActionThePagePushesTheModuleEditor) {
  AgentModulePageActions bare = actions();
  // With no callback the page has to fall back on pushing its own editor.
  bare.openEditor = nullptr;
  // Built directly because `openPage` would pass the recording actions, which include an editor.
  page = show(new AgentModuleScreen(session.get(), modules.get(), std::nullopt, std::nullopt, bare));
  waitUntil([&] { return page->loaded(); });
  click(find("agent-modules-create"));
  auto* editor = host->findChild<AgentModuleEditor*>();
  // Stops here if no editor was pushed, as the clicks below search inside it.
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->title(), "创建模块");
  // Choosing this template is enough to save: the module made below takes its name from it.
  click(buttonWithText("Python", editor));
  click(find("agent-module-save", editor));
  ASSERT_TRUE(waitUntil([&] { return modules->latest().size() == 1; }));
  const AgentModule made = modules->latest().first();
  EXPECT_EQ(made.name(), "Python");
  EXPECT_EQ(made.version(), 1);
  EXPECT_TRUE(modules->owned(made));
  EXPECT_TRUE(waitUntil([&] { return cardTitled(page->libraryList(), "Python") != nullptr; }));
}

TEST_F(ModulePageLibrary, RestartOnTheSameStoreBringsBackModulesChoicesAndNames) {
  const AgentModule module = makeModule(moduleId(8), 1, "C 审查", "c");
  install(module, true);
  await(modules->toggle("s1", module, std::nullopt));
  await(modules->customize(module, "我的 C"));
  // The old library goes before the new one is made, so what the page shows can only come from the
  // store. No page is open yet; a page is given the raw pointer and would be left with a dead one.
  modules.reset();
  modules = std::make_unique<AgentModules>(chatStore, scope);
  openPage("s1");
  // Found by the custom name, which shows that the rename was saved along with the module.
  auto* card = cardTitled(page->libraryList(), "我的 C");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(qobject_cast<QPushButton*>(card->chip())->text(), "已启用");
  EXPECT_EQ(card->findChild<QLabel*>("module-card-footnote")->text(), "我创建的模块");
}

class ModulePageMarket : public ModulesPageTest {
 protected:
  void SetUp() override {
    // Ids 101 to 105: odd ones are "backend", even ones "python". Three of them (2, 3 and 5) are
    // official, one more than the featured row shows, so the tests can see that it stops at two.
    for (int i = 1; i <= 5; ++i) {
      const bool official = i == 2 || i == 3 || i == 5;
      catalogue << marketEntry(
          makeModule(moduleId(100 + i), 1, QStringLiteral("市场模块%1").arg(i), i % 2 ? "backend" : "python"),
          official);
    }
  }
};

// The market's cards too: a card keeps the keyboard while the library changes another one's action.
TEST_F(ModulePageMarket, TheKeyboardStaysOnACardWhileTheLibraryChangesAnother) {
  // Replaces the entries from `SetUp` with two that have just the one version.
  catalogue = {marketEntry(makeModule(moduleId(301), 1, "市场甲")),
               marketEntry(makeModule(moduleId(302), 1, "市场乙"))};
  serveCatalogue();
  openPage();
  host->resize(700, 860);
  host->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host.get()));
  openMarket();
  // Null if the card is remade, so the last check needs this same button to survive, not merely
  // one that looks like it.
  QPointer<QPushButton> action = cardTitled(page->marketList(), "市场甲")->actionButton();
  action->setFocus(Qt::TabFocusReason);
  settle();
  ASSERT_EQ(QApplication::focusWidget(), action.data());
  // Installs the exact version listed for the other card, which changes that card's action text.
  install(makeModule(moduleId(302), 1, "市场乙"));
  EXPECT_EQ(cardTitled(page->marketList(), "市场乙")->actionButton()->text(), "已安装 · 查看");
  EXPECT_TRUE(action && QApplication::focusWidget() == action);
}

// The market shows one category of several: its chips read as radio choices, one checked, each chosen by
// Space, Enter or a screen reader's press (the strip is made again on each choice).
TEST_F(ModulePageMarket, TheCategoryChipsAreOneChoiceOfSeveral) {
  serveCatalogue();
  openPage();
  openMarket();
  // Takes a function, not a list of chips, so the buttons can be collected again after each choice
  // has replaced them.
  const QStringList faults = oneOfSeveralFaults([&] {
    QList<QAbstractButton*> chips;
    for (QPushButton* chip : host->findChildren<QPushButton*>())
      if (chip->objectName().startsWith(QLatin1String("agent-modules-category-"))) chips << chip;
    return chips;
  });
  EXPECT_TRUE(faults.isEmpty()) << faults.join(QStringLiteral("\n")).toStdString();
}

TEST_F(ModulePageMarket, FeaturedRowOnlyWithoutQueryOrCategory) {
  serveCatalogue();
  openPage();
  openMarket();
  // The first two official entries, also in the main list.
  QStringList featured;
  // Entries 2, 3 and 5 are official; the row takes the first two in listing order.
  for (auto* card : cards(page->marketList(), true)) featured << card->title();
  EXPECT_EQ(featured, QStringList({"市场模块2", "市场模块3"}));
  // The featured cards repeat entries of the list and do not add to the count.
  EXPECT_EQ(page->entries().size(), 5);
  EXPECT_NE(cardTitled(page->marketList(), "市场模块2"), nullptr);
  // Rows are made as they come into view: the last card waits below the fold.
  EXPECT_LT(cards(page->marketList(), false).size(), 5);
  page->marketList()->verticalScrollBar()->setValue(page->marketList()->verticalScrollBar()->maximum());
  EXPECT_TRUE(waitUntil([&] { return cardTitled(page->marketList(), "市场模块5") != nullptr; }));
  page->marketList()->verticalScrollBar()->setValue(0);
  EXPECT_TRUE(showsText("从官方模块开始"));
  EXPECT_TRUE(showsText("浏览模块"));
  EXPECT_NE(cardTitled(page->marketList(), "市场模块2")->findChild<QLabel*>("module-card-verified"), nullptr);
  EXPECT_EQ(cardTitled(page->marketList(), "市场模块1")->findChild<QLabel*>("module-card-verified"), nullptr);
  expectNamedIconButtons();
  grab("modules-market-light-zh");

  // A category: no featured row, "筛选结果", the category sent.
  click(find("agent-modules-category-python"));
  waitUntil([&] { return !page->loadingMarket(); });
  EXPECT_EQ(server.last("GET", "/agent-modules")->query(), "schema=3&category=python");
  EXPECT_TRUE(cards(page->marketList(), true).isEmpty());
  // Both python entries appear once. Number 2 is official, so a leftover featured row would list
  // it twice here.
  EXPECT_EQ(cardTitles(page->marketList()), QStringList({"市场模块2", "市场模块4"}));
  EXPECT_TRUE(showsText("筛选结果"));
  // Reselecting the selected chip reloads the first page.
  const int before = server.count("GET", "/agent-modules");
  click(find("agent-modules-category-python"));
  waitUntil([&] { return !page->loadingMarket(); });
  EXPECT_EQ(server.count("GET", "/agent-modules"), before + 1);

  // A search with the category: both sent, encoded; an empty result shows its notice.
  click(find("agent-modules-category-all"));
  waitUntil([&] { return !page->loadingMarket(); });
  // Outer spaces are trimmed and the inner ones kept. The "&" has to be encoded, or it would end
  // the `q` parameter early.
  page->searchField()->setText("  模块5 &x  ");
  click(find("agent-modules-search-go"));
  waitUntil([&] { return !page->loadingMarket(); });
  EXPECT_EQ(page->query(), "模块5 &x");
  EXPECT_EQ(server.last("GET", "/agent-modules")->query(), "schema=3&q=" + encodeQueryValue("模块5 &x"));
  // "市场模块5" contains "模块5" but not the whole query, so the scripted server finds no match.
  EXPECT_NE(find<QWidget>("agent-modules-market-empty"), nullptr);
  EXPECT_TRUE(cards(page->marketList(), true).isEmpty());
}

TEST_F(ModulePageMarket, RebuildsKeepTheListWhereTheUserScrolledIt) {
  for (int i = 6; i <= 24; ++i)
    catalogue << marketEntry(makeModule(moduleId(100 + i), 1, QStringLiteral("市场模块%1").arg(i)));
  // A page of 40 holds all 24 entries, so scrolling to the end needs no further request.
  serveCatalogue(40);
  openPage();
  openMarket();
  auto* list = page->marketList();
  QScrollBar* bar = list->verticalScrollBar();
  // Rows below get measured on the way down, as a person scrolling would make them.
  for (int step = 0; step < 40 && bar->value() < bar->maximum(); ++step) {
    bar->setValue(bar->value() + 200);
    settle();
  }
  bar->setValue(bar->maximum() * 2 / 3);
  settle();
  // The topmost card starting inside the view, and where it stands on screen.
  auto firstInView = [&]() -> std::pair<QString, int> {
    settle();
    std::pair<QString, int> best{QString(), INT_MAX};
    // Featured cards are left out because they share titles with ordinary ones, which would make
    // the title ambiguous as a landmark.
    for (auto* card : cards(list, false)) {
      const int y = card->mapTo(list->viewport(), QPoint(0, 0)).y();
      // Offsets are relative to the viewport. A card cut off at the top has a negative y and is
      // skipped; the smallest remaining y wins.
      if (y >= 0 && y < best.second) best = {card->title(), y};
    }
    return best;
  };
  const auto before = firstInView();
  ASSERT_FALSE(before.first.isEmpty());
  // At the very top a list that jumped back to 0 would look unchanged, so the test needs a real
  // scroll offset first.
  ASSERT_GT(bar->value(), 0);

  // The library changes under the list (a card now reads "已安装 · 查看"): the page rebuilds.
  install(makeModule(moduleId(110), 1, "市场模块10"));
  EXPECT_EQ(firstInView(), before);
  // A guarded action sets busy and clears it again; each redraws the rows' controls.
  server.route("GET", "/agent-modules/" + moduleId(101), TestResponse::held());
  auto opening = page->openRemoteDetails(catalogue[0]);
  EXPECT_TRUE(page->busy());
  EXPECT_EQ(firstInView(), before);
  ASSERT_TRUE(server.waitForRequest("GET", "/agent-modules/" + moduleId(101)));
  // An error ends the action without details to show, leaving just the change of the busy state to
  // redraw the rows.
  ASSERT_TRUE(server.answerHeld("/agent-modules/" + moduleId(101), TestResponse::json({{"error", "暂不可用"}}, 503)));
  waitUntil([&] { return !page->busy(); });
  EXPECT_EQ(firstInView(), before);
}

TEST_F(ModulePageMarket, CategoryChipsStayScrolledAcrossRebuildsAtNarrowWidths) {
  serveCatalogue();
  openPage();
  host->resize(360, 860);
  settle();
  openMarket();
  // Looks the strip up on each call, since choosing a chip replaces it.
  auto chips = [&] {
    settle();
    return page->marketList()->findChild<QScrollArea*>("agent-modules-chips");
  };
  ASSERT_NE(chips(), nullptr);
  QScrollBar* bar = chips()->horizontalScrollBar();
  ASSERT_GT(bar->maximum(), 40);  // too narrow for every chip
  // Part way along: the chosen chip's width may change the strip's range a little.
  const int scrolled = bar->maximum() / 2;
  bar->setValue(scrolled);

  // A chip at the far end: choosing it relists the market and remakes the strip.
  QScrollArea* before = chips();
  click(find("agent-modules-category-" + moduleCategories().last().key));
  waitUntil([&] { return !page->loadingMarket(); });
  // Proves that the strip really was remade. If the old one had stayed, an unchanged scroll value
  // would say nothing about restoring it.
  ASSERT_NE(chips(), before);
  EXPECT_EQ(chips()->horizontalScrollBar()->value(), scrolled);
  // And a rebuild from the library changing under it.
  install(makeModule(moduleId(150), 1, "新模块"));
  EXPECT_EQ(chips()->horizontalScrollBar()->value(), scrolled);
  // The picture is saved only when the environment names a folder for it.
  if (const QString dir = qEnvironmentVariable("VEKO_GRAB_DIR"); !dir.isEmpty()) {
    QDir().mkpath(dir);
    host->grab().save(dir + "/modules-market-narrow-chips.png");
  }
}

TEST_F(ModulePageMarket, PagingSendsOneRequestForTwoQuickPresses) {
  serveCatalogue(2);
  openPage();
  openMarket();
  EXPECT_EQ(page->entries().size(), 2);
  ASSERT_TRUE(page->hasMore());
  // Takes over from the scripted listing, so the next page stays pending until the test answers
  // it.
  server.route("GET", "/agent-modules", TestResponse::held());
  click(find("agent-modules-more"));
  EXPECT_TRUE(server.waitForRequest("GET", "/agent-modules", 2));
  // The second press meets a disabled button, and a direct second append is ignored too.
  EXPECT_FALSE(find("agent-modules-more")->isEnabled());
  // Calls past the disabled button to show that the page itself refuses a second append while one
  // is running.
  auto again = page->browse(true);
  settle();
  EXPECT_EQ(server.count("GET", "/agent-modules"), 2);
  // The cursor is the last entry shown: the first page held ids 101 and 102.
  EXPECT_EQ(server.last("GET", "/agent-modules")->query(), "schema=3&before=" + encodeQueryValue(moduleId(102)));
  // One more entry and nothing after it: 2 + 1 = 3 shown, and the button for more goes away.
  ASSERT_TRUE(server.answerHeld("/agent-modules", TestResponse::json(listing({catalogue[2]}, false))));
  waitUntil([&] { return !page->loadingMarket(); });
  EXPECT_EQ(page->entries().size(), 3);
  EXPECT_FALSE(page->hasMore());
  EXPECT_EQ(find("agent-modules-more"), nullptr);

  // A failed append keeps what is shown.
  server.route("GET", "/agent-modules", TestResponse::json({{"error", "服务暂不可用"}}, 503));
  // Called directly because the button is gone by now; the append still sends its request and gets
  // the error.
  auto failing = page->browse(true);
  await(failing);
  EXPECT_EQ(page->entries().size(), 3);
  EXPECT_EQ(page->marketError(), std::optional<QString>("服务暂不可用"));
  EXPECT_EQ(find<QLabel>("agent-modules-market-error")->text(), "服务暂不可用");
  // The page was opened in the light theme, so the colour is taken from the light palette.
  EXPECT_EQ(find<QLabel>("agent-modules-market-error")->palette().color(QPalette::WindowText),
            ui::VekoPalette(false).error());
}

TEST_F(ModulePageMarket, NewerSearchDropsTheOlderReply) {
  serveCatalogue();
  openPage();
  openMarket();
  // Both searches stay pending, which lets the test choose when each one is answered.
  server.route("GET", "/agent-modules", TestResponse::held());
  page->searchField()->setText("旧");
  page->search();
  EXPECT_TRUE(server.waitForRequest("GET", "/agent-modules", 2));
  page->searchField()->setText("新");
  page->search();
  EXPECT_TRUE(server.waitForRequest("GET", "/agent-modules", 3));
  // The older search's reply (answered first) is dropped; only the newer one shows.
  ASSERT_TRUE(server.answerHeld("/agent-modules", TestResponse::json(listing({catalogue[0]}))));
  // A dropped reply leaves no signal to wait for, so the test gives it a moment to arrive and then
  // checks that nothing changed.
  QTest::qWait(50);
  EXPECT_TRUE(page->entries().isEmpty());
  // The older reply must not end the loading state either, as that now belongs to the newer
  // search.
  EXPECT_TRUE(page->loadingMarket());
  ASSERT_TRUE(server.answerHeld("/agent-modules", TestResponse::json(listing({catalogue[3]}))));
  waitUntil([&] { return !page->loadingMarket(); });
  settle();
  // Allows time for a late effect of the older reply before the entries are checked.
  QTest::qWait(50);
  ASSERT_EQ(page->entries().size(), 1);
  EXPECT_EQ(page->entries()[0].value("id").toString(), catalogue[3].value("id").toString());
  EXPECT_EQ(cardTitles(page->marketList()), QStringList({"市场模块4"}));
}

TEST_F(ModulePageMarket, ClosingThePageWhileListingDropsTheLateReply) {
  server.route("GET", "/agent-modules", TestResponse::held());
  openPage();
  page->setTab(1);
  EXPECT_TRUE(server.waitForRequest("GET", "/agent-modules"));
  // Closes the page with its request still pending; `page` must not be used from here on.
  nav->popToFirst();
  settle();
  ASSERT_TRUE(server.answerHeld("/agent-modules", TestResponse::json(listing(catalogue))));
  // The reply now arrives with no page to show it. Getting through this wait without touching the
  // closed page is the main point of the test.
  QTest::qWait(50);
  settle();
  EXPECT_EQ(nav->depth(), 1);
}

TEST_F(ModulePageMarket, InstalledVersionsNameTheCardAction) {
  // One entry for each case: listed 2 with 2 installed reads as installed, listed 3 with 1
  // installed offers the new version, and the last one is not installed at all.
  catalogue = {marketEntry(makeModule(moduleId(201), 2, "已装同版")),
               marketEntry(makeModule(moduleId(202), 3, "已装旧版")),
               marketEntry(makeModule(moduleId(203), 1, "未安装"))};
  install(makeModule(moduleId(201), 2, "已装同版"));
  install(makeModule(moduleId(202), 1, "已装旧版"));
  serveCatalogue();
  openPage();
  openMarket();
  EXPECT_EQ(cardTitled(page->marketList(), "已装同版")->actionButton()->text(), "已安装 · 查看");
  EXPECT_EQ(cardTitled(page->marketList(), "已装旧版")->actionButton()->text(), "查看新版");
  EXPECT_EQ(cardTitled(page->marketList(), "未安装")->actionButton()->text(), "查看与安装");
}

TEST_F(ModulePageMarket, EnglishTextsOfThePage) {
  serveCatalogue();
  openPage(std::nullopt, std::nullopt, true, "en");
  // These texts belong to the library tab, which is empty here and therefore shows its starting
  // hints; the market's texts follow once that tab is open.
  EXPECT_TRUE(showsText("Agent modules"));
  EXPECT_NE(buttonWithText("My modules"), nullptr);
  EXPECT_NE(buttonWithText("Module store"), nullptr);
  EXPECT_TRUE(showsText("Start with a module"));
  EXPECT_NE(buttonWithText("Explore the module store"), nullptr);
  EXPECT_NE(buttonWithText("Create module"), nullptr);
  EXPECT_TRUE(showsText("The next turn uses the default configuration"));
  grab("modules-library-dark-en");
  openMarket();
  EXPECT_TRUE(showsText("Find a module for your next project"));
  EXPECT_TRUE(showsText("Start with official modules"));
  EXPECT_TRUE(showsText("Explore modules"));
  EXPECT_NE(buttonWithText("All categories"), nullptr);
  EXPECT_NE(buttonWithText("Review && install"), nullptr);  // "&" shown as written, not as a shortcut mark
  EXPECT_EQ(page->searchField()->placeholderText(), "Search by name or purpose");
  // `value(0)` gives null for an empty list, so a missing featured row is reported by the
  // assertion instead of reading out of range.
  auto* featured = cards(page->marketList(), true).value(0);
  ASSERT_NE(featured, nullptr);
  EXPECT_EQ(featured->findChild<QLabel*>("module-card-featured-mark")->text(), "Official selection");
  grab("modules-market-dark-en");
}

class ModulePageAccount : public ModulesPageTest {};

TEST_F(ModulePageAccount, SwitchBeforeARequestRefusesAtOnce) {
  serveCatalogue();
  openPage();
  openMarket();
  EXPECT_FALSE(page->marketError());
  const int before = server.count("GET", "/agent-modules");
  // The page was opened for the previous account and stays open while the session changes under
  // it.
  signIn("someone-else");
  await(page->browse(false));
  EXPECT_EQ(page->marketError(), std::optional<QString>(AgentModuleScreen::kSignInText));
  // The account is checked before sending, so the refused listing adds no request.
  EXPECT_EQ(server.count("GET", "/agent-modules"), before);
  EXPECT_EQ(find<QLabel>("agent-modules-market-error")->text(), "请登录后打开模块广场");
}

TEST_F(ModulePageAccount, SwitchDuringARequestDiscardsItsReply) {
  server.route("GET", "/agent-modules", TestResponse::held());
  openPage();
  page->setTab(1);
  EXPECT_TRUE(server.waitForRequest("GET", "/agent-modules"));
  // The request is already out when the account changes, so the check has to be made again when
  // the reply arrives.
  signIn("someone-else");
  ASSERT_TRUE(server.answerHeld("/agent-modules", TestResponse::json(listing(catalogue))));
  waitUntil([&] { return !page->loadingMarket(); });
  // A different text from the refusal before sending: here the listing was under way when the
  // account changed.
  EXPECT_EQ(page->marketError(), std::optional<QString>(AgentModuleScreen::kSwitchedText));
  EXPECT_TRUE(page->entries().isEmpty());
}

// The demo has no market: its store opens as one with nothing in it, in either language, and neither a
// listing nor a search reaches a server.
TEST_F(ModulePageAccount, TheDemoStoreOpensEmptyWithoutARequest) {
  // The title contains the word searched for below, so a listing or search that reached the server
  // would show a card and fail the test.
  catalogue << marketEntry(makeModule(moduleId(600), 1, "广场里的模块"));
  serveCatalogue();
  SessionProbe::signIn(*session, std::make_shared<DemoBackend>([] { return QString(); }, [](const QString&) {}),
                       QJsonObject{{"id", "demo"}});
  // The probe hands out a reference, so this sets the session's own flag.
  SessionProbe::demo(*session) = true;
  const struct { QString language, title; } kCases[] = {{"zh", "没有匹配的模块"}, {"en", "No matching modules"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.language.toStdString());
    openPage(std::nullopt, std::nullopt, false, c.language);
    openMarket();
    EXPECT_EQ(page->marketError(), std::nullopt);
    EXPECT_EQ(find<QWidget>("agent-modules-market-error"), nullptr);
    EXPECT_EQ(find<QWidget>("agent-modules-market-retry"), nullptr);
    EXPECT_NE(find<QWidget>("agent-modules-market-empty"), nullptr);
    EXPECT_TRUE(showsText(c.title));
    // The demo must look like an empty store and not like a signed-out one, which also has no
    // entries.
    EXPECT_FALSE(showsText(AgentModuleScreen::kSignInText));
    EXPECT_TRUE(page->entries().isEmpty());
    EXPECT_FALSE(page->hasMore());
    EXPECT_EQ(find<QWidget>("agent-modules-more"), nullptr);

    page->searchField()->setText("模块");
    page->search();
    waitUntil([&] { return !page->loadingMarket(); });
    EXPECT_EQ(page->marketError(), std::nullopt);
    EXPECT_NE(find<QWidget>("agent-modules-market-empty"), nullptr);
    // Closes this round's page before the next language opens a new one.
    nav->popToFirst();
  }
  // Matching by prefix also rules out requests for single modules, and it covers both languages
  // because it runs after the loop.
  EXPECT_TRUE(requestsTo("/agent-modules").isEmpty());
}

TEST_F(ModulePageAccount, SignedOutIsRefused) {
  // Backend, demo flag and user are all cleared before the page opens, so it never sees an
  // account.
  SessionProbe::backend(*session).reset();
  SessionProbe::demo(*session) = false;
  SessionProbe::user(*session).reset();
  openPage();
  openMarket();
  EXPECT_EQ(page->marketError(), std::optional<QString>(AgentModuleScreen::kSignInText));
  EXPECT_EQ(find<QLabel>("agent-modules-market-error")->text(), "请登录后打开模块广场");
  // The sign-in text comes from the page itself, without asking the server.
  EXPECT_EQ(server.count("GET", "/agent-modules"), 0);
}

}  // namespace
}  // namespace veko::test
