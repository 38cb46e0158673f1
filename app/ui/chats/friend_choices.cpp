/*
 * Shows people as tickable rows and keeps the choice apart from the widgets. The constructor fixes
 * who can be chosen; makeRow() then builds one person's row whenever the list base asks for its
 * id. Every tick, from a click or from code, ends in setChosen(), which updates the set and the
 * ordered ids, brings a made box into line and signals the change. The size hints all rest on
 * heightForWidth(), which builds rows briefly to measure them and remembers the result until the
 * look or language changes.
 */
#include "app/ui/chats/friend_choices.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <memory>
#include <utility>

#include "app/core/services/translation.h"
#include "app/ui/helpers.h"

namespace veko {

FriendChoices::FriendChoices(const QList<QJsonObject>& people, QString prefix, const QString& name, QWidget* parent)
    : ui::LazyList([this](const QString& id) { return makeRow(id); }, parent), _prefix(std::move(prefix)) {
  setObjectName(_prefix + QStringLiteral("list"));
  setAccessibleName(name);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  viewport()->setAutoFillBackground(false);
  setEstimatedRowHeight(36);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  QStringList ids;
  ids.reserve(people.size());
  _people.reserve(people.size());
  for (const QJsonObject& person : people) {
    const QString id = person.value(QLatin1String("id")).toVariant().toString();
    // An id listed twice keeps its first record and gets one row, so each key stands for one
    // person.
    if (_people.contains(id)) continue;
    _people.insert(id, person);
    ids.append(id);
  }
  setKeys(ids);
}

QWidget* FriendChoices::makeRow(const QString& id) {
  const QJsonObject person = _people.value(id);
  auto* row = new QWidget(viewport());
  auto* rowLayout = new QVBoxLayout(row);
  rowLayout->setContentsMargins(0, 6, 0, 6);
  rowLayout->setSpacing(2);
  auto* box = new QCheckBox(literalButtonText(shownName(person.value(QLatin1String("name")).toString())), row);
  box->setObjectName(_prefix + id);
  box->setProperty("memberId", id);
  // The tick is restored before toggled is connected below; building a row therefore never counts
  // as a choice.
  box->setChecked(_ticked.contains(id));
  rowLayout->addWidget(box);
  // Only a JSON true counts: a 1 or the text "true" gives no note.
  if (person.value(QLatin1String("isAi")) == QJsonValue(true)) {
    auto* note = new QLabel(row);
    note->setTextFormat(Qt::PlainText);  // the model's name comes from the server, and is bounded as a name is
    note->setText(veko::tr(this, QStringLiteral("群内 @ 或引用时，相关对话将发送给 ")) +
                  shownName(person.value(QLatin1String("aiModel")).toVariant().toString()));
    note->setObjectName(_prefix + QStringLiteral("note-") + id);
    note->setProperty("role", "muted");
    note->setWordWrap(true);
    note->setContentsMargins(24, 0, 0, 0);
    rowLayout->addWidget(note);
  }
  connect(box, &QCheckBox::toggled, this, [this, id](bool on) { setChosen(id, on); });
  return row;
}

// An id outside the list is ignored, and so is a call that changes nothing; neither sends a
// signal.
void FriendChoices::setChosen(const QString& id, bool on) {
  if (!_people.contains(id)) return;
  const bool was = _ticked.contains(id);
  if (on == was) return;
  _chosen.removeAll(id);
  if (on) {
    _ticked.insert(id);
    _chosen.append(id);
  } else {
    _ticked.remove(id);
  }
  // The set is already updated here. Changing the box fires toggled, which calls setChosen()
  // again, and that inner call finds nothing to change and returns, so chosenChanged is emitted
  // once.
  if (QCheckBox* made = box(id); made && made->isChecked() != on) made->setChecked(on);
  emit chosenChanged();
}

QCheckBox* FriendChoices::box(const QString& id) const {
  QWidget* row = rowWidget(id);
  return row ? row->findChild<QCheckBox*>(_prefix + id) : nullptr;
}

int FriendChoices::heightForWidth(int width) const {
  if (width <= 0) width = 300;
  if (const auto known = _fitted.constFind(width); known != _fitted.cend()) return *known;
  // The rows up to the room are made alone to be measured, in the list's look, and let go of at once.
  auto* self = const_cast<FriendChoices*>(this);
  int height = 0;
  for (const QString& id : keys()) {
    // With rows 36 high, five give 180; of fifty, only twelve are built (432), and the result is
    // cut to 420 before the frame is added.
    if (height >= kMaxHeight) break;
    const std::unique_ptr<QWidget> row(self->makeRow(id));
    row->ensurePolished();
    for (QWidget* piece : row->findChildren<QWidget*>()) piece->ensurePolished();
    height += row->hasHeightForWidth() ? row->heightForWidth(width) : row->sizeHint().height();
  }
  height = std::min(height, kMaxHeight) + 2 * frameWidth();
  // Width alone is enough as the key, since the people are fixed at construction and changeEvent()
  // clears the cache when the look changes.
  _fitted.insert(width, height);
  return height;
}

QSize FriendChoices::sizeHint() const {
  const int width = ui::LazyList::sizeHint().width();
  return {width, heightForWidth(viewport()->width() > 0 ? viewport()->width() : width)};
}

// A long list may be squeezed to 140, a third of the maximum, while a list shorter than that keeps
// its full height.
QSize FriendChoices::minimumSizeHint() const { return {0, std::min(sizeHint().height(), kMaxHeight / 3)}; }

void FriendChoices::changeEvent(QEvent* event) {
  ui::LazyList::changeEvent(event);
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::LanguageChange:
      _fitted.clear();
      updateGeometry();
      break;
    default:
      break;
  }
}

}  // namespace veko
