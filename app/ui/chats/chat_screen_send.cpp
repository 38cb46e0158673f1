// The composing side of the conversation: sending with a retry identity, quotes and mentions and
// their saved snapshot, restored drafts, attachments, and the message menu.
#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "app/core/backend/api.h"
#include "app/core/base/json_id.h"
#include "app/core/base/spawn.h"
#include "app/core/community/community_service.h"
#include "app/core/services/image_actions.h"
#include "app/core/services/translation.h"
#include "app/core/session/session.h"
#include "app/core/store/chat_store.h"
#include "app/platform/clock.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/chat_composer.h"
#include "app/ui/chat_icons.h"
#include "app/ui/chats/chat_screen.h"
#include "app/ui/chats/group_mention.h"
#include "app/ui/helpers.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/navigator.h"
#include "app/ui/kit/text_scale.h"
#include "app/ui/kit/theme.h"

namespace veko {

namespace {

// Blocks of a message a dialog lays out at most (copying takes the whole text).
constexpr int kDialogBlocks = 5;

QStringList distinctIds(const QList<QJsonObject>& spans) {
  QStringList ids;
  for (const QJsonObject& span : spans) {
    const QString id = span.value(QLatin1String("id")).toString();
    if (!ids.contains(id)) ids.append(id);
  }
  return ids;
}

QString referencesKind(const QString& chatId) { return QStringLiteral("composer-refs:") + chatId; }

// The pane's draft outlives a screen closed while its send is still on its way. It carries the identity
// of that send, so the same message sent again from a reopened screen keeps it and is posted only once.
constexpr const char* kSendingKeyProperty = "vekoSendingKey";
constexpr const char* kSendingIdProperty = "vekoSendingClientId";

void forgetSending(QTextDocument* draft, const QString& clientId) {
  if (draft && draft->property(kSendingIdProperty).toString() == clientId) {
    draft->setProperty(kSendingKeyProperty, QVariant());
    draft->setProperty(kSendingIdProperty, QVariant());
  }
}

}  // namespace

QString ChatScreen::sendKey(const QString& text, const std::optional<QString>& imageId,
                            const std::optional<QJsonObject>& file, const std::optional<QString>& quotedId,
                            const QStringList& mentions) {
  return QStringList{text, imageId.value_or(QStringLiteral("null")),
                     file ? file->value(QLatin1String("id")).toString() : QStringLiteral("null"),
                     quotedId.value_or(QString()), mentions.join(QLatin1Char(','))}
      .join(QLatin1Char('|'));
}

QString ChatScreen::newClientId() const {
  // Microseconds since the epoch; never the same twice in one process, so an edit always renews it.
  static qint64 last = 0;
  qint64 now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now <= last) now = last + 1;
  last = now;
  return QString::number(now) + QLatin1Char('-') + _session->userId().value_or(QString());
}

// ---- sending ----

QCoro::Task<void> ChatScreen::send() {
  const QString raw = _input ? _input->toPlainText() : QString();
  const QString text = raw.trimmed();
  if (!(!text.isEmpty() || _pendingImageId || _pendingFile) || _sending || _uploading) co_return;
  QPointer<ChatScreen> self(this);
  const QStringList mentions = distinctIds(_spans);
  const QString key = sendKey(text, _pendingImageId, _pendingFile, _quotedId, mentions);
  if (!_sendKey || *_sendKey != key) {
    const QString carried = _input && _input->property(kSendingKeyProperty).toString() == key
                                ? _input->property(kSendingIdProperty).toString()
                                : QString();
    const bool ownCarried =
        !carried.isEmpty() && carried.endsWith(QLatin1Char('-') + _session->userId().value_or(QString()));
    _sendClientId = ownCarried ? carried : newClientId();
    _sendKey = key;
  }
  if (_input) {
    _input->setProperty(kSendingKeyProperty, key);
    _input->setProperty(kSendingIdProperty, *_sendClientId);
  }
  QJsonObject body;
  body.insert(QStringLiteral("body"), text);
  body.insert(QStringLiteral("clientId"), *_sendClientId);
  if (!_spans.isEmpty()) {
    body.insert(QStringLiteral("mentions"), QJsonArray::fromStringList(mentions));
    QJsonArray spans;
    for (const QJsonObject& span : _spans) spans.append(span);
    body.insert(QStringLiteral("mentionSpans"), spans);
  }
  if (_quotedId) body.insert(QStringLiteral("replyTo"), *_quotedId);
  QStringList ai;
  for (const QVariant& member : chat().value(QStringLiteral("aiMembers")).toList())
    ai.append(member.toMap().value(QStringLiteral("id")).toString());
  if (!ai.isEmpty()) {
    std::sort(ai.begin(), ai.end());
    body.insert(QStringLiteral("aiRecipients"), QJsonArray::fromStringList(ai));
  }
  if (_pendingImageId) body.insert(QStringLiteral("imageId"), *_pendingImageId);
  if (_pendingFile) body.insert(QStringLiteral("fileId"), _pendingFile->value(QLatin1String("id")));
  _sending = true;
  rebuild();
  auto action = [this, text, raw, body]() -> QCoro::Task<void> {
    auto posting = post(text, raw, body);
    co_await posting;
  };
  auto running = guarded(this, action);
  co_await running;
  if (!self) co_return;
  _sending = false;
  rebuild();
}

QCoro::Task<void> ChatScreen::post(QString text, QString raw, QJsonObject body) {
  QPointer<ChatScreen> self(this);
  QPointer<QTextDocument> draft = _input;
  Session* session = _session;
  auto keep = session->weak_from_this().lock();
  const QString chatId = _chatId;
  const std::optional<QString> scope = _openScope;
  const std::shared_ptr<ChatStore> store = session->store();
  // The account (and server) the message is sent under: its reply belongs to that account's
  // conversation, never to one signed in while the send was on its way.
  const std::optional<QString> sentUnder = session->chatScope();
  const auto sameAccount = [session, sentUnder] { return session->chatScope() == sentUnder; };
  auto posting = session->api(QStringLiteral("/chats/") + encodePathSegment(chatId) + QStringLiteral("/messages"),
                              QStringLiteral("POST"), body);
  const QJsonObject reply = co_await posting;
  const QJsonValue message = reply.value(QLatin1String("message"));
  if (!self) {
    // The pane's draft outlives this screen: the sent text must not come back as unsent.
    if (message.isObject() && sameAccount()) {
      auto remembering = session->rememberMessages(chatId, {message.toObject()});
      co_await remembering;
    }
    forgetSending(draft, body.value(QLatin1String("clientId")).toString());
    if (draft && draft->toPlainText() == raw) draft->clear();
    // The reference snapshot written as the screen closed holds the sent text as well; left there, the
    // next opening would restore it with its quote as if unsent.
    if (scope && store && session->chatScope() == scope) {
      try {
        auto reading = store->snapshot(*scope, referencesKind(chatId));
        const std::optional<QJsonObject> saved = co_await reading;
        if (saved && saved->value(QLatin1String("body")) == QJsonValue(raw)) {
          auto clearing = store->saveSnapshot(*scope, referencesKind(chatId), QJsonObject());
          co_await clearing;
        }
      } catch (...) {
      }
    }
    co_return;
  }
  if (message.isObject() && sameAccount()) {
    auto remembering = _session->rememberMessages(_chatId, {message.toObject()});
    co_await remembering;
    if (!self) co_return;
  }
  forgetSending(_input, body.value(QLatin1String("clientId")).toString());
  if (_input) _input->clear();
  _quotedId.reset();
  _spans.clear();
  saveReferences();
  _sendClientId.reset();
  _sendKey.reset();
  _pendingImageId.reset();
  _pendingFile.reset();
  rebuild();
  spawn(_session->refreshChats());
  Q_UNUSED(text);
}

// ---- references ----

void ChatScreen::inputChanged() {
  const QString text = _input->toPlainText();
  if (text == _lastText) return;
  const QString old = _lastText;
  _lastText = text;
  qsizetype p = 0;
  const qsizetype shortest = std::min(old.size(), text.size());
  while (p < shortest && old.at(p) == text.at(p)) ++p;
  qsizetype s = 0;
  while (s < shortest - p && old.at(old.size() - 1 - s) == text.at(text.size() - 1 - s)) ++s;
  const qsizetype editEnd = old.size() - s;
  const qsizetype delta = text.size() - old.size();
  QList<QJsonObject> kept;
  for (QJsonObject span : _spans) {
    const qsizetype a = span.value(QLatin1String("start")).toInteger();
    const qsizetype n = span.value(QLatin1String("label")).toString().size();
    if (a + n <= p) {
      kept.append(span);
    } else if (a < editEnd) {
      continue;  // edited into: the text stays as typed, the reference goes
    } else {
      span.insert(QStringLiteral("start"), a + delta);
      kept.append(span);
    }
  }
  _spans = kept;
  scheduleReferences();
  if (_pickingMention) return;
  if (chat().value(QStringLiteral("kind")).toString() == QLatin1String("group") && delta == 1 && p < text.size() &&
      text.at(p) == QLatin1Char('@')) {
    _pickingMention = true;
    QPointer<ChatScreen> self(this);
    const int at = static_cast<int>(p);
    afterFrame([self, text, at] {
      if (!self) return;
      spawn(self->openMentionPicker(text, at));
    });
  }
}

QCoro::Task<void> ChatScreen::openMentionPicker(QString trigger, int at) {
  QPointer<ChatScreen> self(this);
  std::optional<QVariantMap> member;
  try {
    if (_pickMention) {
      auto picking = _pickMention(this);
      member = co_await picking;
    } else {
      // One mentions the others: the own entry is left out.
      const QString me = _session->userId().value_or(QString());
      QList<QJsonObject> members;
      for (const QVariant& v : chat().value(QStringLiteral("members")).toList()) {
        const QJsonObject member = QJsonObject::fromVariantMap(v.toMap());
        if (member.value(QLatin1String("id")).toString() != me) members.append(member);
      }
      // The offline demo keeps no member index: the picker searches the chat's members itself.
      std::shared_ptr<CommunityService> community;
      if (!_session->demo()) community = std::make_shared<CommunityService>(_session->shared_from_this(), _chatId);
      auto picking = pickGroupMention(this, community, members);
      member = co_await picking;
    }
  } catch (...) {
    member.reset();
  }
  if (!self) co_return;
  if (member) insertMention(*member, trigger, at);
  _pickingMention = false;
  // The picker took the keyboard; typing goes on where the mention (or the "@") ends.
  _composer->focusField(/*toEnd=*/false);
}

bool ChatScreen::insertMention(const QVariantMap& member, const QString& trigger, int at) {
  if (!_input || _input->toPlainText() != trigger) return false;
  QString name = member.value(QStringLiteral("nickname")).toString();
  if (name.isEmpty()) name = member.value(QStringLiteral("name")).toString();
  QString account = member.value(QStringLiteral("accountNumber")).toString();
  if (!member.contains(QStringLiteral("accountNumber")) || member.value(QStringLiteral("accountNumber")).isNull())
    account = member.value(QStringLiteral("id")).toString();
  const QString label = QStringLiteral("@") + name + QStringLiteral("（") + account + QStringLiteral("）");
  QString next = trigger;
  next.replace(at, 1, label + QLatin1Char(' '));
  if (next.size() > ComposerEdit::kLimit) return false;
  // The edit passes through inputChanged first, which moves the spans after the insertion.
  QTextCursor cursor(_input);
  cursor.setPosition(at);
  cursor.setPosition(at + 1, QTextCursor::KeepAnchor);
  cursor.insertText(label + QLatin1Char(' '));
  if (ComposerEdit* field = _composer->field()) {
    QTextCursor caret = field->textCursor();
    caret.setPosition(at + static_cast<int>(label.size()) + 1);
    field->setTextCursor(caret);
  }
  _spans.append(QJsonObject{{QStringLiteral("id"), member.value(QStringLiteral("id")).toString()},
                            {QStringLiteral("label"), label},
                            {QStringLiteral("start"), at}});
  scheduleReferences();
  return true;
}

void ChatScreen::quote(const QString& messageId) {
  _quotedId = messageId;
  rebuild();
  scheduleReferences();
  // Quoting is the start of a reply: the next keystrokes are its words.
  _composer->focusField(/*toEnd=*/true);
}

void ChatScreen::scheduleReferences() {
  QPointer<ChatScreen> self(this);
  _referencesTimer = _session->clock().singleShot(std::chrono::milliseconds(kReferencesMs), [self] {
    if (self) self->saveReferences();
  });
}

void ChatScreen::saveReferences() {
  if (!_openScope || _session->chatScope() != _openScope) return;
  if (!_referencesSaved && !_quotedId && _spans.isEmpty()) return;
  QJsonObject snapshot;
  if (_quotedId || !_spans.isEmpty()) {
    QJsonArray spans;
    for (const QJsonObject& span : _spans) spans.append(span);
    snapshot.insert(QStringLiteral("body"), _input ? _input->toPlainText() : QString());
    snapshot.insert(QStringLiteral("replyTo"), _quotedId ? QJsonValue(*_quotedId) : QJsonValue());
    snapshot.insert(QStringLiteral("spans"), spans);
  }
  _referencesSaved = !snapshot.isEmpty();
  auto saving = [](std::shared_ptr<ChatStore> store, QString scope, QString kind,
                   QJsonObject value) -> QCoro::Task<void> {
    try {
      auto write = store->saveSnapshot(scope, kind, value);
      co_await write;
    } catch (...) {
    }
  };
  spawn(saving(_session->store(), *_openScope, referencesKind(_chatId), snapshot));
}

QCoro::Task<void> ChatScreen::restoreReferences() {
  const auto scope = _session->chatScope();
  if (!scope || !_session->store()) co_return;
  QPointer<ChatScreen> self(this);
  std::optional<QJsonObject> snapshot;
  try {
    auto reading = _session->store()->snapshot(*scope, referencesKind(_chatId));
    snapshot = co_await reading;
  } catch (...) {
    co_return;
  }
  if (!self || _session->chatScope() != scope || !snapshot) co_return;
  const QJsonValue body = snapshot->value(QLatin1String("body"));
  if (!body.isString() || _quotedId || !_spans.isEmpty()) co_return;
  const QString current = _input->toPlainText();
  if (!current.isEmpty() && current != body.toString()) co_return;
  _input->setPlainText(body.toString());
  _lastText = body.toString();
  const QJsonValue replyTo = snapshot->value(QLatin1String("replyTo"));
  _quotedId = replyTo.isString() ? std::optional<QString>(replyTo.toString()) : std::nullopt;
  try {
    _spans.append(rows(snapshot->value(QLatin1String("spans"))));
  } catch (...) {
  }
  _referencesSaved = true;
  rebuild();
}

// ---- drafts ----

QCoro::Task<void> ChatScreen::restoreDraft() {
  const QString account = _session->userId().value_or(QString());
  QPointer<ChatScreen> self(this);
  auto reading = _session->restoredChatDraft(_chatId);
  std::optional<QJsonObject> draft = co_await reading;
  if (!self || !draft || _session->userId().value_or(QString()) != account || !_input->isEmpty() || _pendingImageId ||
      _pendingFile)
    co_return;
  if (draft->value(QLatin1String("uploadPending")) == QJsonValue(true)) {
    auto* card = new ui::DialogCard(
        veko::tr(this, QStringLiteral("继续未完成的附件")),
        ui::DialogCard::message(
            veko::tr(this, QStringLiteral("上次的加密附件“{0}”还未上传完成。继续时会复用已加密内容和上传进度。"),
                     {draft->value(QLatin1String("name")).toString()})));
    card->addAction(veko::tr(this, QStringLiteral("稍后")), QStringLiteral("text"), QVariant(false));
    card->addAction(veko::tr(this, QStringLiteral("继续上传")), QStringLiteral("filled"), QVariant(true));
    auto* nav = ui::Navigator::of(this);
    if (!nav) co_return;
    auto asking = nav->showDialog(card);
    const std::optional<QVariant> answer = co_await asking;
    if (!self || !answer || !answer->toBool() || _session->userId().value_or(QString()) != account) co_return;
    _uploading = true;
    rebuild();
    try {
      auto resuming = _session->resumeChatUpload(_chatId);
      draft = co_await resuming;
    } catch (...) {
      const QString text = errorText(std::current_exception());
      if (self) {
        toast(this, text);
        _uploading = false;
        rebuild();
      }
      co_return;
    }
    if (!self) co_return;
    _uploading = false;
    if (_session->userId().value_or(QString()) != account) {
      rebuild();
      co_return;
    }
  }
  applyDraft(*draft, account);
}

void ChatScreen::applyDraft(const QJsonObject& draft, const QString& account) {
  _input->setPlainText(draft.value(QLatin1String("body")).toString());
  const QJsonValue clientId = draft.value(QLatin1String("clientId"));
  _sendClientId = clientId.isString() ? std::optional<QString>(clientId.toString()) : std::nullopt;
  if (draft.value(QLatin1String("replyTo")).isString()) _quotedId = draft.value(QLatin1String("replyTo")).toString();
  if (_spans.isEmpty() && draft.value(QLatin1String("mentionSpans")).isArray()) {
    try {
      _spans.append(rows(draft.value(QLatin1String("mentionSpans"))));
    } catch (...) {
    }
  }
  const QJsonValue imageId = draft.value(QLatin1String("imageId"));
  _pendingImageId = imageId.isString() ? std::optional<QString>(imageId.toString()) : std::nullopt;
  const QJsonValue file = draft.value(QLatin1String("file"));
  _pendingFile = file.isObject() ? std::optional<QJsonObject>(file.toObject()) : std::nullopt;
  if (_pendingFile) {
    _transferBackend = _session->backend();
    // A message that sync still posts keeps its file: it is sent, not left over, and never discarded.
    _hasTransferBackend = static_cast<bool>(std::dynamic_pointer_cast<RemoteBackend>(_session->backend())) &&
                          draft.value(QLatin1String("stillPending")) != QJsonValue(true);
    _transferAccount = account;
  }
  _sendKey = sendKey(_input->toPlainText().trimmed(), _pendingImageId, _pendingFile, _quotedId, distinctIds(_spans));
  rebuild();
}

// ---- attachments ----

QCoro::Task<void> ChatScreen::attach(ImageSource source) {
  if (_sending || _uploading) co_return;
  if (_pendingFile) {
    toast(this, QStringLiteral("请先发送或移除当前文件"));
    co_return;
  }
  QPointer<ChatScreen> self(this);
  _uploading = true;
  rebuild();
  auto action = [this, self, source]() -> QCoro::Task<void> {
    std::optional<QByteArray> bytes;
    if (_pickPhoto) {
      auto picking = _pickPhoto(source);
      bytes = co_await picking;
    } else {
      // No camera on this desktop: both sources choose a picture file, refused as every picture pick is.
      auto picking = pickPhotoBytes(_dialogs);
      bytes = co_await picking;
    }
    if (bytes && (bytes->isEmpty() || bytes->size() > kImageLimit))
      throw ApiException(veko::tr(nullptr, QStringLiteral("图片为空或超过5MB，请重新选择")), 0);
    std::optional<QString> id;
    if (bytes && self) {
      auto uploading = _session->uploadChatImage(_chatId, *bytes);
      id = co_await uploading;
    }
    if (self && id) {
      _pendingImageId = id;
      rebuild();
    }
  };
  auto running = guarded(this, action);
  co_await running;
  if (!self) co_return;
  _uploading = false;
  rebuild();
}

QCoro::Task<void> ChatScreen::attachFile() {
  if (_sending || _uploading) co_return;
  if (_pendingImageId) {
    toast(this, QStringLiteral("请先发送或移除当前图片"));
    co_return;
  }
  if (_pendingFile) {
    toast(this, QStringLiteral("请先发送或移除当前文件"));
    co_return;
  }
  if (!std::dynamic_pointer_cast<RemoteBackend>(_session->backend())) {
    toast(this, QStringLiteral("文件传输需要连接服务并登录"));
    co_return;
  }
  QPointer<ChatScreen> self(this);
  _transferAccount = _session->userId();
  _transferBackend = _session->backend();
  _hasTransferBackend = true;
  auto* transfer = newTransfer();
  _uploading = true;
  _transfer = transfer;
  _transferLabel = QStringLiteral("选择文件 · 单个最大 1 GB");
  rebuild();
  try {
    auto picking = ChatFilePicker::pick();
    const std::optional<QVariantMap> picked = co_await picking;
    const QString handle = picked ? picked->value(QStringLiteral("handle")).toString() : QString();
    try {
      // A screen closed during the pick still closes the picked file (below), or it stays open.
      if (!self) throw ApiException(QStringLiteral("文件传输已取消"), 0);
      if (transfer->cancelled() || !sameTransferAccount()) throw ApiException(QStringLiteral("文件传输已取消"), 0);
      if (picked) {
        const qint64 size = picked->value(QStringLiteral("size")).toLongLong();
        if (size > kFileLimit) throw ApiException(QStringLiteral("单个文件最大 1 GB（1024 MB）"), 0);
        _transferLabel = picked->value(QStringLiteral("name")).toString();
        rebuild();
        auto uploading = transfer->upload(_chatId, QJsonObject::fromVariantMap(*picked));
        const QJsonObject uploaded = co_await uploading;
        if (!self) co_return;
        if (transfer->cancelled() || !sameTransferAccount()) throw ApiException(QStringLiteral("文件传输已取消"), 0);
        _pendingFile = uploaded;
      }
    } catch (...) {
      // A pick that never reached the upload still holds its read handle.
      if (picked) {
        spawn(ChatFilePicker::closeRead(handle));
      }
      throw;
    }
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (self) toast(this, text.isEmpty() ? QStringLiteral("文件读取失败") : text);
  }
  if (!self) co_return;
  _uploading = false;
  _transfer = nullptr;
  transfer->dispose();
  transfer->deleteLater();
  rebuild();
}

ChatFileTransfer* ChatScreen::newTransfer() {
  QPointer<ChatScreen> self(this);
  auto session = _session;
  auto backend = std::dynamic_pointer_cast<RemoteBackend>(_session->backend());
  auto alive = [self] { return self && self->sameTransferAccount() && self->_session->backend(); };
  ChatFileTransfer::Upload upload = [session](QString chatId, QJsonObject picked, ChatFileTransfer::Progress progress) {
    return session->uploadChatFile(std::move(chatId), std::move(picked), std::move(progress));
  };
  ChatFileTransfer::Download download = [session](QJsonObject file, QString target,
                                                  ChatFileTransfer::Progress progress) {
    return session->saveChatFile(std::move(file), std::move(target), std::move(progress));
  };
  return new ChatFileTransfer(backend, alive, upload, download, this);
}

QCoro::Task<void> ChatScreen::removeFile() {
  if (!_pendingFile || _sending || _uploading) co_return;
  const QJsonObject file = *_pendingFile;
  _pendingFile.reset();
  rebuild();
  auto backend = _transferBackend.lock();
  if (!_hasTransferBackend || !backend) co_return;
  const QString base = file.value(QLatin1String("encryption")).toString() == QLatin1String("tink-stream-v1")
                           ? QStringLiteral("/e2ee/objects")
                           : QStringLiteral("/files");
  auto remote = std::dynamic_pointer_cast<RemoteBackend>(backend);
  if (!remote) co_return;
  auto discarding = discardChatFile(remote, file.value(QLatin1String("id")).toString(), base);
  co_await discarding;
}

QCoro::Task<void> ChatScreen::downloadFile(QJsonObject file) {
  if (_uploading || _sending) co_return;
  if (!std::dynamic_pointer_cast<RemoteBackend>(_session->backend())) {
    toast(this, QStringLiteral("文件传输需要连接服务并登录"));
    co_return;
  }
  QPointer<ChatScreen> self(this);
  _transferAccount = _session->userId();
  _transferBackend = _session->backend();
  _hasTransferBackend = true;
  auto* transfer = newTransfer();
  transfer->update(QStringLiteral("选择保存位置"));
  _uploading = true;
  _transfer = transfer;
  _transferLabel = file.value(QLatin1String("name")).toString();
  rebuild();
  try {
    auto saving = transfer->download(file);
    const bool saved = co_await saving;
    if (self && saved) toast(this, QStringLiteral("文件已保存到你选择的位置"));
  } catch (...) {
    const QString text = errorText(std::current_exception());
    if (self) toast(this, text.isEmpty() ? QStringLiteral("文件保存失败") : text);
  }
  if (!self) co_return;
  _uploading = false;
  _transfer = nullptr;
  transfer->dispose();
  transfer->deleteLater();
  rebuild();
}

// ---- message menu ----

QCoro::Task<void> ChatScreen::messageActions(QJsonObject message) {
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  QPointer<ChatScreen> self(this);
  const QString body = message.value(QLatin1String("body")).toString();
  auto* sheet = new QWidget();
  sheet->setObjectName(QStringLiteral("message-actions"));
  // No heading shows: a screen reader hears the sheet by this name.
  sheet->setAccessibleName(veko::tr(this, QStringLiteral("消息操作")));
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(8, 8, 8, 16);
  const ui::VekoPalette palette = ui::VekoPalette::of(this);
  auto entry = [&](const QString& key, ChatIcon icon, const QString& text, const QColor& colour,
                   QWidget* next = nullptr) {
    auto* button = new QPushButton(chatIcon(icon, 22, colour), text, sheet);
    button->setObjectName(QStringLiteral("message-action-") + key);
    button->setFlat(true);
    button->setMinimumHeight(48);
    ui::setScaledStyleSheet(
        button, QStringLiteral("QPushButton{text-align:left;padding-left:16px;border:none;font-size:15px;}"));
    QPointer<QWidget> holder(sheet);
    QPointer<QWidget> then(next);
    connect(button, &QPushButton::clicked, sheet, [holder, key, then] {
      if (auto* n = ui::Navigator::of(holder)) n->popRouteTo(holder, QVariant(key), then);
    });
    column->addWidget(button);
  };
  if (chat().value(QStringLiteral("kind")).toString() == QLatin1String("group"))
    // Straight on to the reply's words, not back past the message on the way.
    entry(QStringLiteral("quote"), ChatIcon::reply, veko::tr(this, QStringLiteral("引用回复")), palette.text(),
          _composer->field());
  entry(QStringLiteral("bookmark"), ChatIcon::bookmark,
        message.value(QLatin1String("bookmarked")).toBool() ? veko::tr(this, QStringLiteral("取消收藏"))
                                                            : veko::tr(this, QStringLiteral("收藏消息")),
        palette.accent());
  entry(QStringLiteral("copy"), ChatIcon::copy, veko::tr(this, QStringLiteral("复制")), palette.text());
  entry(QStringLiteral("select"), ChatIcon::textFields, veko::tr(this, QStringLiteral("选择文字")), palette.text());
  auto showing = nav->showSheet(sheet);
  const std::optional<QVariant> chosen = co_await showing;
  if (!self || !chosen) co_return;
  const QString key = chosen->toString();
  if (key == QLatin1String("quote")) {
    quote(idOf(message));
  } else if (key == QLatin1String("bookmark")) {
    auto toggling = toggleBookmark(message);
    co_await toggling;
  } else if (key == QLatin1String("copy")) {
    QApplication::clipboard()->setText(body);
    toast(this, QStringLiteral("已复制"));
  } else if (key == QLatin1String("select")) {
    auto* text = new QLabel();
    text->setObjectName(QStringLiteral("message-text-selectable"));
    text->setTextFormat(Qt::RichText);
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setText(lineSpacedHtml(excerptText(body, kBlockLetters * kDialogBlocks, kBlockLines * kDialogBlocks), 160));
    auto* card = new ui::DialogCard(veko::tr(this, QStringLiteral("消息文字")), text);
    card->addAction(veko::tr(this, QStringLiteral("完成")), QStringLiteral("filled"), QVariant(true));
    auto dialog = nav->showDialog(card);
    co_await dialog;
  }
}

QCoro::Task<void> ChatScreen::toggleBookmark(QJsonObject message) {
  QPointer<ChatScreen> self(this);
  const std::shared_ptr<Backend> backend = _session->backend();
  const std::optional<QString> account = _session->userId();
  const QString id = idOf(message);
  auto action = [this, self, backend, account, id]() -> QCoro::Task<void> {
    if (!backend) co_return;
    // Straight to the backend: a bookmark is not a chat message and never goes through encryption.
    auto asking = backend->call(QStringLiteral("/chats/") + encodePathSegment(_chatId) + QStringLiteral("/messages/") +
                                    encodePathSegment(id) + QStringLiteral("/bookmark"),
                                QStringLiteral("POST"));
    const QJsonObject reply = co_await asking;
    if (!self || _session->backend() != backend || _session->userId() != account) co_return;
    const bool marked = reply.value(QLatin1String("message")).toObject().value(QLatin1String("bookmarked")).toBool();
    // The reply's row may be the server's encrypted copy: only the flag moves into the readable one held here.
    QJsonObject held;
    for (const QJsonObject& m : std::as_const(_messages)) {
      if (idOf(m) == id) {
        held = m;
        break;
      }
    }
    if (held.isEmpty()) co_return;
    held.insert(QStringLiteral("bookmarked"), marked);
    auto remembering = _session->rememberMessages(_chatId, {held});
    co_await remembering;
    if (self) toast(this, marked ? QStringLiteral("已收藏，可在收藏与书签中查看") : QStringLiteral("已取消收藏"));
  };
  auto running = guarded(this, action);
  co_await running;
}

QCoro::Task<void> ChatScreen::showOriginal(QString messageId) {
  QPointer<ChatScreen> self(this);
  const auto scope = _session->chatScope();
  std::optional<QJsonObject> quoted;
  for (const QJsonObject& m : std::as_const(_messages)) {
    if (idOf(m) == messageId) {
      quoted = m;
      break;
    }
  }
  if (!quoted && scope && _session->store()) {
    try {
      auto reading = _session->store()->message(*scope, _chatId, messageId);
      quoted = co_await reading;
    } catch (...) {
      quoted.reset();
    }
  }
  if (!self || _session->chatScope() != scope) co_return;
  if (!quoted || (quoted->contains(QLatin1String("encryption")) &&
                  quoted->value(QLatin1String("decrypted")) != QJsonValue(true))) {
    toast(this, QStringLiteral("原消息不可见"));
    co_return;
  }
  _originalId = messageId;
  applyList();
  if (_list->rowTop(ui::LazyList::itemKey(messageId)) >= 0 && _indexOf.contains(messageId)) {
    // Into view at 45 % of the list's height.
    const int top = _list->rowTop(ui::LazyList::itemKey(messageId));
    QWidget* row = rowOf(messageId);
    const int h = row ? row->height() : 0;
    const int view = _list->viewport()->height();
    _list->verticalScrollBar()->setValue(top - static_cast<int>((view - h) * 0.45));
    co_return;
  }
  auto* nav = ui::Navigator::of(this);
  if (!nav) co_return;
  auto* text = new QLabel(excerptText(quoted->value(QLatin1String("body")).toString(), kBlockLetters * kDialogBlocks,
                                      kBlockLines * kDialogBlocks));
  text->setObjectName(QStringLiteral("message-original-text"));
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QString title = shownName(quoted->value(QLatin1String("sender")).toObject().value(QLatin1String("name")).toString());
  if (title.isEmpty()) title = veko::tr(this, QStringLiteral("原消息"));
  auto* card = new ui::DialogCard(title, text);
  card->addAction(veko::tr(this, QStringLiteral("关闭")), QStringLiteral("filled"), QVariant(true));
  auto dialog = nav->showDialog(card);
  co_await dialog;
}

}  // namespace veko
