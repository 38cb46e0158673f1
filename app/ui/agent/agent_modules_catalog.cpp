// The two tabs of the module page as rows of lazy lists: headings, controls, status lines and rows of
// cards. An update keeps the rows' keys and makes again only the rows in view whose content changed, so
// the list keeps the heights it measured and the place the user scrolled to, and the other rows keep
// the keyboard; rows out of view (cards included) are made only when they scroll in.
#include "app/ui/agent/agent_modules.h"

#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_module_market.h"
#include "app/ui/agent/module_catalog_widgets.h"
#include "app/ui/display_elements.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/search_field.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace veko {

namespace {

constexpr int kMaxContentWidth = 1120;

// One row of a catalog: its content centred, at most 1120 wide, with the page's side margin.
class CatalogLine : public QWidget {
 public:
  CatalogLine(QWidget* child, int margin, int bottom) : _child(child), _margin(margin), _bottom(bottom) {
    _child->setParent(this);
  }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return childHeight(inner(width)) + _bottom; }
  QSize sizeHint() const override { return {kMaxContentWidth, heightForWidth(kMaxContentWidth + 2 * _margin)}; }

 protected:
  void resizeEvent(QResizeEvent*) override {
    const int w = inner(width());
    _child->setGeometry((width() - w) / 2, 0, w, childHeight(w));
  }

 private:
  int inner(int width) const { return std::max(0, std::min(kMaxContentWidth, width - 2 * _margin)); }
  int childHeight(int width) const {
    if (_child->hasHeightForWidth()) return _child->heightForWidth(width);
    return _child->sizeHint().height();
  }
  QWidget* _child;
  int _margin;
  int _bottom;
};

QLabel* wrapped(const QString& text, QWidget* parent = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

QProgressBar* progressBar(const QString& name) {
  auto* bar = new QProgressBar();
  bar->setObjectName(name);
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(3);
  return bar;
}

// New keys would drop every measured height: rows above the view would fall back to the estimate
// and the view would jump. A row is made again only when its facts changed; the search row stays as it
// is, so typing and focus survive a listing.
void placeCatalogRows(ui::LazyList* list, const QStringList& keys, const QHash<QString, QVariant>& facts,
                      QHash<QString, QVariant>& shown, const QString& kept = QString()) {
  list->setKeys(keys);
  // Only a made row has anything to remake: one out of view is made from its facts as it comes in.
  for (const QString& key : list->madeKeys()) {
    if (key == kept || list->indexOf(key) < 0) continue;
    const auto was = shown.constFind(key);
    if (was == shown.cend() || *was != facts.value(key)) list->refresh(key);
  }
  shown.clear();
  for (const QString& key : keys) shown.insert(key, facts.value(key));
}

// Notes where the keyboard is in the list before an update changes it.
void noteCatalogFocus(ui::LazyList* list, AgentModuleScreen::ListFocus& focus) {
  if (focus.pending) return;
  focus = {};
  QWidget* focused = QApplication::focusWidget();
  if (!focused || !list->isAncestorOf(focused) || focused->objectName().isEmpty()) return;
  for (const QString& key : list->madeKeys()) {
    QWidget* row = list->rowWidget(key);
    if (!row || !row->isAncestorOf(focused)) continue;
    const int index = int(row->findChildren<QWidget*>(focused->objectName()).indexOf(focused));
    focus = {key, focused->objectName(), index, true};
  }
}

// Disabling the control that has the keyboard would hand it on to the next one: the page holds it
// meanwhile (see settleFocus).
void enableCatalogControl(QWidget* page, QWidget* control, bool enabled) {
  if (!enabled && control->isEnabled()) {
    QWidget* focused = QApplication::focusWidget();
    if (focused && (focused == control || control->isAncestorOf(focused))) page->setFocus(Qt::OtherFocusReason);
  }
  control->setEnabled(enabled);
}

}  // namespace

// What an update reads of the library, once: every reader parses all stored texts again.
struct AgentModuleScreen::LibraryFacts {
  struct Card {
    AgentModule module;
    bool chosen = false;
    QString name;
    bool owned = false;
    std::optional<QString> avatar;
    // What the card shows, to tell a changed card from a kept one.
    QVariant shown() const {
      return QVariantList{
          module.key(), module.text(), chosen, name, owned, avatar.has_value(), avatar.value_or(QString())};
    }
  };
  QList<Card> cards;
  int chosenCount = 0;
  // Installed versions by module id.
  QHash<QString, QSet<int>> installed;
};

int AgentModuleScreen::columns() const {
  const int available = std::min(kMaxContentWidth, std::max(0, width() - 2 * sideMargin()));
  // Large text does not fit two columns: 14-point text must stay at or below 21 points.
  const double scale = QFontInfo(font()).pixelSize() / 14.0;
  return available >= 800 && 14 * scale <= 21 ? 2 : 1;
}

int AgentModuleScreen::sideMargin() const { return width() >= 600 ? 32 : 16; }

void AgentModuleScreen::forgetRows() {
  _libraryShown.clear();
  _marketShown.clear();
}

void AgentModuleScreen::updateRows() {
  auto facts = std::make_shared<LibraryFacts>();
  if (_modules && !_modules->disposed()) {
    try {
      const QList<AgentModule> versions = _modules->versions();
      const QList<AgentModule> chosen = _modules->selected(_sessionId);
      facts->chosenCount = int(chosen.size());
      // The latest version per id, in the order ids were first installed (as AgentModules::latest
      // orders them), taken from the versions already parsed rather than by parsing all again.
      QList<AgentModule> latestVersions;
      QHash<QString, qsizetype> at;
      for (const auto& module : versions) {
        facts->installed[module.id()].insert(module.version());
        const auto found = at.constFind(module.id());
        if (found == at.constEnd()) {
          at.insert(module.id(), latestVersions.size());
          latestVersions << module;
        } else if (module.version() > latestVersions[*found].version()) {
          latestVersions[*found] = module;
        }
      }
      for (const auto& latest : latestVersions) {
        LibraryFacts::Card card{latest, false, QString(), false, std::nullopt};
        for (const auto& c : chosen) {
          if (c.id() == latest.id()) {
            card.module = c;
            card.chosen = true;
            break;
          }
        }
        card.name = _modules->displayName(card.module);
        card.owned = _modules->owned(card.module);
        card.avatar = _modules->avatar(card.module);
        facts->cards << card;
      }
    } catch (...) {
      // A snapshot that fails to parse shows as the load failure does; nothing is written.
    }
  }
  _facts = facts;
  _layoutMode = columns() * 100 + sideMargin();
  _builtDark = ui::VekoPalette::of(this).dark();
  updateLibrary();
  updateMarket();
}

// The controls of the rows in view as the page's state has them now; rows made later take it when made.
void AgentModuleScreen::enableControls(ui::LazyList* list) {
  for (const QString& key : list->madeKeys()) {
    QWidget* row = list->rowWidget(key);
    if (!row) continue;
    for (auto* create : row->findChildren<QPushButton*>(QStringLiteral("agent-modules-create")))
      enableCatalogControl(this, create, _loaded && !_busy);
    for (auto* chip : row->findChildren<QPushButton*>(QStringLiteral("module-card-choice")))
      enableCatalogControl(this, chip, !_busy);
    for (auto* more : row->findChildren<QPushButton*>(QStringLiteral("agent-modules-more")))
      enableCatalogControl(this, more, !_loading);
    for (auto* card : row->findChildren<ModuleCatalogCard*>()) {
      if (_busy) enableCatalogControl(this, card->actionButton(), false);
      card->setActionEnabled(!_busy);
    }
  }
}

// Gives the keyboard back to the control it was on once that one can take it: the same control when
// its row stayed, else the one of that name in the row made again. Moving on meanwhile lets it go, and
// a dialog or page above this one keeps it.
void AgentModuleScreen::settleFocus(ui::LazyList* list, ListFocus& focus) {
  if (!focus.pending) return;
  QWidget* row = list->rowWidget(focus.key);
  QWidget* target = row ? row->findChildren<QWidget*>(focus.name).value(focus.index) : nullptr;
  QWidget* focused = QApplication::focusWidget();
  ui::Navigator* nav = ui::Navigator::of(this);
  const bool onTop = !nav || nav->top() == this;
  if (focused == target || (focused && focused != this) || !target || !target->isVisible() || !onTop) {
    focus = {};
  } else if (target->isEnabled() && target->focusPolicy() != Qt::NoFocus) {
    target->setFocus(Qt::OtherFocusReason);
    focus = {};
  }
}

// ---- library tab -------------------------------------------------------------------------------------

void AgentModuleScreen::updateLibrary() {
  if (!_libraryList || !_facts) return;
  QStringList keys{QStringLiteral("lib:heading"), QStringLiteral("lib:actions"), QStringLiteral("lib:status")};
  QHash<QString, QVariant> facts;
  facts.insert(QStringLiteral("lib:status"), _facts->chosenCount);
  if (_libraryError) {
    keys << QStringLiteral("lib:error");
    facts.insert(QStringLiteral("lib:error"), *_libraryError);
  } else if (!_loaded) {
    keys << QStringLiteral("lib:progress");
  }
  const ModuleCatalogRows grid(int(_facts->cards.size()), columns(), {});
  for (int r = 0; r < grid.rowCount(); ++r) {
    const QString key = QStringLiteral("lib:row:") + QString::number(r);
    keys << key;
    QVariantList cards;
    for (int index : grid.itemsOf(r)) cards << _facts->cards.at(index).shown();
    facts.insert(key, cards);
  }
  if (_loaded && _facts->cards.isEmpty()) keys << QStringLiteral("lib:empty");
  noteCatalogFocus(_libraryList, _libraryFocus);
  placeCatalogRows(_libraryList, keys, facts, _libraryShown);
  enableControls(_libraryList);
  settleFocus(_libraryList, _libraryFocus);
}

QWidget* AgentModuleScreen::libraryRow(const QString& key) {
  const int margin = sideMargin();
  auto facts = _facts;
  QWidget* content = nullptr;
  int bottom = 12;
  if (key == QLatin1String("lib:heading")) {
    content = new CatalogHeading(QStringLiteral("我的模块"),
                                 QStringLiteral("选择下一轮任务要使用的专长，也可以创建自己的模块。"));
    bottom = 0;
  } else if (key == QLatin1String("lib:actions")) {
    content = new QWidget();
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    const ui::VekoPalette palette = ui::VekoPalette::of(this);
    auto* create =
        new QPushButton(moduleIcon(ModuleIcon::add, 18, palette.dark() ? QColor(0x0B, 0x1D, 0x2E) : Qt::white),
                        veko::tr(this, QStringLiteral("创建模块")), content);
    create->setObjectName(QStringLiteral("agent-modules-create"));
    create->setProperty("variant", "filled");
    create->setEnabled(_loaded && !_busy);
    connect(create, &QPushButton::clicked, this, [this] {
      QPointer<AgentModuleScreen> alive(this);
      std::function<QCoro::Task<void>()> creating = [alive]() -> QCoro::Task<void> {
        if (alive) co_await alive->edit(std::nullopt);
      };
      spawn(run(creating));
    });
    row->addWidget(create);
    auto* skills = new QPushButton(moduleIcon(ModuleIcon::folder, 18, palette.accent()),
                                   veko::tr(this, QStringLiteral("本地技能")), content);
    skills->setObjectName(QStringLiteral("agent-modules-skills"));
    skills->setProperty("variant", "outlined");
    connect(skills, &QPushButton::clicked, this, [this] {
      if (_actions.openSkills) _actions.openSkills();
    });
    row->addWidget(skills);
    row->addStretch(1);
  } else if (key == QLatin1String("lib:status")) {
    const QString text = facts->chosenCount > 0
                             ? veko::tr(this, QStringLiteral("已选 {0} 个模块，下一轮生效"), {facts->chosenCount})
                             : veko::tr(this, QStringLiteral("下一轮使用默认配置"));
    auto* label = wrapped(text);
    label->setObjectName(QStringLiteral("agent-modules-status"));
    label->setProperty("role", "muted");
    content = label;
  } else if (key == QLatin1String("lib:error")) {
    content = new QWidget();
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    auto* error = wrapped(veko::tr(this, _libraryError.value_or(QString())), content);
    error->setObjectName(QStringLiteral("agent-modules-library-error"));
    error->setProperty("tone", "error");
    row->addWidget(error, 1);
    auto* retry = new QPushButton(moduleIcon(ModuleIcon::refresh, 18, ui::VekoPalette::of(this).accent()),
                                  veko::tr(this, QStringLiteral("重试")), content);
    retry->setObjectName(QStringLiteral("agent-modules-library-retry"));
    retry->setProperty("variant", "text");
    connect(retry, &QPushButton::clicked, this, [this] { spawn(load()); });
    row->addWidget(retry);
    ui::bindRetryToNotice(content, error->text(), retry);
  } else if (key == QLatin1String("lib:progress")) {
    content = progressBar(QStringLiteral("agent-modules-library-loading"));
  } else if (key.startsWith(QLatin1String("lib:row:"))) {
    const int r = key.mid(8).toInt();
    QPointer<AgentModuleScreen> alive(this);
    ModuleCatalogRows rows(int(facts->cards.size()), columns(), [this, facts, alive](int index) -> QWidget* {
      const auto& card = facts->cards[index];
      const AgentModule module = card.module;
      // Made on the page, so it takes the page's palette; the card's layout adopts it.
      auto* chip = makeChoiceChip(veko::tr(this, card.chosen ? QStringLiteral("已启用") : QStringLiteral("启用")),
                                  card.chosen, this);
      chip->setObjectName(QStringLiteral("module-card-choice"));
      chip->setEnabled(!_busy);
      connect(chip, &QPushButton::clicked, this, [this, alive, module, chip, chosen = card.chosen] {
        chip->setChecked(chosen);  // the library's change notification redraws it
        std::function<QCoro::Task<void>()> toggling = [alive, module]() -> QCoro::Task<void> {
          if (alive) co_await alive->choose(module);
        };
        spawn(run(toggling));
      });
      ModuleCatalogCard::Fields fields;
      fields.title = card.name;
      fields.summary = module.summary();
      fields.category = veko::tr(this, moduleCategoryLabel(module.category()));
      fields.footnote = veko::tr(this, card.owned ? QStringLiteral("我创建的模块") : QStringLiteral("已安装模块"));
      fields.actionLabel = QStringLiteral("预览与管理");
      fields.avatar = card.avatar;
      fields.version = module.version();
      fields.onOpen = [alive, module] {
        if (!alive) return;
        spawn(alive->openDetails(module));
      };
      fields.chip = chip;
      auto* widget = new ModuleCatalogCard(std::move(fields), this);
      widget->setActionEnabled(!_busy);
      return widget;
    });
    content = rows.buildRow(r);
    bottom = ModuleCatalogRows::kGap;
  } else if (key == QLatin1String("lib:empty")) {
    content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* empty = new QuietEmpty(ui::Glyph::blocks, veko::tr(this, QStringLiteral("从一个模块开始")),
                                 veko::tr(this, QStringLiteral("创建模块，或到模块广场安装。")), content);
    empty->setObjectName(QStringLiteral("agent-modules-library-empty"));
    empty->setMinimumHeight(300);
    column->addWidget(empty);
    auto* browseButton = new QPushButton(veko::tr(this, QStringLiteral("浏览模块广场")), content);
    browseButton->setObjectName(QStringLiteral("agent-modules-browse-market"));
    browseButton->setProperty("variant", "text");
    connect(browseButton, &QPushButton::clicked, this, [this] { setTab(1); });
    column->addWidget(browseButton, 0, Qt::AlignHCenter);
  }
  // The list needs a widget for every key it holds.
  if (!content) content = new QWidget();
  return new CatalogLine(content, margin, bottom);
}

// ---- market tab --------------------------------------------------------------------------------------

namespace {
bool featuredShown(const QString& query, const QString& category) { return query.isEmpty() && category.isEmpty(); }
}  // namespace

void AgentModuleScreen::updateMarket() {
  if (!_marketList || !_facts) return;
  const QString search = QStringLiteral("mk:search@") + _language;
  QStringList keys{QStringLiteral("mk:heading"), search, QStringLiteral("mk:chips")};
  QHash<QString, QVariant> facts;
  facts.insert(QStringLiteral("mk:chips"), _category);
  QStringList rest;
  if (_marketError) {
    rest << QStringLiteral("mk:error");
    facts.insert(QStringLiteral("mk:error"), *_marketError);
  } else if (_loading) {
    rest << QStringLiteral("mk:progress");
  }
  const int cols = columns();
  // A row of cards shows its entries and which of their versions are installed.
  auto cardRows = [&](const QString& prefix, const QList<QJsonObject>& items) {
    const ModuleCatalogRows grid(int(items.size()), cols, {});
    for (int r = 0; r < grid.rowCount(); ++r) {
      const QString key = prefix + QString::number(r);
      rest << key;
      QVariantList cards;
      for (int index : grid.itemsOf(r)) {
        const QJsonObject& entry = items.at(index);
        QList<int> installed = _facts->installed.value(MarketEntry::from(entry).id).values();
        std::sort(installed.begin(), installed.end());
        QVariantList versions;
        for (int version : installed) versions << version;
        cards << QVariant(QVariantList{entry.toVariantMap(), versions});
      }
      facts.insert(key, cards);
    }
  };
  QList<QJsonObject> featured;
  if (featuredShown(_query, _category))
    for (const auto& entry : _entries)
      if (featured.size() < 2 && entry.value(QStringLiteral("official")).toBool(false)) featured << entry;
  if (!featured.isEmpty()) {
    rest << QStringLiteral("mk:featured-heading");
    cardRows(QStringLiteral("mk:featured:"), featured);
  }
  if (!_entries.isEmpty()) {
    rest << QStringLiteral("mk:list-heading");
    facts.insert(QStringLiteral("mk:list-heading"), featuredShown(_query, _category));
    cardRows(QStringLiteral("mk:row:"), _entries);
  } else if (!_loading && !_marketError) {
    rest << QStringLiteral("mk:empty");
  }
  if (_hasMore) rest << QStringLiteral("mk:more");
  // An update before the first listing shows nothing below the filters.
  if (!_marketRequested) rest.clear();
  keys << rest;
  noteCatalogFocus(_marketList, _marketFocus);
  placeCatalogRows(_marketList, keys, facts, _marketShown, search);
  enableControls(_marketList);
  settleFocus(_marketList, _marketFocus);
}

QWidget* AgentModuleScreen::marketRow(const QString& key) {
  const int margin = sideMargin();
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  QWidget* content = nullptr;
  int bottom = 12;
  if (key == QLatin1String("mk:heading")) {
    content = new CatalogHeading(QStringLiteral("为你的下一项工作，找到合适的模块"),
                                 QStringLiteral("发现专长，查看工具，按需安装。"));
    bottom = 0;
  } else if (key.startsWith(QLatin1String("mk:search@"))) {
    content = marketSearch();
  } else if (key == QLatin1String("mk:chips")) {
    content = marketChips();
  } else if (key == QLatin1String("mk:error")) {
    content = new QWidget();
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    auto* error = wrapped(veko::tr(this, _marketError.value_or(QString())), content);
    error->setObjectName(QStringLiteral("agent-modules-market-error"));
    error->setProperty("tone", "error");
    row->addWidget(error, 1);
    auto* retry = new QPushButton(moduleIcon(ModuleIcon::refresh, 18, palette.accent()),
                                  veko::tr(this, QStringLiteral("重试")), content);
    retry->setObjectName(QStringLiteral("agent-modules-market-retry"));
    retry->setProperty("variant", "text");
    connect(retry, &QPushButton::clicked, this, [this] { spawn(browse(false)); });
    row->addWidget(retry);
    ui::bindRetryToNotice(content, error->text(), retry);
  } else if (key == QLatin1String("mk:progress")) {
    content = progressBar(QStringLiteral("agent-modules-market-loading"));
  } else if (key == QLatin1String("mk:featured-heading")) {
    content = new CatalogHeading(QStringLiteral("从官方模块开始"),
                                 QStringLiteral("围绕常见工作准备的规则、工具与验收条件。"));
    bottom = 0;
  } else if (key == QLatin1String("mk:list-heading")) {
    content =
        new CatalogHeading(featuredShown(_query, _category) ? QStringLiteral("浏览模块") : QStringLiteral("筛选结果"));
    bottom = 0;
  } else if (key.startsWith(QLatin1String("mk:featured:")) || key.startsWith(QLatin1String("mk:row:"))) {
    content = marketCards(key);
    bottom = ModuleCatalogRows::kGap;
  } else if (key == QLatin1String("mk:empty")) {
    auto* empty = new QuietEmpty(ui::Glyph::search, veko::tr(this, QStringLiteral("没有匹配的模块")),
                                 veko::tr(this, QStringLiteral("试试其他关键词，或选择全部分类。")));
    empty->setObjectName(QStringLiteral("agent-modules-market-empty"));
    empty->setMinimumHeight(300);
    content = empty;
  } else if (key == QLatin1String("mk:more")) {
    content = new QWidget();
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    auto* more = new QPushButton(veko::tr(this, QStringLiteral("加载更多")), content);
    more->setObjectName(QStringLiteral("agent-modules-more"));
    more->setProperty("variant", "text");
    more->setEnabled(!_loading);
    connect(more, &QPushButton::clicked, this, [this] { spawn(browse(true)); });
    row->addWidget(more, 0, Qt::AlignHCenter);
  }
  // The list needs a widget for every key it holds.
  if (!content) content = new QWidget();
  return new CatalogLine(content, margin, bottom);
}

// The search field with its label and its go button.
QWidget* AgentModuleScreen::marketSearch() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* label = new QLabel(veko::tr(this, QStringLiteral("搜索模块")), content);
  label->setProperty("role", "label");
  column->addWidget(label);
  auto* row = new QHBoxLayout();
  row->setSpacing(8);
  auto* field = new QLineEdit(_searchText, content);
  field->setObjectName(QStringLiteral("agent-modules-search"));
  field->setPlaceholderText(veko::tr(this, QStringLiteral("搜索名称或用途")));
  field->setAccessibleName(veko::tr(this, QStringLiteral("搜索模块")));
  setSearchMark(field, moduleIcon(ModuleIcon::search, 18, palette.mutedText()), 18);
  label->setBuddy(field);
  connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { _searchText = text; });
  connect(field, &QLineEdit::returnPressed, this, [this] { search(); });
  row->addWidget(field, 1);
  auto* go = new QToolButton(content);
  go->setObjectName(QStringLiteral("agent-modules-search-go"));
  go->setIcon(moduleIcon(ModuleIcon::arrowForward, 20, palette.accent()));
  go->setIconSize(QSize(20, 20));
  go->setFixedSize(44, 44);
  go->setAutoRaise(true);
  go->setCursor(Qt::PointingHandCursor);
  go->setToolTip(veko::tr(this, QStringLiteral("搜索")));
  go->setAccessibleName(go->toolTip());
  connect(go, &QToolButton::clicked, this, [this] { search(); });
  row->addWidget(go);
  column->addLayout(row);
  _search = field;
  return content;
}

// The category chips in a strip that scrolls sideways and keeps its place when it is made again.
QWidget* AgentModuleScreen::marketChips() {
  auto* scroll = new QScrollArea();
  scroll->setObjectName(QStringLiteral("agent-modules-chips"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  auto* strip = new QWidget();
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(8);
  QList<std::pair<QString, QString>> chips{{QString(), QStringLiteral("全部分类")}};
  for (const auto& category : moduleCategories()) chips.append({category.key, category.label});
  QList<QPushButton*> made;
  for (const auto& [chipKey, label] : chips) {
    auto* chip = makeChoiceChip(veko::tr(this, label), chipKey == _category, this);
    made << chip;
    chip->setObjectName(QStringLiteral("agent-modules-category-") +
                        (chipKey.isEmpty() ? QStringLiteral("all") : chipKey));
    connect(chip, &QPushButton::clicked, this, [this, chip, k = chipKey] {
      chip->setChecked(k == _category);
      selectCategory(k);
    });
    row->addWidget(chip);
  }
  ui::makeChoices(made);
  row->addStretch(1);
  scroll->setWidget(strip);
  scroll->setFixedHeight(strip->sizeHint().height() + 10);
  // The range is known only once the new strip is laid out; a strip that no longer scrolls
  // (range 0 while it is made or torn down) must not forget where the user left it.
  QScrollBar* bar = scroll->horizontalScrollBar();
  connect(bar, &QScrollBar::rangeChanged, scroll, [this, bar](int, int max) {
    if (max <= 0) return;
    _restoringChips = true;
    bar->setValue(std::min(_chipScroll, max));
    _restoringChips = false;
  });
  connect(bar, &QScrollBar::valueChanged, scroll, [this, bar](int value) {
    if (!_restoringChips && bar->maximum() > 0) _chipScroll = value;
  });
  return scroll;
}

// One row of cards of the featured entries or of the whole listing.
QWidget* AgentModuleScreen::marketCards(const QString& key) {
  const bool featured = key.startsWith(QLatin1String("mk:featured:"));
  const int r = key.section(QLatin1Char(':'), 2, 2).toInt();
  QList<QJsonObject> items;
  if (featured) {
    for (const auto& entry : _entries)
      if (items.size() < 2 && entry.value(QStringLiteral("official")).toBool(false)) items << entry;
  } else {
    items = _entries;
  }
  auto facts = _facts;
  QPointer<AgentModuleScreen> alive(this);
  ModuleCatalogRows rows(int(items.size()), columns(), [this, items, facts, featured, alive](int index) -> QWidget* {
    const QJsonObject entry = items[index];
    const MarketEntry shown = MarketEntry::from(entry);
    const QSet<int> installed = facts->installed.value(shown.id);
    ModuleCatalogCard::Fields fields;
    fields.title = shown.name;
    fields.summary = shown.summary;
    fields.category = veko::tr(this, moduleCategoryLabel(shown.category));
    fields.footnote = shown.author;
    fields.actionLabel = installed.contains(shown.version) ? QStringLiteral("已安装 · 查看")
                         : !installed.isEmpty()            ? QStringLiteral("查看新版")
                                                           : QStringLiteral("查看与安装");
    fields.avatar = shown.avatar;
    fields.version = shown.version;
    fields.official = shown.official;
    fields.featured = featured;
    fields.onOpen = [alive, entry] {
      if (!alive) return;
      spawn(alive->openRemoteDetails(entry));
    };
    auto* widget = new ModuleCatalogCard(std::move(fields), this);
    widget->setActionEnabled(!_busy);
    return widget;
  });
  return rows.buildRow(r);
}

}  // namespace veko
