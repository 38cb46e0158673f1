#pragma once
// Whether an inline notice that stands where content failed to come tells a screen reader user about itself:
// it was announced as it showed, and its retry says what failed.
#include <QAbstractButton>
#include <QAccessible>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <string>

#include "app/ui/kit/accessibility.h"

namespace veko::test {

// The alerts the kit announces while it lives.
class HeardAlerts {
 public:
  HeardAlerts() {
    heard().clear();
    _previous = ui::watchAnnouncements([](QObject* object, QAccessible::Event type) {
      if (type == QAccessible::Alert) heard() << QPointer<QObject>(object);
    });
  }
  ~HeardAlerts() { ui::watchAnnouncements(_previous); }
  HeardAlerts(const HeardAlerts&) = delete;
  HeardAlerts& operator=(const HeardAlerts&) = delete;

  // Whether an alert was heard from `retry`'s notice (a part that holds the retry).
  bool heardAround(const QWidget* retry) const {
    for (const QPointer<QObject>& object : heard())
      if (auto* w = qobject_cast<QWidget*>(object.data()); w && w->isAncestorOf(retry)) return true;
    return false;
  }

 private:
  static QList<QPointer<QObject>>& heard() {
    static QList<QPointer<QObject>> list;
    return list;
  }
  ui::AnnouncementWatcher _previous = nullptr;
};

// What the notice round `retry`, shown with `words`, fails to tell a screen reader user ("" when nothing).
inline std::string retryNoticeFaults(const HeardAlerts& alerts, QAbstractButton* retry, const QString& words) {
  QStringList faults;
  if (!retry) return "no retry";
  if (!alerts.heardAround(retry)) faults << QStringLiteral("the notice was not announced");
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(retry);
  const QString description = read ? read->text(QAccessible::Description) : QString();
  if (!description.contains(words)) faults << QStringLiteral("the retry says \"") + description + QStringLiteral("\"");
  return faults.join(QStringLiteral("; ")).toStdString();
}

}  // namespace veko::test
