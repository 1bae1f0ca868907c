/*
 * Answers from the installation's flowSourceBeforeMacOS11 setting on each call, not from any
 * system version.
 */
#include "platform/netext/SystemVersion.h"

#include "platform/installation/InstallationSettings.h"

namespace platform::netext {

bool isSystemOlderThanMacOS11() { return installation::settings().flowSourceBeforeMacOS11; }

}  // namespace platform::netext
