#pragma once
// The conversation search: a dialog that finds conversations of the chat list by name and gives
// back the one the user picks. It follows the session while open, so a new chat joins the matches.
//
//   std::optional<QVariantMap> chat = co_await openConversationSearch(
//       list, session, lastQuery, [&](const QString& q) { lastQuery = q; },
//       [&](const QVariantMap& row, std::function<void()> tap) { return list->chatTile(row, tap, true); });
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/list_records.h"

class QLabel;
class QLineEdit;
class QVariantAnimation;
class QAction;
class QToolButton;

namespace veko {

class Session;
namespace ui {
class LazyList;
}

using SearchTileBuilder = std::function<QWidget*(const QVariantMap& chat, std::function<void()> tap)>;

QCoro::Task<std::optional<QVariantMap>> openConversationSearch(QWidget* context, Session* session, QString initialQuery,
                                                               std::function<void(const QString&)> onQueryChanged,
                                                               SearchTileBuilder tileBuilder);

// The dialog's content; shown by openConversationSearch.
class ConversationSearch : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxWidth = 560;
  static constexpr int kMaxHeight = 520;
  static constexpr int kEntryMs = 220;

  ConversationSearch(Session* session, const QString& initialQuery, std::function<void(const QString&)> onQueryChanged,
                     SearchTileBuilder tileBuilder, QWidget* parent = nullptr);
  // The ids of the rows shown now.
  QStringList matchIds() const { return _shownIds; }
  // How many times the matches were sought in the session's chats (tests count them: each pass costs
  // every chat).
  int matchesSought() const { return _sought; }
  QLineEdit* field() const { return _field; }
  QWidget* card() const { return _card; }
  // The matches: rows are made as they scroll into view, whatever the number of chats.
  ui::LazyList* results() const { return _list; }
  QSize sizeHint() const override { return {kMaxWidth, kMaxHeight}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  void restyle();
  QWidget* resultRow(const QString& key);
  void showEmpty(const QString& note);
  void placeCard(double progress);

  Session* _session;
  std::function<void(const QString&)> _onQueryChanged;
  SearchTileBuilder _tileBuilder;
  QWidget* _card;
  QLineEdit* _field;
  QAction* _clear;
  QToolButton* _close;
  QLabel* _count;
  ui::LazyList* _list;
  ListRecords<QJsonObject> _matches;
  QStringList _shownIds;
  QString _emptyNote;
  int _sought = 0;
  // The session's lists the matches were sought in: a change that leaves them seeks nothing again.
  QList<QJsonObject> _sourceChats, _sourceAi;
  std::optional<QString> _sourceUser;
  QVariantAnimation* _entry;
  double _progress = 1.0;
  bool _entered = false;
};

}  // namespace veko
