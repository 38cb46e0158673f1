#pragma once
// Moderators warn posts publicly, with a reason shown on the post. The review page lists the posts the
// server puts under review; `warnPost` is the warning itself (the post menu offers it too), and
// `moderationReason` asks for the required reason.
//
//   co_await guarded(this, [=]() -> QCoro::Task<void> { co_await warnPost(this, session, postId); });
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/opened_account.h"
#include "app/ui/reports/report_parts.h"

class QLabel;
class QPushButton;

namespace veko {

class Backend;
class Session;
namespace ui {
class LazyList;
}

// The trimmed reason, or none when the dialog was cancelled or dismissed. `title` and `hint` are source
// texts, translated here.
QCoro::Task<std::optional<QString>> moderationReason(QWidget* context, QString title, QString hint);

// Asks for a reason and posts the warning under the account of the press; a change of account while
// the dialog is open drops it. Server failures reach the caller.
QCoro::Task<void> warnPost(QWidget* context, Session* session, QString postId);

class ModerationPostsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ModerationPostsScreen(Session* session, QWidget* parent = nullptr);
  ~ModerationPostsScreen() override;

  QCoro::Task<void> load(bool older = false);
  // The warning button of one post: the warning, then the first page again whatever came of it.
  QCoro::Task<void> warn(QString postId);

  const QList<QJsonObject>& posts() const { return _posts; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  QLabel* roleLine() const { return _role; }
  ui::LazyList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool current() const;
  void showState();
  QWidget* card(const QString& key);

  Session* _session;
  const OpenedAccount _opened;
  QList<QJsonObject> _posts;
  bool _loading = false;
  bool _hasMore = false;
  QString _error;
  QLabel* _role;
  LoadStatus _status;
  ui::LazyList* _list;
  QPushButton* _more;
};

}  // namespace veko
