#pragma once
// The details page of a direct chat: the other person, the chat's safety code, a remark name only
// the user sees, muting, and the person's posts and profile. Remark and mute are the server's per-chat
// preferences; the page shows what the server answered, never the tap before the answer.
//
//   Navigator::of(this)->push(new ContactDetailsScreen(session, chat, person, links));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/chats/details_parts.h"
#include "app/ui/kit/keyed_column.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace veko {

class ContactDetailsScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRemarkLimit = 30;

  ContactDetailsScreen(Session* session, const QVariantMap& chat, const QVariantMap& person, DetailsLinks links,
                       QWidget* parent = nullptr);

  const QVariantMap& person() const { return _person; }
  const QString& remark() const { return _remark; }
  bool muted() const { return _muted; }
  bool loading() const { return _loading; }
  bool saving() const { return _saving; }
  const std::optional<QString>& error() const { return _error; }
  QString path() const;
  // Still the backend and account the page opened with; answers that arrive otherwise are dropped.
  bool current() const;
  // "VEKO · " and the person id up to its first "-".
  static QString accountTag(const QString& personId);

  QCoro::Task<void> load();
  // One change of the preferences: {"remark": text} or {"muted": bool}.
  QCoro::Task<void> save(QJsonObject change);
  QCoro::Task<void> editRemark();

 protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void rebuild();
  // Pieces of the page: the load's error with its retry, and the options card's rows.
  QWidget* errorNotice();
  void showOptions();
  void takePreferences(const QJsonObject& preferences);

  Session* _session;
  std::weak_ptr<class Backend> _openedBackend;
  std::optional<QString> _openedAccount;
  QVariantMap _chat;
  DetailsLinks _links;
  QVariantMap _person;
  QString _remark;
  bool _muted = false;
  bool _loading = true;
  bool _saving = false;
  std::optional<QString> _error;
  bool _started = false;
  QWidget* _body = nullptr;
  QVBoxLayout* _column = nullptr;
  std::unique_ptr<ui::KeyedColumn> _pieces, _options;
  ui::HeldFocus _held{this};
};

}  // namespace veko
