// The daemon as its clients name it: the mach service name of its XPC service.
#pragma once

#include <string>

namespace daemon_manager {

class Daemon {
public:
    explicit Daemon(std::string machServiceName);

    const std::string machServiceName;
};

}  // namespace daemon_manager
