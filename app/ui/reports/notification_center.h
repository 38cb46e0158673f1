#pragma once
// The social notification center: who liked the user's posts, who followed, who commented, and the
// one-time greetings sent with a follow, one tab per kind with its unread count, and the report
// tickets as a fifth tab. Every list stays bound to the account it was opened under and says so once
// another account is signed in.
//
//   co_await Navigator::of(this)->push(new NotificationCenterScreen(session, links, facts));
#include <QCoro/QCoroTask>
#include <QFrame>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/opened_account.h"
#include "app/ui/social_links.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QKeyEvent;
class QMouseEvent;

namespace veko {

class Backend;
class Session;
class ShellFacts;
class ConfirmedSwitch;
namespace ui {
class LazyList;
class ProgressRing;
}  // namespace ui

// One row of a notification list; reading it restyles the row in place.
class NotificationRow : public QFrame {
  Q_OBJECT
 public:
  NotificationRow(const QJsonObject& record, const QString& kind, ShellFacts* facts, std::function<void()> onTap,
                  QWidget* parent = nullptr);
  void setRead(bool read);
  bool read() const { return _read; }
  QLabel* title() const { return _title; }
  QLabel* dot() const { return _dot; }
  QStringList lines() const;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void speak();
  std::function<void()> _onTap;
  bool _read = false;
  QLabel* _title;
  QLabel* _dot;
  QList<QLabel*> _lines;
};

class NotificationList : public QWidget {
  Q_OBJECT
 public:
  NotificationList(Session* session, QString kind, SocialLinks links, ShellFacts* facts = nullptr,
                   QWidget* parent = nullptr);
  ~NotificationList() override;

  QCoro::Task<void> load(bool older = false);
  QCoro::Task<void> markRead();
  QCoro::Task<void> open(int index);

  bool current() const;
  const QString& kind() const { return _kind; }
  const QList<QJsonObject>& records() const { return _records; }
  bool loading() const { return _loading; }
  bool hasMore() const { return _hasMore; }
  const QString& error() const { return _error; }
  ui::LazyList* list() const { return _list; }
  QPushButton* markReadButton() const { return _markRead; }
  QLabel* footerText() const { return _footerText; }
  QLabel* switchedText() const { return _switched; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  void showState();
  void nearEnd();
  QCoro::Task<void> showGreeting(QJsonObject message);

  Session* _session;
  QString _kind;
  SocialLinks _links;
  ShellFacts* _facts;
  const OpenedAccount _opened;
  QList<QJsonObject> _records;
  bool _loading = false;
  bool _hasMore = true;
  QString _error;
  int _generation = 0;
  QWidget* _content;
  QLabel* _switched;
  QLabel* _order;
  QPushButton* _markRead;
  QWidget* _banner;
  QLabel* _bannerText;
  QPushButton* _retry;
  ui::LazyList* _list;
  QWidget* _footer;
  ui::ProgressRing* _ring;
  QLabel* _footerText;
};

class NotificationCenterScreen : public QWidget {
  Q_OBJECT
 public:
  NotificationCenterScreen(Session* session, SocialLinks links, ShellFacts* facts = nullptr, QWidget* parent = nullptr);

  void setIndex(int index);
  int index() const { return _index; }
  // The page of a tab once it was shown, else null.
  QWidget* page(int index) const;
  NotificationList* list(int index) const;
  QPushButton* tab(int index) const { return _tabs.at(index); }
  QLabel* badge(int index) const { return _badges.at(index); }
  QToolButton* settingsButton() const { return _tune; }

  QCoro::Task<void> openSettings();

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void restyle();

  Session* _session;
  SocialLinks _links;
  ShellFacts* _facts;
  int _index = -1;
  std::vector<QPushButton*> _tabs;
  std::vector<QLabel*> _badges;
  std::vector<QPointer<QWidget>> _pages;
  QStackedWidget* _stack;
  QToolButton* _tune;
};

}  // namespace veko
