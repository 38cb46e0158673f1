#pragma once
// The home of a signed-in account on the desktop: a rail with five destinations on the left and, on
// the right, the destination's page. Every destination stays alive while another is shown. On the
// conversations destination a wide window shows the open conversation beside the chat list.
//
//   auto* shell = new VekoShell(facts, routes, screens);   // starts on the conversations (index 2)
//   DesktopChatScope::of(listRow)->open(chat);             // from anywhere below the shell
//   shell->selectDestination(0);                            // also Ctrl+1..Ctrl+5 and the rail
//
// Screens that list things (world feed, chat list) get a header and the shell's toolbar controller:
// they show the header in a RevealingToolbar and report their scrolling through the handler they
// are given (followListScrolling() turns a scroll area's movements into those reports).
#include <QHash>
#include <QPointer>
#include <QTextDocument>
#include <QVariantMap>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/ui/kit/tab_panes.h"
#include "app/ui/shell_context.h"
#include "app/ui/shell_facts.h"

class QToolButton;
class QLabel;
class QVBoxLayout;

namespace veko {

namespace ui {
class StripColumn;
}  // namespace ui

class PersonAvatar;
class PersonalDrawer;
class ProfileBackdrop;
class RimeBackdrop;

// What the shell's destinations are. Empty entries show placeholders.
struct ShellScreens {
  std::function<QWidget*(const ShellScreenContext&)> feed;
  // The chat list; the title bar calls its "search" and "filters" slots when it has them.
  std::function<QWidget*(const ShellScreenContext&)> chats;
  std::function<QWidget*(ShellFacts*)> agent;
  std::function<QWidget*(ShellFacts*, std::function<void()> showChats)> me;
  // The conversation in the pane: the chat record, its draft (kept per chat), the close callback and
  // whether the pane is what the user is looking at.
  std::function<QWidget*(const QVariantMap& chat, QTextDocument* draft, std::function<void()> close,
                         PaneActivity* activity)>
      conversation;
  // The bell with the unread social notifications, in the world feed's title bar.
  std::function<QWidget*(ShellFacts*)> notificationButton;
};

// The rail and the destination shortcuts around the shell's content.
class DesktopFrame : public QWidget {
  Q_OBJECT
 public:
  DesktopFrame(ShellFacts* facts, int index, std::function<void(int)> onSelect, std::function<void()> onBack,
               QWidget* content, QWidget* parent = nullptr);
  ~DesktopFrame() override;
  void setIndex(int index);
  // The user's text scale; large text keeps the rail narrow.
  void setTextScale(double scale);
  bool railWide() const { return _wide; }
  int railWidth() const { return _wide ? 208 : 88; }
  QWidget* rail() const { return _rail; }
  QWidget* content() const { return _content; }

  static QString longTitle(const QWidget* context, int index);
  static QString shortLabel(const QWidget* context, int index);

 signals:
  // Ctrl+1..Ctrl+5 chose destination `index` (after the selection callback ran).
  void destinationKeyed(int index);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuildRail();
  void fitRail();
  ShellFacts* _facts;
  int _index;
  double _textScale = 1.0;
  bool _wide = false;
  bool _focusedOnce = false;
  std::function<void(int)> _onSelect;
  std::function<void()> _onBack;
  QWidget* _rail;
  std::unique_ptr<ui::StripColumn> _railStrips;
  QVariantMap _railUser;  // the person the account's picture shows
  QWidget* _content;
};

class VekoShell : public QWidget {
  Q_OBJECT
 public:
  VekoShell(ShellFacts* facts, const ShellRoutes& routes, const ShellScreens& screens = {}, QWidget* parent = nullptr);
  ~VekoShell() override;

  int index() const { return _index; }
  // Where the home leads outside itself, as the session's owner filled it.
  const ShellRoutes& routes() const { return _routes; }
  void selectDestination(int index);
  void revealToolbar();
  void closeDesktopChat();
  void desktopBack();
  void onListScroll(const ListScroll& scroll);
  void addAction(const QString& value);
  void setTextScale(double scale);
  // The height of the floating title bars: max(56, scaled 20 x 1.3 + 8).
  double toolbarExtent() const;

  ui::ToolbarController* toolbar() const { return _toolbar; }
  DesktopFrame* frame() const { return _frame; }
  ui::RetainedTabView* tabs() const { return _tabs; }
  std::optional<QVariantMap> openConversation() const { return _open; }
  QWidget* conversationPane() const { return _pane; }
  bool splitView() const { return _split; }
  QWidget* page() const;
  QTextDocument* draftFor(const QString& chatId);
  void openDrawer();
  void closeDrawer();
  PersonalDrawer* drawer() const { return _drawer; }
  ProfileBackdrop* profileBackdrop() const { return _profileBackdrop; }

 protected:
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class Content;
  class Page;
  QWidget* titleBar(int index);
  QWidget* buildConversation(const QVariantMap& chat);
  void openChat(const QVariantMap& chat);
  void relayout();
  void refreshColumn();
  void applyToolbar(double target, bool animated, quint64 generation, int index);
  bool shellRouteIsCurrent() const;
  void focusDestination();

  ShellFacts* _facts;
  ShellRoutes _routes;
  ShellScreens _screens;
  int _index = 2;
  std::optional<QVariantMap> _open;
  QHash<QString, QTextDocument*> _drafts;
  ui::ToolbarController* _toolbar;
  quint64 _generation = 0;
  std::optional<double> _pending;
  int _direction = 0;
  double _distance = 0;
  double _textScale = 1.0;
  bool _split = false;

  DesktopChatScope* _scope;
  DesktopFrame* _frame;
  Content* _content;
  Page* _page;
  RimeBackdrop* _rime;
  ProfileBackdrop* _profileBackdrop;
  QVBoxLayout* _column;
  QWidget* _fixedTitles[5] = {};
  QWidget* _banner;
  QWidget* _notice = nullptr;
  ui::RetainedTabView* _tabs;
  QWidget* _chatList = nullptr;
  QWidget* _divider;
  QWidget* _empty;
  QWidget* _pane = nullptr;
  QPointer<PaneActivity> _paneActivity;
  // What had the keyboard on the list when a conversation covered it (the narrow layout), and its name
  // for when the list made that control again meanwhile.
  QPointer<QWidget> _chatOpener;
  QString _chatOpenerName;
  QWidget* _compose;
  QWidget* _scrim = nullptr;
  PersonalDrawer* _drawer = nullptr;
  QPointer<QWidget> _drawerOpener;
  std::array<QWidget*, 5> _bars = {};
  // Re-applies the colours of what the shell drew itself when the theme changes.
  std::vector<std::function<void()>> _restylers;
};

}  // namespace veko
