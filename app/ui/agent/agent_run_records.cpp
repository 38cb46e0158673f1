/*
 * Builds a scrollable card from one agent result: a run menu, a text summary of the chosen run,
 * the receipts that belong to it and buttons to copy or save its record. The constructor takes
 * runs and receipts out of the result once; after that refresh() redraws from _selected and _busy,
 * and both select() and setBusy() end in it. One hand-written JSON writer serves the receipts
 * pane, nested values in the summary and the exported document. Copy and export share the busy
 * flag, which blocks a second action and a change of run until the first one ends.
 */
#include "app/ui/agent/agent_run_records.h"
#include "app/ui/agent/agent_text_lines.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "app/core/services/file_choosers.h"
#include "app/core/services/translation.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"

namespace veko {

namespace {

constexpr int kPadding = 24;
constexpr int kGap = 12;
// Upper limit for the height of the receipts pane; longer text scrolls inside the pane instead of
// stretching the card.
constexpr int kReceiptsMax = 360;

// The host's records are data and shown as they are; the words around them are the page's.
const QString kUnknown = QStringLiteral("未知");

void writeString(QByteArray& out, const QString& text) {
  out += '"';
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c.unicode() < 0x20) {
          out += "\\u00";
          out += QByteArray::number(c.unicode(), 16).rightJustified(2, '0');
        } else {
          out += QString(c).toUtf8();
        }
    }
  }
  out += '"';
}

// Whole numbers come back in full: a token count or a context window never turns into "1e+21".
QByteArray numberText(const QJsonValue& value) {
  // QJsonValue reports one Double type for all numbers, but its variant tells whether an integer
  // is held. Taking that path avoids a round trip through double, which is exact only up to 2^53.
  const QVariant variant = value.toVariant();
  if (variant.typeId() == QMetaType::LongLong || variant.typeId() == QMetaType::Int)
    return QByteArray::number(variant.toLongLong());
  const double number = value.toDouble();
  // JSON has no spelling for infinity or NaN, so both become null.
  if (!std::isfinite(number)) return "null";
  // An integral double is printed in fixed notation without decimals, so 1e21 becomes a 1 with 21
  // zeros. From 1e300 upward it falls through to the shortest form, which may carry an exponent.
  if (number == std::floor(number) && std::fabs(number) < 1e300) return QByteArray::number(number, 'f', 0);
  // The fewest digits that still parse back to the same double: 0.1 stays 0.1.
  return QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
}

// Appends value to out, calling itself for nested containers. The caller has already placed the
// cursor, so the first line gets no indent here; depth only sets the inner lines and the closing
// bracket. At depth 1 members start at 4 spaces and the bracket at 2.
void writeValue(QByteArray& out, const QJsonValue& value, int depth) {
  const QByteArray indent(2 * (depth + 1), ' ');
  const QByteArray closing(2 * depth, ' ');
  switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      out += "null";
      return;
    case QJsonValue::Bool:
      out += value.toBool() ? "true" : "false";
      return;
    case QJsonValue::Double:
      out += numberText(value);
      return;
    case QJsonValue::String:
      writeString(out, value.toString());
      return;
    case QJsonValue::Array: {
      const QJsonArray array = value.toArray();
      // Empty containers stay on one line; the general path would put a line break between the
      // brackets.
      if (array.isEmpty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      for (qsizetype i = 0; i < array.size(); ++i) {
        out += indent;
        writeValue(out, array.at(i), depth + 1);
        // The comma follows each element except the last, since JSON allows no trailing one.
        out += i + 1 < array.size() ? ",\n" : "\n";
      }
      out += closing + "]";
      return;
    }
    case QJsonValue::Object: {
      const QJsonObject object = value.toObject();
      if (object.isEmpty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      qsizetype i = 0;
      // The iterator has no position of its own, so i runs beside it just to decide about the
      // comma.
      for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        out += indent;
        writeString(out, it.key());
        out += ": ";
        writeValue(out, it.value(), depth + 1);
        out += i + 1 < object.size() ? ",\n" : "\n";
      }
      out += closing + "}";
      return;
    }
  }
}

bool missing(const QJsonValue& value) { return value.isNull() || value.isUndefined(); }

// A missing key and a null one are the same to the host.
bool sameTask(const QJsonValue& a, const QJsonValue& b) {
  // An absent key reads as Undefined, which does not compare equal to Null, so both are settled
  // before the plain comparison. A missing id matches another missing id but not the id "a".
  if (missing(a) || missing(b)) return missing(a) && missing(b);
  return a == b;
}

using ui::plainLabel;

}  // namespace

QByteArray agentJsonText(const QJsonValue& value) {
  QByteArray out;
  writeValue(out, value, 0);
  return out;
}

AgentRunRecords::AgentRunRecords(QJsonObject result, std::shared_ptr<platform::FileDialogs> dialogs, QWidget* parent)
    : QFrame(parent), _dialogs(std::move(dialogs)) {
  setProperty("role", "dialog");
  setObjectName(QStringLiteral("agentRunRecords"));
  // A missing or non-array value yields an empty array, and entries that are not objects are
  // dropped. Positions in _runs, not those in the result, are therefore what _selected and the
  // menu count.
  for (const QJsonValue& run : result.value(QStringLiteral("taskRuns")).toArray())
    if (run.isObject()) _runs << run.toObject();
  _allReceipts = result.value(QStringLiteral("receipts")).toArray();

  _layout = new QVBoxLayout(this);
  _layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  _layout->setSpacing(kGap);

  auto* scroll = new QScrollArea(this);
  // The content follows the viewport's width, so with the horizontal bar off its labels have to
  // fit that width and the card scrolls only vertically.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _content = new QWidget();
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kGap);
  // The scroll area takes ownership of _content, which was created without a parent.
  scroll->setWidget(_content);
  // The scroll area takes the spare height; the buttons are added to the outer layout later and so
  // stay visible while the content scrolls.
  _layout->addWidget(scroll, 1);

  _title = plainLabel(veko::tr(this, QStringLiteral("运行配置与验收记录")), _content);
  _title->setProperty("role", "headline-small");
  column->addWidget(_title);

  // Without runs the menu, summary, copy and export widgets are not created and their pointers
  // stay null, which refresh() and select() check for.
  if (_runs.isEmpty()) {
    _empty = plainLabel(veko::tr(this, QStringLiteral("还没有任务摘要。旧版本保存的请求回执可在下方查看。")), _content);
    _empty->setProperty("role", "muted");
    column->addWidget(_empty);
  } else {
    auto* menuLabel = plainLabel(veko::tr(this, QStringLiteral("选择任务")), _content);
    menuLabel->setProperty("role", "label");
    column->addWidget(menuLabel);
    _menu = new QComboBox(_content);
    _menu->setAccessibleName(menuLabel->text());
    // Keeps the longest entry from dictating the menu's width, which asks for room for 12
    // characters; refresh() puts the full entry in the tooltip.
    _menu->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _menu->setMinimumContentsLength(12);
    for (const QJsonObject& run : _runs) _menu->addItem(runEntry(run, this));
    menuLabel->setBuddy(_menu);
    column->addWidget(_menu);
    // activated fires for a user's choice but not for setCurrentIndex(), so select() and refresh()
    // can correct the menu without calling themselves again.
    connect(_menu, &QComboBox::activated, this, [this](int index) { select(index); });
    _summary = plainLabel(QString(), _content);
    _summary->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(_summary);
  }

  _noticeLabel = plainLabel(QString(), _content);
  _noticeLabel->setProperty("role", "muted");
  _noticeLabel->hide();
  column->addWidget(_noticeLabel);

  _receiptsBox = new QWidget(_content);
  auto* receiptsColumn = new QVBoxLayout(_receiptsBox);
  receiptsColumn->setContentsMargins(0, 0, 0, 0);
  receiptsColumn->setSpacing(6);
  _receiptsToggle = new QToolButton(_receiptsBox);
  _receiptsToggle->setText(veko::tr(this, QStringLiteral("近期请求回执")));
  _receiptsToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  _receiptsToggle->setArrowType(Qt::RightArrow);
  _receiptsToggle->setCheckable(true);
  _receiptsToggle->setAutoRaise(true);
  _receiptsToggle->setCursor(Qt::PointingHandCursor);
  _receipts = new QPlainTextEdit(_receiptsBox);
  _receipts->setReadOnly(true);
  _receipts->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _receipts->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  _receipts->setAccessibleName(_receiptsToggle->text());
  _receipts->hide();
  _receiptsToggle->setStyleSheet(
      QStringLiteral("QToolButton{border:none;background:transparent;padding:4px 0px;font-weight:600;}"));
  // Opening or closing the pane changes the height the content needs, so the card is fitted again
  // after the visibility has changed.
  connect(_receiptsToggle, &QToolButton::toggled, this, [this](bool open) {
    _receiptsToggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    _receipts->setVisible(open);
    refit();
  });
  receiptsColumn->addWidget(_receiptsToggle, 0, Qt::AlignLeft);
  receiptsColumn->addWidget(_receipts);
  column->addWidget(_receiptsBox);
  column->addStretch(1);

  auto* actions = new QHBoxLayout();
  actions->setSpacing(8);
  actions->addStretch(1);
  if (!_runs.isEmpty()) {
    _copy = new QPushButton(veko::tr(this, QStringLiteral("复制摘要")), this);
    _copy->setProperty("variant", "text");
    _export = new QPushButton(veko::tr(this, QStringLiteral("导出 JSON")), this);
    _export->setProperty("variant", "text");
    // Each click starts its own action; the task finishes by itself, the dialog guards its own life.
    connect(_copy, &QPushButton::clicked, this, [this] { copySummary(); });
    connect(_export, &QPushButton::clicked, this, [this] { exportJson(); });
    actions->addWidget(_copy);
    actions->addWidget(_export);
  }
  _close = new QPushButton(veko::tr(this, QStringLiteral("关闭")), this);
  _close->setProperty("variant", "filled");
  connect(_close, &QPushButton::clicked, this, [this] {
    // Closing goes through the navigator that holds the dialog; without one around the card the
    // click does nothing.
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
  });
  actions->addWidget(_close);
  _layout->addLayout(actions);
  // Has to come last: refresh() uses the receipts widgets unconditionally and sets the state of
  // the buttons made just above.
  refresh();
}

QCoro::Task<void> AgentRunRecords::show(QWidget* context, QJsonObject result,
                                        std::shared_ptr<platform::FileDialogs> dialogs) {
  auto* nav = ui::Navigator::of(context);
  // With no navigator around context the task completes at once and nothing is shown.
  if (!nav) co_return;
  // Made inside the navigator, so that its texts are in the window's language; the route takes it over.
  auto* records = new AgentRunRecords(std::move(result), std::move(dialogs), nav);
  co_await nav->showDialog(records);
}

QString AgentRunRecords::stateLabel(const QJsonValue& state, const QObject* context) {
  static const QHash<QString, QString> labels = {{QStringLiteral("answered"), QStringLiteral("已回答")},
                                                 {QStringLiteral("completed"), QStringLiteral("已验收")},
                                                 {QStringLiteral("unverified"), QStringLiteral("未验收")},
                                                 {QStringLiteral("failed"), QStringLiteral("失败")},
                                                 {QStringLiteral("interrupted"), QStringLiteral("已中断")},
                                                 {QStringLiteral("cancelled"), QStringLiteral("已停止")},
                                                 {QStringLiteral("queued"), QStringLiteral("排队中")},
                                                 {QStringLiteral("running"), QStringLiteral("运行中")},
                                                 {QStringLiteral("reviewing"), QStringLiteral("审查中")},
                                                 {QStringLiteral("cancelling"), QStringLiteral("正在停止")}};
  // A state that is not a string, and below a word not in the table, both read as unknown; the
  // host's raw word is not displayed.
  if (!state.isString()) return veko::tr(context, kUnknown);
  return veko::tr(context, labels.value(state.toString(), kUnknown));
}

// Turns one recorded value into display text. Strings appear without quotes, numbers use the same
// spelling as the JSON export, and null or absent values read as unknown, so summary() can pass
// lookups straight in.
QString AgentRunRecords::valueText(const QJsonValue& value, const QObject* context) {
  switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
      return veko::tr(context, kUnknown);
    case QJsonValue::Bool:
      return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
      return QString::fromLatin1(numberText(value));
    case QJsonValue::String:
      return value.toString();
    case QJsonValue::Array:
    case QJsonValue::Object: {
      QString text = QString::fromUtf8(agentJsonText(value));
      // Folds the indented JSON into one line, so {"a":1} reads { "a": 1 }. Runs of whitespace
      // inside strings shrink too, which makes this text fit for display only.
      return text.simplified();
    }
  }
  return veko::tr(context, kUnknown);
}

QString AgentRunRecords::runEntry(const QJsonObject& run, const QObject* context) {
  // Stays in place when startedAt is absent, is not a string or cannot be parsed.
  QString when = veko::tr(context, QStringLiteral("时间未知"));
  const QJsonValue started = run.value(QStringLiteral("startedAt"));
  if (started.isString()) {
    if (const auto parsed = parseTimestamp(started.toString())) {
      const QDateTime local = parsed->toLocalTime();
      const QDate d = local.date();
      const QTime t = local.time();
      // Fixed zero-padded fields give entries of equal shape whatever the locale: hour 9 shows as
      // 09.
      when = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d", d.year(), d.month(), d.day(), t.hour(), t.minute(),
                               t.second());
    }
  }
  return when + QStringLiteral(" · ") + stateLabel(run.value(QStringLiteral("state")), context);
}

QString AgentRunRecords::summary(const QJsonObject& run, const QObject* context) {
  // toObject() gives an empty object when a section is missing or has another type, so later
  // lookups yield Undefined and the line reads unknown instead of failing.
  const QJsonObject effective = run.value(QStringLiteral("effective")).toObject();
  const QJsonObject configured = run.value(QStringLiteral("configured")).toObject();
  const QJsonObject usage = run.value(QStringLiteral("usage")).toObject();
  const QJsonObject verification = run.value(QStringLiteral("verification")).toObject();
  // The value the run really used wins, and the configured one steps in only when that is missing
  // or null. An empty string or 0 counts as present and is shown.
  const auto either = [&](const QString& key) {
    const QJsonValue used = effective.value(key);
    return valueText(missing(used) ? configured.value(key) : used, context);
  };
  const auto value = [context](const QJsonValue& shown) { return valueText(shown, context); };
  const QJsonValue elapsed = run.value(QStringLiteral("elapsedMs"));
  // Milliseconds become seconds with one decimal: 1234 shows as 1.2. A non-number reads as
  // unknown, not as 0.0.
  const QString duration = elapsed.isDouble() ? veko::tr(context, QStringLiteral("{0} 秒"),
                                                         {QString::number(elapsed.toDouble() / 1000.0, 'f', 1)})
                                              : veko::tr(context, kUnknown);
  QStringList modules;
  for (const QJsonValue& module : run.value(QStringLiteral("modules")).toArray()) {
    if (!module.isObject()) continue;
    const QJsonObject object = module.toObject();
    modules << value(object.value(QStringLiteral("name"))) + QStringLiteral(" v") +
                   value(object.value(QStringLiteral("version")));
  }
  // Reasoning level appears twice, as run and as configured, so a difference between them stays
  // visible; model and provider use the fallback and take one line each.
  const QStringList lines = {
      veko::tr(context, QStringLiteral("验收状态  {0}"), {stateLabel(run.value(QStringLiteral("state")), context)}),
      veko::tr(context, QStringLiteral("耗时  {0}"), {duration}),
      veko::tr(context, QStringLiteral("模型  {0}"), {either(QStringLiteral("model"))}),
      veko::tr(context, QStringLiteral("供应商路由  {0}"), {either(QStringLiteral("provider"))}),
      veko::tr(context, QStringLiteral("运行时推理档位  {0}"),
               {value(effective.value(QStringLiteral("reasoningEffort")))}),
      veko::tr(context, QStringLiteral("配置推理档位  {0}"),
               {value(configured.value(QStringLiteral("reasoningEffort")))}),
      veko::tr(context, QStringLiteral("运行时输出上限  {0}"), {value(effective.value(QStringLiteral("maxTokens")))}),
      veko::tr(context, QStringLiteral("运行时上下文上限  {0}"),
               {value(effective.value(QStringLiteral("contextWindow")))}),
      veko::tr(context, QStringLiteral("模块  {0}"),
               {modules.isEmpty() ? veko::tr(context, QStringLiteral("无"))
                                  : modules.join(veko::tr(context, QStringLiteral("、")))}),
      veko::tr(context, QStringLiteral("已报告用量  输入（含缓存）{0} / 输出 {1} token"),
               {value(usage.value(QStringLiteral("inputTokens"))), value(usage.value(QStringLiteral("outputTokens")))}),
      veko::tr(
          context, QStringLiteral("用量回执  {0} / {1} 次请求"),
          {value(usage.value(QStringLiteral("reportedAttempts"))), value(usage.value(QStringLiteral("attempts")))}),
      veko::tr(context, QStringLiteral("验证通过 {0} · 失败 {1} · 未解决 {2}"),
               {value(verification.value(QStringLiteral("passedReceipts"))),
                value(verification.value(QStringLiteral("failedReceipts"))),
                value(verification.value(QStringLiteral("unresolvedCount")))}),
  };
  return lines.join(QLatin1Char('\n'));
}

QByteArray AgentRunRecords::document(const QJsonObject& run) {
  // Written by hand so that "schema" leads, as readers of the file expect.
  QByteArray out = "{\n  \"schema\": 1,\n  \"task\": ";
  // Depth 1 because the run sits under "task": its members are indented by 4 spaces and its
  // closing brace by 2, in line with the key.
  writeValue(out, run, 1);
  out += "\n}";
  return out;
}

void AgentRunRecords::select(int index) {
  // With no runs every index is out of range, so _selected stays 0 and is not used to read _runs.
  if (_busy || index < 0 || index >= _runs.size()) {
    // The menu already displays the user's pick when this is called, so a refused choice is turned
    // back to the run still in use.
    if (_menu && _menu->currentIndex() != _selected) _menu->setCurrentIndex(_selected);
    return;
  }
  _selected = index;
  // The notice spoke of the previous run's copy or save and would mislead beside another one.
  setNotice(QString());
  refresh();
}

QJsonArray AgentRunRecords::shownReceipts() const {
  // With no run to match against, the whole list is shown, so saved receipts remain readable.
  if (_runs.isEmpty()) return _allReceipts;
  const QJsonValue task = _runs.at(_selected).value(QStringLiteral("taskId"));
  QJsonArray shown;
  for (const QJsonValue& receipt : _allReceipts) {
    // Entries that are not objects are left out here. A run without a taskId collects the receipts
    // that have none either.
    if (receipt.isObject() && sameTask(receipt.toObject().value(QStringLiteral("taskId")), task)) shown.append(receipt);
  }
  return shown;
}

// Brings the widgets in line with _selected and _busy. It may run at any time after construction
// and emits no selection of its own, so callers change the state first and then call it.
void AgentRunRecords::refresh() {
  if (_menu) {
    if (_menu->currentIndex() != _selected) _menu->setCurrentIndex(_selected);
    _menu->setToolTip(_menu->currentText());
    _menu->setEnabled(!_busy);
  }
  // _summary exists only when there are runs, and select() admits only valid indexes, so at()
  // stays in range.
  if (_summary) _summary->setText(summary(_runs.at(_selected), this));
  const QJsonArray receipts = shownReceipts();
  // Hides the toggle together with the pane, so an empty list leaves no heading behind.
  _receiptsBox->setVisible(!receipts.isEmpty());
  const QString text = QString::fromUtf8(agentJsonText(receipts));
  // Setting the text again would lose the reader's selection and scroll position, and each copy or
  // export passes through here twice by way of setBusy().
  if (_receipts->toPlainText() != text) _receipts->setPlainText(text);
  const int lines = std::max(1, _receipts->document()->lineCount());
  // Ten lines of 16 px with a document margin of 4 give 160 + 8 + 24 = 192. Thirty lines would
  // need 512 and are held at 360.
  const int wanted =
      lines * _receipts->fontMetrics().lineSpacing() + 2 * int(_receipts->document()->documentMargin()) + 24;
  _receipts->setFixedHeight(std::min(kReceiptsMax, wanted));
  if (_copy) _copy->setEnabled(!_busy);
  if (_export) _export->setEnabled(!_busy);
  updateGeometry();
}

void AgentRunRecords::setNotice(const QString& notice) {
  // An unchanged notice is not announced again. Copy and export therefore clear it first, so that
  // the same outcome twice in a row is still heard.
  if (_notice == notice) return;
  _notice = notice;
  _noticeLabel->setText(notice);
  _noticeLabel->setVisible(!notice.isEmpty());
  _noticeLabel->setAccessibleName(notice);
  if (!notice.isEmpty()) {
    // Screen readers hear the result of the copy or the save without moving focus.
    QAccessibleEvent event(_noticeLabel, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
    QAccessibleEvent alert(_noticeLabel, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
}

// The flag is set before refresh(), which reads it to enable or disable the menu and both actions.
void AgentRunRecords::setBusy(bool busy) {
  _busy = busy;
  refresh();
}

// Copies the selected run's document. Nothing is awaited, so the busy state starts and ends within
// one call; unlike the exported file, the text has no final line feed.
QCoro::Task<void> AgentRunRecords::copySummary() {
  if (_busy || _runs.isEmpty()) co_return;
  setNotice(QString());
  setBusy(true);
  const QString text = QString::fromUtf8(document(_runs.at(_selected)));
  bool copied = false;
  if (QClipboard* clipboard = QApplication::clipboard()) {
    clipboard->setText(text);
    // The clipboard may refuse silently (no owner on this display): read it back to know.
    copied = clipboard->text() == text;
  }
  setNotice(copied ? veko::tr(this, QStringLiteral("已复制任务摘要"))
                   : veko::tr(this, QStringLiteral("复制失败，请重试")));
  setBusy(false);
}

QCoro::Task<void> AgentRunRecords::exportJson() {
  if (_busy || _runs.isEmpty()) co_return;
  setNotice(QString());
  setBusy(true);
  // The card can be destroyed while the save dialog is open; this pointer then turns null, whereas
  // `this` would dangle.
  QPointer<AgentRunRecords> self(this);
  // The bytes are taken before the wait, so the file holds the run that was selected when the
  // export began.
  const QByteArray bytes = document(_runs.at(_selected)) + '\n';
  // The local shared pointer keeps the dialogs object alive through the wait even if the card, and
  // _dialogs with it, goes away.
  const auto dialogs = _dialogs ? _dialogs : platform::FileDialogs::system();
  std::optional<QString> path;
  bool failed = false;
  try {
    const QString suggested = kSuggestedName;
    const platform::FileTypeGroup types =
        fileChoosers::saveFileOf(QStringLiteral("JSON"), {QStringLiteral("json")}, this);
    path = co_await dialogs->pickSaveOf(suggested, types);
  } catch (...) {
    // An exception from the picker is turned into the failure notice instead of leaving the task
    // and the buttons locked.
    failed = true;
  }
  // Must precede any use of members after the wait; if the card is gone, nothing is written.
  if (!self) co_return;
  // No path without an error means the user cancelled: unlock the actions and say nothing.
  if (!failed && !path) {
    setBusy(false);
    co_return;
  }
  if (!failed) {
    // Written beside the target and renamed over it, so an old record is never left half replaced.
    QSaveFile file(*path);
    // The checks run in order and stop at the first failure. A short write skips commit(), and
    // QSaveFile then discards its temporary data and leaves an existing target as it was.
    failed = !file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit();
  }
  setNotice(failed ? veko::tr(this, QStringLiteral("保存失败，请重试"))
                   : veko::tr(this, QStringLiteral("已保存任务摘要")));
  setBusy(false);
}

void AgentRunRecords::refit() {
  // Shown as a dialog, the card grows with the opened receipts while the window has room, centred
  // where the navigator put it.
  QWidget* frame = parentWidget();
  // Before the card is shown, or without a parent to measure against, there is no geometry to
  // correct.
  if (!frame || !isVisible()) return;
  // Leaves 48 px of the parent free. In a parent 800 high, a wish for 900 becomes 752 at y = 24,
  // while 500 is kept and placed at y = 150.
  const int height = std::min(heightForWidth(width()), std::max(0, frame->height() - 48));
  setGeometry(x(), (frame->height() - height) / 2, width(), height);
}

QSize AgentRunRecords::sizeHint() const {
  // The width is fixed, and the height follows from it through the same calculation that refit()
  // uses.
  const int width = kContentWidth;
  return {width, heightForWidth(width)};
}

int AgentRunRecords::heightForWidth(int width) const {
  // The width left for the content: 560 - 48 of padding - 10 = 502. The lower bound keeps a very
  // narrow card from asking for a negative width.
  const int inner = std::max(0, width - 2 * kPadding - 10);
  // Wrapping labels make the height depend on the width; if nothing in the layout wraps, the plain
  // size hint is enough.
  const int content = _content->layout()->hasHeightForWidth() ? _content->layout()->heightForWidth(inner)
                                                              : _content->sizeHint().height();
  // Top and bottom padding, content, one gap and the button row. The close button stands for the
  // row's height because it exists with or without runs. Content of 400 and a button of 32 give 48
  // + 400 + 12 + 32 = 492.
  return 2 * kPadding + content + kGap + _close->sizeHint().height();
}

}  // namespace veko
