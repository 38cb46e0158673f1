#pragma once
// The personal drawer of the home (the user, four counts, entries to the own pages) and the login
// status banner above the destinations.
//
//   auto* drawer = new PersonalDrawer(facts, routes, selectDestination, closeDrawer);
//   auto* banner = new LoginStatusBanner(facts, routes);   // takes no space with nothing to say
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/kit/keyed_column.h"
#include "app/ui/shell_facts.h"

class QVBoxLayout;
class QLabel;

namespace veko {

class PersonalDrawer : public QWidget {
  Q_OBJECT
 public:
  PersonalDrawer(ShellFacts* facts, const ShellRoutes& routes, std::function<void(int)> onSelect,
                 std::function<void()> close, QWidget* parent = nullptr);
  // Gives the keyboard to the drawer's first control (it opens over the page as a modal panel).
  void focusFirst();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void rebuild();
  QWidget* makeHeader(QWidget* parent);
  QList<QWidget*> tabStops() const;
  // Every action closes the drawer first.
  std::function<void()> closing(std::function<void()> action);
  ShellFacts* _facts;
  ShellRoutes _routes;
  std::function<void(int)> _onSelect;
  std::function<void()> _close;
  QWidget* _list = nullptr;
  std::unique_ptr<ui::KeyedColumn> _pieces;
};

class LoginStatusBanner : public QWidget {
  Q_OBJECT
 public:
  LoginStatusBanner(ShellFacts* facts, const ShellRoutes& routes, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void follow();
  void activate();
  ShellFacts* _facts;
  ShellRoutes _routes;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _subtitle;
  QLabel* _chevron;
};

}  // namespace veko
