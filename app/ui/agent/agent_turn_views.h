#pragma once
// The two views the Agent transcript places for each turn: the collapsible process panel with the
// agent's visible steps (public thinking, progress notes, tool calls) and the message bubble, plus
// the labels they show. Both update in place: the transcript keeps one view per key and hands it the
// turn's new records; a panel or step keeps the user's open or closed choice across updates until
// its own open flag flips (the turn becomes active or ends, a step starts or stops streaming).
//
//   auto* panel = new AgentTurnProcess(turn);        // keyed "turn-" + session id + "-" + turn number
//   panel->setTurn(turn);                            // at every redraw
//   auto* bubble = new AgentChatMessage(context, message);   // keyed AgentChatMessage::key(id)
//   bubble->setMessage(message);
//
// Model and host text is plain text; the answer is Markdown without HTML, and no image or other
// resource it names is ever loaded.

#include "app/core/agent/agent_records.h"
#include "app/ui/document_heights.h"

#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTextBrowser>
#include <functional>
#include <optional>

class QLabel;
class QTextDocument;
class QTextEdit;
class QToolButton;
class QVBoxLayout;

namespace veko {

namespace ui {
class LazyList;
}

class Session;
class ShellFacts;
class TailedBubble;

// The label of an activity or task state key; the key itself when it has none. Labels are source
// texts: pass them through veko::tr where they are shown (a key without a label is shown as it is).
QString agentActivityState(const QString& key);
// The label of a tool (a source text as above); the tool's own name when it has none. Also names
// tools elsewhere in the tab.
QString agentToolLabel(const QString& toolName);

// One turn as the transcript hands it to the process panel.
struct AgentTurnInput {
  QList<AgentMessage> messages;     // the assistant messages shown as steps
  QList<AgentActivity> activities;  // the turn's tool calls
  bool active = false;              // the conversation's current turn, and the conversation is busy
  QString state = agent_state::kAnswered;
};

// One step row as derived from a message or a tool call.
struct AgentProcessStep {
  enum class Icon { thinking, done, terminal };
  QString key;  // "message:" + id or "call:" + call id
  int sequence = 0;
  Icon icon = Icon::thinking;
  QString title;
  QString summary;
  QString content;
  QString contentLabel;
  bool open = false;
};

// The panel's status phrase and header line, and its steps in sequence order (fixed texts translated
// for `context`; without one, for the process-wide language).
QString agentTurnStatus(const AgentTurnInput& turn, const QObject* context = nullptr);
QString agentTurnHeader(const AgentTurnInput& turn, const QObject* context = nullptr);
QList<AgentProcessStep> agentProcessSteps(const AgentTurnInput& turn, const QObject* context = nullptr);

// A step row: icon and title; opened, the summary and a nested row that opens to the full content.
class AgentProcessEntry : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kContentMax = 320;

  explicit AgentProcessEntry(const AgentProcessStep& step, QWidget* parent = nullptr);

  // Takes the step's new texts; the open state follows the step only when its open flag flipped.
  void setStep(const AgentProcessStep& step);
  const AgentProcessStep& step() const { return _step; }

  bool isOpen() const { return _open; }
  void setOpen(bool open);
  bool contentOpen() const { return _contentOpen; }
  void setContentOpen(bool open);

 signals:
  // The row opened or closed, or its content did (by the user or by its step).
  void openChanged();

 public:
  QToolButton* header() const { return _header; }
  QLabel* summaryLabel() const { return _summary; }
  QToolButton* contentToggle() const { return _contentToggle; }
  // The full content; made the first time it is opened, null before.
  QTextEdit* contentView() const { return _content; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void restyle();
  AgentProcessStep _step;
  bool _open;
  bool _contentOpen = false;
  QToolButton* _header;
  QWidget* _body;
  QLabel* _summary;
  QToolButton* _contentToggle;
  QTextEdit* _content;
};

// The model decides how many calls a turn makes: the panel lists its steps in the kit's lazy list, as tall as
// the steps up to kStepsMax and scrolling beyond, so that only the steps in view have rows, and a folded panel
// has none.
class AgentTurnProcess : public QFrame {
  Q_OBJECT
 public:
  static constexpr int kStepsMax = 480;

  explicit AgentTurnProcess(const AgentTurnInput& turn, QWidget* parent = nullptr);

  // Takes the turn's new records: step rows are kept by key and the made ones updated in place, new
  // ones take their place in sequence order, gone ones removed. The panel's open state resets only
  // when the turn's active flag flipped.
  void setTurn(const AgentTurnInput& turn);
  const AgentTurnInput& turn() const { return _turn; }

  bool isOpen() const { return _open; }
  void setOpen(bool open);
  QString headerText() const;
  QToolButton* header() const { return _header; }
  // The step rows made now (those in view), in order; empty while the panel shows the waiting line.
  QList<AgentProcessEntry*> entries() const;
  // The row of a step when it is made, else null.
  AgentProcessEntry* entry(const QString& key) const;
  QLabel* waitingLine() const { return _waiting; }
  // The list of the step rows.
  ui::LazyList* stepList() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void restyle();
  // The step of a row key as the turn's records make it now; none when the key is no longer listed.
  std::optional<AgentProcessStep> stepOf(const QString& key) const;
  QWidget* makeEntry(const QString& key);
  AgentTurnInput _turn;
  bool _open;
  QToolButton* _header;
  QWidget* _body;
  QLabel* _waiting;
  ui::LazyList* _list;
  // The listed steps in order, and where each row's step comes from: a message (its place) or a call (-1 - its
  // place).
  QStringList _order;
  QHash<QString, int> _sources;
  // What the user chose for a step row, kept while the row is out of view: held until the step's own open
  // flag flips, as a made row holds it.
  struct RowState {
    bool stepOpen = false;
    bool open = false;
    bool contentOpen = false;
  };
  QHash<QString, RowState> _rowStates;
};

// Markdown of model text: no HTML, every image replaced by "[远程图片未自动加载]", and the document
// never loads a resource. Tapping a link copies its target and shows "来源链接已复制".
class AgentMarkdownView : public QTextBrowser {
  Q_OBJECT
 public:
  explicit AgentMarkdownView(QWidget* parent = nullptr);
  // Renders the text when it (or the language of the image notice) changed. `live`: the text is still
  // streaming and grows at its end; only its last, unsettled blocks are rendered again. The first
  // call without it renders the whole text anew.
  void setMarkdownText(const QString& markdown, bool live = false);
  const QString& markdownText() const { return _markdown; }
  // How many times something asked this view for a resource (always answered with nothing).
  int resourceRequests() const { return _resourceRequests; }
  // Renders `markdown` into `document` the same way (for measuring and tests).
  static void render(QTextDocument* document, const QString& markdown, const QString& imageText);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }
  QVariant loadResource(int type, const QUrl& name) override;

  // Characters of a streaming text's unsettled end rendered again at most on each delta.
  static constexpr int kLiveTail = 8000;
  // How far the growing text has been read for where its settled blocks end.
  struct SettleScan {
    qsizetype at = 0;  // the start of the first line not read yet
    bool fenced = false;
    bool previousBlank = false;
    qsizetype settled = 0;
  };

 signals:
  void linkCopied(const QString& target);

 private:
  bool appendLive();
  void afterChange();
  void setFreshDocument(QTextDocument* fresh);
  QString _markdown;
  QString _imageText;
  DocumentHeights _heights;
  SettleScan _scan;
  bool _pieced = false;     // built block by block while streaming
  qsizetype _settled = 0;   // characters of the text rendered as settled blocks
  int _tailStart = 0;       // where the unsettled tail begins in the document
  int _settledNatural = 0;  // the widest line of the settled blocks
  int _resourceRequests = 0;
  mutable int _natural = -1;
  mutable QString _measuredFont;
};

// Makes the agent's avatar (AgentModuleAvatar in the tab): name, avatar text (Base64 PNG) and size.
using AgentAvatarMaker = std::function<QWidget*(const QString& name, const std::optional<QString>& avatar, qreal size)>;

struct AgentMessageContext {
  Session* session = nullptr;   // the signed-in user's record for own messages
  ShellFacts* facts = nullptr;  // reads the user's photo; none draws initials
  QString agentName;
  std::optional<QString> agentAvatar;
  AgentAvatarMaker agentAvatarMaker;  // none: the name's initials
};

class AgentChatMessage : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kColumnMax = 800;
  static constexpr int kOwnAvatarRadius = 20;
  static constexpr int kAgentAvatarSize = 40;

  AgentChatMessage(AgentMessageContext context, const AgentMessage& message, QWidget* parent = nullptr);

  // "agent-message-" followed by the message id: the view's identity in the transcript.
  static QString key(const QString& messageId);
  // Takes the message's new text, model and streaming flag in place.
  void setMessage(const AgentMessage& message);
  const AgentMessage& message() const { return _message; }
  // Takes a new agent name or avatar (the profile changed).
  void setAgent(const QString& name, const std::optional<QString>& avatar);

  bool mine() const { return _mine; }
  TailedBubble* bubble() const { return _bubble; }
  QLabel* caption() const { return _caption; }
  // The user's prompt (own messages) or the Markdown answer (others); the other one is null.
  QLabel* promptText() const { return _prompt; }
  AgentMarkdownView* answer() const { return _answer; }
  QToolButton* copyButton() const { return _copy; }
  QWidget* avatar() const { return _avatar; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override { return {640, heightForWidth(640)}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void restyle();
  void placeChildren(int width);
  int bubbleWidth(int width) const;
  void makeAvatar();
  AgentMessageContext _context;
  AgentMessage _message;
  bool _mine;
  QWidget* _avatar = nullptr;
  QLabel* _caption = nullptr;
  TailedBubble* _bubble = nullptr;
  QLabel* _prompt = nullptr;
  AgentMarkdownView* _answer = nullptr;
  QToolButton* _copy = nullptr;
};

}  // namespace veko
