#include "platform/task/ProgramTable.h"
#include "platform/testing/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace platform::task {
namespace {

namespace fs = std::filesystem;

class ProgramTableTest : public ::testing::Test {
protected:
    ProgramTableTest() {
        for (const char* f : {"fakes", "tools", "linux", "root"}) fs::create_directories(base_ / f);
    }

    std::string at(const std::string& relative) const { return base_ / relative; }

    void program(const std::string& relative, mode_t mode = 0755) const {
        std::ofstream(at(relative)) << "#!/bin/sh\n";
        ::chmod(at(relative).c_str(), mode);
    }

    ProgramTable table(bool withFakes = true) const {
        auto settings = installation::fromEnvironment([&](std::string_view name) -> std::optional<std::string> {
            std::map<std::string, std::string> env{{"VX_TOOLS_FOLDER", at("tools")}, {"VX_SYSTEM_ROOT", at("root")}};
            if (withFakes) env["VX_PROGRAM_FOLDER"] = at("fakes");
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
        return ProgramTable(settings, {at("linux")});
    }

    platform::testing::TemporaryFolder base_{"vx-table"};
};

TEST_F(ProgramTableTest, ResolvesEachKindOfProgram) {
    program("fakes/chown");
    program("fakes/hdiutil");
    program("fakes/mv", 0644);  // not executable: no fake
    program("tools/open");
    program("tools/launchctl");
    program("linux/open");  // Linux's own "open" does something else
    program("linux/tar");
    program("linux/mv");

    struct Case {
        std::string macPath;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"/usr/sbin/chown", at("fakes/chown")},      // a fake wins over everything
        {"/usr/bin/hdiutil", at("fakes/hdiutil")},   // ... over the stand-in too
        {"/usr/bin/open", at("tools/open")},         // macOS-only: the stand-in, never Linux's namesake
        {"/bin/chmod", at("tools/chmod")},           // macOS's uses: the stand-in, which passes the rest on
        {"/bin/launchctl", at("tools/launchctl")},
        {"/usr/sbin/spctl", at("tools/spctl")},      // a stand-in is named even when missing: starting it fails
        {"/usr/bin/tar", "/usr/bin/tar"},            // the same path exists on Linux
        {"/usr/sbin/tar", at("linux/tar")},          // found by name in the Linux folders
        {"/bin/mv", "/bin/mv"},
        {"/usr/sbin/no-such-program", "/usr/sbin/no-such-program"},
        // Not a system program: already composed under the system root by its caller, so used as it is.
        {at("root") + "/Applications/Acme.app/Contents/Helpers/Acme.app/Contents/Daemons/Halvek.app/Contents/Library/installer",
         at("root") + "/Applications/Acme.app/Contents/Helpers/Acme.app/Contents/Daemons/Halvek.app/Contents/Library/installer"},
        {"/usr/local/bin/tool", "/usr/local/bin/tool"},
    };
    ProgramTable t = table();
    for (const Case& c : cases) EXPECT_EQ(t.resolve(c.macPath), c.expected) << c.macPath;
    EXPECT_EQ(table(false).resolve("/usr/sbin/chown"), at("tools/chown"));
}

TEST_F(ProgramTableTest, WithoutAProgramFolderTheLinuxProgramOrTheStandInRuns) {
    program("fakes/chown");
    program("fakes/vx-tool");
    program("linux/vx-tool");
    program("tools/ditto");
    ProgramTable t = table(false);
    EXPECT_EQ(t.resolve("/usr/sbin/vx-tool"), at("linux/vx-tool"));
    EXPECT_EQ(t.resolve("/usr/bin/ditto"), at("tools/ditto"));
    EXPECT_EQ(t.resolve("/usr/sbin/chown"), at("tools/chown"));
}

TEST_F(ProgramTableTest, ALinuxNameNotFoundFallsBackToAStandInOfThatName) {
    program("tools/vx-tool");
    EXPECT_EQ(table(false).resolve("/usr/sbin/vx-tool"), at("tools/vx-tool"));
}

TEST(ProgramTable, TheSystemFoldersOfThisMachineHoldTheCommonPrograms) {
    // With the build's stand-ins, where chmod and chown come from.
    ProgramTable t(installation::settings());
    for (const char* mac : {"/usr/sbin/chown", "/bin/mkdir", "/bin/chmod", "/bin/cp", "/bin/rm", "/bin/mv",
                            "/usr/bin/tar"}) {
        std::string path = t.resolve(mac);
        EXPECT_EQ(::access(path.c_str(), X_OK), 0) << mac << " -> " << path;
    }
}

TEST(ProgramTable, PathsThatNameNoProgramStayAsGiven) {
    installation::Settings settings;
    settings.systemRoot = "/tmp/root";
    ProgramTable t(settings);
    for (const char* p : {"", "relative/installer", "/usr/bin/", "/usr/bin/.."}) EXPECT_EQ(t.resolve(p), p);
}

}  // namespace
}  // namespace platform::task
