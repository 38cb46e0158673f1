/*
 * Builds the date and time pickers and runs each as a dialog that a coroutine waits on. The picker
 * widget holds the selection; pickerCard wraps it in a card whose confirm button reads that
 * selection, while the picker's own chosen signal carries the value directly. Both ways end in
 * answer(), which pops the card's route with a QVariant. The show functions await that QVariant
 * and turn it into an optional, empty unless it holds the expected type.
 */
#include "app/ui/kit/pickers.h"

#include <algorithm>
#include <functional>

#include <QCalendarWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/ui/kit/dialog.h"
#include "app/ui/kit/navigator.h"

namespace veko::ui {
namespace {

// Closes the route of `card` with `value` as its result. When no navigator is found for the card,
// nothing happens.
void answer(QWidget* card, const QVariant& value) {
  if (auto* nav = Navigator::of(card)) nav->popRoute(card, value);
}

// Two digits, as a clock shows them.
class ClockField : public QSpinBox {
 public:
  ClockField(int maximum, const QString& name, QWidget* parent) : QSpinBox(parent) {
    setRange(0, maximum);
    // Stepping up from the maximum goes to 0 and stepping down from 0 goes to the maximum, without
    // carrying into the other field: 59 minutes plus one is 00 in the same hour.
    setWrapping(true);
    setAlignment(Qt::AlignCenter);
    setAccessibleName(name);
    setMinimumWidth(72);
  }

 protected:
  QString textFromValue(int value) const override { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }
};

// The confirm button answers with what the picker holds when it is pressed, not when it was made.
DialogCard* pickerCard(const QString& title, QWidget* picker, const PickerTexts& texts,
                       std::function<QVariant()> value) {
  auto* card = new DialogCard(title, picker);
  card->addAction(texts.cancel, QStringLiteral("text"), std::nullopt);
  QPushButton* confirm = card->addAction(texts.confirm, QStringLiteral("filled"), std::nullopt);
  // Drops every clicked connection that has the card as receiver, so that the handler below is the
  // only one there to answer. It has to come before the connect, whose context is also the card
  // and which would be removed with the rest.
  QObject::disconnect(confirm, &QPushButton::clicked, card, nullptr);
  QObject::connect(confirm, &QPushButton::clicked, card, [card, value] { answer(card, value()); });
  return card;
}

}  // namespace

// ---- DatePicker ------------------------------------------------------------------------------

DatePicker::DatePicker(QDate first, QDate last, QDate initial, const PickerTexts& texts, QWidget* parent)
    : QWidget(parent), _first(first), _last(last < first ? first : last), _locale(texts.locale) {
  setObjectName(QStringLiteral("vekoDatePicker"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  _heading = new QLabel(this);
  _heading->setProperty("role", "title-medium");
  layout->addWidget(_heading);
  _calendar = new QCalendarWidget(this);
  _calendar->setLocale(_locale);
  // _first is never after _last here, because the initializer replaces a reversed end by the
  // start: 10 May to 3 May becomes 10 May alone. setDate relies on this, since std::clamp needs
  // ordered bounds.
  _calendar->setDateRange(_first, _last);
  _calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  _calendar->setHorizontalHeaderFormat(QCalendarWidget::ShortDayNames);
  _calendar->setGridVisible(false);
  _calendar->setMinimumSize(320, 260);
  // The arrows of the month bar say what they do; the day grid names the picker.
  if (auto* previous = _calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_prevmonth"))) {
    previous->setAccessibleName(texts.previousMonth);
    previous->setToolTip(texts.previousMonth);
  }
  // Both arrows are found by object names internal to Qt, so the lookup may come back null; the
  // button then just keeps Qt's own label.
  if (auto* next = _calendar->findChild<QToolButton*>(QStringLiteral("qt_calendar_nextmonth"))) {
    next->setAccessibleName(texts.nextMonth);
    next->setToolTip(texts.nextMonth);
  }
  if (auto* grid = _calendar->findChild<QTableView*>()) grid->setAccessibleName(texts.dateTitle);
  layout->addWidget(_calendar, 1);
  setDate(initial.isValid() ? initial : _first);
  connect(_calendar, &QCalendarWidget::selectionChanged, this, &DatePicker::showDate);
  // Enter or a double click confirms at once, without the confirm button; the range check keeps
  // chosen from carrying a day that cannot be picked.
  connect(_calendar, &QCalendarWidget::activated, this, [this](QDate date) {
    if (date >= _first && date <= _last) emit chosen(date);
  });
  setFocusProxy(_calendar);
}

QDate DatePicker::date() const { return _calendar->selectedDate(); }

void DatePicker::setDate(QDate date) {
  _calendar->setSelectedDate(std::clamp(date, _first, _last));
  // Called directly because the calendar emits selectionChanged only when the day really changes.
  // If it already stood on this day, or during construction before the signal is connected, the
  // heading would otherwise stay empty or old.
  showDate();
}

void DatePicker::showDate() {
  const QString text = _locale.toString(date(), QLocale::LongFormat);
  _heading->setText(text);
  _calendar->setAccessibleDescription(text);
}

// ---- TimePicker ------------------------------------------------------------------------------

TimePicker::TimePicker(QTime initial, const PickerTexts& texts, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("vekoTimePicker"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);
  _heading = new QLabel(this);
  _heading->setProperty("role", "headline-small");
  _heading->setAlignment(Qt::AlignCenter);
  layout->addWidget(_heading);
  auto* fields = new QHBoxLayout();
  fields->setSpacing(8);
  _hour = new ClockField(23, texts.hour, this);
  _minute = new ClockField(59, texts.minute, this);
  auto* colon = new QLabel(QStringLiteral(":"), this);
  colon->setProperty("role", "title-large");
  fields->addStretch(1);
  fields->addWidget(_hour);
  fields->addWidget(colon);
  fields->addWidget(_minute);
  fields->addStretch(1);
  layout->addLayout(fields);
  // An invalid QTime reports -1 for hour and minute, outside both fields' ranges, so midnight
  // stands in for it.
  setTime(initial.isValid() ? initial : QTime(0, 0));
  for (QSpinBox* field : {_hour, _minute}) connect(field, &QSpinBox::valueChanged, this, &TimePicker::showTime);
  setFocusProxy(_hour);
}

QTime TimePicker::time() const { return QTime(_hour->value(), _minute->value()); }

// Seconds are dropped: 14:05:37 becomes 14:05. Once the fields are connected, each change
// refreshes the heading by itself; the last call covers values that were already there, such as
// 00:00 in new fields.
void TimePicker::setTime(QTime time) {
  _hour->setValue(time.hour());
  _minute->setValue(time.minute());
  showTime();
}

void TimePicker::showTime() { _heading->setText(time().toString(QStringLiteral("HH:mm"))); }

void TimePicker::keyPressEvent(QKeyEvent* event) {
  // The fields pass Enter on once they have taken what was typed.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    emit chosen(time());
    // Returning without the base class leaves the event accepted, so Enter does not travel on to
    // the parent widgets as well.
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- the dialogs -----------------------------------------------------------------------------

QCoro::Task<std::optional<QDate>> showDatePicker(Navigator* nav, QDate first, QDate last, QDate initial,
                                                 PickerTexts texts) {
  auto* picker = new DatePicker(first, last, initial, texts);
  DialogCard* card = pickerCard(texts.dateTitle, picker, texts, [picker] { return QVariant(picker->date()); });
  QObject::connect(picker, &DatePicker::chosen, card, [card](QDate date) { answer(card, QVariant(date)); });
  // The dialog is opened first and awaited later: a direct co_await would resume only after it had
  // closed, too late to place the focus.
  auto shown = nav->showDialog(card);
  // The keyboard starts on the days (the hours), not on the first button of the month bar.
  picker->setFocus(Qt::OtherFocusReason);
  const std::optional<QVariant> picked = co_await std::move(shown);
  // A dismissal may bring no value or an empty QVariant, whose toDate() would be an invalid date
  // inside a filled optional; the type check turns both into nullopt.
  if (!picked || picked->typeId() != QMetaType::QDate) co_return std::nullopt;
  co_return picked->toDate();
}

QCoro::Task<std::optional<QTime>> showTimePicker(Navigator* nav, QTime initial, PickerTexts texts) {
  auto* picker = new TimePicker(initial, texts);
  DialogCard* card = pickerCard(texts.timeTitle, picker, texts, [picker] { return QVariant(picker->time()); });
  QObject::connect(picker, &TimePicker::chosen, card, [card](QTime time) { answer(card, QVariant(time)); });
  auto shown = nav->showDialog(card);
  // The keyboard starts on the days (the hours), not on the first button of the month bar.
  picker->setFocus(Qt::OtherFocusReason);
  // From here on only the QVariant is used, not the picker, which need not outlive its dialog.
  const std::optional<QVariant> picked = co_await std::move(shown);
  if (!picked || picked->typeId() != QMetaType::QTime) co_return std::nullopt;
  co_return picked->toTime();
}

}  // namespace veko::ui
