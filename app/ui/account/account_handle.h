#pragma once
// The page that changes the account's handle, the unique name by which other people find and add the
// person (the nickname may repeat). The server allows one change a year and says when the next one is
// allowed; until then the save button stays disabled. Opened from the me tab's card and the account
// security page.
//
//   navigator->push(new AccountHandleScreen(session));
//
// The page belongs to the account that was signed in when it opened: after a switch it offers
// nothing but the text asking to open it again.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/platform/clock.h"
#include "app/ui/opened_account.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace veko {

class Backend;
class Session;

class AccountHandleScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxLength = 32;
  explicit AccountHandleScreen(Session* session, QWidget* parent = nullptr);
  ~AccountHandleScreen() override;

  // True while the session still holds the backend and the account the page opened for.
  bool current() const;
  bool loading() const { return _loading; }
  bool saving() const { return _saving; }
  std::optional<QDateTime> nextChange() const { return _nextChange; }
  // The handle rule: 3 to 32 ASCII letters, digits or '_'.
  static bool valid(const QString& handle);
  // What typing or pasting leaves of `text`: only ASCII letters, digits and '_', at most 32.
  static QString filtered(const QString& text);

  QCoro::Task<void> save();

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<void> load();
  void refresh();

  QPointer<Session> _session;
  // The page is bound to what is signed in now.
  const OpenedAccount _opened;
  bool _loading = true;
  bool _saving = false;
  bool _disposed = false;
  std::optional<QDateTime> _nextChange;
  // Redraws the page when the next change becomes possible while it is shown.
  std::unique_ptr<TimerHandle> _nextChangeTimer;
  QString _error;       // from the server: shown as it came
  QString _fieldError;  // the rule, a source text
  QLineEdit* _input;
  QLabel* _counter;
  QLabel* _intro;
  QLabel* _note;
  QLabel* _rule;
  QLabel* _fieldErrorLabel;
  QLabel* _next;
  QLabel* _switched;
  QLabel* _errorLabel;
  QLabel* _caption;
  QPushButton* _save;
};

}  // namespace veko
