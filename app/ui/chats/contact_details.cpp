/*
 * Shows one contact of a chat: a card with the person, then rows for the safety code, the remark,
 * the mute switch and, where the links offer them, posts and profile. load() and save() bring the
 * server's answers into fields such as _person, _remark and _muted, and rebuild() then sets the
 * widgets from those fields, so a field is written first and the page rebuilt after it. Both are
 * coroutines that may end after the page is gone or the account has changed: they look at their
 * guarded pointer after a wait, and at current() before they take an answer.
 */
#include "app/ui/chats/contact_details.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

using ui::VekoPalette;

// The chat and person passed in fill the page at once; load() replaces them with the server's
// records after the first show. The backend and account are noted here for current() to compare
// with later.
ContactDetailsScreen::ContactDetailsScreen(Session* session, const QVariantMap& chat, const QVariantMap& person,
                                           DetailsLinks links, QWidget* parent)
    : QWidget(parent), _session(session), _chat(chat), _links(std::move(links)), _person(person) {
  setObjectName(QStringLiteral("contact-details"));
  if (!_links.showChatSafety) _links.showChatSafety = safetyDialogOf(session);
  _openedBackend = session->backend();
  _openedAccount = session->userId();
  _remark = chat.value(QStringLiteral("remark")).toString();
  // Only a real boolean counts: a "true" kept as text, or a missing value, leaves the chat
  // unmuted.
  _muted =
      chat.value(QStringLiteral("muted")).typeId() == QMetaType::Bool && chat.value(QStringLiteral("muted")).toBool();
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  outer->addWidget(
      detailsTitleBar(this, QStringLiteral("contact-details"), veko::tr(this, QStringLiteral("聊天资料"))));
  _body = new QWidget();
  _body->setObjectName(QStringLiteral("contact-details-body"));
  _column = new QVBoxLayout(_body);
  _column->setContentsMargins(20, 12, 20, 20);
  _column->setSpacing(14);
  outer->addWidget(detailsScroll(this, _body), 1);
  _pieces = std::make_unique<ui::KeyedColumn>(_column);
  _column->addStretch(1);
  rebuild();
}

// load() reads the preferences from this path and save() patches the same one: the chat id c1
// gives /chats/c1/preferences.
QString ContactDetailsScreen::path() const {
  return QStringLiteral("/chats/") + encodePathSegment(_chat.value(QStringLiteral("id")).toString()) +
         QStringLiteral("/preferences");
}

// True only while the session still has the backend and the account the page was opened with. The
// backend is held weakly, so one that has been destroyed fails the lock and the page no longer
// counts as current. A page opened without an account is never current.
bool ContactDetailsScreen::current() const {
  auto backend = _openedBackend.lock();
  return backend && backend == _session->backend() && _openedAccount && _session->userId() == _openedAccount;
}

// Keeps the id up to its first dash: "7f3a-22c1" gives "VEKO · 7f3a", and an id without a dash is
// shown whole.
QString ContactDetailsScreen::accountTag(const QString& personId) {
  const int dash = personId.indexOf(QLatin1Char('-'));
  return QStringLiteral("VEKO · ") + (dash < 0 ? personId : personId.left(dash));
}

void ContactDetailsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// A widget can be shown many times, but only the first show starts a load; later ones keep what
// the page has. After a failure the retry button loads again.
void ContactDetailsScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_started) return;
  _started = true;
  spawn(load());
}

// Texts and colours are put into the pieces when they are built, and the pieces' keys hold
// neither. So forget() comes first: a rebuild alone would find the keys unchanged and keep the old
// language and theme.
void ContactDetailsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    _pieces->forget();
    rebuild();
  }
}

// A remark that is missing or not a string becomes empty, and only a JSON true mutes: 1 or "true"
// does not. Nothing is redrawn here; the callers rebuild afterwards.
void ContactDetailsScreen::takePreferences(const QJsonObject& preferences) {
  _remark = preferences.value(QLatin1String("remark")).toString();
  _muted = preferences.value(QLatin1String("muted")) == QJsonValue(true);
}

// Fetches the person and the preferences and accepts them only together: if either request or
// check fails, the page shows the error instead. It does not set _loading itself, so whoever
// starts it again must do that.
QCoro::Task<void> ContactDetailsScreen::load() {
  QPointer<ContactDetailsScreen> self(this);
  Session* session = _session;
  const QString userPath =
      QStringLiteral("/users/") + encodePathSegment(_person.value(QStringLiteral("id")).toString());
  const QString preferencesPath = path();
  try {
    // Both requests leave before either answer is awaited.
    auto user = session->api(userPath);
    auto preferences = session->api(preferencesPath);
    const QJsonObject userReply = co_await std::move(user);
    const QJsonObject preferencesReply = co_await std::move(preferences);
    // While the replies were on their way the page may have closed or the account changed; an
    // answer for the earlier account must not reach the fields.
    if (!self || !self->current()) co_return;
    if (!userReply.value(QLatin1String("user")).isObject() ||
        !preferencesReply.value(QLatin1String("preferences")).isObject())
      throw ApiException(QStringLiteral("资料格式不正确"));
    // The record of someone else would show their name, and their id would be the one that later
    // requests of this page ask for.
    QVariantMap person = userReply.value(QLatin1String("user")).toObject().toVariantMap();
    const QString asked = _person.value(QStringLiteral("id")).toString();
    // A reply without an id is accepted, one with another id is refused. Both are compared as
    // text, so a numeric 7 matches "7".
    if (person.contains(QStringLiteral("id")) && person.value(QStringLiteral("id")).toString() != asked)
      throw ApiException(QStringLiteral("资料格式不正确"));
    // Puts the id back as the text that was asked for, also when the reply left it out: the
    // account tag and a later load read it from _person.
    person.insert(QStringLiteral("id"), asked);
    _person = person;
    takePreferences(preferencesReply.value(QLatin1String("preferences")).toObject());
    _loading = false;
    _error.reset();
    rebuild();
  } catch (...) {
    if (!self || !self->current()) co_return;
    _loading = false;
    // The checks that throw come before the first assignment, so a failed load leaves _person,
    // _remark and _muted as they were.
    _error = errorText(std::current_exception());
    rebuild();
  }
}

// Sends just the changed preference, such as {"muted": true}, then takes both remark and mute from
// the reply. The fields are not changed ahead of the answer, so a failed save has nothing to undo.
QCoro::Task<void> ContactDetailsScreen::save(QJsonObject change) {
  // A change made while another save or a load is running is dropped, not queued.
  if (_saving || _loading || !current()) co_return;
  QPointer<ContactDetailsScreen> self(this);
  Session* session = _session;
  const QString target = path();
  // Set before the rebuild, which then disables the remark and mute rows and shows the saving
  // line.
  _saving = true;
  rebuild();
  // A coroutine lambda reads its captures from the lambda object, which must therefore outlive its
  // waits: it is kept in a named local until the guarded call has ended.
  auto body = [self, session, target, change]() -> QCoro::Task<void> {
    auto asking1 = session->api(target, QStringLiteral("PATCH"), change);
    const QJsonObject reply = co_await asking1;
    if (!self || !self->current()) co_return;
    self->takePreferences(reply.value(QLatin1String("preferences")).toObject());
    self->rebuild();
    // The page already shows the new values here, but _saving stays set until the refresh is over,
    // so the rows remain disabled until then.
    co_await session->refresh();
  };
  auto guarding = guarded(this, body);
  co_await guarding;
  // Only the page's existence matters here, not current(): the flag must be cleared even when the
  // account changed during the save.
  if (!self) co_return;
  _saving = false;
  rebuild();
}

namespace {

// The remark dialog: its card, and the field the answer is read from.
std::pair<ui::DialogCard*, QPointer<QLineEdit>> remarkDialog(QWidget* context, const QString& remark, int limit) {
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(veko::tr(context, QStringLiteral("备注名")), content);
  column->addWidget(label);
  auto* field = new QLineEdit(remark, content);
  field->setObjectName(QStringLiteral("remark-field"));
  field->setMaxLength(limit);
  field->setAccessibleName(label->text());
  column->addWidget(field);
  auto* helper = new QLabel(veko::tr(context, QStringLiteral("仅你可见，留空可恢复对方昵称")), content);
  ui::setScaledStyleSheet(helper,
                          QStringLiteral("font-size:12px;color:%1;").arg(css(VekoPalette::of(context).mutedText())));
  auto* counter = new QLabel(content);
  counter->setObjectName(QStringLiteral("remark-counter"));
  counter->setStyleSheet(helper->styleSheet());
  auto count = [field, counter, limit] {
    // Both this count and the field's limit are in UTF-16 units, so an emoji outside the basic
    // plane counts as two.
    counter->setText(QStringLiteral("%1/%2").arg(field->text().size()).arg(limit));
  };
  // textChanged does not fire for the text the field was built with, so the first count is made by
  // hand.
  count();
  QObject::connect(field, &QLineEdit::textChanged, counter, count);
  auto* helpRow = new QHBoxLayout();
  helpRow->addWidget(helper, 1);
  helpRow->addWidget(counter);
  column->addLayout(helpRow);
  auto* card = new ui::DialogCard(veko::tr(context, QStringLiteral("设置备注")), content);
  card->setObjectName(QStringLiteral("remark-dialog"));
  // Cancel answers with no value and Save with true; editRemark() goes on only for true.
  card->addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  QPushButton* ok =
      card->addAction(veko::tr(context, QStringLiteral("保存")), QStringLiteral("filled"), QVariant(true));
  ok->setObjectName(QStringLiteral("remark-save"));
  QObject::connect(field, &QLineEdit::returnPressed, ok, &QPushButton::click);
  QPointer<QLineEdit> editor(field);
  // The card is not in a window yet. The focus waits for the next turn of the event loop, when
  // editRemark() has handed the card to the navigator.
  QTimer::singleShot(0, field, [editor] {
    if (editor) editor->setFocus();
  });
  // The text is read when the dialog answers; the card itself goes a second after it closed.
  return {card, editor};
}

}  // namespace

// Asks for a new remark and saves it trimmed: "  Coach " is sent as "Coach", and spaces alone are
// sent as an empty remark, which clears it.
QCoro::Task<void> ContactDetailsScreen::editRemark() {
  QPointer<ContactDetailsScreen> self(this);
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto [card, editor] = remarkDialog(this, _remark, kRemarkLimit);
  QPointer<QLineEdit> field = editor;
  // Read at the tap, before the route is gone.
  auto typed = std::make_shared<QString>();
  // The text is shared with the connection, so it stays valid whether the card or this coroutine
  // ends first. Only changes are signalled, hence the copy of the starting text that follows.
  QObject::connect(field, &QLineEdit::textChanged, card, [typed](const QString& text) { *typed = text; });
  *typed = field->text();
  const std::optional<QVariant> answer = co_await nav->showDialog(card);
  if (!answer || !answer->toBool() || !self) co_return;
  const QJsonObject request{{QStringLiteral("remark"), typed->trimmed()}};
  // The page may have begun another save or lost its account while the dialog was open; save()
  // checks for that itself.
  co_await save(request);
}

// Adds the pieces from top to bottom. One whose builder is null, such as the loading bar when
// nothing loads, is left out of the page.
void ContactDetailsScreen::rebuild() {
  // Each piece is made again only when what it shows changed; what a save or a load changes besides
  // (enabled states, the switch, the error's text) is set on the pieces in place, so the control that
  // has the keyboard stays.
  const VekoPalette palette = VekoPalette::of(this);
  const QString muted = QStringLiteral("font-size:12px;color:%1;").arg(css(palette.mutedText()));
  const QString name = _person.value(QStringLiteral("name")).toString();
  ui::KeyedColumn& column = *_pieces;

  // The person card.
  column.add(QStringLiteral("person"), QVariantList{_person, _remark}, [&] {
    auto* person = new QWidget(_body);
    person->setObjectName(QStringLiteral("contact-person"));
    auto* personColumn = new QVBoxLayout(person);
    personColumn->setAlignment(Qt::AlignHCenter);
    personColumn->setSpacing(6);
    auto* avatar = new PersonAvatar(_person, 40, _links.facts, person);
    personColumn->addWidget(avatar, 0, Qt::AlignHCenter);
    // A remark takes the place of the name: with remark "Coach" and name "Sam" the title reads
    // Coach and a smaller line below gives Sam. Without a remark the name stands alone.
    auto* nameLabel = new QLabel(shownName(_remark.isEmpty() ? name : _remark), person);
    nameLabel->setObjectName(QStringLiteral("contact-name"));
    // Names, remarks and status lines are people's own text: shown as typed, never read as markup.
    nameLabel->setTextFormat(Qt::PlainText);
    ui::setScaledStyleSheet(nameLabel, QStringLiteral("font-size:22px;font-weight:700;"));
    personColumn->addWidget(nameLabel, 0, Qt::AlignHCenter);
    if (!_remark.isEmpty()) {
      auto* nick = new QLabel(veko::tr(this, QStringLiteral("昵称：{0}"), {isolatedName(name)}), person);
      nick->setObjectName(QStringLiteral("contact-nickname"));
      nick->setTextFormat(Qt::PlainText);
      ui::setScaledStyleSheet(nick, muted);
      personColumn->addWidget(nick, 0, Qt::AlignHCenter);
    }
    const QString status = shownStatus(_person.value(QStringLiteral("statusText")).toString().trimmed());
    auto* chip = new QLabel(status.isEmpty() ? veko::tr(this, QStringLiteral("未设置状态")) : status, person);
    chip->setObjectName(QStringLiteral("contact-status"));
    chip->setTextFormat(Qt::PlainText);
    ui::setScaledStyleSheet(chip, QStringLiteral("font-size:13px;padding:4px 12px;border-radius:12px;background:%1;")
                                      .arg(css(palette.accentContainer())));
    personColumn->addWidget(chip, 0, Qt::AlignHCenter);
    auto* tag = new QLabel(accountTag(_person.value(QStringLiteral("id")).toString()), person);
    tag->setObjectName(QStringLiteral("contact-tag"));
    tag->setTextFormat(Qt::PlainText);
    ui::setScaledStyleSheet(tag, muted);
    personColumn->addWidget(tag, 0, Qt::AlignHCenter);
    return person;
  });

  column.add(QStringLiteral("loading"), {},
             _loading ? std::function<QWidget*()>([&] {
               auto* bar = new QProgressBar(_body);
               bar->setObjectName(QStringLiteral("contact-loading"));
               // An empty range turns the bar into a busy indicator, as the progress of a load is
               // not known.
               bar->setRange(0, 0);
               bar->setFixedHeight(2);
               bar->setTextVisible(false);
               return bar;
             })
                      : nullptr);
  QWidget* notice = column.add(QStringLiteral("error"), {},
                               _error ? std::function<QWidget*()>([&] { return errorNotice(); }) : nullptr);
  // The notice's key is empty, so a second failure reuses the same widget and its new text has to
  // be set here. The retry button rests while a load runs.
  if (notice) {
    notice->findChild<Notice*>()->setText(*_error);
    _held.setEnabled(notice->findChild<QPushButton*>(QStringLiteral("contact-retry")), !_loading);
  }
  column.add(QStringLiteral("options"), {}, [&] {
    QVBoxLayout* options = nullptr;
    QWidget* card = detailsCard(_body, &options);
    // The column of rows belongs to this card's layout, so it is made anew whenever the card is;
    // one kept from an earlier card would point at a layout that is gone.
    _options = std::make_unique<ui::KeyedColumn>(options);
    return card;
  });
  // Needs _options, which the piece above creates on the first pass.
  showOptions();
  column.add(QStringLiteral("saving"), {},
             _saving ? std::function<QWidget*()>([&] {
               auto* saving = new QLabel(veko::tr(this, QStringLiteral("正在保存…")), _body);
               saving->setObjectName(QStringLiteral("contact-saving"));
               ui::setScaledStyleSheet(saving, muted);
               return saving;
             })
                     : nullptr,
             0, Qt::AlignHCenter);
  column.end();
}

QWidget* ContactDetailsScreen::errorNotice() {
  QPointer<ContactDetailsScreen> self(this);
  auto* notice = new QWidget(_body);
  notice->setObjectName(QStringLiteral("contact-error"));
  auto* row = new QHBoxLayout(notice);
  row->setContentsMargins(0, 0, 0, 0);
  auto* text = new Notice(_error.value_or(QString()), true, notice);
  row->addWidget(text, 1);
  auto* retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), notice);
  retry->setObjectName(QStringLiteral("contact-retry"));
  retry->setProperty("variant", "text");
  connect(retry, &QPushButton::clicked, this, [self] {
    // Stops a second click from starting a parallel load. The error is kept meanwhile, so the
    // notice and the loading bar show together.
    if (!self || self->_loading) return;
    self->_loading = true;  // the notice stays until this load ends
    self->rebuild();
    spawn(self->load());
  });
  row->addWidget(retry);
  ui::bindRetryToNotice(notice, text->shownText(), retry);
  return notice;
}

// Rows are built once and kept; the remark's line, the switch and the enabled states are set again
// on each pass.
void ContactDetailsScreen::showOptions() {
  QPointer<ContactDetailsScreen> self(this);
  ui::KeyedColumn& options = *_options;
  const QString chatId = _chat.value(QStringLiteral("id")).toString();
  const bool demo = _session->demo();
  // The demo flag is the row's key, so the row is made again if the session's demo state changes.
  options.add(QStringLiteral("safety"), demo, [&] {
    auto* safety = new OptionRow(QStringLiteral("contact-safety"), veko::tr(this, QStringLiteral("聊天安全码")), {},
                                 true, [self, chatId] {
                                   if (self && self->_links.showChatSafety) self->_links.showChatSafety(self, chatId);
                                 });
    safety->setEnabled(!demo);
    return safety;
  });
  // A failed load also blocks changes: _error is cleared only by a load that succeeds, and until
  // then the remark and mute shown may not be the server's.
  const bool changeable = !_loading && !_saving && !_error;
  const QString remarkLine = _remark.isEmpty() ? veko::tr(this, QStringLiteral("设置仅自己可见的备注名")) : _remark;
  // The cast holds because the builder under this key makes an OptionRow.
  auto* remark = static_cast<OptionRow*>(options.add(QStringLiteral("remark"), {}, [&] {
    return new OptionRow(QStringLiteral("contact-remark"), veko::tr(this, QStringLiteral("备注")), remarkLine, true,
                         [self] {
                           if (!self) return;
                           spawn(self->editRemark());
                         });
  }));
  remark->subtitleLabel()->setText(remarkLine);
  _held.setEnabled(remark, changeable);
  options.add(QStringLiteral("remark-divider"), {}, [&] { return detailsDivider(_body); });
  QWidget* mute = options.add(QStringLiteral("mute"), {}, [&] {
    auto* mute = new OptionRow(QStringLiteral("contact-mute"), veko::tr(this, QStringLiteral("消息免打扰")),
                               veko::tr(this, QStringLiteral("关闭此会话的通知，未读消息仍会保留")), false, {});
    auto* toggle = new QCheckBox();
    toggle->setObjectName(QStringLiteral("contact-mute-switch"));
    toggle->setAccessibleName(veko::tr(this, QStringLiteral("消息免打扰")));
    // clicked comes from the user's action and not from setChecked(), so putting the switch back,
    // or setting it in a rebuild, starts no further save. With _muted false, a tap gives on =
    // true: the switch returns to off, true is sent, and the reply's rebuild turns it on.
    connect(toggle, &QCheckBox::clicked, this, [self, toggle](bool on) {
      if (!self) return;
      // The switch shows the server's answer, not the tap.
      toggle->setChecked(self->_muted);
      spawn(self->save(QJsonObject{{QStringLiteral("muted"), on}}));
    });
    mute->setTrailing(toggle);
    return mute;
  });
  mute->findChild<QCheckBox*>(QStringLiteral("contact-mute-switch"))->setChecked(_muted);
  _held.setEnabled(mute, changeable);
  // The person's posts and profile belong to the feed family; without it the rows are not offered.
  if (_links.social.openUserProfile) {
    // The person is read at the tap, not when the row is built, so a row made before the load
    // ended still opens the loaded record.
    auto open = [self](bool postsOnly) {
      if (!self || !self->_links.social.openUserProfile) return;
      spawn(self->_links.social.openUserProfile(self, self->_person, postsOnly));
    };
    options.add(QStringLiteral("posts-divider"), {}, [&] { return detailsDivider(_body); });
    options.add(QStringLiteral("posts"), {}, [&] {
      return new OptionRow(QStringLiteral("contact-posts"), veko::tr(this, QStringLiteral("TA 的动态圈")),
                           veko::tr(this, QStringLiteral("公开动态和对你可见的好友动态")), true,
                           [open] { open(true); });
    });
    options.add(QStringLiteral("profile-divider"), {}, [&] { return detailsDivider(_body); });
    options.add(QStringLiteral("profile"), {}, [&] {
      return new OptionRow(QStringLiteral("contact-profile"), veko::tr(this, QStringLiteral("个人主页")), {}, true,
                           [open] { open(false); });
    });
  }
  options.end();
}

}  // namespace veko
