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

// What a missing answer most likely means, and where to look.
std::string whyNoAnswer(platform::netext::FlowSourceClient::NoAnswer why) {
    using NoAnswer = platform::netext::FlowSourceClient::NoAnswer;
    switch (why) {
    case NoAnswer::closed:
        return "it closed the connection. Most likely its peer check refused this program, which must run from "
               "a folder in the filter's VX_PEER_EXECUTABLE_FOLDERS (by default /Applications, "
               "/Library/SystemExtensions and /Library/PrivilegedHelperTools under its system root) that nobody "
               "but root can change, as root or with the group in its VX_PEER_GROUP (\"vx\" by default) unless "
               "its VX_PEER_USER_IDS says otherwise; the filter's log (its standard error) gives the reason "
               "in a line \"Flow source: refused a connection: ...\". Else the filter ended or stopped meanwhile.";
    case NoAnswer::timedOut:
        return "nothing came in time; the filter is alive but did not answer (its log, on its standard error, "
               "shows what it was doing).";
    case NoAnswer::malformed:
        return "its answer was no flow-source message; is something else listening on that socket?";
    }
    return "unknown reason";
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
                             whyNoAnswer(reply.why));
        return 1;
    }
    platform::log::print(*reply.answer);
    return 0;
}
