#pragma once
// The conversation's small panels, shared with the AI chat and the agent screens: the chat actions
// grid (inline in the composer and as a floating panel), the card of a chat file, the progress row of
// a running file transfer and the byte-count text.
//
//   auto* grid = new ChatActionPanel(actions, /*busy=*/false);
//   co_await showChatActions(this, actions);          // the floating panel; ends when it closes
//   auto* card = new ChatFileCard(file, /*mine=*/true, /*removable=*/false, download, {});
//   chatFileSize(1536)                                 // "1.5 KB"
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/core/store/chat_files.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace veko {

// "1023 B", "1.5 KB", "1024.0 KB", "1.0 MB", "1.5 GB": 1024-based, one decimal above bytes.
QString chatFileSize(qint64 bytes);

enum class ImageSource { gallery, camera };

struct ChatActions {
  std::function<void(ImageSource)> onAttach;
  std::function<void()> onVoiceCall;  // absent where calls are not offered
  std::function<void()> onVideoCall;
  std::function<void()> onUploadFile;
};

class ChatActionPanel : public QWidget {
  Q_OBJECT
 public:
  ChatActionPanel(ChatActions actions, bool busy, QWidget* parent = nullptr);
  // 4 from 280 px, else 2.
  static int columnsFor(int width);
  int columns() const;
  QList<QToolButton*> entries() const { return _entries; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void place();
  ChatActions _actions;
  QList<QToolButton*> _entries;
  QList<QLabel*> _labels;
};

// The floating actions panel over the whole window; every entry closes it before running.
QCoro::Task<void> showChatActions(QWidget* context, ChatActions actions);

class ChatFileCard : public QWidget {
  Q_OBJECT
 public:
  ChatFileCard(const QJsonObject& file, bool mine, bool removable, std::function<void()> onDownload,
               std::function<void()> onRemove, QWidget* parent = nullptr);
  QToolButton* button() const { return _button; }

 private:
  QToolButton* _button;
};

// One file upload or download as the transfer row shows it: the core's transfer object.
using ChatTransfer = ChatFileTransfer;

class ChatTransferStatus : public QWidget {
  Q_OBJECT
 public:
  ChatTransferStatus(ChatTransfer* transfer, const QString& label, QWidget* parent = nullptr);
  QString statusLine() const;
  QProgressBar* bar() const { return _bar; }
  QToolButton* cancelButton() const { return _cancel; }

 private:
  void follow();
  QPointer<ChatTransfer> _transfer;
  QLabel* _status;
  QProgressBar* _bar;
  QToolButton* _cancel;
};

}  // namespace veko
