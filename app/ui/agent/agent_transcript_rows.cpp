/*
 * Builds the widgets that show transcript entries: a message becomes a caption over a text label,
 * and a turn's process becomes a toggle button over one long text. Each constructor creates its
 * labels once and then calls setEntry, so the first fill and later updates take the same path. For
 * a process, messages and tool activities are merged into one list by sequence. Changes end in
 * updateGeometry, since the row's height follows from its layout through heightForWidth.
 */
#include "app/ui/agent/agent_transcript_rows.h"

#include "app/core/agent/agent_attachment.h"
#include "app/core/translation.h"
#include "app/ui/agent/agent_errors.h"
#include "app/ui/kit/kit.h"

#include <QJsonDocument>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace veko {

namespace {

QString turnStateLabel(const QString& state) {
  if (state == QLatin1String("reviewing")) return QStringLiteral("审查中");
  if (state == QLatin1String("unverified")) return QStringLiteral("待验证");
  if (state == QLatin1String("answered")) return QStringLiteral("模型已结束");
  return agentActivityStateLabel(state);
}

}  // namespace

AgentMessageRow::AgentMessageRow(const AgentTranscriptEntry& entry, QString agentName, QWidget* parent)
    : QWidget(parent), _agentName(std::move(agentName)) {
  setObjectName(QStringLiteral("agent-message-") + entry.message.id);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 6, 24, 6);
  column->setSpacing(4);
  _caption = new QLabel(this);
  _caption->setTextFormat(Qt::PlainText);
  _caption->setProperty("role", "muted");
  column->addWidget(_caption);
  _body = new QLabel(this);
  // Plain text keeps Qt from detecting markup in the message and rendering it as rich text.
  _body->setTextFormat(Qt::PlainText);
  _body->setWordWrap(true);
  _body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _body->setMaximumWidth(800);
  column->addWidget(_body);
  setEntry(entry);
}

// Needs the labels and the layout in place, so the constructor calls it last. The role is read
// again each time, and with it the side, the caption's visibility and the text conversion.
void AgentMessageRow::setEntry(const AgentTranscriptEntry& entry) {
  const AgentMessage& m = entry.message;
  _user = m.role == QLatin1String("user");
  auto* column = static_cast<QVBoxLayout*>(layout());
  // This places the label within the row; the label's own alignment, set further down, places the
  // lines within the label.
  column->setAlignment(_body, _user ? Qt::AlignRight : Qt::AlignLeft);
  _caption->setVisible(!_user);
  _caption->setText(_agentName + (m.model ? QStringLiteral(" · ") + *m.model : QString()));
  _body->setText(_user ? AgentAttachment::displayText(m.text) : m.text);
  _body->setAccessibleName(_body->text());
  _body->setAlignment(_user ? Qt::AlignRight : Qt::AlignLeft);
  updateGeometry();
}

QString AgentMessageRow::text() const { return _body->text(); }

int AgentMessageRow::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

AgentProcessRow::AgentProcessRow(const AgentTranscriptEntry& entry, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("agent-process-") + entry.key);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 4, 24, 4);
  column->setSpacing(4);
  _toggle = new QToolButton(this);
  _toggle->setObjectName(QStringLiteral("agent-process-toggle"));
  _toggle->setAutoRaise(true);
  _toggle->setToolButtonStyle(Qt::ToolButtonTextOnly);
  _toggle->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // A click changes _open but not _live, so the next setEntry with the same live flag keeps the
  // reader's choice.
  connect(_toggle, &QToolButton::clicked, this, [this] { setOpen(!_open); });
  column->addWidget(_toggle);
  _body = new QLabel(this);
  _body->setObjectName(QStringLiteral("agent-process-body"));
  _body->setTextFormat(Qt::PlainText);
  _body->setWordWrap(true);
  _body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  _body->setProperty("role", "muted");
  column->addWidget(_body);
  _open = entry.live;
  _live = entry.live;
  setEntry(entry);
}

// The order of the checks matters: a reviewing turn gets its phrase whether or not it is live. A
// live turn is described by the last activity in list order, not by the highest sequence.
QString AgentProcessRow::statusPhrase(const AgentTranscriptEntry& entry) {
  if (entry.turnState == QLatin1String("reviewing")) return QStringLiteral("审查中 · 核对反例与验证证据");
  if (!entry.live) {
    if (entry.turnState == QLatin1String("idle") || entry.turnState == QLatin1String("completed"))
      return QStringLiteral("已完成");
    return turnStateLabel(entry.turnState);
  }
  if (entry.activities.isEmpty()) return QStringLiteral("正在思考");
  const AgentActivity& last = entry.activities.last();
  return agentToolLabel(last.toolName) + QStringLiteral(" · ") + agentActivityStateLabel(last.state);
}

void AgentProcessRow::setEntry(const AgentTranscriptEntry& entry) {
  // The panel opens when its turn starts and closes when it ends; in between the reader decides.
  if (entry.live != _live) {
    _live = entry.live;
    _open = entry.live;
  }
  // The count covers activities only: with two messages and three activities it says 3, though the
  // body may list five blocks.
  _toggle->setText(veko::tr(this, statusPhrase(entry)) + QStringLiteral(" · ") +
                   QString::number(entry.activities.size()) + veko::tr(this, QStringLiteral(" 个步骤")));
  _toggle->setAccessibleName(_toggle->text());
  struct Step {
    int sequence;
    QString text;
  };
  QList<Step> steps;
  for (const AgentMessage& m : entry.process) {
    if (m.reasoning.isEmpty() && m.text.isEmpty()) continue;
    QStringList parts;
    if (!m.reasoning.isEmpty()) parts << m.reasoning;
    if (!m.text.isEmpty()) parts << m.text;
    steps.append({m.sequence, (m.reasoning.isEmpty() ? QStringLiteral("进度说明") : QStringLiteral("模型公开思考")) +
                                  QLatin1Char('\n') + parts.join(QStringLiteral("\n\n"))});
  }
  for (const AgentActivity& a : entry.activities) {
    QString summary = agentActivityStateLabel(a.state);
    // The order of the keys is their priority, and the first one present wins, even with an empty
    // string. With none present the summary stays the state label.
    for (const char* key : {"command", "path", "query", "title"}) {
      const QJsonValue v = a.arguments.value(QLatin1String(key));
      if (!v.isUndefined() && !v.isNull()) {
        // QJsonDocument holds only an object or an array at its top, so a value that is not a
        // string is wrapped: a number 5 shows as an indented object with "v": 5.
        summary = v.isString() ? v.toString() : QString::fromUtf8(QJsonDocument(QJsonObject{{"v", v}}).toJson());
        break;
      }
    }
    steps.append({a.sequence, agentToolLabel(a.toolName) + QStringLiteral(" · ") + agentActivityStateLabel(a.state) +
                                  QLatin1Char('\n') + summary});
  }
  // Stability keeps messages ahead of activities on a tie: message 4, activity 2 and activity 4
  // come out as activity 2, message 4, activity 4.
  std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.sequence < b.sequence; });
  QStringList texts;
  for (const Step& s : steps) texts << s.text;
  // The text is set even while the panel is closed, so setOpen only has to show it.
  _body->setText(texts.isEmpty() ? veko::tr(this, QStringLiteral("等待模型返回公开内容")) : texts.join(QStringLiteral("\n\n")));
  _body->setVisible(_open);
  updateGeometry();
}

void AgentProcessRow::setOpen(bool open) {
  _open = open;
  _body->setVisible(open);
  updateGeometry();
}

QString AgentProcessRow::header() const { return _toggle->text(); }
QString AgentProcessRow::body() const { return _body->text(); }

// The layout leaves out a hidden body, so a closed panel measures just the toggle and the margins.
int AgentProcessRow::heightForWidth(int width) const { return layout()->totalHeightForWidth(width); }

}  // namespace veko
