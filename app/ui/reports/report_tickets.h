#pragma once
// Report tickets: the user's own, and for a moderator the ones to handle and the history of handled
// ones; one ticket on its own page with its state, reason, reported post, screenshots and outcome, and
// a moderator's three ways to resolve it. Both pages follow the session's report updates, so a ticket
// changed elsewhere is shown fresh.
//
//   auto* tickets = new ReportTicketsScreen(session);          // a tab page: no title bar of its own
//   co_await Navigator::of(this)->push(new ReportDetailScreen(session, ticketId));
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/opened_account.h"
#include "app/ui/reports/report_parts.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Backend;
class Session;
namespace ui {
class LazyList;
}

class ReportTicketsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit ReportTicketsScreen(Session* session, QWidget* parent = nullptr);

  QCoro::Task<void> load(bool older = false);
  // Shows the moderator's queue (true) or the user's own reports (false), from the first page.
  void choose(bool manage);
  QCoro::Task<void> openTicket(QString id);
  QCoro::Task<void> createTicket();

  bool moderator() const { return _moderator; }
  bool manage() const { return _manage; }
  const QList<QJsonObject>& tickets() const { return _tickets; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  bool reloadPending() const { return _reloadPending; }
  const QString& error() const { return _error; }
  ui::LazyList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool current() const;
  void onUpdate();
  void showState();
  QWidget* card(const QString& key);
  // Lists the tickets loaded, keyed by ticket.
  void showTickets();

  Session* _session;
  const OpenedAccount _opened;
  bool _moderator = false;
  bool _manage = false;
  QList<QJsonObject> _tickets;
  // The tickets the rows were made from, and where each row's ticket stands in _tickets (its first listing).
  QList<QJsonObject> _shown;
  QHash<QString, int> _indexOf;
  bool _loading = false;
  bool _hasMore = false;
  bool _reloadPending = false;
  QString _error;
  QPushButton* _manageChip = nullptr;
  QPushButton* _mineChip = nullptr;
  QPushButton* _review = nullptr;
  QPushButton* _create = nullptr;
  LoadStatus _status;
  QLabel* _empty = nullptr;
  ui::LazyList* _list = nullptr;
  QPushButton* _more = nullptr;
};

class ReportDetailScreen : public QWidget {
  Q_OBJECT
 public:
  // Screenshots a ticket shows at most (its form takes kReportMaxImages); the rest are counted.
  static constexpr int kShownScreenshots = 24;

  ReportDetailScreen(Session* session, QString id, QWidget* parent = nullptr);
  ~ReportDetailScreen() override;

  QCoro::Task<void> load();
  // "warning", "dismiss" or "escalate": asks for the reason, then posts the decision.
  QCoro::Task<void> resolve(QString decision);

  const QString& id() const { return _id; }
  const std::optional<QJsonObject>& ticket() const { return _ticket; }
  const QString& error() const { return _error; }
  bool busy() const { return _busy; }
  int loads() const { return _generation; }
  QWidget* body() const { return _body; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool current() const;
  void render();
  void setBusy(bool busy);

  Session* _session;
  QString _id;
  const OpenedAccount _opened;
  std::optional<QJsonObject> _ticket;
  QString _error;
  int _generation = 0;
  bool _busy = false;
  QWidget* _body = nullptr;
  QVBoxLayout* _column = nullptr;
  QList<QPushButton*> _actions;
};

}  // namespace veko
