// The package on this machine: installed with apt, the relay run as its unit runs it, then
// purged. It changes the machine, so it runs alone (a ctest resource lock), only as root, only
// where moravine is not installed already, and purges again whatever happens.

#include "tests/package/package_fixture.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// A uid from the range systemd hands out to DynamicUser= services, owned by no account.
constexpr uid_t serviceUid = 61934;

const std::vector<std::string> packagePaths = {
    "/usr/bin/moravine",
    "/usr/share/moravine",
    "/lib/systemd/system/moravine-relay.service",
    "/etc/default/moravine-relay",
    "/usr/share/applications/moravine.desktop",
    "/usr/share/icons/hicolor/scalable/apps/moravine.svg",
    "/usr/share/man/man1/moravine.1.gz",
    "/usr/share/man/man1/moravine-relay.1.gz",
    "/usr/share/doc/moravine",
    "/var/lib/moravine",
    "/var/lib/private/moravine",
};

bool installed() {
    auto r = runProcess({"dpkg-query", "-W", "-f=${Status}", "moravine"});
    return r.exitCode == 0 && r.out.find("installed") != std::string::npos &&
           r.out.find("not-installed") == std::string::npos;
}

processResult purge() {
    return runProcess({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-q", "moravine"},
                      std::chrono::seconds(240));
}

// Purges on the way out, so a failing test leaves the machine as it found it.
struct purgeOnExit {
    ~purgeOnExit() { purge(); }
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The installed environment file with the ports this test can use in place of the defaults;
// every other line as shipped.
std::string environmentWithPorts(const std::string& shipped, int tcp, int udp, const std::string& http) {
    const std::map<std::string, std::string> replaced = {
        {"MORAVINE_TCP_PORT", std::to_string(tcp)},
        {"MORAVINE_UDP_PORT", std::to_string(udp)},
        {"MORAVINE_HTTP", http},
    };
    std::string out;
    int found = 0;
    for (const auto& line : linesOf(shipped)) {
        const auto name = line.substr(0, line.find('='));
        if (replaced.contains(name)) {
            out += name + "=" + replaced.at(name) + "\n";
            ++found;
        } else {
            out += line + "\n";
        }
    }
    EXPECT_EQ(found, 3) << shipped;
    return out;
}

// A field of /proc/<pid>/status as written there ("0000000000000000" for CapEff).
std::string statusText(pid_t pid, const std::string& field) {
    for (const auto& line : linesOf(readText("/proc/" + std::to_string(pid) + "/status")))
        if (line.starts_with(field + ":"))
            return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

unsigned modeOf(const fs::path& path, uid_t* owner = nullptr) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    if (owner) *owner = st.st_uid;
    return st.st_mode & 07777;
}

TEST(PackageInstall, InstallsRunsTheRelayAsItsUnitDoesAndPurgesToNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
    if (installed()) GTEST_SKIP() << "moravine is installed on this machine; the test would remove it";
    const auto deb = packageFile();
    ASSERT_FALSE(deb.empty());
    purgeOnExit cleanup;

    auto install = runProcess({"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
                               "--no-install-recommends", fs::absolute(deb).string()},
                              std::chrono::seconds(300));
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    ASSERT_TRUE(installed());
    EXPECT_EQ(versionOf("/usr/bin/moravine"), versionOf(moravineBinary()));

    const std::string unit = "/lib/systemd/system/moravine-relay.service";
    auto verify = runProcess({"systemd-analyze", "verify", unit});
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
    EXPECT_EQ(verify.err.find("moravine-relay.service:"), std::string::npos) << verify.err;

    // The state folder systemd would make: owned by the service's user, nobody else's.
    scratchDir work;
    const fs::path state = work.path() / "state";
    fs::create_directory(state);
    ASSERT_EQ(::chown(state.c_str(), serviceUid, serviceUid), 0);
    fs::permissions(state, fs::perms::owner_all);
    fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);

    const std::string http = "127.0.0.1:" + std::to_string(freeLoopbackPort());
    const fs::path environment = work.path() / "moravine-relay";
    std::ofstream(environment) << environmentWithPorts(readText("/etc/default/moravine-relay"), 0, 0, http);
    {
        relayProcess relay({fs::path(MORAVINE_SOURCE_DIR) / "tests/package/run_as_service.sh", unit,
                            environment.string(), state.string(), std::to_string(serviceUid)},
                           work.path().string(), http);
        ASSERT_TRUE(relay.ready()) << relay.errText();

        // The process runs as the service's user without any capability, and made its key
        // file for that user alone.
        EXPECT_EQ(statusField(relay.pid(), "Uid"), static_cast<long>(serviceUid));
        EXPECT_EQ(statusField(relay.pid(), "NoNewPrivs"), 1);
        EXPECT_EQ(statusText(relay.pid(), "CapEff"), "0000000000000000");
        EXPECT_EQ(statusText(relay.pid(), "CapBnd"), "0000000000000000");
        uid_t owner = 0;
        EXPECT_EQ(modeOf(state / "relay.key", &owner), 0600u);
        EXPECT_EQ(owner, serviceUid);

        // The environment file's site root is the packaged website.
        auto page = httpRequest(http, "GET", "/");
        ASSERT_FALSE(page.err) << page.err.text();
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body, readText("/usr/share/moravine/web/index.html"));

        // A file crosses it from send to receive.
        const std::string bytes = randomBytes(300 * 1024, 28);
        writeFile(work / "notes.bin", bytes);
        sendProcess sender(relay, work / "notes.bin", work.path().string(), {"--key", work / "sender.key"});
        ASSERT_EQ(sender.code().size(), 6u);
        fs::create_directory(work.path() / "in");
        auto received = runReceive(relay, sender.code(), work / "in", work.path().string(),
                                   {"--key", work / "receiver.key"});
        EXPECT_EQ(received.exitCode, 0) << received.out << received.err;
        EXPECT_EQ(readFile(work.path() / "in" / "notes.bin"), bytes);
    }

    // State as a DynamicUser= service leaves it, which purge must delete with the package.
    const bool hadPrivate = fs::exists("/var/lib/private");
    fs::create_directories("/var/lib/private/moravine");
    fs::permissions("/var/lib/private", fs::perms::owner_all);
    fs::copy_file(state / "relay.key", "/var/lib/private/moravine/relay.key");
    fs::create_directory_symlink("private/moravine", "/var/lib/moravine");

    auto purged = purge();
    if (!hadPrivate) fs::remove("/var/lib/private");
    EXPECT_EQ(purged.exitCode, 0) << purged.out << purged.err;
    EXPECT_FALSE(installed());
    auto status = runProcess({"dpkg-query", "-W", "moravine"});
    EXPECT_NE(status.exitCode, 0) << "dpkg still knows the package: " << status.out;
    for (const auto& path : packagePaths) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
}

}  // namespace
}  // namespace moravine::testing
