/*
 * Tests executableOf and ownExecutable against a real process. startFrom copies a probe program to
 * a chosen name, starts it and waits until /proc shows it running from there. Each case then
 * changes the file (remove, rename over, hard link) and compares both overloads with the kernel's
 * own link text and with the identity stat gave before the change. Another test kills the process
 * and checks that its ended descriptor also refuses a live process, which stands in for a reused
 * id. The last one checks this process's own answer.
 */
#include "platform/process/Executable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/posix/FileDescriptor.h"
#include "platform/testing/ProgramProcess.h"
#include "platform/testing/TemporaryFolder.h"
#include "platform/testing/WaitUntil.h"

namespace platform::process {
namespace {

namespace fs = std::filesystem;

// The probe, copied to `file`, waiting for a signal once it runs from there.
std::unique_ptr<testing::ProgramProcess> startFrom(const std::string& file) {
    // Copying to the chosen name lets the kernel's path be any name, including one that ends in "
    // (deleted)".
    fs::copy_file(VX_TASK_PROBE, file);
    testing::ProgramProcess::Options options;
    options.executable = file;
    options.arguments = {"wait"};
    auto process = std::make_unique<testing::ProgramProcess>(options);
    const pid_t pid = process->pid();
    // Until the exec, the child still runs the test's own executable.
    EXPECT_TRUE(testing::waitUntil([&] {
        auto executable = executableOf(pid);
        // The file is not changed yet, so the path must match exactly; an earlier answer is still
        // the test's own executable.
        return executable && executable->path == file;
    }));
    return process;
}

// stat follows links, so for "/proc/self/exe" it gives the running file, not the link.
posix::FileIdentity identityOfPath(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return posix::identityOf(st);
}

TEST(Executable, ThePathTheProcessRanFromWithTheRemovalMarkTakenOffOnlyWhenTheFileHasNoNameLeft) {
    const struct Case {
        const char* what;
        const char* name;  // the file the process runs
        // What happens to the file once the process runs it.
        std::function<void(const std::string& file)> change;
        const char* path;  // what executableOf() then answers
        bool deleted;
    } cases[] = {
        {"left alone", "running", [](const std::string&) {}, "running", false},
        {"removed", "removed", [](const std::string& file) { fs::remove(file); }, "removed", true},
        {"replaced by a rename",
         "replaced",
         [](const std::string& file) {
             // Renaming over the name takes the last name away from the running file: its link
             // count drops to 0, so the mark is stripped and deleted is set, although the path now
             // names the new file.
             testing::writeFile(file + ".new", "another file");
             fs::rename(file + ".new", file);
         },
         "replaced", true},
        {"really named with the mark", "named (deleted)", [](const std::string&) {}, "named (deleted)", false},
        {"really named with the mark, removed", "gone (deleted)",
         [](const std::string& file) { fs::remove(file); }, "gone (deleted)", true},
        {"removed while a hard link keeps it", "linked",
         [](const std::string& file) {
             // The hard link keeps the link count at 1, so the kernel's " (deleted)" stays in the
             // path and deleted stays false.
             fs::create_hard_link(file, file + ".other");
             fs::remove(file);
         },
         "linked (deleted)", false},
    };
    testing::TemporaryFolder temporary("vx-process-executable");
    // Made canonical so that the expected path matches what the kernel resolved, even if the
    // temporary folder's path goes through a link.
    const std::string folder = fs::canonical(temporary.path()).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = folder + "/" + c.name;
        auto process = startFrom(file);
        // Taken before the change, since afterwards the path may name nothing or another file.
        const posix::FileIdentity identity = identityOfPath(file);
        c.change(file);

        posix::FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process->pid(), 0)));
        ASSERT_TRUE(pidfd);
        const pid_t pid = process->pid();
        // Both overloads must give the same answer while the process runs.
        for (const std::optional<Executable>& executable : {executableOf(pid), executableOf(pid, pidfd.get())}) {
            ASSERT_TRUE(executable);
            EXPECT_EQ(executable->path, folder + "/" + c.path);
            EXPECT_EQ(executable->deleted, c.deleted);
            EXPECT_EQ(executable->file, identity);
            // reportedPath must rebuild the kernel's link text byte for byte, the mark included.
            EXPECT_EQ(executable->reportedPath(), fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string());
        }
    }
}

TEST(Executable, NoneForAProcessThatEndedAndNoneThroughTheDescriptorOfOneThatEnded) {
    testing::TemporaryFolder temporary("vx-process-executable");
    auto process = startFrom(fs::canonical(temporary.path()).string() + "/ends");
    const pid_t pid = process->pid();
    posix::FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ASSERT_TRUE(pidfd);
    process->kill();

    // After kill the process is expected to have no readable executable, with or without its
    // descriptor.
    EXPECT_FALSE(executableOf(pid));
    EXPECT_FALSE(executableOf(pid, pidfd.get()));
    // Another process under the ended one's descriptor, as when its id is reused: not taken for it.
    EXPECT_TRUE(executableOf(::getpid()));
    // /proc/self can be read, but the ended descriptor's ESRCH makes stillRuns false, so the
    // answer is none.
    EXPECT_FALSE(executableOf(::getpid(), pidfd.get()));
    EXPECT_FALSE(executableOf(0));
    EXPECT_FALSE(executableOf(-1));
}

TEST(Executable, OwnExecutableIsThisProcesssFile) {
    auto own = ownExecutable();
    ASSERT_TRUE(own);
    // The test binary keeps its name, so its path is the link text unchanged and deleted is false.
    EXPECT_EQ(own->path, fs::read_symlink("/proc/self/exe").string());
    EXPECT_FALSE(own->deleted);
    EXPECT_EQ(own->file, identityOfPath("/proc/self/exe"));
    EXPECT_EQ(executableOf(::getpid())->path, own->path);
}

}  // namespace
}  // namespace platform::process
