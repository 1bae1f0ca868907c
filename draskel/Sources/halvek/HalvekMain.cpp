#include "draskel/Sources/halvek/DaemonStartup.h"

int main() { halvek::runDaemon(); }
