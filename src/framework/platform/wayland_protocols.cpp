// The interface tables of the Wayland protocols we speak beyond the core one, as wayland-scanner
// writes them (C code, compiled here). The header comes first: its extern declarations give the
// tables the external linkage that C gives them by default.
#include "xdg-activation-v1-client-protocol.h"

// Its hidden visibility is already settled by those declarations.
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" {
#include "xdg-activation-v1-protocol.c"  // NOLINT(bugprone-suspicious-include): compiled here, once
}
