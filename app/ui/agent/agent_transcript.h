#pragma once
// The transcript of one agent conversation: its entries arranged turn by turn, and the kit's lazy list
// that shows them (a conversation is as long as the model and the user made it): widgets only for the
// entries in view, each entry's height kept by key and width, the kit's keyboard path, a changed entry's
// widget updated in place, and the end followed only while the reader is within 160 pixels of it.
//
//   auto entries = agentTranscriptEntries(controller, *controller.selected());
//   transcript->setEntries(entries);   // widgets of unchanged keys stay as they are

#include "app/core/agent/agent_controller.h"

#include "app/ui/kit/lazy_list.h"

#include <QHash>
#include <functional>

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

class AgentTranscript : public ui::LazyList {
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
  int count() const { return int(keys().size()); }
  // Whether the reader is within kFollowDistance of the end (true before the first layout).
  bool nearEnd() const;
  void scrollToEnd();
  // Places the rows now (they are placed as entries come; kept for callers that wait for a frame).
  void layoutNow() { remeasure(); }

 protected:
  void scrollContentsBy(int dx, int dy) override;

 private:
  QWidget* make(const QString& key);
  void rangeMoved();

  Build _build;
  Update _update;
  QHash<QString, AgentTranscriptEntry> _entries;
  // What each made row shows, by key: a row whose entry changed is updated in place, or made anew.
  QHash<QString, size_t> _shown;
  // The reader is at the end (within kFollowDistance): new output keeps them there.
  bool _follow = true;
  bool _laidOut = false;
};

}  // namespace veko
