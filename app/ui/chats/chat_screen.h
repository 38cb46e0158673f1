#pragma once
// One direct or group conversation: the message list with history paging over a floating header,
// the attachment and quote strips and the composer. Messages come from the session only: its memory
// list first, then the local store, then the server's sync; every change notification of the session
// refreshes the list from memory without a request. The screen claims the session's open-chat id and
// syncs only while `active` (the shell's pane passes whether the conversations are showing).
//
//   auto* screen = new ChatScreen(session, chat, facts, {.input = draft, .onClose = close, .active = true});
//   screen->setActive(false);     // another destination covers the pane
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTextDocument>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui/chat_panels.h"
#include "app/ui/chats/details_parts.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace veko {

class Backend;
class ChatComposer;
class ChatStrips;
class FloatingChatHeader;
class Notice;
class QuietEmpty;
class Session;
class ShellFacts;
class TimerHandle;
namespace platform {
class FileDialogs;
}
namespace ui {
class LazyList;
}

class ChatScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kFollowDistance = 120;  // px from the end within which new messages are followed
  static constexpr int kPagingDistance = 60;   // px from the top at which older history is fetched
  static constexpr int kRefreshMs = 5000;
  static constexpr int kReferencesMs = 250;
  static constexpr qint64 kImageLimit = 5 * 1024 * 1024;
  static constexpr qint64 kFileLimit = 1073741824;

  struct Options {
    QTextDocument* input = nullptr;  // the caller's text model; none: the screen owns one
    std::function<void()> onClose;   // the header's back action; none pops the route
    bool active = true;
    // Where the other families' pages are (the shell fills them); empty ones do nothing.
    std::function<void(QWidget* context, const QVariantMap& chat)> openDetails;
    // Without openDetails: the contact or group page, reached through these links.
    DetailsLinks details;
    // Profiles, shared posts and calls; an empty link hides its control.
    SocialLinks social;
  };

  ChatScreen(Session* session, const QVariantMap& chat, ShellFacts* facts, Options options, QWidget* parent = nullptr);
  ~ChatScreen() override;

  // ---- what the layout reads ----
  // The session's record for this chat id, else the record the screen was opened with.
  QVariantMap chat() const;
  // How many of the session's chats the look-ups of this one walked (for measuring, as the list's rowsMade).
  qint64 chatsWalked() const { return _chatsWalked; }
  QString chatId() const { return _chatId; }
  bool active() const { return _active; }
  void setActive(bool active);
  const QList<QJsonObject>& messages() const { return _messages; }
  bool loading() const { return _loading; }
  bool loadingOlder() const { return _loadingOlder; }
  bool olderAvailable() const { return _olderAvailable; }
  bool sending() const { return _sending; }
  bool uploading() const { return _uploading; }
  const std::optional<QString>& loadError() const { return _loadError; }
  const std::optional<QString>& sendClientId() const { return _sendClientId; }
  const std::optional<QString>& quotedId() const { return _quotedId; }
  const QList<QJsonObject>& composerSpans() const { return _spans; }
  const std::optional<QString>& pendingImageId() const { return _pendingImageId; }
  const std::optional<QJsonObject>& pendingFile() const { return _pendingFile; }
  ChatTransfer* transfer() const { return _transfer; }
  const SocialLinks& social() const { return _options.social; }
  QTextDocument* input() const { return _input; }
  ui::LazyList* list() const { return _list; }
  ChatComposer* composer() const { return _composer; }
  ShellFacts* facts() const { return _facts; }
  FloatingChatHeader* header() const { return _header; }
  QWidget* rowOf(const QString& messageId) const;

  // ---- rows ----
  static bool showTime(const QList<QJsonObject>& messages, int index);
  // The rule itself, on two times in milliseconds (none: absent or unreadable).
  static bool separated(std::optional<qint64> previous, std::optional<qint64> current);
  static QString timeLabel(const QObject* context, const QJsonValue& createdAt,
                           const QDateTime& now = QDateTime::currentDateTime());
  // Whether the body only stands for the image or file shown above it.
  static bool bodyIsPlaceholder(const QJsonObject& message);
  static QString sendKey(const QString& text, const std::optional<QString>& imageId,
                         const std::optional<QJsonObject>& file, const std::optional<QString>& quotedId,
                         const QStringList& mentions);

  // ---- operations ----
  QCoro::Task<void> load();
  QCoro::Task<void> loadOlder();
  // The header's details action: the contact or group page; the list loads again when it closes.
  QCoro::Task<void> details();
  QCoro::Task<void> send();
  QCoro::Task<void> attach(ImageSource source);
  QCoro::Task<void> attachFile();
  QCoro::Task<void> downloadFile(QJsonObject file);
  QCoro::Task<void> removeFile();
  QCoro::Task<void> messageActions(QJsonObject message);
  QCoro::Task<void> toggleBookmark(QJsonObject message);
  QCoro::Task<void> showOriginal(QString messageId);
  void quote(const QString& messageId);
  // Inserts the chosen member in place of the "@" typed at `at`, when the text is still `trigger`.
  bool insertMention(const QVariantMap& member, const QString& trigger, int at);
  void saveReferences();

  // Tests script the file choosers and the photo source.
  void setFileDialogs(std::shared_ptr<platform::FileDialogs> dialogs) { _dialogs = std::move(dialogs); }
  // A picked photo's bytes, or none when nothing was chosen. Default: the file chooser.
  using PhotoPicker = std::function<QCoro::Task<std::optional<QByteArray>>(ImageSource)>;
  void setPhotoPicker(PhotoPicker picker) { _pickPhoto = std::move(picker); }
  // The member chooser of the "@" trigger. Default: the group mention picker.
  using MentionPicker = std::function<QCoro::Task<std::optional<QVariantMap>>(ChatScreen*)>;
  void setMentionPicker(MentionPicker picker) { _pickMention = std::move(picker); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<void> open();
  QCoro::Task<void> restoreDraft();
  QCoro::Task<void> restoreReferences();
  QCoro::Task<void> post(QString text, QString raw, QJsonObject body);
  QCoro::Task<void> openMentionPicker(QString trigger, int at);
  QCoro::Task<void> callPerson(bool video);
  void sessionChanged();
  void inputChanged();
  void scheduleReferences();
  void applyDraft(const QJsonObject& draft, const QString& account);
  void onScroll();
  // Brings every part of the screen up to date; each part changes only where its facts changed.
  void rebuild();
  void showNotice(bool signedIn);
  void showEmptyState();
  void showHeader(const QVariantMap& current, bool busy);
  void showStrips(const QVariantMap& current, bool busy);
  void showComposer();
  // The quoted message's "sender：body" line (a stand-in when it is not loaded).
  QString quoteTitle() const;
  void applyList();
  bool appendToList();
  void afterFrame(std::function<void()> run);
  void jumpToEnd();
  void placeMain();
  QWidget* buildRow(const QString& key);
  QWidget* historyRow();
  ChatActions chatActions();
  bool sameTransferAccount() const;
  // A transfer of this screen: alive while the screen stands and the same account keeps the same backend.
  ChatFileTransfer* newTransfer();
  QString newClientId() const;

  Session* _session;
  ShellFacts* _facts;
  QString _chatId;
  QVariantMap _opened;
  // The chat as the session lists it, and the list it was read from: read again only when the list changed.
  mutable QList<QJsonObject> _chatSource;
  mutable bool _chatRead = false;
  mutable QJsonObject _chatRow;
  mutable QVariantMap _chatMap;
  mutable qint64 _chatsWalked = 0;
  Options _options;
  bool _active;
  QPointer<QTextDocument> _input;
  bool _ownsInput = false;

  QList<QJsonObject> _messages;
  bool _sending = false;
  bool _loading = false;
  bool _firstLoadEnded = false;
  bool _uploading = false;
  bool _loadingOlder = false;
  bool _olderAvailable = false;
  std::optional<QString> _loadError;
  std::optional<QString> _sendClientId, _sendKey;
  std::optional<QString> _pendingImageId;
  std::optional<QString> _quotedId;
  QList<QJsonObject> _spans;
  QString _lastText;
  bool _pickingMention = false;
  std::optional<QString> _originalId;
  bool _referencesSaved = false;
  std::optional<QString> _openScope;
  std::optional<QJsonObject> _pendingFile;
  QPointer<ChatTransfer> _transfer;
  QString _transferLabel;
  std::optional<QString> _transferAccount;
  std::weak_ptr<Backend> _transferBackend;
  bool _hasTransferBackend = false;
  std::unique_ptr<TimerHandle> _refreshTimer;
  std::unique_ptr<TimerHandle> _referencesTimer;

  // What each row was last built from, so that only changed rows are remade.
  struct Shown {
    QJsonObject message;
    bool time = false;
    QString quote;
    bool original = false;
  };
  Shown shownOf(int index, std::optional<qint64> previous, std::optional<qint64> current);
  Shown shownAt(int index);
  // Made rows only (and some since scrolled away, dropped at the next change of the list).
  QHash<QString, Shown> _shown;
  QHash<QString, int> _indexOf;
  // What the rows were last laid out from, so that a list that only grew at its end is taken in
  // by looking at the new messages alone.
  QList<QJsonObject> _applied;
  QStringList _keys;
  std::optional<QString> _appliedOriginal;
  // Messages quoted by a shown row but not in the list (or unreadable): their arrival changes a row.
  QSet<QString> _openQuotes;
  // Parsed createdAt texts, so that a merge into a long chat does not parse every time again.
  QHash<QString, qint64> _stamps;
  std::optional<qint64> stamp(const QJsonObject& message);
  QVariantMap _headerChat;
  QString _shownUser;
  int _historyShown = -1;
  bool _shownOnce = false;
  // What the made rows took their looks from: the window, its theme and the text size.
  struct RowTheme {
    const QWidget* window = nullptr;
    bool dark = false;
    double textScale = 1.0;
    bool operator==(const RowTheme&) const = default;
  };
  RowTheme rowTheme() const;
  void noteRowTheme();
  std::optional<RowTheme> _rowTheme;
  // Rows were made under different looks, or the language changed, before the first show.
  bool _rowsRestyle = false;

  std::shared_ptr<platform::FileDialogs> _dialogs;
  PhotoPicker _pickPhoto;
  MentionPicker _pickMention;

  Notice* _notice = nullptr;
  QWidget* _main;
  ui::LazyList* _list;
  QuietEmpty* _empty = nullptr;
  QString _emptyShown;
  FloatingChatHeader* _header;
  ChatStrips* _strips;
  ChatComposer* _composer;
  QVBoxLayout* _column;
};

}  // namespace veko
