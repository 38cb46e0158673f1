#pragma once
// Chats walked one by one since the program started: the chat list's rows built, the members of every chat
// read for presence. A change that moves no chat walks none; one that walks them all costs what the
// number of chats multiplies, and the cost checks count this.
#include <QtCore/qglobal.h>

namespace veko {

qint64 chatsWalked();
void noteChatsWalked(qsizetype chats);

}  // namespace veko
