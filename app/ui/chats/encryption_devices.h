#pragma once
// The account's chat-encryption devices: approve a pending device after comparing its id and approval
// code, renew or revoke another approved device, and, when this installation's former identity blocks
// it, ask for a new chat identity.
//
//   Navigator::of(this)->push(new EncryptionDevicesScreen(session));
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/ui/kit/keyed_column.h"
#include "app/ui/list_records.h"

class QLabel;
class QProgressBar;
class QToolButton;

namespace veko {

class Session;
namespace ui {
class LazyList;
class StripColumn;
}  // namespace ui

class EncryptionDevicesScreen : public QWidget {
  Q_OBJECT
 public:
  explicit EncryptionDevicesScreen(Session* session, QWidget* parent = nullptr);
  ~EncryptionDevicesScreen() override;

  bool busy() const { return _busy; }
  const QString& error() const { return _error; }
  bool noEncryption() const { return _missing; }
  const std::optional<QJsonObject>& result() const { return _result; }

  QCoro::Task<void> load();
  // Asks first; approve signs a (fresh) certificate for the device, else revokes it. Then reloads.
  QCoro::Task<void> act(QJsonObject device, bool approve);
  QCoro::Task<void> requestReplacement();
  // The device cards: made as they scroll into view, however many devices are listed.
  ui::LazyList* list() const { return _list; }

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  // Screen readers hear a failure at once; the error line alone is only found by reading the page.
  void announceError();
  void showCards(const QList<QJsonObject>& devices, const QString& ownId);
  QWidget* cardRow(const QString& key);
  QWidget* card(const QJsonObject& device, const QString& ownId);
  const QString& account();

  Session* _session;
  std::optional<QString> _account;
  std::optional<QJsonObject> _result;
  QString _error;
  bool _busy = false;
  bool _missing = false;  // the last listing found no end-to-end encryption on the server
  std::unique_ptr<ui::StripColumn> _bar;
  std::unique_ptr<ui::KeyedColumn> _pieces;
  ui::LazyList* _list;
  ListRecords<QJsonObject> _cards;
  QString _shownOwnId;
  ui::HeldFocus _held{this};
};

}  // namespace veko
