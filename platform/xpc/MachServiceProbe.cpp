#include "platform/xpc/MachServiceProbe.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/xpc/SocketAddress.h"

namespace platform::xpc {

namespace {
// __SO_ACCEPTCON in the Flags column: the socket listens.
constexpr unsigned long kListening = 0x10000;
}  // namespace

bool machServiceIsListening(std::string_view name) {
    if (!detail::machServiceAddress(name)) return false;
    const std::string path = detail::machServiceSocketPath(name);
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path; the path is the rest of the line.
        std::istringstream fields(line);
        std::string num, refCount, protocol, flags, type, state, inode;
        if (!(fields >> num >> refCount >> protocol >> flags >> type >> state >> inode)) continue;
        std::string rest;
        std::getline(fields, rest);
        if (rest.size() < 2 || rest[0] != ' ') continue;
        if (rest.substr(1) != path) continue;
        if (std::stoul(flags, nullptr, 16) & kListening) return true;
    }
    return false;
}

}  // namespace platform::xpc
