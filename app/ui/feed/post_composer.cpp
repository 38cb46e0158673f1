/*
 * Builds a page for writing one post and sends it to the backend of the account the page opened
 * with. User actions change plain fields such as the scope, the chosen identity and the photo id,
 * and refresh() then writes those fields back into the widgets. The network work runs in
 * coroutines that raise a busy flag, wait, and check after the wait that the page still exists
 * before touching it. A reply counts only while current() holds. The keyboard shortcut and the
 * button both end in publish(), which repeats the checks the button's enabled state stands for.
 */
#include "app/ui/feed/post_composer.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/display_elements.h"
#include "app/ui/feed/audience_chooser.h"
#include "app/ui/feed/post_icons.h"
#include "app/ui/feed/post_text_limit.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/tab_panes.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/page_parts.h"
#include "app/ui/shell_facts.h"
#include "app/ui/spoken.h"

namespace veko {

namespace {

// These two strings are also the values publish() sends as the post's scope. The initial _scope in
// the header spells "friends" out again, so it has to change together with kFriends.
const QString kFriends = QStringLiteral("friends");
const QString kPublic = QStringLiteral("public");

// The key becomes the object name and not the text, which refresh() or the caller fills in. Plain
// text format keeps markup in a text from being interpreted.
QLabel* noteLabel(QWidget* parent, const QString& key) {
  auto* label = new QLabel(parent);
  label->setObjectName(key);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  return label;
}

// HexArgb writes the colour as #AARRGGBB, so a translucent palette colour keeps its alpha, which
// the default name() would drop. The colour is read at the moment of the call, so callers ask
// again on each refresh.
QString mutedCss(QWidget* widget, int px) {
  return QStringLiteral("font-size:%1px;color:%2;")
      .arg(px)
      .arg(ui::VekoPalette::of(widget).mutedText().name(QColor::HexArgb));
}

}  // namespace

// Builds the fixed widgets once, mostly without texts or states. refresh() touches nearly all of
// them, so it may run only after the last one exists, and loadIdentities() comes after that
// because it calls refresh() itself.
ComposeScreen::ComposeScreen(Session* session, ShellFacts* facts, PhotoPicker pickPhoto, QWidget* parent)
    : QWidget(parent), _session(session), _facts(facts), _pickPhoto(std::move(pickPhoto)), _account(session) {
  setObjectName(QStringLiteral("post-compose-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  QWidget* bar = makeAppBar(this, QStringLiteral("发布动态"));
  _publish = new QPushButton(bar);
  _publish->setObjectName(QStringLiteral("post-compose-publish"));
  _publish->setProperty("variant", "filled");
  connect(_publish, &QPushButton::clicked, this, [this] { spawn(publish()); });
  // The cast is unchecked: it relies on makeAppBar() giving the bar a horizontal box layout.
  static_cast<QHBoxLayout*>(bar->layout())->addWidget(_publish);
  outer->addWidget(bar);

  QWidget* body = nullptr;
  QScrollArea* scroll = ui::makeCentredScroll(this, 680, &body);
  _content = scroll;
  outer->addWidget(scroll, 1);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 8, 20, 24);
  column->setSpacing(12);

  _pausedNote = noteLabel(body, QStringLiteral("post-compose-paused"));
  column->addWidget(_pausedNote);
  _header = new QWidget(body);
  _header->setObjectName(QStringLiteral("post-compose-identity"));
  _headerRow = new QHBoxLayout(_header);
  _headerRow->setContentsMargins(0, 0, 0, 0);
  _headerRow->setSpacing(10);
  column->addWidget(_header);
  _picker = new QWidget(body);
  _picker->setObjectName(QStringLiteral("post-compose-identities"));
  // A layout constructed with a widget installs itself on it. rebuildPicker() fetches it through
  // layout() and casts it to QVBoxLayout, so the type here must stay the same.
  new QVBoxLayout(_picker);
  _picker->layout()->setContentsMargins(0, 0, 0, 0);
  column->addWidget(_picker);

  _editor = new QPlainTextEdit(body);
  _editor->setObjectName(QStringLiteral("post-compose-input"));
  _editor->setFrameShape(QFrame::NoFrame);
  _editor->setTabChangesFocus(true);
  // eventFilter() of this page then sees key presses before the editor does, which is how
  // Ctrl+Enter is caught.
  _editor->installEventFilter(this);
  // The field is between five and ten lines high plus 12 pixels: with a line spacing of 20 that is
  // 112 to 212. The font is measured once, here.
  const int line = _editor->fontMetrics().lineSpacing();
  _editor->setMinimumHeight(line * 5 + 12);
  _editor->setMaximumHeight(line * 10 + 12);
  limitLength(_editor, kMaxLength);
  column->addWidget(_editor);
  _counter = new QLabel(body);
  _counter->setObjectName(QStringLiteral("post-compose-counter"));
  _counter->setAlignment(Qt::AlignRight);
  column->addWidget(_counter);
  // Typing updates the counter alone; a full refresh() for each key press is not needed, since no
  // other control depends on the text.
  connect(_editor, &QPlainTextEdit::textChanged, this, [this] {
    _counter->setText(QStringLiteral("%1/%2").arg(visibleLength(_editor->toPlainText())).arg(kMaxLength));
  });

  _photoBox = new QWidget(body);
  _photoColumn = new QVBoxLayout(_photoBox);
  _photoColumn->setContentsMargins(0, 0, 0, 0);
  _removePhoto = new QPushButton(_photoBox);
  _removePhoto->setObjectName(QStringLiteral("post-compose-remove-photo"));
  _removePhoto->setProperty("variant", "text");
  // Removing is allowed while another photo uploads: attach() stores an id only when the picker
  // returns one, so the new photo simply takes the empty place.
  connect(_removePhoto, &QPushButton::clicked, this, [this] {
    if (_publishing || !current()) return;
    _photoId.reset();
    refresh();
  });
  _photoColumn->addWidget(_removePhoto, 0, Qt::AlignLeft);
  column->addWidget(_photoBox);
  _addPhoto = new QPushButton(body);
  _addPhoto->setObjectName(QStringLiteral("post-compose-photo"));
  _addPhoto->setProperty("variant", "outlined");
  connect(_addPhoto, &QPushButton::clicked, this, [this] { spawn(attach()); });
  column->addWidget(_addPhoto, 0, Qt::AlignLeft);

  _ownOptions = new QWidget(body);
  auto* own = new QVBoxLayout(_ownOptions);
  own->setContentsMargins(0, 0, 0, 0);
  own->setSpacing(10);
  // Index 0 means friends and 1 means public. refresh() maps the scope back to an index in the
  // same order, so the labels, this callback and that line must change together.
  _scopeTabs = new ui::SegmentTabs(
      {veko::tr(this, QStringLiteral("仅好友可见")), veko::tr(this, QStringLiteral("公开"))}, 0,
      [this](int index) { selectScope(index == 0 ? kFriends : kPublic); }, _ownOptions);
  _scopeTabs->setObjectName(QStringLiteral("post-compose-scope"));
  own->addWidget(_scopeTabs, 0, Qt::AlignLeft);
  _aiShare = new QCheckBox(veko::tr(this, QStringLiteral("允许友人转发给自己的 AI")), _ownOptions);
  _aiShare->setObjectName(QStringLiteral("post-compose-ai-share"));
  // Runs for the user's own toggles: refresh() blocks the box's signals while it sets the check
  // mark, so this does not call itself in a circle.
  connect(_aiShare, &QCheckBox::toggled, this, [this](bool on) {
    _allowAiShare = on;
    refresh();
  });
  own->addWidget(_aiShare);
  _scopeNote = noteLabel(_ownOptions, QStringLiteral("post-compose-scope-note"));
  own->addWidget(_scopeNote);
  auto* divider = new QFrame(_ownOptions);
  divider->setProperty("role", "divider");
  divider->setFixedHeight(1);
  own->addWidget(divider);
  QPointer<ComposeScreen> self(this);
  _audience = new OptionRow(QStringLiteral("post-audience-entry"), QString(), QString(), true, [self] {
    if (self) spawn(self->chooseAudience());
  });
  _audience->setParent(_ownOptions);
  own->addWidget(_audience);
  column->addWidget(_ownOptions);

  _groupNote = noteLabel(body, QStringLiteral("post-compose-group-note"));
  column->addWidget(_groupNote);
  _revokedNote = noteLabel(body, QStringLiteral("post-compose-revoked"));
  _revokedNote->setProperty("tone", "error");
  column->addWidget(_revokedNote);
  _switchedNote = noteLabel(body, QStringLiteral("post-compose-switched"));
  _switchedNote->setProperty("tone", "error");
  column->addWidget(_switchedNote);
  column->addStretch(1);

  // The session may be null; then nothing is connected and refresh() hides the content.
  if (session) connect(session, &Session::changed, this, [this] { sessionChanged(); });
  refresh();
  spawn(loadIdentities());
}

// Guarded pointers to the page are cleared by the base class destructors, which run after this
// one. Until then _disposed makes current() false, and the raised request number makes an identity
// reply still on its way count as outdated.
ComposeScreen::~ComposeScreen() {
  _disposed = true;
  ++_identityRequests;
}

// The condition for acting on the page at all. Coroutines ask it again after each wait, because
// the account can change while they are suspended.
bool ComposeScreen::current() const { return !_disposed && _account.matches(_session); }

// Only an actual JSON true in canPost counts: a missing field, the number 1 or the string "true"
// leaves the group out.
QList<QJsonObject> ComposeScreen::postableIdentities() const {
  QList<QJsonObject> out;
  for (const QJsonObject& row : _identities) {
    if (row.value(QLatin1String("kind")).toString() == QLatin1String("group") &&
        row.value(QLatin1String("canPost")) == QJsonValue(true))
      out.append(row);
  }
  return out;
}

// Searches all identities and not just the postable ones, so a group that lost its right to post
// but is still listed keeps its name in the header. The result is empty for the own identity and
// for a group no longer in the list.
QJsonObject ComposeScreen::selectedIdentity() const {
  if (!_identityId) return {};
  for (const QJsonObject& row : _identities)
    if (idOf(row) == *_identityId) return row;
  return {};
}

// Without a session nothing counts as paused.
bool ComposeScreen::paused() const { return _session && _session->worldControl().paused; }

// Switches between the own identity (none) and a group, keeping the own scope and exclusions aside
// meanwhile. The call is ignored while the page is busy or an identity list is loading, as the
// reply could change which groups may post.
void ComposeScreen::selectIdentity(std::optional<QString> id) {
  if (!current() || _publishing || _uploading || _identitiesLoading) return;
  if (!id) {
    if (!_identityId) return;
    _identityId.reset();
    _revoked = false;
    _scope = _savedScope;
    _excluded = _savedExcluded;
  } else {
    // Saved only when leaving the own identity. Say the scope is friends with two people excluded:
    // choosing group A saves that and sets public with nobody excluded, choosing group B then
    // saves nothing, and going back restores friends and the two people. Saving on each choice
    // would overwrite them with the group's values.
    if (!_identityId) {
      _savedScope = _scope;
      _savedExcluded = _excluded;
    }
    _identityId = id;
    _revoked = false;
    _scope = kPublic;
    _excluded.clear();
  }
  refresh();
}

void ComposeScreen::selectScope(const QString& scope) {
  if (current() && !_publishing && !_uploading && !groupSelected()) _scope = scope;
  refresh();  // a refused choice puts the control back
}

// Replaces the whole list instead of adding to it, so an empty list lifts all exclusions.
void ComposeScreen::setExcluded(QList<QJsonObject> people) {
  _excluded = std::move(people);
  refresh();
}

// Fetches the identities and works out whether the chosen group may still post. It serves the
// first load, the retry and reload buttons, and publish() after a refused group post.
QCoro::Task<void> ComposeScreen::loadIdentities() {
  if (!current()) co_return;
  QPointer<ComposeScreen> self(this);
  Session* session = _session;
  const OpenedAccount asked(session);
  // Numbers the requests so that only the newest reply is used. If request 1 is still running when
  // a retry starts request 2, reply 1 finds 2 in the counter and leaves without clearing the
  // loading flag, which by then belongs to request 2.
  const int request = ++_identityRequests;
  _identitiesLoading = true;
  _identitiesFailed = false;
  refresh();
  bool failed = false;
  QJsonObject reply;
  try {
    auto asking = session->api(QStringLiteral("/me/post-identities"));
    reply = co_await asking;
  } catch (...) {
    // Only noted here, so that a failure passes the same checks as a reply: the error of an
    // outdated request must not cover the state of a newer one.
    failed = true;
  }
  if (!self || !self->current() || self->_identityRequests != request) co_return;
  // A failure leaves the identities, the chosen one and _revoked as they were, so the draft does
  // not lose its publisher over a failed reload.
  if (failed) {
    _identitiesLoading = false;
    _identitiesFailed = true;
  } else {
    if (!asked.sameAsOpened(session)) co_return;
    _identities = rows(reply.value(QLatin1String("identities")));
    ++_identitiesTaken;
    _identitiesLoading = false;
    // A group counts as revoked both when it has gone from the list and when it is listed without
    // canPost. The choice itself stays, so publish() refuses the post instead of quietly sending
    // it under the user's own name.
    if (_identityId) {
      const QList<QJsonObject> postable = postableIdentities();
      _revoked = std::none_of(postable.begin(), postable.end(),
                              [&](const QJsonObject& row) { return idOf(row) == *_identityId; });
    } else {
      _revoked = false;
    }
  }
  refresh();
}

QCoro::Task<void> ComposeScreen::chooseAudience() {
  if (!current() || _publishing || _uploading || groupSelected()) co_return;
  QPointer<ComposeScreen> self(this);
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  // The control with the keyboard stays as it is: the navigator gives it the keyboard back when the chooser
  // closes.
  auto pushing = nav->push(new PostAudienceScreen(_session, _facts, _excluded));
  const std::optional<QVariant> picked = co_await pushing;
  // No result leaves the exclusions untouched, whereas an empty list that was picked clears them.
  if (!self || !self->current() || !picked) co_return;
  QList<QJsonObject> people;
  for (const QVariant& person : picked->toList()) people.append(QJsonObject::fromVariantMap(person.toMap()));
  self->setExcluded(people);
}

// Lets the user pick a photo and keeps the id it gets. _uploading is raised before the picker
// opens, so a second attach(), a publish() or a change of identity is refused for the whole time.
QCoro::Task<void> ComposeScreen::attach() {
  if (_publishing || _uploading || !current() || !_pickPhoto) co_return;
  QPointer<ComposeScreen> self(this);
  Session* session = _session;
  const PhotoPicker pick = _pickPhoto;
  _uploading = true;
  refresh();
  // A coroutine lambda reads its captures from the closure object and not from its own frame.
  // Keeping the closure as a named local holds it alive in this coroutine until the wait below is
  // over.
  auto work = [self, session, pick]() -> QCoro::Task<void> {
    auto picking = pick(session);
    const std::optional<QString> id = co_await picking;
    // When the picker returns nothing, a photo attached earlier stays.
    if (self && self->current() && id) self->_photoId = id;
  };
  auto running = guarded(this, work);
  co_await running;
  // Only the page's existence is checked, not current(): the flag must be lowered on a page whose
  // account has changed too.
  if (!self) co_return;
  _uploading = false;
  refresh();
}

// Checks the draft, freezes it into a request body, sends it and closes the page on success.
// Refusals happen before _publishing is raised, so they change nothing. The checks are needed even
// though refresh() disables the button, because Ctrl+Enter comes here directly.
QCoro::Task<void> ComposeScreen::publish() {
  if (_publishing || _uploading || !current()) co_return;
  // A pause stops public and group posts only; a post to friends still goes out.
  if (paused() && (groupSelected() || _scope == kPublic)) {
    toast(this, QStringLiteral("世界动态暂时关闭，草稿已保留。"));
    co_return;
  }
  if (groupSelected() && _revoked) {
    toast(this, QStringLiteral("这个群已不能以群身份发布，请选择本人或重新加载权限"));
    co_return;
  }
  const QString text = _editor->toPlainText();
  // Spaces and line breaks alone do not count as content, but a photo without text does. The
  // trimmed copy serves this test alone: the text is sent as typed.
  if (text.trimmed().isEmpty() && !_photoId) {
    toast(this, QStringLiteral("先写一点内容吧"));
    co_return;
  }
  QJsonObject body{{QStringLiteral("body"), text}, {QStringLiteral("scope"), groupSelected() ? kPublic : _scope}};
  // The field is left out for public and group posts, even if the box was ticked before the scope
  // changed.
  if (!groupSelected() && _scope == kFriends) body.insert(QStringLiteral("allowAiShare"), _allowAiShare);
  if (_identityId) body.insert(QStringLiteral("publisherId"), *_identityId);
  if (_photoId) body.insert(QStringLiteral("imageId"), *_photoId);
  // The array is sent with every post and is empty for a group. The ids are passed on as the JSON
  // values they arrived as, without conversion.
  QJsonArray excluded;
  if (!groupSelected())
    for (const QJsonObject& person : _excluded) excluded.append(person.value(QLatin1String("id")));
  body.insert(QStringLiteral("excludedUserIds"), excluded);

  QPointer<ComposeScreen> self(this);
  Session* session = _session;
  // An own reference keeps the backend alive until the request ends, even if the page is destroyed
  // meanwhile. It is the backend of the account the page opened with, not whichever the session
  // has by then.
  const std::shared_ptr<Backend> backend = _account.backend;
  const bool group = groupSelected();
  // Greyed while it publishes: the keyboard goes from here straight to where publishing leads (the control
  // that opened the page), or back to where it was when publishing fails, not down the page's controls.
  ui::KeyboardHandover handover(this);
  _publishing = true;
  refresh();
  auto send = [self, session, backend, body, group]() -> QCoro::Task<void> {
    // C++ does not allow co_await inside a catch handler, so the exception is stored and dealt
    // with after the try block, where the identities can be reloaded.
    std::exception_ptr failure;
    int status = 0;
    try {
      auto posting = backend->call(QStringLiteral("/posts"), QStringLiteral("POST"), body);
      co_await posting;
    } catch (const ApiException& e) {
      failure = std::current_exception();
      status = e.status();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A withdrawn right shows as revoked before the server's words do.
      if (self && self->current() && group && status == 403) {
        auto reloading = self->loadIdentities();
        co_await reloading;
      }
      std::rethrow_exception(failure);
    }
    if (!self || !self->current()) co_return;
    auto refreshing = session->refresh();
    co_await refreshing;
    // The session refresh is another wait during which the page can vanish or the account can
    // change, so the check is repeated before the page closes itself.
    if (!self || !self->current()) co_return;
    if (auto* nav = ui::Navigator::of(self)) nav->popRoute(self);
  };
  auto running = guarded(this, send);
  co_await running;
  // After success the page may already be gone. If it still exists, the flag is lowered whatever
  // the outcome, and the draft becomes editable again unless the account has changed.
  if (!self) co_return;
  _publishing = false;
  refresh();
}

void ComposeScreen::sessionChanged() {
  if (_disposed) return;
  // Another account must not see or send this draft. Clearing the editor also resets the counter
  // through textChanged. While the account is the same, a session change leads to a refresh alone,
  // which picks up a pause or a changed name.
  if (!current()) {
    _editor->clear();
    _photoId.reset();
    _excluded.clear();
  }
  refresh();
}

// Shows one of four things: a failure with a retry button, a loading bar, the list of identities,
// or nothing at all.
void ComposeScreen::rebuildPicker() {
  // Made again only when what it shows changes (the identities, the one chosen, what may be pressed, the
  // language or the colours): a refresh for the photo, the audience or the text keeps the lines and the chip
  // the keyboard is on.
  const QString shown =
      QStringList{QString::number(_identitiesTaken),
                  QString::number(int(_identitiesFailed) | int(_identitiesLoading) << 1 |
                                  int(_publishing || _uploading) << 2 | int(_identities.isEmpty()) << 3),
                  _identityId ? QStringLiteral("g:") + *_identityId : QStringLiteral("self"),
                  veko::tr(this, QStringLiteral("本人")), ui::VekoPalette::of(this).mutedText().name()}
          .join(QChar(0));
  if (shown == _shownPicker) return;
  _shownPicker = shown;
  auto* layout = static_cast<QVBoxLayout*>(_picker->layout());
  const QList<QJsonObject> postable = postableIdentities();
  const bool failed = _identitiesFailed;
  // The bar appears only while there is nothing to show yet; a reload keeps the present lines in
  // view.
  const bool loading = !failed && _identitiesLoading && _identities.isEmpty();
  // A chosen group keeps the list up even when no group may post any more, so that the own
  // identity can still be picked. An account without such groups gets no picker.
  const bool choosing = !failed && !loading && (!postable.isEmpty() || groupSelected());
  // The lines stay while there are identities to choose from: a choice remakes the lines in view, and the
  // keyboard and the scroll stay where they were.
  if (!choosing || !_identityList) {
    ui::clearRows(layout);
    // A QPointer turns null only when its widget is really destroyed, so both are reset by hand;
    // the test for a missing list below must not find the old one.
    _identityList = nullptr;
    _identitiesReload = nullptr;
  }
  QPointer<ComposeScreen> self(this);
  if (failed) {
    auto* row = new QWidget(_picker);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* text = noteLabel(row, QStringLiteral("post-compose-identities-failed"));
    text->setText(veko::tr(this, QStringLiteral("身份加载失败，草稿已保留")));
    ui::setScaledStyleSheet(text, mutedCss(this, 13));
    line->addWidget(text, 1);
    auto* retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), row);
    retry->setObjectName(QStringLiteral("post-compose-identities-retry"));
    retry->setProperty("variant", "text");
    connect(retry, &QPushButton::clicked, this, [self] {
      if (self) spawn(self->loadIdentities());
    });
    line->addWidget(retry);
    ui::bindRetryToNotice(row, text->text(), retry);
    layout->addWidget(row);
  } else if (loading) {
    auto* bar = new QProgressBar(_picker);
    // An equal minimum and maximum make Qt show a busy indicator without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(2);
    layout->addWidget(bar);
  } else if (choosing) {
    if (!_identityList) {
      auto* row = new QWidget(_picker);
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      // One line per identity, made as it comes into view: the server lists as many identities as the account
      // has groups to post for.
      _identityList = new ui::LazyList([this](const QString& key) { return identityLine(key); }, row);
      _identityList->setObjectName(QStringLiteral("post-compose-identity-list"));
      _identityList->setFrameShape(QFrame::NoFrame);
      _identityList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
      _identityList->setEstimatedRowHeight(kIdentityLine);
      _identityList->setRowsWaitForShow(true);
      _identityList->viewport()->setAutoFillBackground(false);
      _identityList->setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));
      line->addWidget(_identityList, 1);
      _identitiesReload = new QToolButton(row);
      _identitiesReload->setObjectName(QStringLiteral("post-compose-identities-reload"));
      _identitiesReload->setAutoRaise(true);
      connect(_identitiesReload, &QToolButton::clicked, this, [self] {
        if (self) spawn(self->loadIdentities());
      });
      line->addWidget(_identitiesReload, 0, Qt::AlignBottom);
      layout->addWidget(row);
    }
    _identitiesReload->setIcon(postIcon(PostIcon::refresh, 20, ui::VekoPalette::of(this).mutedText()));
    _identitiesReload->setToolTip(veko::tr(this, QStringLiteral("刷新发布账号")));
    _identitiesReload->setAccessibleName(_identitiesReload->toolTip());
    _identitiesReload->setEnabled(!_publishing && !_uploading && !_identitiesLoading);
    // The own identity comes first and is there even when no group can be posted for.
    QStringList keys{ui::LazyList::ownKey(QStringLiteral("self"))};
    _postable.clear();
    for (const QJsonObject& identity : postable) {
      const QString id = idOf(identity);
      if (id.isEmpty()) continue;  // nothing to post as
      const QString key = ui::LazyList::itemKey(id);
      if (_postable.contains(key)) continue;  // an identity listed twice is one line
      _postable.insert(key, identity);
      keys << key;
    }
    // As high as its lines up to a few, then it scrolls.
    _identityList->setFixedHeight(static_cast<int>(std::min<qsizetype>(keys.size(), kIdentityLines)) * kIdentityLine);
    // Comes after _postable is filled, because identityLine() looks up the name for each key
    // there.
    _identityList->setKeysRemade(keys);
  }
  // An empty picker is hidden so that it takes no spacing in the column.
  _picker->setVisible(layout->count() > 0);
}

// Called by the list for a line it needs. The bottom margin of 56 - 48 = 8 pixels is the gap to
// the next line and is part of the line's height.
QWidget* ComposeScreen::identityLine(const QString& key) {
  auto* line = new QWidget();
  auto* box = new QHBoxLayout(line);
  box->setContentsMargins(0, 0, 0, kIdentityLine - kIdentityChip);
  const std::optional<QString> id =
      ui::LazyList::isOwnKey(key) ? std::nullopt : std::optional<QString>(ui::LazyList::itemId(key));
  auto* chip = new QPushButton(line);
  chip->setObjectName(QStringLiteral("post-identity-") + id.value_or(QStringLiteral("self")));
  chip->setCheckable(true);
  // One identity of several posts: each reads as a radio choice, the chosen one checked.
  ui::makeChoice(chip);
  chip->setText(id ? literalButtonText(shownName(_postable.value(key).value(QLatin1String("name")).toString()))
                   : veko::tr(this, QStringLiteral("本人")));
  // Both sides are optionals, and two empty ones compare equal, so the own chip is checked exactly
  // when no group is chosen.
  chip->setChecked(_identityId == id);
  chip->setProperty("variant", _identityId == id ? "filled" : "outlined");
  chip->setEnabled(!_publishing && !_uploading);
  QPointer<ComposeScreen> self(this);
  // selectIdentity() refreshes the picker, which can remake the lines and with them this very
  // chip, so it is held by a guarded pointer and tested afterwards.
  QPointer<QPushButton> pressed(chip);
  connect(chip, &QPushButton::clicked, this, [self, pressed, id] {
    if (!self) return;
    self->selectIdentity(id);
    // The chosen one pressed again stays chosen; a choice refused leaves the one chosen before.
    if (pressed) pressed->setChecked(self->_identityId == id);
  });
  box->addWidget(chip, 0, Qt::AlignLeft);
  return line;
}

// Brings the widgets in line with the fields, texts included, and can be called after any change.
// The header, picker and photo preview are compared with what they last showed and remade only on
// a difference; the rest is simply set again.
void ComposeScreen::refresh() {
  const bool live = current();
  const bool signedIn = _session && _session->user();
  _content->setVisible(signedIn);
  const bool group = groupSelected();
  const bool publicBlocked = paused() && (group || _scope == kPublic);

  _publish->setText(veko::tr(this, _publishing ? QStringLiteral("发布中") : QStringLiteral("发布")));
  // Missing content and a revoked group do not disable the button: publish() answers those with a
  // message that says why.
  _publish->setEnabled(!_publishing && !_uploading && live && !publicBlocked);

  _pausedNote->setVisible(paused());
  _pausedNote->setText(
      veko::tr(this, QStringLiteral("世界动态暂时关闭，公开发布已暂停。你仍可发布友人动态，现有草稿会保留。")));

  // The identity header: rebuilt only when what it shows changes.
  const QJsonObject identity = selectedIdentity();
  const QString name = identity.value(QLatin1String("name")).toString();
  const bool asGroup = !identity.isEmpty() && !name.isEmpty();
  const QVariantMap me = _session && _session->user() ? _session->user()->toVariantMap() : QVariantMap();
  // The prefixes keep a group and a person apart even if their ids and names are the same. The
  // name is part of the key so that a renaming redraws the header.
  const QString headerKey = asGroup ? QStringLiteral("g:") + idOf(identity) + name
                                    : QStringLiteral("u:") + me.value(QStringLiteral("id")).toString() +
                                          me.value(QStringLiteral("name")).toString();
  if (headerKey != _shownHeader) {
    _shownHeader = headerKey;
    // takeAt() hands the item over, and deleting a layout item leaves its widget alive, so both
    // are disposed of separately.
    while (QLayoutItem* item = _headerRow->takeAt(0)) {
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    if (asGroup) {
      _headerRow->addWidget(new GroupAvatar(identity.toVariantMap(), _facts, 26, _header));
    } else {
      _headerRow->addWidget(new PersonAvatar(me, 25, _facts, _header));
    }
    auto* label = new QLabel(shownName(asGroup ? name : me.value(QStringLiteral("name")).toString()), _header);
    label->setObjectName(QStringLiteral("post-compose-identity-name"));
    label->setTextFormat(Qt::PlainText);
    ui::setScaledStyleSheet(label, QStringLiteral("font-size:16px;font-weight:600;"));
    _headerRow->addWidget(label, 1);
  }
  rebuildPicker();

  _aiShare->setText(veko::tr(this, QStringLiteral("允许友人转发给自己的 AI")));
  _editor->setPlaceholderText(veko::tr(this, QStringLiteral("分享此刻的想法…")));
  _editor->setAccessibleName(_editor->placeholderText());
  _editor->setEnabled(!_publishing && live);
  _counter->setText(QStringLiteral("%1/%2").arg(visibleLength(_editor->toPlainText())).arg(kMaxLength));
  ui::setScaledStyleSheet(_counter, mutedCss(this, 12));

  _photoBox->setVisible(_photoId.has_value());
  // No photo is compared as an empty string, which is also the initial _shownPhoto, so a fresh
  // page builds no preview.
  if (_photoId.value_or(QString()) != _shownPhoto) {
    _shownPhoto = _photoId.value_or(QString());
    // The remove button is always the last item in this column. One item therefore means no
    // preview, and with two the preview is at index 0; without the count test the button itself
    // would be taken out.
    if (QLayoutItem* item = _photoColumn->count() > 1 ? _photoColumn->takeAt(0) : nullptr) {
      if (QWidget* w = item->widget()) w->deleteLater();
      delete item;
    }
    if (_photoId) {
      auto* photo = new RemotePhoto(_facts, *_photoId, QString(), 150, RemotePhoto::Fit::cover, {}, _photoBox);
      photo->setObjectName(QStringLiteral("post-compose-photo-preview"));
      _photoColumn->insertWidget(0, photo);
    }
  }
  _removePhoto->setText(veko::tr(this, QStringLiteral("移除图片")));
  _removePhoto->setIcon(ui::glyphIcon(ui::Glyph::close, 18, ui::VekoPalette::of(this).mutedText()));
  _removePhoto->setEnabled(!_publishing && live);
  _addPhoto->setText(veko::tr(this, _uploading ? QStringLiteral("上传中…") : QStringLiteral("添加图片")));
  _addPhoto->setIcon(postIcon(PostIcon::image, 18, ui::VekoPalette::of(this).accent()));
  _addPhoto->setEnabled(!_publishing && !_uploading && live);

  _ownOptions->setVisible(!group);
  _scopeTabs->setIndex(_scope == kPublic ? 1 : 0);
  _scopeTabs->setEnabled(!_publishing && !_uploading && live);
  _aiShare->setVisible(_scope == kFriends);
  {
    // setChecked() emits toggled on a change, and the handler for it calls refresh() again.
    const QSignalBlocker quiet(_aiShare);
    _aiShare->setChecked(_allowAiShare);
  }
  _aiShare->setEnabled(!_publishing);
  _scopeNote->setText(
      _scope == kFriends
          ? veko::tr(this,
                     QStringLiteral("友人动态向当前好友展示；平台创始人可进行合规审核。私聊与群组消息不在此审核范围。"))
          : veko::tr(this, QStringLiteral("公开动态会出现在世界页面。")));
  ui::setScaledStyleSheet(_scopeNote, mutedCss(this, 12));
  _audience->titleLabel()->setText(veko::tr(this, QStringLiteral("不给谁看")));
  QStringList names;
  for (const QJsonObject& person : _excluded)
    names.append(isolatedName(person.value(QLatin1String("name")).toString()));
  const QString subtitle = _excluded.isEmpty()
                               ? veko::tr(this, QStringLiteral("未选择 · 仅对本条动态生效"))
                               : veko::tr(this, QStringLiteral("{0} 人 · {1}"),
                                          {QString::number(_excluded.size()), names.join(QStringLiteral("、"))});
  _audience->subtitleLabel()->setText(subtitle);
  ui::capLines(_audience->subtitleLabel(), 2, 2);
  _audience->subtitleLabel()->show();
  _audience->setAccessibleName(_audience->titleLabel()->text() + spokenComma(this) + subtitle);
  _audience->setEnabled(!_publishing && !_uploading && live);

  // Takes the place of the own options: a group post has neither a scope nor exclusions to choose.
  _groupNote->setVisible(group);
  _groupNote->setText(veko::tr(this, QStringLiteral("以群身份发布，所有人可见")));
  _revokedNote->setVisible(_revoked);
  _revokedNote->setText(
      veko::tr(this, QStringLiteral("该群身份已被收回发布权限，草稿已保留；请选择本人或重新加载权限")));
  // This note sits inside _content, so it is seen only while some user is signed in; with nobody
  // signed in the whole content is hidden.
  _switchedNote->setVisible(!live);
  _switchedNote->setText(veko::tr(this, QStringLiteral("账号已切换，请返回后重新发布。")));
  // The identity choices arrive after the page is made; Tab still goes down the page as it reads.
  ui::orderTabStops(this);
}

void ComposeScreen::paintEvent(QPaintEvent*) { paintDetailsBackground(this); }

bool ComposeScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _editor && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    // Ctrl+Enter publishes; Enter alone starts a new line.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & Qt::ControlModifier)) {
      spawn(publish());
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ComposeScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The field takes the keyboard on the first show only; later shows leave it where it is.
  if (_focused) return;
  _focused = true;
  // After the navigator has placed the keyboard in the new page: the text field takes it.
  QPointer<ComposeScreen> self(this);
  // A zero timer runs once control is back in the event loop. By then the page may be gone or the
  // editor disabled, so both are checked.
  QTimer::singleShot(0, this, [self] {
    if (self && self->_editor->isEnabled()) self->_editor->setFocus(Qt::OtherFocusReason);
  });
}

void ComposeScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LanguageChange) {
    // An emptied key makes refresh() build the header again. The picker needs no such step, since
    // its key contains the translated label of the own identity.
    _shownHeader.clear();
    refresh();
  }
}

}  // namespace veko
