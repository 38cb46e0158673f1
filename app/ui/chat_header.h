#pragma once
// The floating header above a conversation: a round back button, the raised card with the avatar,
// name, status line and muted mark (a tap opens the details), and a round button that follows the
// composer's text: chat tools in groups or while text is typed, else the voice call.
//
//   auto* header = new FloatingChatHeader(facts, chat, person, draft, callbacks);
//   header->setChat(chat, person, callbacks);   // renames, member changes, busy flags
//
// The card's parts stand from one chat row to the next: each changes only when what it shows
// changed, so the unread count or last message of a row, which the header never shows, leaves it as
// it was.
#include <QPointer>
#include <QTextDocument>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/kit/keyed_column.h"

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

  // The card's parts, each redrawn only when its value changes.
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  // The avatar of a person or, with `group`, of a group; only its name and picture are read.
  void setAvatar(const QVariantMap& who, bool group);
  // The peer whose online dot follows the name; none, no dot.
  void setPeer(const std::optional<QString>& userId);
  void setMuted(bool muted);

  // "{0} 人 · {1}" for groups, else the peer's status or "未设置状态" (translated).
  static QString subtitle(const QObject* context, const QVariantMap& chat, const QVariantMap& person);
  QToolButton* backButton() const { return _back; }
  QToolButton* trailingButton() const { return _trailing; }
  QWidget* card() const { return _card; }
  bool showsOnlineDot() const { return _dot != nullptr; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildCard();
  // Shows the stored chat; `anew` remakes the avatar and the dot too (a new palette or language).
  void showChat(bool anew);
  void restyle();
  void followInput();
  ShellFacts* _facts;
  QVariantMap _chat;
  QVariantMap _person;
  QPointer<QTextDocument> _input;
  ChatHeaderActions _actions;
  QToolButton* _back;
  QWidget* _card;
  QHBoxLayout* _innerRow = nullptr;
  QHBoxLayout* _nameRow = nullptr;
  QLabel* _name = nullptr;
  QLabel* _subtitle = nullptr;
  QWidget* _avatar = nullptr;
  QWidget* _dot = nullptr;
  QLabel* _muted = nullptr;
  QToolButton* _trailing;
  QString _title;
  QVariantMap _avatarFacts;
  bool _groupAvatar = false;
  std::optional<QString> _peer;
  ui::HeldFocus _held{this};
};

}  // namespace veko
