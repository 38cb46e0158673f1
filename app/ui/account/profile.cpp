/*
 * Builds the profile tab, and the settings page that wraps it, as a list of keyed sections. keys()
 * names the sections, build() makes the widget for a key and notes its signature(), and sync()
 * compares the noted signatures with new ones to refresh just the sections that differ. Signals of
 * the session, the update check and the appearance store end in sync(), as do language, palette
 * and font changes. Renaming, changing the avatar and deleting the account are coroutines that
 * note the account first and compare it after a wait, since screen, session or account may have
 * changed meanwhile.
 */
#include "app/ui/account/profile.h"

#include "app/ui/kit/text_scale.h"

#include <cmath>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/platform_channel.h"
#include "app/core/base/spawn.h"
#include "app/core/services/app_updates.h"
#include "app/core/services/appearance.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/account/account_handle.h"
#include "app/ui/account/account_manager.h"
#include "app/ui/appearance_scope.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"
#include "app/ui/opened_account.h"
#include "app/ui/page_parts.h"
#include "app/ui/profile_surfaces.h"

namespace veko {

namespace {

constexpr int kMaxWidth = 680;

// A missing key, a null or a value of another type reads as an empty string, so callers need no
// test other than isEmpty().
QString text(const QJsonObject& user, const char* key) {
  const QJsonValue value = user.value(QLatin1String(key));
  return value.isString() ? value.toString() : QString();
}

// A field's text kept apart from the field, so the dialog may go while its answer is read; wiped by
// the one who reads it.
struct FieldText {
  QString value;
};

// The avatar of the identity card: a button with the person's picture, covered by a turning ring
// while a new picture is applied.
class AvatarButton : public QAbstractButton {
 public:
  AvatarButton(const QVariantMap& person, ShellFacts* facts, bool uploading, QWidget* parent)
      : QAbstractButton(parent) {
    setObjectName(QStringLiteral("profile-avatar"));
    setFixedSize(60, 60);
    setCursor(Qt::PointingHandCursor);
    auto* avatar = new PersonAvatar(person, 30, facts, this);
    avatar->setGeometry(0, 0, 60, 60);
    // The picture must let the mouse through, or it would take the clicks meant for the button
    // beneath it. The veil below does the same.
    avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (uploading) {
      // Made after the avatar, so it stacks above it. The ring sits in the middle: (60 - 28) / 2 =
      // 16.
      auto* veil = new QWidget(this);
      veil->setObjectName(QStringLiteral("profile-avatar-uploading"));
      veil->setGeometry(0, 0, 60, 60);
      veil->setAttribute(Qt::WA_TransparentForMouseEvents);
      veil->setStyleSheet(QStringLiteral("background:rgba(0,0,0,0.35);border-radius:30px;"));
      auto* ring = new ui::ProgressRing(28, veil);
      ring->setGeometry(16, 16, 28, 28);
    }
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!hasFocus()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ui::VekoPalette::of(this).accent(), 2));
    // Drawn one pixel in from the edge, so that a stroke two pixels wide stays inside the button.
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
};

// One tile of the relationship card: the count in bold, a gap, the label small and muted; read as "2 Chats".
class CountTile : public QAbstractButton {
 public:
  // `scale`: the font size factor of the tab the tile shows on.
  CountTile(const QString& key, int count, const QString& label, std::function<void()> tap,
            const ui::VekoPalette& palette, double scale, QWidget* parent)
      : QAbstractButton(parent) {
    setObjectName(key);
    // This text serves accessibility: paintEvent() does not draw it, and the two labels added
    // below show the count and its name.
    setText(QStringLiteral("%1 %2").arg(count).arg(label));
    setAccessibleName(text());
    setCursor(tap ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // An empty tap leaves the tile visible but disabled, with the plain arrow cursor and no click
    // handler.
    setEnabled(static_cast<bool>(tap));
    setMinimumHeight(56);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(0);
    row->addStretch(1);
    auto* number = new QLabel(QString::number(count), this);
    number->setObjectName(QStringLiteral("profile-count-value"));
    // Sized with the font size setting, as the rest of the tab is.
    number->setStyleSheet(QStringLiteral("QLabel{font-size:%1px;font-weight:700;color:%2;background:transparent;}")
                              .arg(std::lround(17 * scale))
                              .arg(css(palette.text())));
    row->addWidget(number);
    row->addSpacing(8);
    auto* name = new QLabel(label, this);
    // Both sizes are rounded to whole pixels: at a scale of 1.15 this label gets 14 px (from 13.8)
    // and the count 20 px (from 19.55).
    name->setStyleSheet(QStringLiteral("QLabel{font-size:%1px;color:%2;background:transparent;}")
                            .arg(std::lround(12 * scale))
                            .arg(css(palette.mutedText())));
    row->addWidget(name);
    row->addStretch(1);
    // Clicks and hovering should belong to the tile as a whole and not to the label under the
    // pointer.
    for (QLabel* l : findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (tap) connect(this, &QAbstractButton::clicked, this, [tap] { tap(); });
  }

 protected:
  // Keyboard focus gets the same wash as hovering, so the tile in focus can be seen. A disabled
  // tile stays plain.
  void paintEvent(QPaintEvent*) override {
    if (!(underMouse() || hasFocus()) || !isEnabled()) return;
    QPainter p(this);
    QColor wash = ui::VekoPalette::of(this).text();
    wash.setAlphaF(0.05);
    p.fillRect(rect(), wash);
  }
  void enterEvent(QEnterEvent* e) override {
    // The wash is chosen from underMouse() while painting, so a repaint is needed when the pointer
    // comes or goes.
    update();
    QAbstractButton::enterEvent(e);
  }
  void leaveEvent(QEvent* e) override {
    update();
    QAbstractButton::leaveEvent(e);
  }
};

// A rule one pixel high. Its colour is fixed when it is made; a switch between light and dark
// reaches it because signature() includes that state and the card is built again.
QLabel* line(QWidget* parent, const QColor& colour) {
  auto* l = new QLabel(parent);
  l->setFixedHeight(1);
  l->setStyleSheet(QStringLiteral("background:%1;").arg(css(colour)));
  return l;
}

// A dialog with one text field; the answer is the field's text, or none when cancelled.
struct FieldDialog {
  ui::DialogCard* card;
  // Guarded, because the dialog may already have deleted its field when the caller gets the
  // answer.
  QPointer<QLineEdit> field;
  // Shared between the caller and the handler on the field, so the text can still be read after
  // the dialog has gone.
  std::shared_ptr<FieldText> answer;
};

// Builds the card but does not show it; the caller does that and then reads the text from the
// shared answer, not from the field. A secret field ignores `initial` and gets no counter. A
// maxLength of 0 means no limit and no counter either.
FieldDialog fieldDialog(QWidget* context, const QString& title, const QString& note, const QString& label,
                        const QString& fieldKey, const QString& initial, bool secret, const QString& confirmText,
                        int maxLength) {
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (!note.isEmpty()) {
    auto* body = ui::DialogCard::message(note);
    column->addWidget(body);
  }
  auto* caption = new QLabel(label, content);
  caption->setProperty("role", "label");
  column->addWidget(caption);
  auto* field = new QLineEdit(content);
  field->setObjectName(fieldKey);
  field->setAccessibleName(label);
  if (maxLength > 0) field->setMaxLength(maxLength);
  auto answer = std::make_shared<FieldText>();
  if (secret) {
    field->setEchoMode(QLineEdit::Password);
    field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhHiddenText | Qt::ImhNoPredictiveText |
                               Qt::ImhNoAutoUppercase);
  } else {
    field->setText(initial);
    // The handler that copies the text is connected further down and does not see this first
    // value. Without this line, confirming an untouched field would hand back an empty text.
    answer->value = initial;
  }
  QObject::connect(field, &QLineEdit::textChanged, field, [answer](const QString& t) { answer->value = t; });
  column->addWidget(field);
  if (maxLength > 0 && !secret) {
    auto* counter = new QLabel(content);
    counter->setObjectName(fieldKey + QStringLiteral("-counter"));
    counter->setProperty("role", "muted");
    counter->setAlignment(Qt::AlignRight);
    // Counts the way QLineEdit limits, in UTF-16 units: a character outside the basic plane, such
    // as many emoji, counts as two, so a single one shows as "2/30".
    auto count = [counter, maxLength](const QString& t) {
      counter->setText(QStringLiteral("%1/%2").arg(t.size()).arg(maxLength));
    };
    count(initial);
    QObject::connect(field, &QLineEdit::textChanged, counter, count);
    column->addWidget(counter);
  }
  auto* card = new ui::DialogCard(title, content);
  // Cancelling gives no value and confirming gives true. The callers look only at whether there is
  // a value and take the text from the shared answer.
  card->addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  auto* ok = card->addAction(confirmText, QStringLiteral("filled"), QVariant(true));
  ok->setObjectName(fieldKey + QStringLiteral("-confirm"));
  QObject::connect(field, &QLineEdit::returnPressed, ok, &QPushButton::click);
  // The card is not on screen yet, so the focus is requested on the next turn of the event loop.
  // With the field as context, the call is dropped if the field is deleted first.
  QTimer::singleShot(0, field, [f = QPointer<QLineEdit>(field)] {
    if (f) f->setFocus();
  });
  return {card, field, answer};
}

// The field goes a second after its dialog closed; a secret is emptied at once.
void release(QPointer<QLineEdit> field, bool secret) {
  if (!field) return;
  // clear() also emits textChanged, and the handler from fieldDialog() then empties the shared
  // answer. A caller must therefore read a secret before releasing its field.
  if (secret) field->clear();
  // The field is the timer's context as well, so nothing happens if the dialog deletes it within
  // that second.
  QTimer::singleShot(1000, field, [field] {
    if (field) field->deleteLater();
  });
}

// "已建立会话" on a page of its own: the chat list under an app bar.
class ChatsPage : public QWidget {
 public:
  explicit ChatsPage(QWidget* list) {
    setObjectName(QStringLiteral("profile-chats-page"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeAppBar(this, QStringLiteral("已建立会话")));
    // The page becomes the parent of the list and deletes it along with itself.
    list->setParent(this);
    column->addWidget(list, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override { paintDetailsBackground(this); }
};

}  // namespace

// ---- ProfileScreen ----

ProfileScreen::ProfileScreen(Session* session, ShellFacts* facts, ShellRoutes routes, std::function<void()> showChats,
                             bool settingsOnly, AppInfo appInfo, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _routes(std::move(routes)),
      _showChats(std::move(showChats)),
      _settingsOnly(settingsOnly),
      _pickPhoto(filePhotoPicker()) {
  setObjectName(settingsOnly ? QStringLiteral("account-settings") : QStringLiteral("profile-screen"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // The list is a child of the screen and is destroyed with it, which is why the builder may
  // capture a bare `this`.
  _list = new ui::LazyList([this](const QString& key) { return build(key); }, this);
  _list->setObjectName(settingsOnly ? QStringLiteral("account-settings-list")
                                    : QStringLiteral("profile-settings-list"));
  _list->setFrameShape(QFrame::NoFrame);
  _list->viewport()->setAutoFillBackground(false);
  _list->setAutoFillBackground(false);
  _list->setPadding(16, 32);
  _list->setDivider(-1);
  _list->setEstimatedRowHeight(240);
  QPointer<ProfileScreen> self(this);
  // Captures a guarded pointer instead of `this`, and takes the session out before waiting,
  // because either may be gone before the profile has arrived.
  _list->setRefresh([self]() -> QCoro::Task<void> {
    if (!self || !self->_session) co_return;
    QPointer<Session> session = self->_session;
    auto refreshing = guarded(self, [session]() -> QCoro::Task<void> {
      if (session) co_await session->refreshProfile();
    });
    co_await refreshing;
  });
  outer->addWidget(_list);
  // Without a session nothing is connected and keys() stays empty, so the list shows no sections.
  if (session) {
    connect(session, &Session::changed, this, &ProfileScreen::sync);
    if (session->appUpdates()) connect(session->appUpdates(), &AppUpdates::changed, this, &ProfileScreen::sync);
  }
  // A caller may supply its own source for the app's data; an empty one is replaced by a request
  // over the platform channel.
  if (!appInfo) {
    appInfo = []() -> QCoro::Task<std::optional<QVariantMap>> {
      auto asking = VekoPlatformChannel(AppUpdates::kChannel).invokeMapMethod(QStringLiteral("appInfo"));
      co_return co_await asking;
    };
  }
  // The answer may come long after the first sync() below. Until then releaseLabel() uses its
  // fallbacks, and readVersion() syncs again when it has a reply.
  spawn(readVersion(std::move(appInfo)));
  sync();
}

// From here on sync() returns at once, so a late signal starts no new sections during teardown.
ProfileScreen::~ProfileScreen() { _disposed = true; }

// Takes the function by value, so that it lives in the coroutine frame until its answer is in. A
// failure ends quietly, and the screen is tested before a member is written.
QCoro::Task<void> ProfileScreen::readVersion(AppInfo appInfo) {
  QPointer<ProfileScreen> self(this);
  std::optional<QVariantMap> reply;
  try {
    auto asking = appInfo();
    reply = co_await asking;
  } catch (...) {
    co_return;  // the about row falls back to what the update check knows
  }
  if (!self || !reply) co_return;
  const QVariant name = reply->value(QStringLiteral("versionName"));
  // A reply without a text under this key leaves _versionName unset, and the fallbacks in
  // releaseLabel() stay in force.
  if (name.typeId() == QMetaType::QString) _versionName = name.toString();
  sync();
}

bool ProfileScreen::shown() const { return !_disposed; }

// Tries three sources in order: the version this screen asked for, the one the update check knows,
// and a translated notice that none is available. The platform word follows in each case, so
// "1.2.0" becomes "1.2.0 · " plus that word.
QString ProfileScreen::releaseLabel() const {
  QString version = _versionName.value_or(QString());
  if (version.isEmpty() && _session && _session->appUpdates()) {
    if (const auto installed = _session->appUpdates()->appInfo()) {
      const QVariant name = installed->value(QStringLiteral("versionName"));
      if (name.typeId() == QMetaType::QString) version = name.toString();
    }
  }
  if (version.isEmpty()) version = veko::tr(this, QStringLiteral("版本信息暂不可用"));
  return version + QStringLiteral(" · ") + kPlatformWord;
}

// Decides which sections exist and in what order. Without a signed-in user there are none, and the
// section builders rely on that when they use _session. The settings page has eight, with the
// personal group in place of the identity and relationship cards; the profile tab has nine.
QStringList ProfileScreen::keys() const {
  if (!_session || !_session->user()) return {};
  QStringList out;
  if (_settingsOnly) {
    out << QStringLiteral("group-personal");
  } else {
    out << QStringLiteral("identity") << QStringLiteral("relationships");
  }
  out << QStringLiteral("theme") << QStringLiteral("group-appearance") << QStringLiteral("group-account")
      << QStringLiteral("group-content") << QStringLiteral("group-ai") << QStringLiteral("group-help")
      << QStringLiteral("actions");
  return out;
}

// Sums up what a section shows, so that two equal signatures mean it need not be rebuilt. Whatever
// a card starts to read from changing state must be added here too, or sync() will leave the old
// card standing. The first five parts apply to every section.
QString ProfileScreen::signature(const QString& key) const {
  if (!_session || !_session->user()) return {};
  const QJsonObject& user = *_session->user();
  QStringList parts{veko::VekoStrings::languageOf(this), ui::VekoPalette::of(this).dark() ? "d" : "l",
                    AppearanceScope::isDesktop(this) ? "desk" : "other", _session->demo() ? "demo" : "real",
                    text(user, "id")};
  if (key == QLatin1String("identity")) {
    for (const char* field :
         {"name", "accountNumber", "statusText", "avatarImageId", "profileCardBackgroundImageId", "avatarUrl"})
      parts << text(user, field);
    // Choosing and uploading are kept apart, because the avatar button is disabled in both states
    // but carries the veil only while uploading.
    parts << (_choosing ? "c" : "") << (_uploading ? "u" : "");
  } else if (key == QLatin1String("relationships")) {
    // The tiles' sizes follow the font size setting, which the window's style sheet does not reach.
    parts << QString::number(_session->following().size()) << QString::number(_session->followers().size())
          << QString::number(_session->friends().size()) << QString::number(_session->chats().size())
          << QString::number(ui::textScaleOf(this));
  } else if (key == QLatin1String("theme")) {
    const AppearancePreferences* prefs = AppearanceScope::maybeOf(this);
    // Without an appearance store -1 stands for the style, so that gaining or losing the store
    // also changes the signature.
    parts << QString::number(prefs ? int(prefs->themeStyle()) : -1);
  } else if (key == QLatin1String("group-personal")) {
    parts << ((_choosing || _uploading) ? "busy" : "");
  } else if (key == QLatin1String("group-appearance")) {
    // The row tells only whether there is a photo, so replacing one photo by another needs no
    // rebuild.
    parts << (text(user, "profileBackgroundImageId").isEmpty() ? "" : "photo");
  } else if (key == QLatin1String("group-help")) {
    parts << (_session->appUpdates() && _session->appUpdates()->available() ? "new" : "") << releaseLabel();
  }
  // The separator is a control character not expected in the texts; it keeps "ab" + "c" apart from
  // "a" + "bc".
  return parts.join(QChar(0x1F));
}

// Safe to call often: with nothing changed it only compares texts. A different set of keys, as
// after signing in or out, drops the notes on all sections, while the same set is checked section
// by section.
void ProfileScreen::sync() {
  if (_disposed || !_list) return;
  const QStringList wanted = keys();
  if (wanted != _list->keys()) {
    for (const QString& key : _list->keys()) _list->refresh(key);
    _shown.clear();
    _list->setKeys(wanted);
  }
  for (const QString& key : wanted) {
    const QString now = signature(key);
    // A section that is not in _shown has not been built since its last refresh; build() will read
    // the current state anyway, so there is nothing to compare.
    if (_shown.contains(key) && _shown.value(key) != now) {
      // Removed before the refresh, because build() writes a new note. The other way round, a
      // section rebuilt at once would lose its note, and later changes to it would pass unnoticed.
      _shown.remove(key);
      _list->refresh(key);
    }
  }
}

void ProfileScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // A new font size reaches the tab as a new font, whichever of the window and the preferences hears it first.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange ||
      event->type() == QEvent::FontChange)
    sync();
}

// Being shown or moved can place the screen under another appearance store. The old connection is
// dropped first, since each Show would otherwise add one more and a single change would run sync()
// several times. The base class handles the event before sync() looks at the new surroundings.
bool ProfileScreen::event(QEvent* event) {
  if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) {
    // The theme card follows the appearance store of the tree this screen sits in.
    QObject::disconnect(_appearance);
    if (AppearancePreferences* prefs = AppearanceScope::maybeOf(this))
      _appearance = connect(prefs, &AppearancePreferences::changed, this, &ProfileScreen::sync);
    const bool result = QWidget::event(event);
    sync();
    return result;
  }
  return QWidget::event(event);
}

QWidget* ProfileScreen::centred(QWidget* content, int bottom) {
  auto* holder = new QWidget();
  holder->setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(holder);
  row->setContentsMargins(16, 0, 16, bottom);
  row->setSpacing(0);
  // The content takes the width up to its limit; the two stretches share what is left.
  content->setMaximumWidth(kMaxWidth);
  // Only the horizontal policy is replaced; a section of fixed height keeps it.
  content->setSizePolicy(QSizePolicy::Expanding, content->sizePolicy().verticalPolicy());
  content->setParent(holder);
  row->addStretch(1);
  // In a width of 1000 px the margins leave 968: the content stops at 680 and each side gets 144.
  // In a narrow window the factor of 1000 against 1 leaves less than a pixel on each side.
  row->addWidget(content, 1000);
  row->addStretch(1);
  return holder;
}

// Makes the section for one key. A key without a card of its own goes to settingsGroup().
QWidget* ProfileScreen::build(const QString& key) {
  // Noted before the widgets are made, as the state this section is built from; sync() measures
  // later changes against it.
  _shown.insert(key, signature(key));
  QWidget* content = nullptr;
  if (key == QLatin1String("identity")) {
    content = identityCard();
  } else if (key == QLatin1String("relationships")) {
    content = relationshipCard();
  } else if (key == QLatin1String("theme")) {
    content = themeCard();
  } else if (key == QLatin1String("actions")) {
    content = accountActions();
  } else {
    content = settingsGroup(key);
  }
  // A builder returns null when it has nothing to show. An empty widget takes its place, so the
  // key still has its row in the list.
  if (!content) content = new QWidget();
  // Sections are 20 px apart; the last one needs no gap below it.
  QWidget* holder = centred(content, key == QLatin1String("actions") ? 0 : 20);
  holder->setObjectName(QStringLiteral("profile-section-") + key);
  return holder;
}

QWidget* ProfileScreen::identityCard() {
  const QJsonObject user = _session->user().value_or(QJsonObject());
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto* content = new QWidget();
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(20, 20, 12, 20);
  row->setSpacing(16);
  // A second change of picture must not start while one is running, so the button is off from the
  // opening of the sheet until the upload ends. changeAvatar() makes the same test itself.
  const bool busy = _choosing || _uploading;
  auto* avatar = new AvatarButton(user.toVariantMap(), _facts, _uploading, content);
  avatar->setToolTip(veko::tr(this, QStringLiteral("更换头像")));
  avatar->setAccessibleName(avatar->toolTip());
  avatar->setEnabled(!busy);
  QPointer<ProfileScreen> self(this);
  connect(avatar, &QAbstractButton::clicked, this, [self] {
    if (!self) return;
    spawn(self->changeAvatar());
  });
  row->addWidget(avatar, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout();
  texts->setSpacing(4);
  auto* name = new ElidedLabel(text(user, "name"), 2, content);
  name->setObjectName(QStringLiteral("profile-name"));
  ui::setScaledStyleSheet(name,
                          QStringLiteral("QLabel{font-size:22px;font-weight:700;color:%1;background:transparent;}")
                              .arg(css(palette.text())));
  texts->addWidget(name);
  // An account whose number has not arrived yet shows a waiting text in its place, and the line
  // can still be opened.
  const QString number = text(user, "accountNumber");
  auto* account = new QPushButton(veko::tr(this, QStringLiteral("账号 {0}"),
                                           {number.isEmpty() ? veko::tr(this, QStringLiteral("待同步")) : number}),
                                  content);
  account->setObjectName(QStringLiteral("profile-account-line"));
  account->setFlat(true);
  account->setProperty("variant", "text");
  ui::setScaledStyleSheet(
      account,
      QStringLiteral("QPushButton{font-size:13px;color:%1;text-align:left;padding:4px 0;min-height:32px;border:none;"
                     "background:transparent;}")
          .arg(css(palette.mutedText())));
  // Keeps the button no wider than its text, so that the empty space beside it does not react to
  // clicks.
  account->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  if (_session->demo()) {
    // The demo has no handle to change: the line is text only.
    account->setEnabled(false);
    account->setFocusPolicy(Qt::NoFocus);
  } else {
    account->setCursor(Qt::PointingHandCursor);
    connect(account, &QPushButton::clicked, this, [self] {
      if (!self || !self->_session) return;
      if (auto* nav = ui::Navigator::of(self)) {
        spawn(nav->push(new AccountHandleScreen(self->_session)));
      }
    });
  }
  texts->addWidget(account, 0, Qt::AlignLeft);
  const QString status = text(user, "statusText");
  // A status made of blanks counts as none; any other is shown as it was entered, with its outer
  // blanks.
  if (!status.trimmed().isEmpty()) {
    auto* statusLine = new ElidedLabel(status, 3, content);
    statusLine->setObjectName(QStringLiteral("profile-status"));
    ui::setScaledStyleSheet(
        statusLine,
        QStringLiteral("QLabel{font-size:13px;color:%1;background:transparent;}").arg(css(palette.mutedText())));
    texts->addWidget(statusLine);
  }
  row->addLayout(texts, 1);

  auto* edit = new QToolButton(content);
  edit->setObjectName(QStringLiteral("profile-edit-name"));
  edit->setToolTip(veko::tr(this, QStringLiteral("编辑昵称")));
  edit->setAccessibleName(edit->toolTip());
  edit->setIcon(profileIcon(ProfileIcon::pencil, 20, palette.text()));
  edit->setIconSize(QSize(20, 20));
  edit->setFixedSize(40, 40);
  edit->setAutoRaise(true);
  edit->setCursor(Qt::PointingHandCursor);
  connect(edit, &QToolButton::clicked, this, [self] {
    if (!self) return;
    spawn(self->rename());
  });
  row->addWidget(edit, 0, Qt::AlignTop);

  auto* card = new PersonalInfoCard(_facts, content);
  card->setObjectName(QStringLiteral("profile-identity-card"));
  return card;
}

// Lays out up to four counts in rows of two. The numbers are fixed when the card is built;
// signature() contains the same four, so a new count leads to a new card.
QWidget* ProfileScreen::relationshipCard() {
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  QPointer<ProfileScreen> self(this);
  // One route serves two tiles: false opens it for those followed, true for the followers. A
  // missing route must stay an empty function, because the filter below recognises it by that; a
  // lambda wrapped around it would pass as present.
  auto route = [](const std::function<void(bool)>& open, bool which) -> std::function<void()> {
    if (!open) return {};
    return [open, which] { open(which); };
  };
  // The handler given to the constructor comes first. The page set through setChatListPage() is
  // used only without one, and with neither the tile is left out.
  std::function<void()> chats = _showChats;
  if (!chats && _chatListPage)
    chats = [self] {
      if (self) self->openChatList();
    };
  struct Tile {
    const char* key;
    qsizetype count;
    QString label;
    std::function<void()> tap;
  };
  // A tile whose page is not in this build is left out, like a settings row.
  QList<Tile> tiles;
  for (Tile tile :
       {Tile{"profile-count-following", _session->following().size(), veko::tr(this, QStringLiteral("我的关注")),
             route(_routes.openFollowing, false)},
        Tile{"profile-count-followers", _session->followers().size(), veko::tr(this, QStringLiteral("我的粉丝")),
             route(_routes.openFollowing, true)},
        Tile{"profile-count-friends", _session->friends().size(), veko::tr(this, QStringLiteral("我的友人")),
             _routes.openFriends},
        Tile{"profile-count-chats", _session->chats().size(), veko::tr(this, QStringLiteral("已建立会话")), chats}}) {
    if (tile.tap) tiles << tile;
  }
  // build() turns this null into an empty section.
  if (tiles.isEmpty()) return nullptr;
  auto* content = new QWidget();
  content->setAttribute(Qt::WA_TranslucentBackground);
  auto* grid = new QVBoxLayout(content);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  // Takes the tiles in pairs: with three, the first row holds tiles 0 and 1, and tile 2 has the
  // second row to itself at full width. A rule goes above each row but the first.
  for (int first = 0; first < tiles.size(); first += 2) {
    if (first > 0) grid->addWidget(line(content, palette.line()));
    auto* pair = new QHBoxLayout();
    pair->setSpacing(0);
    for (int i = first; i < std::min<int>(first + 2, tiles.size()); ++i) {
      const Tile& tile = tiles[i];
      // The card is placed in the tab only later: the scale is the tab's.
      pair->addWidget(new CountTile(QString::fromLatin1(tile.key), static_cast<int>(tile.count), tile.label, tile.tap,
                                    palette, ui::textScaleOf(this), content),
                      1);
    }
    grid->addLayout(pair);
  }
  auto* card = new ProfileCard(content);
  card->setObjectName(QStringLiteral("profile-relationships-card"));
  return card;
}

// Meant to be called after construction. The signature of the relationship card does not include
// this function, so sync() would miss the change and the section is refreshed by hand. On the
// settings page, which has no such section, the function is just stored.
void ProfileScreen::setChatListPage(ChatListPage make) {
  _chatListPage = std::move(make);
  _shown.remove(QStringLiteral("relationships"));
  if (_list && _list->keys().contains(QStringLiteral("relationships"))) _list->refresh(QStringLiteral("relationships"));
}

void ProfileScreen::openChatList() {
  auto* nav = ui::Navigator::of(this);
  // Both are tested before the list is made, because a list without a navigator to show it would
  // have no owner.
  if (!nav || !_chatListPage) return;
  QWidget* list = _chatListPage();
  if (!list) return;
  auto* page = new ChatsPage(list);
  spawn(nav->push(page));
}

// On the desktop layout the row tells only light from dark; elsewhere it names the style. Without
// an appearance store it shows the standard style. Unlike the rows in settingsGroup(), this one is
// made even when its route is empty.
QWidget* ProfileScreen::themeCard() {
  const AppearancePreferences* prefs = AppearanceScope::maybeOf(this);
  const AppThemeStyle style = prefs ? prefs->themeStyle() : AppThemeStyle::standard;
  const bool desktop = AppearanceScope::isDesktop(this);
  QString title, description;
  if (desktop) {
    title = veko::tr(this, QStringLiteral("界面明暗"));
    description = veko::tr(this, isDarkStyle(style) ? QStringLiteral("深色") : QStringLiteral("浅色"));
  } else {
    title = veko::tr(this, QStringLiteral("主题"));
    description = veko::tr(this, themeLabel(style));
  }
  auto* row = new ProfileSettingRow(ProfileIcon::palette, title, _routes.openThemeSettings, {}, description);
  row->setObjectName(QStringLiteral("profile-row-theme"));
  auto* card = new ProfileCard(row);
  card->setObjectName(QStringLiteral("profile-theme-card"));
  return card;
}

// Fills one group, chosen by its key, through two helpers: `add` for rows that open something and
// `planned` for rows that only announce a feature. An unknown key yields no rows and therefore
// null.
QWidget* ProfileScreen::settingsGroup(const QString& key) {
  QPointer<ProfileScreen> self(this);
  const QJsonObject user = _session->user().value_or(QJsonObject());
  QList<QWidget*> rows;
  // A row whose page is in this build; without one there is no row at all.
  auto add = [&](const char* name, ProfileIcon icon, const QString& title, const std::function<void()>& open,
                 const QString& value = {}) {
    if (!open) return;
    auto* row = new ProfileSettingRow(icon, title, open, value);
    row->setObjectName(QStringLiteral("profile-row-") + QLatin1String(name));
    rows << row;
  };
  // Takes the untranslated source texts, because they are translated twice: now for the row, and
  // again on the tap, in the language in force by then.
  auto planned = [&](const char* name, ProfileIcon icon, const QString& source, const QString& plan) {
    auto* row = new ProfileSettingRow(
        icon, veko::tr(this, source),
        [self, source, plan] {
          if (self) self->showPlanned(veko::tr(self, source), veko::tr(self, plan));
        },
        {}, {}, /*planned=*/true);
    row->setObjectName(QStringLiteral("profile-row-") + QLatin1String(name));
    rows << row;
  };
  // Wraps a title and a text as a tap handler and likewise translates them only when the row is
  // tapped.
  auto information = [self](const QString& title, const QString& body) -> std::function<void()> {
    return [self, title, body] {
      if (self) self->showInformation(veko::tr(self, title), veko::tr(self, body));
    };
  };
  QString title;
  if (key == QLatin1String("group-personal")) {
    title = veko::tr(this, QStringLiteral("个人资料"));
    add("rename", ProfileIcon::pencil, veko::tr(this, QStringLiteral("编辑昵称")), [self] {
      if (!self) return;
      spawn(self->rename());
    });
    // While a change runs the row stays but does nothing.
    const bool busy = _choosing || _uploading;
    // Made without `add`, which would drop a row that has no handler. Here an empty handler is
    // intended while a change is running.
    auto* avatarRow = new ProfileSettingRow(ProfileIcon::accountCircle, veko::tr(this, QStringLiteral("修改头像")),
                                            busy ? std::function<void()>() : std::function<void()>([self] {
                                              if (!self) return;
                                              spawn(self->changeAvatar());
                                            }));
    avatarRow->setObjectName(QStringLiteral("profile-row-avatar"));
    rows << avatarRow;
  } else if (key == QLatin1String("group-appearance")) {
    title = veko::tr(this, QStringLiteral("外观与体验"));
    // The two layouts have different backgrounds: the desktop has one for the whole application,
    // while elsewhere the row belongs to the profile page and tells whether a photo is set.
    if (AppearanceScope::isDesktop(this)) {
      add("background", ProfileIcon::wallpaper, veko::tr(this, QStringLiteral("软件背景")),
          _routes.openDesktopWallpaper, veko::tr(this, QStringLiteral("五个页面共用")));
    } else {
      add("background", ProfileIcon::wallpaper, veko::tr(this, QStringLiteral("我的页面背景")),
          _routes.openProfileBackground,
          veko::tr(this, text(user, "profileBackgroundImageId").isEmpty() ? QStringLiteral("默认背景")
                                                                          : QStringLiteral("自定义照片")));
    }
    planned("notifications", ProfileIcon::bell, QStringLiteral("通知与声音"),
            QStringLiteral("将集中管理消息提醒、提示音和通话提醒。当前会话的免打扰可在聊天资料页设置。"));
    add("general", ProfileIcon::tune, veko::tr(this, QStringLiteral("通用设置")), _routes.openGeneralSettings);
  } else if (key == QLatin1String("group-account")) {
    title = veko::tr(this, QStringLiteral("账号与隐私"));
    add("accounts", ProfileIcon::switchAccount, veko::tr(this, QStringLiteral("切换账号 / 添加账号")), [self] {
      if (!self || !self->_session) return;
      if (auto* nav = ui::Navigator::of(self)) {
        spawn(nav->push(new AccountManagerScreen(self->_session)));
      }
    });
    add("presence", ProfileIcon::circle, veko::tr(this, QStringLiteral("在线状态")), _routes.openPresencePrivacy);
    add("security", ProfileIcon::lock, veko::tr(this, QStringLiteral("账号与安全")), _routes.openAccountSecurity);
    add("privacy", ProfileIcon::shield, veko::tr(this, QStringLiteral("隐私与数据")),
        information(
            QStringLiteral("隐私与数据"),
            QStringLiteral(
                "好友动态只对当前好友开放。互相关注会自动成为友人。\n\n人与人的私聊、群聊和聊天附件使用端到端加密。"
                "对方需要升级并建立加密设备身份；升级前的历史仍保留原来源。\n\n公开动态、公开资料和头像由服务器处理。"
                "AI 对话（包括加入私聊的 AI 会话）由 VEKO 服务和所选 AI 供应商处理，不使用端到端加密。"
                "人与人的私聊不会自动发给 AI。\n\n换机时请使用可信设备批准或独立聊天恢复凭据。"
                "邮箱找回密码只能恢复登录权限。\n\n我的页面背景与 AI 配置会保留；正式版公网连接使用 HTTPS。")));
    add("blacklist", ProfileIcon::block, veko::tr(this, QStringLiteral("黑名单管理")), _routes.openBlacklist);
  } else if (key == QLatin1String("group-content")) {
    title = veko::tr(this, QStringLiteral("内容与社交"));
    std::function<void()> posts;
    // The route takes a flag and has to be wrapped, but only if it exists. A lambda around a
    // missing route would not be empty, and `add` would show a row that leads nowhere.
    if (_routes.openOwnProfile) posts = [open = _routes.openOwnProfile] { open(true); };
    add("posts", ProfileIcon::article, veko::tr(this, QStringLiteral("我的动态")), posts);
    add("bookmarks", ProfileIcon::bookmark, veko::tr(this, QStringLiteral("收藏与书签")), _routes.openBookmarks);
    add("status", ProfileIcon::emoji, veko::tr(this, QStringLiteral("个人状态")), _routes.openPersonalStatus);
    planned("video", ProfileIcon::video, QStringLiteral("创作与视频"),
            QStringLiteral("为后续短视频发布、创作草稿和内容管理预留入口。"));
  } else if (key == QLatin1String("group-ai")) {
    title = veko::tr(this, QStringLiteral("AI 与服务"));
    add("ai", ProfileIcon::sparkle, veko::tr(this, QStringLiteral("AI 与模型")), _routes.openAiProviders);
    planned("data", ProfileIcon::storage, QStringLiteral("数据与存储"),
            QStringLiteral("将提供缓存用量、文件管理和下载偏好。"));
    planned("life", ProfileIcon::widgets, QStringLiteral("生活服务"),
            QStringLiteral("按照 VEKO 规划逐步接入地图、出行和服务订单。"));
    planned("wallet", ProfileIcon::wallet, QStringLiteral("维柯币与钱包"),
            QStringLiteral("为后续维柯币、支付与 NFC 服务保留入口，目前尚未开放交易。"));
  } else if (key == QLatin1String("group-help")) {
    title = veko::tr(this, QStringLiteral("帮助与关于"));
    // The storage row reads the same in every language.
    add("storage", ProfileIcon::storage, veko::tr(this, QStringLiteral("存储与缓存")), _routes.openStorage,
        veko::tr(this, QStringLiteral("查看可清理空间与文件预览")));
    const bool fresh = _session->appUpdates() && _session->appUpdates()->available();
    add("update", ProfileIcon::update, veko::tr(this, QStringLiteral("应用更新")), _routes.openAppUpdate,
        veko::tr(this, fresh ? QStringLiteral("有新版本可用") : QStringLiteral("检查更新")));
    add("help", ProfileIcon::help, veko::tr(this, QStringLiteral("帮助与反馈")),
        information(
            QStringLiteral("帮助与反馈"),
            QStringLiteral("世界用于公开分享，友人动态面向互相关注的朋友。\n\n点击头像可查看主页，"
                           "点击名字旁的按钮可编辑自己的昵称。\n\n账号需要连接服务。遇到问题可以截图交给开发者，"
                           "应用内反馈提交功能正在筹备。")));
    // Read once, so the row and the dialog it opens show the same version. The label is part of
    // this group's signature, so a version that arrives later rebuilds the group.
    const QString label = releaseLabel();
    add(
        "about", ProfileIcon::info, veko::tr(this, QStringLiteral("关于 VEKO")),
        [self, label] {
          if (self)
            self->showInformation(
                veko::tr(self, QStringLiteral("关于 VEKO")),
                veko::tr(self, QStringLiteral("VEKO\n连接世界，也连接身边的人。\n\n版本 {0}"), {label}));
        },
        label);
  }
  if (rows.isEmpty()) return nullptr;
  auto* group = new ProfileSettingGroup(title, rows);
  group->setObjectName(QStringLiteral("profile-") + key);
  return group;
}

QWidget* ProfileScreen::accountActions() {
  QPointer<ProfileScreen> self(this);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto* box = new QWidget();
  box->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  auto* logout =
      new QPushButton(veko::tr(this, _session->demo() ? QStringLiteral("退出演示") : QStringLiteral("退出登录")));
  logout->setObjectName(QStringLiteral("profile-logout"));
  logout->setFlat(true);
  logout->setCursor(Qt::PointingHandCursor);
  ui::setScaledStyleSheet(logout, QStringLiteral("QPushButton{color:%1;font-size:15px;font-weight:600;border:none;"
                                                 "background:transparent;min-height:52px;}")
                                      .arg(css(palette.error())));
  connect(logout, &QPushButton::clicked, this, [self] {
    if (!self || !self->_session) return;
    QPointer<Session> session = self->_session;
    // Signing out can take this screen off the display, so the task reaches the session through
    // its own guarded pointer and does not use the screen.
    spawn(guarded(self,
                  [session]() -> QCoro::Task<void> {
                    if (session) co_await session->logout();
                  }),
          self.data());
  });
  auto* card = new ProfileCard(logout);
  card->setObjectName(QStringLiteral("profile-logout-card"));
  column->addWidget(card);
  auto* remove = new QPushButton(veko::tr(this, QStringLiteral("注销账号")), box);
  remove->setObjectName(QStringLiteral("profile-delete-account"));
  remove->setFlat(true);
  remove->setCursor(Qt::PointingHandCursor);
  ui::setScaledStyleSheet(
      remove, QStringLiteral("QPushButton{color:%1;font-size:12px;border:none;background:transparent;min-height:32px;}")
                  .arg(css(palette.mutedText())));
  connect(remove, &QPushButton::clicked, this, [self] {
    if (!self) return;
    spawn(self->deleteAccount());
  });
  column->addWidget(remove, 0, Qt::AlignHCenter);
  return box;
}

// Opens the dialog and returns without waiting; its answer is not used. Without a navigator
// nothing happens.
void ProfileScreen::showInformation(const QString& title, const QString& body) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) return;
  auto* card = new ui::DialogCard(title, ui::DialogCard::message(body));
  card->setObjectName(QStringLiteral("profile-information"));
  card->addAction(veko::tr(this, QStringLiteral("知道了")), QStringLiteral("filled"), QVariant(true));
  spawn(nav->showDialog(card));
}

// Expects texts that are already translated and puts the body into the {0} of a common notice.
void ProfileScreen::showPlanned(const QString& title, const QString& body) {
  showInformation(
      title, veko::tr(this, QStringLiteral("功能筹备中\n\n{0}\n\n当前入口用于后续升级，暂不提供设置操作。"), {body}));
}

// Asks for a name and sends it to the session. Nothing is sent if the dialog was cancelled, if the
// screen or the session has gone, or if another account is signed in by the time of the answer.
QCoro::Task<void> ProfileScreen::rename() {
  QPointer<ProfileScreen> self(this);
  QPointer<Session> session = _session;
  auto* nav = ui::Navigator::of(this);
  if (!session || !session->user() || !nav) co_return;
  // Noted before the dialog opens, since the name is meant for the account seen at that moment.
  const OpenedAccount noted(session);
  FieldDialog dialog = fieldDialog(this, veko::tr(this, QStringLiteral("编辑昵称")), {},
                                   veko::tr(this, QStringLiteral("昵称")), QStringLiteral("profile-rename-field"),
                                   text(*session->user(), "name"), false, veko::tr(this, QStringLiteral("保存")), 30);
  auto asking = nav->showDialog(dialog.card);
  const std::optional<QVariant> answer = co_await asking;
  // Comes before the tests, so that the field is disposed of on each way out. It is released as
  // not secret, which leaves the shared answer intact for reading below.
  release(dialog.field, false);
  if (!answer || !self || !session || !noted.matches(session)) co_return;
  const QString name = dialog.answer->value;
  // No check of the name here: the server decides.
  auto saving = guarded(self, [session, name]() -> QCoro::Task<void> {
    if (!session) co_return;
    const QJsonObject fields{{QStringLiteral("name"), name}};
    auto updating = session->updateProfile(fields);
    co_await updating;
  });
  co_await saving;
}

// Goes through two states: _choosing while the sheet is open, then _uploading from the choice to
// the end of the update, the picking of a file included. Both block a second run, so each way out
// on which the screen still exists has to clear them and call sync().
QCoro::Task<void> ProfileScreen::changeAvatar() {
  QPointer<ProfileScreen> self(this);
  QPointer<Session> session = _session;
  auto* nav = ui::Navigator::of(this);
  if (_choosing || _uploading || !session || !session->user() || !nav) co_return;
  const OpenedAccount noted(session);
  const bool hasPhoto = !text(*session->user(), "avatarImageId").isEmpty();
  _choosing = true;
  sync();

  auto* sheet = new QWidget();
  sheet->setObjectName(QStringLiteral("profile-avatar-sheet"));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(16, 8, 16, 16);
  column->setSpacing(4);
  auto* heading = new QLabel(veko::tr(this, QStringLiteral("更换头像")), sheet);
  heading->setProperty("role", "title-medium");
  column->addWidget(heading);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto entry = [&](const char* key, ProfileIcon icon, const QString& label, const QString& result) {
    auto* button = new QPushButton(profileIcon(icon, 22, palette.text()), label, sheet);
    button->setObjectName(QLatin1String(key));
    button->setFlat(true);
    button->setIconSize(QSize(22, 22));
    button->setCursor(Qt::PointingHandCursor);
    ui::setScaledStyleSheet(button,
                            QStringLiteral("QPushButton{text-align:left;padding:0 12px;min-height:52px;border:none;"
                                           "font-size:15px;color:%1;background:transparent;}")
                                .arg(css(palette.text())));
    // Closes the sheet with "pick" or "reset" as its result. Dismissing the sheet otherwise brings
    // no value, and the wait below treats that as cancelled.
    connect(button, &QPushButton::clicked, sheet, [sheet, result] {
      if (auto* n = ui::Navigator::of(sheet)) n->popRoute(sheet, QVariant(result));
    });
    column->addWidget(button);
  };
  entry("profile-avatar-pick", ProfileIcon::photoLibrary, veko::tr(this, QStringLiteral("从相册选择")),
        QStringLiteral("pick"));
  // Resetting is offered only when there is a picture to remove.
  if (hasPhoto)
    entry("profile-avatar-reset", ProfileIcon::person, veko::tr(this, QStringLiteral("恢复默认头像")),
          QStringLiteral("reset"));
  auto asking = nav->showSheet(sheet);
  const std::optional<QVariant> chosen = co_await asking;
  // With the screen gone there are no flags left to clear, so this test comes before the others.
  if (!self) co_return;
  if (!chosen || !session || !noted.matches(session)) {
    _choosing = false;
    sync();
    co_return;
  }
  const bool reset = chosen->toString() == QLatin1String("reset");
  // The two flags change together before a single sync(), so no section is built from a moment
  // between them with the button enabled.
  _choosing = false;
  _uploading = true;
  sync();
  try {
    std::optional<QString> imageId;
    bool cancelled = false;
    if (!reset) {
      // A copy in the coroutine frame keeps the function alive while the file is being picked,
      // even if the screen and its _pickPhoto go meanwhile.
      PhotoPicker picker = _pickPhoto;
      auto picking = picker(session);
      imageId = co_await picking;
      // No identifier means the picker was closed without a choice; the update is skipped without
      // a message.
      cancelled = !imageId;
    }
    // Picking can take any length of time, so the account is compared again before the picture is
    // attached to it.
    if (!cancelled && self && session && noted.matches(session)) {
      // A reset sends a JSON null, which is different from leaving the field out; a picked picture
      // sends its identifier as text.
      const QJsonValue value = reset || !imageId ? QJsonValue(QJsonValue::Null) : QJsonValue(*imageId);
      const QJsonObject fields{{QStringLiteral("avatarImageId"), value}};
      auto updating = session->updateProfile(fields);
      co_await updating;
      if (self && session && noted.matches(session))
        toast(self, reset ? QStringLiteral("已恢复默认头像") : QStringLiteral("头像已更新"));
    }
  } catch (...) {
    if (self) toast(self, errorText(std::current_exception()));
  }
  // Success, cancelling and errors meet here, so the flags are cleared in one place and the avatar
  // can be used again.
  if (!self) co_return;
  _choosing = false;
  _uploading = false;
  sync();
}

// Asks for the password, sends the request to delete the account and signs out afterwards. The
// account noted before the dialog is compared three times: after the dialog, before the request
// and before signing out.
QCoro::Task<void> ProfileScreen::deleteAccount() {
  QPointer<ProfileScreen> self(this);
  QPointer<Session> session = _session;
  auto* nav = ui::Navigator::of(this);
  if (!session || !session->user() || !nav) co_return;
  // The demo's table would answer the request: refuse before anything is sent.
  if (session->demo()) {
    toast(this, QStringLiteral("演示账号无需注销。退出后即可使用真实账号。"));
    co_return;
  }
  // The account the person meant: a switch while the dialog is open or the request runs must not
  // delete or sign out another one.
  const OpenedAccount noted(session);
  FieldDialog dialog =
      fieldDialog(this, veko::tr(this, QStringLiteral("注销账号")),
                  veko::tr(this, QStringLiteral("账号、本人消息和动态将删除。由你创建的群也将删除。请输入密码确认。")),
                  veko::tr(this, QStringLiteral("密码")), QStringLiteral("profile-delete-password"), {}, true,
                  veko::tr(this, QStringLiteral("确认注销")), 0);
  auto asking = nav->showDialog(dialog.card);
  const std::optional<QVariant> answer = co_await asking;
  // Holds on to the shared text, so that it can be read and emptied whether or not the dialog
  // still exists.
  std::shared_ptr<FieldText> secret = dialog.answer;
  QJsonObject body;
  // The password goes into the request only after a confirmation; on cancelling, the body stays
  // empty.
  if (answer) body.insert(QStringLiteral("password"), secret->value);
  // The field and the kept copy are emptied now; only the request body holds the password.
  secret->value.fill(QChar(0));
  secret->value.clear();
  release(dialog.field, true);
  // Tested only after the wiping above, so a cancelled dialog or a switched account also leaves
  // the field and the shared text empty.
  if (!answer || !self || !session || !noted.matches(session)) co_return;
  auto deleting = guarded(self, [session, noted, body]() -> QCoro::Task<void> {
    if (!session || !noted.matches(session)) co_return;
    auto request = session->api(QStringLiteral("/me"), QStringLiteral("DELETE"), body);
    // If this throws, the logout below is skipped and the person stays signed in to an account
    // that was not reported as deleted.
    co_await request;
    if (session && noted.matches(session)) co_await session->logout();
  });
  co_await deleting;
}

// ---- AccountSettingsScreen ----

AccountSettingsScreen::AccountSettingsScreen(Session* session, ShellFacts* facts, ShellRoutes routes,
                                             ProfileScreen::AppInfo appInfo, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("account-settings-screen"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QWidget* bar = makeAppBar(this, QStringLiteral("设置与隐私"));
  column->addWidget(bar);
  // The handler for the chat list may stay empty, since the settings-only mode does not list the
  // relationship card that would use it.
  _profile = new ProfileScreen(session, facts, std::move(routes), {}, /*settingsOnly=*/true, std::move(appInfo), this);
  column->addWidget(_profile, 1);
}

// The profile screen inside has a translucent background, so what is painted here shows through
// between its cards.
void AccountSettingsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

}  // namespace veko
