// A child for the log tests: writes one line through the layer, then tells by its exit status whether the
// write left anything behind.
//   nslog TEXT    TEXT through nslog (standard error)
//   print TEXT    TEXT through print (standard output)
// Exit status: 0 when it lived on with SIGPIPE neither pending nor blocked, 1 when a SIGPIPE is left
// pending, 2 when SIGPIPE is left blocked, 3 for bad arguments.
#include <signal.h>

#include <string>

#include "platform/log/Log.h"

int main(int argc, char** argv) {
    if (argc != 3) return 3;
    std::string mode = argv[1];
    if (mode == "nslog") {
        platform::log::nslog(argv[2]);
    } else if (mode == "print") {
        platform::log::print(argv[2]);
    } else {
        return 3;
    }
    sigset_t pending, blocked;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) return 1;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, SIGPIPE)) return 2;
    return 0;
}
