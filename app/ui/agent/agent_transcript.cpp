#include "app/ui/agent/agent_transcript.h"

#include <QScrollBar>
#include <algorithm>
#include <map>

namespace veko {

namespace {

// What a long text shows of a change, hashed in bounded work: the revision is worked out for every record of the
// conversation at every redraw (once a frame while a task runs), and a command's output alone may be tens of
// thousands of characters for each of thousands of calls. A text that grows (a streamed answer, a command's
// output) or is replaced changes its length or its ends.
size_t hashText(const QString& text, size_t seed) {
  constexpr qsizetype kEnds = 64;
  if (text.size() <= 2 * kEnds) return qHashMulti(seed, text);
  return qHashMulti(seed, text.size(), QStringView(text).left(kEnds), QStringView(text).right(kEnds));
}

size_t hashMessage(const AgentMessage& m, size_t seed) {
  seed = qHashMulti(seed, m.id, m.role, m.streaming, m.turn, m.sequence, m.hasToolCalls);
  seed = hashText(m.reasoning, hashText(m.text, seed));
  return qHashMulti(seed, m.model.value_or(QString()), m.configId.value_or(QString()));
}

size_t hashActivity(const AgentActivity& a, size_t seed) {
  seed = qHashMulti(seed, a.callId, a.toolName, a.state, a.sequence, a.outputCut, a.result.has_value());
  seed = hashText(a.result.value_or(QString()), hashText(a.output, seed));
  // The arguments are the model's, set once as the call is made.
  return qHashMulti(seed, a.arguments.size(), a.endedAt.has_value());
}

bool acceptanceSnapshot(const AgentActivity& a) {
  return a.toolName == QLatin1String("workspace_snapshot") && a.callId.startsWith(QLatin1String("acceptance-"));
}

}  // namespace

QList<AgentTranscriptEntry> agentTranscriptEntries(const AgentController& controller,
                                                   const AgentConversation& conversation) {
  std::map<int, std::pair<QList<const AgentMessage*>, QList<const AgentActivity*>>> turns;
  for (const AgentMessage& m : conversation.messages) turns[m.turn].first << &m;
  for (const auto& a : controller.activities()) {
    if (a->sessionId == conversation.sessionId) turns[a->turn].second << a.get();
  }
  // A running turn shows its process panel before anything of it has arrived.
  if (conversation.busy() && !turns.count(conversation.turn)) turns[conversation.turn];

  QList<AgentTranscriptEntry> out;
  for (const auto& [turn, items] : turns) {
    const auto& [messages, activities] = items;
    QList<const AgentMessage*> assistant;
    for (const AgentMessage* m : messages) {
      if (m->role == QLatin1String("assistant")) assistant << m;
    }
    const AgentMessage* final = assistant.isEmpty() ? nullptr : assistant.last();
    if (final && (final->text.isEmpty() || final->hasToolCalls)) final = nullptr;
    if (final) {
      // An acceptance snapshot taken after the answer does not demote it.
      for (auto it = activities.rbegin(); it != activities.rend(); ++it) {
        if (acceptanceSnapshot(**it)) continue;
        if ((*it)->sequence >= final->sequence) final = nullptr;
        break;
      }
    }
    QList<AgentMessage> process;
    for (const AgentMessage* m : assistant) {
      if (m != final) {
        process << *m;
      } else if (!m->reasoning.isEmpty()) {
        AgentMessage copy = *m;
        copy.text.clear();
        copy.configId.reset();
        copy.model.reset();
        copy.hasToolCalls = false;
        process << copy;
      }
    }
    const bool live = conversation.busy() && conversation.turn == turn;

    for (const AgentMessage* m : messages) {
      if (m->role != QLatin1String("user")) continue;
      AgentTranscriptEntry entry;
      entry.key = m->id;
      entry.message = *m;
      entry.revision = hashMessage(*m, 1);
      out << entry;
    }
    if (!process.isEmpty() || !activities.isEmpty() || live) {
      AgentTranscriptEntry entry;
      entry.kind = AgentTranscriptEntry::Kind::process;
      entry.key = QStringLiteral("turn-") + conversation.sessionId + QLatin1Char('-') + QString::number(turn);
      entry.process = process;
      for (const AgentActivity* a : activities) entry.activities << *a;
      entry.live = live;
      entry.turnState =
          turn == conversation.turn ? conversation.state : conversation.turnStates.value(turn, agent_state::kAnswered);
      size_t seed = qHashMulti(2, live, entry.turnState);
      for (const AgentMessage& m : process) seed = hashMessage(m, seed);
      for (const AgentActivity& a : entry.activities) seed = hashActivity(a, seed);
      entry.revision = seed;
      out << entry;
    }
    if (final) {
      AgentTranscriptEntry entry;
      entry.key = final->id;
      entry.message = *final;
      entry.revision = hashMessage(*final, 3);
      out << entry;
    }
  }
  return out;
}

AgentTranscript::AgentTranscript(Build build, Update update, QWidget* parent)
    : ui::LazyList([this](const QString& key) { return make(key); }, parent),
      _build(std::move(build)),
      _update(std::move(update)) {
  setObjectName(QStringLiteral("agent-transcript"));
  verticalScrollBar()->setSingleStep(24);
  setPadding(kPadding, kPadding);
  setEstimatedRowHeight(96);
  // The reader's place decides whether new output is followed; the list's own moves (a range that grew or
  // shrank under the reader) keep the decision the reader made.
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { rangeMoved(); });
}

void AgentTranscript::scrollContentsBy(int dx, int dy) {
  // Decided before the rows are placed at the new place: placing them may move the end.
  _laidOut = true;
  _follow = nearEnd();
  // Away from the end, what the reader reads stays where it is when rows above it grow or come.
  setKeepsAnchor(!_follow);
  ui::LazyList::scrollContentsBy(dx, dy);
}

bool AgentTranscript::nearEnd() const {
  if (!_laidOut) return true;
  const QScrollBar* bar = verticalScrollBar();
  return std::max(0, bar->maximum() - bar->value()) < kFollowDistance;
}

void AgentTranscript::scrollToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

void AgentTranscript::rangeMoved() {
  if (_follow) scrollToEnd();
}

QWidget* AgentTranscript::make(const QString& key) {
  const auto entry = _entries.constFind(key);
  if (entry == _entries.cend()) return new QWidget();
  _shown.insert(key, qHashMulti(entry->revision, int(entry->kind)));
  return _build(*entry);
}

void AgentTranscript::setEntries(const QList<AgentTranscriptEntry>& entries) {
  QStringList keys;
  keys.reserve(entries.size());
  QHash<QString, AgentTranscriptEntry> byKey;
  byKey.reserve(entries.size());
  for (const AgentTranscriptEntry& entry : entries) {
    keys << entry.key;
    byKey.insert(entry.key, entry);
  }
  _entries = std::move(byKey);
  // Only the rows made now have anything to update: a row out of view is made from its entry when it comes in.
  for (const QString& key : madeKeys()) {
    const auto fresh = _entries.constFind(key);
    if (fresh == _entries.cend()) continue;
    const size_t now = qHashMulti(fresh->revision, int(fresh->kind));
    const auto shown = _shown.find(key);
    if (shown != _shown.end() && *shown == now) continue;
    QWidget* row = LazyList::rowWidget(key);
    if (shown != _shown.end() && _update && row && _update(row, *fresh)) {
      *shown = now;
    } else {
      refresh(key);
    }
  }
  // A new conversation (or none) starts at its end.
  if (entries.isEmpty()) {
    _follow = true;
    setKeepsAnchor(false);
  }
  setKeys(keys);
  // What a row shows is kept for the rows made now only.
  for (auto it = _shown.begin(); it != _shown.end();)
    it = LazyList::rowWidget(it.key()) ? std::next(it) : _shown.erase(it);
  if (_follow) scrollToEnd();
}

}  // namespace veko
