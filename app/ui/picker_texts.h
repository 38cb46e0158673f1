#pragma once
// The texts and the locale of the kit's date and time pickers in the language of `context`.

#include "app/ui/kit/pickers.h"

namespace veko {

ui::PickerTexts pickerTexts(const QObject* context);

}  // namespace veko
