#include "app/ui/agent/agent_workspace.h"
#include "app/ui/shell/shell_links.h"

namespace veko {

void wireAgent(ShellWiring& wiring, ShellScreens& screens, const ShellRoutes& routes) {
  // One Agent tab per shell, so another account gets its own controller and agent host.
  Session* session = wiring.session;
  auto providers = routes.openAiProviders;
  auto report = wiring.social.openReport;
  screens.agent = [session, providers, report](ShellFacts* shellFacts) -> QWidget* {
    AgentWorkspace::Options options;
    options.openAiProviders = providers;
    options.openReport = report;
    return new AgentWorkspace(session, shellFacts, std::move(options));
  };
}

}  // namespace veko
