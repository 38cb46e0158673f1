#include "app/ui/agent/agent_turn_views.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <vector>

#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/agent/agent_run_records.h"
#include "app/ui/agent/agent_text_lines.h"
#include "app/ui/agent/agent_view_icons.h"
#include "app/ui/chat_bubble.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/layout_cost.h"

namespace veko {

using ui::VekoPalette;

// ---- labels ----

QString agentActivityState(const QString& key) {
  static const QHash<QString, QString> labels = {{QStringLiteral("completed"), QStringLiteral("已完成")},
                                                 {QStringLiteral("running"), QStringLiteral("进行中")},
                                                 {QStringLiteral("pending"), QStringLiteral("等待确认")},
                                                 {QStringLiteral("failed"), QStringLiteral("未完成")},
                                                 {QStringLiteral("cancelled"), QStringLiteral("已停止")},
                                                 {QStringLiteral("interrupted"), QStringLiteral("结果未确认")},
                                                 {QStringLiteral("reviewing"), QStringLiteral("审查中")},
                                                 {QStringLiteral("unverified"), QStringLiteral("待验证")},
                                                 {QStringLiteral("answered"), QStringLiteral("模型已结束")}};
  return labels.value(key, key);
}

QString agentToolLabel(const QString& toolName) {
  static const QHash<QString, QString> labels = {
      {QStringLiteral("workspace_git_status"), QStringLiteral("读取 Git 状态")},
      {QStringLiteral("workspace_list"), QStringLiteral("浏览文件")},
      {QStringLiteral("workspace_read"), QStringLiteral("读取文件")},
      {QStringLiteral("workspace_search"), QStringLiteral("搜索工作区")},
      {QStringLiteral("workspace_write"), QStringLiteral("保存文件")},
      {QStringLiteral("workspace_edit"), QStringLiteral("修改文件")},
      {QStringLiteral("document_read"), QStringLiteral("读取文档")},
      {QStringLiteral("document_create"), QStringLiteral("生成文档")},
      {QStringLiteral("execute"), QStringLiteral("运行命令")},
      {QStringLiteral("process_status"), QStringLiteral("查看进程状态")},
      {QStringLiteral("process_wait"), QStringLiteral("等待进程结果")},
      {QStringLiteral("process_cancel"), QStringLiteral("停止进程")},
      {QStringLiteral("process_output"), QStringLiteral("读取完整进程输出")},
      {QStringLiteral("tool_output_read"), QStringLiteral("读取完整工具结果")},
      {QStringLiteral("workspace_snapshot"), QStringLiteral("核对代码版本")},
      {QStringLiteral("task_contract"), QStringLiteral("记录验收要求")},
      {QStringLiteral("task_review"), QStringLiteral("审查反例与验证证据")},
      {QStringLiteral("skills_list"), QStringLiteral("查看可用技能")},
      {QStringLiteral("skill_read"), QStringLiteral("读取技能资料")},
      {QStringLiteral("task_plan"), QStringLiteral("更新任务计划")},
      {QStringLiteral("web_search"), QStringLiteral("检索资料")},
      {QStringLiteral("web_fetch"), QStringLiteral("读取网页")}};
  return labels.value(toolName, toolName);
}

namespace {

constexpr int kSideMargin = 16;
constexpr int kGap = 8;
constexpr int kCopySide = 28;
constexpr int kCaptionGap = 4;
const QString kImageText = QStringLiteral("[远程图片未自动加载]");

// A tool's state or name arrives from the host: only a known key is looked up in the table.
QString stateText(const QObject* context, const QString& key) {
  const QString label = agentActivityState(key);
  return label == key ? key : veko::tr(context, label);
}

QString toolText(const QObject* context, const QString& name) {
  const QString label = agentToolLabel(name);
  return label == name ? name : veko::tr(context, label);
}

QString argumentText(const QJsonValue& value) {
  switch (value.type()) {
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
      return AgentRunRecords::valueText(value);
    case QJsonValue::Array:
      return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
      return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    default:
      return {};
  }
}

// The header, the step titles and the nested content row share one look: a chevron, an optional icon
// and one line of text cut with an ellipsis. The full text stays the accessible name and the tooltip.
class FoldButton : public QToolButton {
 public:
  FoldButton(std::optional<AgentIcon> icon, bool strong, QWidget* parent)
      : QToolButton(parent), _icon(icon), _strong(strong) {
    setCheckable(true);
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFocusPolicy(Qt::StrongFocus);
  }
  void setFullText(const QString& text) {
    if (text == _text) return;
    _text = text;
    setText(text);
    setAccessibleName(text);
    setToolTip(text);
    update();
  }
  void setIconKind(std::optional<AgentIcon> icon) {
    if (icon == _icon) return;
    _icon = icon;
    update();
  }
  QString elided() const {
    const int room = width() - textLeft() - 4;
    return fontMetrics().elidedText(_text, Qt::ElideRight, std::max(0, room));
  }
  QSize sizeHint() const override {
    const int h = std::max(30, fontMetrics().height() + 10);
    return {textLeft() + fontMetrics().horizontalAdvance(_text) + 8, h};
  }
  QSize minimumSizeHint() const override { return {textLeft() + 24, sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const VekoPalette palette = VekoPalette::of(this);
    if (underMouse() || hasFocus()) {
      QColor hover = palette.text();
      hover.setAlpha(hasFocus() ? 28 : 14);
      p.setPen(Qt::NoPen);
      p.setBrush(hover);
      p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
    const qreal mid = height() / 2.0;
    paintAgentIcon(p, QRectF(4, mid - 8, 16, 16), isChecked() ? AgentIcon::chevronDown : AgentIcon::chevronRight,
                   palette.mutedText());
    if (_icon) paintAgentIcon(p, QRectF(24, mid - 8, 16, 16), *_icon, _strong ? palette.accent() : palette.mutedText());
    QFont f = font();
    if (_strong) f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(_strong ? palette.text() : palette.mutedText());
    const QRect box(textLeft(), 0, width() - textLeft() - 4, height());
    p.drawText(box, Qt::AlignVCenter | Qt::AlignLeft, QFontMetrics(f).elidedText(_text, Qt::ElideRight, box.width()));
  }
  void enterEvent(QEnterEvent* event) override {
    QToolButton::enterEvent(event);
    update();
  }
  void leaveEvent(QEvent* event) override {
    QToolButton::leaveEvent(event);
    update();
  }

 private:
  int textLeft() const { return _icon ? 46 : 26; }
  std::optional<AgentIcon> _icon;
  bool _strong;
  QString _text;
};

// Plain text wrapped to at most a few lines; the last shown line ends with an ellipsis when more
// follows. The whole text stays the label's text (selection, accessibility).
class ClampedLabel : public QLabel {
 public:
  ClampedLabel(int lines, QWidget* parent) : QLabel(parent), _lines(lines) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  int heightForWidth(int width) const override {
    return static_cast<int>(shownLines(width).size()) * fontMetrics().lineSpacing() + 2;
  }
  QSize sizeHint() const override { return {240, heightForWidth(240)}; }
  QSize minimumSizeHint() const override { return {0, fontMetrics().lineSpacing()}; }

  QStringList shownLines(int width) const {
    QStringList out;
    if (text().isEmpty() || width <= 0) return out;
    // Only the few lines shown are laid out: a line holds at most about one character per pixel, so a
    // prefix of that length fills them, however long the text (a streamed reasoning) has grown.
    const qsizetype room = qsizetype(_lines) * (width + 1);
    const bool cut = text().size() > room;
    const QString content = cut ? text().left(room) : text();
    QTextLayout layout(content, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(width);
      if (out.size() + 1 == _lines) {
        const QString rest = content.mid(line.textStart());
        out << fontMetrics().elidedText(rest, Qt::ElideRight, width);
        break;
      }
      out << content.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // Characters narrower than a pixel ran the prefix out before the lines: the last one says more follows.
    if (cut && static_cast<int>(out.size()) < _lines && !out.isEmpty()) out.last() += QStringLiteral("…");
    return out;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    int y = 0;
    const int step = fontMetrics().lineSpacing();
    for (const QString& line : shownLines(width())) {
      p.drawText(QRect(0, y, width(), step), Qt::AlignLeft | Qt::AlignVCenter, line);
      y += step;
    }
  }

 private:
  int _lines;
};

// The full content of a step: selectable plain text, as high as its text up to a bound, then scrolling.
class BoundedText : public QTextEdit {
 public:
  BoundedText(int maxHeight, QWidget* parent) : QTextEdit(parent), _max(maxHeight) {
    setReadOnly(true);
    setAcceptRichText(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    document()->setDocumentMargin(8);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  void setContent(const QString& text) {
    if (text == _text) return;
    // A streamed step grows at its end: only what is new is added to the document.
    if (!_text.isEmpty() && text.startsWith(_text)) {
      QTextCursor end(document());
      end.movePosition(QTextCursor::End);
      end.insertText(broken(text.mid(_text.size())));
    } else {
      _lines = {};
      setPlainText(broken(text));
    }
    _text = text;
    updateGeometry();
  }
  int heightForWidth(int width) const override {
    // The height is bounded, so a prefix that already reaches the bound answers as the whole text
    // would; the prefix doubles until it does or until it is the whole text.
    for (qsizetype length = 4096;; length *= 2) {
      QTextDocument measuring;
      measuring.setDocumentMargin(document()->documentMargin());
      measuring.setDefaultFont(font());
      measuring.setPlainText(_text.left(length));
      measuring.setTextWidth(std::max(1, width - 12));
      const int height = static_cast<int>(std::ceil(measuring.size().height())) + 4;
      if (height >= _max || length >= _text.size()) return std::min(_max, height);
    }
  }
  QSize sizeHint() const override { return {240, heightForWidth(240)}; }
  QSize minimumSizeHint() const override { return {0, 32}; }

 private:
  // A text laid out as one line is laid out whole, however little of it shows: the content of a write is
  // one line of JSON, megabytes long. The shown text breaks its lines into pieces a layout takes in its
  // stride.
  QString broken(const QString& text) { return brokenLines(text, kTurnTextPiece, _lines); }

  static constexpr qsizetype kTurnTextPiece = 1000;
  int _max;
  QString _text;
  LinePieces _lines;  // the last line of the shown text
};

// A document that never loads anything: an image, a style sheet or any other resource it names is
// answered with nothing (the stock document would read a local file or decode a data URL).
class InertDocument : public QTextDocument {
 public:
  explicit InertDocument(int* requests, QObject* parent = nullptr) : QTextDocument(parent), _requests(requests) {}

 protected:
  QVariant loadResource(int, const QUrl&) override {
    if (_requests) ++*_requests;
    return {};
  }

 private:
  int* _requests;
};

}  // namespace

// ---- steps ----

QString agentTurnStatus(const AgentTurnInput& turn, const QObject* context) {
  if (turn.state == QLatin1String("reviewing")) return veko::tr(context, QStringLiteral("审查中 · 核对反例与验证证据"));
  if (!turn.active) {
    if (turn.state == agent_state::kIdle || turn.state == agent_state::kCompleted)
      return veko::tr(context, QStringLiteral("已完成"));
    return stateText(context, turn.state);
  }
  if (turn.activities.isEmpty()) return veko::tr(context, QStringLiteral("正在思考"));
  const AgentActivity& last = turn.activities.last();
  return toolText(context, last.toolName) + QStringLiteral(" · ") + stateText(context, last.state);
}

QString agentTurnHeader(const AgentTurnInput& turn, const QObject* context) {
  return agentTurnStatus(turn, context) + QStringLiteral(" · ") +
         veko::tr(context, QStringLiteral("{0} 个步骤"), {QVariant::fromValue(turn.activities.size())});
}

namespace {

// The step of a message with something to show; none for an empty one.
std::optional<AgentProcessStep> messageStep(const AgentMessage& message, bool active, const QObject* context) {
  if (message.reasoning.isEmpty() && message.text.isEmpty()) return std::nullopt;
  AgentProcessStep step;
  step.key = QStringLiteral("message:") + message.id;
  step.sequence = message.sequence;
  step.icon = AgentProcessStep::Icon::thinking;
  step.title = message.reasoning.isEmpty() ? veko::tr(context, QStringLiteral("进度说明"))
                                           : veko::tr(context, QStringLiteral("模型公开思考"));
  step.summary = message.text.isEmpty() ? message.reasoning : message.text;
  QStringList parts;
  if (!message.reasoning.isEmpty()) parts << message.reasoning;
  if (!message.text.isEmpty()) parts << message.text;
  step.content = parts.join(QStringLiteral("\n\n"));
  step.contentLabel = veko::tr(context, QStringLiteral("完整公开内容"));
  step.open = message.streaming && active;
  return step;
}

AgentProcessStep callStep(const AgentActivity& call, bool active, const QObject* context) {
  AgentProcessStep step;
  step.key = QStringLiteral("call:") + call.callId;
  step.sequence = call.sequence;
  step.icon = call.state == agent_state::kCompleted ? AgentProcessStep::Icon::done : AgentProcessStep::Icon::terminal;
  const QString state = stateText(context, call.state);
  step.title = agentVisibleText(toolText(context, call.toolName)) + QStringLiteral(" · ") + state;
  step.summary = state;
  for (const char* key : {"command", "path", "query", "title"}) {
    const QJsonValue value = call.arguments.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull()) continue;
    step.summary = agentVisibleText(argumentText(value));
    break;
  }
  step.content = agentVisibleText(QString::fromUtf8(agentJsonText(call.arguments)) + QStringLiteral("\n\n") +
                                      call.output + QLatin1Char('\n') + call.result.value_or(QString()),
                                  true);
  step.contentLabel = veko::tr(context, QStringLiteral("参数与完整结果"));
  step.open = active && (call.state == agent_state::kRunning || call.state == QLatin1String("pending"));
  return step;
}

bool sameStep(const AgentProcessStep& a, const AgentProcessStep& b) {
  return a.key == b.key && a.sequence == b.sequence && a.icon == b.icon && a.title == b.title &&
         a.summary == b.summary && a.content == b.content && a.contentLabel == b.contentLabel && a.open == b.open;
}

}  // namespace

QList<AgentProcessStep> agentProcessSteps(const AgentTurnInput& turn, const QObject* context) {
  QList<AgentProcessStep> steps;
  for (const AgentMessage& message : turn.messages) {
    if (auto step = messageStep(message, turn.active, context)) steps << *step;
  }
  for (const AgentActivity& call : turn.activities) steps << callStep(call, turn.active, context);
  std::stable_sort(steps.begin(), steps.end(),
                   [](const AgentProcessStep& a, const AgentProcessStep& b) { return a.sequence < b.sequence; });
  return steps;
}

// ---- AgentProcessEntry ----

AgentProcessEntry::AgentProcessEntry(const AgentProcessStep& step, QWidget* parent)
    : QWidget(parent), _step(step), _open(step.open) {
  setObjectName(QStringLiteral("agent-process-entry"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  _header = new FoldButton(AgentIcon::thinking, false, this);
  _header->setObjectName(QStringLiteral("agent-step-header"));
  column->addWidget(_header);
  _body = new QWidget(this);
  auto* body = new QVBoxLayout(_body);
  body->setContentsMargins(26, 0, 0, 4);
  body->setSpacing(2);
  _summary = new ClampedLabel(3, _body);
  _summary->setObjectName(QStringLiteral("agent-step-summary"));
  body->addWidget(_summary);
  _contentToggle = new FoldButton(std::nullopt, false, _body);
  _contentToggle->setObjectName(QStringLiteral("agent-step-content-toggle"));
  body->addWidget(_contentToggle);
  _content = nullptr;
  column->addWidget(_body);
  connect(_header, &QToolButton::clicked, this, [this] { setOpen(!_open); });
  connect(_contentToggle, &QToolButton::clicked, this, [this] { setContentOpen(!_contentOpen); });
  restyle();
  refresh();
}

void AgentProcessEntry::setStep(const AgentProcessStep& step) {
  // The user's choice holds until the step itself starts or stops streaming or running.
  const bool flipped = step.open != _step.open;
  if (step.open != _step.open) _open = step.open;
  _step = step;
  refresh();
  if (flipped) emit openChanged();
}

void AgentProcessEntry::setOpen(bool open) {
  if (_open == open) return;
  _open = open;
  refresh();
  emit openChanged();
}

void AgentProcessEntry::setContentOpen(bool open) {
  if (_contentOpen == open) return;
  _contentOpen = open;
  refresh();
  emit openChanged();
}

void AgentProcessEntry::refresh() {
  auto* header = static_cast<FoldButton*>(_header);
  header->setFullText(_step.title);
  header->setIconKind(_step.icon == AgentProcessStep::Icon::thinking ? AgentIcon::thinking
                      : _step.icon == AgentProcessStep::Icon::done   ? AgentIcon::check
                                                                     : AgentIcon::terminal);
  header->setChecked(_open);
  _body->setVisible(_open);
  if (_open) {
    const QString summary = _step.summary.simplified();
    if (_summary->text() != summary) {
      _summary->setText(summary);
      _summary->setAccessibleName(summary);
      _summary->updateGeometry();
    }
    auto* toggle = static_cast<FoldButton*>(_contentToggle);
    toggle->setFullText(_step.contentLabel);
    toggle->setChecked(_contentOpen);
    // The full content (which may be a long command output) is laid out only once it is asked for.
    if (_contentOpen && !_content) {
      auto* text = new BoundedText(kContentMax, _body);
      text->setObjectName(QStringLiteral("agent-step-content"));
      text->setAccessibleName(_step.contentLabel);
      static_cast<QVBoxLayout*>(_body->layout())->addWidget(text);
      _content = text;
      restyle();
    }
    if (_content) {
      _content->setVisible(_contentOpen);
      if (_contentOpen) static_cast<BoundedText*>(_content)->setContent(_step.content);
    }
  }
  updateGeometry();
}

void AgentProcessEntry::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  ui::setScaledStyleSheet(
      _summary, QStringLiteral("QLabel{color:%1;font-size:13px;}").arg(palette.mutedText().name(QColor::HexArgb)));
  if (_content)
    ui::setScaledStyleSheet(
        _content, QStringLiteral("QTextEdit{background:%1;border:none;border-radius:8px;color:%2;font-size:12px;"
                                 "font-family:\"DejaVu Sans Mono\",monospace;padding:0;}")
                      .arg(palette.fieldFill().name(QColor::HexArgb), palette.text().name(QColor::HexArgb)));
}

void AgentProcessEntry::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
}

// ---- AgentTurnProcess ----

namespace {

// The turn's steps, as tall as they are up to a bound, then scrolling.
class StepList : public ui::LazyList {
 public:
  StepList(Builder builder, QWidget* parent) : ui::LazyList(std::move(builder), parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The height of a folded step (its header line): most steps stay folded.
    setEstimatedRowHeight(30);
    connect(this, &ui::LazyList::contentHeightChanged, this, [this] { updateGeometry(); });
  }
  QSize sizeHint() const override {
    return {ui::LazyList::sizeHint().width(), std::min(contentHeight(), AgentTurnProcess::kStepsMax)};
  }
  QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
};

}  // namespace

AgentTurnProcess::AgentTurnProcess(const AgentTurnInput& turn, QWidget* parent)
    : QFrame(parent), _turn(turn), _open(turn.active) {
  setObjectName(QStringLiteral("agent-turn-process"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(8, 4, 8, 4);
  column->setSpacing(0);
  _header = new FoldButton(std::nullopt, true, this);
  _header->setObjectName(QStringLiteral("agent-turn-header"));
  column->addWidget(_header);
  _body = new QWidget(this);
  auto* steps = new QVBoxLayout(_body);
  steps->setContentsMargins(8, 2, 0, 6);
  steps->setSpacing(0);
  _waiting = new QLabel(_body);
  _waiting->setTextFormat(Qt::PlainText);
  _waiting->setObjectName(QStringLiteral("agent-turn-waiting"));
  steps->addWidget(_waiting);
  _list = new StepList([this](const QString& key) { return makeEntry(key); }, _body);
  _list->setObjectName(QStringLiteral("agent-turn-steps"));
  steps->addWidget(_list);
  column->addWidget(_body);
  connect(_header, &QToolButton::clicked, this, [this] { setOpen(!_open); });
  restyle();
  refresh();
}

void AgentTurnProcess::setTurn(const AgentTurnInput& turn) {
  // The panel opens by itself when its turn becomes active and closes when it ends; in between it
  // keeps what the user chose.
  if (turn.active != _turn.active) _open = turn.active;
  _turn = turn;
  refresh();
}

void AgentTurnProcess::setOpen(bool open) {
  if (_open == open) return;
  _open = open;
  refresh();
}

QString AgentTurnProcess::headerText() const { return agentTurnHeader(_turn, this); }

QList<AgentProcessEntry*> AgentTurnProcess::entries() const {
  QList<AgentProcessEntry*> out;
  for (const QString& key : _order)
    if (auto* row = qobject_cast<AgentProcessEntry*>(_list->rowWidget(key))) out << row;
  return out;
}

AgentProcessEntry* AgentTurnProcess::entry(const QString& key) const {
  return qobject_cast<AgentProcessEntry*>(_list->rowWidget(key));
}

std::optional<AgentProcessStep> AgentTurnProcess::stepOf(const QString& key) const {
  const auto source = _sources.constFind(key);
  if (source == _sources.cend()) return std::nullopt;
  if (*source >= 0) {
    if (*source >= _turn.messages.size()) return std::nullopt;
    return messageStep(_turn.messages.at(*source), _turn.active, this);
  }
  const qsizetype call = -1 - *source;
  if (call >= _turn.activities.size()) return std::nullopt;
  return callStep(_turn.activities.at(call), _turn.active, this);
}

QWidget* AgentTurnProcess::makeEntry(const QString& key) {
  const std::optional<AgentProcessStep> step = stepOf(key);
  auto* entry = new AgentProcessEntry(step.value_or(AgentProcessStep()));
  // A row made again (back in view) takes what the user chose for it, unless its step's flag flipped since.
  const auto state = _rowStates.constFind(key);
  if (step && state != _rowStates.cend() && state->stepOpen == step->open) {
    entry->setOpen(state->open);
    entry->setContentOpen(state->contentOpen);
  }
  connect(entry, &AgentProcessEntry::openChanged, this, [this, key, entry] {
    _rowStates.insert(key, {entry->step().open, entry->isOpen(), entry->contentOpen()});
  });
  return entry;
}

void AgentTurnProcess::refresh() {
  auto* header = static_cast<FoldButton*>(_header);
  header->setFullText(headerText());
  header->setChecked(_open);
  _body->setVisible(_open);
  // A folded panel lists nothing: its steps' rows are made when it opens.
  QStringList order;
  QHash<QString, int> sources;
  if (_open) {
    struct Place {
      int sequence;
      QString key;
      int source;
    };
    std::vector<Place> places;
    places.reserve(static_cast<size_t>(_turn.messages.size() + _turn.activities.size()));
    for (int i = 0; i < _turn.messages.size(); ++i) {
      const AgentMessage& m = _turn.messages.at(i);
      if (m.reasoning.isEmpty() && m.text.isEmpty()) continue;
      places.push_back({m.sequence, QStringLiteral("message:") + m.id, i});
    }
    for (int i = 0; i < _turn.activities.size(); ++i) {
      const AgentActivity& a = _turn.activities.at(i);
      places.push_back({a.sequence, QStringLiteral("call:") + a.callId, -1 - i});
    }
    std::stable_sort(places.begin(), places.end(),
                     [](const Place& a, const Place& b) { return a.sequence < b.sequence; });
    order.reserve(static_cast<qsizetype>(places.size()));
    sources.reserve(static_cast<qsizetype>(places.size()));
    // A call id the model named again is a step of its own, numbered by how often it came before.
    QHash<QString, int> named;
    for (Place& place : places) {
      QString key = place.key;
      for (int& n = named[place.key]; sources.contains(key);) key = place.key + QLatin1Char('#') + QString::number(++n);
      sources.insert(key, place.source);
      order << key;
    }
  }
  _order = std::move(order);
  _sources = std::move(sources);
  // Only the rows made now take their steps' new texts; a row out of view is made from its step when it comes in.
  for (const QString& key : _list->madeKeys()) {
    auto* row = qobject_cast<AgentProcessEntry*>(_list->rowWidget(key));
    const std::optional<AgentProcessStep> step = stepOf(key);
    if (row && step && !sameStep(row->step(), *step)) row->setStep(*step);
  }
  _list->setKeys(_order);
  for (auto it = _rowStates.begin(); it != _rowStates.end();)
    it = _sources.contains(it.key()) || !_open ? std::next(it) : _rowStates.erase(it);
  _waiting->setText(veko::tr(this, QStringLiteral("等待模型返回公开内容")));
  _waiting->setVisible(_order.isEmpty());
  updateGeometry();
}

void AgentTurnProcess::restyle() {
  const VekoPalette palette = VekoPalette::of(this);
  const QString sheet =
      QStringLiteral("QFrame#agent-turn-process{background:%1;border:1px solid %2;border-radius:14px;}")
          .arg(palette.softSurface().name(QColor::HexArgb), palette.line().name(QColor::HexArgb));
  // Setting the sheet sends a style change back here: only a new sheet is set.
  if (styleSheet() != sheet) setStyleSheet(sheet);
  ui::setScaledStyleSheet(_waiting, QStringLiteral("QLabel{color:%1;font-size:13px;padding:4px 8px;}")
                                        .arg(palette.mutedText().name(QColor::HexArgb)));
}

void AgentTurnProcess::changeEvent(QEvent* event) {
  QFrame::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
  if (event->type() == QEvent::LanguageChange) refresh();
}

// ---- AgentMarkdownView ----

AgentMarkdownView::AgentMarkdownView(QWidget* parent) : QTextBrowser(parent) {
  setObjectName(QStringLiteral("agent-markdown"));
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setReadOnly(true);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse |
                          Qt::LinksAccessibleByKeyboard);
  setAttribute(Qt::WA_TranslucentBackground);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("QTextBrowser{background:transparent;border:none;padding:0;margin:0;}"));
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  auto* document = new InertDocument(&_resourceRequests, this);
  document->setDocumentMargin(0);
  setDocument(document);
  // The view never scrolls inside itself: it is always as high as its text.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    if (value != 0) verticalScrollBar()->setValue(0);
  });
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    const QString target = url.toString();
    if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(target);
    toast(this, QStringLiteral("来源链接已复制"));
    emit linkCopied(target);
  });
}

void AgentMarkdownView::render(QTextDocument* document, const QString& markdown, const QString& imageText) {
  document->setMarkdown(
      markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub) | QTextDocument::MarkdownNoHTML);
  // Every image becomes its notice text; positions are collected first and replaced from the end,
  // so the earlier ones stay where they were found.
  QList<std::pair<int, int>> images;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && fragment.charFormat().isImageFormat())
        images.append({fragment.position(), fragment.length()});
    }
  }
  // Paragraphs get a little air between them and fenced code a faint ground that reads in both themes.
  bool previousCode = false;
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    const bool code = format.nonBreakableLines();
    bool changed = false;
    if (code) {
      format.setBackground(QColor(127, 127, 127, 36));
      changed = true;
    }
    // A list's first item opens it; its other items stay close together, as do the lines of one fence.
    const bool listContinues =
        block.textList() && block.previous().isValid() && block.previous().textList() == block.textList();
    if (block != document->begin() && !listContinues && !(code && previousCode) && format.topMargin() < 6) {
      format.setTopMargin(6);
      changed = true;
    }
    if (changed) QTextCursor(block).setBlockFormat(format);
    previousCode = code;
  }
  for (auto it = images.crbegin(); it != images.crend(); ++it) {
    QTextCursor cursor(document);
    cursor.setPosition(it->first);
    cursor.setPosition(it->first + it->second, QTextCursor::KeepAnchor);
    cursor.insertText(imageText, QTextCharFormat());
  }
}

namespace {

// Where the settled blocks of a growing Markdown text end: just after its last blank line that lies
// outside a fenced code block. What follows may still change its meaning as more text arrives. The scan
// goes on from where the last one stopped (the last line is read once it is complete), so a delta costs
// its own length.
qsizetype advanceSettledEnd(const QString& markdown, AgentMarkdownView::SettleScan& scan) {
  while (scan.at < markdown.size()) {
    const qsizetype lineEnd = markdown.indexOf(QLatin1Char('\n'), scan.at);
    if (lineEnd < 0) break;  // the last line is still being written
    const QStringView line = QStringView(markdown).mid(scan.at, lineEnd - scan.at);
    const QStringView trimmed = line.trimmed();
    if (trimmed.startsWith(QLatin1String("```")) || trimmed.startsWith(QLatin1String("~~~")))
      scan.fenced = !scan.fenced;
    const bool blank = trimmed.isEmpty();
    if (blank && !scan.fenced && !scan.previousBlank) scan.settled = lineEnd + 1;
    scan.previousBlank = blank;
    scan.at = lineEnd + 1;
  }
  return scan.settled;
}

}  // namespace

void AgentMarkdownView::setMarkdownText(const QString& markdown, bool live) {
  const QString imageText = veko::tr(this, kImageText);
  if (markdown == _markdown && imageText == _imageText && (live || !_pieced)) return;
  const bool grows = _pieced && live && imageText == _imageText && markdown.startsWith(_markdown);
  _markdown = markdown;
  _imageText = imageText;
  if (grows && appendLive()) {
    afterChange();
    return;
  }
  // Rendered into a fresh document that nothing lays out yet, so an image is replaced before any
  // layout could ask for it; then the view takes the finished document.
  auto* fresh = new InertDocument(&_resourceRequests, this);
  fresh->setDocumentMargin(0);
  fresh->setDefaultFont(font());
  _pieced = live;
  _scan = {};
  _settled = 0;
  _settledNatural = 0;
  _tailStart = 0;
  _natural = 0;
  if (live) {
    setFreshDocument(fresh);
    appendLive();
  } else {
    render(fresh, markdown, imageText);
    setFreshDocument(fresh);
    _natural = -1;
  }
  afterChange();
}

void AgentMarkdownView::setFreshDocument(QTextDocument* fresh) {
  QTextDocument* old = document();
  setDocument(fresh);
  if (old && old != fresh && old->parent() == this) old->deleteLater();
}

// While an answer streams, only its unsettled tail is rendered again: the settled blocks stay in the
// document as they are, so a delta costs the same however long the answer already is. The stream's
// end renders the whole text once more, exactly.
bool AgentMarkdownView::appendLive() {
  qsizetype settled = std::max(_settled, advanceSettledEnd(_markdown, _scan));
  // A tail that never reaches a blank line (one endless paragraph or code block) is settled in pieces
  // all the same, at a line's end when there is one, so that no delta renders more than this again. Its
  // pieces may read apart while it streams; the stream's end renders the whole text exactly.
  if (_markdown.size() - settled > kLiveTail) {
    qsizetype cut = _scan.at > settled ? _scan.at : _markdown.size();
    if (cut > 0 && cut < _markdown.size() && _markdown.at(cut - 1).isHighSurrogate()) --cut;
    settled = std::max(settled, cut);
  }
  QTextDocument* doc = document();
  // Renders one piece apart (its images replaced before anything lays it out), appends it, and
  // gives its one-line width.
  const auto piece = [&](const QString& markdown) {
    InertDocument scratch(&_resourceRequests);
    scratch.setDocumentMargin(0);
    scratch.setDefaultFont(font());
    render(&scratch, markdown, _imageText);
    QTextCursor cursor(doc);
    cursor.movePosition(QTextCursor::End);
    const bool separate = !doc->isEmpty();
    // A plain new block: it must not carry on the list or code block the previous piece ended with.
    if (separate) cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    const int at = cursor.position();
    cursor.insertFragment(QTextDocumentFragment(&scratch));
    // A fragment that opens with a list or a fence keeps its own first block, leaving the separator
    // empty in front of it; the separator goes again.
    const QTextBlock separator = doc->findBlock(at);
    if (separate && separator.isValid() && separator.text().isEmpty() && separator.next().isValid()) {
      QTextCursor join(doc);
      join.setPosition(separator.position());
      join.deletePreviousChar();
    }
    scratch.setTextWidth(AgentChatMessage::kColumnMax);
    return static_cast<int>(std::ceil(scratch.idealWidth())) + 4;
  };
  QTextCursor tail(doc);
  tail.setPosition(_tailStart);
  tail.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  tail.removeSelectedText();
  if (settled > _settled) {
    _settledNatural = std::max(_settledNatural, piece(_markdown.mid(_settled, settled - _settled)));
    _settled = settled;
    QTextCursor end(doc);
    end.movePosition(QTextCursor::End);
    _tailStart = end.position();
  }
  const QString rest = _markdown.mid(_settled);
  const int tailNatural = rest.trimmed().isEmpty() ? 0 : piece(rest);
  // The width is the widest of the pieces, so the whole document is never laid out twice for it; while
  // the text streams it only grows, since each new width lays the whole document out again.
  _natural = std::max({_natural, _settledNatural, tailNatural});
  _measuredFont = font().key();
  return true;
}

void AgentMarkdownView::afterChange() {
  _heights.clear();
  if (_pieced) {
    // While the text streams, assistive technology reads its end: the whole text on every delta would
    // cost the whole length each time.
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    end.setPosition(std::max(0, end.position() - kLiveTail), QTextCursor::KeepAnchor);
    setAccessibleName(end.selectedText().replace(QChar::ParagraphSeparator, QLatin1Char('\n')));
  } else {
    setAccessibleName(document()->toPlainText());
  }
  updateGeometry();
}

int AgentMarkdownView::heightForWidth(int width) const {
  return _heights.at(document(), width, viewport()->width()) + 2;
}

QSize AgentMarkdownView::sizeHint() const {
  ensurePolished();
  // The one-line width is measured once per text and font (the theme's font arrives with the parent).
  if (_natural < 0 || _measuredFont != font().key()) {
    _measuredFont = font().key();
    QTextDocument* doc = document();
    const qreal was = doc->textWidth();
    doc->setTextWidth(AgentChatMessage::kColumnMax);
    _natural = static_cast<int>(std::ceil(doc->idealWidth())) + 4;
    doc->setTextWidth(was);
  }
  // Only the width is asked of the hint; the row lays the bubble out by height for width.
  return {_natural, fontMetrics().lineSpacing()};
}

QVariant AgentMarkdownView::loadResource(int, const QUrl&) {
  ++_resourceRequests;
  return {};
}

// ---- AgentChatMessage ----

AgentChatMessage::AgentChatMessage(AgentMessageContext context, const AgentMessage& message, QWidget* parent)
    : QWidget(parent), _context(std::move(context)), _message(message), _mine(message.role == QLatin1String("user")) {
  setObjectName(key(message.id));
  QWidget* content = nullptr;
  if (_mine) {
    _prompt = new QLabel();
    _prompt->setObjectName(QStringLiteral("agent-prompt"));
    _prompt->setTextFormat(Qt::PlainText);
    _prompt->setWordWrap(true);
    _prompt->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    content = _prompt;
  } else {
    _caption = new QLabel(this);
    _caption->setObjectName(QStringLiteral("agent-message-caption"));
    _caption->setTextFormat(Qt::PlainText);
    _answer = new AgentMarkdownView();
    content = _answer;
    _copy = new QToolButton(this);
    _copy->setObjectName(QStringLiteral("agent-copy-answer"));
    _copy->setAutoRaise(true);
    _copy->setCursor(Qt::PointingHandCursor);
    connect(_copy, &QToolButton::clicked, this, [this] {
      if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(_message.text);
    });
  }
  _bubble = new TailedBubble(_mine, content, {}, this);
  _bubble->setObjectName(_mine ? QStringLiteral("agent-bubble-mine") : QStringLiteral("agent-bubble"));
  makeAvatar();
  restyle();
  refresh();
}

QString AgentChatMessage::key(const QString& messageId) { return QStringLiteral("agent-message-") + messageId; }

void AgentChatMessage::makeAvatar() {
  delete _avatar;
  if (_mine) {
    QVariantMap person;
    if (_context.session && _context.session->user()) person = _context.session->user()->toVariantMap();
    if (person.isEmpty()) person.insert(QStringLiteral("name"), QStringLiteral("你"));
    _avatar = new PersonAvatar(person, kOwnAvatarRadius, _context.facts, this);
    _avatar->setFixedSize(2 * kOwnAvatarRadius, 2 * kOwnAvatarRadius);
    _avatar->setAccessibleName(PersonAvatar::nameOf(person));
  } else {
    _avatar = _context.agentAvatarMaker
                  ? _context.agentAvatarMaker(_context.agentName, _context.agentAvatar, kAgentAvatarSize)
                  : nullptr;
    if (!_avatar)
      _avatar = new PersonAvatar({{QStringLiteral("name"), _context.agentName}}, kAgentAvatarSize / 2.0, nullptr);
    _avatar->setParent(this);
    _avatar->setFixedSize(kAgentAvatarSize, kAgentAvatarSize);
    _avatar->setAccessibleName(_context.agentName);
  }
  _avatar->show();
}

void AgentChatMessage::setMessage(const AgentMessage& message) {
  const bool textChanged = message.text != _message.text;
  const bool captionChanged = message.model != _message.model;
  const bool streamingChanged = message.streaming != _message.streaming;
  _message = message;
  if (!textChanged && !captionChanged && !streamingChanged) return;
  refresh();
}

void AgentChatMessage::setAgent(const QString& name, const std::optional<QString>& avatar) {
  if (name == _context.agentName && avatar == _context.agentAvatar) return;
  _context.agentName = name;
  _context.agentAvatar = avatar;
  if (!_mine) makeAvatar();
  refresh();
}

void AgentChatMessage::refresh() {
  if (_mine) {
    const QString shown = AgentAttachment::displayText(_message.text);
    if (_prompt->text() != shown) {
      _prompt->setText(shown);
      _prompt->setAccessibleName(shown);
    }
  } else {
    QString caption = _context.agentName;
    if (_message.model && !_message.model->isEmpty()) caption += QStringLiteral(" · ") + *_message.model;
    _caption->setText(caption);
    _caption->setAccessibleName(caption);
    _answer->setMarkdownText(_message.text, _message.streaming);
    _copy->setVisible(!_message.streaming);
    _copy->setToolTip(veko::tr(this, QStringLiteral("复制回答")));
    _copy->setAccessibleName(_copy->toolTip());
  }
  updateGeometry();
  if (width() > 0) placeChildren(width());
}

void AgentChatMessage::restyle() {
  const VekoPalette palette = VekoPalette::of(parentWidget() ? parentWidget() : this);
  // The theme's own colour on its primary: white on the light theme's deep blue, near-black on the
  // dark theme's pale blue, where white would hardly read.
  if (_prompt)
    ui::setScaledStyleSheet(_prompt, QStringLiteral("QLabel{color:%1;font-size:14px;}")
                                         .arg(palette.dark() ? QStringLiteral("#090b0e") : QStringLiteral("#ffffff")));
  if (_answer) {
    QPalette p = _answer->palette();
    p.setColor(QPalette::Text, palette.text());
    p.setColor(QPalette::Link, palette.accent());
    _answer->setPalette(p);
  }
  if (_caption)
    ui::setScaledStyleSheet(
        _caption, QStringLiteral("QLabel{color:%1;font-size:12px;}").arg(palette.mutedText().name(QColor::HexArgb)));
  if (_copy) _copy->setIcon(agentIcon(AgentIcon::copy, 16, palette.mutedText()));
}

int AgentChatMessage::bubbleWidth(int width) const {
  const int avatar = _mine ? 2 * kOwnAvatarRadius : kAgentAvatarSize;
  const int room = std::max(TailedBubble::kMinSide, std::min(kColumnMax, width - 2 * kSideMargin - avatar - kGap));
  return _bubble->widthFor(room);
}

int AgentChatMessage::heightForWidth(int width) const {
  const int bw = bubbleWidth(width);
  const int bh = _bubble->heightForWidth(bw);
  if (_mine) return 6 + std::max(2 * kOwnAvatarRadius, bh) + 6;
  const int column = _caption->sizeHint().height() + kCaptionGap + bh + (_copy->isHidden() ? 0 : kCopySide);
  return 6 + std::max(kAgentAvatarSize, column) + 6;
}

void AgentChatMessage::placeChildren(int width) {
  const int bw = bubbleWidth(width);
  const int bh = _bubble->heightForWidth(bw);
  if (_mine) {
    const int side = 2 * kOwnAvatarRadius;
    _avatar->setGeometry(width - kSideMargin - side, 6, side, side);
    _bubble->setGeometry(width - kSideMargin - side - kGap - bw, 6, bw, bh);
    return;
  }
  const int left = kSideMargin + kAgentAvatarSize + kGap;
  const int columnWidth = std::max(0, std::min(kColumnMax, width - left - kSideMargin));
  _avatar->setGeometry(kSideMargin, 6, kAgentAvatarSize, kAgentAvatarSize);
  const int captionHeight = _caption->sizeHint().height();
  _caption->setGeometry(left, 6, columnWidth, captionHeight);
  _bubble->setGeometry(left, 6 + captionHeight + kCaptionGap, bw, bh);
  _copy->setGeometry(left, 6 + captionHeight + kCaptionGap + bh, kCopySide, kCopySide);
}

void AgentChatMessage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeChildren(width());
}

void AgentChatMessage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) restyle();
  if (event->type() == QEvent::LanguageChange) {
    refresh();
  }
}

}  // namespace veko
