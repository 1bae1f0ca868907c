#include "draskel/Sources/hvkcpp/Context.h"

#include <cstdlib>
#include <type_traits>

namespace hvkcpp {

// calloc gives a C caller a way to release the context (free) without a bridge function for it.
static_assert(std::is_trivial_v<Context>);

Context* Context::createUninitializedContext() { return static_cast<Context*>(std::calloc(1, sizeof(Context))); }

}  // namespace hvkcpp
