#pragma once
// A post wherever posts are listed: the author row with the options menu, the body, the photo and the
// action bar (reply, like, bookmark, forward). The card never rebuilds itself for a new record of
// its post: setPost() updates it in place, so an action that is running keeps its busy state.
//
//   auto* card = new PostCard(session, facts, links, post, {.authorTappable = true, .feedText = true});
//   card->setPost(newerRecordOfThePost);   // same id
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <memory>

#include "app/ui/social_links.h"

class QLabel;
class QVBoxLayout;

namespace veko {
namespace ui {
class StripColumn;
}

class Session;
class ShellFacts;

// Whether the signed-in user (`userId`, empty when none) may delete the post: the server's
// `canDelete` when it gives one; else never for a post of a group's account; else only the author.
bool canDeletePost(const QJsonObject& post, const QString& userId);
// A count as the action bar shows it: 999, 1.0k, 12.3k.
QString postCountText(qint64 count);
// The number of replies a post carries (0 when `comments` is not a list).
int postReplyCount(const QJsonObject& post);
// Letters of a post's text laid out at once at most: a card shows no more (its excerpt ends in "…"), and
// the post page lays a longer text out in blocks of about this size, each as it scrolls into view.
inline constexpr int kPostTextBlock = 2000;
// The text a card shows: the whole text while it costs at most kPostTextBlock to lay out (LayoutCost: its
// code units, and runs of changing direction or script) and holds at most kBlockLines lines (whatever
// breaks them), else its start and "…"; each letter cut to
// kLongestLetter code units (a letter of joined emoji could otherwise hold up the feed).
QString postExcerpt(const QString& body);
// The text in blocks that each cost at most kPostTextBlock, split after a line feed where there is one, else
// after a space, else at the limit (never inside a letter made of two code units), each letter cut as in
// postExcerpt. One block at least.
QStringList postTextBlocks(const QString& body);

// Four actions in a row. A disabled action stays shown; while one action runs all four are off.
class PostActionBar : public QWidget {
  Q_OBJECT
 public:
  using Action = std::function<QCoro::Task<void>()>;
  struct Actions {
    Action reply, like, bookmark, forward;
  };
  // `post` as world control decorated it (its `interactions` say what is allowed).
  PostActionBar(const QJsonObject& post, Actions actions, QWidget* parent = nullptr);
  void setPost(const QJsonObject& post);
  bool busy() const { return _busy; }
  QToolButton* button(const QString& kind) const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void update();
  QCoro::Task<void> run(Action action, bool underBusy);
  QJsonObject _post;
  Actions _actions;
  bool _busy = false;
  QToolButton* _reply;
  QToolButton* _like;
  QToolButton* _bookmark;
  QToolButton* _forward;
};

// The options button: delete (own posts world control lets go), report, and a moderator's warning.
class PostMenu : public QToolButton {
  Q_OBJECT
 public:
  PostMenu(Session* session, const QJsonObject& post, SocialLinks links, std::function<QCoro::Task<void>()> onDeleted,
           std::function<QCoro::Task<void>()> onChanged, QWidget* parent = nullptr);
  void setPost(const QJsonObject& post);
  // The values of the entries shown now: "delete", "report", "moderation-warning".
  QStringList entries() const;
  QCoro::Task<void> act(QString value);
  bool busy() const { return _busy; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  void showMenu();
  Session* _session;
  QJsonObject _post;
  SocialLinks _links;
  std::function<QCoro::Task<void>()> _onDeleted;
  std::function<QCoro::Task<void>()> _onChanged;
  bool _busy = false;
};

// The author's avatar, name and a muted line (time and audience, or the handle), and a warning line.
class PostAuthorRow : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool tappable = false;
    bool showTime = true;
    bool compact = true;
    bool showHandle = false;
  };
  PostAuthorRow(ShellFacts* facts, const QJsonObject& post, Options options, SocialLinks links, QWidget* menu,
                QWidget* badge = nullptr, QWidget* parent = nullptr);
  // Opens the author's page, as a tap on the row does; nothing when the row opens nothing.
  void open();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  bool opens() const;
  QJsonObject _post;
  Options _options;
  SocialLinks _links;
};

class PostCard : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    bool authorTappable = false;
    bool feedText = false;
    // The owning screen's reload after an action; none in the feeds (the session's own reload does).
    std::function<QCoro::Task<void>()> onChanged;
  };
  PostCard(Session* session, ShellFacts* facts, SocialLinks links, const QJsonObject& post, Options options,
           QWidget* parent = nullptr);
  ~PostCard() override;
  const QJsonObject& post() const { return _post; }
  QString postId() const;
  // A newer record of the same post, or the same record under another world control.
  void setPost(const QJsonObject& post);
  PostActionBar* actionBar() const { return _bar; }
  PostMenu* menu() const { return _menu; }
  QCoro::Task<void> openPost(bool focusReply);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  // Drawn on the theme's card colour when no artwork shows behind it (or high contrast is on).
  bool opaque() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  QWidget* makeBody(const QString& text, const QString& imageId);
  QCoro::Task<void> changed();
  Session* _session;
  ShellFacts* _facts;
  SocialLinks _links;
  QJsonObject _post;
  Options _options;
  QVBoxLayout* _column;
  QWidget* _content = nullptr;
  std::unique_ptr<ui::StripColumn> _strips;
  QVBoxLayout* _body = nullptr;
  PostActionBar* _bar;
  PostMenu* _menu;
  bool _wide = false;
  bool _followsLook = false;
};

}  // namespace veko
