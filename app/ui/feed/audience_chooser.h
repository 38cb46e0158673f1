#pragma once
// The people one new post is hidden from. Candidates are the people already chosen, then friends, the
// people followed, followers and what the server's user search finds; the signed-in account is never
// one. The page binds itself to the account that is signed in when it opens: after a switch it empties
// the choice and lets nothing more be chosen, so no choice of the old account can come back.
//
//   std::optional<QVariant> picked = co_await nav->push(new PostAudienceScreen(session, facts, chosen));
//   // picked: a QVariantList of person maps in the order of choosing; none after the back action
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <memory>

#include "app/core/backend/api.h"
#include "app/ui/kit/accessibility.h"
#include "app/ui/opened_account.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace veko {

class Session;
class ShellFacts;
namespace ui {
class LazyList;
}
class TimerHandle;

class PostAudienceScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxChoice = 200;
  static constexpr int kSearchDelayMs = 300;
  static constexpr int kSearchFrom = 2;

  PostAudienceScreen(Session* session, ShellFacts* facts, QList<QJsonObject> chosen, QWidget* parent = nullptr);
  ~PostAudienceScreen() override;

  bool current() const;
  // The ids of the candidates as listed now.
  QStringList candidateIds() const;
  QList<QJsonObject> chosen() const { return _selected; }
  // Ticks or unticks one person; refused past kMaxChoice.
  void select(const QJsonObject& person, bool ticked);
  QLineEdit* searchField() const { return _search; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QList<QJsonObject> people() const;
  bool isChosen(const QString& id) const;
  void searchChanged();
  QCoro::Task<void> search(int counter, QString query);
  void sessionChanged();
  void rebuild();
  QWidget* makeRow(const QString& id);
  void restyle();

  QPointer<Session> _session;
  ShellFacts* _facts;
  const OpenedAccount _account;
  QList<QJsonObject> _selected;
  QList<QJsonObject> _remote;
  std::unique_ptr<TimerHandle> _debounce;
  int _counter = 0;
  bool _searching = false;
  bool _disposed = false;
  QString _error;

  QPushButton* _confirm;
  QLabel* _note;
  QLineEdit* _search;
  QWidget* _countRow;
  QLabel* _count;
  QPushButton* _clear;
  QProgressBar* _progress;
  ui::InlineError* _errorLabel;
  // The rows by person, made as they come into view: a long following costs the rows shown.
  ui::LazyList* _list;
  QHash<QString, QJsonObject> _records;  // the person of each listed id
  QVariantList _look;                    // the language and theme the made rows were drawn in
  // The session's lists as last listed: a change of the session that leaves them lists nothing again.
  QList<QJsonObject> _friends, _following, _followers;
  QLabel* _empty;
};

}  // namespace veko
