// Files that a client names, as a root service reads and removes them, and the service's own private
// folder: what is refused, and that nothing blocks or is followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/ClientFile.h"
#include "platform/files/PrivateFolder.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::files {
namespace {

namespace fs = std::filesystem;
using platform::testing::readFile;
using platform::testing::writeFile;
using Clock = std::chrono::steady_clock;

// 1 << 20 is 1048576 bytes: the default copy limit, and the sparse file in the size test is one
// byte larger.
constexpr std::uint64_t kLimit = 1 << 20;

// Each test gets its own temporary folder, with user/update.tar holding the 8 bytes "contents" and
// an empty copies folder to copy into.
class ClientFileTest : public ::testing::Test {
protected:
    platform::testing::TemporaryFolder folder{"vx-client-file"};
    const std::string file = folder / "user/update.tar";
    const std::string copies = folder / "copies";

    void SetUp() override {
        writeFile(file, "contents");
        fs::create_directories(copies);
    }
    // The default deadline is evaluated at each call, so every copy gets 30 seconds from then;
    // nullopt means the copy was made, and otherwise the reason is returned. The folder descriptor
    // is closed when the helper returns, after copyInto.
    std::optional<std::string> copy(const ClientFile& f, const std::string& name = "copy", std::uint64_t limit = kLimit,
                                    Clock::time_point deadline = Clock::now() + std::chrono::seconds(30)) {
        posix::FileDescriptor into(::open(copies.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return f.copyInto(into.get(), name, limit, deadline);
    }
};

TEST_F(ClientFileTest, OnlyARegularFileIsOpenedAndNothingElseIsOpenedForReading) {
    ::mkfifo((folder / "user/fifo").c_str(), 0666);
    fs::create_symlink(file, folder / "user/link");
    struct Case {
        std::string path;
        std::string why;
    };
    // A FIFO without a writer would block an open for reading for good: it is refused at once.
    const Case cases[] = {
        {folder / "user/fifo", "it is not a regular file but a FIFO"},
        {"/dev/null", "it is not a regular file but a device"},
        {folder / "user", "it is not a regular file but a folder"},
        {folder / "user/link", "it is a symbolic link"},
        {folder / "user/missing", "it cannot be opened: No such file or directory"},
        {"/proc/self/root" + file, "it cannot be opened: a loop of links or a link of /proc is on the way to it"},
    };
    // Each case must be refused with exactly its reason; the last case is the regular file itself,
    // reached through the /proc/self/root link.
    for (const Case& c : cases) {
        foundation::Outcome<ClientFile> opened = ClientFile::open(c.path);
        EXPECT_FALSE(opened) << c.path;
        EXPECT_EQ(opened.error(), c.why) << c.path;
    }
    foundation::Outcome<ClientFile> opened = ClientFile::open(file);
    ASSERT_TRUE(opened) << opened.error();
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The opened file's identity is that of the file at the path, and its size is the 8 bytes of
    // "contents".
    EXPECT_EQ(opened->identity(), posix::identityOf(st));
    EXPECT_EQ(opened->size(), 8u);
}

TEST_F(ClientFileTest, TheCopyIsOfTheFileThatWasOpenedWhateverTookItsPlace) {
    foundation::Outcome<ClientFile> opened = ClientFile::open(file);
    ASSERT_TRUE(opened);
    // The opened file is moved away and a new one put at its path; the copy must still hold the
    // first file's bytes and be private to its owner (mode 0600).
    fs::rename(file, folder / "user/moved");
    writeFile(file, "another file");
    ASSERT_EQ(copy(*opened), std::nullopt);
    EXPECT_EQ(readFile(copies + "/copy"), "contents");
    EXPECT_EQ(fs::status(copies + "/copy").permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ClientFileTest, ACopyThatCannotBeMadeWholeLeavesNothingBehind) {
    // Sparse: larger than the limit without taking room.
    const std::string large = folder / "user/large";
    {
        posix::FileDescriptor fd(::open(large.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // ftruncate grows the file without writing data, so it exceeds kLimit by one byte while
        // taking almost no space.
        ASSERT_EQ(::ftruncate(fd.get(), kLimit + 1), 0);
    }
    foundation::Outcome<ClientFile> big = ClientFile::open(large);
    ASSERT_TRUE(big);
    EXPECT_EQ(copy(*big), "it is larger than " + std::to_string(kLimit) + " bytes");
    foundation::Outcome<ClientFile> small = ClientFile::open(file);
    ASSERT_TRUE(small);
    // A deadline that has already passed refuses even the small file.
    EXPECT_EQ(copy(*small, "late", kLimit, Clock::now() - std::chrono::seconds(1)), "it was not read in time");
    // Neither refused copy left a file behind, not even a partial one.
    EXPECT_TRUE(fs::is_empty(copies));
    // Never onto something that is there, a link least of all.
    fs::create_symlink(folder / "user/victim", copies + "/taken");
    // The name is taken by a dangling link to user/victim; the copy fails with EEXIST, and victim
    // not existing afterwards shows that nothing was written through the link.
    EXPECT_EQ(copy(*small, "taken"), "the copy cannot be created: File exists");
    EXPECT_FALSE(fs::exists(folder / "user/victim"));
}

TEST_F(ClientFileTest, AFileIsRemovedOnlyWhileItsPathStillLeadsToItWithoutALink) {
    foundation::Outcome<ClientFile> opened = ClientFile::open(file);
    ASSERT_TRUE(opened);
    // The identity is kept so that every later removal is checked against the file that was
    // opened.
    const posix::FileIdentity identity = opened->identity();

    // The folder swapped for a link to where a file of the same name waits.
    writeFile(folder / "victim/update.tar", "victim");
    fs::rename(folder / "user", folder / "user.moved");
    // user is now a link to victim, so the path leads through a link to a file of the same name,
    // which must survive.
    fs::create_symlink(folder / "victim", folder / "user");
    EXPECT_EQ(removeIfStillSame(file, identity), "a symbolic link is on the way to it");
    EXPECT_EQ(readFile(folder / "victim/update.tar"), "victim");
    // fs::remove on a symbolic link removes the link, not the folder it points to.
    fs::remove(folder / "user");

    // Another file at the path.
    fs::create_directories(folder / "user");
    writeFile(file, "another");
    EXPECT_EQ(removeIfStillSame(file, identity), "it is no longer the file that was read");
    EXPECT_EQ(readFile(file), "another");
    // A link to the file at the path.
    fs::remove(file);
    // A link at the path that leads to the very file that was read is still refused: the path
    // itself must be that file.
    fs::create_symlink(folder / "user.moved/update.tar", file);
    EXPECT_EQ(removeIfStillSame(file, identity), "it is no longer the file that was read");
    fs::remove(file);
    // With nothing at the path, the reason carries the ENOENT text.
    EXPECT_EQ(removeIfStillSame(file, identity), "it is no longer there: No such file or directory");

    // Back where it was read: removed.
    fs::rename(folder / "user.moved/update.tar", file);
    EXPECT_EQ(removeIfStillSame(file, identity), std::nullopt);
    // symlink_status, not status, so that not even a link may be left at the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
}

TEST(PrivateFolder, OnlyAnEmptyFolderOfItsOwnerIsClaimedAndItIsMadePrivate) {
    platform::testing::TemporaryFolder folder("vx-private");
    const std::string fresh = folder / "fresh";
    fs::create_directories(fresh);
    // All permissions are set first, so mode 700 afterwards can only come from the claim.
    fs::permissions(fresh, fs::perms::all);
    foundation::Outcome<posix::FileDescriptor> claimed = claimFreshFolder(fresh, ::geteuid());
    ASSERT_TRUE(claimed) << claimed.error();
    EXPECT_EQ(fs::status(fresh).permissions(), fs::perms::owner_all);

    writeFile(folder / "full/left", "x");
    // The link points at a folder that could be claimed, and it is refused as a link all the same.
    fs::create_symlink(fresh, folder / "link");
    writeFile(folder / "file", "x");
    struct Case {
        std::string path;
        uid_t owner;
        std::string why;
    };
    const Case cases[] = {
        {folder / "full", ::geteuid(), folder / "full" + " is not empty"},
        {folder / "link", ::geteuid(), folder / "link" + " is no folder (a link or a file)"},
        {folder / "file", ::geteuid(), folder / "file" + " is no folder (a link or a file)"},
        {folder / "missing", ::geteuid(), folder / "missing" + " cannot be opened: No such file or directory"},
        {fresh, ::geteuid() + 1, fresh + " belongs to user " + std::to_string(::geteuid())},
    };
    // The other-owner case passes an owner one above the real one and expects the real owner in
    // the reason.
    for (const Case& c : cases) {
        foundation::Outcome<posix::FileDescriptor> refused = claimFreshFolder(c.path, c.owner);
        EXPECT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.error(), c.why);
    }
}

}  // namespace
}  // namespace platform::files
