/* A host built against the installed headers and pkg-config files: it initialises both libraries, runs one
 * command list in each and prints the two events it waits for. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vx/draskel.h>
#include <vx/kestrane.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int events = 0;

static void onEvent(void* context, const char* event) {
    pthread_mutex_lock(&lock);
    printf("%s %s\n", (const char*)context, event);
    fflush(stdout);
    ++events;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

int main(void) {
    static char kestrane[] = "kestrane", draskel[] = "draskel";
    vx_content_filtering_initialize(kestrane, onEvent, "{\"currentTimestamp\":1}");
    vx_process_scanning_initialize(draskel, onEvent, "{\"currentTimestamp\":1}");
    vx_content_filtering_execute_commands("[{\"commandName\":\"startFiltering\",\"payload\":{}}]");
    vx_process_scanning_execute_commands("[{\"commandName\":\"startScanning\",\"payload\":{}}]");
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&lock);
    while (events < 2 && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    int ok = events >= 2;
    pthread_mutex_unlock(&lock);
    return ok ? 0 : 1;
}
