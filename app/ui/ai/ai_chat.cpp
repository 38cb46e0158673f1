/*
 * Draws one AI conversation from the session's state and sends the user's messages and files into
 * it. A change of the session arrives at sessionChanged, which first checks for another account,
 * then either moves to another conversation or brings the list and the controls up to date. The
 * list holds the stored messages, then the message on its way, then the answer being streamed, and
 * buildRow turns one key into one row on demand. Sending, adding and removing files are coroutines
 * that block one another through shared flags. Since the view may be gone or serve another account
 * after a wait, they hold a guarded pointer and a generation number.
 */
#include "app/ui/ai/ai_chat.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QPainter>
#include <QPlainTextDocumentLayout>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/ui/ai/ai_attachments.h"
#include "app/ui/ai/ai_chat_rows.h"
#include "app/ui/ai/ai_whole_text.h"
#include "app/ui/ai_avatar.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chat_header.h"
#include "app/ui/chat_icons.h"
#include "app/ui/display_elements.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/glyphs.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/kit/layout_parts.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"
#include "app/ui/opened_account.h"
#include "app/ui/shell_facts.h"

namespace veko {

using ui::VekoPalette;

namespace {
// Top room that keeps the first row clear of the floating header. placeAll puts the header at y 10
// with a height of at least 60, so it ends at 70 or lower and 80 leaves a gap of 10; change the
// numbers together.
constexpr int kHeaderRoom = 80;
const QString kGreeting = QStringLiteral("从一句问候开始");
// Sent as the message, and shown in the pending row, when the user sends files without typing
// anything.
const QString kFixedPrompt = QStringLiteral("请阅读这些附件，并告诉我其中的主要内容。");

// A sent message carries no more attachments than this program lets one carry, so a row reads no more than
// that: a stored message listing thousands makes the tiles an honest one makes, not one per entry.
QList<AiAttachment> attachmentsOf(const QJsonObject& m) {
  QList<AiAttachment> out;
  const QJsonArray listed = m.value(QLatin1String("attachments")).toArray();
  // The cap counts entries read, not tiles kept. With a cap of 3 and a broken second entry the row
  // gets two tiles, and a fourth entry is not read in its place. A missing or non-array value
  // gives an empty array and so no tiles.
  const qsizetype read = std::min<qsizetype>(listed.size(), AiScreen::kMaxAttachments);
  for (qsizetype i = 0; i < read; ++i) {
    try {
      out.append(AiAttachment::fromJson(listed.at(i).toObject()));
    } catch (const std::exception&) {
      // A record the server wrote wrong is left out rather than failing the whole row.
    }
  }
  return out;
}
}  // namespace

// `_input` and `_facts` read the member `_options`, because the parameter has been moved from by
// then. Members are initialised in the order they are declared, so `_options` has to stay declared
// ahead of both.
AiScreen::AiScreen(Session* session, QString conversationId, std::function<void()> back, Options options,
                   QWidget* parent)
    : QWidget(parent),
      _session(session),
      _back(std::move(back)),
      _options(std::move(options)),
      _input(_options.input),
      _facts(_options.facts) {
  setObjectName(QStringLiteral("ai-screen"));
  // Without a document from the caller the view makes its own, which dies with it. `_ownsInput`
  // records this, and send() uses it to decide whether there is a text that outlives the view to
  // restore a failed message into.
  if (!_input) {
    _input = new QTextDocument(this);
    _input->setDocumentLayout(new QPlainTextDocumentLayout(_input));
    _ownsInput = true;
  }
  // Held as a replaceable function, so addAttachment does not depend on a real file dialog.
  _picker = [](bool image, ImageSource source) { return selectAiAttachment(image, source); };
  _userId = _session->userId();
  _shownId = conversationId;
  // Messages that were there before the view opened must not count as new arrivals in syncList.
  if (_session->aiChat().conversationId == conversationId) _lastCount = _session->aiChat().messages.size();

  _column = new QWidget(this);
  auto* column = new QVBoxLayout(_column);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Plain header row, shown in place of the floating one when plainHeader() says so. Both exist
  // from the start and refreshControls switches between them.
  _plainRow = new QWidget(_column);
  _plainRow->setObjectName(QStringLiteral("ai-plain-header"));
  auto* plain = new QHBoxLayout(_plainRow);
  plain->setContentsMargins(8, 4, 8, 4);
  const VekoPalette palette = VekoPalette::of(this);
  auto* backButton = new QToolButton(_plainRow);
  backButton->setObjectName(QStringLiteral("ai-plain-back"));
  backButton->setToolTip(veko::tr(this, QStringLiteral("返回")));
  backButton->setAccessibleName(backButton->toolTip());
  backButton->setIcon(ui::glyphIcon(ui::Glyph::arrowBack, 20, palette.text()));
  backButton->setAutoRaise(true);
  connect(backButton, &QToolButton::clicked, this, [this] {
    if (_back) _back();
  });
  plain->addWidget(backButton);
  _plainName = new QLabel(_plainRow);
  _plainName->setTextFormat(Qt::PlainText);
  plain->addWidget(_plainName, 1);
  auto* plainCall = new QToolButton(_plainRow);
  plainCall->setObjectName(QStringLiteral("ai-plain-call"));
  plainCall->setToolTip(QStringLiteral("语音通话"));
  plainCall->setAccessibleName(plainCall->toolTip());
  plainCall->setIcon(chatIcon(ChatIcon::phone, 20, palette.text()));
  plainCall->setAutoRaise(true);
  connect(plainCall, &QToolButton::clicked, this, [this] { voiceCall(); });
  plain->addWidget(plainCall);
  column->addWidget(_plainRow);

  _main = new QWidget(_column);
  column->addWidget(_main, 1);
  // Made before the history it floats over: the keyboard meets it first, as the eye does, both ways (the
  // focus chain follows the order widgets are made in, and the history's rows join after the history).
  _header = new FloatingChatHeader(_options.facts, {}, {}, _input, {}, _main);
  _list = new ui::LazyList([this](const QString& key) { return buildRow(key); }, _main);
  _list->setObjectName(QStringLiteral("ai-message-list"));
  // The list takes the keyboard (it scrolls the history) and says which list it is when reached.
  _list->setAccessibleName(veko::tr(this, QStringLiteral("聊天记录")));
  _list->setPadding(kHeaderRoom, 8);
  // Stands in for the height of rows that have not been made yet, so the scroll range is an
  // estimate until they are. revealLatest copes with the range moving under it.
  _list->setEstimatedRowHeight(88);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setStyleSheet(QStringLiteral("QAbstractScrollArea{background:transparent;}"));
  _list->viewport()->setAutoFillBackground(false);
  _greeting = new QLabel(kGreeting, _main);
  _greeting->setObjectName(QStringLiteral("ai-greeting"));
  _greeting->setAlignment(Qt::AlignCenter);

  _status = new QWidget(_column);
  _status->setObjectName(QStringLiteral("ai-send-status"));
  auto* statusRow = new QHBoxLayout(_status);
  statusRow->setContentsMargins(16, 4, 16, 4);
  statusRow->addWidget(new ui::ProgressRing(16, _status));
  _statusText = new QLabel(_status);
  _statusText->setObjectName(QStringLiteral("ai-send-status-text"));
  statusRow->addWidget(_statusText, 1);
  _stop = new QPushButton(veko::tr(this, QStringLiteral("停止生成")), _status);
  _stop->setObjectName(QStringLiteral("ai-stop"));
  _stop->setProperty("variant", "text");
  connect(_stop, &QPushButton::clicked, this, [this] { _session->stopAi(); });
  statusRow->addWidget(_stop);
  column->addWidget(_status);

  _error = new QWidget(_column);
  _error->setObjectName(QStringLiteral("ai-send-error"));
  auto* errorRow = new QHBoxLayout(_error);
  errorRow->setContentsMargins(16, 4, 16, 4);
  _errorText = new QLabel(_error);
  _errorText->setObjectName(QStringLiteral("ai-send-error-text"));
  _errorText->setTextFormat(Qt::PlainText);
  _errorText->setWordWrap(true);
  ui::setScaledStyleSheet(_errorText, QStringLiteral("color:#d14343;font-size:13px;"));
  errorRow->addWidget(_errorText, 1);
  _retry = new QPushButton(veko::tr(this, QStringLiteral("重试")), _error);
  _retry->setObjectName(QStringLiteral("ai-retry"));
  _retry->setProperty("variant", "text");
  // Retrying is an ordinary send: a failure puts the typed text back into the input and leaves the
  // files pending, so send() finds both again.
  connect(_retry, &QPushButton::clicked, this, [this] { spawn(send()); });
  errorRow->addWidget(_retry, 0, Qt::AlignTop);
  column->addWidget(_error);

  _tiles = new QScrollArea(_column);
  _tiles->setObjectName(QStringLiteral("ai-pending-tiles"));
  _tiles->setWidgetResizable(true);
  _tiles->setFrameShape(QFrame::NoFrame);
  _tiles->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _tiles->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  _tiles->viewport()->setAutoFillBackground(false);
  column->addWidget(_tiles);

  _composer = new ChatComposer(_input, {}, _column);
  column->addWidget(_composer);

  connect(_session, &Session::changed, this, &AiScreen::sessionChanged);
  // A new text scale can switch compact mode on or off.
  if (_options.facts) connect(_options.facts, &ShellFacts::changed, this, &AiScreen::refreshControls);
  // Forced, as nothing has been listed yet. The scroll to the end comes last because it needs the
  // keys to be set.
  syncList(true);
  refreshControls();
  revealLatest();
}

AiScreen::~AiScreen() {
  // The base class would drop this connection too, but only after the members here are destroyed.
  // A change signalled in between would reach a half-destroyed view.
  disconnect(_session, nullptr, this, nullptr);
  // Stopped while the scroll bar it drives still exists.
  if (_reveal) _reveal->stop();
}

// ---- state ----

double AiScreen::textScale() const { return _facts ? _facts->textScale() : 1.0; }

// One gate for sending, adding and removing. The session's own flag is included because an answer
// may already be under way when this view opens, without `_sending` ever being set here.
bool AiScreen::blocked() const { return _sending || _adding || _removing || _session->aiChat().sending; }

const QJsonObject& AiScreen::shownRow() const {
  // Looked up again only when the list or the shown conversation changed: the controls are asked for it at
  // every repaint of a streamed answer, and the list is as long as the user's history.
  const QList<QJsonObject>& rows = _session->aiConversations();
  const QString id = _shownId.value_or(QString());
  // The result is kept for a failed search too: `_shownRowSought` is set either way, so an id that
  // is not in the list costs one walk and then gives the empty object until the list or the id
  // changes. The reference points at the cache, and a later lookup may overwrite what it shows.
  if (!_shownRowSought || !Session::sameList(rows, _shownRowSource) || _shownRowId != id) {
    _shownRowSought = true;
    _shownRowSource = rows;
    _shownRowId = id;
    _shownRow = QJsonObject();
    for (const QJsonObject& r : rows) {
      ++_conversationsWalked;
      if (idOf(r) == id) {
        _shownRow = r;
        break;
      }
    }
  }
  return _shownRow;
}

const QJsonObject& AiScreen::ownedAccount() const {
  // Asked for each answer's row as it is made: the owned accounts are walked again only when their list or the
  // shown conversation changed, not once for every row.
  const QList<QJsonObject>& owned = _session->ownedAiAccounts();
  if (!_ownedSought || !Session::sameList(owned, _ownedSource) || _ownedFor != _shownId) {
    _ownedSought = true;
    _ownedSource = owned;
    _ownedFor = _shownId;
    _owned = QJsonObject();
    for (const QJsonObject& row : owned) {
      ++_conversationsWalked;
      // With no conversation shown the result stays empty, and buildRow then falls back to the
      // provider's avatar.
      if (_shownId && idOf(row) == *_shownId) _owned = row;
    }
  }
  return _owned;
}

// Describes the other side for the header. The name falls back from the account's name to the
// conversation's title to a fixed text, the id from the account's to the conversation's, and the
// model from the bound one to the session's active one.
QVariantMap AiScreen::person() const {
  const QString id = _shownId.value_or(QString());
  const QJsonObject& row = shownRow();
  const auto text = [&row](const char* key) { return row.value(QLatin1String(key)).toString(); };
  QVariantMap person;
  person.insert(QStringLiteral("id"), text("aiAccountId").isEmpty() ? id : text("aiAccountId"));
  QString name = text("accountName");
  if (name.isEmpty()) name = text("title");
  if (name.isEmpty()) name = QStringLiteral("AI 对话");
  person.insert(QStringLiteral("name"), name);
  person.insert(QStringLiteral("avatarImageId"), row.value(QLatin1String("accountAvatar")).toVariant());
  const QString model = text("boundModel").isEmpty() ? _session->activeAiModel() : text("boundModel");
  person.insert(QStringLiteral("statusText"), QStringLiteral("AI · ") + model);
  return person;
}

std::optional<QJsonObject> AiScreen::boundAccount() const {
  if (!_shownId) return std::nullopt;
  const QJsonObject& row = shownRow();
  // shownRow() gives an empty object when nothing matches, so the id is compared again before the
  // row is trusted to be this conversation's. A conversation without an account id has no bound
  // account.
  if (idOf(row) != *_shownId || row.value(QLatin1String("aiAccountId")).toString().isEmpty()) return std::nullopt;
  return row;
}

// The account is checked first: a switch sets `_newConversation`, which keeps the next test from
// storing the old account's text as a draft. A new conversation also ignores the session's id, so
// the id that appears during a first send does not pull the view away before send() adopts it.
void AiScreen::sessionChanged() {
  const bool switched = followAccount();
  if (!_newConversation && _session->aiChat().conversationId != _shownId) {
    showConversation();
    return;
  }
  syncList(switched);
  refreshControls();
}

// Drops what belonged to the previous account and returns true if there was a switch, which makes
// the caller rebuild the rows. The first call for a new user id does the work; later ones return
// at once.
bool AiScreen::followAccount() {
  if (_session->userId() == _userId) return false;
  _userId = _session->userId();
  // Coroutines started earlier kept the old number. When they resume, 4 against 5 say, they see
  // that the view has moved on.
  ++_generation;
  _input->clear();
  _drafts.clear();
  _pending.clear();
  _newConversation = true;
  _shownId.reset();
  _pendingText.reset();
  _sendError.reset();
  _sendingAttachments.clear();
  // Cleared here because a coroutine from the older generation no longer resets its own flag;
  // without this the new account would stay blocked.
  _adding = _removing = _sending = false;
  return true;
}

void AiScreen::showConversation() {
  // Draft and scroll offset are stored before `_shownId` changes, since the draft key follows the
  // shown conversation. After the change the same call gives the key of the one being opened.
  _drafts.insert(draftKey(), _input->toPlainText());
  if (_shownId) _offsets.insert(QStringLiteral("ai-") + *_shownId, _list->verticalScrollBar()->value());
  _shownId = _session->aiChat().conversationId;
  _newConversation = !_shownId.has_value();
  const QString draft = _drafts.value(draftKey());
  // Setting the text resets the document's undo history and cursor, so an equal text is left
  // alone.
  if (_input->toPlainText() != draft) _input->setPlainText(draft);
  // Set before syncList, so that the different length of the other conversation is not taken for
  // new messages.
  _lastCount = _session->aiChat().messages.size();
  syncList(true);
  refreshControls();
  revealLatest();
}

bool AiScreen::hasLive() const {
  // A view opened while this conversation already streams has no pending message of its own; it still
  // shows the answer coming in.
  const bool streamingHere =
      _session->aiChat().sending && !_newConversation && _session->aiChat().conversationId == _shownId;
  // The second half covers this view's own message: the live row appears as soon as sending
  // starts, before a word has arrived. After a failure `_pendingText` is kept, so a partial answer
  // still held by the session stays on screen.
  return streamingHere || (_pendingText.has_value() &&
                           (_sending || !_session->aiChat().body.isEmpty() || !_session->aiChat().reasoning.isEmpty()));
}

// A phase that is absent or not known here reads as still connecting.
QString AiScreen::liveStatus() const {
  const QString phase = _session->aiChat().phase.value_or(QString());
  if (phase == QLatin1String("stopped")) return veko::tr(this, QStringLiteral("已停止 · 部分内容"));
  if (phase == QLatin1String("error")) return veko::tr(this, QStringLiteral("已中断 · 部分内容"));
  if (phase == QLatin1String("thinking")) return veko::tr(this, QStringLiteral("正在思考…"));
  if (phase == QLatin1String("answering")) return veko::tr(this, QStringLiteral("正在回答…"));
  return veko::tr(this, QStringLiteral("正在连接 AI…"));
}

// ---- list ----

void AiScreen::syncList(bool force) {
  // Static, so that `source` can refer to it for the length of the call.
  static const QList<QJsonObject> kNone;
  const QList<QJsonObject>& source = _newConversation ? kNone : _session->aiChat().messages;
  // Measured before anything below changes the list. Growth moves the scroll range, and a user who
  // was at the end would then seem to have scrolled away.
  const bool nearCount = nearEnd(kCountFollow);
  const bool nearLive = nearEnd(kLiveFollow);
  // The history is walked only when it changed: a streamed answer repaints every 32 ms and costs its own row,
  // not the length of the conversation.
  bool historyMoved = false;
  if (force || !Session::sameList(source, _messages)) {
    QStringList keys;
    keys.reserve(source.size());
    QHash<QString, int> indexOf;
    indexOf.reserve(source.size());
    for (int i = 0; i < source.size(); ++i) {
      ++_messagesWalked;
      QString key = QStringLiteral("m:") + idOf(source.at(i));
      // Keys have to differ even if ids repeat or are missing. A second message with id 7 at index
      // 4 becomes "m:7#4" while the first stays "m:7".
      if (indexOf.contains(key)) key += QStringLiteral("#") + QString::number(i);
      indexOf.insert(key, i);
      keys.append(key);
    }
    // Rows whose message changed are made anew, and only made rows have anything to remake: a row out of view
    // is made from its message when it comes in.
    QStringList changed;
    for (const QString& key : _list->madeKeys()) {
      const auto now = indexOf.constFind(key);
      if (now == indexOf.cend()) continue;
      const int before = _indexOf.value(key, -1);
      // Compares the old message with the new one, so it must run while `_messages` and `_indexOf`
      // still hold the old state. A key that was not listed before has `before` at -1 and is not
      // refreshed here unless forced.
      if (force || (before >= 0 && _messages.at(before) != source.at(*now))) changed.append(key);
    }
    _messages = source;
    _indexOf = std::move(indexOf);
    historyMoved = keys != _messageKeys;
    _messageKeys = std::move(keys);
    // Refreshing waits until the new messages and index are in place, because buildRow reads both.
    for (const QString& key : changed) _list->refresh(key);
    if (force) _list->refresh(kPendingKey);
  }
  const bool pending = _pendingText.has_value();
  const bool live = hasLive();
  // The live row grows in place; a row that cannot follow (a new send) is made again.
  const qsizetype liveLength = _session->aiChat().body.size() + _session->aiChat().reasoning.size();
  // `_liveListed` still tells what the previous call listed, so a live row that is only now
  // appearing is skipped here and made through setKeys below.
  if (live && _liveListed) {
    if (auto* row = qobject_cast<AiMessageRow*>(_list->rowWidget(kLiveKey))) {
      // A stream that ended short of being stored (stopped, failed) shows its whole text again, once.
      const bool ended = !_session->aiChat().sending && row->body() && row->body()->tailOnly();
      if (_session->aiChat().sending) row->showTailOnly();  // a row made just before the stream began
      if (ended || !row->updateLive(liveStatus(), _session->aiChat().body, _session->aiChat().reasoning)) {
        _list->refresh(kLiveKey);
      } else if (liveLength != _lastLive) {
        // Text was added in place, so the row may have become taller. An update that brought only
        // a new status leaves the length equal and skips this.
        _list->remeasure();
      }
    }
  }
  if (historyMoved || pending != _pendingListed || live != _liveListed) {
    // Order on screen: history, then the message on its way, then the answer to it.
    QStringList keys = _messageKeys;
    if (pending) keys.append(kPendingKey);
    if (live) keys.append(kLiveKey);
    _pendingListed = pending;
    _liveListed = live;
    _list->setKeys(keys);
  }
  const bool empty = source.isEmpty() && !_pendingText;
  _greeting->setVisible(empty);
  _list->setVisible(!empty);
  const qsizetype count = source.size();
  // Two distances, one for a growing answer and one for added messages. A user who has scrolled
  // further up than that is left where they are.
  if ((liveLength != _lastLive && nearLive) || (count != _lastCount && nearCount)) revealLatest();
  _lastLive = liveLength;
  _lastCount = count;
}

bool AiScreen::nearEnd(int distance) const {
  const QScrollBar* bar = _list->verticalScrollBar();
  // With a maximum of 1000 and a value of 950 the distance is 50, which is near for a limit of 60
  // and not for 40. A list too short to scroll has both at 0 and counts as near.
  return bar->maximum() - bar->value() <= distance;
}

// Makes the row for one key: the pending message, the live answer or a stored message. The
// callbacks hold a guarded pointer, since a row's click may come when the view is going away, and
// they capture copies of what they need instead of references into the message list.
QWidget* AiScreen::buildRow(const QString& key) {
  QPointer<AiScreen> self(this);
  AiRowParts parts;
  if (key == kPendingKey) {
    parts.message.insert(QStringLiteral("role"), QStringLiteral("user"));
    parts.message.insert(QStringLiteral("body"), _pendingText.value_or(QString()));
    parts.mine = true;
    for (const AiAttachment& a : std::as_const(_sendingAttachments))
      parts.tiles.append(new AiAttachmentTile(_session, a, {}, true));
  } else if (key == kLiveKey) {
    parts.live = true;
    // While the answer streams, the row shows just the end of its text; syncList makes it anew
    // once the stream stops short of being stored.
    parts.tailOnly = _session->aiChat().sending;
    parts.message =
        QJsonObject{{QStringLiteral("id"), QStringLiteral("live")},
                    {QStringLiteral("role"), QStringLiteral("assistant")},
                    {QStringLiteral("body"), _session->aiChat().body},
                    {QStringLiteral("reasoning"), _session->aiChat().reasoning},
                    {QStringLiteral("providerId"), _session->aiChat().sendingProviderId.value_or(QString())},
                    {QStringLiteral("vendor"), _session->aiChat().sendingVendor.value_or(QString())}};
    parts.status = liveStatus();
  } else {
    const int index = _indexOf.value(key, -1);
    // A key that has left the index still gets a widget, so the list does not receive null.
    if (index < 0) return new QWidget();
    parts.message = _messages.at(index);
    parts.mine = parts.message.value(QLatin1String("role")).toString() == QLatin1String("user");
    for (const AiAttachment& a : attachmentsOf(parts.message))
      parts.tiles.append(new AiAttachmentTile(_session, a, {}, true));
  }
  parts.reasoningTitle = veko::tr(this, QStringLiteral("思考过程"));
  parts.copyLabel = veko::tr(this, QStringLiteral("复制回答"));
  parts.wholeTitle = veko::tr(this, parts.mine ? QStringLiteral("完整消息") : QStringLiteral("完整回答"));
  const QString id = parts.live ? QStringLiteral("live") : idOf(parts.message);
  const QString reasoningKey = QStringLiteral("ai-reasoning-") + id;
  // Reasoning starts open in the live row and closed in stored ones, until the user toggles it.
  // The choice is kept here by key and so survives a row being remade; the live row keeps its own
  // under "ai-reasoning-live".
  parts.reasoningOpen = _reasoningOpen.value(reasoningKey, parts.live);
  parts.onReasoningToggled = [self, reasoningKey](bool open) {
    if (!self) return;
    self->_reasoningOpen.insert(reasoningKey, open);
    self->_list->remeasure();
  };
  if (parts.mine) {
    QVariantMap me = _session->user() ? _session->user()->toVariantMap() : QVariantMap();
    if (me.isEmpty()) me.insert(QStringLiteral("name"), QStringLiteral("?"));
    parts.avatar = new PersonAvatar(me, 20, _options.facts);
  } else {
    const QJsonObject& account = ownedAccount();
    if (!account.isEmpty()) {
      const QVariantMap who{
          {QStringLiteral("name"), account.value(QLatin1String("accountName")).toString()},
          {QStringLiteral("avatarImageId"), account.value(QLatin1String("accountAvatar")).toVariant()}};
      parts.avatar = new PersonAvatar(who, 20, _options.facts);
    } else {
      parts.avatar = new AiAvatar(_session, parts.message.value(QLatin1String("providerId")).toString(),
                                  parts.message.value(QLatin1String("vendor")).toString(), 20);
    }
    const bool liveRow = parts.live;
    const QString body = parts.message.value(QLatin1String("body")).toString();
    // The live row reads the session's text at the moment of the click, because the body captured
    // when the row was made is behind a growing answer. A stored message copies the captured text.
    parts.onCopy = [self, liveRow, body] {
      if (!self) return;
      QApplication::clipboard()->setText(liveRow ? self->_session->aiChat().body : body);
      toast(self, QStringLiteral("已复制"));
    };
    const QJsonValue post = parts.message.value(QLatin1String("sharedPost"));
    if (post.isObject() && _options.social.openPostDetail) {
      const QVariantMap map = post.toObject().toVariantMap();
      parts.onOpenPost = [self, map] {
        if (!self || !self->_options.social.openPostDetail) return;
        spawn(self->_options.social.openPostDetail(self, map, false));
      };
    }
  }
  return new AiMessageRow(std::move(parts), _list->viewport());
}

// Runs on the next turn of the event loop, so that changes made to the list in the current call
// are in before the end is looked up.
void AiScreen::revealLatest() {
  QPointer<AiScreen> self(this);
  QTimer::singleShot(0, this, [self] {
    if (!self) return;
    QScrollBar* bar = self->_list->verticalScrollBar();
    const int ms = ui::Motion::duration(kRevealMs);
    // An earlier animation would go on pulling the same bar towards its older end value.
    if (self->_reveal) self->_reveal->stop();
    if (ms <= 0 || !self->isVisible()) {
      // Reaching the end can bring rows into view whose real heights replace the estimate and move
      // the maximum. The jump is repeated until the maximum holds still, four times at the most so
      // that it cannot go on forever.
      for (int pass = 0; pass < 4; ++pass) {
        const int end = bar->maximum();
        bar->setValue(end);
        if (bar->maximum() == end) break;
      }
      return;
    }
    auto* animation = new QPropertyAnimation(bar, "value", self);
    animation->setDuration(ms);
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->setEndValue(bar->maximum());
    self->_reveal = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

// ---- controls ----

void AiScreen::refreshControls() {
  const VekoPalette palette = VekoPalette::of(this);
  const bool isBlocked = blocked();
  // Streamed answers notify many times a second; controls that show the same are left alone.
  const QVariantMap who = person();
  // Joins what the controls show into one key, and an equal key skips the work below. Anything new
  // that affects a control has to go in here, or its change will not be drawn. The first part
  // packs flags into bits: both sending flags, streaming and blocked give 1 + 2 + 4 + 8 = 15. The
  // second is 0 to 3, for whether answer text (2) and reasoning (1) have come in.
  QStringList keyParts{
      QString::number(int(_sending) | int(_session->aiChat().sending) << 1 | int(_session->aiStreaming()) << 2 |
                      int(isBlocked) << 3 | int(_adding) << 4 | int(compact()) << 5 | int(plainHeader()) << 6 |
                      int(palette.dark()) << 7),
      QString::number(int(!_session->aiChat().body.isEmpty()) * 2 + int(!_session->aiChat().reasoning.isEmpty())),
      _sendError.value_or(QString()),
      QString::number(width()),
      QString::number(height()),
      who.value(QStringLiteral("name")).toString(),
      who.value(QStringLiteral("statusText")).toString(),
      who.value(QStringLiteral("avatarImageId")).toString(),
      _tilesKey};
  for (const AiAttachment& a : pendingAttachments()) keyParts << a.id;
  // The zero character keeps the parts apart, so "ab" and "c" do not join to the same key as "a"
  // and "bc".
  const QString controlsKey = keyParts.join(QChar(0));
  if (controlsKey == _controlsKey) return;
  _controlsKey = controlsKey;
  // Status line while sending.
  _status->setVisible(_sending || _session->aiChat().sending);
  QString statusText;
  // Answer text is tested before reasoning: once the answer has begun both are present, and the
  // later stage is the one to name.
  if (!_session->aiChat().body.isEmpty()) {
    statusText = veko::tr(this, QStringLiteral("正在接收回答…"));
  } else if (!_session->aiChat().reasoning.isEmpty()) {
    statusText = veko::tr(this, QStringLiteral("正在接收思考…"));
  } else {
    statusText = veko::tr(this, QStringLiteral("正在等待回答…"));
  }
  if (_statusText->text() != statusText) _statusText->setText(statusText);
  // Narrower than the status line, which also shows in the time before the session is streaming.
  _stop->setVisible(_session->aiStreaming());
  // Error line.
  _error->setVisible(_sendError.has_value());
  if (_sendError) {
    const QString text = veko::tr(this, QStringLiteral("未发送：{0}"), {aiLineText(*_sendError)});
    if (_errorText->text() != text) {
      _errorText->setText(text);
      _errorText->setAccessibleName(text);
    }
    ui::bindRetryToNotice(_error, text, _retry);
    ui::capLines(_errorText, compact() ? 4 : 8);
  }
  _retry->setEnabled(!isBlocked);
  // Header.
  const bool plain = plainHeader();
  _plainRow->setVisible(plain);
  _header->setVisible(!plain);
  _plainName->setText(shownName(who.value(QStringLiteral("name")).toString()));
  QVariantMap chat = who;
  chat.insert(QStringLiteral("kind"), QStringLiteral("ai"));
  QPointer<AiScreen> self(this);
  ChatHeaderActions actions;
  const auto sheet = [self] {
    if (!self) return;
    spawn(self->privateActions());
  };
  actions.onDetails = sheet;
  actions.onActions = sheet;
  actions.onVoiceCall = [self] {
    if (self) self->voiceCall();
  };
  actions.onBack = _back;
  _header->setChat(chat, who, actions);
  // Without the floating header the rows need no room at the top beyond a small margin.
  _list->setPadding(plain ? 8 : kHeaderRoom, 8);
  // Tiles.
  rebuildTiles();
  // Composer.
  ComposerActions composerActions;
  composerActions.onSend = [self] {
    if (!self) return;
    spawn(self->send());
  };
  composerActions.chat = chatActions();
  _composer->setActions(composerActions);
  _composer->setFlags(isBlocked, _adding, !pendingAttachments().isEmpty());
  placeAll();
}

void AiScreen::rebuildTiles() {
  const QList<AiAttachment> pending = pendingAttachments();
  // The tiles make way in compact mode, during a send and while an error is shown. The files stay
  // pending in these cases; only the strip is hidden.
  const bool show = !compact() && !pending.isEmpty() && !_sending && !_sendError;
  const bool enabled = !blocked();
  QStringList parts{QString::number(show), QString::number(enabled), QString::number(VekoPalette::of(this).dark())};
  for (const AiAttachment& a : pending) parts << a.id;
  // `enabled` is part of the key, so a file operation or a send passes through here twice, once to
  // hold the tiles back and once to offer them again.
  const QString key = parts.join(QChar(0));
  _tiles->setVisible(show);
  if (key == _tilesKey) return;
  _tilesKey = key;
  if (!_tileRows) {
    auto* holder = new QWidget();
    holder->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(16, 4, 16, 4);
    column->setSpacing(4);
    column->addStretch(1);
    _tiles->setWidget(holder);
    _tileRows = std::make_unique<ui::KeyedColumn>(column);
  }
  // A tile stays while its attachment is pending, so an added or removed one leaves the keyboard on
  // the others; a message on its way only holds them back.
  const QVariantList look{VekoStrings::languageOf(this), VekoPalette::of(this).dark()};
  QPointer<AiScreen> self(this);
  QVector<AiAttachmentTile*> made;
  QHash<QString, int> seen;
  for (const AiAttachment& a : pending) {
    const QString id = a.id;
    // The same file twice is two tiles.
    const QString rowKey = id + QLatin1Char('#') + QString::number(seen[id]++);
    made << qobject_cast<AiAttachmentTile*>(_tileRows->add(rowKey, look, [this, self, a, id, enabled] {
      auto* tile = new AiAttachmentTile(
          _session, a,
          [self, id] {
            if (!self) return;
            spawn(self->removeAttachment(id));
          },
          enabled);
      tile->setMaximumWidth(AiMessageRow::kTileMax);
      return tile;
    }));
  }
  _tileRows->end();
  // Held back, a tile's control lets the keyboard go on to the next stop; it comes back once the tiles
  // are offered again, unless the user took it out of this page meanwhile.
  QWidget* focused = QApplication::focusWidget();
  // Has to be read before setOffered below, which disables the control and moves the focus on.
  if (!enabled && focused && _tiles->widget()->isAncestorOf(focused)) _heldTileFocus = focused;
  for (AiAttachmentTile* tile : std::as_const(made))
    if (tile) tile->setOffered(enabled);
  if (enabled && _heldTileFocus) {
    QWidget* now = QApplication::focusWidget();
    // With no focus at all, or with the focus still inside this page, the keyboard goes back to
    // the tile. The remembered widget is dropped in either case, so a later refresh cannot take
    // the focus again.
    if (_heldTileFocus->isEnabled() && (!now || isAncestorOf(now))) _heldTileFocus->setFocus(Qt::OtherFocusReason);
    _heldTileFocus = nullptr;
  }
}

void AiScreen::placeAll() {
  const int w = std::min(kContentWidth, width());
  _column->setGeometry((width() - w) / 2, 0, w, height());
  // At most 112, else 22 percent of the height: a view 400 high gives 88, and from 510 upwards it
  // is 112.
  const int tilesHeight = std::min(112, height() * 22 / 100);
  _tiles->setFixedHeight(tilesHeight);
  const QRect area = _main->rect();
  // The list fills the whole area and the header lies over its top, so rows scroll beneath the
  // header; the list's padding keeps the first row clear.
  _list->setGeometry(area);
  _greeting->setGeometry(0, plainHeader() ? 0 : kHeaderRoom, area.width(),
                         std::max(0, area.height() - (plainHeader() ? 0 : kHeaderRoom)));
  const int headerHeight = std::max(60, _header->sizeHint().height());
  _header->setGeometry(12, 10, std::max(0, area.width() - 24), headerHeight);
  _header->raise();
}

void AiScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  refreshControls();
  // Placed a second time on the next turn, when the column's layout has handed `_main` its new
  // size. The list and the header take their geometry from it.
  QTimer::singleShot(0, this, [this] { placeAll(); });
}

void AiScreen::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), ui::buildVekoTheme(VekoPalette::of(this).dark()).background);
}

void AiScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange || event->type() == QEvent::LanguageChange) {
    // Emptied keys match no built key, which always contains separators. The language is not part
    // of the controls key, so without this a language change would leave the old texts standing.
    _tilesKey.clear();
    _controlsKey.clear();
    _list->setAccessibleName(veko::tr(this, QStringLiteral("聊天记录")));
    ui::setScaledStyleSheet(
        _greeting,
        QStringLiteral("color:%1;font-size:15px;").arg(VekoPalette::of(this).mutedText().name(QColor::HexArgb)));
    // Rows take their labels when they are made, so the ones that exist are made again in the new
    // language.
    syncList(true);
    refreshControls();
  }
}

ChatActions AiScreen::chatActions() {
  QPointer<AiScreen> self(this);
  ChatActions actions;
  actions.onAttach = [self](ImageSource source) {
    if (!self) return;
    spawn(self->addAttachment(true, source));
  };
  actions.onUploadFile = [self] {
    if (!self) return;
    spawn(self->addAttachment(false));
  };
  actions.onVoiceCall = [self] {
    if (self) self->voiceCall();
  };
  return actions;
}

// ---- sending ----

QCoro::Task<void> AiScreen::send() {
  const QString typed = _input->toPlainText();
  // Kept from the start, because a first send gives the conversation an id and draftKey() may then
  // answer differently.
  const std::optional<QString> oldKey = draftKey();
  const QList<AiAttachment> attachments = _pending.value(oldKey);
  for (const AiAttachment& a : attachments) {
    if (!a.analysisError.isEmpty()) {
      toast(this, QStringLiteral("有附件暂不能分析，请点击查看原因或移除后发送。"));
      co_return;
    }
  }
  QString message = typed.trimmed();
  // Blank text such as two spaces trims to nothing: with a file attached the fixed prompt goes
  // out, and without one the next line ends the call.
  if (message.isEmpty() && !attachments.isEmpty()) message = kFixedPrompt;
  if (message.isEmpty() || blocked()) co_return;
  // Set before the first wait, so a second tap meets blocked() and returns.
  _sending = true;
  _sendError.reset();
  _pendingText = message;
  _sendingAttachments = attachments;
  _input->clear();
  const int generation = _generation;
  QPointer<AiScreen> self(this);
  // The desktop pane's text outlives this view: a send that fails after the view went puts the text
  // back there rather than losing it.
  const QPointer<QTextDocument> input = _ownsInput ? nullptr : _input.data();
  // Copied to a local, since the catch block still needs the session when the view no longer
  // exists.
  Session* session = _session;
  const std::optional<QString> user = session->userId();
  _list->refresh(kPendingKey);
  _list->refresh(kLiveKey);
  syncList(false);
  refreshControls();
  revealLatest();
  try {
    if (_newConversation) {
      auto drafting = _session->newAiConversation();
      co_await drafting;
    }
    if (!self || generation != self->_generation) co_return;
    auto sending = _session->sendAi(message, attachments);
    co_await sending;
    if (self && generation == self->_generation) {
      // Both are set before the closing syncList, which then lists the session's messages instead
      // of the empty history of a new conversation.
      _newConversation = false;
      _shownId = _session->aiChat().conversationId;
      _drafts.remove(oldKey);
      _drafts.remove(_shownId);
      _pending.remove(oldKey);
      _input->clear();
      _pendingText.reset();
      _sendingAttachments.clear();
      revealLatest();
    }
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (self && generation == self->_generation) {
      // The text as typed goes back, not the trimmed message or the fixed prompt. `_pendingText`
      // and the pending files stay as they are.
      _input->setPlainText(typed);
      _sendError = text;
    } else if (!self && input && input->isEmpty() && session->userId() == user) {
      input->setPlainText(typed);
    }
  }
  if (self && generation == self->_generation) {
    _sending = false;
    // The count is taken over before syncList, so the newly stored messages do not set off a
    // scroll of their own.
    _lastCount = _session->aiChat().messages.size();
    _list->refresh(kPendingKey);
    syncList(false);
    refreshControls();
  }
}

// ---- attachments ----

QCoro::Task<void> AiScreen::addAttachment(bool image, ImageSource source) {
  if (blocked()) co_return;
  // The file belongs to the conversation it was picked for. If the user opens another one during
  // the upload, it is still added under this key.
  const std::optional<QString> key = draftKey();
  if (_pending.value(key).size() >= kMaxAttachments) {
    toast(this, QStringLiteral("每条消息最多3个附件"));
    co_return;
  }
  const int generation = _generation;
  const OpenedAccount asked(_session);
  _adding = true;
  refreshControls();
  QPointer<AiScreen> self(this);
  Session* session = _session;
  Picker picker = _picker;
  // A coroutine lambda reads its captures from the closure object, so the closure is a named local
  // that lives until the wait on it is over.
  auto body = [self, session, picker, image, source, key, generation, asked]() -> QCoro::Task<void> {
    const auto current = [&] { return self && generation == self->_generation && asked.sameAsOpened(session); };
    auto picking = picker(image, source);
    const std::optional<platform::PickedFile> picked = co_await picking;
    if (!picked || !current()) co_return;
    // The size is known before anything is read.
    const QFileInfo info(picked->path);
    if (info.size() > kAttachmentLimit) throw ApiException(QStringLiteral("每个附件最多5MB"), 0);
    QFile file(picked->path);
    if (!file.open(QIODevice::ReadOnly)) throw ApiException(QStringLiteral("无法读取所选文件"), 0);
    // Reads one byte beyond the limit, so a file that grew since its size was taken is still
    // noticed while no more than that is held in memory. A file of exactly the limit passes.
    const QByteArray bytes = file.read(kAttachmentLimit + 1);
    if (bytes.size() > kAttachmentLimit) throw ApiException(QStringLiteral("每个附件最多5MB"), 0);
    if (!current()) co_return;
    auto uploading = session->uploadAiAttachment(info.fileName(), bytes, key);
    const AiAttachment uploaded = co_await uploading;
    if (self && generation == self->_generation) self->_pending[key].append(uploaded);
  };
  auto running = guarded(this, body);
  co_await running;
  // An older generation leaves the flag alone: followAccount has already cleared it, and by now it
  // may belong to an upload of the new account.
  if (self && generation == self->_generation) {
    _adding = false;
    refreshControls();
  }
}

// Deletes on the server first and drops the file from the pending list after that, so a failed
// request leaves the tile in place.
QCoro::Task<void> AiScreen::removeAttachment(QString attachmentId) {
  if (blocked()) co_return;
  const std::optional<QString> key = draftKey();
  const int generation = _generation;
  _removing = true;
  refreshControls();
  QPointer<AiScreen> self(this);
  Session* session = _session;
  auto body = [self, session, key, attachmentId]() -> QCoro::Task<void> {
    auto deleting =
        session->api(QStringLiteral("/ai/attachments/") + encodePathSegment(attachmentId), QStringLiteral("DELETE"));
    co_await deleting;
    if (!self) co_return;
    auto& list = self->_pending[key];
    // Removes each entry with this id, so two tiles of the same file go together.
    list.removeIf([&attachmentId](const AiAttachment& a) { return a.id == attachmentId; });
  };
  auto running = guarded(this, body);
  co_await running;
  if (self) {
    if (generation == _generation) _removing = false;
    refreshControls();
  }
}

}  // namespace veko
