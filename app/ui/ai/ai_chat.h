#pragma once
// The AI conversation view: the selected conversation's messages from the session, the pending
// message and the answer streaming in, the send status and error lines, the pending attachment tiles
// and the composer. All conversation state lives in the session; the view keeps only what the user
// has not sent yet (drafts and uploaded attachments per conversation) and the state of its controls.
//
//   auto* view = new AiScreen(session, conversationId, back, draft, facts);
//   co_await view->send();
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QTextDocument>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/ai/ai_attachment.h"
#include "app/platform/file_dialogs.h"
#include "app/ui/chat_panels.h"
#include "app/ui/social_links.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QPropertyAnimation;

namespace veko {

class Backend;
class ChatComposer;
class FloatingChatHeader;
class Session;
class ShellFacts;
namespace ui {
class KeyedColumn;
class LazyList;
}  // namespace ui

class AiScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kContentWidth = 760;
  static constexpr int kPlainHeaderBelow = 250;
  static constexpr int kCompactBelow = 320;
  static constexpr double kCompactText = 28;
  static constexpr int kMaxAttachments = 3;
  static constexpr qint64 kAttachmentLimit = 5242880;
  static constexpr int kLiveFollow = 80;   // px from the end within which the growing answer is followed
  static constexpr int kCountFollow = 60;  // the same for new messages
  static constexpr int kRevealMs = 180;
  static inline const QString kLiveKey = QStringLiteral("\nlive");
  static inline const QString kPendingKey = QStringLiteral("\npending");

  // Picks a file for an attachment (image flag, source); none when cancelled.
  using Picker = std::function<QCoro::Task<std::optional<platform::PickedFile>>(bool image, ImageSource source)>;

  struct Options {
    QTextDocument* input = nullptr;       // the desktop pane's per-chat text; none: the view owns one
    ShellFacts* facts = nullptr;          // pictures of people; none shows initials
    SocialLinks social;                   // shared posts open through it; an empty link leaves them closed
    std::function<void()> openProviders;  // the provider list page; none: pushed here
  };

  AiScreen(Session* session, QString conversationId, std::function<void()> back, Options options,
           QWidget* parent = nullptr);
  ~AiScreen() override;

  // ---- what the layout reads ----
  bool blocked() const;
  // Short, or text so large that 14-point text is over 28 (the shell's text scale, 1 outside it).
  bool compact() const { return height() < kCompactBelow || 14 * textScale() > kCompactText; }
  double textScale() const;
  bool plainHeader() const { return height() < kPlainHeaderBelow; }
  bool newConversation() const { return _newConversation; }
  const std::optional<QString>& shownId() const { return _shownId; }
  const std::optional<QString>& pendingText() const { return _pendingText; }
  const std::optional<QString>& sendError() const { return _sendError; }
  QList<AiAttachment> pendingAttachments() const { return _pending.value(draftKey()); }
  bool adding() const { return _adding; }
  int generation() const { return _generation; }
  QTextDocument* input() const { return _input; }
  ui::LazyList* list() const { return _list; }
  ChatComposer* composer() const { return _composer; }
  FloatingChatHeader* header() const { return _header; }
  QWidget* plainHeaderRow() const { return _plainRow; }
  QScrollArea* tilesArea() const { return _tiles; }
  QLabel* statusLabel() const { return _statusText; }
  QPushButton* stopButton() const { return _stop; }
  QLabel* errorLabel() const { return _errorText; }
  QPushButton* retryButton() const { return _retry; }
  QLabel* greeting() const { return _greeting; }
  // How many stored messages the list's updates walked, and how many listed conversations and owned accounts
  // the look-ups of the shown one walked (for measuring, as the list's rowsMade).
  qint64 messagesWalked() const { return _messagesWalked; }
  qint64 conversationsWalked() const { return _conversationsWalked; }
  // The conversation's person: "id", "name", "avatarImageId", "statusText".
  QVariantMap person() const;
  // The conversation row of an AI account for the shown conversation, else none.
  std::optional<QJsonObject> boundAccount() const;

  // ---- operations ----
  QCoro::Task<void> send();
  QCoro::Task<void> addAttachment(bool image, ImageSource source = ImageSource::gallery);
  QCoro::Task<void> removeAttachment(QString attachmentId);
  QCoro::Task<void> privateActions();
  QCoro::Task<void> removeFromPrivateChats();
  void voiceCall();
  void setPicker(Picker picker) { _picker = std::move(picker); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  friend class AiScreenProbe;
  std::optional<QString> draftKey() const { return _newConversation ? std::nullopt : _shownId; }
  void sessionChanged();
  bool followAccount();
  void showConversation();
  void syncList(bool force);
  QWidget* buildRow(const QString& key);
  QString liveStatus() const;
  bool hasLive() const;
  // The session's row of the shown conversation, and the owned AI account it is (each empty when none).
  const QJsonObject& shownRow() const;
  const QJsonObject& ownedAccount() const;
  void refreshControls();
  void rebuildTiles();
  void placeAll();
  void revealLatest();
  bool nearEnd(int distance) const;
  ChatActions chatActions();

  Session* _session;
  std::function<void()> _back;
  Options _options;
  QPointer<QTextDocument> _input;
  QPointer<ShellFacts> _facts;  // the shell's facts: the text scale
  bool _ownsInput = false;
  Picker _picker;

  // The bucket of the view: scroll offsets by "ai-" + id and reasoning states by "ai-reasoning-" + id.
  QHash<QString, int> _offsets;
  QHash<QString, bool> _reasoningOpen;
  QHash<std::optional<QString>, QString> _drafts;
  QHash<std::optional<QString>, QList<AiAttachment>> _pending;
  QList<AiAttachment> _sendingAttachments;
  bool _adding = false, _removing = false, _sending = false;
  std::optional<QString> _userId;
  int _generation = 0;
  bool _newConversation = false;
  std::optional<QString> _shownId;
  std::optional<QString> _pendingText, _sendError;
  qsizetype _lastCount = 0;
  qsizetype _lastLive = 0;

  // What the list shows now.
  QList<QJsonObject> _messages;
  QHash<QString, int> _indexOf;
  // The messages' keys, and whether the pending and live rows follow them in the list.
  QStringList _messageKeys;
  bool _pendingListed = false;
  bool _liveListed = false;
  qint64 _messagesWalked = 0;
  // The shown conversation's row, and the list and id it was looked up in.
  mutable QJsonObject _shownRow;
  mutable QList<QJsonObject> _shownRowSource;
  mutable QString _shownRowId;
  mutable bool _shownRowSought = false;
  mutable QJsonObject _owned;
  mutable QList<QJsonObject> _ownedSource;
  mutable std::optional<QString> _ownedFor;
  mutable bool _ownedSought = false;
  mutable qint64 _conversationsWalked = 0;
  QString _controlsKey, _tilesKey;
  QVariantMap _headerPerson;

  QWidget* _column;
  QWidget* _main;
  ui::LazyList* _list;
  QLabel* _greeting;
  FloatingChatHeader* _header;
  QWidget* _plainRow;
  QLabel* _plainName;
  QWidget* _status;
  QLabel* _statusText;
  QPushButton* _stop;
  QWidget* _error;
  QLabel* _errorText;
  QPushButton* _retry;
  QScrollArea* _tiles;
  std::unique_ptr<ui::KeyedColumn> _tileRows;  // the pending attachments' tiles, by attachment
  // The tile control that had the keyboard when the tiles were held back.
  QPointer<QWidget> _heldTileFocus;
  ChatComposer* _composer;
  QPointer<QPropertyAnimation> _reveal;
};

}  // namespace veko
