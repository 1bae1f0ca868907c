/*
 * Unit tests for the code seal helpers: escaping and unescaping tokens, writing and parsing a
 * manifest, finding the first difference between a sealed description and a present one, and
 * describing a bundle on disk. The cases fix the manifest's text format, the wording of each
 * reported difference, and which parts of a bundle the description leaves out.
 */
#include "outside/tools/CodeSeal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/testing/TemporaryFolder.h"

namespace outside::tools {
namespace {

namespace fs = std::filesystem;

// Each raw value must come back unchanged from escapeToken followed by unescapeToken. The escaped
// form must hold no blank or line feed. The set covers empty text, an embedded NUL (built with an
// explicit length of 3), a literal percent sign, and text that already looks escaped.
TEST(CodeSeal, TokensRoundTripAndNeverHoldBlanksOrLineFeeds) {
    for (std::string raw : {std::string(""), std::string("plain"), std::string("two words"),
                            std::string("100%"), std::string("line\nfeed"), std::string("caf\xC3\xA9"),
                            std::string("a\0b", 3), std::string("%41")}) {
        std::string token = escapeToken(raw);
        EXPECT_EQ(token.find_first_of(" \n"), std::string::npos) << token;
        EXPECT_EQ(unescapeToken(token), raw) << token;
    }
}

// Entries are stored in their escaped form, so the path with a blank appears with %20.
// sealedFiles() gives 1 for these two entries, one folder and one file.
TEST(CodeSeal, AManifestReadsBackAsWritten) {
    Manifest m{"vx.fixture.Acme", "CN=vx test signing", "2026-01-02T03:04:05Z",
               {"folder Contents", "file " + sha256Hex("x") + " Contents/Info%20File.plist"}};
    std::string error;
    auto back = parseManifest(m.text(), &error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->identifier, m.identifier);
    EXPECT_EQ(back->authority, m.authority);
    EXPECT_EQ(back->signedAt, m.signedAt);
    EXPECT_EQ(back->entries, m.entries);
    EXPECT_EQ(back->sealedFiles(), 1u);
}

// Each of these is refused: an empty text, header version 2, identifier and authority in swapped
// order, a file entry without its path, an unknown kind, a folder entry with an extra field, and a
// last line without its line feed. Every refusal must also fill in a reason.
TEST(CodeSeal, MalformedManifestsAreRefused) {
    const std::string head = "vx-code-seal 1\nidentifier a\nauthority b\nsigned c\n";
    for (const std::string& text : {std::string(""), std::string("vx-code-seal 2\nidentifier a\nauthority b\nsigned c\n"),
                                    std::string("vx-code-seal 1\nauthority b\nidentifier a\nsigned c\n"),
                                    head + "file abc\n", head + "socket x y\n", head + "folder a b\n",
                                    head + "folder a"}) {
        std::string error;
        EXPECT_FALSE(parseManifest(text, &error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

// A changed hash reads as modified, and a changed kind names both kinds. A line only in sealed
// reads as removed, and one only in present as added. Equal lists give nullopt.
TEST(CodeSeal, TheFirstDifferenceIsNamed) {
    const std::string h1 = sha256Hex("1"), h2 = sha256Hex("2");
    const std::vector<std::string> sealed{"folder A", "file " + h1 + " A/b", "file " + h1 + " A/c"};
    struct Case {
        std::vector<std::string> present;
        std::optional<std::string> difference;
    };
    const std::vector<Case> cases{
        {sealed, std::nullopt},
        {{"folder A", "file " + h2 + " A/b", "file " + h1 + " A/c"}, "file modified: A/b"},
        {{"folder A", "exec " + h1 + " A/b", "file " + h1 + " A/c"}, "file changed from file to exec: A/b"},
        {{"folder A", "file " + h1 + " A/b"}, "file removed: A/c"},
        {{"folder A", "file " + h1 + " A/a", "file " + h1 + " A/b", "file " + h1 + " A/c"}, "file added: A/a"},
        {{"folder A", "link x A/b", "file " + h1 + " A/c"}, "file changed from file to link: A/b"},
    };
    for (const Case& c : cases) EXPECT_EQ(firstDifference(sealed, c.present), c.difference);
}

// The result leaves out _CodeSignature and everything in it. The owner-executable file is listed
// as exec, and the link carries its target where a hash would be. Lines are ordered by path, which
// puts Contents/link after Contents/MacOS/run.
TEST(CodeSeal, TheBundleDescriptionLeavesOutTheSealAndSortsByPath) {
    platform::testing::TemporaryFolder folder("vx-seal");
    const fs::path b = folder.path();
    fs::create_directories(b / "Contents/_CodeSignature");
    fs::create_directories(b / "Contents/MacOS");
    std::ofstream(b / "Contents/_CodeSignature/CodeResources") << "anything";
    std::ofstream(b / "Contents/MacOS/run") << "x";
    fs::permissions(b / "Contents/MacOS/run", fs::perms::owner_all);
    std::ofstream(b / "Contents/Info.plist") << "y";
    fs::create_symlink("MacOS/run", b / "Contents/link");
    std::string error;
    auto lines = describeBundle(b, &error);
    ASSERT_TRUE(lines) << error;
    EXPECT_EQ(*lines, (std::vector<std::string>{"folder Contents", "file " + sha256Hex("y") + " Contents/Info.plist",
                                                "folder Contents/MacOS",
                                                "exec " + sha256Hex("x") + " Contents/MacOS/run",
                                                "link MacOS/run Contents/link"}));
}

}  // namespace
}  // namespace outside::tools
