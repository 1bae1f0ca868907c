// The ownership rules on small trees made for each case: each check names the first fault, in the words the
// handler logs, and lets through what is the service's alone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrane/Sources/selvane/OwnershipRules.h"
#include "platform/testing/TemporaryFolder.h"

namespace selvane {
namespace {

namespace fs = std::filesystem;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;

// A uid for everything owned by someone else. The expected messages quote it as 65534, so changing
// it means changing them too.
constexpr uid_t kOtherUser = 65534;

// ASSERT inside a void helper returns only from the helper. A failed setup is still reported, but
// the case body keeps running.
void mode(const std::string& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0) << path; }
// lchown changes the owner of a link itself, not of its target, which the inside-link case depends
// on. The group is set to 0 each time.
void owner(const std::string& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, 0), 0) << path; }

// A tree as an update could leave it: a folder, a file, a subfolder, and a link out of the tree.
void makeCleanTree(const std::string& t) {
    // create_directories also makes the tree root, since cases call this with t not yet present.
    fs::create_directories(t + "/sub");
    writeFile(t + "/file", "x");
    // Modes are set explicitly, so the umask of the test run cannot leave the clean tree group- or
    // other-writable.
    mode(t, 0755);
    mode(t + "/sub", 0755);
    mode(t + "/file", 0644);
    // The link points out of the tree. The clean case expects no fault, so a link inside is judged
    // as a link and not by its target.
    fs::create_symlink("/etc/passwd", t + "/link");
}

// One case: how to build the tree at t, and the expected fault suffixes for the whole-tree check
// and the unpacked check, where nullopt means no fault.
struct TreeCase {
    std::string description;
    std::function<void(const std::string& t)> make;  // t: the tree's path, not yet there
    std::optional<std::string> treeFault;            // after "<t>", nullopt when the tree is the service's
    // The unpacked check also refuses FIFOs, sockets and set-ID bits, which the tree check lets
    // through, as the last four cases show.
    std::optional<std::string> unpackedFault;
};

TEST(OwnershipRules, TreesAndWhatAnUpdateMustNotUnpack) {
    const std::vector<TreeCase> cases = {
        {"the service's alone, a link out of it included", makeCleanTree, std::nullopt, std::nullopt},
        {"missing", [](const std::string&) {}, " cannot be read: No such file or directory",
         " cannot be read: No such file or directory"},
        {"a link to a folder of the service's",
         [](const std::string& t) {
             // The real tree sits beside t as t-real, so t itself can be a link to a clean folder.
             // Both checks must stop at the link rather than follow it.
             makeCleanTree(t + "-real");
             fs::create_directory_symlink(t + "-real", t);
         },
         " is a symbolic link", " is a symbolic link"},
        {"a file", [](const std::string& t) { writeFile(t, "x"); }, " is not a folder", " is not a folder"},
        {"another user's folder",
         [](const std::string& t) {
             makeCleanTree(t);
             owner(t, kOtherUser);
         },
         " is owned by user 65534", " is owned by user 65534"},
        {"a folder others may write to",
         [](const std::string& t) {
             makeCleanTree(t);
             // 0775 adds only group write to the root, enough for the writability fault.
             mode(t, 0775);
         },
         " is writable by group or others", " is writable by group or others"},
        {"another user's file inside",
         [](const std::string& t) {
             makeCleanTree(t);
             owner(t + "/sub", kOtherUser);
         },
         "/sub is owned by user 65534", "/sub is owned by user 65534"},
        {"another user's link inside",
         [](const std::string& t) {
             makeCleanTree(t);
             // Only the link's owner changes; its target is untouched, so the fault must come from
             // the link's own metadata.
             owner(t + "/link", kOtherUser);
         },
         "/link is owned by user 65534", "/link is owned by user 65534"},
        {"a file others may write to, deep inside",
         [](const std::string& t) {
             makeCleanTree(t);
             writeFile(t + "/sub/deep", "x");
             // Two levels down, so a fault deep in the tree is found and named by its full path.
             mode(t + "/sub/deep", 0666);
         },
         "/sub/deep is writable by group or others", "/sub/deep is writable by group or others"},
        {"a FIFO",
         [](const std::string& t) {
             makeCleanTree(t);
             // A FIFO matters only to the unpacked check; the tree check expects nullopt here.
             ASSERT_EQ(::mkfifo((t + "/sub/pipe").c_str(), 0600), 0);
         },
         std::nullopt, "/sub/pipe is a FIFO"},
        {"a set-user-ID file",
         [](const std::string& t) {
             makeCleanTree(t);
             // 04755 adds set-user-ID to an otherwise clean mode, and the tree check still passes.
             // One message covers both ID bits.
             mode(t + "/file", 04755);
         },
         std::nullopt, "/file is set-user-ID or set-group-ID"},
        {"a set-group-ID folder",
         [](const std::string& t) {
             makeCleanTree(t);
             mode(t + "/sub", 02755);
         },
         std::nullopt, "/sub is set-user-ID or set-group-ID"},
        {"a socket",
         [](const std::string& t) {
             makeCleanTree(t);
             const std::string path = t + "/sock";
             // Binding a Unix socket creates a socket file at path. Closing fd leaves that file
             // behind, and the file is what is judged.
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // sun_path has a fixed size. Requiring the path to be shorter leaves at least one
             // zero byte from the zeroed address as its terminator.
             ASSERT_LT(path.size(), sizeof address.sun_path);
             path.copy(address.sun_path, path.size());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
             // Sets the socket file's mode, which otherwise depends on the umask, so that only its
             // type can be the fault.
             mode(path, 0700);
         },
         std::nullopt, "/sock is a socket"},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.description);
        // A fresh temporary folder per case, with t one level inside it, so make always gets a
        // path that does not exist yet.
        TemporaryFolder folder;
        const std::string t = folder / "t";
        c.make(t);
        // A fault is the full path followed by its suffix, e.g. t + "/sub is owned by user 65534";
        // nullopt stays nullopt.
        auto expect = [&t](const std::optional<std::string>& fault) {
            return fault ? std::optional<std::string>(t + *fault) : std::nullopt;
        };
        EXPECT_EQ(whyOthersCanChangeTree(t, serviceUser()), expect(c.treeFault));
        EXPECT_EQ(whyUnpackedTreeIsUnsafe(t, serviceUser()), expect(c.unpackedFault));
        // The folder alone, as the browser folders and the temporary folder are judged.
        const bool folderFault = c.treeFault && c.treeFault->find('/') == std::string::npos;
        EXPECT_EQ(whyOthersCanChangeFolder(t, serviceUser()).has_value(), folderFault);
    }
}

// Each case starts from top/a/b/item, with top, a and b at 0755, then alters one thing.
struct ReplaceCase {
    std::string description;
    std::function<void(const std::string& top)> make;  // top holds a/b/item
    std::optional<std::string> fault;                  // after "<top>"
};

TEST(OwnershipRules, NobodyElseMayReplaceAnItemUpToTheTop) {
    const std::vector<ReplaceCase> cases = {
        {"every folder the service's", [](const std::string&) {}, std::nullopt},
        {"the folder that holds it open to others", [](const std::string& top) { mode(top + "/a/b", 0777); },
         "/a/b is writable by group or others"},
        {"a folder above it another user's", [](const std::string& top) { owner(top + "/a", kOtherUser); },
         "/a is owned by user 65534"},
        {"the top itself open to others", [](const std::string& top) { mode(top, 0777); },
         " is writable by group or others"},
        {"a folder above it swapped for a link",
         [](const std::string& top) {
             // Moving a aside and linking a to the moved folder keeps item reachable at the same
             // path, so only the link can be the fault.
             fs::rename(top + "/a", top + "/real");
             fs::create_directory_symlink(top + "/real", top + "/a");
         },
         "/a is a symbolic link"},
    };
    for (const ReplaceCase& c : cases) {
        SCOPED_TRACE(c.description);
        TemporaryFolder folder;
        // top is the temporary folder itself, so its own mode is judged as well, as the top-open
        // case shows.
        const std::string top = folder.path();
        fs::create_directories(top + "/a/b");
        writeFile(top + "/a/b/item", "x");
        // All three folders are set to 0755 so neither the temporary folder's mode nor the umask
        // can supply a fault in the clean case.
        for (const std::string& f : {top, top + "/a", top + "/a/b"}) mode(f, 0755);
        c.make(top);
        const std::optional<std::string> expected =
            c.fault ? std::optional<std::string>(top + *c.fault) : std::nullopt;
        // The expected faults name b, a and top, so every folder from the item's up to and
        // including top counts.
        EXPECT_EQ(whyOthersCanReplace(top + "/a/b/item", top, serviceUser()), expected);
        // The same paths with trailing separators must give identical messages, still built as top
        // without a separator plus the suffix.
        EXPECT_EQ(whyOthersCanReplace(top + "/a/b/item/", top + "/", serviceUser()), expected)
            << "trailing separators";
    }
}

TEST(OwnershipRules, FoldersAndRegularFilesAreJudgedWithoutFollowingLinks) {
    TemporaryFolder folder;
    fs::create_directory(folder / "dir");
    writeFile(folder / "file", "x");
    fs::create_directory_symlink(folder / "dir", folder / "dir-link");
    fs::create_symlink(folder / "file", folder / "file-link");
    // A FIFO is neither a folder nor a regular file.
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::optional<std::string> notAFolder;
        bool regularFile;
    };
    // Neither kind of link counts: a link to a folder is reported as a link, and a link to a
    // regular file is not a regular file here. "missing" is never created.
    const std::vector<Case> cases = {
        {"dir", std::nullopt, false},
        {"file", " is not a folder", true},
        {"dir-link", " is a symbolic link", false},
        {"file-link", " is a symbolic link", false},
        {"fifo", " is not a folder", false},
        {"missing", " cannot be read: No such file or directory", false},
    };
    for (const Case& c : cases) {
        const std::string path = folder / c.name;
        EXPECT_EQ(whyNotAFolder(path), c.notAFolder ? std::optional<std::string>(path + *c.notAFolder) : std::nullopt)
            << c.name;
        EXPECT_EQ(isRegularFileNotLink(path), c.regularFile) << c.name;
    }
}

}  // namespace
}  // namespace selvane
