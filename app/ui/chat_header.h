#pragma once
// The floating header above a conversation: a round back button, the raised card with the avatar,
// name, status line and muted mark (a tap opens the details), and a round button that follows the
// composer's text: chat tools in groups or while text is typed, else the voice call.
//
//   auto* header = new FloatingChatHeader(facts, chat, person, draft, callbacks);
//   header->update(chat, person, callbacks);   // renames, member changes, busy flags
#include <QPointer>
#include <QTextDocument>
#include <QVariantMap>
#include <QWidget>
#include <functional>

class QLabel;
class QToolButton;
class QHBoxLayout;

namespace veko {

class ShellFacts;

struct ChatHeaderActions {
  std::function<void()> onDetails;
  std::function<void()> onActions;    // absent: the button is disabled
  std::function<void()> onVoiceCall;  // absent: the round button offers the chat functions instead
  std::function<void()> onBack;       // absent: pops the current route
};

class FloatingChatHeader : public QWidget {
  Q_OBJECT
 public:
  FloatingChatHeader(ShellFacts* facts, const QVariantMap& chat, const QVariantMap& person, QTextDocument* input,
                     ChatHeaderActions actions, QWidget* parent = nullptr);
  void setChat(const QVariantMap& chat, const QVariantMap& person, ChatHeaderActions actions);

  // "{0} 人 · {1}" for groups, else the peer's status or "未设置状态" (translated).
  static QString subtitle(const QObject* context, const QVariantMap& chat, const QVariantMap& person);
  QToolButton* backButton() const { return _back; }
  QToolButton* trailingButton() const { return _trailing; }
  QWidget* card() const { return _card; }
  bool showsOnlineDot() const { return _dot != nullptr; }

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildCard();
  void followInput();
  ShellFacts* _facts;
  QVariantMap _chat;
  QVariantMap _person;
  QPointer<QTextDocument> _input;
  ChatHeaderActions _actions;
  QToolButton* _back;
  QWidget* _card;
  QHBoxLayout* _cardRow;
  QWidget* _dot = nullptr;
  QToolButton* _trailing;
};

}  // namespace veko
