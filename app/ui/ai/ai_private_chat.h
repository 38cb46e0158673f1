#pragma once
// An AI conversation pinned to the chat list, opened as a page or in the desktop pane. It has the
// session select the conversation and shows the conversation view only while that selection holds
// for the account it was opened under; otherwise a short message with a retry button. While another
// conversation is generating it waits, and loads by itself once that answer ends.
//
//   auto* page = new AiPrivateChatScreen(session, conversationId, {.active = true});
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QTextDocument>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "app/ui/ai/ai_chat.h"

class QLabel;
class QPushButton;
class QStackedLayout;

namespace veko {

class Backend;
class Session;

class AiPrivateChatScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool active = true;              // the desktop pane passes whether the conversation is in view
    std::function<void()> onClose;   // the pane's close; none leaves the page
    QTextDocument* input = nullptr;  // the pane's per-chat text
    AiScreen::Options view;          // handed to the conversation view (its input is the one above)
  };

  AiPrivateChatScreen(Session* session, QString conversationId, Options options, QWidget* parent = nullptr);
  ~AiPrivateChatScreen() override;

  QCoro::Task<void> load();
  void setActive(bool active);
  void back();

  bool loading() const { return _loading; }
  bool waiting() const { return _waiting; }
  const std::optional<QString>& error() const { return _error; }
  AiScreen* view() const { return _view; }
  QLabel* messageLabel() const { return _message; }
  QPushButton* retryButton() const { return _retry; }
  const QString& conversationId() const { return _conversationId; }

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void sessionChanged();
  bool sameAccount() const;
  void repaintState();

  Session* _session;
  QString _conversationId;
  Options _options;
  bool _started = false;
  bool _loading = true;
  bool _loaded = false;
  bool _waiting = false;
  std::optional<QString> _error;
  std::optional<QString> _userId;
  std::weak_ptr<Backend> _backend;
  bool _hadBackend = false;

  QStackedLayout* _stack;
  QWidget* _spinner;
  QWidget* _failure;
  QLabel* _message;
  QPushButton* _retry;
  AiScreen* _view = nullptr;
};

}  // namespace veko
