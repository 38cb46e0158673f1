#pragma once
// The people the signed-in user follows ("我的关注"), or those who follow the user ("我的粉丝"), as
// the session holds them, each with its follow button. The list follows the session: it is rebuilt
// when the shown list, the friends or the status notice change, and for nothing else.
//
//   pushOverShell(wiring, new FollowingScreen(session, facts, chatLinks, /*followers=*/true));
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <optional>

#include "app/ui/chat_links.h"

namespace veko {

class Session;
class ShellFacts;

namespace ui {
class LazyList;
}

// Whether an entry of `width` logical pixels shows its follow button beside the name: at least 300
// wide, and a 14-point font scaled to at most 20 points.
bool followingEntryWide(int width, double textScale);

// One person of the list: avatar, name and relation line, the follow button beside them when wide,
// else on a line of its own at the right.
class FollowingEntry : public QWidget {
  Q_OBJECT
 public:
  FollowingEntry(QWidget* line, QWidget* button, std::function<double()> textScale, std::function<void()> open,
                 QWidget* parent = nullptr);
  bool wide() const { return _wide; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void place();
  QWidget* _line;
  QWidget* _button;
  std::function<double()> _textScale;
  std::function<void()> _open;
  bool _wide = true;
};

class FollowingScreen : public QWidget {
  Q_OBJECT
 public:
  static const QString kHeaderKey;
  FollowingScreen(Session* session, ShellFacts* facts, ChatLinks links, bool followers, QWidget* parent = nullptr);
  bool followers() const { return _followers; }
  ui::LazyList* list() const { return _list; }
  // How many times the rows were laid out anew (for measuring).
  int rebuilds() const { return _rebuilds; }

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void follow(bool force);
  QWidget* makeRow(const QString& key);
  QWidget* header();
  const QList<QJsonObject>& people() const;

  Session* _session;
  ShellFacts* _facts;
  ChatLinks _links;
  bool _followers;
  ui::LazyList* _list;
  QList<QJsonObject> _shown, _friends;
  std::optional<QString> _notice;
  QHash<QString, QJsonObject> _records;
  int _rebuilds = 0;
};

}  // namespace veko
