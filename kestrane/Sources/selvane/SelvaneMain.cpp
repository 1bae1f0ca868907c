#include "kestrane/Sources/selvane/ExtensionStartup.h"

int main() { selvane::runExtension(); }
