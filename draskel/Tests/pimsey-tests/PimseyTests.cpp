// Pimsey runs from its bundle in the build tree with the daemon's environment (system root, XPC folder, peer
// folders), its standard input fed by the test and its standard output kept apart, byte for byte, from its
// log on standard error.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "draskel/Tests/halvek-tests/HalvekTest.h"
#include "platform/testing/ProgramProcess.h"

namespace {

using halvek::testing::HalvekTest;
using platform::testing::ProgramProcess;

// The menu is printed once at start and again after every line the program reads; code 2 has no
// entry, and the tests below expect it to be answered as unknown.
const std::string kMenu =
    "Enter a command code (0 to exit):\n"
    "1: activateNativeService\n"
    "3: startScanning\n"
    "4: stopScanning\n";

// What the console prints for a code that it sends, the menu that follows included.
std::string sent(const std::string& announcement, const std::string& name) {
    // For example, sent("Starting scanning...", "startScanning") gives the announcement line, then
    // "Selected command: startScanning", then the one-command JSON list with an empty payload, and
    // then the whole menu again.
    return announcement + "\nSelected command: " + name + "\n[{\"commandName\":\"" + name + "\",\"payload\":{}}]\n" +
           kMenu;
}
const std::string kActivated = sent("Activating native service...", "activateNativeService");
const std::string kStarted = sent("Starting scanning...", "startScanning");
const std::string kStopped = sent("Stopping scanning...", "stopScanning");

// The end of a session that handed the library a command.
const std::string kExitingWithCommands =
    "Exiting...\nCommands still queued in the library are dropped, and so are the events still to come.\n";

// The line is echoed as read, minus its line feed and at most one carriage return before it, so
// the input "1\r\r\n" is echoed as "1\r".
std::string unknown(const std::string& line) { return "Unknown command code: " + line + "\n" + kMenu; }

// The result has no line end, because it is matched against whole log lines.
std::string received(const std::string& event) { return "Received event: " + event; }

// The predicate matches log lines (standard error) whose text is exactly equal, never standard
// output.
std::function<bool(const ProgramProcess::Line&)> isText(const std::string& text) {
    return [text](const ProgramProcess::Line& l) { return l.logged && l.text == text; };
}

// Position of the first log line with this text; -1 when none.
long logIndex(const std::vector<ProgramProcess::Line>& lines, const std::string& text) {
    // The scan is linear and stops at the first match, so the order checks below compare first
    // occurrences.
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].logged && lines[i].text == text) return static_cast<long>(i);
    return -1;
}

// The tests use start(), environment(), root and stateEvent() from HalvekTest; each test starts
// its own daemon when it needs one.
class PimseyTest : public HalvekTest {
protected:
    // The default bundle is the one in the build tree; extra entries are added to the environment
    // that environment() builds, and the executable is looked up inside the bundle's
    // Contents/MacOS.
    std::unique_ptr<ProgramProcess> startPimsey(const std::string& bundle = VX_PIMSEY_BUNDLE,
                                                const std::vector<std::string>& extra = {}) {
        ProgramProcess::Options options;
        options.executable = bundle + "/Contents/MacOS/Pimsey";
        options.environment = environment(extra);
        // Fed input lets the test write codes while the program runs; a separate standard output
        // lets standardOutput() be compared exactly, without any log lines mixed in.
        options.feedInput = true;
        options.separateStandardOutput = true;
        return std::make_unique<ProgramProcess>(std::move(options));
    }

    // Feeds the whole input, ends it, and expects the program to end with status 0.
    std::unique_ptr<ProgramProcess> runPimsey(const std::string& input) {
        auto pimsey = startPimsey();
        EXPECT_TRUE(pimsey->input(input));
        // Ending the input ends the session even without a 0, as the empty-input case below shows.
        pimsey->closeInput();
        EXPECT_EQ(pimsey->waitForExit(), 0);
        return pimsey;
    }
};

TEST_F(PimseyTest, OnlyWholeLinesThatAreCodesCountAndNothingElseIsSent) {
    auto daemon = start();
    struct Case {
        std::string name;
        std::string input;
        std::string output;  // after the first menu
    };
    // Each case is fed whole and then ended. A line feed ends a line and one carriage return
    // before it is dropped, so "\r\n2\r\n" reads as "" and then "2". Invalid UTF-8 is shown with
    // U+FFFD, whose UTF-8 bytes are EF BF BD.
    const std::vector<Case> cases{
        {"lines that are no codes", "\n 1\n1 \n01\n2\n0\n",
         unknown("") + unknown(" 1") + unknown("1 ") + unknown("01") + unknown("2") + "Exiting...\n"},
        {"carriage returns before the line feeds", "\r\n2\r\n01\r\n1\r\r\n0\r\n",
         unknown("") + unknown("2") + unknown("01") + unknown("1\r") + "Exiting...\n"},
        {"nothing is read after 0", "0\n1\n3\n", "Exiting...\n"},
        {"a last line without a line feed, then the end of the input", "2\n01", unknown("2") + unknown("01") + "Exiting...\n"},
        {"0 without a line feed", "0", "Exiting...\n"},
        {"a carriage return without a line feed is part of the line", "0\r", unknown("0\r") + "Exiting...\n"},
        {"no input at all", "", "Exiting...\n"},
        {"bytes that are not UTF-8", "\xff" "1\n", unknown("\xef\xbf\xbd" "1") + "Exiting...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto pimsey = runPimsey(c.input);
        EXPECT_EQ(pimsey->standardOutput(), kMenu + c.output);
        // No "Received event: " line means the library produced no event for any of these inputs.
        EXPECT_EQ(pimsey->count([](const ProgramProcess::Line& l) { return l.text.rfind("Received event: ", 0) == 0; }), 0);
    }
    // The count covers every case in the loop, so no input reached the daemon at all.
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "New connection to daemon!"), 0);
}

TEST_F(PimseyTest, CodesOneThreeAndFourReachTheDaemonAndItsEventsAreLogged) {
    auto daemon = start();
    auto pimsey = startPimsey();

    // A carriage return before the line feed is accepted for a real code too.
    ASSERT_TRUE(pimsey->input("1\r\n"));
    ASSERT_TRUE(daemon->waitForLine("Client called activate native service!"));
    ASSERT_TRUE(pimsey->waitForText(received(stateEvent(false, true))));
    // The library names Pimsey's own bundle as the owner, not the options' "Not real".
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(),
                                       "Client called initialize: InitOptions(ownerApplicationName: "
                                       "Optional(\"Pimsey\"), currentTimestamp: 0)"),
              1);

    ASSERT_TRUE(pimsey->input("3\n"));
    ASSERT_TRUE(daemon->waitForLine("Client called startScanning!"));
    ASSERT_TRUE(pimsey->waitForText(received(stateEvent(true, true))));

    // The activation's state came already (twice: from the command and from the store's observer).
    const long stoppedBefore = pimsey->count(isText(received(stateEvent(false, true))));
    ASSERT_TRUE(pimsey->input("4\n"));
    ASSERT_TRUE(daemon->waitForLine("Client called stopScanning!"));
    ASSERT_TRUE(pimsey->waitForText(received(stateEvent(false, true)), stoppedBefore + 1));

    // A second "1" goes over the connection the library already has.
    ASSERT_TRUE(pimsey->input("1\n"));
    // The 2 waits for the second occurrence of the line, from the second activation.
    ASSERT_TRUE(daemon->waitForLine("Client called activate native service!", 2));
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "New connection to daemon!"), 1);

    pimsey->closeInput();
    ASSERT_EQ(pimsey->waitForExit(), 0);
    // The output holds one block for each code in the order sent, and the exit text that mentions
    // queued commands, because commands were handed over.
    EXPECT_EQ(pimsey->standardOutput(),
              kMenu + kActivated + kStarted + kStopped + kActivated + kExitingWithCommands);

    const auto lines = pimsey->lines();
    // The launcher's start line must come before the CLI launch line in the log.
    long start = logIndex(lines, "Start Launcher");
    long launching = logIndex(lines, "Launching CLI...");
    EXPECT_NE(start, -1);
    EXPECT_GT(launching, start);
    // Every event shows twice: the library's line first, then the callback's.
    for (const std::string& event : {stateEvent(false, true), stateEvent(true, true)}) {
        SCOPED_TRACE(event);
        // The library's trigger line must come before the callback's received line for the same
        // event.
        long triggered = logIndex(lines, "Triggering Event: " + event);
        EXPECT_NE(triggered, -1);
        EXPECT_GT(logIndex(lines, received(event)), triggered);
    }
}

TEST_F(PimseyTest, ScanningBeforeTheFirstActivationGetsTheAllFalseStateWithoutReachingTheDaemon) {
    auto daemon = start();
    auto pimsey = startPimsey();

    ASSERT_TRUE(pimsey->input("3\n4\n"));
    // The 2 means two all-false events are expected, one for code 3 and one for code 4, with no
    // connection made.
    ASSERT_TRUE(pimsey->waitForText(received(stateEvent(false, false)), 2));
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "New connection to daemon!"), 0);

    // The connection comes with the first "1", and the daemon's stored state stayed unchanged.
    ASSERT_TRUE(pimsey->input("1\n"));
    ASSERT_TRUE(pimsey->waitForText(received(stateEvent(false, true))));
    // Scanning codes sent before the activation never reach the daemon, even after it connects.
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "Client called startScanning!"), 0);
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "Client called stopScanning!"), 0);

    ASSERT_TRUE(pimsey->input("0\n"));
    ASSERT_EQ(pimsey->waitForExit(), 0);
    // The console still prints its blocks for 3 and 4, although the daemon never saw them.
    EXPECT_EQ(pimsey->standardOutput(), kMenu + kStarted + kStopped + kActivated + kExitingWithCommands);
}

TEST_F(PimseyTest, WithoutTheDaemonAnActivationGetsTheAllFalseState) {
    // No daemon is started in this test, so the activation has nothing to connect to.
    auto pimsey = startPimsey();
    ASSERT_TRUE(pimsey->input("1\n"));
    ASSERT_TRUE(pimsey->waitForText(received(stateEvent(false, false))));
    ASSERT_TRUE(pimsey->input("0\n"));
    EXPECT_EQ(pimsey->waitForExit(), 0);
}

TEST_F(PimseyTest, TheDaemonServesPimseyOnlyFromAnAllowedFolder) {
    const std::string applications = root + "/Applications";
    // The daemon serves only peers whose executable lies under root/Applications.
    auto daemon = start({"VX_PEER_EXECUTABLE_FOLDERS=" + applications});

    // The build-tree bundle lies outside the allowed folder, so it gets the all-false state and
    // the daemon logs no connection.
    auto refused = startPimsey();
    ASSERT_TRUE(refused->input("1\n"));
    ASSERT_TRUE(refused->waitForText(received(stateEvent(false, false))));
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "New connection to daemon!"), 0);
    refused->closeInput();
    EXPECT_EQ(refused->waitForExit(), 0);

    const std::string installed = applications + "/Pimsey.app";
    std::filesystem::create_directories(installed);
    // The recursive copy puts the bundle's contents into the Pimsey.app folder created just above.
    std::filesystem::copy(VX_PIMSEY_BUNDLE, installed, std::filesystem::copy_options::recursive);
    auto served = startPimsey(installed);
    ASSERT_TRUE(served->input("1\n"));
    ASSERT_TRUE(served->waitForText(received(stateEvent(false, true))));
    // The daemon's texts cover both runs, so a count of 1 means only the installed copy connected.
    EXPECT_EQ(halvek::testing::countOf(daemon->texts(), "New connection to daemon!"), 1);
}

TEST_F(PimseyTest, ADisplayThatCannotBeOpenedIsNeverTriedSinceNoWindowIsShown) {
    // The X display cannot be opened, Wayland is emptied, and headless mode is turned off, so any
    // attempt to show a window would show up in the log.
    auto pimsey = startPimsey(VX_PIMSEY_BUNDLE, {"DISPLAY=:65000", "WAYLAND_DISPLAY=", "VX_APPKIT_HEADLESS=0"});
    ASSERT_TRUE(pimsey->input("2\n0\n"));
    EXPECT_EQ(pimsey->waitForExit(), 0);
    EXPECT_EQ(pimsey->standardOutput(), kMenu + unknown("2") + "Exiting...\n");
    for (const auto& line : pimsey->lines()) {
        // No log line may mention "display" or start with "appkit: "; the raw line is printed when
        // this fails.
        EXPECT_EQ(line.text.find("display"), std::string::npos) << line.raw;
        EXPECT_NE(line.text.rfind("appkit: ", 0), 0u) << line.raw;
    }
    // The program still reaches its CLI launch with those settings.
    EXPECT_NE(logIndex(pimsey->lines(), "Launching CLI..."), -1);
}

TEST_F(PimseyTest, ZeroEndsAtOnceWhileCommandsAreStillQueued) {
    auto daemon = start();
    // Ended while the library's threads are busy with the commands before it, every time.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        auto pimsey = runPimsey("1\n3\n4\n0\n");
        EXPECT_EQ(pimsey->standardOutput(), kMenu + kActivated + kStarted + kStopped + kExitingWithCommands);
    }
}

}  // namespace
