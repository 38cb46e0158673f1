#pragma once
// Puts records into an agent controller that never connects, as the host would have reported them.

#include "app/core/agent/agent_controller.h"

#include <memory>

namespace veko {

class AgentControllerTestAccess {
 public:
  static void add(AgentController& c, std::shared_ptr<AgentConversation> conversation) {
    c._conversations << conversation;
    c._selected = conversation;
  }
  // Listed after the others, the one open staying open.
  static void list(AgentController& c, std::shared_ptr<AgentConversation> conversation) {
    c._conversations << conversation;
  }
  static void activity(AgentController& c, AgentActivity a) { c._activities << std::make_shared<AgentActivity>(a); }
  // The calls of a session leave the list, as when its history is read again.
  static void dropCalls(AgentController& c, const QString& sessionId) {
    c._activities.removeIf([&](const AgentController::ActivityPtr& a) { return a->sessionId == sessionId; });
  }
  static void change(AgentController& c, AgentChange change) { c._changes << change; }
  // The tab shows its connected layout over whatever records were put in.
  static void markConnected(AgentController& c) { c._connected = true; }
  static void notify(AgentController& c) { emit c.changed(); }
};

}  // namespace veko
