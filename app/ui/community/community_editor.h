#pragma once
// The form that composes an announcement, event, poll or department (or edits a department) and
// publishes it through CommunityService::publish. It lives in a bottom sheet, which it keeps open while
// it publishes and closes with the answer true once it has.
//
//   auto* editor = new CommunityEditor(service, "poll", departments, manager, assignment);
//   std::optional<QVariant> published = co_await nav->showSheet(editor);
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/accessibility.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace veko {

class CommunityService;

class CommunityEditor : public QWidget {
  Q_OBJECT
 public:
  CommunityEditor(std::shared_ptr<CommunityService> service, QString kind, QList<QJsonObject> departments,
                  bool canManage, std::optional<QJsonObject> assignment,
                  std::optional<QJsonObject> existing = std::nullopt, QWidget* parent = nullptr);

  // Validates and publishes; nothing while a publish runs.
  QCoro::Task<void> save();
  // The date picker, then the time picker, for the deadline or (with `start`) the event's start.
  QCoro::Task<void> pickDate(bool start);
  // The input save() hands to publish, from the form as it stands (without its checks).
  QJsonObject input() const;

  bool saving() const { return _saving; }
  const QString& error() const { return _error; }
  QDateTime deadline() const { return _deadline; }
  QDateTime startsAt() const { return _start; }
  void setDeadline(const QDateTime& value);
  void setStartsAt(const QDateTime& value);
  QLineEdit* titleField() const { return _title; }
  QPlainTextEdit* bodyField() const { return _body; }
  QPlainTextEdit* optionsField() const { return _options; }
  QLineEdit* capacityField() const { return _capacity; }
  QComboBox* scopeChooser() const { return _scope; }
  QPushButton* deadlineButton() const { return _deadlineButton; }
  QPushButton* startButton() const { return _startButton; }
  QPushButton* publishButton() const { return _publish; }
  QLabel* fieldError() const { return _fieldError; }
  QLabel* errorLabel() const { return _errorLabel; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QStringList optionLines() const;
  void showDates();
  void showState();

  std::shared_ptr<CommunityService> _service;
  QString _kind;
  QList<QJsonObject> _departments;
  bool _canManage;
  std::optional<QJsonObject> _existing;
  std::optional<QString> _scopeValue;
  std::optional<QString> _parent;
  QDateTime _deadline;
  QDateTime _start;
  bool _saving = false;
  QString _error;

  QLineEdit* _title;
  QLabel* _titleCount;
  QPlainTextEdit* _body;
  QComboBox* _scope = nullptr;
  QPushButton* _deadlineButton = nullptr;
  QPushButton* _startButton = nullptr;
  QLineEdit* _capacity = nullptr;
  QPlainTextEdit* _options = nullptr;
  ui::InlineError* _fieldError;
  ui::InlineError* _errorLabel;
  QPushButton* _publish;
};

}  // namespace veko
