/*
 * Tests of reading property lists and bundles. They cover XML and binary parsing, the document
 * order of dictionary keys, the round trip through toXml, and the refusal of damaged input. They
 * also cover a bundle's lookups of Info.plist keys, its executable and resources, how an unusable
 * Info.plist is reported, the main bundle of a plain executable, and the Foundation-style
 * description text. Each bundle test builds its files in its own TemporaryFolder with writeFile.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/bundle/Bundle.h"
#include "platform/testing/TemporaryFolder.h"

namespace platform::bundle {
namespace {

// Shared Info.plist for the parsing and bundle tests. Uninstall lists zeta before alpha, so the
// order check fails for a parser that sorts keys. NotText is an integer, so text lookups can be
// seen to refuse a non-text value.
const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.acme</string>
  <key>CFBundleExecutable</key><string>Acme</string>
  <key>PMIExtensionMachServiceName</key><string>com.example.selvane.xpc</string>
  <key>NotText</key><integer>5</integer>
  <key>PMIWrenlow</key>
  <dict>
    <key>UIPath</key><string>../UI.app</string>
    <key>Prerequisites</key>
    <dict>
      <key>Uninstall</key>
      <dict>
        <key>zeta</key><dict><key>UninstallerApplicationID</key><string>z</string></dict>
        <key>alpha</key><dict><key>UninstallerApplicationID</key><string>a</string></dict>
      </dict>
    </dict>
  </dict>
  <key>Flag</key><true/>
  <key>List</key><array><string>a</string><integer>2</integer></array>
</dict>
</plist>)";

TEST(PropertyList, ParsesXmlKeepingDictionaryOrder) {
    auto p = PropertyList::parse(kInfo);
    ASSERT_TRUE(p);
    EXPECT_EQ(*(*p)["CFBundleIdentifier"]->text(), "com.example.acme");
    EXPECT_EQ(*(*p)["NotText"]->integer(), 5);
    EXPECT_TRUE(*(*p)["Flag"]->flag());
    EXPECT_EQ((*p)["List"]->array()->size(), 2u);
    // Three nested lookups reach the Uninstall dictionary. Its entries keep the document's order,
    // zeta then alpha, not sorted order.
    const auto* uninstall = (*(*(*p)["PMIWrenlow"])["Prerequisites"])["Uninstall"]->dictionary();
    ASSERT_EQ(uninstall->size(), 2u);
    EXPECT_EQ((*uninstall)[0].first, "zeta");
    EXPECT_EQ((*uninstall)[1].first, "alpha");
    // A key that is absent gives a null pointer, not an empty value.
    EXPECT_EQ((*p)["missing"], nullptr);
}

TEST(PropertyList, XmlRoundTripAndGarbage) {
    PropertyList value(PropertyList::Dictionary{{"Label", "a b"}, {"Args", PropertyList::Array{"x", "y"}}});
    // The toXml output, parsed back, must compare equal through the variant's defaulted ==, so
    // texts, the array and key order all survive the trip.
    auto back = PropertyList::parse(value.toXml());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    // Empty input, XML cut off inside a dictionary, and bytes that are neither form all give none
    // rather than a partial value.
    EXPECT_FALSE(PropertyList::parse(""));
    EXPECT_FALSE(PropertyList::parse("<plist><dict><key>a</key>"));
    EXPECT_FALSE(PropertyList::parse(std::string(100, '\xff')));
}

// Found by fuzzing: binary property lists whose text or key holds a NUL made libplist assert, which ends
// the process. They are refused as damaged; the same lists without the NUL read.
TEST(PropertyList, ABinaryListWithANulInATextOrKeyIsRefusedWithoutEndingTheProcess) {
    for (const char* seed : {"binary-text-holding-a-nul", "binary-key-holding-a-nul"}) {
        SCOPED_TRACE(seed);
        std::string bytes = platform::testing::readFile(std::string(VX_SOURCE_DIR "/fuzz/seeds/fuzz_infoPlist/") + seed);
        // A seed that is missing would read as empty, and empty input is refused too, so this
        // keeps the loop from passing without the seed.
        ASSERT_FALSE(bytes.empty());
        EXPECT_FALSE(PropertyList::parse(bytes));
    }
    // The binary form of {"a\0b": "x"} and {"a": "x\0y"}, and of the same without the NULs.
    auto binary = [](const std::string& key, const std::string& value) {
        // The builder lays out the header, a one-entry dictionary, the key and the value, then the
        // offset table and the 32-byte trailer.
        std::string b = "bplist00";
        b += '\xD1';  // a dictionary of one entry: key object 1, value object 2
        b += '\x01';
        b += '\x02';
        b += static_cast<char>(0x50 | key.size()) + key;
        b += static_cast<char>(0x50 | value.size()) + value;
        // Offsets follow from the layout: eight header bytes and three dictionary bytes put the
        // key at 11. For key "ab" and value "xy", the value starts at 14 and the table at 17.
        std::size_t keyAt = 11, valueAt = keyAt + 1 + key.size(), tableAt = valueAt + 1 + value.size();
        // The offset table: the dictionary at byte 8, straight after the header, then the key and
        // the value.
        b += std::string{'\x08', static_cast<char>(keyAt), static_cast<char>(valueAt)};
        std::string trailer(32, '\0');
        trailer[6] = 1;   // offset size
        trailer[7] = 1;   // reference size
        trailer[15] = 3;  // objects
        // The last trailer byte holds the table's offset; one byte is enough since these lists
        // stay far below 256 bytes.
        trailer[31] = static_cast<char>(tableAt);
        return b + trailer;
    };
    EXPECT_FALSE(PropertyList::parse(binary(std::string("a\0b", 3), "x")));
    EXPECT_FALSE(PropertyList::parse(binary("a", std::string("x\0y", 3))));
    // The same layout without a NUL parses, so the refusals above come from the NUL and not from
    // the hand-built bytes.
    auto fine = PropertyList::parse(binary("ab", "xy"));
    ASSERT_TRUE(fine);
    ASSERT_TRUE((*fine)["ab"]);
    EXPECT_EQ(*(*fine)["ab"]->text(), "xy");
}

TEST(Bundle, ReadsInfoPlistAndResources) {
    platform::testing::TemporaryFolder folder;
    std::string app = folder / "Acme.app";
    platform::testing::writeFile(app + "/Contents/Info.plist", kInfo);
    platform::testing::writeFile(app + "/Contents/Resources/icon.icns", "icon");
    auto b = Bundle::at(app);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bundleIdentifier(), "com.example.acme");
    EXPECT_EQ(b->textForInfoDictionaryKey("PMIExtensionMachServiceName"), "com.example.selvane.xpc");
    // NotText holds an integer, so the text lookup gives none rather than a converted number.
    EXPECT_EQ(b->textForInfoDictionaryKey("NotText"), std::nullopt);
    // The path is Contents/MacOS plus CFBundleExecutable. The test never writes that file, so the
    // path comes from the plist alone.
    EXPECT_EQ(b->executablePath(), app + "/Contents/MacOS/Acme");
    EXPECT_EQ(b->pathForResource("icon.icns"), app + "/Contents/Resources/icon.icns");
    EXPECT_EQ(b->pathForResource("missing.icns"), std::nullopt);
    // A name that climbs out of Resources is refused, even though Contents/Info.plist exists at
    // that place.
    EXPECT_EQ(b->pathForResource("../Info.plist"), std::nullopt);

    // A bundle whose Info.plist does not parse still opens, with no information dictionary; only a
    // missing bundle folder gives no bundle.
    platform::testing::writeFile(folder / "Broken.app/Contents/Info.plist", "not a plist");
    auto broken = Bundle::at(folder / "Broken.app");
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->infoDictionary());
    EXPECT_EQ(broken->bundleIdentifier(), std::nullopt);
    EXPECT_FALSE(Bundle::at(folder / "Missing.app"));
}

// Whatever stands in place of an Info.plist, the bundle reads as having no information dictionary and says
// why; nothing throws and nothing waits (a FIFO has no writer).
TEST(Bundle, AnInfoPlistThatCannotBeUsedLeavesTheBundleWithoutOneAndSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(const std::string& plist)> make;
        const char* problem;
    };
    // Each case builds what stands at the Info.plist path and names the problem text expected. The
    // device case links to /dev/zero, a character device. The dangling link reads as missing
    // because its target is absent.
    const Case cases[] = {
        {"missing", [](const std::string&) {}, "it does not exist"},
        {"a folder", [](const std::string& p) { std::filesystem::create_directories(p); }, "it is a folder"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "it is not a regular file"},
        {"a device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "it is not a regular file"},
        {"a dangling link", [](const std::string& p) { std::filesystem::create_symlink("nowhere", p); },
         "it does not exist"},
        {"garbage", [](const std::string& p) { platform::testing::writeFile(p, std::string(300, '\x9c')); },
         "it holds no property list"},
        {"empty", [](const std::string& p) { platform::testing::writeFile(p, ""); }, "it holds no property list"},
        {"cut short", [](const std::string& p) { platform::testing::writeFile(p, std::string(kInfo).substr(0, 300)); },
         "it holds no property list"},
        {"an array", [](const std::string& p) { platform::testing::writeFile(p, PropertyList(PropertyList::Array{"a"}).toXml()); },
         "its top level is no dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so a FIFO or folder made by one case cannot change the
        // next.
        platform::testing::TemporaryFolder folder;
        const std::string app = folder / "Acme.app";
        const std::string plist = app + "/Contents/Info.plist";
        std::filesystem::create_directories(app + "/Contents");
        c.make(plist);
        // Declared outside the assertion so that ASSERT_NO_THROW can wrap the assignment.
        std::optional<Bundle> b;
        ASSERT_NO_THROW(b = Bundle::at(app));
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->infoDictionary());
        EXPECT_EQ(b->bundleIdentifier(), std::nullopt);
        // The problem is the plist path, a colon and the reason, e.g.
        // ".../Acme.app/Contents/Info.plist: it is a folder".
        EXPECT_EQ(b->infoDictionaryProblem(), plist + ": " + c.problem);
        // An array is a property list, just no information dictionary.
        EXPECT_EQ(PropertyList::readFile(plist).has_value(), std::string(c.name) == "an array");
    }
}

TEST(Bundle, MainBundleOfAnUnbundledExecutableIsItsFolder) {
    // /proc/self/exe gives the running test binary's path; the expected bundle path is the folder
    // that holds it.
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(Bundle::main().bundlePath(), std::filesystem::path(exe).parent_path().string());
}

}  // namespace
}  // namespace platform::bundle

namespace platform::bundle {
namespace {

TEST(PropertyListDescription, CollectionsAreDescribedAsFoundationLogsThem) {
    // Built in the order UIPath, Prerequisites, Count, List, which is not sorted, so the expected
    // text proves the sorting.
    PropertyList settings(PropertyList::Dictionary{
        {"UIPath", "../Orvessa UI.app"},
        {"Prerequisites",
         PropertyList::Dictionary{{"Uninstall", PropertyList::Dictionary{{"Old", PropertyList::Dictionary{
                                                                                      {"UninstallerApplicationID", "com.x.old"},
                                                                                      {"ButtonText", "Remove \"Old\""}}}}}}},
        {"Count", std::int64_t{3}},
        {"List", PropertyList::Array{"a", "b c"}},
    });
    // Keys come out as Count, List, Prerequisites, UIPath. A nested collection's opening bracket
    // gets its level's indentation after " = ": four spaces for List at level one, eight for
    // Uninstall at level two. Texts with a space or a quote are quoted, with inner quotes escaped;
    // com.x.old stays bare.
    EXPECT_EQ(settings.description(),
              "{\n"
              "    Count = 3;\n"
              "    List =     (\n"
              "        a,\n"
              "        \"b c\"\n"
              "    );\n"
              "    Prerequisites =     {\n"
              "        Uninstall =         {\n"
              "            Old =             {\n"
              "                ButtonText = \"Remove \\\"Old\\\"\";\n"
              "                UninstallerApplicationID = com.x.old;\n"
              "            };\n"
              "        };\n"
              "    };\n"
              "    UIPath = \"../Orvessa UI.app\";\n"
              "}");
    // A lone text is bare, and an empty dictionary gives only its braces on two lines.
    EXPECT_EQ(PropertyList("plain").description(), "plain");
    EXPECT_EQ(PropertyList(PropertyList::Dictionary{}).description(), "{\n}");
}

}  // namespace
}  // namespace platform::bundle
