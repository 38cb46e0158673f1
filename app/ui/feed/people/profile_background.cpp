/*
 * Lets the user pick, preview, reset and save two photos: the background of the own page and that
 * of the profile card. Both halves run through the same methods, told apart by the card flag, and
 * each has a photo, an image id and a changed mark. choose() and restore() only alter that state,
 * save() sends it, and refreshView() rebuilds the whole column from it after a change. The flags
 * _picking and _saving let one operation run at a time, and current() stops results from landing
 * in another account.
 */
#include "app/ui/feed/people/profile_background.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/base/spawn.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/people/people_parts.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"
#include "app/ui/shell_facts.h"

namespace veko {

namespace {

constexpr int kMaxWidth = 640;
// The names serve both for reading the user record and for the update that save() sends.
const char* const kPageField = "profileBackgroundImageId";
const char* const kCardField = "profileCardBackgroundImageId";

// No session, no user and an empty id all come out as nullopt, which the page treats as having no
// image of its own.
std::optional<QString> userImage(const Session* session, const char* field) {
  if (!session || !session->user()) return std::nullopt;
  const QString id = session->user()->value(QLatin1String(field)).toString();
  if (id.isEmpty()) return std::nullopt;
  return id;
}

// A save that found another account signed in stops without a message.
struct Switched {};

// The page background's preview keeps its rounded corners whatever it draws.
class RoundedBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 26, 26);
    // The mask clips the children as well, which a rounded background alone would not. It is in
    // the widget's pixels, so it is made anew for each size.
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
};

}  // namespace

// Grows by 16 pixels for each point the 14-point text gains: a scale of 1.0 gives 320, 1.5 gives
// 320 + 16 * 7 = 432. Smaller text does not shrink it, and the growth stops at 70 points, which is
// 1440 pixels.
int profileBackgroundPreviewHeight(double textScale) {
  const double growth = std::clamp(14.0 * textScale - 14.0, 0.0, 70.0);
  return static_cast<int>(320 + 16 * growth);
}

ProfileBackgroundScreen::ProfileBackgroundScreen(Session* session, ShellFacts* facts,
                                                 std::shared_ptr<platform::FileDialogs> dialogs, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _dialogs(std::move(dialogs)) {
  setObjectName(QStringLiteral("profile-background-screen"));
  // Read from the user only here, so a later change in the session does not overwrite a choice
  // still unsaved.
  _imageId = userImage(_session, kPageField);
  _cardImageId = userImage(_session, kCardField);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(makeAppBar(this, QStringLiteral("我的页面背景")));
  QWidget* content = nullptr;
  QScrollArea* scroll = ui::makeCentredScroll(this, kMaxWidth, &content);
  scroll->setObjectName(QStringLiteral("profile-background-scroll"));
  outer->addWidget(scroll, 1);
  _column = new QVBoxLayout(content);
  _column->setContentsMargins(16, 8, 16, 32);
  _column->setSpacing(14);
  refreshView();
}

void ProfileBackgroundScreen::paintEvent(QPaintEvent*) { paintPeoplePage(this); }

void ProfileBackgroundScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The rebuild keeps the chosen photos and changed marks, as these live in the page and not in
  // the widgets.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) refreshView();
}

// Answers whether the session still has the backend and account of the first call, which itself
// records them and so returns true. Call it after a wait, before using the result. Signed out
// counts as an empty account id.
bool ProfileBackgroundScreen::current() {
  if (!_session) return false;
  // The account is the one of the first test: the first photo back from the picker, or the first save.
  if (!_captured) {
    _captured = true;
    _backend = _session->backend();
    _account = _session->userId().value_or(QString());
  }
  return _session->backend() == _backend && _session->userId().value_or(QString()) == _account;
}

QWidget* ProfileBackgroundScreen::pagePreview() {
  auto* box = new RoundedBox();
  box->setObjectName(QStringLiteral("profile-background-preview"));
  box->setFixedHeight(profileBackgroundPreviewHeight(_facts ? _facts->textScale() : 1.0));
  auto* overlay = new QWidget();
  overlay->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(overlay);
  column->setContentsMargins(18, 18, 18, 18);
  column->setSpacing(10);
  // Made with the page as parent because the muted colour is read from the parent; adding it to
  // the layout then moves it into the overlay.
  auto* label = peopleLabel(veko::tr(this, QStringLiteral("背景预览")), 13, 400, true, this);
  column->addWidget(label);
  column->addStretch(1);
  const QVariantMap user = _session && _session->user() ? _session->user()->toVariantMap() : QVariantMap();
  auto* identity = new QWidget();
  identity->setAttribute(Qt::WA_TranslucentBackground);
  auto* line = new QHBoxLayout(identity);
  line->setContentsMargins(14, 12, 14, 12);
  line->setSpacing(12);
  line->addWidget(new PersonAvatar(user, 24, _facts, identity));
  auto* name = peopleLabel(shownName(user.value(QStringLiteral("name")).toString()), 16, 600, false, this);
  name->setParent(identity);
  ui::capLines(name, 2, 4);
  line->addWidget(name, 1);
  column->addWidget(new ProfileCard(identity));
  // Empty values stand for no image. After a pick only the bytes are set, with a saved background
  // only the id, and after an upload whose profile update failed both are.
  ProfilePhotoPreview preview;
  preview.on = true;
  preview.imageId = _imageId.value_or(QString());
  preview.bytes = _pagePhoto.value_or(QByteArray());
  auto* backdrop = new ProfileBackdrop(_facts, overlay, /*painted=*/true, preview, box);
  auto* fill = new QVBoxLayout(box);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(backdrop);
  return box;
}

QWidget* ProfileBackgroundScreen::cardPreview() {
  const QVariantMap user = _session && _session->user() ? _session->user()->toVariantMap() : QVariantMap();
  auto* content = new QWidget();
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(8);
  column->addWidget(new PersonAvatar(user, 36, _facts, content), 0, Qt::AlignHCenter);
  auto* name = peopleLabel(shownName(user.value(QStringLiteral("name")).toString()), 20, 700, false, this);
  name->setAlignment(Qt::AlignHCenter);
  column->addWidget(name);
  auto* note = peopleLabel(veko::tr(this, QStringLiteral("个人信息预览")), 13, 400, true, this);
  note->setAlignment(Qt::AlignHCenter);
  column->addWidget(note);
  // Filled like the page's preview, but from the card's own pair of fields, so an unsaved choice
  // in one half does not show in the other.
  ProfilePhotoPreview preview;
  preview.on = true;
  preview.imageId = _cardImageId.value_or(QString());
  preview.bytes = _cardPhoto.value_or(QByteArray());
  auto* card = new PersonalInfoCard(_facts, content, {}, preview);
  card->setObjectName(QStringLiteral("profile-card-preview"));
  return card;
}

void ProfileBackgroundScreen::refreshView() {
  // Everything is made again: the rows' titles and the previews follow the state. The control with the
  // keyboard lets go of it first (hidden, it would hand it on through the page) and its namesake takes it back.
  QWidget* focus = window()->focusWidget();
  if (!focus) focus = ui::KeyboardHandover::awaiting(window());
  // Remembered by name, since the widget itself is about to be replaced. Focus outside this page
  // is left alone.
  const QString focused = focus && isAncestorOf(focus) ? focus->objectName() : QString();
  ui::KeyboardHandover handover(this);
  while (QLayoutItem* item = _column->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // It may be the button whose click is running: it goes later, but out of sight and unnamed now.
      widget->hide();
      // Until the deferred deletion runs, the old widgets are still children of the page; with
      // their names, the search at the end could find one of them instead of its successor.
      widget->setObjectName(QString());
      for (QWidget* child : widget->findChildren<QWidget*>()) child->setObjectName(QString());
      widget->deleteLater();
    }
    // takeAt() hands over the layout item, and deleting that does not delete the widget it held.
    delete item;
  }
  QPointer<ProfileBackgroundScreen> self(this);
  // Fixed at the time of building, so each change of _picking or _saving needs another
  // refreshView(). Both halves share the flags: a save of one also disables the other.
  const bool idle = !_picking && !_saving;
  // While busy, the rows get an empty action; otherwise one that does nothing once the page is
  // gone.
  auto rowAction = [self, idle](std::function<void(ProfileBackgroundScreen*)> act) -> std::function<void()> {
    if (!idle) return {};
    return [self, act] {
      if (self) act(self);
    };
  };
  _column->addWidget(pagePreview());
  _column->addWidget(
      peopleLabel(veko::tr(this, QStringLiteral("背景会保存到当前账号。照片上传前会优化尺寸，优化后最大5MB。")), 13,
                  400, true, this));
  _pickPage = new ProfileSettingRow(
      ProfileIcon::photoLibrary,
      veko::tr(this, _picking ? QStringLiteral("正在选择照片…") : QStringLiteral("从相册选择背景")),
      rowAction([](ProfileBackgroundScreen* s) { spawn(s->choose(false)); }));
  _pickPage->setObjectName(QStringLiteral("profile-background-photo-picker"));
  _resetPage = new ProfileSettingRow(ProfileIcon::update, veko::tr(this, QStringLiteral("恢复默认背景")),
                                     rowAction([](ProfileBackgroundScreen* s) { s->restore(false); }));
  _resetPage->setObjectName(QStringLiteral("profile-background-reset"));
  for (auto* row : {_pickPage, _resetPage}) row->setEnabled(idle);
  auto* pageRows = new ProfileCard();
  pageRows->column()->addWidget(_pickPage);
  pageRows->column()->addWidget(new ProfileDivider(ProfileSettingRow::kTextIndent));
  pageRows->column()->addWidget(_resetPage);
  _column->addWidget(pageRows);
  _savePage = new QPushButton(veko::tr(this, _saving ? QStringLiteral("正在保存…") : QStringLiteral("保存背景")), this);
  _savePage->setObjectName(QStringLiteral("save-profile-background"));
  _savePage->setProperty("variant", "filled");
  // Stays disabled until a photo was picked or the default restored, so an untouched background is
  // not sent.
  _savePage->setEnabled(_pageChanged && idle);
  connect(_savePage, &QPushButton::clicked, this, [this] { spawn(save(false)); });
  _column->addWidget(_savePage);

  _column->addWidget(detailsDivider(this));
  _column->addWidget(peopleLabel(veko::tr(this, QStringLiteral("个人信息悬浮窗背景")), 20, 700, false, this));
  _column->addWidget(peopleLabel(
      veko::tr(this, QStringLiteral("用于我的资料卡与个人主页信息卡。页面背景单独保留，文字上方有遮罩保证可读。")), 13,
      400, true, this));
  _column->addWidget(cardPreview());
  _pickCard = new ProfileSettingRow(ProfileIcon::photoLibrary, veko::tr(this, QStringLiteral("从相册选择悬浮窗背景")),
                                    rowAction([](ProfileBackgroundScreen* s) { spawn(s->choose(true)); }));
  _pickCard->setObjectName(QStringLiteral("profile-card-photo-picker"));
  _resetCard = new ProfileSettingRow(ProfileIcon::update, veko::tr(this, QStringLiteral("恢复默认悬浮窗背景")),
                                     rowAction([](ProfileBackgroundScreen* s) { s->restore(true); }));
  _resetCard->setObjectName(QStringLiteral("profile-card-reset"));
  for (auto* row : {_pickCard, _resetCard}) row->setEnabled(idle);
  auto* cardRows = new ProfileCard();
  cardRows->column()->addWidget(_pickCard);
  cardRows->column()->addWidget(new ProfileDivider(ProfileSettingRow::kTextIndent));
  cardRows->column()->addWidget(_resetCard);
  _column->addWidget(cardRows);
  _saveCard =
      new QPushButton(veko::tr(this, _saving ? QStringLiteral("正在保存…") : QStringLiteral("保存悬浮窗背景")), this);
  _saveCard->setObjectName(QStringLiteral("save-profile-card-background"));
  _saveCard->setProperty("variant", "filled");
  _saveCard->setEnabled(_cardChanged && idle);
  connect(_saveCard, &QPushButton::clicked, this, [this] { spawn(save(true)); });
  _column->addWidget(_saveCard);
  // A control disabled by the running operation cannot take the focus back, so it is given only to
  // one that is enabled and accepts it.
  if (QWidget* again = focused.isEmpty() ? nullptr : findChild<QWidget*>(focused);
      again && again->isEnabled() && again->focusPolicy() != Qt::NoFocus)
    again->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> ProfileBackgroundScreen::choose(bool card) {
  // These tests and the flag set below run without a wait in between, so a second press cannot
  // open a second picker.
  if (_picking || _saving || !_session) co_return;
  if (_session->demo()) {
    toast(this, QStringLiteral("登录测试账号后即可上传自己的背景"));
    co_return;
  }
  QPointer<ProfileBackgroundScreen> self(this);
  _picking = true;
  refreshView();
  try {
    auto picking = pickPhotoBytes(_dialogs);
    const std::optional<QByteArray> bytes = co_await picking;
    // No bytes leaves the state as it was. A new photo also clears the image id, because save()
    // uploads only a photo that has no id yet; with the old id kept, the old image would be saved
    // again.
    if (self && bytes && self->current()) {
      (card ? _cardPhoto : _pagePhoto) = *bytes;
      (card ? _cardImageId : _imageId).reset();
      (card ? _cardChanged : _pageChanged) = true;
    }
  } catch (...) {
    // The exception may arrive after the page closed or the account changed, and then it is
    // dropped without a message.
    if (self && self->current()) toast(self, errorText(std::current_exception()));
  }
  // The page may have been deleted during the wait, so no member is touched before this test.
  if (!self) co_return;
  _picking = false;
  refreshView();
}

// Clears photo and id and marks the half as changed; the account keeps its background until save()
// sends the empty choice.
void ProfileBackgroundScreen::restore(bool card) {
  if (_picking || _saving) return;
  (card ? _cardPhoto : _pagePhoto).reset();
  (card ? _cardImageId : _imageId).reset();
  (card ? _cardChanged : _pageChanged) = true;
  refreshView();
}

// Uploads the photo if needed, then writes its id to the profile. current() comes last in the
// test, so only a save that would otherwise go ahead can record the account.
QCoro::Task<void> ProfileBackgroundScreen::save(bool card) {
  if (!(card ? _cardChanged : _pageChanged) || _saving || _picking || !current()) co_return;
  QPointer<ProfileBackgroundScreen> self(this);
  // Held by the coroutine, so the session outlives the waits even if the page does not.
  auto session = _session->shared_from_this();
  auto backend = _backend;
  _saving = true;
  refreshView();
  try {
    // These refer to members of the page, so they are used only before the first wait; after it
    // the fields are reached through self, once it is tested.
    std::optional<QString>& imageId = card ? _cardImageId : _imageId;
    const std::optional<QByteArray>& photo = card ? _cardPhoto : _pagePhoto;
    // A photo without an id is uploaded, an id is reused with or without a photo, and with neither
    // the upload is skipped and the field is set to null.
    if (photo && !imageId) {
      // Base64 makes the body a third larger than the photo: 3 MB of bytes become 4 MB of text.
      const QJsonObject body{{QStringLiteral("base64"), QString::fromLatin1(photo->toBase64())}};
      const QJsonObject reply = co_await backend->call(QStringLiteral("/uploads"), QStringLiteral("POST"), body);
      if (!self || !self->current()) throw Switched{};
      // Kept, so that a failed profile update is retried without a second upload.
      (card ? self->_cardImageId : self->_imageId) = reply.value(QLatin1String("imageId")).toString();
    }
    if (!self || !self->current()) throw Switched{};
    const std::optional<QString> chosen = card ? self->_cardImageId : self->_imageId;
    QJsonObject fields;
    // A reset is sent as an explicit JSON null; leaving the field out would not tell the request
    // apart from one without a change.
    fields.insert(QLatin1String(card ? kCardField : kPageField), chosen ? QJsonValue(*chosen) : QJsonValue());
    co_await session->updateProfile(fields);
    if (!self || !self->current()) throw Switched{};
    // Cleared without a rebuild, since the page is closed next.
    self->_saving = false;
    // The message outlives the page: it is shown by the navigator's host.
    QWidget* host = ui::Navigator::of(self);
    // The host was looked up before this, while the page still had its place in the navigator.
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
    toast(host, card ? QStringLiteral("个人信息悬浮窗背景已更新") : QStringLiteral("我的页面背景已更新"));
    co_return;
  } catch (const Switched&) {
    // Another account now: nothing to say.
  } catch (const ApiException&) {
    // Errors of the API are shown with their own text, other exceptions with a general one. This
    // handler has to stand before the catch-all to be reached.
    if (self && self->current()) toast(self, errorText(std::current_exception()));
  } catch (...) {
    if (self && self->current()) toast(self, QStringLiteral("背景保存失败，请重试"));
  }
  // Reached after a failure or an account switch, as success has returned already. The changed
  // mark and any uploaded id remain, so pressing save again continues from there.
  if (!self) co_return;
  _saving = false;
  refreshView();
}

}  // namespace veko
