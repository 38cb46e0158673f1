#pragma once
// The transcript of one agent conversation: its entries arranged turn by turn, and the scrolling
// list that shows them. The list makes widgets only for the entries in view, keeps each entry's
// height by key and width, updates a changed entry's widget in place, and follows the end only
// while the reader is within 160 pixels of it.
//
//   auto entries = agentTranscriptEntries(controller, *controller.selected());
//   transcript->setEntries(entries);   // widgets of unchanged keys stay as they are

#include "app/core/agent/agent_controller.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QPointer>
#include <functional>
#include <vector>

namespace veko {

struct AgentTranscriptEntry {
  enum class Kind { message, process };
  Kind kind = Kind::message;
  QString key;
  AgentMessage message;             // kind message
  QList<AgentMessage> process;      // kind process: the turn's process messages
  QList<AgentActivity> activities;  // kind process: the turn's tool activities
  bool live = false;                // kind process: the turn is running now
  QString turnState;                // kind process
  // Changes whenever anything shown by the entry changes.
  size_t revision = 0;
};

// The entries of the conversation, in turn order (see the transcript rules of the tab).
QList<AgentTranscriptEntry> agentTranscriptEntries(const AgentController& controller,
                                                   const AgentConversation& conversation);

class AgentTranscript : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kFollowDistance = 160;
  static constexpr int kPadding = 16;

  // Makes the widget of an entry; Update puts a changed entry into its existing widget and answers
  // whether it could (else the widget is made anew).
  using Build = std::function<QWidget*(const AgentTranscriptEntry&)>;
  using Update = std::function<bool(QWidget*, const AgentTranscriptEntry&)>;

  AgentTranscript(Build build, Update update, QWidget* parent = nullptr);

  void setEntries(const QList<AgentTranscriptEntry>& entries);
  int count() const { return int(_entries.size()); }
  QWidget* rowWidget(const QString& key) const { return _built.value(key); }
  int builtCount() const { return int(_built.size()); }
  qint64 rowsMade() const { return _made; }
  qint64 rowsMeasured() const { return _measured; }
  // Whether the reader is within kFollowDistance of the end (true before the first layout).
  bool nearEnd() const;
  void scrollToEnd();
  // Measures and places the rows now instead of at the next frame.
  void layoutNow();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Height {
    int width = -1;
    int height = 0;
  };
  void schedule();
  int heightOf(int index);
  int measure(QWidget* row, int width);
  void relayout();

  Build _build;
  Update _update;
  QList<AgentTranscriptEntry> _entries;
  QHash<QString, int> _index;
  QHash<QString, QWidget*> _built;
  QHash<QString, Height> _heights;
  std::vector<int> _tops;
  bool _scheduled = false;
  bool _follow = true;
  bool _laidOut = false;
  bool _layingOut = false;
  qint64 _made = 0;
  qint64 _measured = 0;
};

}  // namespace veko
