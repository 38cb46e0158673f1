/*
 * Asks a moderator for a reason, posts a public warning with it, and pages through the posts under
 * moderation as cards. A press on a card's button runs warn(), which goes through warnPost() and
 * moderationReason() and then loads the first page again. load() alone fills _posts; the list
 * knows its rows by their index there, as decimal strings, and has card() make the widget for
 * each. _loading keeps a second load from starting and greys the buttons, so showState() has to
 * follow each change of it.
 */
#include "app/ui/reports/moderation.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/backend/api.h"
#include "app/core/base/spawn.h"
#include "app/core/reports/reports.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/reports/report_parts.h"
#include "app/ui/reports/report_photo.h"
#include "app/ui/spoken.h"

namespace veko {

// The reason travels as the result of the dialog's route: the confirm button pops the card with
// the trimmed text, and the wait at the end reads it back. Without a context or a navigator the
// answer is none, and no dialog is built.
QCoro::Task<std::optional<QString>> moderationReason(QWidget* context, QString title, QString hint) {
  auto* nav = context ? ui::Navigator::of(context) : nullptr;
  if (!nav) co_return std::nullopt;
  auto* content = new QWidget();
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  auto* label = textLabel(veko::tr(context, QStringLiteral("处理理由")), QStringLiteral("label"), content);
  column->addWidget(label);
  // Made before the field because limitedTextArea() takes it, yet added to the column last, below
  // the error line.
  auto* counter = textLabel(QString(), QStringLiteral("muted"), content);
  counter->setAlignment(Qt::AlignRight);
  QPlainTextEdit* field = limitedTextArea(content, 2, 5, kModerationReasonMaxChars, counter);
  field->setObjectName(QStringLiteral("moderation-reason"));
  field->setAccessibleName(label->text());
  label->setBuddy(field);
  column->addWidget(field);
  auto* help = textLabel(veko::tr(context, hint), QStringLiteral("muted"), content);
  help->setObjectName(QStringLiteral("moderation-reason-hint"));
  ui::capLines(help, 3, 4);
  column->addWidget(help);
  auto* problem = new ui::InlineError(content);
  problem->setProperty("role", "body");
  problem->setObjectName(QStringLiteral("moderation-reason-error"));
  problem->belongsTo(field);
  column->addWidget(problem);
  column->addWidget(counter);
  // Typing takes the error away again, so it does not stand beside a reason that is being written.
  QObject::connect(field, &QPlainTextEdit::textChanged, problem, [problem] { problem->setError({}); });

  auto* card = new ui::DialogCard(veko::tr(context, title), content);
  card->setObjectName(QStringLiteral("moderation-reason-dialog"));
  card->addAction(veko::tr(context, QStringLiteral("取消")), QStringLiteral("text"), std::nullopt);
  QPushButton* confirm =
      card->addAction(veko::tr(context, QStringLiteral("确认")), QStringLiteral("filled"), std::nullopt);
  confirm->setObjectName(QStringLiteral("moderation-reason-confirm"));
  // The confirmation closes the dialog only with a reason.
  QObject::disconnect(confirm, &QPushButton::clicked, card, nullptr);
  // The text is trimmed before the test, so a reason of blanks alone counts as empty: the error
  // shows and the dialog stays open. With the card as context object the connection ends with the
  // card.
  QObject::connect(confirm, &QPushButton::clicked, card, [card, field, problem, context] {
    const QString reason = field->toPlainText().trimmed();
    if (reason.isEmpty()) {
      problem->setError(veko::tr(context, QStringLiteral("请填写处理理由")));
      return;
    }
    if (auto* navigator = ui::Navigator::of(card)) navigator->popRoute(card, QVariant(reason));
  });
  // The zero timer runs once control is back in the event loop, by which time showDialog() below
  // has been called; focus set right here would go to a field that is not on screen yet. If the
  // field goes first, the call is dropped.
  QTimer::singleShot(0, field, [field] { field->setFocus(Qt::OtherFocusReason); });
  auto showing = nav->showDialog(card);
  const std::optional<QVariant> answer = co_await showing;
  // No answer and an answer without a valid value both read as cancelled.
  if (!answer || !answer->isValid()) co_return std::nullopt;
  co_return answer->toString();
}

// Takes the account before the dialog opens and compares it after the dialog closes, so a reason
// typed under one account is not posted under another. Nothing is caught here: a failed request
// throws past the toast to the caller.
QCoro::Task<void> warnPost(QWidget* context, Session* session, QString postId) {
  if (!session) co_return;
  // Both the widget and the session may go while the dialog is open, so they are held weakly
  // across the wait.
  QPointer<QWidget> alive(context);
  QPointer<Session> live(session);
  const OpenedAccount asked(session);
  auto asking = moderationReason(context, QStringLiteral("警告此动态"),
                                 QStringLiteral("警告理由会在动态中公开显示，请勿填写举报人的私人信息。"));
  const std::optional<QString> reason = co_await asking;
  if (!reason || !alive || !asked.sameAsOpened(live)) co_return;
  const QJsonObject body{{QStringLiteral("action"), QStringLiteral("warning")}, {QStringLiteral("reason"), *reason}};
  // The id is encoded as one path segment, so a slash or question mark in it cannot lead to
  // another path.
  auto posting =
      live->api(QStringLiteral("/moderation/posts/") + encodePathSegment(postId), QStringLiteral("POST"), body);
  co_await posting;
  // The warning is posted whether or not the widget still stands; only the toast needs it.
  if (alive) toast(alive, QStringLiteral("处理已保存"));
}

// ---- review page ----

ModerationPostsScreen::ModerationPostsScreen(Session* session, QWidget* parent)
    : QWidget(parent), _session(session), _opened(session) {
  setObjectName(QStringLiteral("moderation-posts-screen"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  page->addWidget(makeAppBar(this, QStringLiteral("动态审核")));
  auto* head = new QWidget(this);
  auto* headColumn = new QVBoxLayout(head);
  headColumn->setContentsMargins(24, 4, 24, 8);
  headColumn->setSpacing(8);
  _role = textLabel(QString(), QStringLiteral("muted"), head);
  _role->setObjectName(QStringLiteral("moderation-role-line"));
  headColumn->addWidget(_role);
  _status = LoadStatus::add(head, headColumn, QStringLiteral("moderation"), [this] { spawn(load()); });
  page->addWidget(head);

  // The keys are indexes into _posts, written by load() and read back by card().
  _list = new ui::LazyList([this](const QString& key) { return card(key); }, this);
  _list->setObjectName(QStringLiteral("moderation-posts"));
  _list->setEstimatedRowHeight(160);
  _list->setPadding(0, 24);
  _list->setRefresh([this]() { return load(); });
  _more = variantButton(QString(), QStringLiteral("text"), QStringLiteral("moderation-more"), nullptr);
  connect(_more, &QPushButton::clicked, this, [this] { spawn(load(true)); });
  _list->setFooter(_more);
  page->addWidget(_list, 1);
  // showState() writes to the role line, the status, the button and the list, so it can run only
  // after all of them are made.
  showState();
  spawn(load());
}

ModerationPostsScreen::~ModerationPostsScreen() = default;

// Tells whether the session is still on the account this screen was opened with; load() leaves out
// a reply when it is not.
bool ModerationPostsScreen::current() const { return _opened.sameAsOpened(_session); }

void ModerationPostsScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange || event->type() == QEvent::PaletteChange) {
    showState();
    // The rows in their new words or colours, where the reader is.
    _list->refreshAll();
  }
}

void ModerationPostsScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

// Returns at once while another load runs, whichever page is asked for. With `older` it appends
// the page after the last post held, but with no posts yet it asks for the first page instead. A
// failed load keeps the posts already held and sets the error.
QCoro::Task<void> ModerationPostsScreen::load(bool older) {
  if (_loading) co_return;
  QPointer<ModerationPostsScreen> self(this);
  _loading = true;
  showState();
  const bool append = older && !_posts.isEmpty();
  bool remade = false;
  QString path = QStringLiteral("/moderation/posts?");
  // The last post held is the cursor: with ids 9, 8, 7 held, the request says before=7 and the
  // reply goes behind them.
  if (append) path += QStringLiteral("before=") + encodeQueryValue(_posts.last().value(QLatin1String("id")).toString());
  try {
    auto asking = _session->api(path);
    const QJsonObject reply = co_await asking;
    if (!self) co_return;
    // A reply for an account that is no longer current is dropped, but the code after the try
    // block still runs, so _loading is cleared and the buttons come back.
    if (current()) {
      const QList<QJsonObject> page = rows(reply.value(QLatin1String("posts")));
      if (append) {
        _posts << page;
      } else {
        _posts = page;
        remade = true;
      }
      _hasMore = literallyTrue(reply.value(QLatin1String("hasMore")));
      _error.clear();
    }
  } catch (const ApiException&) {
    if (!self) co_return;
    _error = errorText(std::current_exception());
  } catch (...) {
    if (!self) co_return;
    _error = QStringLiteral("加载失败");
  }
  // Cleared before the keys are set, because card() reads it: a card made while it was still true
  // would start with a grey button.
  _loading = false;
  QStringList keys;
  // Three posts give the keys 0, 1, 2; a further page of two adds 3 and 4 and leaves the first
  // three as they were, so an appended page does not disturb the cards above it.
  for (int i = 0; i < _posts.size(); ++i) keys << QString::number(i);
  // A new first page makes every card again in one pass, so the card that had the keyboard gives it to its
  // namesake (emptying the list first would lose where it was).
  remade ? _list->setKeysRemade(keys) : _list->setKeys(keys);
  showState();
}

QCoro::Task<void> ModerationPostsScreen::warn(QString postId) {
  QPointer<ModerationPostsScreen> self(this);
  Session* session = _session;
  auto work = [self, session, postId]() -> QCoro::Task<void> {
    if (!self) co_return;
    auto warning = warnPost(self, session, postId);
    co_await warning;
  };
  // A lambda coroutine reads its captures from the lambda object, so `work` stays a local here
  // until the wait on it is over.
  auto running = guarded(this, work);
  co_await running;
  if (!self) co_return;
  // The reload greys every card's button and makes the cards again: the keyboard waits for the same card's
  // button instead of moving on through the page meanwhile.
  ui::KeyboardHandover handover(this);
  auto reloading = load();
  // Awaited rather than spawned, so that `handover` stays in scope until the reload is through.
  co_await reloading;
}

void ModerationPostsScreen::showState() {
  // With no session or no role the comparison below is false, so the narrower text shows for
  // everything but the founder role.
  const std::optional<QString> role = _session ? moderationRole(*_session) : std::nullopt;
  _role->setText(role == QStringLiteral("founder")
                     ? veko::tr(this, QStringLiteral("可审核世界与友人动态；不能调取他人私聊或群组消息。"))
                     : veko::tr(this, QStringLiteral("仅可审核世界公开动态。")));
  _status.show(this, _error, _loading);
  _more->setText(veko::tr(this, QStringLiteral("加载更多")));
  _more->setEnabled(!_loading);
  _list->setPaging(_hasMore ? ui::LazyList::Paging::more : ui::LazyList::Paging::none);
  // Cards already made are found by the object name card() gives their button; cards made later
  // read _loading for themselves.
  for (auto* button : _list->findChildren<QPushButton*>(QStringLiteral("moderation-warn")))
    button->setEnabled(!_loading);
}

// Builds one post's card from the record at that index, and returns null for an index outside
// _posts. Its texts are translated as it is built, so a change of language needs the cards made
// again.
QWidget* ModerationPostsScreen::card(const QString& key) {
  const int index = key.toInt();
  if (index < 0 || index >= _posts.size()) return nullptr;
  const QJsonObject post = _posts.at(index);
  auto* box = new QFrame();
  box->setObjectName(QStringLiteral("moderation-post"));
  box->setProperty("role", "card");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(24, 16, 24, 12);
  column->setSpacing(6);
  // Any scope other than "public", a missing one included, is titled as a friends' post.
  const QString scope = post.value(QLatin1String("scope")).toString() == QLatin1String("public")
                            ? veko::tr(this, QStringLiteral("世界动态"))
                            : veko::tr(this, QStringLiteral("友人动态"));
  const QString author = post.value(QLatin1String("author")).toObject().value(QLatin1String("name")).toString();
  // The name is set apart, so that direction controls in it cannot reorder the scope that follows.
  auto* title = textLabel(isolatedName(author) + QStringLiteral(" · ") + scope, QStringLiteral("label"), box);
  title->setObjectName(QStringLiteral("moderation-post-title"));
  column->addWidget(title);
  auto* body = textLabel(excerptText(post.value(QLatin1String("body")).toString(), kBlockLetters, kBlockLines),
                         QStringLiteral("body"), box);
  body->setObjectName(QStringLiteral("moderation-post-body"));
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(body);
  // The spoken name is joined from the texts as shown, so a long body is cut for a screen reader
  // where it is cut on screen.
  QString spoken = title->text() + spokenComma(this) + body->text();
  const QJsonValue moderation = post.value(QLatin1String("moderation"));
  if (moderation.isObject()) {
    const QJsonObject m = moderation.toObject();
    // Only "removed" reads as deleted; any other state reads as warned.
    const QString state = m.value(QLatin1String("state")).toString() == QLatin1String("removed")
                              ? veko::tr(this, QStringLiteral("已删除"))
                              : veko::tr(this, QStringLiteral("已警告"));
    auto* line =
        textLabel(state + QStringLiteral("：") +
                      excerptText(m.value(QLatin1String("reason")).toString(), kModerationReasonMaxChars, kBlockLines),
                  QStringLiteral("muted"), box);
    line->setObjectName(QStringLiteral("moderation-post-state"));
    column->addWidget(line);
    spoken += spokenComma(this) + line->text();
  }
  const QString id = post.value(QLatin1String("id")).toString();
  // An absent imageId and a null one both mean no photo, hence the two tests. The photo itself is
  // asked for by the post's id.
  if (post.contains(QLatin1String("imageId")) && !post.value(QLatin1String("imageId")).isNull()) {
    auto* photo = new ProtectedReportPhoto(
        _session, QStringLiteral("/moderation/posts/") + encodePathSegment(id) + QStringLiteral("/image"), box);
    // The list measured the card with the picture still loading.
    connect(photo, &ProtectedReportPhoto::settled, _list, [list = _list] { list->remeasure(); });
    column->addWidget(photo, 0, Qt::AlignLeft);
  }
  auto* warn = variantButton(veko::tr(this, QStringLiteral("警告动态")), QStringLiteral("text"),
                             QStringLiteral("moderation-warn"), box);
  warn->setEnabled(!_loading);
  // Captures the post's id, not its index: a reload may put another post at this index while the
  // dialog is open.
  connect(warn, &QPushButton::clicked, this, [this, id] { spawn(this->warn(id)); });
  column->addWidget(warn, 0, Qt::AlignRight);
  box->setAccessibleName(spoken);
  return box;
}

}  // namespace veko
