#pragma once
// A real ChatStore in a throwaway folder, sealed by the test sealer, and the agent account scope the
// Agent tab would pass to the module library and the profile.

#include "app/core/agent/agent_controller.h"
#include "app/core/store/chat_store.h"
#include "tests/support/memory_sealer.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <memory>

namespace veko::test {

class AgentStoreFixture : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::shared_ptr<MemorySealer> sealer = std::make_shared<MemorySealer>();
  std::shared_ptr<ChatStore> store = std::make_shared<ChatStore>(dir.filePath("veko_messages.db"), sealer);
  QString scope = AgentController::accountScope(QStringLiteral("https://veko.test"), QStringLiteral("u1"));
};

}  // namespace veko::test
