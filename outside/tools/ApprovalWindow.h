// What `sysext-approve --pending` shows: the system extension requests that wait for the user's approval,
// where the system settings would show them. On a display, one small window of the request that has waited
// first (in identifier order), with an "Approve" button that records the approval as `sysext-approve <id>`
// does; it follows the record, showing the next request once one is approved or its application has ended,
// and ends once nothing it showed waits any more (or on Ctrl+Q, the window manager's close request,
// SIGTERM or SIGINT). Without a display, one line per waiting request on standard output that says how to
// approve it. Texts from the record reach the terminal with control characters replaced.
//
// Threading: the process's main thread only (the window's loop).
#pragma once

#include "platform/sysext/ExtensionRecord.h"

namespace outside::tools {

// Shows the waiting requests of the record's installation; the process's exit status.
int showPendingApprovals(platform::sysext::ExtensionRecord record);

}  // namespace outside::tools
