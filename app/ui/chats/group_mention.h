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
#include <QSet>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/accessibility.h"
#include "app/ui/kit/dialog.h"
#include "app/ui/kit/keyed_column.h"
#include "app/ui/list_records.h"

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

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
  // "更多成员" after the last member, while it is made (the list's end in view); null otherwise.
  QPushButton* moreButton() const;
  QSize sizeHint() const override;
  int heightForWidth(int width) const override;

  QCoro::Task<void> load(bool append = false);
  // The member rows made now (those in view and a margin around it), in their order; Down from the search
  // field reaches the first member.
  QList<QWidget*> memberRows() const;
  // The members: rows are made as they scroll into view, however many pages were shown.
  ui::LazyList* list() const { return _list; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void redraw();
  // Shows up to a page of `found` (after the rows shown when appending) and keeps the rest for "更多成员".
  // A member already shown, or one without an id, is left out: each member is one row.
  void show(QList<QJsonObject> found, bool append, qsizetype page = kPageSize);
  bool moveFocus(QWidget* from, int key);
  QWidget* row(const QString& key);

  std::shared_ptr<CommunityService> _community;
  QList<QJsonObject> _members;
  QList<QJsonObject> _items;
  QSet<QString> _listed;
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
  ui::InlineError* _errorLabel;
  // The rows stay while their member is listed unchanged, so the keyboard stays on the member it is on.
  ui::LazyList* _list;
  ListRecords<QJsonObject> _records;
  ui::HeldFocus _held{this};
};

}  // namespace veko
