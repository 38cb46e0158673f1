#pragma once
// The group's own settings: the settings sheet (name, type template, the two member permissions) and
// the member picker that appoints the feed manager of the group's public account. The actions that use
// them are GroupScreen's (group_settings.cpp).
//
//   std::optional<QVariantMap> member = co_await PublisherPickerDialog::pick(this, session, chatId);
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QVariantMap>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/keyed_column.h"
#include "app/ui/list_records.h"

class QLineEdit;
class QCheckBox;
class QPushButton;

namespace veko {

class Backend;
class Session;

// The type templates, in the order the sheet offers them: key and source label.
const QList<std::pair<QString, QString>>& groupTypeTemplates();

// The values the settings sheet edits.
struct GroupSettingsValues {
  QString name;
  QString type = QStringLiteral("basic");
  bool invite = false;
  bool post = false;
  static GroupSettingsValues of(const QVariantMap& chat);
  QJsonObject body() const;  // name trimmed (sent even when empty), both permissions always present
};

class GroupSettingsSheet : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kNameLimit = 50;
  explicit GroupSettingsSheet(const GroupSettingsValues& values, QWidget* parent = nullptr);
  GroupSettingsValues values() const { return _values; }
  QLineEdit* nameField() const { return _name; }

 private:
  GroupSettingsValues _values;
  QLineEdit* _name;
};

class PublisherPickerDialog : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kPageSize = 50;
  PublisherPickerDialog(Session* session, QString chatId, QWidget* parent = nullptr);
  // Shows the picker over `context`; the chosen member row, or none when dismissed.
  static QCoro::Task<std::optional<QVariantMap>> pick(QWidget* context, Session* session, QString chatId);

  const QList<QVariantMap>& items() const { return _items; }
  bool loading() const { return _loading; }
  bool failed() const { return _failed; }
  bool hasMore() const { return _hasMore || !_rest.isEmpty(); }
  const QString& after() const { return _after; }
  QLineEdit* field() const { return _field; }
  QSize sizeHint() const override { return {340, 440}; }
  bool current() const;
  QCoro::Task<void> search(bool more = false);
  // The members: rows are made as they scroll into view, however many pages were shown.
  ui::LazyList* list() const { return _list; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuild();
  QWidget* row(const QString& key);
  // Takes up to a page of `found` after the rows shown and keeps the rest for "more". A member already
  // shown, or one without an id, is left out: each member is one row.
  void take(QList<QVariantMap> found);
  Session* _session;
  QString _chatId;
  QList<QVariantMap> _items;
  QSet<QString> _listed;
  // What a page larger than asked held beyond the rows shown: "more" shows it before asking the server
  // after its cursor, so no member between the cut and the cursor is skipped.
  QList<QVariantMap> _rest;
  bool _loading = false;
  bool _failed = false;
  bool _hasMore = false;
  QString _after;
  QString _query;
  std::weak_ptr<Backend> _backend;
  std::optional<QString> _account;
  bool _started = false;
  QLineEdit* _field;
  QPushButton* _searchButton;
  QWidget* _busy;
  QWidget* _failure;
  ui::LazyList* _list;
  // The rows stay while their member is listed unchanged, so the keyboard stays where it is.
  ListRecords<QVariantMap> _records;
  ui::HeldFocus _held{this};
};

}  // namespace veko
