// The panels of the connected Agent tab: the history sidebar with the module choice, the transcript
// area with its approval cards, the busy line, and the steps-and-files panel.
#include "app/core/agent/agent_profile.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_errors.h"
#include "app/ui/agent/agent_module_avatar.h"
#include "app/ui/agent/agent_tab_icons.h"
#include "app/ui/agent/agent_text_lines.h"
#include "app/ui/agent/agent_transcript.h"
#include "app/ui/agent/agent_turn_views.h"
#include "app/ui/agent/agent_workspace.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/kit.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/layout_cost.h"
#include "app/ui/shell_facts.h"
#include "app/ui/whole_text_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

namespace {

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Out of the tree now (a redraw may follow at once); deleted once what runs has returned.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    } else if (QLayout* inner = item->layout()) {
      clearLayout(inner);
    }
    delete item;
  }
}

// Rebuilt entries show with this redraw, not a queued event later.
void showAll(QLayout* layout) {
  for (int i = 0; i < layout->count(); ++i) {
    if (QWidget* w = layout->itemAt(i)->widget()) {
      if (w->parentWidget() && w->parentWidget()->isVisible()) w->show();
    }
  }
}

QFrame* vline(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("role", "divider");
  line->setFixedWidth(1);
  return line;
}

using ui::plainLabel;

QString prettyJson(const QJsonObject& object) {
  // Two spaces per level, as the panels show arguments.
  return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented)).trimmed();
}

// The arguments of an approval card: what decides what runs, and where, comes first (the host passes
// through whatever keys the model sent, and in alphabetical order a long content key could hide the
// command below the box's edge); the rest follow in alphabetical order.
QString reviewArguments(const QJsonObject& object) {
  static const QStringList first = {QStringLiteral("command"), QStringLiteral("shell"), QStringLiteral("cwd")};
  QStringList keys;
  for (const QString& key : first)
    if (object.contains(key)) keys << key;
  for (const QString& key : object.keys())
    if (!first.contains(key)) keys << key;
  QStringList members;
  for (const QString& key : keys) {
    // One member rendered alone, without its braces, keeps the layout of the whole object.
    const QString one =
        QString::fromUtf8(QJsonDocument(QJsonObject{{key, object.value(key)}}).toJson(QJsonDocument::Indented));
    members << one.section(QLatin1Char('\n'), 1, -3);
  }
  // JSON writes control characters out already; what it leaves raw (zero-width and bidirectional
  // characters, line separators) would let a command read as something else than what runs.
  return members.isEmpty()
             ? QStringLiteral("{}")
             : agentVisibleText(QStringLiteral("{\n") + members.join(QStringLiteral(",\n")) + QStringLiteral("\n}"),
                                true);
}

// What a card shows of a long text: its head and its tail. A label lays its whole text out at once, on the
// event loop, each time its size is asked: a write of megabytes held the tab (and its "reject") for
// minutes. The whole text stays a click away, in a view that lays out only what is in sight.
constexpr qsizetype kReviewHead = 3000;
constexpr qsizetype kReviewTail = 1000;

// Costs as LayoutCost counts them (code units, and runs of changing direction or script).
bool reviewTextCut(const QString& text) {
  return layoutCostWithin(text, kReviewHead + kReviewTail + 200) < text.size();
}

// The head and the tail around a line naming the characters between them (translated for `context`).
QString reviewTextExcerpt(const QString& text, const QObject* context) {
  if (!reviewTextCut(text)) return text;
  const qsizetype head = layoutCostWithin(text, kReviewHead);
  const qsizetype tail = std::max(head, layoutCostTailFrom(text, kReviewTail));
  const QString gap =
      veko::tr(context, QStringLiteral("……（中间 {0} 个字符未在此列出）……"), {QString::number(tail - head)});
  return text.left(head) + QStringLiteral("\n\n") + gap + QStringLiteral("\n\n") + text.mid(tail);
}

// The whole text for the scrolling view, with lines longer than a screen broken into pieces: a text view
// lays out a line as a whole, and the content of a write is one line of JSON however long.
QString reviewTextBroken(const QString& text) {
  LinePieces lines;
  return brokenLines(text, 1000, lines);
}

// A box as tall as its content at the width it is given, up to its limit; only taller content
// scrolls. The height follows the real width: wrapped text is taller in a narrow box than its size
// hint says, and a box set from the hint would scroll content that fits.
class FittedBox : public QScrollArea {
 public:
  FittedBox(QWidget* content, int limit, QWidget* parent) : QScrollArea(parent), _limit(limit) {
    setWidgetResizable(true);
    setFrameShape(QFrame::StyledPanel);
    setWidget(content);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setMaximumHeight(limit);
  }
  void setLimit(int limit) {
    if (limit == _limit) return;
    _limit = limit;
    setMaximumHeight(limit);
    updateGeometry();
  }
  int limit() const { return _limit; }
  // A note that is shown exactly while the content does not fit the box, in either direction: a line
  // without a place to break (a long word, a run of written-out characters) runs off to the right.
  void setOverflowNote(QWidget* note) {
    _note = note;
    updateNote();
  }
  int heightForWidth(int width) const override {
    QWidget* content = widget();
    if (!content) return 0;
    const int inner = std::max(0, width - 2 * frameWidth());
    const int needed = content->hasHeightForWidth() ? content->heightForWidth(inner) : content->sizeHint().height();
    return std::min(_limit, std::max(needed, content->minimumSizeHint().height()) + 2 * frameWidth());
  }
  QSize sizeHint() const override {
    const int width = QScrollArea::sizeHint().width();
    return {width, heightForWidth(this->width() > 0 ? this->width() : width)};
  }

 protected:
  // The content's own relayout (its fonts settle once shown, a child changes) changes what this
  // box needs; the layout around it keeps the old answer unless told.
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool handled = QScrollArea::eventFilter(watched, event);
    if (watched == widget() && event->type() == QEvent::LayoutRequest) updateGeometry();
    if (watched == widget() && event->type() == QEvent::Resize) updateNote();
    return handled;
  }
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    updateNote();
  }
  bool viewportEvent(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QScrollArea::viewportEvent(event);
  }

 private:
  void updateNote() {
    QWidget* content = widget();
    if (!_note || !content) return;
    const QSize room = viewport()->size();
    _note->setVisible(content->width() > room.width() || content->height() > room.height());
  }

  int _limit;
  QPointer<QWidget> _note;
};

FittedBox* boxed(QWidget* content, int maxHeight, QWidget* parent) { return new FittedBox(content, maxHeight, parent); }

// Calls back when the watched widget changes its size.
class ResizeWatch : public QObject {
 public:
  ResizeWatch(QWidget* watched, std::function<void()> resized) : QObject(watched), _resized(std::move(resized)) {
    watched->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) _resized();
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> _resized;
};

// Each approval card's box takes at most 0.6 of the transcript area (the list and the cards below
// it) shared by the cards; the area changes with the window, the busy line and the composer.
void fitReviewBoxes(QWidget* list, QWidget* cards, QLayout* boxes) {
  if (boxes->count() == 0) return;
  const int area = list->height() + (cards->isVisible() ? cards->height() : 0);
  if (area <= 0) return;
  const int limit = int(0.6 * area / boxes->count());
  for (int i = 0; i < boxes->count(); ++i) {
    if (auto* box = dynamic_cast<FittedBox*>(boxes->itemAt(i)->widget())) box->setLimit(limit);
  }
}

QLabel* selectable(const QString& text, QWidget* parent) {
  auto* label = plainLabel(text, parent);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// The width of a step's title and subtitle: the panel's width less its margins, scroll bar and the step's icon.
constexpr int kStepTextRoom = 216;

// `font` is the panel's: the row takes it only once it joins the panel, so it is measured in it beforehand.
// `more`, when set, adds to the body's column what follows the body (the way to a long body's whole).
QWidget* expandableStep(const QString& key, AgentTabIcon icon, const QString& title, const QString& subtitle,
                        const QString& body, bool open, std::function<void(bool)> onToggle, const QColor& ink,
                        const QFont& font, QWidget* parent,
                        const std::function<void(QVBoxLayout*, QWidget*)>& more = nullptr) {
  auto* item = new QWidget(parent);
  item->setObjectName(QStringLiteral("agent-step-") + key);
  auto* column = new QVBoxLayout(item);
  column->setContentsMargins(0, 2, 0, 2);
  column->setSpacing(2);
  auto* head = new QToolButton(item);
  head->setObjectName(QStringLiteral("agent-step-toggle"));
  head->setAutoRaise(true);
  head->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  head->setIcon(agentTabIcon(icon, 18, ink));
  // Never wider than the panel: a long tool name or path is cut, not pushed out of sight.
  head->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  const QFontMetrics metrics(font);
  // A model's path may be megabytes long: only what a line can show is measured.
  const QString shownSubtitle = subtitle.left(kReviewHead);
  head->setText(literalButtonText(metrics.elidedText(title.left(kReviewHead), Qt::ElideRight, kStepTextRoom) +
                                  QLatin1Char('\n') +
                                  metrics.elidedText(shownSubtitle, Qt::ElideRight, kStepTextRoom)));
  head->setAccessibleName(title.left(kReviewHead));
  head->setToolTip(shownSubtitle);
  column->addWidget(head);
  auto* box = new QWidget(item);
  auto* boxColumn = new QVBoxLayout(box);
  boxColumn->setContentsMargins(0, 0, 0, 0);
  boxColumn->setSpacing(2);
  auto* detail = selectable(body, box);
  detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  detail->setObjectName(QStringLiteral("agent-step-body"));
  detail->setProperty("role", "muted");
  boxColumn->addWidget(detail);
  if (more) more(boxColumn, box);
  box->setVisible(open);
  column->addWidget(box);
  QObject::connect(head, &QToolButton::clicked, item, [box, onToggle] {
    box->setVisible(!box->isVisible());
    onToggle(box->isVisible());
  });
  return item;
}

}  // namespace

void AgentWorkspace::buildConnected() {
  _connected = new QWidget(_content);
  _connected->setObjectName(QStringLiteral("agent-connected"));
  auto* row = new QHBoxLayout(_connected);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  // Sidebar.
  _sidebar = new QWidget(_connected);
  _sidebar->setObjectName(QStringLiteral("agent-sidebar"));
  _sidebar->setAttribute(Qt::WA_StyledBackground);
  auto* side = new QVBoxLayout(_sidebar);
  side->setContentsMargins(12, 12, 12, 12);
  _newTask = new QPushButton(_sidebar);
  _newTask->setObjectName(QStringLiteral("agent-new-task"));
  _newTask->setProperty("variant", "outlined");
  connect(_newTask, &QPushButton::clicked, this, [this] {
    const bool drawer = !wide();
    launch([this, drawer] { return newConversation(drawer); });
  });
  side->addWidget(_newTask);
  _conversationRows = new ui::LazyList([this](const QString& key) { return buildConversationRow(key); }, _sidebar);
  _conversationRows->setObjectName(QStringLiteral("agent-conversation-list"));
  _conversationRows->setEstimatedRowHeight(48);
  side->addWidget(_conversationRows, 3);
  auto* sep = new QFrame(_sidebar);
  sep->setProperty("role", "divider");
  sep->setFixedHeight(1);
  side->addWidget(sep);
  auto* moduleHead = new QHBoxLayout();
  _moduleHeader = plainLabel(QString(), _sidebar, "label");
  moduleHead->addWidget(_moduleHeader, 1);
  auto* addModule = new QToolButton(_sidebar);
  addModule->setObjectName(QStringLiteral("agent-sidebar-manage-modules"));
  addModule->setAutoRaise(true);
  connect(addModule, &QToolButton::clicked, this, [this] { launch([this] { return skills(); }); });
  moduleHead->addWidget(addModule);
  side->addLayout(moduleHead);
  auto* modules = new QScrollArea(_sidebar);
  modules->setObjectName(QStringLiteral("agent-sidebar-modules"));
  modules->setWidgetResizable(true);
  modules->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  modules->setFrameShape(QFrame::NoFrame);
  _moduleListHost = new QWidget();
  _moduleList = new QVBoxLayout(_moduleListHost);
  _moduleList->setContentsMargins(0, 0, 0, 0);
  _moduleList->setSpacing(2);
  modules->setWidget(_moduleListHost);
  side->addWidget(modules, 2);
  _sidebar->setFixedWidth(kSidebarWidth);
  row->addWidget(_sidebar);
  _sidebarDivider = vline(_connected);
  row->addWidget(_sidebarDivider);

  // Main column.
  _main = new QWidget(_connected);
  _main->setObjectName(QStringLiteral("agent-main"));
  auto* main = new QVBoxLayout(_main);
  main->setContentsMargins(0, 0, 0, 0);
  main->setSpacing(0);
  _transcriptStack = new QStackedWidget(_main);
  _transcript = new AgentTranscript([this](const AgentTranscriptEntry& e) { return buildEntry(e); },
                                    [this](QWidget* row, const AgentTranscriptEntry& e) { return updateEntry(row, e); },
                                    _transcriptStack);
  _transcriptStack->addWidget(_transcript);
  redrawEmpty();
  main->addWidget(_transcriptStack, 1);
  _reviewHost = new QWidget(_main);
  _reviewHost->setObjectName(QStringLiteral("agent-reviews"));
  _reviews = new QVBoxLayout(_reviewHost);
  _reviews->setContentsMargins(16, 0, 16, 0);
  main->addWidget(_reviewHost);
  for (QWidget* part : {static_cast<QWidget*>(_transcriptStack), _reviewHost})
    new ResizeWatch(part, [this] { fitReviewBoxes(_transcriptStack, _reviewHost, _reviews); });
  _busyLine = new QWidget(_main);
  _busyLine->setObjectName(QStringLiteral("agent-busy-line"));
  auto* busy = new QHBoxLayout(_busyLine);
  busy->setContentsMargins(24, 4, 24, 4);
  busy->addWidget(new ui::ProgressRing(12, _busyLine));
  _busyText = plainLabel(QString(), _busyLine, "muted");
  _busyText->setObjectName(QStringLiteral("agent-busy-text"));
  busy->addWidget(_busyText, 1);
  main->addWidget(_busyLine);
  _resume = new QPushButton(_main);
  _resume->setObjectName(QStringLiteral("agent-resume"));
  _resume->setProperty("variant", "outlined");
  connect(_resume, &QPushButton::clicked, this, [this] {
    QPointer<AgentController> agent(_agent);
    launch([agent]() -> QCoro::Task<void> {
      if (agent) co_await agent->continueTask();
    });
  });
  auto* resumeRow = new QHBoxLayout();
  resumeRow->setContentsMargins(24, 4, 24, 4);
  resumeRow->addWidget(_resume);
  resumeRow->addStretch();
  main->addLayout(resumeRow);
  main->addWidget(buildComposer());
  row->addWidget(_main, 1);

  _detailsDivider = vline(_connected);
  row->addWidget(_detailsDivider);
  _details = new QWidget(_connected);
  _details->setObjectName(QStringLiteral("agent-details"));
  auto* details = new QVBoxLayout(_details);
  details->setContentsMargins(12, 12, 12, 12);
  auto* title = plainLabel(QString(), _details, "title-medium");
  title->setObjectName(QStringLiteral("agent-details-title"));
  details->addWidget(title);
  _detailRows = new ui::LazyList([this](const QString& key) { return buildDetailRow(key); }, _details);
  _detailRows->setObjectName(QStringLiteral("agent-detail-rows"));
  _detailRows->setEstimatedRowHeight(44);
  _detailEmpty = plainLabel(QString(), nullptr, "muted");
  _detailEmpty->setObjectName(QStringLiteral("agent-details-empty"));
  _detailEmpty->setWordWrap(true);
  _detailRows->setEmptyWidget(_detailEmpty);
  details->addWidget(_detailRows, 1);
  _usage = plainLabel(QString(), _details, "muted");
  _usage->setObjectName(QStringLiteral("agent-usage"));
  details->addWidget(_usage);
  row->addWidget(_details);

  // The narrow layout's drawer lies over everything, above a dimming barrier.
  _drawerLayer = new QWidget(_connected);
  _drawerLayer->setObjectName(QStringLiteral("agent-drawer-layer"));
  _drawerBarrier = new QWidget(_drawerLayer);
  _drawerBarrier->hide();
  auto* barrier = new QPushButton(_drawerLayer);
  barrier->setObjectName(QStringLiteral("agent-drawer-barrier"));
  barrier->setFlat(true);
  barrier->setStyleSheet(QStringLiteral("QPushButton{background: rgba(0,0,0,66); border:none; border-radius:0;}"));
  connect(barrier, &QPushButton::clicked, this, [this] { setSidebarOpen(false); });
  _drawerBarrier = barrier;
  _drawer = new QWidget(_drawerLayer);
  _drawer->setObjectName(QStringLiteral("agent-drawer"));
  _drawer->setAttribute(Qt::WA_StyledBackground);
  auto* drawerColumn = new QVBoxLayout(_drawer);
  drawerColumn->setContentsMargins(0, 0, 0, 0);
  _drawerLayer->hide();
  _content->addWidget(_connected);
}

void AgentWorkspace::placeDrawer() {
  if (!_drawerLayer) return;
  _drawerLayer->setGeometry(_connected->rect());
  _drawerBarrier->setGeometry(_drawerLayer->rect());
  _drawer->setGeometry(0, 0, std::min(kDrawerWidth, _connected->width()), _connected->height());
}

void AgentWorkspace::redrawConnected() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const bool isWide = wide();
  auto* row = static_cast<QHBoxLayout*>(_connected->layout());
  const bool inDrawer = !isWide && _sidebarOpen;
  if (inDrawer && _sidebar->parentWidget() != _drawer) {
    row->removeWidget(_sidebar);
    _sidebar->setParent(_drawer);
    _drawer->layout()->addWidget(_sidebar);
  } else if (!inDrawer && _sidebar->parentWidget() != _connected) {
    _drawer->layout()->removeWidget(_sidebar);
    _sidebar->setParent(_connected);
    row->insertWidget(0, _sidebar);
  }
  _sidebar->setMinimumWidth(inDrawer ? 0 : kSidebarWidth);
  _sidebar->setMaximumWidth(inDrawer ? QWIDGETSIZE_MAX : kSidebarWidth);
  const QString sideSheet =
      QStringLiteral("#agent-sidebar{background:%1;}")
          .arg((palette.dark() ? QColor(255, 255, 255, 10) : QColor(0, 0, 0, 8)).name(QColor::HexArgb));
  if (_sidebar->styleSheet() != sideSheet) _sidebar->setStyleSheet(sideSheet);
  const QString drawerSheet = QStringLiteral("#agent-drawer{background:%1;}")
                                  .arg(palette.dark() ? QStringLiteral("#15181C") : QStringLiteral("#FFFFFF"));
  if (_drawer->styleSheet() != drawerSheet) _drawer->setStyleSheet(drawerSheet);
  _sidebar->setVisible(_sidebarOpen);
  _sidebarDivider->setVisible(isWide && _sidebarOpen);
  _main->setVisible(isWide || !_detailsOpen);
  _detailsDivider->setVisible(isWide && _detailsOpen);
  _details->setVisible(_detailsOpen);
  _details->setMinimumWidth(isWide ? kDetailsWidth : 0);
  _details->setMaximumWidth(isWide ? kDetailsWidth : QWIDGETSIZE_MAX);
  _drawerLayer->setVisible(inDrawer);
  _drawerBarrier->setAccessibleName(veko::tr(this, QStringLiteral("收起会话列表")));
  if (inDrawer) {
    placeDrawer();
    _drawerLayer->raise();
  }

  redrawSidebar();
  redrawModules();

  // Transcript area.
  const auto selected = _agent->selected();
  if (selected && !selected->messages.isEmpty()) {
    if (_selectedKey != selected->sessionId) {
      _selectedKey = selected->sessionId;
      _transcript->setEntries({});
    }
    _transcript->setEntries(agentTranscriptEntries(*_agent, *selected));
    _transcriptStack->setCurrentWidget(_transcript);
  } else {
    redrawEmpty();
    _transcriptStack->setCurrentWidget(_empty);
  }
  redrawReviews();

  const bool busy = _agent->busy();
  _busyLine->setVisible(busy);
  if (busy) {
    readSteps();
    const qsizetype steps = _stepKeys.size();
    _busyText->setText(!_agent->reviews().isEmpty()
                           ? veko::tr(this, QStringLiteral("等待你的操作确认"))
                           : veko::tr(this, QStringLiteral("任务进行中 · ")) + QString::number(steps) +
                                 veko::tr(this, QStringLiteral(" 个工具步骤")));
  }
  _resume->setVisible(selected && selected->canResume() && !selected->busy());
  _resume->setText(veko::tr(this, QStringLiteral("继续未完成任务")));
  _resume->setIcon(agentTabIcon(AgentTabIcon::play, 18, palette.accent()));
  redrawComposer();
  if (_detailsOpen) redrawDetails();
}

QCoro::Task<void> AgentWorkspace::newConversation(bool fromDrawer) {
  QPointer<AgentWorkspace> self(this);
  QPointer<AgentController> agent(_agent);
  co_await agent->newConversation();
  if (self && fromDrawer) self->setSidebarOpen(false);
}

void AgentWorkspace::redrawSidebar() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _newTask->setText(veko::tr(this, QStringLiteral("新建任务")));
  _newTask->setIcon(agentTabIcon(AgentTabIcon::plus, 18, palette.accent()));
  _newTask->setEnabled(!_sending && !anyChangeUnderWay());
  // Each conversation's row is keyed by its session, so rows of unchanged conversations keep their widgets and
  // the keyboard; only the made rows are looked at for what changed (not at every streamed delta).
  QStringList keys;
  _conversationsByKey.clear();
  for (const auto& conversation : _agent->conversations()) {
    const QString key = ui::LazyList::itemKey(conversation->sessionId);
    keys << key;
    _conversationsByKey.insert(key, conversation);
  }
  const QString look = QString::number(palette.dark()) + veko::tr(this, QStringLiteral("任务进行中"));
  if (look != _conversationLook) {
    _conversationLook = look;
    _conversationRows->setKeysRemade(keys);
  } else {
    for (const QString& key : _conversationRows->madeKeys())
      if (_conversationShown.value(key) != conversationRevision(key)) _conversationRows->refresh(key);
    _conversationRows->setKeys(keys);
  }
  for (auto it = _conversationShown.begin(); it != _conversationShown.end();)
    it = _conversationRows->rowWidget(it.key()) ? std::next(it) : _conversationShown.erase(it);
  _moduleHeader->setText(veko::tr(this, _agent->busy() ? QStringLiteral("下一轮模块") : QStringLiteral("模块")));
  auto* manage = _sidebar->findChild<QToolButton*>(QStringLiteral("agent-sidebar-manage-modules"));
  manage->setIcon(agentTabIcon(AgentTabIcon::plus, 18, palette.text()));
  manage->setToolTip(veko::tr(this, QStringLiteral("管理模块")));
  manage->setAccessibleName(manage->toolTip());
}

size_t AgentWorkspace::conversationRevision(const QString& key) const {
  const auto conversation = _conversationsByKey.value(key);
  if (!conversation) return 0;
  return qHashMulti(1, conversation->title, conversation->workspacePath.value_or(QString()),
                    conversation->workspacePath.has_value(), conversation->busy(), conversation == _agent->selected());
}

QWidget* AgentWorkspace::buildConversationRow(const QString& key) {
  const auto conversation = _conversationsByKey.value(key);
  auto* entry = new QToolButton();
  if (!conversation) return entry;
  _conversationShown.insert(key, conversationRevision(key));
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  // One conversation of the list is the one open: the entries read as its radio choices, marked before the entry
  // is first read.
  ui::makeChoice(entry);
  entry->setObjectName(QStringLiteral("agent-conversation-") + conversation->sessionId);
  entry->setAutoRaise(true);
  entry->setCheckable(true);
  entry->setChecked(conversation == _agent->selected());
  entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  // Never wider than the list: what does not fit is cut below, not pushed out of sight.
  entry->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  entry->setIcon(agentTabIcon(conversation->busy() ? AgentTabIcon::timelapse : AgentTabIcon::chat, 18, palette.text()));
  QString subtitle;
  if (conversation->busy())
    subtitle = veko::tr(this, QStringLiteral("任务进行中"));
  else if (conversation->workspacePath)
    subtitle = *conversation->workspacePath;
  // Measured in the list's font: the entry takes it only once it joins the list.
  const QFont font = _conversationRows->font();
  const QFontMetrics metrics(font);
  entry->setText(literalButtonText(
      firstLines(conversation->title, font, kConversationTextRoom, 2) +
      (subtitle.isEmpty() ? QString()
                          : QLatin1Char('\n') + metrics.elidedText(subtitle, Qt::ElideMiddle, kConversationTextRoom))));
  entry->setAccessibleName(conversation->title);
  if (conversation->workspacePath) entry->setToolTip(*conversation->workspacePath);
  auto weak = std::weak_ptr<AgentConversation>(conversation);
  connect(entry, &QToolButton::clicked, this, [this, weak, entry] {
    // The one chosen stays chosen, alone among the rows made; the rest follow the open conversation when made.
    for (const QString& made : _conversationRows->madeKeys())
      if (auto* other = qobject_cast<QAbstractButton*>(_conversationRows->rowWidget(made)))
        other->setChecked(other == entry);
    auto picked = weak.lock();
    if (!picked) return;
    const bool drawer = !wide();
    launch([this, picked, drawer]() -> QCoro::Task<void> {
      QPointer<AgentWorkspace> self(this);
      co_await openHistory(picked);
      if (self && drawer) self->setSidebarOpen(false);
    });
  });
  return entry;
}

void AgentWorkspace::redrawModules() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const auto selectedConversation = _agent->selected();
  const std::optional<QString> sessionId =
      selectedConversation ? std::optional<QString>(selectedConversation->sessionId) : std::nullopt;
  const QList<AgentModule> chosen = _modules->selected(sessionId);
  QString signature = QString::number(palette.dark()) + veko::tr(this, QStringLiteral("默认")) +
                      sessionId.value_or(QString()) + (_agent->provider() ? _agent->provider()->model : QString());
  for (const AgentModule& m : chosen) signature += QLatin1Char('+') + m.key();
  for (const AgentModule& m : _modules->latest())
    signature += QLatin1Char('|') + m.key() + _modules->displayName(m) + _modules->avatar(m).value_or(QString());
  if (_moduleListHost->property("signature").toString() == signature) return;
  _moduleListHost->setProperty("signature", signature);
  // The entry that had the keyboard (a module chosen or let go by Space) is made again, named as before: the
  // keyboard goes straight to it.
  ui::KeyboardHandover handover(_moduleListHost);
  clearLayout(_moduleList);
  auto guardedChoice = [this](std::function<QCoro::Task<void>()> change) { spawn(guarded(this, std::move(change))); };
  auto* defaultEntry = new QToolButton();
  defaultEntry->setObjectName(QStringLiteral("sidebar-module-default"));
  defaultEntry->setAutoRaise(true);
  defaultEntry->setCheckable(true);
  defaultEntry->setChecked(chosen.isEmpty());
  defaultEntry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  defaultEntry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  defaultEntry->setIcon(
      agentTabIcon(chosen.isEmpty() ? AgentTabIcon::checkCircle : AgentTabIcon::tune, 18, palette.text()));
  defaultEntry->setText(veko::tr(this, QStringLiteral("默认")));
  defaultEntry->setAccessibleName(defaultEntry->text());
  QPointer<AgentModules> modules(_modules);
  connect(defaultEntry, &QToolButton::clicked, this, [guardedChoice, modules, sessionId] {
    guardedChoice([modules, sessionId]() -> QCoro::Task<void> {
      // Named first: g++ 12 destroys a brace-built argument of a co_await expression twice.
      const QList<AgentModule> none;
      if (modules) co_await modules->choose(sessionId, none);
    });
  });
  _moduleList->addWidget(defaultEntry);
  for (AgentModule module : _modules->latest()) {
    for (const AgentModule& c : chosen) {
      if (c.id() == module.id()) module = c;
    }
    bool isChosen = false;
    for (const AgentModule& c : chosen) isChosen = isChosen || c.key() == module.key();
    auto* line = new QWidget();
    line->setObjectName(QStringLiteral("sidebar-module-") + module.id());
    auto* lineRow = new QHBoxLayout(line);
    lineRow->setContentsMargins(0, 0, 0, 0);
    auto* entry = new QToolButton(line);
    entry->setObjectName(QStringLiteral("sidebar-module-entry-") + module.id());
    entry->setAutoRaise(true);
    entry->setCheckable(true);
    entry->setChecked(isChosen);
    entry->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The row never grows past the sidebar: a long name would push its menu button out of reach.
    entry->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    const QString name = _modules->displayName(module);
    const QString mark = isChosen ? QStringLiteral("  ✓") : QString();
    // What the sidebar leaves beside the avatar and the menu button, less the chosen icon and mark.
    // Measured in the list's font: the entry takes it only once it joins the list.
    const QFont font = _moduleListHost->font();
    const int room = kModuleNameRoom - (isChosen ? 22 + QFontMetrics(font).horizontalAdvance(mark) : 0);
    entry->setText(literalButtonText(firstLines(name, font, room, 2)) + mark);
    entry->setToolTip(name + QStringLiteral(" · v") + QString::number(module.version()));
    entry->setAccessibleName(name);
    if (isChosen) entry->setIcon(agentTabIcon(AgentTabIcon::checkCircle, 18, palette.accent()));
    const std::optional<QString> model =
        _agent->provider() ? std::optional<QString>(_agent->provider()->model) : std::nullopt;
    connect(entry, &QToolButton::clicked, this, [guardedChoice, modules, sessionId, module, model] {
      guardedChoice([modules, sessionId, module, model]() -> QCoro::Task<void> {
        if (modules) co_await modules->toggle(sessionId, module, model);
      });
    });
    auto* avatar = new AgentModuleAvatar(name, _modules->avatar(module), 32, line);
    lineRow->addWidget(avatar);
    lineRow->addWidget(entry, 1);
    auto* menuButton = new QToolButton(line);
    menuButton->setAutoRaise(true);
    menuButton->setIcon(agentTabIcon(AgentTabIcon::more, 18, palette.text()));
    menuButton->setToolTip(veko::tr(this, QStringLiteral("模块选项")));
    menuButton->setAccessibleName(menuButton->toolTip());
    auto* menu = new QMenu(menuButton);
    menu->addAction(veko::tr(this, QStringLiteral("头像与名称")), this, [this, module] {
      QPointer<AgentModules> modules(_modules);
      launch([this, modules, module]() -> QCoro::Task<void> {
        if (modules) co_await customizeAgentModule(this, modules, module);
      });
    });
    ui::attachMenu(menuButton, menu);
    lineRow->addWidget(menuButton);
    _moduleList->addWidget(line);
  }
  _moduleList->addStretch();
  showAll(_moduleList);
}

void AgentWorkspace::redrawEmpty() {
  if (!_empty) {
    _empty = new QScrollArea(_transcriptStack);
    _empty->setObjectName(QStringLiteral("agent-empty"));
    _empty->setWidgetResizable(true);
    _empty->setFrameShape(QFrame::NoFrame);
    _empty->viewport()->setAutoFillBackground(false);
    auto* outer = new QWidget();
    auto* centre = new QHBoxLayout(outer);
    auto* body = new QWidget(outer);
    body->setMaximumWidth(600);
    centre->addStretch();
    centre->addWidget(body, 100);
    centre->addStretch();
    auto* column = new QVBoxLayout(body);
    column->addStretch();
    auto* icon = new QLabel(body);
    icon->setObjectName(QStringLiteral("agent-empty-icon"));
    column->addWidget(icon);
    auto* title = plainLabel(QString(), body, "headline-small");
    title->setObjectName(QStringLiteral("agent-empty-title"));
    column->addWidget(title);
    _emptyLine = plainLabel(QString(), body, "muted");
    column->addWidget(_emptyLine);
    for (int i = 0; i < 3; ++i) {
      // The tile's own icon, its text and the arrow that says it fills the input.
      auto* tile = new QPushButton(body);
      tile->setObjectName(QStringLiteral("agent-suggestion-%1").arg(i));
      tile->setProperty("variant", "outlined");
      auto* row = new QHBoxLayout(tile);
      row->setContentsMargins(16, 0, 16, 0);
      auto* icon = new QLabel(tile);
      icon->setObjectName(QStringLiteral("agent-suggestion-icon"));
      row->addWidget(icon);
      auto* text = plainLabel(QString(), tile);
      text->setObjectName(QStringLiteral("agent-suggestion-text"));
      text->setWordWrap(false);
      row->addWidget(text, 1);
      auto* arrow = new QLabel(tile);
      arrow->setObjectName(QStringLiteral("agent-suggestion-arrow"));
      row->addWidget(arrow);
      for (QWidget* part : {static_cast<QWidget*>(icon), static_cast<QWidget*>(text), static_cast<QWidget*>(arrow)})
        part->setAttribute(Qt::WA_TransparentForMouseEvents);
      connect(tile, &QPushButton::clicked, this, [this, tile] {
        input()->setPlainText(tile->property("suggestion").toString());
        focusInput();
      });
      column->addWidget(tile);
    }
    column->addStretch();
    _empty->setWidget(outer);
    _transcriptStack->addWidget(_empty);
  }
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _empty->findChild<QLabel*>(QStringLiteral("agent-empty-icon"))
      ->setPixmap(agentTabIcon(AgentTabIcon::sparkle, 36, palette.accent()).pixmap(36, 36));
  _empty->findChild<QLabel*>(QStringLiteral("agent-empty-title"))
      ->setText(veko::tr(this, QStringLiteral("今天，要完成什么？")));
  const bool folderChosen = _agent->workspacePath() && !_agent->usingDefaultWorkspace();
  _emptyLine->setText(veko::tr(
      this, folderChosen ? QStringLiteral("描述目标，Agent 会读取需要的资料、执行工具并逐步返回结果。")
                         : QStringLiteral("直接描述目标或添加文件即可开始。处理已有项目时，可选择项目文件夹。")));
  const QStringList suggestions = {QStringLiteral("阅读项目并找出需要修复的问题"),
                                   QStringLiteral("整理文件，生成一份 Word 报告和 Excel 表格"),
                                   QStringLiteral("查找公开资料，附上来源链接与结论")};
  for (int i = 0; i < 3; ++i) {
    auto* tile = _empty->findChild<QPushButton*>(QStringLiteral("agent-suggestion-%1").arg(i));
    const QString text = veko::tr(this, suggestions[i]);
    tile->setProperty("suggestion", text);
    const AgentTabIcon icon = suggestions[i].contains(QLatin1String("Word"))    ? AgentTabIcon::document
                              : suggestions[i].contains(QStringLiteral("资料")) ? AgentTabIcon::explore
                                                                                : AgentTabIcon::code;
    tile->findChild<QLabel*>(QStringLiteral("agent-suggestion-text"))->setText(text);
    tile->findChild<QLabel*>(QStringLiteral("agent-suggestion-icon"))
        ->setPixmap(agentTabIcon(icon, 18, palette.accent()).pixmap(18, 18));
    tile->findChild<QLabel*>(QStringLiteral("agent-suggestion-arrow"))
        ->setPixmap(agentTabIcon(AgentTabIcon::arrowNorthWest, 16, palette.mutedText()).pixmap(16, 16));
    tile->setAccessibleName(text);
    tile->setToolTip(text);
  }
}

void AgentWorkspace::addWholeTextButton(QVBoxLayout* column, QWidget* card, const QString& name, const QString& note,
                                        const QString& title, const QString& text) {
  auto* row = new QHBoxLayout();
  auto* said = plainLabel(note, card, "muted");
  said->setObjectName(name + QStringLiteral("-long"));
  row->addWidget(said, 1);
  auto* all = new QPushButton(veko::tr(this, QStringLiteral("查看全部")), card);
  all->setObjectName(name + QStringLiteral("-all"));
  all->setProperty("variant", "text");
  row->addWidget(all);
  column->addLayout(row);
  connect(all, &QPushButton::clicked, this, [this, title, text] {
    launch([self = QPointer<AgentWorkspace>(this), title, text]() -> QCoro::Task<void> {
      ui::Navigator* nav = self ? ui::Navigator::of(self) : nullptr;
      if (!nav) co_return;
      const ui::WholeTextDialog dialog = ui::makeWholeTextDialog(title, QStringLiteral("agent-review-whole-text"),
                                                                 veko::tr(self, QStringLiteral("关闭")));
      dialog.view->setPlainText(reviewTextBroken(text));
      co_await nav->showDialog(dialog.card);
    });
  });
}

void AgentWorkspace::redrawReviews() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  const auto selected = _agent->selected();
  QList<AgentController::ReviewPtr> shown;
  for (const auto& review : _agent->reviews()) {
    if (selected && review->sessionId == selected->sessionId) shown << review;
  }
  // Cards are rebuilt only when the set of reviews changes; their buttons follow each redraw.
  QStringList keys;
  for (const auto& r : shown)
    keys << r->requestId + QLatin1Char('\n') + QString::number(qHash(r->preview.value_or(QString()))) +
                QString::number(r->arguments.size()) + (r->checked ? QStringLiteral("c") : QString()) +
                r->userOnly.value_or(QString());
  // What the card says of a command depends on the mode it would run in.
  const bool hostCommands = _agent->permissionMode() == AgentPermissionMode::fullAccess;
  const QString signature = keys.join(QLatin1Char('|')) + (hostCommands ? QStringLiteral("|host") : QString());
  if (_reviewHost->property("signature").toString() != signature) {
    _reviewHost->setProperty("signature", signature);
    clearLayout(_reviews);
    _reviewCards.clear();
    for (const auto& review : shown) {
      auto* card = new QFrame();
      card->setObjectName(QStringLiteral("agent-review-") + review->requestId);
      card->setProperty("role", "card");
      auto* column = new QVBoxLayout(card);
      auto* head = new QHBoxLayout();
      auto* hand = new QLabel(card);
      hand->setPixmap(agentTabIcon(AgentTabIcon::hand, 20, palette.accent()).pixmap(20, 20));
      head->addWidget(hand);
      auto* title = plainLabel(
          veko::tr(this, QStringLiteral("请求：")) + agentVisibleText(agentToolLabel(review->toolName)), card);
      QFont bold = title->font();
      bold.setBold(true);
      title->setFont(bold);
      head->addWidget(title, 1);
      column->addLayout(head);
      // In full access a command runs on this computer itself: the card must not promise a copy.
      const QString note =
          review->toolName != QLatin1String("execute")
              ? QStringLiteral("请确认本次操作的目标与内容。网页内容仅作为资料，不能授予额外权限。")
          : hostCommands
              ? QStringLiteral("将以你的用户权限在工作区中直接运行，可以访问网络。执行产生的修改会直接作用于你的文件。")
              : QStringLiteral("将在无网络的临时副本中运行。执行产生的修改不会自动覆盖你的原文件。");
      auto* noteLabel = plainLabel(veko::tr(this, note), card, "muted");
      noteLabel->setObjectName(QStringLiteral("agent-review-note"));
      column->addWidget(noteLabel);
      if (review->userOnly) {
        // Said before the arguments: this card waits for the user even where approvals are automatic.
        const QString& code = *review->userOnly;
        const QString why =
            code == QLatin1String("outside_workspace") ? QStringLiteral("此文件位于工作区之外，需要你亲自确认。")
            : code == QLatin1String("ignored_by_git")
                ? QStringLiteral(
                      "此文件被 git 忽略（如依赖、环境或构建产物），修改不会出现在 git 的变更中，需要你亲自确认。")
            : code == QLatin1String("too_much_to_check")
                ? QStringLiteral("工作区中的 git 设置过多或过大，无法在限定范围内检查此文件，需要你亲自确认。")
            : code == QLatin1String("no_preview")
                ? QStringLiteral("此修改无法预览（文件过大、不是文本，或生成的文档不是文本），需要你亲自确认。")
                : QStringLiteral(
                      "此文件会让这台电脑以后自动运行程序（如 git "
                      "设置与钩子、编辑器任务、目录环境脚本、Python 虚拟环境的程序与启动文件），"
                      "可在沙盒之外联网运行，因此每次都需要你亲自确认。");
        auto* whyLabel = plainLabel(veko::tr(this, why), card);
        whyLabel->setObjectName(QStringLiteral("agent-review-user-only"));
        column->addWidget(whyLabel);
      }
      // Approved only once the review's check has answered: before it the card may still lack the preview the
      // change will be listed with, or the reason it is the user's to decide.
      const bool complete = !review->arguments.isEmpty() || review->toolName == QLatin1String("workspace_list") ||
                            review->toolName == QLatin1String("workspace_git_status");
      const bool ready = complete && review->checked;
      if (complete) {
        const QString shown = reviewArguments(review->arguments);
        auto* arguments = selectable(reviewTextExcerpt(shown, this), nullptr);
        arguments->setObjectName(QStringLiteral("agent-review-arguments"));
        FittedBox* box = boxed(arguments, 180, card);
        column->addWidget(box);
        if (reviewTextCut(shown)) {
          addWholeTextButton(column, card, QStringLiteral("agent-review-arguments"),
                             veko::tr(this, QStringLiteral("参数较长（共 {0} 个字符），框内只列出开头和结尾。"),
                                      {QString::number(shown.size())}),
                             veko::tr(this, QStringLiteral("完整参数")), shown);
        } else {
          // The box scrolls rather than grows: while its text does not fit, the card says so instead of
          // leaving the end of a command out of sight.
          auto* more =
              plainLabel(veko::tr(this, QStringLiteral("参数较长（共 {0} 个字符），请在框内滚动查看全部内容。"),
                                  {QString::number(shown.size())}),
                         card, "muted");
          more->setObjectName(QStringLiteral("agent-review-arguments-long"));
          more->setVisible(false);
          column->addWidget(more);
          box->setOverflowNote(more);
        }
      } else {
        column->addWidget(plainLabel(veko::tr(this, QStringLiteral("正在等待完整操作参数，暂不能批准。")), card));
      }
      if (review->preview) {
        auto* heading = plainLabel(veko::tr(this, QStringLiteral("修改预览")), card);
        QFont b = heading->font();
        b.setBold(true);
        heading->setFont(b);
        column->addWidget(heading);
        const QString whole = agentVisibleText(*review->preview, true);
        auto* preview = selectable(reviewTextExcerpt(whole, this), nullptr);
        preview->setObjectName(QStringLiteral("agent-review-preview"));
        column->addWidget(boxed(preview, 180, card));
        if (reviewTextCut(whole))
          addWholeTextButton(column, card, QStringLiteral("agent-review-preview"),
                             veko::tr(this, QStringLiteral("预览较长（共 {0} 个字符），框内只列出开头和结尾。"),
                                      {QString::number(whole.size())}),
                             veko::tr(this, QStringLiteral("完整修改预览")), whole);
      }
      auto* buttons = new QHBoxLayout();
      auto* allow = new QPushButton(veko::tr(this, QStringLiteral("仅允许这一次")), card);
      allow->setObjectName(QStringLiteral("agent-review-allow"));
      allow->setProperty("variant", "filled");
      allow->setProperty("ready", ready);
      auto* reject = new QPushButton(veko::tr(this, QStringLiteral("拒绝")), card);
      reject->setObjectName(QStringLiteral("agent-review-reject"));
      reject->setProperty("variant", "outlined");
      std::weak_ptr<AgentReview> weak = review;
      QPointer<AgentController> agent(_agent);
      for (auto [button, yes] : {std::pair{allow, true}, std::pair{reject, false}}) {
        connect(button, &QPushButton::clicked, this, [this, weak, agent, yes = yes] {
          auto r = weak.lock();
          if (!r || !agent) return;
          launch([agent, r, yes]() -> QCoro::Task<void> {
            if (agent) co_await agent->respond(r, yes);
          });
        });
      }
      buttons->addWidget(allow);
      buttons->addWidget(reject);
      buttons->addStretch();
      column->addLayout(buttons);
      auto* box = boxed(card, QWIDGETSIZE_MAX, nullptr);
      box->setFrameShape(QFrame::NoFrame);
      _reviews->addWidget(box);
      _reviewCards.insert(review->requestId, card);
    }
    showAll(_reviews);
  }
  _reviewHost->setVisible(!shown.isEmpty());
  fitReviewBoxes(_transcriptStack, _reviewHost, _reviews);
  for (const auto& review : shown) {
    QWidget* card = _reviewCards.value(review->requestId);
    if (!card) continue;
    auto* allow = card->findChild<QPushButton*>(QStringLiteral("agent-review-allow"));
    auto* reject = card->findChild<QPushButton*>(QStringLiteral("agent-review-reject"));
    allow->setEnabled(allow->property("ready").toBool() && !review->responding);
    reject->setEnabled(!review->responding);
  }
}

void AgentWorkspace::redrawDetails() {
  _details->findChild<QLabel*>(QStringLiteral("agent-details-title"))
      ->setText(veko::tr(this, QStringLiteral("步骤与文件")));
  const auto selected = _agent->selected();
  // Each record's key stays its own across redraws (a call by its turn, place and id, a saved file by its place
  // in the list, which only grows), so the rows of unchanged records keep their widgets, their heights and the
  // keyboard; only the calls that came since the last redraw are walked here, the list is handed new keys only
  // when records came or went, and only the made rows are looked at for what changed.
  readSteps();
  const qsizetype changes = _agent->changes().size();
  const bool listed = _detailStepsVersion == _stepKeysVersion && changes == _detailChangeCount;
  _detailEmpty->setText(veko::tr(this, QStringLiteral("工具运行与保存的文件会显示在这里。")));
  const QString look = QString::number(ui::VekoPalette::of(this).dark()) + veko::tr(this, QStringLiteral("进行中"));
  if (look != _detailLook || !listed) {
    QStringList keys = _stepKeys;
    _detailChanges.clear();
    if (changes > 0) {
      keys << QStringLiteral("saved");
      for (qsizetype i = 0; i < changes; ++i) {
        const QString key = QStringLiteral("change:") + QString::number(i);
        keys << key;
        _detailChanges.insert(key, int(i));
      }
    }
    _detailChangeCount = changes;
    _detailStepsVersion = _stepKeysVersion;
    if (look != _detailLook) {
      _detailLook = look;
      _detailRows->setKeysRemade(keys);
    } else {
      for (const QString& key : _detailRows->madeKeys())
        if (_detailShown.value(key) != detailRevision(key)) _detailRows->refresh(key);
      _detailRows->setKeys(keys);
    }
  } else {
    for (const QString& key : _detailRows->madeKeys())
      if (_detailShown.value(key) != detailRevision(key)) _detailRows->refresh(key);
  }
  // What a row shows is kept for the rows made now only.
  for (auto it = _detailShown.begin(); it != _detailShown.end();)
    it = _detailRows->rowWidget(it.key()) ? std::next(it) : _detailShown.erase(it);
  // Only what the provider reported; nothing is estimated.
  const QString unknown = veko::tr(this, QStringLiteral("未知"));
  auto total = [&](const std::optional<qint64>& v) {
    return selected && v ? QString::number(*v) + QStringLiteral(" token") : unknown;
  };
  _usage->setText(veko::tr(this, QStringLiteral("供应商报告的会话用量")) + QLatin1Char('\n') +
                  veko::tr(this, QStringLiteral("输入：")) + total(selected ? selected->inputTokens : std::nullopt) +
                  QLatin1Char('\n') + veko::tr(this, QStringLiteral("输出：")) +
                  total(selected ? selected->outputTokens : std::nullopt) + QLatin1Char('\n') +
                  veko::tr(this, QStringLiteral("费用：未知")));
}

void AgentWorkspace::readSteps() {
  const auto selected = _agent->selected();
  const std::optional<QString> session = selected ? std::optional<QString>(selected->sessionId) : std::nullopt;
  const QList<AgentController::ActivityPtr>& calls = _agent->activities();
  if (_stepsRead < 0 || _stepsRead > calls.size() || _stepsEpoch != _agent->activitiesEpoch() ||
      _stepsSession != session) {
    _stepKeys.clear();
    _detailSteps.clear();
    ++_stepKeysVersion;
    _stepsRead = 0;
    _stepsEpoch = _agent->activitiesEpoch();
    _stepsSession = session;
  }
  for (; _stepsRead < calls.size(); ++_stepsRead) {
    ++_stepsWalked;
    const auto& a = calls.at(_stepsRead);
    if (!session || a->sessionId != *session) continue;
    const QString key = QStringLiteral("step:") + QString::number(a->turn) + QLatin1Char(':') +
                        QString::number(a->sequence) + QLatin1Char(':') + a->callId;
    _stepKeys << key;
    _detailSteps.insert(key, a);
    ++_stepKeysVersion;
  }
}

size_t AgentWorkspace::detailRevision(const QString& key) const {
  if (const auto step = _detailSteps.value(key)) {
    const AgentActivity& a = *step;
    size_t seed = qHashMulti(1, a.toolName, a.state, a.output, a.result.value_or(QString()), a.startedAt,
                             a.endedAt.value_or(QDateTime()));
    return qHashMulti(seed, QJsonDocument(a.arguments).toJson(QJsonDocument::Compact));
  }
  const int change = _detailChanges.value(key, -1);
  if (change >= 0 && change < _agent->changes().size()) {
    const AgentChange& c = _agent->changes().at(change);
    return qHashMulti(2, c.path, c.created, c.preview.has_value(), c.preview.value_or(QString()));
  }
  return 0;
}

QWidget* AgentWorkspace::buildDetailRow(const QString& key) {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  _detailShown.insert(key, detailRevision(key));
  if (const auto step = _detailSteps.value(key)) {
    const AgentActivity& activity = *step;
    const AgentActivity* a = &activity;
    const AgentTabIcon icon = a->state == QLatin1String("completed") ? AgentTabIcon::checkCircle
                              : (a->state == QLatin1String("running") || a->state == QLatin1String("pending"))
                                  ? AgentTabIcon::timelapse
                                  : AgentTabIcon::error;
    QString subtitle = agentActivityStateLabel(a->state);
    for (const char* name : {"path", "query"}) {
      const QJsonValue v = a->arguments.value(QLatin1String(name));
      if (!v.isUndefined()) {
        subtitle = agentVisibleText(v.isString() ? v.toString() : v.toVariant().toString());
        break;
      }
    }
    QString body = agentVisibleText(prettyJson(a->arguments), true) + QStringLiteral("\n\n");
    if (!a->output.isEmpty()) body += agentVisibleText(a->output, true) + QLatin1Char('\n');
    body += a->result.value_or(QString()) + QLatin1Char('\n');
    body += a->endedAt
                ? veko::tr(this, QStringLiteral("耗时 ")) + agentDurationSeconds(a->startedAt.msecsTo(*a->endedAt)) +
                      veko::tr(this, QStringLiteral(" 秒"))
                : veko::tr(this, QStringLiteral("进行中"));
    const QString title = agentVisibleText(agentToolLabel(a->toolName));
    // A step of megabytes shows its head and tail, like a card.
    std::function<void(QVBoxLayout*, QWidget*)> more;
    if (reviewTextCut(body)) {
      more = [this, title, body](QVBoxLayout* column, QWidget* box) {
        addWholeTextButton(column, box, QStringLiteral("agent-step-body"),
                           veko::tr(this, QStringLiteral("内容较长（共 {0} 个字符），这里只列出开头和结尾。"),
                                    {QString::number(body.size())}),
                           title, body);
      };
    }
    const QString shown = reviewTextExcerpt(body, this);
    return expandableStep(
        a->callId, icon, title, subtitle, shown, _stepOpen.value(key, false),
        [this, key](bool open) { _stepOpen[key] = open; }, palette.text(), _details->font(), nullptr, more);
  }
  if (key == QLatin1String("saved")) {
    auto* heading = plainLabel(veko::tr(this, QStringLiteral("已保存到工作文件夹")), nullptr);
    heading->setObjectName(QStringLiteral("agent-saved-heading"));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    return heading;
  }
  const int index = _detailChanges.value(key, -1);
  auto* row = new QWidget();
  row->setObjectName(QStringLiteral("agent-change-row"));
  auto* column = new QVBoxLayout(row);
  column->setContentsMargins(0, 2, 0, 2);
  if (index < 0 || index >= _agent->changes().size()) return row;
  const AgentChange change = _agent->changes().at(index);
  auto* line = new QWidget(row);
  line->setObjectName(QStringLiteral("agent-change"));
  auto* lineRow = new QHBoxLayout(line);
  lineRow->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel(line);
  icon->setPixmap(agentTabIcon(AgentTabIcon::file, 18, palette.text()).pixmap(18, 18));
  lineRow->addWidget(icon);
  // A long path may break after each "/" (a zero-width space marks where) and never widens the panel,
  // so the file's menu stays in reach.
  QString shownPath = agentVisibleText(change.path);
  shownPath.replace(QLatin1Char('/'), QStringLiteral("/\u200B"));
  auto* text = plainLabel(shownPath + QLatin1Char('\n') +
                              veko::tr(this, change.created ? QStringLiteral("新建文件 · 已保存")
                                                            : QStringLiteral("已修改 · 原内容已加密备份")),
                          line);
  text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  text->setAccessibleName(change.path);
  lineRow->addWidget(text, 1);
  auto* more = new QToolButton(line);
  more->setObjectName(QStringLiteral("agent-change-menu"));
  more->setAutoRaise(true);
  more->setIcon(agentTabIcon(AgentTabIcon::more, 18, palette.text()));
  more->setToolTip(veko::tr(this, QStringLiteral("文件操作")));
  more->setAccessibleName(more->toolTip());
  auto* menu = new QMenu(more);
  QPointer<AgentController> agent(_agent);
  menu->addAction(veko::tr(this, QStringLiteral("打开文件")), this, [this, agent, change] {
    launch([agent, change]() -> QCoro::Task<void> {
      if (agent) co_await agent->openArtifact(change, false);
    });
  });
  menu->addAction(veko::tr(this, QStringLiteral("在文件夹中显示")), this, [this, agent, change] {
    launch([agent, change]() -> QCoro::Task<void> {
      if (agent) co_await agent->openArtifact(change, true);
    });
  });
  menu->addAction(veko::tr(this, QStringLiteral("复制相对路径")), this,
                  [path = change.path] { QApplication::clipboard()->setText(path); });
  ui::attachMenu(more, menu);
  lineRow->addWidget(more);
  column->addWidget(line);
  // What the user approved, or what was approved for them: the preview the write's review showed.
  if (change.preview) {
    const QString whole = agentVisibleText(*change.preview, true);
    auto* preview = selectable(reviewTextExcerpt(whole, this), nullptr);
    preview->setObjectName(QStringLiteral("agent-change-preview"));
    preview->setAccessibleName(veko::tr(this, QStringLiteral("修改预览")) + QStringLiteral(" ") + change.path);
    column->addWidget(boxed(preview, 120, row));
  }
  return row;
}

namespace {

AgentTurnInput turnInput(const AgentTranscriptEntry& entry) {
  AgentTurnInput turn;
  turn.messages = entry.process;
  turn.activities = entry.activities;
  turn.active = entry.live;
  turn.state = entry.turnState;
  return turn;
}

}  // namespace

QWidget* AgentWorkspace::buildEntry(const AgentTranscriptEntry& entry) {
  if (entry.kind == AgentTranscriptEntry::Kind::process) {
    auto* process = new AgentTurnProcess(turnInput(entry));
    process->setObjectName(entry.key);
    return process;
  }
  AgentMessageContext context;
  context.session = _session;
  context.facts = _facts;
  context.agentName = _profile->displayName();
  context.agentAvatar = _profile->avatar();
  context.agentAvatarMaker = [](const QString& name, const std::optional<QString>& avatar, qreal size) -> QWidget* {
    return new AgentModuleAvatar(name, avatar, size);
  };
  return new AgentChatMessage(std::move(context), entry.message);
}

bool AgentWorkspace::updateEntry(QWidget* row, const AgentTranscriptEntry& entry) {
  // Rows keep their widgets (and the reader's open panels) while their content changes.
  if (auto* process = qobject_cast<AgentTurnProcess*>(row)) {
    process->setTurn(turnInput(entry));
    return true;
  }
  if (auto* message = qobject_cast<AgentChatMessage*>(row)) {
    message->setMessage(entry.message);
    message->setAgent(_profile->displayName(), _profile->avatar());
    return true;
  }
  return false;
}

}  // namespace veko
