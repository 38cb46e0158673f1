#pragma once
// The page of a group's public account: its name, account number and public post count over its
// public posts in pages of 20. A later page merges by id in place; a failed load keeps what was shown
// and its retry repeats the kind of load that failed. After a switch of account the page only says so.
//
//   spawn(openPublisherProfile(row, session, facts, links, publisherId, knownPublisherMap));
#include <QCoro/QCoroTask>
#include <QHash>
#include <QJsonObject>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/social_links.h"

namespace veko {

class Backend;
class PostCard;
class Session;
class ShellFacts;

namespace ui {
class LazyList;
}

class PublisherProfileScreen : public QWidget {
  Q_OBJECT
 public:
  static const QString kFailedKey, kHeaderKey, kNoneKey, kMoreKey, kProgressKey;
  static constexpr int kPageSize = 20;

  PublisherProfileScreen(Session* session, ShellFacts* facts, SocialLinks links, QString publisherId,
                         QVariantMap initial = {}, QWidget* parent = nullptr);
  ~PublisherProfileScreen() override;

  // `reset`: from the newest page again; else the next page after the cursor.
  QCoro::Task<void> load(bool reset = true);
  bool current() const;

  const std::optional<QVariantMap>& publisher() const { return _publisher; }
  const QList<QJsonObject>& posts() const { return _posts; }
  bool loading() const { return _loading; }
  bool failed() const { return _failed; }
  bool hasMore() const { return _hasMore; }
  const std::optional<QString>& cursor() const { return _cursor; }
  ui::LazyList* list() const { return _list; }
  PostCard* card(const QString& postId) const;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void sessionChanged();
  void refreshView();
  QWidget* makeRow(const QString& key);
  QWidget* header();
  QWidget* failedRow();
  QString postsPath(bool reset) const;

  Session* _session;
  ShellFacts* _facts;
  SocialLinks _links;
  QString _id;
  std::optional<QVariantMap> _publisher;
  QList<QJsonObject> _posts;
  QHash<QString, QJsonObject> _records;
  bool _loading = true;
  bool _failed = false;
  bool _nextFailed = false;
  bool _hasMore = false;
  std::optional<QString> _cursor;
  int _generation = 0;
  bool _captured = false;
  std::shared_ptr<Backend> _backend;
  QString _account;
  QWidget* _switched;
  ui::LazyList* _list;
};

QCoro::Task<void> openPublisherProfile(QWidget* from, Session* session, ShellFacts* facts, SocialLinks links,
                                       QString publisherId, QVariantMap initial = {});

}  // namespace veko
