#pragma once
// The engine's whole public surface: one JSON request in, one JSON reply out.
// The reply belongs to the caller until it is handed back to veko_e2ee_free.

#if defined(VEKO_E2EE_BUILDING)
#define VEKO_E2EE_API __attribute__((visibility("default")))
#else
#define VEKO_E2EE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

VEKO_E2EE_API char* veko_e2ee_execute(const char* request);
VEKO_E2EE_API void veko_e2ee_free(char* reply);
// Wipes and drops every decoded state the library keeps between calls (an account signed out).
VEKO_E2EE_API void veko_e2ee_forget_states(void);
// The same for the states whose identity begins with `identity_prefix` only (one account of several
// in the process signed out); the others stay kept. A null prefix drops nothing.
VEKO_E2EE_API void veko_e2ee_forget_states_of(const char* identity_prefix);

#ifdef __cplusplus
}
#endif
