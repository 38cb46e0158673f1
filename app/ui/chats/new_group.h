#pragma once
// Creating a group chat with chosen friends: a dialog with the name, the group type and a check row per
// friend, made as it scrolls into view; creating posts the group, refreshes and opens the new chat.
//
//   auto creating = createGroup(this, session, links);   // a toast alone when there are no friends
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QStringList>

#include "app/ui/chat_links.h"
#include "app/ui/kit/dialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace veko {

class FriendChoices;
class Session;

QCoro::Task<void> createGroup(QWidget* context, Session* session, ChatLinks links);

class CreateGroupDialog : public ui::DialogCard {
  Q_OBJECT
 public:
  static constexpr int kNameLimit = 50;
  static constexpr int kWidth = 360;
  // The group types offered, in order: the value sent and the label shown (translated).
  static const QList<std::pair<QString, QString>>& types();

  CreateGroupDialog(QWidget* context, Session* session, const QList<QJsonObject>& people, ChatLinks links);

  const QStringList& chosen() const;
  QString type() const { return _type; }
  bool creating() const { return _creating; }
  QLineEdit* nameField() const { return _name; }
  QComboBox* typeBox() const { return _typeBox; }
  QPushButton* createButton() const { return _create; }
  QPushButton* cancelButton() const { return _cancel; }
  // The box of a friend whose row is made now (in view), else null.
  QCheckBox* memberBox(const QString& id) const;
  FriendChoices* choices() const { return _choices; }

  QSize sizeHint() const override { return {kWidth, heightForWidth(kWidth)}; }

  // The create action: refuses a blank name, else posts the group and opens it.
  QCoro::Task<void> create();

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void restyle();
  void setCreating(bool creating);
  void refreshButtons();

  QPointer<QWidget> _context;
  Session* _session;
  ChatLinks _links;
  QLineEdit* _name;
  QLabel* _counter;
  QComboBox* _typeBox = nullptr;
  FriendChoices* _choices = nullptr;
  QPushButton* _create;
  QPushButton* _cancel;
  QString _type = QStringLiteral("basic");
  bool _creating = false;
};

}  // namespace veko
