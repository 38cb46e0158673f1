#pragma once
// The page that stands in for the whole app while the signed-in account is banned for a time: the
// reason and the end of the ban, a re-check on demand and every 30 s, and a way to another saved
// account. It never leaves by itself: once a check finds the ban over, the root replaces it.

#include <QCoro/QCoroTask>
#include <QWidget>
#include <memory>

class QLabel;
class QPushButton;

namespace veko {

class Session;
class TimerHandle;

class AccountRestrictionScreen : public QWidget {
  Q_OBJECT
 public:
  explicit AccountRestrictionScreen(Session* session, QWidget* parent = nullptr);
  ~AccountRestrictionScreen() override;

  bool checking() const { return _checking; }
  void check();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  QCoro::Task<void> checkNow();

  Session* _session;
  bool _checking = false;
  QString _error;
  std::unique_ptr<TimerHandle> _timer;
  QLabel* _title = nullptr;
  QLabel* _lock = nullptr;
  QLabel* _heading = nullptr;
  QLabel* _reason = nullptr;
  QLabel* _deadline = nullptr;
  QLabel* _note = nullptr;
  QLabel* _errorLine = nullptr;
  QPushButton* _check = nullptr;
  QPushButton* _switch = nullptr;
};

}  // namespace veko
