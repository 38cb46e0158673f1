#pragma once
// The host name of the DeepSeek vendor's official API. The agent recognises it to pick the messages
// wire format, and the add-provider screen's first preset points at it; both ask here so that they
// never disagree. A deployment may name another host in the preferences.

#include <QLatin1String>
#include <QString>

namespace veko {

inline constexpr QLatin1String kOfficialApiHostKey{"veko_agent_official_api_host"};
inline constexpr QLatin1String kBuiltInOfficialApiHost{"api.deepseek.com"};

// The preference when it is set and not blank (trimmed, in lower case), else the built-in host.
QString officialApiHost();

}  // namespace veko
