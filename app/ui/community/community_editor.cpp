/*
 * Builds a form for one kind of record, checks it and hands the result to the service. The
 * constructor decides from the kind, the caller's rights and an existing record which fields there
 * are; a field that does not apply stays a null pointer, which later methods test before using it.
 * Publishing runs from save() through input() to the service, while _saving shuts out a second run
 * and the sheet is held open. The dates live in _deadline and _start, and the buttons merely
 * display them. Both coroutines watch a QPointer to the form, since it can be destroyed while they
 * wait.
 */
#include "app/ui/community/community_editor.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QTextCursor>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/translation.h"
#include "app/ui/community/community_page.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/pickers.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/picker_texts.h"

namespace veko {

namespace {

// Limits count QString units (UTF-16), so a character outside the basic plane, such as many emoji,
// uses two. The title's counter counts the same way.
constexpr int kTitleLimit = 60;
constexpr int kBodyLimit = 4000;
constexpr int kOptionsLimit = 2000;

// "2026-05-01 18:30": the first 16 characters of the local date-time's standard text.
QString shortDate(const QDateTime& value) {
  return value.toLocalTime().toString(Qt::ISODate).left(16).replace(QLatin1Char('T'), QLatin1Char(' '));
}

// A plain text area between minLines and maxLines high that cuts its text at limit. QPlainTextEdit
// has no maximum length of its own, so the cut is made after each change, which covers pasted text
// too.
QPlainTextEdit* textArea(QWidget* parent, int minLines, int maxLines, int limit) {
  auto* area = new QPlainTextEdit(parent);
  const int line = area->fontMetrics().lineSpacing();
  area->setMinimumHeight(line * minLines + 16);
  area->setMaximumHeight(line * maxLines + 16);
  // Tab moves on to the next field instead of typing a tab, so the keyboard can leave the area.
  area->setTabChangesFocus(true);
  QObject::connect(area, &QPlainTextEdit::textChanged, area, [area, limit] {
    const QString text = area->toPlainText();
    if (text.size() <= limit) return;
    // setPlainText() would emit textChanged and enter this handler again. It also puts the cursor
    // at the start, hence the move to the end afterwards.
    QSignalBlocker block(area);
    area->setPlainText(text.left(limit));
    area->moveCursor(QTextCursor::End);
  });
  return area;
}

QLabel* caption(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setProperty("role", "label");
  return label;
}

}  // namespace

CommunityEditor::CommunityEditor(std::shared_ptr<CommunityService> service, QString kind,
                                 QList<QJsonObject> departments, bool canManage, std::optional<QJsonObject> assignment,
                                 std::optional<QJsonObject> existing, QWidget* parent)
    : QWidget(parent),
      _service(std::move(service)),
      _kind(std::move(kind)),
      _departments(std::move(departments)),
      _canManage(canManage),
      _existing(std::move(existing)) {
  setObjectName(QStringLiteral("community-editor"));
  // Default dates start from the service's clock if there is one, else from the device's, and are
  // kept in local time as the buttons show them.
  const QDateTime now = (_service ? _service->now() : QDateTime::currentDateTimeUtc()).toLocalTime();
  // 604800 seconds are 7 days and 608400 are 7 days and 1 hour, so by default an event starts one
  // hour after its deadline.
  _deadline = now.addSecs(604800);
  _start = now.addSecs(608400);
  // Someone who cannot manage the group publishes within the department they are assigned to. The
  // scope chooser is not made for them, so this value goes into input() unchanged; without an
  // assignment it stays empty and is sent as null.
  if (!_canManage && assignment) {
    const QJsonValue department = assignment->value(QLatin1String("departmentId"));
    if (department.isString()) _scopeValue = department.toString();
  }
  const bool department = _kind == community_kind::kDepartment;
  const bool dated = _kind == community_kind::kEvent || _kind == community_kind::kPoll;

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 16, 24, 24);
  column->setSpacing(10);
  auto* heading = new QLabel(_existing ? veko::tr(this, QStringLiteral("编辑部门"))
                                       : veko::tr(this, QStringLiteral("发布") + communityKindLabel(_kind)),
                             this);
  heading->setObjectName(QStringLiteral("community-editor-heading"));
  heading->setProperty("role", "title-large");
  column->addWidget(heading);

  column->addWidget(caption(veko::tr(this, department ? QStringLiteral("部门名称") : QStringLiteral("标题")), this));
  auto* titleRow = new QHBoxLayout();
  _title = new QLineEdit(this);
  _title->setObjectName(QStringLiteral("community-editor-title"));
  _title->setMaxLength(kTitleLimit);
  _title->setAccessibleName(veko::tr(this, department ? QStringLiteral("部门名称") : QStringLiteral("标题")));
  titleRow->addWidget(_title, 1);
  _titleCount = new QLabel(this);
  _titleCount->setProperty("role", "muted");
  titleRow->addWidget(_titleCount);
  column->addLayout(titleRow);
  connect(_title, &QLineEdit::textChanged, this, [this] {
    _titleCount->setText(QString::number(_title->text().size()) + QLatin1Char('/') + QString::number(kTitleLimit));
  });

  const QString bodyLabel = department ? QStringLiteral("职责说明") : QStringLiteral("内容 / 地点与说明");
  column->addWidget(caption(veko::tr(this, bodyLabel), this));
  _body = textArea(this, 2, 5, kBodyLimit);
  _body->setObjectName(QStringLiteral("community-editor-body"));
  _body->setAccessibleName(veko::tr(this, bodyLabel));
  column->addWidget(_body);

  // Editing fills the form from the stored content. The parent is kept although no chooser is
  // shown for an existing record, because input() sends parentId again and would otherwise send
  // null.
  if (_existing) {
    const QJsonObject content = _existing->value(QLatin1String("content")).toObject();
    _title->setText(content.value(QLatin1String("title")).toVariant().toString());
    _body->setPlainText(content.value(QLatin1String("body")).toString());
    const QJsonValue parentId = _existing->value(QLatin1String("parentId"));
    if (parentId.isString()) _parent = parentId.toString();
  }
  // Setting an empty title on an empty field emits no textChanged, so the first count, "0/60" for
  // a new record, has to be written here.
  _titleCount->setText(QString::number(_title->text().size()) + QLatin1Char('/') + QString::number(kTitleLimit));

  // Without a service or a summary the depth counts as 0, which offers no parent department.
  const double depth =
      _service && _service->summary() ? _service->summary()->value(QLatin1String("depth")).toDouble(0) : 0;
  // A chooser appears for new records only, and only with departments to choose from. A new
  // department needs a depth above 1, since at 1 there is no level below the top; other kinds need
  // the right to manage, as anyone else keeps the scope set above.
  const bool chooser = !_existing && !_departments.isEmpty() && (department ? depth > 1 : _canManage);
  if (chooser) {
    const QString label = department ? QStringLiteral("上级部门") : QStringLiteral("活动 / 公告范围");
    QLabel* scopeCaption = caption(veko::tr(this, label), this);
    column->addWidget(scopeCaption);
    _scope = new QComboBox(this);
    // The box reads by the scope it shows; the caption says what it chooses.
    scopeCaption->setBuddy(_scope);
    _scope->setObjectName(QStringLiteral("community-editor-scope"));
    _scope->setAccessibleName(veko::tr(this, label));
    QList<DepartmentChoices::Choice> offered;
    offered.reserve(_departments.size());
    for (const QJsonObject& row : _departments) {
      const QJsonValue content = row.value(QLatin1String("content"));
      // The middle value tells whether the content could be read as an object. Departments without
      // it are offered under the fallback label passed below.
      offered.append({content.toObject().value(QLatin1String("title")).toVariant().toString(), content.isObject(),
                      row.value(QLatin1String("id")).toVariant().toString()});
    }
    DepartmentChoices::offer(_scope,
                             veko::tr(this, department ? QStringLiteral("顶级部门") : QStringLiteral("全体成员")),
                             QString(), std::move(offered), veko::tr(this, QStringLiteral("加密部门")));
    const std::optional<QString> selected = department ? _parent : _scopeValue;
    // findData() answers -1 for an id that is not offered; the maximum turns that into 0, the
    // entry for no department. The connection is made afterwards, so this first selection does not
    // write back.
    if (selected) _scope->setCurrentIndex(std::max(0, _scope->findData(*selected)));
    // The entry for no department carries an empty string, stored here as no value so that input()
    // sends null and not "".
    connect(_scope, &QComboBox::currentIndexChanged, this, [this, department] {
      const QString value = _scope->currentData().toString();
      const std::optional<QString> chosen = value.isEmpty() ? std::nullopt : std::optional<QString>(value);
      if (department) {
        _parent = chosen;
      } else {
        _scopeValue = chosen;
      }
    });
    column->addWidget(_scope);
  }

  if (dated) {
    _deadlineButton = new QPushButton(this);
    _deadlineButton->setObjectName(QStringLiteral("community-editor-deadline"));
    _deadlineButton->setProperty("variant", "outlined");
    connect(_deadlineButton, &QPushButton::clicked, this, [this] { spawn(pickDate(false)); });
    column->addWidget(_deadlineButton, 0, Qt::AlignLeft);
  }
  if (_kind == community_kind::kEvent) {
    _startButton = new QPushButton(this);
    _startButton->setObjectName(QStringLiteral("community-editor-start"));
    _startButton->setProperty("variant", "outlined");
    connect(_startButton, &QPushButton::clicked, this, [this] { spawn(pickDate(true)); });
    column->addWidget(_startButton, 0, Qt::AlignLeft);
    column->addWidget(caption(veko::tr(this, QStringLiteral("名额（0 表示不限本群名额）")), this));
    _capacity = new QLineEdit(QStringLiteral("0"), this);
    _capacity->setObjectName(QStringLiteral("community-editor-capacity"));
    // A hint for on-screen keyboards; it does not stop other characters from being typed or
    // pasted, so save() still parses the number.
    _capacity->setInputMethodHints(Qt::ImhDigitsOnly);
    _capacity->setAccessibleName(veko::tr(this, QStringLiteral("名额（0 表示不限本群名额）")));
    column->addWidget(_capacity);
  }
  if (_kind == community_kind::kPoll) {
    column->addWidget(caption(veko::tr(this, QStringLiteral("投票选项，每行一个")), this));
    _options = textArea(this, 3, 10, kOptionsLimit);
    _options->setObjectName(QStringLiteral("community-editor-options"));
    _options->setAccessibleName(veko::tr(this, QStringLiteral("投票选项，每行一个")));
    column->addWidget(_options);
    auto* hint = new QLabel(veko::tr(this, QStringLiteral("记名投票，每人一票，截止前可以改选")), this);
    hint->setProperty("role", "muted");
    column->addWidget(hint);
  }
  // The date buttons were made without text and get it here; for kinds without dates this does
  // nothing.
  showDates();

  auto* note = new QLabel(
      veko::tr(this, QStringLiteral("正文仅本加密群成员可解读。部门范围用于组织管理，不是群内的保密隔离。")), this);
  note->setWordWrap(true);
  // Roles, not fixed colours: the editor is made before it joins the sheet of the theme it shows in.
  note->setProperty("role", "muted");
  ui::setScaledStyleSheet(note, QStringLiteral("font-size:12pt;"));
  column->addWidget(note);

  _fieldError = new ui::InlineError(this);
  _fieldError->setObjectName(QStringLiteral("community-editor-field-error"));
  column->addWidget(_fieldError);
  _errorLabel = new ui::InlineError(this);
  _errorLabel->setObjectName(QStringLiteral("community-editor-error"));
  column->addWidget(_errorLabel);

  _publish = new QPushButton(this);
  _errorLabel->belongsTo(_publish);
  _publish->setObjectName(QStringLiteral("community-editor-publish"));
  _publish->setProperty("variant", "filled");
  connect(_publish, &QPushButton::clicked, this, [this] { spawn(save()); });
  column->addWidget(_publish);
  showState();
}

void CommunityEditor::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The editor is made before its sheet joins the themed window: the list box follows the theme it lands in.
  if (_scope && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange))
    styleListBox(_scope, this);
}

void CommunityEditor::setDeadline(const QDateTime& value) {
  _deadline = value;
  showDates();
}

void CommunityEditor::setStartsAt(const QDateTime& value) {
  _start = value;
  showDates();
}

void CommunityEditor::showDates() {
  if (_deadlineButton)
    _deadlineButton->setText(veko::tr(this, QStringLiteral("截止时间")) + QLatin1Char(' ') + shortDate(_deadline));
  if (_startButton)
    _startButton->setText(veko::tr(this, QStringLiteral("活动开始")) + QLatin1Char(' ') + shortDate(_start));
}

void CommunityEditor::showState() {
  // One flag drives both the wording and the enabled state of the button, so each change of
  // _saving or _error on a form that stays open is followed by a call of this method.
  _publish->setText(_saving ? veko::tr(this, QStringLiteral("正在加密发布…")) : veko::tr(this, QStringLiteral("发布")));
  _publish->setEnabled(!_saving);
  _errorLabel->setError(_error);
}

// The options as they are sent: one a line, trimmed, blank lines dropped. "A", "", " B " gives A
// and B. save() counts these and not the raw lines, so its check and the published list agree.
QStringList CommunityEditor::optionLines() const {
  QStringList out;
  if (!_options) return out;
  for (const QString& line : _options->toPlainText().split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    if (!trimmed.isEmpty()) out << trimmed;
  }
  return out;
}

QJsonObject CommunityEditor::input() const {
  const QStringList options = optionLines();
  // An absent id is sent as an explicit JSON null; the key itself is present either way.
  const auto orNull = [](const std::optional<QString>& value) { return value ? QJsonValue(*value) : QJsonValue(); };
  QJsonObject metadata;
  // A department names its parent, every other kind the department it is meant for. The two are
  // held in separate fields.
  if (_kind == community_kind::kDepartment) {
    metadata.insert(QStringLiteral("parentId"), orNull(_parent));
  } else {
    metadata.insert(QStringLiteral("departmentId"), orNull(_scopeValue));
  }
  // The form works in local time and sends UTC: 18:30 picked at UTC+8 goes out as 10:30 with a
  // "Z".
  const auto utc = [](const QDateTime& value) { return value.toUTC().toString(Qt::ISODate); };
  if (_kind == community_kind::kEvent || _kind == community_kind::kPoll)
    metadata.insert(QStringLiteral("deadline"), utc(_deadline));
  if (_kind == community_kind::kEvent) {
    metadata.insert(QStringLiteral("startsAt"), utc(_start));
    // Text that is no number would become 0 here, which the form's label describes as no limit.
    // save() refuses such text before it calls this method.
    metadata.insert(QStringLiteral("capacity"), _capacity ? _capacity->text().trimmed().toInt() : 0);
  }
  // The count is taken from the same list that is sent as options below, so the two cannot differ.
  if (_kind == community_kind::kPoll) metadata.insert(QStringLiteral("optionCount"), int(options.size()));
  QJsonObject input;
  // Only an edit carries these two: the record being changed and the message that held its content
  // until now.
  if (_existing) {
    input.insert(QStringLiteral("recordId"), _existing->value(QLatin1String("id")));
    input.insert(QStringLiteral("previousMessageId"), _existing->value(QLatin1String("messageId")));
  }
  input.insert(QStringLiteral("kind"), _kind);
  input.insert(QStringLiteral("title"), _title->text().trimmed());
  input.insert(QStringLiteral("body"), _body->toPlainText().trimmed());
  QJsonArray list;
  for (const QString& option : options) list.append(option);
  input.insert(QStringLiteral("options"), list);
  input.insert(QStringLiteral("metadata"), metadata);
  return input;
}

// Runs in three steps: checks shown at a field, the check of the poll's options shown at the
// button, then the publish. A failure at any of them leaves the form open with what was typed.
QCoro::Task<void> CommunityEditor::save() {
  if (_saving) co_return;
  // The form's own checks, shown at the form.
  QString fieldError;
  QWidget* wrong = _title;
  // The title goes first, and the capacity is looked at only once there is a title, so one field
  // at a time is reported.
  if (_title->text().trimmed().isEmpty()) {
    fieldError = veko::tr(this, QStringLiteral("请填写标题"));
  } else if (_capacity) {
    bool ok = false;
    // toInt() clears ok for empty text, for letters and for numbers too large for an int. "0"
    // passes; "-1" parses but is refused by the comparison.
    const int capacity = _capacity->text().trimmed().toInt(&ok);
    if (!ok || capacity < 0) fieldError = veko::tr(this, QStringLiteral("请输入有效人数"));
    wrong = _capacity;
  }
  // On the field it is about, where the keyboard finds it again.
  _fieldError->belongsTo(wrong);
  // Set even when empty, which clears the message of an earlier attempt.
  _fieldError->setError(fieldError);
  if (!fieldError.isEmpty()) {
    showState();
    co_return;
  }
  QPointer<CommunityEditor> self(this);
  // From here on each way out on a living form has to reset _saving and make the sheet dismissible
  // again, or the form stays locked.
  _saving = true;
  _error.clear();
  auto* nav = ui::Navigator::of(this);
  if (nav) nav->setDismissible(this, false);
  showState();
  if (_kind == community_kind::kPoll) {
    const QStringList options = optionLines();
    // A set drops repeats, so a smaller set means a duplicate: "A" and " A " trim to the same
    // text, giving 2 options but a set of 1. The comparison is exact, so "a" and "A" count as
    // different.
    if (options.size() < 2 || options.size() > kCommunityMaxOptions ||
        QSet<QString>(options.begin(), options.end()).size() != options.size()) {
      _error = veko::tr(this, QStringLiteral("请输入2到10个不重复选项，每行一个"));
      _saving = false;
      if (nav) nav->setDismissible(this, true);
      showState();
      co_return;
    }
  }
  // Taken before the wait, so edits made while the publish runs do not alter what is sent.
  const QJsonObject input = this->input();
  // Keeps the service alive for the length of the publish, even if the form goes first.
  auto community = _service;
  try {
    co_await community->publish(input);
    if (!self) co_return;
    _saving = false;
    // Looked up again after the wait instead of reusing nav from before it.
    if (auto* navigator = ui::Navigator::of(this)) {
      navigator->setDismissible(this, true);
      // The route closes with true, the answer that tells the opener something was published. A
      // form that is the navigator's own home is no sheet and is not popped.
      if (navigator->home() != this) navigator->popRoute(this, QVariant(true));
    }
    co_return;
  } catch (...) {
    if (!self) co_return;
    // The service's refusals are written as the other shown texts are; a server's own words show as written.
    _error = veko::tr(this, errorText(std::current_exception()));
  }
  _saving = false;
  if (auto* navigator = ui::Navigator::of(this)) navigator->setDismissible(this, true);
  showState();
}

// Asks for a day, then a time, and stores them together. Cancelling either picker leaves the old
// value untouched, because nothing is written before both answers are in.
QCoro::Task<void> CommunityEditor::pickDate(bool start) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<CommunityEditor> self(this);
  const QDateTime current = start ? _start : _deadline;
  const QDateTime now = (_service ? _service->now() : QDateTime::currentDateTimeUtc()).toLocalTime();
  // The range runs from today to 63072000 seconds, or 730 days, ahead, and opens on the value now
  // set.
  auto picking = ui::showDatePicker(nav, now.date(), now.addSecs(63072000).date(), current.date(), pickerTexts(this));
  const std::optional<QDate> day = co_await picking;
  if (!day || !self) co_return;
  auto timing = ui::showTimePicker(nav, QTime(current.time().hour(), current.time().minute()), pickerTexts(this));
  const std::optional<QTime> at = co_await timing;
  if (!at || !self) co_return;
  // Seconds are set to 0, so the value stored is exactly the one the button shows.
  const QDateTime chosen(*day, QTime(at->hour(), at->minute(), 0), Qt::LocalTime);
  if (start) {
    setStartsAt(chosen);
  } else {
    setDeadline(chosen);
  }
}

}  // namespace veko
