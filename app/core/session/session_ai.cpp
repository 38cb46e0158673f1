// Session: the AI conversations, the streamed reply of the running send, attachments for the AI chat
// and the small AI getters.

#include "app/core/session/session.h"

#include "app/core/ai/ai_account_runner.h"
#include "app/core/ai/ai_provider_store.h"
#include "app/core/ai/ai_stream_request.h"
#include "app/platform/clock.h"

#include <QJsonArray>
#include <QLoggingCategory>
#include <stdexcept>

// Runs the AI chat of the session: sendAi posts a message and feeds the streamed frames to _ai,
// while the conversation methods fetch lists and messages and store them. Replies can arrive after
// the account or the selection has changed, so the backend and the user or a revision are noted
// before waiting and compared afterwards. _aiRevision moves with the selected conversation and
// _aiConversationsRevision with list refreshes, so a late reply finds its number outdated and is
// dropped.
Q_DECLARE_LOGGING_CATEGORY(lcSession)

namespace veko {

namespace {

// A missing or null field gives nullopt rather than an empty string, so a reply without a
// conversationId leaves none selected.
std::optional<QString> textOf(const QJsonValue& value) {
  return value.isString() ? std::optional<QString>(value.toString()) : std::nullopt;
}

}  // namespace

// ---- getters and the provider listener ----

bool Session::aiConfigured() const { return _aiProviders->configured() || _aiServerConfigured; }

// A model set on this computer wins; the server's model counts only when the local one is empty.
QString Session::activeAiModel() const {
  const QString local = _aiProviders->model();
  return local.isEmpty() ? _aiServerModel : local;
}

// Joins server and user id with a colon: for user 7 the scope ends in ":7", and without a user it
// ends in the bare colon.
QString Session::aiAvatarScope() const {
  const auto remote = std::dynamic_pointer_cast<RemoteBackend>(_backend);
  return (remote ? remote->server() : _serverUrl) + QLatin1Char(':') + userId().value_or(QString());
}

void Session::_aiChanged() { _notify(); }

// _ownedAiAccounts holds copies of the rows that carry an aiAccountId, so it is rebuilt with each
// new list. Pointers into it do not survive this call.
void Session::_setAiConversations(QList<QJsonObject> list) {
  _aiConversations = std::move(list);
  _ownedAiAccounts.clear();
  for (const QJsonObject& row : _aiConversations) {
    if (row.contains(QLatin1String("aiAccountId"))) _ownedAiAccounts.append(row);
  }
}

// ---- sending ----

QCoro::Task<QJsonObject> Session::sendAi(QString body, QList<AiAttachment> attachments) {
  auto keep = weak_from_this().lock();
  for (const AiAttachment& attachment : attachments) {
    if (!attachment.analysisError.isEmpty()) {
      throw ApiException(attachment.name + utf8Text("：") + attachment.analysisError, 0);
    }
  }
  if (!aiConfigured()) throw ApiException(utf8Text("AI 尚未配置，请先添加 API 密钥"), 0);
  // No suspension lies between this check and beginSend, so no other send can slip in between on
  // the same thread.
  if (_ai->sending) throw ApiException(utf8Text("请等待当前回答完成"), 0);
  if (!_backend) throw ApiException(kSignInFirstText, 0);
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  const std::optional<QString> conversationId = _ai->conversationId;
  const int aiRevision = _aiRevision;

  std::optional<AiProvider> provider;
  // Points into _ownedAiAccounts, which a later list reply rebuilds, so it is used only before the
  // first await. A conversation found there takes the model bound to its AI account; otherwise the
  // active provider is used, and if there is none the request carries no provider field.
  const QJsonObject* owned = nullptr;
  for (const QJsonObject& row : _ownedAiAccounts) {
    if (conversationId && row.value(QLatin1String("id")).toString() == *conversationId) owned = &row;
  }
  if (owned) {
    provider = aiRunner().modelFor(*owned);
    if (!provider) throw ApiException(utf8Text("请先在本机配置该 AI 账号绑定的模型"), 0);
  } else {
    provider = _aiProviders->active();
  }

  // The returned number identifies this send. ownSend compares it later, so a send that has been
  // replaced does not change the state of its successor.
  const int send = _ai->beginSend(provider ? std::optional<QString>(provider->id) : std::nullopt,
                                  provider ? std::optional<QString>(provider->vendor) : std::nullopt);

  QJsonObject request;
  request.insert(QLatin1String("body"), body);
  // A new conversation is sent as an explicit null, not as a missing field.
  request.insert(QLatin1String("conversationId"), conversationId ? QJsonValue(*conversationId) : QJsonValue());
  if (!attachments.isEmpty()) {
    QJsonArray ids;
    for (const AiAttachment& attachment : attachments) ids.append(attachment.id);
    request.insert(QLatin1String("attachmentIds"), ids);
  }
  if (provider) request.insert(QLatin1String("provider"), provider->request());

  const auto ownSend = [this, send] { return _ai->ownsSend(send); };
  std::shared_ptr<AiStreamRequest> stream;
  try {
    QJsonObject result;
    const auto remote = std::dynamic_pointer_cast<RemoteBackend>(from);
    if (!remote || !remote->token()) {
      // The demo answers in one plain call (and declines to make up an answer).
      auto calling = from->call(utf8Text("/ai/messages"), utf8Text("POST"), request);
      result = co_await calling;
    } else {
      stream = std::make_shared<AiStreamRequest>(remote->server(), *remote->token(), _clock);
      _ai->setStream(stream);
      _notify();
      std::optional<QJsonObject> done;
      // Runs for each frame. done is captured by reference and lives in this block, which awaits
      // the stream before leaving. A change of account, send or conversation cancels the stream
      // and throws at the next frame, before applyFrame can write into the wrong chat.
      AiStreamParser::Sink onFrame = [this, from, forUser, ownSend, aiRevision, stream,
                                      &done](const QJsonObject& frame) -> bool {
        if (_disposed || _backend != from || userId() != forUser || !ownSend() || _aiRevision != aiRevision) {
          stream->cancel();
          throw ApiException(utf8Text("会话已切换，请重新发送"), 0);
        }
        _ai->applyFrame(frame, done);
        return true;
      };
      auto streaming = stream->start(request, onFrame);
      co_await streaming;
      // A stream that ends without a frame filling done counts as failed, and the text depends on
      // whether it was cancelled.
      if (!done) {
        throw ApiException(
            stream->cancelled() ? utf8Text("已停止生成，部分内容未保存到历史") : utf8Text("AI 连接已中断，请重试"), 0);
      }
      result = *done;
    }
    if (_disposed || _backend != from || userId() != forUser || !ownSend()) {
      throw ApiException(utf8Text("账号已切换，请重新发送"), 0);
    }
    // If the selection changed during the call, say from revision 4 to 5, the result is still
    // returned but not shown over the new conversation. Otherwise the revision goes up, which
    // makes older reads in flight outdated.
    if (_aiRevision == aiRevision) {
      ++_aiRevision;
      _ai->draft = false;
      _ai->conversationId = textOf(result.value(QLatin1String("conversationId")));
      if (result.value(QLatin1String("messages")).isArray()) {
        _ai->messages = rows(result.value(QLatin1String("messages")));
        _setAiConversations(rows(result.value(QLatin1String("conversations"))));
        _notify();
      } else if (_ai->conversationId) {
        auto selecting = selectAiConversation(*_ai->conversationId);
        co_await selecting;
      }
    }
    // Asked again because the selection above may have suspended, and this send may no longer be
    // the current one.
    if (ownSend()) {
      _ai->finishSend();
      _notify();
    }
    if (stream) stream->cancel();
    co_return result;
  } catch (...) {
    if (ownSend()) {
      // cancelled() is read before the cancel() below, so this cleanup cannot make an error look
      // like a stop.
      _ai->failSend(stream && stream->cancelled());
      _notify();
    }
    if (stream) stream->cancel();
    throw;
  }
}

void Session::stopAi() { _ai->stop(); }

// ---- conversations ----

QCoro::Task<void> Session::selectAiConversation(QString id) {
  auto keep = weak_from_this().lock();
  // Behind the desktop lock no conversation is opened; the reply running on stays the user's.
  if (_heldBehindLock()) co_return;
  _ai->clearLive();
  if (!_backend) throw ApiException(kSignInFirstText, 0);
  const std::shared_ptr<Backend> from = _backend;
  // The last selection wins: if A takes revision 5 and B then takes 6, A's late reply sees 6 and
  // returns without touching the messages.
  const int revision = ++_aiRevision;
  auto reading = from->call(utf8Text("/ai/messages?conversationId=") + encodeQueryValue(id));
  const QJsonObject reply = co_await reading;
  if (_disposed || _backend != from || _aiRevision != revision) co_return;
  _ai->draft = false;
  _ai->conversationId = id;
  _ai->messages = rows(reply.value(QLatin1String("messages")));
  _setAiConversations(rows(reply.value(QLatin1String("conversations"))));
  _notify();
}

QCoro::Task<void> Session::newAiConversation() {
  _ai->clearLive();
  // A draft that is already open stays as it is, without a new revision or notification.
  if (_ai->draft && !_ai->conversationId) co_return;
  _ai->draft = true;
  _ai->conversationId.reset();
  _ai->messages.clear();
  // Outdates a conversation read or list refresh still in flight, so it cannot fill the new draft.
  ++_aiRevision;
  _notify();
}

QCoro::Task<void> Session::refreshAiConversations() {
  auto keep = weak_from_this().lock();
  if (_heldBehindLock()) co_return;
  // A selected conversation whose messages keep answering 404 while the list still names it gets one
  // more look; after that the selection is dropped instead of asking again and again.
  auto refreshing = _refreshAiConversations(1);
  co_await refreshing;
}

QCoro::Task<void> Session::_refreshAiConversations(int retriesLeft) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  if (!from || !forUser) co_return;
  const int listRevision = ++_aiConversationsRevision;
  const int aiRevision = _aiRevision;
  // False once the account, the list revision or the selection revision has moved on; a newer
  // refresh thus silences an older one.
  const auto current = [&] {
    return !_disposed && _backend == from && userId() == forUser && _aiConversationsRevision == listRevision &&
           _aiRevision == aiRevision;
  };
  auto listing = from->call(utf8Text("/ai/conversations"));
  const QJsonObject reply = co_await listing;
  // Answered behind a lock that came meanwhile: left for the unlock, which reads it again.
  if (!current() || _heldBehindLock()) co_return;
  _setAiConversations(rows(reply.value(QLatin1String("conversations"))));

  const auto dropSelection = [this] {
    _ai->conversationId.reset();
    _ai->messages.clear();
    _ai->draft = true;
    ++_aiRevision;
  };
  if (_ai->conversationId && !_ai->sending) {
    const QString selected = *_ai->conversationId;
    const bool listed = std::any_of(_aiConversations.begin(), _aiConversations.end(), [&](const QJsonObject& row) {
      return row.value(QLatin1String("id")).toString() == selected;
    });
    if (!listed) {
      dropSelection();
    } else {
      // Set in the handler and acted on after it, because a catch block cannot co_await. Errors
      // other than 404 go to the caller.
      bool vanished = false;
      try {
        auto reading = from->call(utf8Text("/ai/messages?conversationId=") + encodeQueryValue(selected));
        const QJsonObject messages = co_await reading;
        // A send may have started during the read, and its messages must not be replaced by older
        // ones.
        if (!current() || _ai->sending || _heldBehindLock()) co_return;
        _ai->messages = rows(messages.value(QLatin1String("messages")));
      } catch (const ApiException& e) {
        if (e.status() != 404) throw;
        vanished = true;
      }
      if (vanished) {
        if (!current()) co_return;
        // With retriesLeft at 1 the list is read once more with 0, and another 404 there drops the
        // selection. The inner call does its own notifying.
        if (retriesLeft > 0) {
          auto refreshingAgain = _refreshAiConversations(retriesLeft - 1);
          co_await refreshingAgain;
          co_return;
        }
        if (_ai->sending || _ai->conversationId != selected) co_return;
        qCDebug(lcSession) << "the selected AI conversation keeps vanishing; it is no longer selected";
        dropSelection();
      }
    }
  }
  // current() would not do here: dropSelection has raised _aiRevision, so it would be false and
  // the dropped selection would go unannounced.
  if (!_disposed && _backend == from && userId() == forUser) _notify();
}

// Only switches private chat off: enabled is sent as false, and the list is read again if the
// account is still the same.
QCoro::Task<void> Session::setAiPrivateChat(QString id) {
  auto keep = weak_from_this().lock();
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  QJsonObject change;
  change.insert(QLatin1String("enabled"), false);
  auto leavingPrivateChats =
      api(utf8Text("/ai/conversations/") + encodePathSegment(id) + utf8Text("/private-chat"), utf8Text("PUT"), change);
  co_await leavingPrivateChats;
  if (_disposed || _backend != from || userId() != forUser) co_return;
  auto refreshing = refreshAiConversations();
  co_await refreshing;
}

QCoro::Task<AiAttachment> Session::uploadAiAttachment(QString name, QByteArray bytes,
                                                      std::optional<QString> conversationId) {
  auto keep = weak_from_this().lock();
  if (_demo) throw ApiException(utf8Text("上传附件需要登录并连接服务"), 0);
  // Exactly kAiAttachmentLimit bytes still pass. The limit counts raw bytes; base64 turns 3 bytes
  // into 4 characters, so the request is about a third larger.
  if (bytes.isEmpty() || bytes.size() > kAiAttachmentLimit) {
    throw ApiException(utf8Text("照片最多5MB；较大文档请使用分块文件上传，单个最大1GB"), 0);
  }
  if (!_backend) throw ApiException(kSignInFirstText, 0);
  const std::shared_ptr<Backend> from = _backend;
  const auto forUser = userId();
  QJsonObject request;
  request.insert(QLatin1String("name"), name);
  request.insert(QLatin1String("base64"), QString::fromLatin1(bytes.toBase64()));
  if (conversationId) request.insert(QLatin1String("conversationId"), *conversationId);
  auto uploading = from->call(utf8Text("/ai/attachments"), utf8Text("POST"), request);
  const QJsonObject reply = co_await uploading;
  // The upload belongs to the earlier account, so its attachment is not handed to the new one.
  if (_disposed || _backend != from || userId() != forUser) {
    throw ApiException(utf8Text("账号已切换，请重新选择附件"), 0);
  }
  // The reader's own message is English for developers; the user gets a text of ours.
  try {
    co_return AiAttachment::fromJson(reply.value(QLatin1String("attachment")).toObject(), bytes);
  } catch (const std::invalid_argument&) {
    throw ApiException(utf8Text("附件上传结果不完整，请重试"), 0);
  }
}

}  // namespace veko
