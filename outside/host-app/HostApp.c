/* The host application: a desktop program's stand-in that loads libkestrane and libdraskel from its
 * bundle's Frameworks folder (its run path is $ORIGIN/../Frameworks) and drives them with JSON.
 *
 * At start it initialises both libraries, then reads its standard input line by line: the library's name
 * ("kestrane" or "draskel"), one space, and a JSON command list, which it hands to that library; a line
 * without a list, or naming no library, is answered on standard error and nothing is sent. Every
 * event either library reports is printed as one line on standard output, the library's name, one space
 * and the event text exactly as received, and flushed at once. The callback may run on several threads at
 * once; each line leaves whole.
 *
 * The end of its standard input ends only the reading: events still come and are printed until SIGTERM or
 * SIGINT ends the program. While it runs, "/var/run/<executable name>.pid" under the system root
 * (VX_SYSTEM_ROOT, default "/") holds its process id, so that whoever opened it can find it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vx/draskel.h>
#include <vx/kestrane.h>

/* The contexts handed to the libraries; they live as long as the process, as the libraries require. */
static const char kestraneName[] = "kestrane";
static const char draskelName[] = "draskel";

static pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;

static void onEvent(void* context, const char* eventJson) {
    const char* library = context ? (const char*)context : "?";
    pthread_mutex_lock(&outputLock);
    fprintf(stdout, "%s %s\n", library, eventJson ? eventJson : "");
    fflush(stdout);
    pthread_mutex_unlock(&outputLock);
}

static void* readCommands(void* unused) {
    (void)unused;
    char* line = NULL;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
        if (length == 0) continue;
        char* space = strchr(line, ' ');
        const char* commands = space ? space + 1 : "";
        if (space) *space = '\0';
        while (*commands == ' ') ++commands;
        int kestrane = strcmp(line, kestraneName) == 0, draskel = strcmp(line, draskelName) == 0;
        if (!kestrane && !draskel) {
            fprintf(stderr, "host: no library named \"%s\"; expected \"kestrane <list>\" or \"draskel <list>\"\n", line);
        } else if (*commands == '\0') {
            /* Said here: the library would only report that an empty text is no JSON. */
            fprintf(stderr, "host: the command list is missing after \"%s\"; expected \"%s <JSON command list>\"\n",
                    line, line);
        } else if (kestrane) {
            vx_content_filtering_execute_commands(commands);
        } else {
            vx_process_scanning_execute_commands(commands);
        }
    }
    free(line);
    return NULL;
}

static int makeFolders(char* path) {
    for (char* p = path + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        int failed = mkdir(path, 0755) != 0 && errno != EEXIST;
        *p = '/';
        if (failed) return -1;
    }
    return 0;
}

/* Written whole under a temporary name and renamed, so that a reader never sees half of it. */
static int writePidFile(const char* path) {
    char temporary[PATH_MAX];
    if (snprintf(temporary, sizeof temporary, "%s.%ld.tmp", path, (long)getpid()) >= (int)sizeof temporary) return -1;
    int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return -1;
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    int ok = write(fd, text, (size_t)n) == n;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temporary, path) != 0) {
        unlink(temporary);
        return -1;
    }
    return 0;
}

int main(int argc, char** argv) {
    (void)argc;
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    /* Blocked before any thread starts, so that every thread inherits it and only sigwait below takes them. */
    pthread_sigmask(SIG_BLOCK, &ending, NULL);
    /* A reader of our output that goes away must not end the program. */
    signal(SIGPIPE, SIG_IGN);

    const char* root = getenv("VX_SYSTEM_ROOT");
    if (!root || !*root) root = "/";
    const char* name = strrchr(argv[0], '/');
    name = name ? name + 1 : argv[0];
    char pidFile[PATH_MAX];
    int havePidFile = snprintf(pidFile, sizeof pidFile, "%s/var/run/%s.pid", root, name) < (int)sizeof pidFile &&
                      makeFolders(pidFile) == 0 && writePidFile(pidFile) == 0;
    if (!havePidFile) fprintf(stderr, "host: cannot write the pid file %s\n", pidFile);

    char options[64];
    snprintf(options, sizeof options, "{\"currentTimestamp\":%lld}", (long long)time(NULL));
    vx_content_filtering_initialize((void*)kestraneName, onEvent, options);
    vx_process_scanning_initialize((void*)draskelName, onEvent, options);

    pthread_t reader;
    if (pthread_create(&reader, NULL, readCommands, NULL) != 0) fprintf(stderr, "host: cannot read commands\n");
    else pthread_detach(reader);

    int signalNumber = 0;
    while (sigwait(&ending, &signalNumber) != 0) {
    }
    if (havePidFile) unlink(pidFile);
    pthread_mutex_lock(&outputLock);
    fflush(stdout);
    /* The libraries' threads may still run: leave without running anyone's destructors under them. */
    _exit(0);
}
