/*
 * Shows a dialog for editing an AI account's name, bio and picture and for enabling its group
 * replies on this device. openAiAccount loads the account list, picks the matching entry and wraps
 * an AccountDialog in a card, whose save button is then handed to the form. Each button starts a
 * coroutine that marks the form busy, so only one of them runs at a time. After waiting, these
 * coroutines first check that the dialog still exists, and those that change the account's data
 * also check that the session is still the one the dialog was opened for.
 */
#include "app/ui/ai/ai_account.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_icons.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/kit.h"
#include "app/ui/opened_account.h"
#include "app/ui/shell_facts.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace veko {

namespace {

// Parameters, not captures: the coroutine outlives the call that starts it.
QCoro::Task<void> readImage(QPointer<Session> session, QString imageId, QPointer<ImageRead> target) {
  // Declared outside the try so that the result is handed over in one place, after the check that
  // the requester still exists.
  QByteArray bytes;
  bool failed = false;
  try {
    if (!session) co_return;
    auto reading = session->image(imageId);
    bytes = co_await reading;
  } catch (...) {
    failed = true;
  }
  if (!target) co_return;
  if (failed) {
    target->fail();
  } else {
    target->finish(bytes);
  }
}

// Source texts, translated only when shown; {0} takes the number of unanswered messages.
const QString kEnabledText = QStringLiteral("本设备已获授权，在线时响应群内 @ 和引用。");
const QString kBudgetStopText = QStringLiteral("已达到调用上限：{0} 条 @ 或引用未回答。");

// The dialog's state and widgets; lives as long as the dialog card.
class AccountDialog : public QWidget {
 public:
  AccountDialog(Session* session, QString accountId, QJsonObject account, PhotoPicker pickPhoto, OpenedAccount opened)
      : _session(session),
        _accountId(std::move(accountId)),
        _pickPhoto(std::move(pickPhoto)),
        _opened(std::move(opened)) {
    setObjectName(QStringLiteral("ai-account-form"));
    setFixedWidth(360);
    // A missing or null id becomes nullopt, which save later sends as JSON null. This has to be
    // set before the avatar is built, because person() reads it.
    _avatarImageId = account.value(QLatin1String("avatarImageId")).isString()
                         ? std::optional<QString>(account.value(QLatin1String("avatarImageId")).toString())
                         : std::nullopt;
    _facts = new ShellFacts(this);
    // The backend object's address as text: enough to tell backends apart while the program runs,
    // and meaningless in another run.
    _facts->setBackendIdentity(QString::number(reinterpret_cast<quintptr>(_opened.backend.get())));
    // The reader may be called after the session is gone, so it holds a weak pointer and readImage
    // checks it.
    QPointer<Session> weak(session);
    _facts->setImageReader([weak](const QString& imageId, ImageRead* read) { spawn(readImage(weak, imageId, read)); });

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    auto* head = new QHBoxLayout();
    _avatar = new PersonAvatar(person(account.value(QLatin1String("profileName")).toString()), 25, _facts, this);
    head->addWidget(_avatar);
    auto* model = new QLabel(aiLineText(account.value(QLatin1String("model")).toString()), this);
    model->setTextFormat(Qt::PlainText);
    model->setStyleSheet(QStringLiteral("font-weight:700;"));
    head->addWidget(model, 1);
    _change = new QToolButton(this);
    _change->setObjectName(QStringLiteral("ai-account-avatar"));
    _change->setIcon(aiIcon(AiIcon::editAvatar, 20, ui::VekoPalette::of(this).mutedText()));
    _change->setToolTip(veko::tr(this, QStringLiteral("更换头像")));
    _change->setAccessibleName(_change->toolTip());
    _change->setAutoRaise(true);
    head->addWidget(_change);
    column->addLayout(head);

    column->addWidget(new QLabel(veko::tr(this, QStringLiteral("昵称")), this));
    _name = new QLineEdit(account.value(QLatin1String("profileName")).toString(), this);
    _name->setObjectName(QStringLiteral("ai-account-name"));
    // QLineEdit also cuts text it already holds, so a longer stored name appears shortened to 40,
    // and save sends what the field holds.
    _name->setMaxLength(40);
    _name->setAccessibleName(veko::tr(this, QStringLiteral("昵称")));
    column->addWidget(_name);
    column->addWidget(new QLabel(veko::tr(this, QStringLiteral("简介")), this));
    _bio = new QLineEdit(account.value(QLatin1String("statusText")).toString(), this);
    _bio->setObjectName(QStringLiteral("ai-account-bio"));
    _bio->setMaxLength(160);
    _bio->setAccessibleName(veko::tr(this, QStringLiteral("简介")));
    column->addWidget(_bio);
    _enable = new QPushButton(veko::tr(this, QStringLiteral("在此设备启用群回复")), this);
    _enable->setObjectName(QStringLiteral("ai-account-enable"));
    _enable->setProperty("variant", "outlined");
    column->addWidget(_enable);
    _notice = new QLabel(this);
    _notice->setObjectName(QStringLiteral("ai-account-notice"));
    _notice->setTextFormat(Qt::PlainText);
    _notice->setWordWrap(true);
    _notice->hide();
    column->addWidget(_notice);
    // The owner pays for the account's answers: when the call budget left messages unanswered, say so.
    if (const int stopped = session->aiRunner().budgetStops(_accountId); stopped > 0) {
      // The count is read once here; calls stopped while the dialog is open show up the next time
      // it is opened.
      auto* budget = new QLabel(veko::tr(this, kBudgetStopText, {QString::number(stopped)}), this);
      budget->setObjectName(QStringLiteral("ai-account-budget"));
      budget->setTextFormat(Qt::PlainText);
      budget->setWordWrap(true);
      column->addWidget(budget);
    }

    // Previews the name on the avatar with each keystroke; person() adds the current picture
    // again, so typing does not lose it.
    connect(_name, &QLineEdit::textChanged, this, [this] { _avatar->setPerson(person(_name->text())); });
    connect(_change, &QToolButton::clicked, this, [this] { spawn(changeAvatar()); });
    connect(_enable, &QPushButton::clicked, this, [this] { spawn(enable()); });
  }

  // Takes over a button the card has already made. Every earlier connection to its clicked signal
  // is dropped, including whatever the card attached, so this must run after addAction.
  void attach(QPushButton* save) {
    _save = save;
    // Saving closes the dialog only once the server took the change.
    disconnect(save, &QPushButton::clicked, nullptr, nullptr);
    // The parameter hides the method of the same name, hence `this->`.
    connect(save, &QPushButton::clicked, this, [this] { spawn(this->save()); });
  }

  // Compares the session with the snapshot openAiAccount took before loading, so a change during
  // the load counts as well.
  bool current() const { return _opened.sameAsOpened(_session); }

 private:
  QVariantMap person(const QString& name) const {
    QVariantMap p{{"name", name}};
    if (_avatarImageId) p.insert(QStringLiteral("avatarImageId"), *_avatarImageId);
    return p;
  }

  // The flag turns away a second coroutine, and the disabled buttons show it. The text fields stay
  // editable, and _save is null until attach has run.
  void setBusy(bool busy) {
    _busy = busy;
    _change->setEnabled(!busy);
    _enable->setEnabled(!busy);
    if (_save) _save->setEnabled(!busy);
  }

  // The runner's and the session's refusals are written as the other shown texts are, and translated the
  // same way; a server's own words have no row and show as written, on a line's length.
  void showNotice(const QString& text) {
    _notice->setText(aiLineText(veko::tr(this, text)));
    // An empty text hides the line again.
    _notice->setVisible(!text.isEmpty());
  }

  // Picks a picture and previews it; the server learns of it only through save.
  QCoro::Task<void> changeAvatar() {
    if (_busy || !_session) co_return;
    QPointer<AccountDialog> self(this);
    setBusy(true);
    std::optional<QString> imageId;
    std::exception_ptr failure;
    try {
      auto picking = _pickPhoto(_session);
      imageId = co_await picking;
    } catch (...) {
      // Kept for later, because the dialog must be known to exist before setBusy or the toast can
      // use it.
      failure = std::current_exception();
    }
    if (!self) co_return;  // a picture that comes back after the dialog closed is dropped
    setBusy(false);
    if (failure) {
      toast(this, errorText(failure));
    } else if (imageId && current()) {
      // Reached only with an id, so a pick that returns none leaves the present picture alone.
      _avatarImageId = imageId;
      _avatar->setPerson(person(_name->text()));
    }
  }

  // Success and failure both end as a text in the notice line, so the buttons come back either
  // way.
  QCoro::Task<void> enable() {
    if (_busy || !_session) co_return;
    QPointer<AccountDialog> self(this);
    setBusy(true);
    QString notice;
    try {
      auto enabling = _session->aiRunner().enable(_accountId);
      co_await enabling;
      notice = kEnabledText;
    } catch (...) {
      notice = errorText(std::current_exception());
    }
    if (!self) co_return;
    showNotice(notice);
    setBusy(false);
  }

  QCoro::Task<void> save() {
    if (_busy || !current()) co_return;
    QPointer<AccountDialog> self(this);
    QPointer<Session> session = _session;
    setBusy(true);
    // The values are copied before the request starts, so anything typed while it runs is not part
    // of this save.
    const QJsonObject body{
        {"name", _name->text()},
        {"bio", _bio->text()},
        {"avatarImageId", _avatarImageId ? QJsonValue(*_avatarImageId) : QJsonValue(QJsonValue::Null)}};
    try {
      // The id is encoded as one path segment, so a slash in it cannot change which address is
      // called.
      auto patching =
          session->api(QStringLiteral("/ai/accounts/") + encodePathSegment(_accountId), QStringLiteral("PATCH"), body);
      co_await patching;
      if (!self || !current()) co_return;
      // A failed refresh is a failed save too: the dialog must not stay busy with nothing running.
      auto refreshing = session->refreshAiConversations();
      co_await refreshing;
    } catch (...) {
      const QString text = errorText(std::current_exception());
      if (!self) co_return;
      if (!current()) co_return;
      // Only a failure makes the form usable again, with the typed values still there. If it was
      // the refresh that failed, the server already has the change, and saving again just sends
      // the fields once more.
      setBusy(false);
      showNotice(text);
      co_return;
    }
    if (!self) co_return;
    // The dialog closes with true, the same value the save action was given in openAiAccount.
    if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this, QVariant(true));
  }

  QPointer<Session> _session;
  QString _accountId;
  PhotoPicker _pickPhoto;
  const OpenedAccount _opened;
  std::optional<QString> _avatarImageId;
  bool _busy = false;
  ShellFacts* _facts;
  PersonAvatar* _avatar;
  QToolButton* _change;
  QLineEdit *_name, *_bio;
  QPushButton* _enable;
  QPushButton* _save = nullptr;
  QLabel* _notice;
};

}  // namespace

QCoro::Task<void> openAiAccount(QWidget* opener, Session* session, QString accountId, PhotoPicker pickPhoto) {
  // Weak pointers taken before the first wait, since the opener and the session may both be gone
  // when the list arrives.
  QPointer<QWidget> screen(opener);
  QPointer<Session> owner(session);
  if (!session) co_return;
  const OpenedAccount opened(session);
  std::optional<QJsonObject> account;
  // `account` is captured by reference: it lives in this coroutine's frame, which stays suspended
  // until the load is done.
  auto loading = guarded(opener, [owner, accountId, &account]() -> QCoro::Task<void> {
    if (!owner) co_return;
    auto listing = owner->api(QStringLiteral("/ai/accounts"));
    const QJsonObject reply = co_await listing;
    for (const QJsonValue& row : reply.value(QLatin1String("accounts")).toArray()) {
      if (row.toObject().value(QLatin1String("id")).toString() == accountId) {
        account = row.toObject();
        break;
      }
    }
    // Thrown inside the guarded call, so an id absent from the list takes the same path as a
    // failed request.
    if (!account) throw ApiException(utf8Text("找不到该 AI 账号"), 0);
  });
  co_await loading;
  // Nothing opens if the account was not found, the opener is gone or the session changed during
  // the load.
  if (!account || !screen || !opened.sameAsOpened(owner)) co_return;
  auto* nav = ui::Navigator::of(screen);
  if (!nav) co_return;
  auto* form = new AccountDialog(owner, accountId, *account, std::move(pickPhoto), opened);
  auto* card = new ui::DialogCard(veko::tr(screen, QStringLiteral("AI 账号资料")), form);
  card->setObjectName(QStringLiteral("ai-account-dialog"));
  // The 360 repeats the form's fixed width, so the two must change together; the sum is 416.
  card->setMinimumWidth(360 + 2 * 24 + 8);
  card->addAction(veko::tr(screen, QStringLiteral("关闭")), QStringLiteral("text"), QVariant(false));
  form->attach(card->addAction(veko::tr(screen, QStringLiteral("保存")), QStringLiteral("filled"), QVariant(true)));
  auto showing = nav->showDialog(card);
  co_await showing;
}

}  // namespace veko
