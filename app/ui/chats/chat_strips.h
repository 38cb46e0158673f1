#pragma once
// The strips between a conversation's list and its composer, top to bottom: the pending image, the
// running transfer, the pending file's card, the note on the group's AI members and the quote tile.
// Each is set on its own and changes only when what it shows changed: a session notice that leaves a
// strip's facts alone leaves its focus and its widgets alone too. A strip with nothing to show is not
// there at all.
//
//   auto* strips = new ChatStrips(facts, chatId, {.removeImage = drop, .removeFile = drop, .cancelQuote = drop});
//   strips->setQuote(title, width());      // std::nullopt: no quote
//   strips->restyle(width());              // the theme or the language changed
#include <QJsonObject>
#include <QPointer>
#include <QVariantList>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/ui/chat_panels.h"
#include "app/ui/kit/strip_column.h"

class QLabel;
class QVBoxLayout;

namespace veko {

class ShellFacts;

struct ChatStripActions {
  std::function<void()> removeImage;
  std::function<void()> removeFile;  // the file card's remove button; unset while busy
  std::function<void()> cancelQuote;
};

class ChatStrips : public QWidget {
  Q_OBJECT
 public:
  ChatStrips(ShellFacts* facts, QString chatId, ChatStripActions actions, QWidget* parent = nullptr);

  // The photo waiting to be sent; its remove button rests while the message is on its way.
  void setPendingImage(const std::optional<QString>& imageId, bool sending);
  void setTransfer(ChatTransfer* transfer, const QString& label);
  // The file waiting to be sent; `removable` false while sending or uploading.
  void setPendingFile(const std::optional<QJsonObject>& file, bool removable);
  // The group's AI members ("name", "aiService", "aiModel" each).
  void setAiMembers(const QVariantList& aiMembers);
  // The quoted message's "sender：body" line, elided to fit `width` (the screen's).
  void setQuote(const std::optional<QString>& title, int width);
  // Every strip shows itself again under the current theme and language.
  void restyle(int width);

 private:
  enum Slot { imageSlot, transferSlot, fileSlot, aiNoteSlot, quoteSlot, slotCount };
  QWidget* makeImage(const QString& imageId);
  QWidget* makeAiNote();
  QWidget* makeQuote();
  void showQuoteText(int width);

  ShellFacts* _facts;
  QString _chatId;
  ChatStripActions _actions;
  QVBoxLayout* _column;
  ui::StripColumn _strips;
  // The last facts each strip was given, so that restyle() can show them again.
  std::optional<QString> _imageId;
  bool _sending = false;
  QPointer<ChatTransfer> _transfer;
  QString _transferLabel;
  std::optional<QJsonObject> _file;
  bool _removable = false;
  QVariantList _aiMembers;
  std::optional<QString> _quote;
};

}  // namespace veko
