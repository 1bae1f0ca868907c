// toJson of the process-scanning package: the same operation as the content-filter package's.
#pragma once

#include "kestrane/Sources/util/ToJson.h"

namespace draskel::util {

using kestrane::util::toJson;

}  // namespace draskel::util
