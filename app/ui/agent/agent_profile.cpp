/*
 * Shows the agent settings page: the name and avatar from an AgentProfile, one row that opens the
 * appearance editor and one that opens the persona editor. The page switches between a spinner, an
 * error with a retry button and the content; load() sets the loading and error state, and
 * refresh() turns that state and the profile into what is visible. The profile's change signal
 * also leads to refresh(), so the display is written in one place. The editors run as pushed
 * routes whose answer decides whether a saved notice appears.
 */
#include "app/ui/agent/agent_profile.h"

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/ui/agent/agent_form_fields.h"
#include "app/ui/agent/agent_profile_editors.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"

#include <QAccessible>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace veko {

namespace {

// Thrown by load() when there is no profile. It is kept in the source language here and translated
// just before it is shown.
const QString kAccountChanged = QStringLiteral("账号已切换，请重新打开 Agent 设置");

// A full-width row that opens an editor: title, subtitle and a chevron.
QPushButton* entryRow(const QString& objectName, const QString& title, QLabel** subtitle, QWidget* parent) {
  auto* row = new QPushButton(parent);
  row->setObjectName(objectName);
  // The button has no text of its own, since the title sits in a child label, so its accessible
  // name must be set explicitly.
  row->setAccessibleName(title);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(16, 10, 12, 10);
  layout->setSpacing(12);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* titleLabel = new QLabel(title, row);
  titleLabel->setProperty("role", "title-medium");
  *subtitle = new QLabel(row);
  (*subtitle)->setProperty("role", "muted");
  (*subtitle)->setWordWrap(true);
  (*subtitle)->setTextFormat(Qt::PlainText);
  texts->addWidget(titleLabel);
  texts->addWidget(*subtitle);
  layout->addLayout(texts, 1);
  auto* chevron = new QLabel(row);
  chevron->setObjectName(QStringLiteral("agent-profile-chevron"));
  layout->addWidget(chevron);
  return row;
}

}  // namespace

AgentProfileScreen::AgentProfileScreen(AgentProfile* profile, ModuleImagePicker picker, QWidget* parent)
    : QWidget(parent), _profile(profile), _picker(std::move(picker)) {
  setObjectName(QStringLiteral("agent-profile-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(new AgentPageBar(veko::tr(this, QStringLiteral("Agent 设置")), this));
  auto* stateHolder = new QWidget(this);
  // The order of the pages matters: spinner 0, error 1, content 2. refresh() picks the first two
  // by widget but the content by its index, so a page inserted before the scroll area would break
  // it.
  _states = new QStackedLayout(stateHolder);
  outer->addWidget(stateHolder, 1);

  _spinnerState = new QWidget(stateHolder);
  auto* spinner = new QVBoxLayout(_spinnerState);
  spinner->addWidget(new ui::ProgressRing(36, _spinnerState), 0, Qt::AlignCenter);
  _states->addWidget(_spinnerState);

  _errorState = new QWidget(stateHolder);
  auto* failed = new QVBoxLayout(_errorState);
  failed->addStretch(1);
  _errorText = new QLabel(_errorState);
  _errorText->setObjectName(QStringLiteral("agent-profile-load-error"));
  _errorText->setWordWrap(true);
  _errorText->setAlignment(Qt::AlignCenter);
  _errorText->setTextFormat(Qt::PlainText);
  _retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), _errorState);
  _retry->setObjectName(QStringLiteral("agent-profile-retry"));
  _retry->setProperty("variant", "outlined");
  failed->addWidget(_errorText, 0, Qt::AlignHCenter);
  failed->addWidget(_retry, 0, Qt::AlignHCenter);
  failed->addStretch(1);
  _states->addWidget(_errorState);
  connect(_retry, &QPushButton::clicked, this, [this] { spawn(load()); });

  auto* scroll = new QScrollArea(stateHolder);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _content = new QWidget(scroll);
  auto* centring = new QHBoxLayout(_content);
  centring->setContentsMargins(20, 8, 20, 24);
  auto* body = new QWidget(_content);
  // Past this width the spare room is split on both sides. In a 1000 pixel wide view the margins
  // leave 960, so the body takes 720 and 120 stays free left and right of it.
  body->setMaximumWidth(720);
  centring->addWidget(body, 1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(14);
  scroll->setWidget(_content);
  _states->addWidget(scroll);

  auto* header = new QHBoxLayout();
  header->setSpacing(16);
  _avatar = new AgentModuleAvatar(AgentProfile::kDefaultName, std::nullopt, 64, body);
  _avatar->setObjectName(QStringLiteral("agent-profile-avatar"));
  _name = new QLabel(body);
  _name->setObjectName(QStringLiteral("agent-profile-name"));
  _name->setProperty("role", "headline-small");
  _name->setTextFormat(Qt::PlainText);
  _name->setWordWrap(true);
  header->addWidget(_avatar);
  header->addWidget(_name, 1);
  column->addLayout(header);

  _noticeLabel = new QLabel(body);
  _noticeLabel->setObjectName(QStringLiteral("agent-profile-notice"));
  _noticeLabel->setWordWrap(true);
  _noticeLabel->hide();
  column->addWidget(_noticeLabel);

  QLabel* appearanceSubtitle = nullptr;
  _appearanceEntry = entryRow(QStringLiteral("agent-profile-appearance"),
                              veko::tr(this, QStringLiteral("头像与显示名称")), &appearanceSubtitle, body);
  appearanceSubtitle->setText(veko::tr(this, QStringLiteral("设置 Agent 在 VEKO 内的样子与称呼")));
  // This subtitle never changes, so its description is set once here; the persona row's follows
  // the profile in refresh().
  _appearanceEntry->setAccessibleDescription(appearanceSubtitle->text());
  column->addWidget(_appearanceEntry);
  connect(_appearanceEntry, &QPushButton::clicked, this, [this] { spawn(openAppearance()); });
  _personaEntry = entryRow(QStringLiteral("agent-profile-persona"), veko::tr(this, QStringLiteral("人格自定义")),
                           &_personaSubtitle, body);
  column->addWidget(_personaEntry);
  connect(_personaEntry, &QPushButton::clicked, this, [this] { spawn(openPersona()); });

  auto* closing =
      new QLabel(veko::tr(this, QStringLiteral("设置保存在当前账号的这台设备上。人格在启用后随任务发送给所选模型；"
                                               "头像和显示名称仅用于 VEKO 界面。")),
                 body);
  closing->setProperty("role", "muted");
  closing->setWordWrap(true);
  column->addWidget(closing);
  column->addStretch(1);

  // The subscription ends with the page: the connection goes with this object.
  if (_profile) connect(_profile, &AgentProfile::changed, this, [this] { refresh(); });
  // These come last because restyle() and refresh() use the rows, labels and stack pages built
  // above.
  restyle();
  refresh();
  spawn(load());
}

void AgentProfileScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) restyle();
}

// The style sheets and chevron pixmaps hold fixed colour values, so they are rebuilt here on every
// palette change. Both chevrons share one object name, which works because each is looked up
// within its own row.
void AgentProfileScreen::restyle() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  for (QPushButton* row : {_appearanceEntry, _personaEntry}) {
    row->setStyleSheet(QStringLiteral("QPushButton{min-height:64px;border-radius:16px;padding:0;text-align:left;"
                                      "background:%1;}QPushButton:hover{background:%2;}")
                           .arg(palette.softSurface().name(), palette.accentContainer().name()));
    if (auto* chevron = row->findChild<QLabel*>(QStringLiteral("agent-profile-chevron"))) {
      chevron->setPixmap(ui::glyphIcon(ui::Glyph::chevronRight, 20, palette.mutedText()).pixmap(20, 20));
    }
  }
  _noticeLabel->setStyleSheet(QStringLiteral("color:%1;font-weight:600;").arg(palette.accent().name()));
}

// A plain child widget does not paint a background of its own, so the page fills itself to keep
// what lies behind it from showing through.
void AgentProfileScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
}

// Runs one load at a time: a call made while another is waiting returns at once. Clearing the old
// error before refresh() is what brings the spinner back after a retry.
QCoro::Task<void> AgentProfileScreen::load() {
  if (_loading) co_return;
  QPointer<AgentProfileScreen> self(this);
  _loading = true;
  _loadError.clear();
  refresh();
  QString failure;
  try {
    // Thrown inside the try block so that a missing profile ends in the same error state as a
    // failed load.
    if (!_profile) throw ApiException(kAccountChanged, 0);
    auto loading = _profile->load();
    co_await loading;
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // The page may be destroyed during the wait, so no member may be touched before this check.
  if (!self) co_return;
  failure = veko::tr(this, failure);
  _loading = false;
  if (failure.isEmpty()) {
    _loaded = true;
  } else {
    _loadError = failure;
  }
  refresh();
}

// Both getters read the labels, so they return empty text until refresh() has run with a loaded
// profile.
QString AgentProfileScreen::personaSubtitle() const { return _personaSubtitle->text(); }
QString AgentProfileScreen::shownName() const { return _name->text(); }

// Until a load has succeeded, an empty error means spinner and any other text means the error
// page. Nothing here resets _loaded, so later refreshes stay on the content.
void AgentProfileScreen::refresh() {
  if (!_loaded) {
    _errorText->setText(_loadError);
    ui::bindRetryToNotice(_errorState, _loadError, _retry);
    _states->setCurrentWidget(_loadError.isEmpty() ? _spinnerState : _errorState);
    return;
  }
  _states->setCurrentIndex(2);
  // Without a profile the labels keep the values they last showed.
  if (!_profile) return;
  const QString name = _profile->displayName();
  _name->setText(name);
  _avatar->setName(name);
  _avatar->setAvatar(_profile->avatar());
  const AgentPersona persona = _profile->persona();
  // The identity is the user's own words, shown as written.
  _personaSubtitle->setText(persona.enabled()
                                ? veko::tr(this, QStringLiteral("已启用 · {0}"), {persona.identity()})
                                : veko::tr(this, QStringLiteral("未启用 · 设置身份视角、判断原则与思考方法")));
  _personaEntry->setAccessibleDescription(_personaSubtitle->text());
}

// Screen readers are alerted only when the text changes to something non-empty. The openers clear
// the notice first, so saving twice in a row announces the same sentence twice.
void AgentProfileScreen::setNotice(const QString& notice) {
  const bool changed = notice != _notice;
  _notice = notice;
  _noticeLabel->setText(notice);
  _noticeLabel->setVisible(!notice.isEmpty());
  if (changed && !notice.isEmpty()) {
    QAccessibleEvent announce(_noticeLabel, QAccessible::Alert);
    QAccessible::updateAccessibility(&announce);
  }
}

// Waits for the editor's route to end and shows the notice only for a true answer; no answer or
// false leaves it cleared. The new name and avatar are not read here: they arrive through the
// profile's change signal.
QCoro::Task<void> AgentProfileScreen::openAppearance() {
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav || !_loaded || !_profile) co_return;
  QPointer<AgentProfileScreen> self(this);
  setNotice(QString());
  // Made inside the navigator, so that the editor takes the window's language; the route takes it over.
  auto pushed = nav->push(new AgentAppearanceScreen(_profile, _picker, nav));
  const std::optional<QVariant> answer = co_await pushed;
  if (self && answer && answer->toBool()) setNotice(veko::tr(this, QStringLiteral("头像与显示名称已保存")));
}

QCoro::Task<void> AgentProfileScreen::openPersona() {
  ui::Navigator* nav = ui::Navigator::of(this);
  if (!nav || !_loaded || !_profile) co_return;
  // The page can go away while the editor is open, so it is checked again before the notice is
  // set.
  QPointer<AgentProfileScreen> self(this);
  setNotice(QString());
  auto pushed = nav->push(new AgentPersonaScreen(_profile, nav));
  const std::optional<QVariant> answer = co_await pushed;
  if (self && answer && answer->toBool())
    setNotice(veko::tr(this, QStringLiteral("人格设置已保存，将用于下一轮新任务")));
}

// Does nothing without a context or a navigator around it. Otherwise it finishes when the pushed
// route does, and the route's answer is dropped.
QCoro::Task<void> openAgentProfile(QWidget* context, AgentProfile* profile, ModuleImagePicker picker) {
  ui::Navigator* nav = context ? ui::Navigator::of(context) : nullptr;
  if (!nav) co_return;
  auto pushed = nav->push(new AgentProfileScreen(profile, std::move(picker), nav));
  co_await pushed;
}

}  // namespace veko
