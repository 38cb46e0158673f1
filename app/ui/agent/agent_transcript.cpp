#include "app/ui/agent/agent_transcript.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <map>

namespace veko {

namespace {

size_t hashMessage(const AgentMessage& m, size_t seed) {
  seed = qHashMulti(seed, m.id, m.role, m.text, m.reasoning, m.streaming, m.turn, m.sequence, m.hasToolCalls);
  return qHashMulti(seed, m.model.value_or(QString()), m.configId.value_or(QString()));
}

size_t hashActivity(const AgentActivity& a, size_t seed) {
  seed = qHashMulti(seed, a.callId, a.toolName, a.state, a.output, a.result.value_or(QString()), a.sequence);
  seed = qHashMulti(seed, a.arguments.size(), a.endedAt.has_value());
  for (auto it = a.arguments.begin(); it != a.arguments.end(); ++it)
    seed = qHashMulti(seed, it.key(), it.value().toVariant().toString());
  return seed;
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
    : QAbstractScrollArea(parent), _build(std::move(build)), _update(std::move(update)) {
  setObjectName(QStringLiteral("agent-transcript"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(24);
}

bool AgentTranscript::nearEnd() const {
  if (!_laidOut) return true;
  const QScrollBar* bar = verticalScrollBar();
  return std::max(0, bar->maximum() - bar->value()) < kFollowDistance;
}

void AgentTranscript::scrollToEnd() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

void AgentTranscript::setEntries(const QList<AgentTranscriptEntry>& entries) {
  // Whether to follow is decided before the new output moves the end.
  _follow = _follow || nearEnd();
  QHash<QString, int> index;
  index.reserve(entries.size());
  for (int i = 0; i < entries.size(); ++i) index.insert(entries[i].key, i);
  for (auto it = _built.begin(); it != _built.end();) {
    const auto found = index.constFind(it.key());
    if (found == index.constEnd()) {
      it.value()->hide();
      it.value()->deleteLater();
      _heights.remove(it.key());
      it = _built.erase(it);
      continue;
    }
    const AgentTranscriptEntry& fresh = entries[*found];
    const AgentTranscriptEntry& old = _entries[_index.value(it.key())];
    if (fresh.revision != old.revision || fresh.kind != old.kind) {
      _heights.remove(it.key());
      if (fresh.kind != old.kind || !_update || !_update(it.value(), fresh)) {
        it.value()->hide();
        it.value()->deleteLater();
        it = _built.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (auto it = _heights.begin(); it != _heights.end();) {
    if (!index.contains(it.key())) {
      it = _heights.erase(it);
    } else {
      ++it;
    }
  }
  _entries = entries;
  _index = std::move(index);
  schedule();
}

void AgentTranscript::schedule() {
  if (_scheduled) return;
  _scheduled = true;
  QTimer::singleShot(0, this, [this] {
    _scheduled = false;
    relayout();
  });
}

void AgentTranscript::layoutNow() {
  _scheduled = false;
  relayout();
}

int AgentTranscript::measure(QWidget* row, int width) {
  ++_measured;
  if (row->hasHeightForWidth()) return std::max(row->heightForWidth(width), row->minimumHeight());
  return row->sizeHint().height();
}

int AgentTranscript::heightOf(int index) {
  const QString& key = _entries[index].key;
  const int width = viewport()->width();
  Height& cached = _heights[key];
  if (cached.width == width) return cached.height;
  if (QWidget* row = _built.value(key)) {
    cached = {width, measure(row, width)};
    return cached.height;
  }
  // Not made yet: the height at another width, or a guess, until it comes into view.
  return cached.width >= 0 ? cached.height : 96;
}

void AgentTranscript::relayout() {
  if (_layingOut) return;
  _layingOut = true;
  const int width = viewport()->width();
  const int viewHeight = viewport()->height();
  const bool follow = _follow;
  for (int pass = 0; pass < 3; ++pass) {
    _tops.resize(_entries.size() + 1);
    int y = kPadding;
    for (int i = 0; i < _entries.size(); ++i) {
      _tops[i] = y;
      y += heightOf(i);
    }
    _tops[_entries.size()] = y;
    const int total = y + kPadding;
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(viewHeight);
    bar->setRange(0, std::max(0, total - viewHeight));
    if (follow) bar->setValue(bar->maximum());
    const int top = bar->value() - viewHeight / 2;
    const int bottom = bar->value() + viewHeight + viewHeight / 2;
    // The rows in view (with half a screen either side); the rest give up their widgets.
    const int first = int(std::upper_bound(_tops.begin(), _tops.end() - 1, top) - _tops.begin()) - 1;
    bool changed = false;
    QSet<QString> wanted;
    for (int i = std::max(0, first); i < _entries.size() && _tops[i] < bottom; ++i) {
      const AgentTranscriptEntry& entry = _entries[i];
      wanted.insert(entry.key);
      if (_built.contains(entry.key)) continue;
      QWidget* row = _build(entry);
      row->setParent(viewport());
      row->installEventFilter(this);
      _built.insert(entry.key, row);
      ++_made;
      const Height before = _heights.value(entry.key);
      const int h = measure(row, width);
      _heights[entry.key] = {width, h};
      if (before.width != width || before.height != h) changed = true;
    }
    // Rows a little outside the made range keep their widgets, so a list that creeps by a few
    // pixels (a growing answer at the end) does not drop and remake the rows at its edge.
    const int keepTop = bar->value() - viewHeight;
    const int keepBottom = bar->value() + 2 * viewHeight;
    for (auto it = _built.begin(); it != _built.end();) {
      const int index = _index.value(it.key(), -1);
      if (wanted.contains(it.key()) || (index >= 0 && _tops[index + 1] > keepTop && _tops[index] < keepBottom)) {
        ++it;
        continue;
      }
      it.value()->hide();
      it.value()->deleteLater();
      it = _built.erase(it);
    }
    if (!changed) break;
  }
  const int offset = verticalScrollBar()->value();
  for (auto it = _built.cbegin(); it != _built.cend(); ++it) {
    const int i = _index.value(it.key());
    it.value()->setGeometry(0, _tops[i] - offset, width, _tops[i + 1] - _tops[i]);
    it.value()->show();
  }
  _laidOut = true;
  _follow = false;
  _layingOut = false;
}

void AgentTranscript::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  _follow = _follow || nearEnd();
  relayout();
}

void AgentTranscript::scrollContentsBy(int, int) {
  if (!_layingOut) relayout();
}

bool AgentTranscript::eventFilter(QObject* watched, QEvent* event) {
  // A row that changed its own size (a panel opened or closed) is measured again.
  if (event->type() == QEvent::LayoutRequest) {
    if (auto* row = qobject_cast<QWidget*>(watched)) {
      const QString key = _built.key(row);
      if (!key.isEmpty()) {
        _heights.remove(key);
        schedule();
      }
    }
  }
  return QAbstractScrollArea::eventFilter(watched, event);
}

}  // namespace veko
