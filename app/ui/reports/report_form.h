#pragma once
// The page that files a report ticket about a person, a post, a message or an agent module. The user
// writes a reason, may attach up to four screenshots and, when no target was given, names the
// reported account. A failed submission keeps what was uploaded and the report's key, so the next try
// sends only the missing pictures and the server sees the same report again, not a second one.
//
//   co_await openReport(this, session, QStringLiteral("post"), postId);   // completes when it closes
#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/accessibility.h"
#include "app/ui/opened_account.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QHBoxLayout;

namespace veko {

class Backend;
class Session;
namespace platform {
class FileDialogs;
}
namespace ui {
class KeyedColumn;
}

class ReportFormScreen : public QWidget {
  Q_OBJECT
 public:
  struct Options {
    // Where pictures are picked from (the desktop's own dialogs when null).
    std::shared_ptr<platform::FileDialogs> dialogs;
  };

  ReportFormScreen(Session* session, QString type, std::optional<QString> targetId, Options options = {},
                   QWidget* parent = nullptr);
  ~ReportFormScreen() override;

  // Picks one picture and attaches it; failures are toasts.
  QCoro::Task<void> addImage();
  void removeImage(int index);
  // Checks the form, then finds the account, uploads what is missing and files the ticket.
  QCoro::Task<void> submit();

  bool current() const;
  const QString& type() const { return _type; }
  const std::optional<QString>& targetId() const { return _targetId; }
  bool submitting() const { return _submitting; }
  const QString& error() const { return _error; }
  const QList<QByteArray>& images() const { return _images; }
  const QStringList& uploadedIds() const { return _uploaded; }
  const QString& clientId() const { return _clientId; }
  QLineEdit* accountField() const { return _account; }
  QPlainTextEdit* reasonField() const { return _reason; }
  QPushButton* addButton() const { return _add; }
  QPushButton* submitButton() const { return _submit; }
  QList<QPushButton*> removeButtons() const;

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool validate();
  void restyle();
  void rebuildTiles();

  Session* _session;
  QString _type;
  std::optional<QString> _targetId;
  Options _options;
  const OpenedAccount _opened;
  QList<QByteArray> _images;
  // One key a picture, beside _images: its tile stays while pictures before or after it come and go.
  QList<quint64> _imageKeys;
  quint64 _nextImageKey = 0;
  QStringList _uploaded;
  QString _clientId;
  bool _submitting = false;
  QString _error;
  bool _trimming = false;

  QLabel* _intro = nullptr;
  QLabel* _accountLabel = nullptr;
  QLineEdit* _account = nullptr;
  ui::InlineError* _accountError = nullptr;
  QLabel* _reasonLabel = nullptr;
  QPlainTextEdit* _reason = nullptr;
  ui::InlineError* _reasonError = nullptr;
  QLabel* _counter = nullptr;
  QWidget* _tiles = nullptr;
  QHBoxLayout* _tileRow = nullptr;
  std::unique_ptr<ui::KeyedColumn> _tileRows;
  QPushButton* _add = nullptr;
  ui::InlineError* _errorLabel = nullptr;
  QPushButton* _submit = nullptr;
};

// Pushes the form over `from`'s navigator; completes when the page closes.
QCoro::Task<void> openReport(QWidget* from, Session* session, QString type = QStringLiteral("user"),
                             std::optional<QString> targetId = std::nullopt, ReportFormScreen::Options options = {});

}  // namespace veko
