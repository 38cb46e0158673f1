#pragma once
// The member list of one group with what managers do to members: a member's role, silence for a while
// or lifted, removal and the hand-over of the group (each a signed control of the encrypted group),
// members put into a department in batches, and everybody's own group nickname.
//
//   auto pushing = Navigator::of(this)->push(new CommunityMembersScreen(service, chat, departments));
//
// `rights` is the caller's view of the viewer: `canManage` true makes a manager, `role` "owner" the owner.
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/accessibility.h"

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace veko {

class CommunityService;
class CommunityPagedList;
class Session;

// The member list as the group's details page opens it: the department rows first, then the page, with
// the group's detail record as the viewer's rights. A failure to load the departments is a toast.
QCoro::Task<void> openCommunityMembers(QWidget* from, Session* session, QVariantMap chat);

class CommunityMembersScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kBatchLimit = 100;
  static constexpr int kNicknameLimit = 30;
  static inline const QString kBatchLimitText = QStringLiteral("每批最多100人");
  // The silence durations offered, in order: label and seconds.
  struct Duration {
    QString label;
    int seconds;
  };
  static const QList<Duration>& durations();

  CommunityMembersScreen(std::shared_ptr<CommunityService> service, QVariantMap rights, QList<QJsonObject> departments,
                         QWidget* parent = nullptr);
  ~CommunityMembersScreen() override;

  // The first page for the search text as it stands, or with `next` the page after the last one shown.
  QCoro::Task<void> load(bool next = false);
  // Adds the member to the selection or takes it out; a 101st member is refused with a toast.
  void toggle(const QString& memberId);
  // Turning selection mode off clears the selection.
  void setSelecting(bool on);
  // The assignment dialog for the selection; nothing without one.
  QCoro::Task<void> assign();
  QCoro::Task<void> editNickname();
  // One entry of a member's menu: "admin", "member", "owner", "silence", "unsilence" or "remove".
  QCoro::Task<void> act(QJsonObject member, QString action);

  bool manager() const;
  bool owner() const;
  // The member menu's entries for a row, as action values in their order; empty for the owner's and
  // the viewer's own row (which have no menu at all) and for what this viewer may not do.
  QStringList menuFor(const QJsonObject& member) const;
  bool hasMenu(const QJsonObject& member) const;
  // The label of a menu entry for that row.
  QString menuLabel(const QJsonObject& member, const QString& action) const;
  QString title(const QJsonObject& member) const;
  QString subtitle(const QJsonObject& member) const;
  // How many departments the subtitles looked at to name a member's (for measuring, as the list's rowsMade).
  qint64 departmentsLookedAt() const { return _departmentsLookedAt; }

  const QList<QJsonObject>& rows() const { return _rows; }
  const QStringList& selected() const { return _selected; }
  bool selecting() const { return _selecting; }
  bool loading() const { return _loading; }
  bool busy() const { return _busy; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  QLineEdit* searchField() const { return _search; }
  QToolButton* searchButton() const { return _searchButton; }
  QToolButton* selectButton() const { return _selectButton; }
  QToolButton* nicknameButton() const { return _nicknameButton; }
  QPushButton* assignButton() const { return _assign; }
  QLabel* errorLabel() const { return _errorLabel; }
  CommunityPagedList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void sessionChanged();
  void showState();
  void restyle();
  // Brings the made rows up to date (selection, busy) without remaking them, so focus stays.
  void syncRows();
  void syncRow(const QString& memberId);
  QWidget* row(int index);
  // A tap toggles only while selecting; a hold (or Space) toggles for managers.
  void tapped(const QString& memberId);
  void held(const QString& memberId);
  void openMenu(const QJsonObject& member, QWidget* anchor);
  std::optional<QString> myId() const;
  QCoro::Task<std::optional<int>> askDuration(QJsonObject member);
  QCoro::Task<bool> send(QJsonObject member, QString action, std::optional<int> seconds);

  std::shared_ptr<CommunityService> _service;
  QVariantMap _rights;
  QList<QJsonObject> _departments;
  // Where each department id first stands in _departments: a row names its department in one look-up.
  QHash<QJsonValue, qsizetype> _departmentAt;
  mutable qint64 _departmentsLookedAt = 0;
  QList<QJsonObject> _rows;
  QHash<QString, int> _index;
  std::optional<QString> _nextAfter;
  bool _hasMore = true;
  bool _loading = false;
  bool _busy = false;
  bool _selecting = false;
  QStringList _selected;
  QString _error;
  int _generation = 0;

  QToolButton* _selectButton = nullptr;
  QToolButton* _nicknameButton;
  QLineEdit* _search;
  QAction* _searchClear;
  QToolButton* _searchButton;
  QWidget* _batchLine = nullptr;
  QLabel* _hint = nullptr;
  QPushButton* _assign = nullptr;
  ui::InlineError* _errorLabel;
  CommunityPagedList* _list;
};

}  // namespace veko
