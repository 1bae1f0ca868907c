// Runs until its standard input reaches its end; says "ready" first so that a test knows it runs.
#include <unistd.h>

int main() {
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
