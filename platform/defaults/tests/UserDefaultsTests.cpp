/*
 * Tests the defaults of one domain kept as a JSON file in a settings folder. Values written
 * through one instance are read back by a fresh instance over the same folder. A damaged or
 * unusable file is moved aside under a .damaged- name with one log line. A failed write keeps its
 * value in memory and is tried again, both by synchronize() and by itself. Concurrent writers lose
 * and tear nothing. Most tests use the UserDefaultsFile fixture, which gives each test its own
 * temporary folder and helpers that name the domain's file, list the copies kept aside and decode
 * the file.
 */
#include "platform/defaults/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/defaults/DomainFile.h"
#include "platform/defaults/ProcessDomain.h"
#include "platform/log/Log.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::defaults {
namespace {

using platform::testing::readFile;
using platform::testing::TemporaryFolder;
using platform::testing::writeFile;

// Domain of every fixture test, so its file is this text plus .json inside the fixture's folder.
constexpr const char* domain = "test.domain";

class UserDefaultsFile : public ::testing::Test {
protected:
    std::string file() const { return folder / (std::string(domain) + ".json"); }
    // Entries of the folder whose name starts with the file's and is not the file itself.
    std::vector<std::string> keptAside() const {
        std::vector<std::string> out;
        for (const auto& name : folder.entries())
            if (name.rfind(std::string(domain) + ".json.damaged-", 0) == 0) out.push_back(name);
        return out;
    }
    // The file as it stands on disk, which must always be a whole object of texts.
    Values onDisk() const {
        auto values = decodeValues(readFile(file()));
        // A decode failure fails the test here and still returns an empty map, so callers can
        // compare without touching an error value.
        EXPECT_TRUE(values) << values.error();
        return values ? *values : Values{};
    }

    TemporaryFolder folder;
};

TEST_F(UserDefaultsFile, ANewDefaultsOverTheSameFolderAndDomainReadsWhatWasWritten) {
    // The values reach the encoder's edges: an empty value, non-ASCII bytes, control characters
    // and an embedded NUL, and an empty key. The explicit length 25 keeps everything after the
    // NUL, which a C string would cut off: line, break, tab, nul, quote and five escapes add up to
    // 25.
    const std::map<std::string, std::string> values = {
        {"StateKey", R"({"state":"on","url":"https://example.invalid/a/b"})"},
        {"empty", ""},
        {"unicode", "gr\xC3\xBC\xC3\x9F \xE2\x9C\x93 \xF0\x9F\x98\x80"},
        {"control", std::string("line\nbreak\ttab\0nul\"quote\\", 25)},
        {"", "an empty key"},
    };
    {
        // The inner scope destroys the first instance before the second is made, so the second can
        // only see what reached the disk.
        UserDefaults first(domain, folder.path());
        for (const auto& [key, value] : values) first.set(value, key);
        // A removed key and an overwritten key show that the file holds the final state of each
        // key, not every call.
        first.set("gone soon", "removed");
        first.removeObject("removed");
        first.set("old", "replaced");
        first.set("new", "replaced");
    }
    UserDefaults second(domain, folder.path());
    auto expected = values;
    expected["replaced"] = "new";
    // The whole map must match: removed is absent and replaced holds only the later value.
    EXPECT_EQ(second.dictionaryRepresentation(), expected);
    EXPECT_EQ(second.string("removed"), std::nullopt);
    EXPECT_EQ(second.string("StateKey"), values.at("StateKey"));
    // No temporary file stays behind a finished write.
    EXPECT_EQ(folder.entries(), std::set<std::string>{std::string(domain) + ".json"});
}

// A reader that keeps the shared text can tell an unchanged value by the object alone; every write, also of
// an equal text, gives a new one, and the kept one stays as it was.
TEST_F(UserDefaultsFile, ASharedTextIsTheSameObjectUntilTheKeyIsWrittenAgain) {
    UserDefaults defaults(domain, folder.path());
    EXPECT_EQ(defaults.sharedString("StateKey"), nullptr);
    defaults.set("first", "StateKey");
    auto first = defaults.sharedString("StateKey");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, "first");
    // A second read with no write in between gives the same pointer, and a write to another key
    // does not change it.
    EXPECT_EQ(defaults.sharedString("StateKey"), first);
    defaults.set("other", "another key");
    EXPECT_EQ(defaults.sharedString("StateKey"), first);

    // Writing an equal text still yields a new object, so comparing pointers detects every write
    // to the key, not only a changed content.
    defaults.set("first", "StateKey");
    auto again = defaults.sharedString("StateKey");
    EXPECT_NE(again, first);
    EXPECT_EQ(*again, "first");
    defaults.set("second", "StateKey");
    // Later writes do not touch a text that was already handed out; its holder keeps the value as
    // it was when taken.
    EXPECT_EQ(*first, "first");
    EXPECT_EQ(*defaults.sharedString("StateKey"), "second");
    defaults.removeObject("StateKey");
    // After removal there is no shared text, yet the object a reader still holds stays valid and
    // unchanged.
    EXPECT_EQ(defaults.sharedString("StateKey"), nullptr);
    EXPECT_EQ(*again, "first");
}

TEST_F(UserDefaultsFile, AMissingFolderIsCreatedOnTheFirstWrite) {
    std::string nested = folder / "Library/Preferences";
    UserDefaults defaults(domain, nested);
    EXPECT_TRUE(defaults.synchronize());  // nothing to write yet
    // With nothing pending, synchronize creates no folder; the folders appear only with a real
    // write.
    EXPECT_FALSE(std::filesystem::exists(nested));
    defaults.set("v", "k");
    // The file is written compactly: a single key gives exactly this text, with no spaces or
    // trailing newline.
    EXPECT_EQ(readFile(nested + "/" + domain + ".json"), R"({"k":"v"})");
}

// One kind of damage: name labels the test instance, and bytes are written as the file before the
// defaults open it.
struct Damage {
    const char* name;
    std::string bytes;
    const char* reason;  // found in the log line
};

// gtest prints a parameter through PrintTo; printing only the name keeps raw bytes out of test
// names and failure messages.
void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class DamagedFile : public UserDefaultsFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedFile, ReadsAsEmptyIsLoggedAndKeptAsideUntouched) {
    const Damage& damage = GetParam();
    writeFile(file(), damage.bytes);
    // The capture starts before the constructor, because the damage is found and logged when the
    // file is first read.
    log::Capture capture;
    UserDefaults defaults(domain, folder.path());

    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    auto aside = keptAside();
    // Exactly one copy is kept aside, holding byte for byte what the file held.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(readFile(folder / aside[0]), damage.bytes);
    auto lines = capture.systemLines();
    ASSERT_EQ(lines.size(), 1u);
    // The single line must name the damaged file, the reason and the copy it was moved to.
    EXPECT_NE(lines[0].find(file()), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(damage.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(aside[0]), std::string::npos) << lines[0];

    // A write after recovery makes a fresh, valid file and leaves the kept copy unchanged and
    // alone.
    defaults.set("fresh", "k");
    EXPECT_EQ(onDisk(), (Values{{"k", "fresh"}}));
    EXPECT_EQ(keptAside(), aside);
    EXPECT_EQ(readFile(folder / aside[0]), damage.bytes);
}

// Invalid JSON, JSON of the wrong shape and values that are not texts are each damage. An empty
// file counts as not JSON, and so do NUL bytes after an otherwise whole object.
INSTANTIATE_TEST_SUITE_P(
    UserDefaults, DamagedFile,
    ::testing::Values(Damage{"NotJson", "{\"k\": \"v\"", "not JSON"},
                      Damage{"Empty", "", "not JSON"},
                      Damage{"Array", R"(["k","v"])", "not a JSON object"},
                      Damage{"Text", R"("k")", "not a JSON object"},
                      Damage{"NumberValue", R"({"k":"v","n":1})", "the value of key \"n\" is not a text"},
                      Damage{"NullValue", R"({"k":null})", "the value of key \"k\" is not a text"},
                      Damage{"NestedObject", R"({"k":{"v":"w"}})", "the value of key \"k\" is not a text"},
                      Damage{"NotUtf8", "{\"k\":\"\xFF\xFE\"}", "not JSON"},
                      Damage{"TornTail", std::string(R"({"k":"v"})") + std::string(3, '\0'), "not JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserDefaultsFile, SomethingUnreadableInTheFilesPlaceIsLoggedAndKeptAside) {
    // Neither can be read as a file, whoever runs the test; a pipe must not stall the start either.
    struct Case {
        const char* name;
        // make builds the entry at the file's path. type is what the kept-aside entry must still
        // be afterwards, which shows it was renamed rather than read or replaced.
        std::function<void(const std::string&)> make;
        std::filesystem::file_type type;
    };
    const Case cases[] = {
        {"folder",
         [](const std::string& path) {
             std::filesystem::create_directory(path);
             writeFile(path + "/inside", "kept");
         },
         std::filesystem::file_type::directory},
        {"pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         std::filesystem::file_type::fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own folder, since the previous case leaves a kept-aside entry
        // behind.
        TemporaryFolder here;
        std::string path = here / (std::string(domain) + ".json");
        c.make(path);
        log::Capture capture;
        UserDefaults defaults(domain, here.path());

        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        std::vector<std::string> aside;
        // Unlike keptAside(), this listing does not check the prefix: any entry containing
        // .damaged- counts.
        for (const auto& name : here.entries())
            if (name.find(".damaged-") != std::string::npos) aside.push_back(name);
        ASSERT_EQ(aside.size(), 1u);
        // symlink_status does not follow links, so the type seen is that of the entry itself.
        EXPECT_EQ(std::filesystem::symlink_status(here / aside[0]).type(), c.type);
        ASSERT_EQ(capture.systemLines().size(), 1u);
        EXPECT_NE(capture.systemLines()[0].find(path + " cannot be used (not a regular file)"), std::string::npos)
            << capture.systemLines()[0];

        // Once the odd entry is moved aside, a write creates a regular file in its place.
        defaults.set("v", "k");
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(readFile(path), R"({"k":"v"})");
    }
}

TEST_F(UserDefaultsFile, ASecondDamageDoesNotReplaceTheFirstKeptCopy) {
    // Each instance below is created and at once destroyed, so only the constructor's handling of
    // the damaged file takes place.
    writeFile(file(), "first damage");
    { UserDefaults defaults(domain, folder.path()); }
    writeFile(file(), "second damage");
    { UserDefaults defaults(domain, folder.path()); }
    auto aside = keptAside();
    // Two copies exist, so the name of a kept copy must differ for each damage of the same domain.
    ASSERT_EQ(aside.size(), 2u);
    std::set<std::string> contents;
    for (const auto& name : aside) contents.insert(readFile(folder / name));
    EXPECT_EQ(contents, (std::set<std::string>{"first damage", "second damage"}));
}

TEST_F(UserDefaultsFile, AFailedWriteIsLoggedKeepsTheValueAndIsRetriedBySynchronize) {
    // A file where the settings folder should be: the folder cannot be made, whoever runs the test.
    std::string blocker = folder / "blocker";
    writeFile(blocker, "");
    std::string settings = blocker + "/Preferences";
    log::Capture capture;
    UserDefaults defaults(domain, settings);

    // set tries to write at once and fails because blocker is a file, yet the value stays readable
    // from memory.
    defaults.set("kept in memory", "k");
    EXPECT_EQ(defaults.string("k"), "kept in memory");
    ASSERT_FALSE(capture.systemLines().empty());
    EXPECT_NE(capture.systemLines()[0].find("Could not write the settings file " + settings + "/" + domain + ".json"),
              std::string::npos)
        << capture.systemLines()[0];
    // synchronize reports failure while the blocker still stands.
    EXPECT_FALSE(defaults.synchronize());

    std::filesystem::remove(blocker);
    // With the blocker gone, the same call creates blocker/Preferences and writes the file, as a
    // fresh instance confirms.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(domain, settings).string("k"), "kept in memory");
}

// Nobody calls synchronize() or writes again: the defaults try again by themselves, with a line each time,
// until the file can be written, and say when it is.
TEST_F(UserDefaultsFile, AFailedWriteIsTriedAgainByItselfUntilItLands) {
    std::string blocker = folder / "blocker";
    writeFile(blocker, "");
    std::string settings = blocker + "/Preferences";
    const std::string path = settings + "/" + domain + ".json";
    log::Capture capture;
    UserDefaults defaults(domain, settings);
    // Counts the lines that begin with the failure text for this path; rfind at position 0 is a
    // prefix test.
    auto failures = [&](const std::vector<log::Line>& lines) {
        long n = 0;
        for (const auto& line : lines) n += line.text.rfind("Could not write the settings file " + path, 0) == 0;
        return n;
    };

    defaults.set("kept in memory", "k");
    // The set itself makes exactly one attempt before it returns.
    EXPECT_EQ(failures(capture.lines()), 1);
    // The first failure also announces that writing will be tried again.
    EXPECT_TRUE(capture.waitForSystemLine("The values of " + std::string(domain) + " are kept in memory and written to " +
                                          path + " again until that succeeds"));
    // A second failure line appears with no further call, so the retry runs by itself; the wait is
    // bounded at 10 seconds.
    ASSERT_TRUE(capture.waitUntil([&](const auto& lines) { return failures(lines) >= 2; }, std::chrono::seconds(10)))
        << "no second try";

    std::filesystem::remove(blocker);
    // The defaults must find the path free on their own, write the file and log the recovery
    // within 20 seconds.
    ASSERT_TRUE(capture.waitFor(
        [&](const log::Line& line) {
            return line.text.rfind("The settings file " + path + " holds the values of " + domain + " again, after ",
                                   0) == 0;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(UserDefaults(domain, settings).string("k"), "kept in memory");
    // After the write in the background, nothing is pending, so synchronize succeeds.
    EXPECT_TRUE(defaults.synchronize());
}

TEST_F(UserDefaultsFile, ADomainThatNamesNoFileStaysInMemory) {
    // None of these names a file inside the folder: empty, the dot names, a parent step and a
    // slash.
    for (std::string bad : {"", ".", "..", "../escape", "a/b"}) {
        SCOPED_TRACE(bad);
        log::Capture capture;
        UserDefaults defaults(bad, folder.path());
        // One log line per refused domain, written while the instance is made.
        EXPECT_EQ(capture.systemLines().size(), 1u);
        defaults.set("v", "k");
        EXPECT_EQ(defaults.string("k"), "v");
        // The values live in memory only, so synchronize fails and no path is set.
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_TRUE(defaults.filePath().empty());
    }
    // Nothing appeared in the folder or one level above it, so ../escape did not leave the folder.
    EXPECT_TRUE(folder.entries().empty());
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/../escape.json"));
}

TEST_F(UserDefaultsFile, TextsThatAreNotUtf8AreRefusedWithALogLineAndTheRestSurviveARestart) {
    const std::string accepted[] = {"plain", "\xC2\xA9", "\xE2\x82\xAC", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80",
                                    "\xF4\x8F\xBF\xBF"};
    const std::string refused[] = {
        "\xC3\x28",          // a lead byte without its continuation
        "\x80",              // a continuation alone
        "\xC0\xAF",          // an overlong "/"
        "\xE0\x80\xAF",      // the same, three bytes long
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xE2\x82",          // cut short
        "\xFF",
    };
    UserDefaults defaults(domain, folder.path());
    Values expected;
    for (size_t i = 0; i < std::size(accepted); ++i) {
        std::string key = "accepted" + std::to_string(i);
        defaults.set(accepted[i], key);
        expected[key] = accepted[i];
    }
    // The capture starts after the accepted writes, so only the refusals are counted.
    log::Capture capture;
    for (const std::string& bad : refused) {
        // Each bad text is tried once as a value and once as a key; both are refused, which gives
        // two lines per text.
        defaults.set(bad, "value");
        defaults.set("v", bad);
    }
    EXPECT_EQ(capture.systemLines().size(), 2 * std::size(refused));
    // A fresh instance sees only the accepted keys, so no refused value or key reached the file.
    auto kept = UserDefaults(domain, folder.path()).dictionaryRepresentation();
    EXPECT_EQ((Values(kept.begin(), kept.end())), expected);
    // The live instance holds no more than the file, so a refusal leaves memory unchanged too.
    EXPECT_EQ(defaults.dictionaryRepresentation(), kept);
}

TEST_F(UserDefaultsFile, TemporaryFilesOfDeadWritersAreRemovedAtStart) {
    // A child that exits at once and is reaped gives a process id whose process has ended.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Temporary names end in a process id and a number; the test expects the id to decide which
    // files go.
    std::string base = std::string(domain) + ".json.tmp-";
    std::string dead = base + std::to_string(child) + "-0";
    std::string live = base + "1-0";  // pid 1 lives as long as the machine
    std::string own = base + std::to_string(::getpid()) + "-999999";
    // Each file holds a cut-off object, as an interrupted write would leave.
    for (const auto& name : {dead, live, own}) writeFile(folder / name, "{\"k\":");

    UserDefaults defaults(domain, folder.path());
    // Only the ended process's file is removed; those naming a live process, this one included,
    // stay.
    EXPECT_EQ(folder.entries(), (std::set<std::string>{live, own}));
}

TEST_F(UserDefaultsFile, ManyThreadsLoseNothingAndTearNothing) {
    UserDefaults defaults(domain, folder.path());
    constexpr int ownKeyWriters = 4, sharedWriters = 2, readers = 2, rounds = 150;
    // Values of the shared key are long runs of one letter: a torn one would mix letters or lengths.
    auto sharedValue = [](int writer, int round) {
        // The letter depends on the writer and the round, and the length grows with the round. For
        // example, writer 1 in round 4 gives 'a' + 3 + 1 = 'e', repeated 4100 times.
        return std::string(4096 + round, static_cast<char>('a' + writer * 3 + round % 3));
    };
    std::atomic<bool> writing{true};
    std::atomic<int> torn{0}, missing{0}, reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < ownKeyWriters; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                // Keys cycle through ten names per writer, so round 13 writes "13" to key3.
                std::string key = "writer" + std::to_string(w) + ".key" + std::to_string(r % 10);
                defaults.set(std::to_string(r), key);
                // A read right after one's own set must find a value, never nothing.
                if (defaults.string(key) == std::nullopt) ++missing;
            }
        });
    for (int w = 0; w < sharedWriters; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) defaults.set(sharedValue(w, r), "shared");
        });
    for (int t = 0; t < readers; ++t)
        threads.emplace_back([&] {
            // Readers run until every writer has been joined, so they overlap all the writes.
            while (writing.load()) {
                if (auto v = defaults.string("shared")) {
                    ++reads;
                    const std::string& s = *v;
                    // A whole value is at least 4096 copies of one letter; a mix of two values
                    // would fail this check.
                    bool whole = s.size() >= 4096 && std::all_of(s.begin(), s.end(), [&](char c) { return c == s[0]; });
                    if (!whole) ++torn;
                }
            }
        });
    // The first six threads are the writers. Joining them before clearing writing keeps the
    // readers busy until the last write ends.
    for (int i = 0; i < ownKeyWriters + sharedWriters; ++i) threads[static_cast<size_t>(i)].join();
    writing = false;
    for (auto& t : threads)
        if (t.joinable()) t.join();

    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    EXPECT_GT(reads.load(), 0);
    auto values = defaults.dictionaryRepresentation();
    for (int w = 0; w < ownKeyWriters; ++w)
        for (int k = 0; k < 10; ++k) {
            // The last round that wrote key k.
            int last = k + 10 * ((rounds - 1 - k) / 10);
            EXPECT_EQ(values["writer" + std::to_string(w) + ".key" + std::to_string(k)], std::to_string(last));
        }
    std::set<std::string> lastShared;
    for (int w = 0; w < sharedWriters; ++w) lastShared.insert(sharedValue(w, rounds - 1));
    // The shared key holds one writer's final value; which writer comes last depends on
    // scheduling.
    EXPECT_EQ(lastShared.count(values["shared"]), 1u);
    // Forty own keys plus the shared one, so no stray key appeared.
    EXPECT_EQ(values.size(), static_cast<size_t>(ownKeyWriters * 10 + 1));

    // Every write went through to the file before it returned, so the file already holds the final state.
    Values disk = onDisk();
    // Converting the file's map to std::map allows a direct comparison with the map held in
    // memory.
    EXPECT_EQ((std::map<std::string, std::string>(disk.begin(), disk.end())), values);
    EXPECT_EQ(UserDefaults(domain, folder.path()).dictionaryRepresentation(), values);
}

TEST(UserDefaults, TheStandardDomainIsTheExecutablesName) {
    // The expected text is the name of this test binary.
    EXPECT_EQ(processDomain(), "platform_defaults_tests");
}

}  // namespace
}  // namespace platform::defaults
