#pragma once
// What the contact and group details pages share: the links to other families' pages (the shell
// fills them; an empty one does nothing), the title bar, and the option rows of their cards.
//
//   auto* row = new OptionRow("details-remark", tr("备注"), subtitle, true, [this] { ... }, card);
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/page_parts.h"
#include "app/ui/photo_pick.h"
#include "app/ui/social_links.h"

class QLabel;
class QVBoxLayout;

namespace veko {

class Session;
class ShellFacts;

struct DetailsLinks {
  ShellFacts* facts = nullptr;
  // The safety code of one chat.
  std::function<void(QWidget* context, const QString& chatId)> showChatSafety;
  // Profiles and the group's community pages; empty links hide their rows.
  SocialLinks social;
  // The photo chooser and upload of the group avatar; none: cancelled. Default: the desktop chooser.
  PhotoPicker pickPhoto;
};

// The link that opens this family's own safety-code dialog for `session`; the details pages use it
// when the caller left `showChatSafety` empty.
std::function<void(QWidget* context, const QString& chatId)> safetyDialogOf(Session* session);

}  // namespace veko
