#pragma once
// The transcript's row widgets: one message, and one turn's process panel. Each takes a changed
// entry in place, and a process panel keeps the reader's open state until its turn starts or ends.

#include "app/ui/agent/agent_transcript.h"

#include <QWidget>

class QLabel;
class QToolButton;

namespace veko {

class AgentMessageRow : public QWidget {
  Q_OBJECT
 public:
  AgentMessageRow(const AgentTranscriptEntry& entry, QString agentName, QWidget* parent = nullptr);
  void setEntry(const AgentTranscriptEntry& entry);
  QString text() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 private:
  QString _agentName;
  QLabel* _caption;
  QLabel* _body;
  bool _user = false;
};

class AgentProcessRow : public QWidget {
  Q_OBJECT
 public:
  explicit AgentProcessRow(const AgentTranscriptEntry& entry, QWidget* parent = nullptr);
  void setEntry(const AgentTranscriptEntry& entry);
  bool open() const { return _open; }
  void setOpen(bool open);
  QString header() const;
  QString body() const;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

  static QString statusPhrase(const AgentTranscriptEntry& entry);

 private:
  QToolButton* _toggle;
  QLabel* _body;
  bool _open = false;
  bool _live = false;
};

}  // namespace veko
