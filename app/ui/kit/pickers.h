#pragma once
// The date picker and the time picker, each a modal dialog over the navigator:
//
//   std::optional<QDate> day = co_await showDatePicker(nav, today, today.addDays(730), current);
//   std::optional<QTime> at = co_await showTimePicker(nav, QTime(current.hour(), current.minute()));
//
// Both answer nullopt when dismissed (a scrim tap, Escape or the cancel button). Days outside the
// caller's range are shown but cannot be chosen. Keyboard: the arrows move the day (a week up or down),
// Page Up/Down the month, Up/Down the hour and the minute, Tab between the fields, Enter confirms. The
// chosen date and time are spelled out in the dialog's heading, which a screen reader reads.
//
// The texts are Chinese unless the caller hands over translated ones (the kit knows no translation).

#include <QCoro/QCoroTask>
#include <QDate>
#include <QLocale>
#include <QTime>
#include <QWidget>
#include <optional>

class QCalendarWidget;
class QLabel;
class QSpinBox;

namespace veko::ui {

class Navigator;

struct PickerTexts {
  QString dateTitle = QStringLiteral("选择日期");
  QString timeTitle = QStringLiteral("选择时间");
  QString cancel = QStringLiteral("取消");
  QString confirm = QStringLiteral("确定");
  QString hour = QStringLiteral("小时");
  QString minute = QStringLiteral("分钟");
  QString previousMonth = QStringLiteral("上个月");
  QString nextMonth = QStringLiteral("下个月");
  // Month and weekday names and the spelled-out date.
  QLocale locale = QLocale(QLocale::Chinese, QLocale::China);
};

// A month calendar limited to [first, last] under a heading that spells out the selected day.
class DatePicker : public QWidget {
  Q_OBJECT
 public:
  DatePicker(QDate first, QDate last, QDate initial, const PickerTexts& texts = {}, QWidget* parent = nullptr);

  QDate date() const;
  // Selects `date`, held inside the range.
  void setDate(QDate date);
  QCalendarWidget* calendar() const { return _calendar; }
  QLabel* heading() const { return _heading; }

 signals:
  // Enter or a double click on a day.
  void chosen(QDate date);

 private:
  void showDate();

  QDate _first, _last;
  QLocale _locale;
  QLabel* _heading;
  QCalendarWidget* _calendar;
};

// Hours (0 to 23) and minutes (0 to 59), each a field that wraps around.
class TimePicker : public QWidget {
  Q_OBJECT
 public:
  explicit TimePicker(QTime initial, const PickerTexts& texts = {}, QWidget* parent = nullptr);

  QTime time() const;
  void setTime(QTime time);
  QSpinBox* hourField() const { return _hour; }
  QSpinBox* minuteField() const { return _minute; }
  QLabel* heading() const { return _heading; }

 signals:
  // Enter in either field.
  void chosen(QTime time);

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void showTime();

  QLabel* _heading;
  QSpinBox* _hour;
  QSpinBox* _minute;
};

// An empty or reversed range offers only `first`; an initial date outside it starts at the nearer end.
// Name the task before awaiting it when passing texts (g++ 12 destroys a temporary inside co_await twice).
QCoro::Task<std::optional<QDate>> showDatePicker(Navigator* nav, QDate first, QDate last, QDate initial,
                                                 PickerTexts texts);
QCoro::Task<std::optional<QTime>> showTimePicker(Navigator* nav, QTime initial, PickerTexts texts);
// With the Chinese texts.
inline QCoro::Task<std::optional<QDate>> showDatePicker(Navigator* nav, QDate first, QDate last, QDate initial) {
  return showDatePicker(nav, first, last, initial, PickerTexts());
}
inline QCoro::Task<std::optional<QTime>> showTimePicker(Navigator* nav, QTime initial) {
  return showTimePicker(nav, initial, PickerTexts());
}

}  // namespace veko::ui
