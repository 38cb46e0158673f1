#pragma once
// Friends to tick in a dialog (a new group's members, friends to invite): one check row per friend, made as
// it scrolls into view, so a friend list of thousands costs the rows in view. The ticks live here, not in
// the rows: a row made again as it comes back into view shows its tick, and the chosen ids keep the order
// they were ticked in (ticking again puts an id last).
//
//   auto* choices = new FriendChoices(people, QStringLiteral("invite-"), title, parent);
//   connect(choices, &FriendChoices::chosenChanged, ok, [=] { ok->setEnabled(!choices->chosen().isEmpty()); });
//
// The list asks for the height of its rows while they fit in a dialog's room, the rows measured alone (those
// up to the room), so a dialog sized to its content shows a short list whole and a long one scrolls in place.
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QStringList>

#include "app/ui/kit/lazy_list.h"

class QCheckBox;

namespace veko {

class FriendChoices : public ui::LazyList {
  Q_OBJECT
 public:
  // The most the list asks for; a longer list scrolls within it.
  static constexpr int kMaxHeight = 420;

  // `prefix` names each row's box (prefix + id) and its note about an AI friend (prefix + "note-" + id).
  FriendChoices(const QList<QJsonObject>& people, QString prefix, const QString& name, QWidget* parent = nullptr);

  const QStringList& chosen() const { return _chosen; }
  bool isChosen(const QString& id) const { return _ticked.contains(id); }
  // Ticks or unticks `id` whether its row is made or not.
  void setChosen(const QString& id, bool on);
  // The box of a row made now, else null.
  QCheckBox* box(const QString& id) const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 signals:
  void chosenChanged();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  QWidget* makeRow(const QString& id);

  QString _prefix;
  QHash<QString, QJsonObject> _people;
  QStringList _chosen;
  QSet<QString> _ticked;
  // The height asked for at a width, measured once for that width and look.
  mutable QHash<int, int> _fitted;
};

}  // namespace veko
