#pragma once
// The "@" picker of a group conversation: the group's members from the server's member index,
// searchable by nickname or account and fetched 50 at a time; gives back the member map the user taps.
// Every keystroke asks at once; only the answer of the newest request counts.
//
//   auto community = std::make_shared<CommunityService>(session, chatId);
//   std::optional<QVariantMap> member = co_await pickGroupMention(this, community, chatMembers);
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/dialog.h"
#include "app/ui/kit/keyed_column.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace veko {

class CommunityService;

QCoro::Task<std::optional<QVariantMap>> pickGroupMention(QWidget* context, std::shared_ptr<CommunityService> community,
                                                         QList<QJsonObject> members);

class GroupMentionPicker : public ui::DialogCard {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 50;
  static constexpr int kContentSize = 360;

  // Without `community` (the offline demo has no member index) the picker searches `members` itself.
  GroupMentionPicker(std::shared_ptr<CommunityService> community, QList<QJsonObject> members,
                     QWidget* parent = nullptr);

  // The member-index query: "search" always (bare when empty), "after" only when appending, "limit".
  static QString query(const QString& search, std::optional<QString> after);

  const QList<QJsonObject>& items() const { return _items; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore || !_rest.isEmpty(); }
  const QString& error() const { return _error; }
  QLineEdit* searchField() const { return _field; }
  QPushButton* moreButton() const { return _more; }
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

  QCoro::Task<void> load(bool append = false);
  // The member rows in their order (Down from the search field reaches the first).
  QList<QWidget*> memberRows() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void redraw();
  // Shows up to a page of `found` (after the rows shown when appending) and keeps the rest for "更多成员".
  void show(QList<QJsonObject> found, bool append);
  bool moveFocus(QWidget* from, int key);

  std::shared_ptr<CommunityService> _community;
  QList<QJsonObject> _members;
  QList<QJsonObject> _items;
  // What a page larger than asked held beyond the rows shown: the next pages come from it, before the
  // server is asked after its cursor, so no member between the cut and the cursor is skipped.
  QList<QJsonObject> _rest;
  QString _search;
  QString _nextAfter;
  QString _error;
  bool _hasMore = false;
  bool _loading = false;
  int _generation = 0;

  QLineEdit* _field;
  QProgressBar* _progress;
  QLabel* _errorLabel;
  QWidget* _rowsBox;
  QVBoxLayout* _rows;
  // The rows stay while their member is listed unchanged, so the keyboard stays on the member it is on.
  std::unique_ptr<ui::KeyedColumn> _column;
  ui::HeldFocus _held{this};
  QPushButton* _more = nullptr;
};

}  // namespace veko
