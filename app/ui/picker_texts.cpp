/*
 * Fills the date and time pickers' labels in the language of the given context.
 */
#include "app/ui/picker_texts.h"

#include "app/core/services/translation.h"

namespace veko {

ui::PickerTexts pickerTexts(const QObject* context) {
  ui::PickerTexts texts;
  texts.dateTitle = veko::tr(context, QStringLiteral("选择日期"));
  texts.timeTitle = veko::tr(context, QStringLiteral("选择时间"));
  texts.cancel = veko::tr(context, QStringLiteral("取消"));
  texts.confirm = veko::tr(context, QStringLiteral("确定"));
  texts.hour = veko::tr(context, QStringLiteral("小时"));
  texts.minute = veko::tr(context, QStringLiteral("分钟"));
  texts.previousMonth = veko::tr(context, QStringLiteral("上个月"));
  texts.nextMonth = veko::tr(context, QStringLiteral("下个月"));
  // The context's own language comes first; the application's current one serves only when that is
  // empty.
  QString language = VekoStrings::languageOf(context);
  if (language.isEmpty()) language = currentLanguage();
  // Just the exact code "en" sets US English; other languages keep the locale PickerTexts starts
  // with.
  if (language == QLatin1String("en")) texts.locale = QLocale(QLocale::English, QLocale::UnitedStates);
  return texts;
}

}  // namespace veko
