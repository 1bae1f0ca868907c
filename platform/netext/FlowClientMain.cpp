// flow-client: hands one flow to the flow source and prints its verdict, for the demo and for tests that
// need a client running from a given executable.
//
//   flow-client SOCKET [--plain] [--url TEXT] [--host NAME] [--bytes TEXT]
//   flow-client SOCKET --stop
//
// Prints "allow", "drop" or "stopped" and exits 0; exits 1 when the host gave no answer, with a line that says
// what most likely happened and where to look, and 2 on bad usage.
#include <cstring>
#include <string>

#include "platform/log/Log.h"
#include "platform/netext/FlowSourceClient.h"

namespace {

int usage() {
    platform::log::nslog(
        "usage: flow-client SOCKET [--plain] [--url TEXT] [--host NAME] [--bytes TEXT] | flow-client SOCKET --stop");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace platform::netext;
    if (argc < 2) return usage();
    FlowMessage flow;
    bool stop = false;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (option == "--plain") {
            flow.socketFlow = false;
        } else if (option == "--stop") {
            stop = true;
        } else if (option == "--url" || option == "--host" || option == "--bytes") {
            const char* v = value();
            if (!v) return usage();
            if (option == "--url") flow.url = v;
            else if (option == "--host") flow.remoteHostname = v;
            else flow.bytes = v;
        } else {
            return usage();
        }
    }
    std::string error;
    auto client = FlowSourceClient::connect(argv[1], &error);
    if (!client) {
        platform::log::nslog("flow-client: cannot connect to " + error);
        return 1;
    }
    FlowSourceClient::Reply reply = stop ? client->askToStop() : client->ask(flow);
    if (!reply.answer) {
        platform::log::nslog("flow-client: no answer from the flow source at " + std::string(argv[1]) + ": " +
                             FlowSourceClient::whyNoAnswer(reply.why));
        return 1;
    }
    platform::log::print(*reply.answer);
    return 0;
}
