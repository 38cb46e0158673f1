#pragma once
// The saved logins of the connected server: switch between them without a password, add another
// account, sign in again where a token is gone, remove a saved login. The logins belong to the
// session's vault; this page only reads them and asks the Session to change them.
//
//   co_await Navigator::of(this)->push(new AccountManagerScreen(session));

#include <QCoro/QCoroTask>
#include <QWidget>
#include <optional>

#include "app/core/session/account_vault.h"
#include "app/ui/kit/navigator.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace veko {

class Session;

class AccountManagerScreen : public QWidget, public ui::BackHandler {
  Q_OBJECT
 public:
  explicit AccountManagerScreen(Session* session, QWidget* parent = nullptr);

  bool busy() const { return _busy; }
  void select(const SavedAccount& row);
  void add(const std::optional<QString>& email = std::nullopt);
  void remove(const SavedAccount& row);

  // Leaving is blocked while a switch or a removal runs.
  bool handleBack() override { return _busy; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  bool isCurrent(const SavedAccount& row) const;
  QWidget* rowWidget(const SavedAccount& row);
  QCoro::Task<void> selecting(SavedAccount row);
  QCoro::Task<void> adding(std::optional<QString> email);
  QCoro::Task<void> removing(SavedAccount row);

  Session* _session;
  bool _busy = false;
  QString _error;
  QLabel* _title = nullptr;
  QProgressBar* _progress = nullptr;
  QLabel* _message = nullptr;
  QWidget* _rows = nullptr;
  QVBoxLayout* _rowsLayout = nullptr;
  QPushButton* _add = nullptr;
  QLabel* _caption = nullptr;
};

}  // namespace veko
