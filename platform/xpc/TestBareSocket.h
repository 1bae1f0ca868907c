// Moved to platform/testing; kept until the flow-socket work on its last includers has landed.
#pragma once
#include "platform/testing/BareSocket.h"
