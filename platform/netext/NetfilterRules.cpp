#include "platform/netext/NetfilterRules.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "platform/task/ChildProcess.h"

namespace platform::netext {

namespace {

const std::array<std::string_view, 4> kOurChains = {kFlowChain, kDnsChain, kDnsQueryChain, kUnmarkChain};

bool isOurChain(std::string_view name) {
    for (auto ours : kOurChains)
        if (name == ours) return true;
    return false;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string markMatch(std::uint32_t bits) { return "-m mark --mark " + hex(bits) + "/" + hex(bits); }
std::string connmarkMatch(std::uint32_t bits) { return "-m connmark --mark " + hex(bits) + "/" + hex(bits); }

// The words of a rule as iptables-save prints it: split at spaces outside double quotes, quotes kept.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && quoted && i + 1 < line.size()) {
            word += c;
            word += line[++i];
        } else if (c == '"') {
            quoted = !quoted;
            word += c;
        } else if (c == ' ' && !quoted) {
            if (!word.empty()) words.push_back(std::exchange(word, {}));
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    return words;
}

// Per table, in the order iptables-save printed them: our chains there, and the deletions of the jumps to them.
struct Ours {
    std::vector<std::string> tables;
    std::map<std::string, std::vector<std::string>> deletions;
    std::map<std::string, std::vector<std::string>> chains;
};

Ours findOurs(std::string_view saved) {
    Ours ours;
    std::string table;
    std::istringstream lines{std::string(saved)};
    std::string line;
    auto note = [&](const std::string& t) {
        if (std::find(ours.tables.begin(), ours.tables.end(), t) == ours.tables.end()) ours.tables.push_back(t);
    };
    while (std::getline(lines, line)) {
        if (line.starts_with("*")) {
            table = line.substr(1);
        } else if (line.starts_with(":")) {
            std::string chain = line.substr(1, line.find(' ') - 1);
            if (isOurChain(chain)) {
                note(table);
                ours.chains[table].push_back(chain);
            }
        } else if (line.starts_with("-A ")) {
            std::vector<std::string> words = splitWords(line);
            if (words.size() < 2 || isOurChain(words[1])) continue;
            // The jump target is the word after the last "-j" (words inside quotes are one word).
            auto jump = std::find(words.rbegin(), words.rend(), "-j");
            if (jump == words.rbegin() || jump == words.rend() || !isOurChain(*std::prev(jump))) continue;
            note(table);
            ours.deletions[table].push_back("-D " + line.substr(3));
        }
    }
    return ours;
}

// Writes the text to a new file only root can read; its path, or none.
std::optional<std::string> writeScript(const std::string& text, std::string* why) {
    char path[] = "/tmp/vx-netfilter-rules-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        *why = "cannot make a temporary file for the rules";
        return std::nullopt;
    }
    std::string_view left = text;
    while (!left.empty()) {
        ssize_t n = ::write(fd, left.data(), left.size());
        if (n <= 0) {
            ::close(fd);
            ::unlink(path);
            *why = "cannot write the rules to a temporary file";
            return std::nullopt;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::string(path);
}

const char* saveProgram(IpFamily family) {
    return family == IpFamily::ipv4 ? "/usr/sbin/iptables-save" : "/usr/sbin/ip6tables-save";
}
const char* restoreProgram(IpFamily family) {
    return family == IpFamily::ipv4 ? "/usr/sbin/iptables-restore" : "/usr/sbin/ip6tables-restore";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

bool restore(IpFamily family, const std::string& script, std::string* why) {
    auto path = writeScript(script, why);
    if (!path) return false;
    task::Result result = task::run(restoreProgram(family), {"-w", "5", "--noflush", *path},
                                    task::Output::standardOutputAndError);
    ::unlink(path->c_str());
    if (result.status == 0) return true;
    *why = std::string(restoreProgram(family)) + " failed (status " + std::to_string(result.status) + ")" +
           (result.output.empty() ? std::string() : ": " + trimmed(result.output));
    return false;
}

}  // namespace

FlowMarks FlowMarks::fromLowestBit(unsigned bit) {
    FlowMarks m;
    m.allowed = std::uint32_t{1} << bit;
    m.dropped = std::uint32_t{1} << (bit + 1);
    m.passed = std::uint32_t{1} << (bit + 2);
    m.own = std::uint32_t{1} << (bit + 3);
    return m;
}

bool showsOurRules(std::string_view saved) { return !findOurs(saved).tables.empty(); }

std::string removalScript(std::string_view saved) {
    Ours ours = findOurs(saved);
    std::string script;
    for (const std::string& table : ours.tables) {
        script += "*" + table + "\n";
        for (const std::string& d : ours.deletions[table]) script += d + "\n";
        for (const std::string& chain : ours.chains[table]) script += "-F " + chain + "\n-X " + chain + "\n";
        script += "COMMIT\n";
    }
    return script;
}

std::string installScript(IpFamily family, const NetfilterRuleOptions& options, std::string_view saved) {
    Ours ours = findOurs(saved);
    const FlowMarks& m = options.marks;
    const std::string flows(kFlowChain), dns(kDnsChain), queries(kDnsQueryChain), unmark(kUnmarkChain);
    std::string s = "*filter\n";
    for (const std::string& d : ours.deletions["filter"]) s += d + "\n";
    // Declaring a chain that exists empties it.
    s += ":" + flows + " - [0:0]\n:" + dns + " - [0:0]\n:" + queries + " - [0:0]\n";
    auto rule = [&](const std::string& chain, const std::string& match) { s += "-A " + chain + " " + match + "\n"; };
    // Most packets belong to connections already allowed: they leave first.
    rule(flows, connmarkMatch(m.allowed) + " -j RETURN");
    // A reset always goes on: the ones that our own rejections send to the application among them.
    rule(flows, "-p tcp --tcp-flags RST RST -j RETURN");
    rule(flows, markMatch(m.passed) + " -j RETURN");
    rule(flows, "-p tcp " + connmarkMatch(m.dropped) + " -j REJECT --reject-with tcp-reset");
    rule(flows, markMatch(m.allowed) + " -j CONNMARK --set-xmark " + hex(m.allowed) + "/" + hex(m.allowed));
    rule(flows, markMatch(m.allowed) + " -j RETURN");
    rule(flows, markMatch(m.dropped) + " -j CONNMARK --set-xmark " + hex(m.dropped) + "/" + hex(m.dropped));
    rule(flows, "-p tcp " + markMatch(m.dropped) + " -j REJECT --reject-with tcp-reset");
    rule(flows, markMatch(m.own) + " -j RETURN");
    // Packets without payload (the handshake, acknowledgements, a bare FIN) carry nothing to judge. The
    // length of the TCP payload is what u32 cannot compute, but it can ask for the first payload byte: its
    // reading fails past the packet's end. Only the plain header layouts are told this way (IPv4 without
    // options, IPv6 with TCP right after the fixed header); packets of any other layout are queued.
    rule(flows, family == IpFamily::ipv4
                    ? "-m u32 --u32 \"0>>24=0x45\" -m u32 ! --u32 \"32>>26&0x3c@17=0:0xffffffff\" -j RETURN"
                    : "-m u32 --u32 \"4>>8&0xff=6\" -m u32 ! --u32 \"52>>26&0x3c@37=0:0xffffffff\" -j RETURN");
    rule(flows, "-p tcp -m conntrack --ctdir ORIGINAL -j NFQUEUE --queue-num " + std::to_string(options.queue) +
                    " --queue-bypass");
    const std::string group = std::to_string(options.queue);
    rule(dns, "-p udp -m udp --sport 53 -j NFLOG --nflog-group " + group);
    rule(dns, "-p tcp -m tcp --sport 53 -j NFLOG --nflog-group " + group);
    rule(queries, "-p udp -m udp --dport 53 -j NFLOG --nflog-group " + group);
    rule(queries, "-p tcp -m tcp --dport 53 -j NFLOG --nflog-group " + group);
    if (options.interfaces.empty()) {
        s += "-I OUTPUT 1 -j " + flows + "\n";
    } else {
        for (const std::string& name : options.interfaces) s += "-I OUTPUT 1 -o " + name + " -j " + flows + "\n";
    }
    // Before the flows: a query over TCP is logged before its packet is held, and a verdict that lets a
    // packet go on from the queue skips what follows the queue's chain.
    s += "-I OUTPUT 1 -j " + queries + "\n";
    s += "-I INPUT 1 -j " + dns + "\n";
    s += "COMMIT\n*mangle\n";
    for (const std::string& d : ours.deletions["mangle"]) s += d + "\n";
    const std::string bits = hex(m.verdictBits());
    s += ":" + unmark + " - [0:0]\n";
    // A packet let go on from the queue with the allowed mark marks its connection here, on its way out.
    rule(unmark, markMatch(m.allowed) + " -j CONNMARK --set-xmark " + hex(m.allowed) + "/" + hex(m.allowed));
    rule(unmark, "-j MARK --set-xmark 0x0/" + bits);
    s += "-I POSTROUTING 1 -m mark ! --mark 0x0/" + bits + " -j " + unmark + "\n";
    s += "COMMIT\n";
    // Ours in any other table (none that we make today) goes too.
    for (const std::string& table : ours.tables) {
        if (table == "filter" || table == "mangle") continue;
        s += "*" + table + "\n";
        for (const std::string& d : ours.deletions[table]) s += d + "\n";
        for (const std::string& chain : ours.chains[table]) s += "-F " + chain + "\n-X " + chain + "\n";
        s += "COMMIT\n";
    }
    return s;
}

foundation::Outcome<std::string> savedRules(IpFamily family) {
    task::Result result = task::run(saveProgram(family), {}, task::Output::standardOutput);
    if (result.status != 0)
        return foundation::Outcome<std::string>::failure(std::string(saveProgram(family)) + " failed (status " +
                                                          std::to_string(result.status) + ")");
    return result.output;
}

bool installRules(IpFamily family, const NetfilterRuleOptions& options, std::string* why) {
    auto saved = savedRules(family);
    if (!saved) {
        *why = saved.error();
        return false;
    }
    return restore(family, installScript(family, options, *saved), why);
}

bool removeRules(IpFamily family, std::string* why) {
    auto saved = savedRules(family);
    if (!saved) {
        *why = saved.error();
        return false;
    }
    std::string script = removalScript(*saved);
    return script.empty() || restore(family, script, why);
}

}  // namespace platform::netext
