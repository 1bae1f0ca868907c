// Walking a tree that others may change: no link is followed, and what others could change is named.
#include "platform/files/FolderTree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/testing/TemporaryFolder.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::testing::writeFile;

// top/a/b/file, top/a/link -> top/a/b, top/file, top/link -> top/a, with modes that nobody else may write.
class FolderTreeTest : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder folder{"vx-folder-tree"};
    const std::string top = folder / "top";

    void SetUp() override {
        writeFile(top + "/a/b/file", "x");
        writeFile(top + "/file", "x");
        // a/link points at a/b by an absolute path, and link points at a by a relative one; the
        // walk must enter neither through its link.
        fs::create_directory_symlink(top + "/a/b", top + "/a/link");
        fs::create_directory_symlink("a", top + "/link");
        // Modes are set explicitly so that the results do not depend on the umask; "" is top
        // itself.
        for (const char* item : {"", "/a", "/a/b"}) fs::permissions(top + item, fs::perms(0755));
        for (const char* item : {"/file", "/a/b/file"}) fs::permissions(top + item, fs::perms(0644));
    }
    posix::FileDescriptor openTop() const {
        // O_PATH: openFolderBelow must still give back a readable folder from a search-only top.
        return posix::FileDescriptor(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
};

TEST_F(FolderTreeTest, AFolderBelowIsOpenedOnlyThroughFoldersAndNeverThroughALink) {
    const struct {
        const char* relative;
        int error;  // 0: opened
    } cases[] = {
        {"", 0}, {"a", 0}, {"a/b", 0}, {"link", ELOOP}, {"a/link", ELOOP}, {"link/b", ELOOP},
        {"file", ENOTDIR}, {"file/x", ENOTDIR}, {"missing", ENOENT},
    };
    posix::FileDescriptor root = openTop();
    ASSERT_TRUE(root);
    // "link/b" fails at its first component, and "file/x" keeps ENOTDIR because a file, not a
    // link, is in the way.
    for (const auto& c : cases) {
        // errno is cleared first so that a value left by an earlier case cannot pass for this one.
        errno = 0;
        posix::FileDescriptor opened = openFolderBelow(root.get(), c.relative);
        const int error = opened ? 0 : errno;
        EXPECT_EQ(error, c.error) << c.relative;
    }
}

TEST_F(FolderTreeTest, TheTreeIsListedEachFolderBeforeItsContentsInByteOrderWithoutEnteringLinks) {
    posix::FileDescriptor root = openTop();
    std::vector<std::string> found;
    std::vector<TreeItem> items = listFolderTree(
        root.get(), [&](int, const std::string& name, const TreeItem&) { found.push_back(name); },
        [](const std::string& relative, int error) { ADD_FAILURE() << relative << ": " << error; });
    std::vector<std::string> relatives;
    for (const TreeItem& item : items) relatives.push_back(item.relative);
    // Preorder and byte order: a's contents come before file, and neither link is entered.
    ASSERT_EQ(relatives, (std::vector<std::string>{"a", "a/b", "a/b/file", "a/link", "file", "link"}));
    // items[3] is a/link, listed with its own status as a link.
    EXPECT_TRUE(S_ISLNK(items[3].status.st_mode));
    // `found` is called once for every listed item, and `unlisted` never, since every folder here
    // can be read.
    EXPECT_EQ(found.size(), items.size());
}

TEST_F(FolderTreeTest, WhatOthersCouldChangeIsNamed) {
    const uid_t me = ::geteuid();
    EXPECT_EQ(whyOthersCanChangeFolder(top, me), std::nullopt);
    EXPECT_EQ(whyOthersCanChangeTree(top, me), std::nullopt);
    EXPECT_EQ(whyUnpackedTreeIsUnsafe(top, me), std::nullopt);
    // openOwnFolder's lstat catches the link and file cases before anything is opened.
    EXPECT_EQ(whyOthersCanChangeFolder(top + "/link", me), top + "/link is a symbolic link");
    EXPECT_EQ(whyOthersCanChangeFolder(top + "/file", me), top + "/file is not a folder");
    // The reason names the real owner, not the one asked for.
    EXPECT_EQ(whyOthersCanChangeFolder(top, me + 1), top + " is owned by user " + std::to_string(me));
    // Checks top/a/b, top/a and top, all of mode 0755 and owned by the caller.
    EXPECT_EQ(whyOthersCanReplace(top + "/a/b/file", top, me), std::nullopt);

    fs::permissions(top + "/a/b/file", fs::perms(0664));
    // Mode 0664 makes the file group-writable, and the tree check names it by its full path.
    EXPECT_EQ(whyOthersCanChangeTree(top, me), top + "/a/b/file is writable by group or others");
    fs::permissions(top + "/a/b/file", fs::perms(0644));
    fs::permissions(top + "/a", fs::perms(0775));
    EXPECT_EQ(whyOthersCanReplace(top + "/a/b/file", top, me), top + "/a is writable by group or others");
    fs::permissions(top + "/a", fs::perms(0755));

    ASSERT_EQ(::mkfifo((top + "/a/fifo").c_str(), 0600), 0);
    // A FIFO of mode 0600 owned by the caller is no fault when checking who can change the tree,
    // only when checking an unpacked tree.
    EXPECT_EQ(whyOthersCanChangeTree(top, me), std::nullopt);
    EXPECT_EQ(whyUnpackedTreeIsUnsafe(top, me), top + "/a/fifo is a FIFO");
    fs::remove(top + "/a/fifo");
    // 04755 sets the set-user-ID bit on an otherwise acceptable file.
    fs::permissions(top + "/file", fs::perms(04755));
    EXPECT_EQ(whyUnpackedTreeIsUnsafe(top, me), top + "/file is set-user-ID or set-group-ID");
}

}  // namespace
}  // namespace platform::files
