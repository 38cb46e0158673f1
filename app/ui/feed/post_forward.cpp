/*
 * Lets the user pick a friend or an AI private chat to receive a post, and sends it there or
 * copies its text. The session's friends and AI conversations are turned into small JSON targets,
 * filtered by the search text and handed to a lazy list as keys; the list calls back with a key to
 * get a row, and a click on that row starts the send coroutine. The same rebuild step follows a
 * search edit, a relevant session change, a send starting or ending, and a language or palette
 * change. One optional key marks the running send, and while it is set the controls are off. Code
 * resuming after an await first tests that the sheet still exists and, before acting for the
 * account, that this account is still current.
 */
#include "app/ui/feed/post_forward.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/feed_icons.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/search_field.h"
#include "app/ui/shell_facts.h"
#include "app/ui/spoken.h"

namespace veko {

using ui::VekoPalette;

// The client prefix is taken once from the clock, in milliseconds times 1000, and stays fixed for
// the life of the sheet: opened at 1700000000123 it is "forward-1700000000123000". A sheet opened
// at another millisecond gets another prefix, so its forwards count as new ones.
PostForwardSheet::PostForwardSheet(Session* session, ShellFacts* facts, QJsonObject post, QWidget* parent)
    : QWidget(parent),
      _session(session),
      _facts(facts),
      _post(std::move(post)),
      _account(session),
      _clientPrefix(QStringLiteral("forward-") + QString::number(QDateTime::currentMSecsSinceEpoch() * 1000)) {
  setObjectName(QStringLiteral("post-forward-sheet"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 4, 20, 12);
  column->setSpacing(10);
  auto* title = new QLabel(veko::tr(this, QStringLiteral("转发给")), this);
  title->setObjectName(QStringLiteral("post-forward-title"));
  ui::setScaledStyleSheet(title, QStringLiteral("font-size:20px;font-weight:700;"));
  column->addWidget(title);
  _search = makeSearchField(this);
  _search->setObjectName(QStringLiteral("forward-search-input"));
  connect(_search, &QLineEdit::textChanged, this, [this] { rebuild(); });
  column->addWidget(_search);
  _list = new ui::LazyList([this](const QString& id) { return makeRow(id); }, this);
  _list->setObjectName(QStringLiteral("post-forward-list"));
  _list->setEstimatedRowHeight(60);
  column->addWidget(_list, 1);
  auto* line = new QFrame(this);
  line->setProperty("role", "divider");
  line->setFixedHeight(1);
  column->addWidget(line);
  _copy = new QPushButton(this);
  _copy->setObjectName(QStringLiteral("post-forward-copy"));
  _copy->setProperty("variant", "text");
  connect(_copy, &QPushButton::clicked, this, [this] { copyText(); });
  column->addWidget(_copy, 0, Qt::AlignLeft);
  // Without a session there is nothing to listen to; the sheet still builds and shows its empty
  // state, as targets() then returns nothing.
  if (session) {
    connect(session, &Session::changed, this, [this] {
      if (!_disposed && shownChanged()) rebuild();
    });
  }
  // Comes last because rebuild() uses _search, _list and _copy, which have no value until the
  // lines above have set them.
  rebuild();
}

// Compares the session's lists and the pair {account is current, key being sent to} with the
// copies rebuild() stored. The search text is not part of it, since an edit there calls rebuild()
// directly.
bool PostForwardSheet::shownChanged() const {
  if (!_session) return false;
  return !Session::sameList(_friends, _session->friends()) ||
         !Session::sameList(_aiChats, _session->aiConversations()) ||
         _shown != QVariantList{current(), _sendingTo.value_or(QString())};
}

PostForwardSheet::~PostForwardSheet() { _disposed = true; }

bool PostForwardSheet::current() const { return !_disposed && _account.matches(_session); }

// Joins the fixed prefix and the target's id, so a retry to target "42" gives the same
// "forward-1700000000123000:42" again.
QString PostForwardSheet::clientIdFor(const QString& targetId) const {
  return _clientPrefix + QLatin1Char(':') + targetId;
}

QList<QJsonObject> PostForwardSheet::targets() const {
  QList<QJsonObject> all;
  if (!_session) return all;
  for (const QJsonObject& person : _session->friends()) all.append(person);
  for (const QJsonObject& chat : _session->aiConversations()) {
    // Must be exactly the boolean true: a conversation without the field, or with a number in it,
    // is left out.
    if (chat.value(QLatin1String("inPrivateChats")) != QJsonValue(true)) continue;
    // A string accountName wins even when it is empty; the title stands in only when the field is
    // missing or of another type.
    const QJsonValue accountName = chat.value(QLatin1String("accountName"));
    QJsonObject target{
        {QStringLiteral("id"), chat.value(QLatin1String("id"))},
        {QStringLiteral("name"), accountName.isString() ? accountName : chat.value(QLatin1String("title"))},
        {QStringLiteral("ai"), true}};
    if (chat.contains(QLatin1String("accountAvatar")))
      target.insert(QStringLiteral("avatarImageId"), chat.value(QLatin1String("accountAvatar")));
    all.append(target);
  }
  // Matches a piece of the name anywhere, ignoring case and outer spaces: " LI " finds "Alice". A
  // query of spaces alone filters nothing.
  const QString query = _search->text().trimmed().toLower();
  if (query.isEmpty()) return all;
  QList<QJsonObject> kept;
  for (const QJsonObject& target : all)
    if (target.value(QLatin1String("name")).toVariant().toString().toLower().contains(query)) kept.append(target);
  return kept;
}

// The target is taken by value because rebuild() replaces the rows while this coroutine is
// suspended, and the coroutine's own copy outlives the row that was clicked.
QCoro::Task<void> PostForwardSheet::send(QJsonObject target) {
  if (!current() || sending()) co_return;
  QPointer<PostForwardSheet> self(this);
  Session* session = _session;
  const bool ai = target.value(QLatin1String("ai")) == QJsonValue(true);
  const QString name = target.value(QLatin1String("name")).toVariant().toString();
  const QString message =
      ai ? veko::tr(this, QStringLiteral("将这条动态分享给 {0}？你在该私聊继续对话时，所选模型可以读取这条动态。"),
                    {isolatedName(name)})
         : veko::tr(this, QStringLiteral("发送给{0}？"), {isolatedName(name)});
  auto asking = confirm(this, veko::tr(this, QStringLiteral("转发动态")), message);
  const bool yes = co_await asking;
  // The question can stay open for long: by the time it is answered the sheet may be destroyed or
  // another account signed in, and then nothing is sent.
  if (!yes || !self || !self->current()) co_return;
  const QString targetId = idOf(target);
  // The confirmation gave the keyboard back to the row it was asked from, which is off while the send runs:
  // it is let go meanwhile and comes back to that row made anew (a refusal leaves the sheet open), else the
  // sheet's opener takes it as the sheet closes.
  std::optional<ui::KeyboardHandover> handover;
  handover.emplace(this);
  // Holds the list key, not the bare id, because makeRow() compares it with a row's key to place
  // the progress ring. From here sending() is true, so the rebuild() below switches the controls
  // off.
  _sendingTo = keyOf(target);
  if (auto* nav = ui::Navigator::of(this)) nav->setDismissible(this, false);
  rebuild();
  // The post's id becomes one path segment, as on the card.
  const QString path = QStringLiteral("/posts/") +
                       encodePathSegment(_post.value(QLatin1String("id")).toVariant().toString()) +
                       QStringLiteral("/forward");
  QJsonObject body{{QStringLiteral("clientId"), clientIdFor(targetId)}};
  // A shared copy keeps the backend of the account that opened the sheet alive across the awaits.
  const std::shared_ptr<Backend> backend = _account.backend;
  // Mutable because the body gets its recipient field inside. A lambda coroutine reads its
  // captures from the lambda object, so that object has to last until the awaits in it have ended.
  auto work = [self, session, backend, path, body, ai, target]() mutable -> QCoro::Task<void> {
    if (!self || !self->current()) co_return;
    if (ai) {
      // The session's router would read this path as a chat share whatever the query says: an AI
      // chat's share stays with the backend.
      body.insert(QStringLiteral("conversationId"), target.value(QLatin1String("id")));
      auto forwarding = backend->call(path + QStringLiteral("?target=ai"), QStringLiteral("POST"), body);
      co_await forwarding;
    } else {
      body.insert(QStringLiteral("userId"), target.value(QLatin1String("id")));
      auto forwarding = session->api(path, QStringLiteral("POST"), body);
      co_await forwarding;
    }
    // The forward has gone out by now; if the account changed meanwhile, the refresh, the toast
    // and the closing are skipped. An exception from either await also skips the closing, and the
    // sheet stays for another try.
    if (!self || !self->current()) co_return;
    auto refreshing = session->refresh();
    co_await refreshing;
    if (!self || !self->current()) co_return;
    toast(self, QStringLiteral("动态已转发"));
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  };
  auto running = guarded(this, work);
  co_await running;
  // Reached after success and after a handled failure alike. If closing has already destroyed the
  // sheet, its members must not be touched.
  if (!self) co_return;
  _sendingTo.reset();
  if (auto* nav = ui::Navigator::of(this)) nav->setDismissible(this, true);
  rebuild();
  // Released after rebuild(), when the rows are enabled again and can take the keyboard.
  handover.reset();
}

// Puts the author's name and the body on two lines, such as "Ann" above "Hello". A missing field
// reads as an empty string, so a post without text still copies the name.
void PostForwardSheet::copyText() {
  if (!current() || sending()) return;
  const QString name = _post.value(QLatin1String("author")).toObject().value(QLatin1String("name")).toString();
  QApplication::clipboard()->setText(name + QLatin1Char('\n') + _post.value(QLatin1String("body")).toString());
  toast(this, QStringLiteral("动态文字已复制"));
  if (auto* nav = ui::Navigator::of(this)) nav->popRoute(this);
}

void PostForwardSheet::rebuild() {
  if (_disposed) return;
  const bool live = current();
  const VekoPalette palette = VekoPalette::of(this);
  // Read when the sheet itself holds the keyboard, while a send has every control of it off.
  setAccessibleName(veko::tr(this, QStringLiteral("转发给")));
  labelSearchField(_search, veko::tr(this, QStringLiteral("搜索友人或 AI")));
  _search->setEnabled(!sending());
  _copy->setText(veko::tr(this, QStringLiteral("复制文字")));
  _copy->setIcon(chatIcon(ChatIcon::copy, 18, palette.mutedText()));
  _copy->setEnabled(live && !sending());
  // The row with the keyboard is made again by the list, which gives its namesake the keyboard back.
  const QList<QJsonObject> list = targets();
  // Stored together with the rows they produce; shownChanged() measures the next session change
  // against these copies.
  if (_session) {
    _friends = _session->friends();
    _aiChats = _session->aiConversations();
  }
  _shown = QVariantList{live, _sendingTo.value_or(QString())};
  QHash<QString, QJsonObject> records;
  QStringList keys;
  keys.reserve(list.size());
  for (const QJsonObject& target : list) {
    const QString key = keyOf(target);
    // The first record of a key wins, which keeps the keys unique and in step with _records:
    // friends with ids 7, 9, 7 give two rows.
    if (records.contains(key)) continue;
    records.insert(key, target);
    keys.append(key);
  }
  // Has to be in place before the list gets its keys, because makeRow() looks each key up here.
  _records = std::move(records);
  // The made rows show the account, the send and the look as they are now; rows out of view are made so.
  _list->setKeys(keys);
  _list->refreshAll();
  // Holds both when there is nobody to forward to and when the search matches no name.
  if (list.isEmpty()) {
    auto* empty = new QuietEmpty(ui::Glyph::people, veko::tr(this, QStringLiteral("暂无可转发的友人")),
                                 veko::tr(this, QStringLiteral("互相关注后可以转发。对方需有权查看原动态。")));
    empty->setObjectName(QStringLiteral("post-forward-empty"));
    _list->setEmptyWidget(empty);
  } else {
    _list->setEmptyWidget(nullptr);
  }
}

QString PostForwardSheet::keyOf(const QJsonObject& target) {
  // The account's own AI conversations are keyed where no id the server gives a person reaches: a person
  // listed under a conversation's id would take its row, and the conversation would be shown nowhere.
  const QString id = idOf(target);
  return target.value(QLatin1String("ai")) == QJsonValue(true) ? ui::LazyList::ownKey(id) : ui::LazyList::itemKey(id);
}

// Builds one row from the record stored under the key. The click handler keeps its own copy of
// that record, so it sends to the target the row was made for even after _records is replaced.
QWidget* PostForwardSheet::makeRow(const QString& key) {
  const QJsonObject target = _records.value(key);
  const bool live = current();
  const VekoPalette palette = VekoPalette::of(this);
  QPointer<PostForwardSheet> self(this);
  const bool ai = target.value(QLatin1String("ai")) == QJsonValue(true);
  const QString name = target.value(QLatin1String("name")).toVariant().toString();
  auto* row = new QPushButton(_list);
  row->setObjectName(QStringLiteral("forward-target-") + idOf(target));
  row->setFlat(true);
  row->setMinimumHeight(60);
  row->setCursor(Qt::PointingHandCursor);
  // The visible AI label is a separate widget, so its words are joined to the button's accessible
  // name here.
  row->setAccessibleName(ai ? isolatedName(name) + spokenComma(this) + veko::tr(this, QStringLiteral("AI 私聊"))
                            : shownName(name));
  row->setEnabled(live && !sending());
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 6, 8, 6);
  line->setSpacing(12);
  auto* avatar = new PersonAvatar(target.toVariantMap(), 20, _facts, row);
  // The avatar, the labels and the mark let the mouse through, so a click on them reaches the
  // button beneath.
  avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  line->addWidget(avatar);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* title = new QLabel(shownName(name), row);
  // Keeps a name containing markup, such as "<b>", as literal text instead of letting the label
  // render it.
  title->setTextFormat(Qt::PlainText);
  title->setAttribute(Qt::WA_TransparentForMouseEvents);
  texts->addWidget(title);
  if (ai) {
    auto* kind = new QLabel(veko::tr(this, QStringLiteral("AI 私聊")), row);
    kind->setAttribute(Qt::WA_TransparentForMouseEvents);
    ui::setScaledStyleSheet(kind, QStringLiteral("font-size:12px;color:%1;").arg(css(palette.mutedText())));
    texts->addWidget(kind);
  }
  line->addLayout(texts, 1);
  // An empty optional equals no key, so with no send running each row shows the forward mark. The
  // ring needs no mouse setting, as the rows are disabled while it is visible.
  if (_sendingTo == key) {
    line->addWidget(new ui::ProgressRing(20, row));
  } else {
    auto* mark = new QLabel(row);
    mark->setPixmap(feedIcon(FeedIcon::forward, 20, palette.mutedText()).pixmap(20, 20));
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(mark);
  }
  connect(row, &QPushButton::clicked, this, [self, target] {
    if (self) spawn(self->send(target));
  });
  return row;
}

void PostForwardSheet::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Rows take their texts and icon colours when they are made, so a new language or palette needs
  // them made again.
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) rebuild();
}

QCoro::Task<void> forwardPost(QWidget* from, Session* session, ShellFacts* facts, QVariantMap post) {
  if (!session || !from) co_return;
  const QJsonObject record = QJsonObject::fromVariantMap(post);
  auto* nav = ui::Navigator::of(from);
  const bool allowed = session->worldControl().allows(record, QStringLiteral("forward"));
  // Both conditions are settled before the sheet is created, since it is built without a parent
  // and needs the navigator to show it. A missing navigator ends the call silently.
  if (!allowed || !nav) {
    if (!allowed) toast(from, QStringLiteral("这条动态暂未开放转发。"));
    co_return;
  }
  auto* sheet = new PostForwardSheet(session, facts, record);
  auto showing = nav->showSheet(sheet, /*dismissible=*/true, 0.72);
  co_await showing;
}

}  // namespace veko
