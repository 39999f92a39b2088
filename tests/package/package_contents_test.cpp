// What the package holds and what Debian's own checkers make of it, read from the .deb.

#include "tests/package/package_fixture.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace moravine::testing {
namespace {

namespace fs = std::filesystem;

// Holds a temporary folder and removes it when the scope ends, also when a failed ASSERT returns
// from the test early. The error_code overload of remove_all reports trouble without throwing,
// which matters in a destructor.
struct scratch {
    scratch() : path(makeTempDir()) {}
    ~scratch() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Path -> "mode owner/group" from `dpkg-deb -c`.
std::map<std::string, std::string> listing(const std::string& deb) {
    std::map<std::string, std::string> out;
    for (const auto& line : linesOf(commandOutput({"dpkg-deb", "-c", deb}))) {
        // Extraction splits at blanks, so for a symbolic link the path ends before its " ->
        // target" part.
        std::istringstream in(line);
        std::string mode, owner, size, date, time, path;
        in >> mode >> owner >> size >> date >> time >> path;
        // Only the dot goes, then a folder's trailing slash: "./usr/bin/" becomes "/usr/bin/" and
        // then "/usr/bin". The size check keeps the root entry "./" as "/" instead of an empty
        // key.
        if (path.starts_with("./")) path = path.substr(1);
        if (path.size() > 1 && path.ends_with("/")) path.pop_back();
        out[path] = mode + " " + owner;
    }
    return out;
}

TEST(Package, HoldsEveryFileWithItsMode) {
    const auto deb = packageFile();
    ASSERT_FALSE(deb.empty());
    const auto files = listing(deb);
    // The first character of a mode is the file type, so the "d" of the web entry also proves that
    // it is a folder. Paths are written as listing() stores them, without a trailing slash.
    // Packaged files outside this table don't fail the test.
    const std::map<std::string, std::string> expected = {
        {"/usr/bin/moravine", "-rwxr-xr-x root/root"},
        {"/lib/systemd/system/moravine-relay.service", "-rw-r--r-- root/root"},
        // It may hold the Redis password.
        {"/etc/default/moravine-relay", "-rw------- root/root"},
        {"/usr/share/applications/moravine.desktop", "-rw-r--r-- root/root"},
        {"/usr/share/icons/hicolor/scalable/apps/moravine.svg", "-rw-r--r-- root/root"},
        {"/usr/share/doc/moravine/copyright", "-rw-r--r-- root/root"},
        {"/usr/share/doc/moravine/changelog.Debian.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man1/moravine.1.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man1/moravine-relay.1.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man1/moravine-agent.1.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man1/moravine-send.1.gz", "-rw-r--r-- root/root"},
        {"/usr/share/man/man1/moravine-receive.1.gz", "-rw-r--r-- root/root"},
        {"/usr/share/moravine/web", "drwxr-xr-x root/root"},
    };
    for (const auto& [path, mode] : expected) {
        SCOPED_TRACE(path);
        // This has to stop the test, since at() throws for a path that isn't there.
        ASSERT_TRUE(files.contains(path));
        EXPECT_EQ(files.at(path), mode);
    }
    // The whole reference website, and nothing else in its folder.
    std::set<std::string> site, packagedSite;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(MORAVINE_SOURCE_DIR) / "web"))
        if (entry.is_regular_file())
            site.insert("/usr/share/moravine/web/" +
                        fs::relative(entry.path(), fs::path(MORAVINE_SOURCE_DIR) / "web").string());
    // Folders have their own entries in the listing, while the site set holds regular files only;
    // the "-" test keeps the two sets comparable.
    for (const auto& [path, mode] : files)
        if (path.starts_with("/usr/share/moravine/web/") && mode.starts_with("-")) packagedSite.insert(path);
    // Two empty sets would compare equal, so an empty source folder has to fail here.
    EXPECT_FALSE(site.empty());
    EXPECT_EQ(packagedSite, site);
}

TEST(Package, ControlFieldsNameTheVersionAndEveryLinkedLibrary) {
    const auto deb = packageFile();
    ASSERT_FALSE(deb.empty());
    auto field = [&](const std::string& name) {
        // dpkg-deb ends the value with a newline, which would break the exact comparisons below.
        auto value = commandOutput({"dpkg-deb", "-f", deb, name});
        while (!value.empty() && value.back() == '\n') value.pop_back();
        return value;
    };
    EXPECT_EQ(field("Package"), "moravine");
    // regex_match must cover the whole field: for an executable that prints 1.2.3, "1.2.3-1"
    // passes and a plain "1.2.3" doesn't.
    EXPECT_TRUE(std::regex_match(field("Version"), std::regex(versionOf(moravineBinary()) + "-[0-9]+")))
        << field("Version");
    EXPECT_EQ(field("Architecture") + "\n", commandOutput({"dpkg", "--print-architecture"}));
    EXPECT_EQ(field("Section"), "net");
    EXPECT_FALSE(field("Maintainer").empty());
    // sh -c puts the next argument in $0, so the path reaches the command as one quoted word and
    // is not pasted into the script. The same form is used for the library lookups below.
    EXPECT_EQ(commandOutput({"sh", "-c", "dpkg-deb -I \"$0\" conffiles", deb}),
              "/etc/default/moravine-relay\n");

    // Every shared library the packaged executable loads belongs to a package Depends names.
    const std::string dependsField = field("Depends");
    std::set<std::string> depends;
    // A name counts at the start of the field, after a comma or after the bar of an alternative,
    // so version limits are passed over: "liba (>= 2.1), libb | libc" gives liba, libb and libc.
    const std::regex packageName(R"((^|, |\| )([a-z0-9][a-z0-9.+-]+))");
    for (std::sregex_iterator it(dependsField.begin(), dependsField.end(), packageName), end; it != end; ++it)
        depends.insert((*it)[2].str());
    scratch dir;
    commandOutput({"dpkg-deb", "-x", deb, dir.path.string()});
    const auto binary = (dir.path / "usr/bin/moravine").string();
    std::set<std::string> owners;
    // NEEDED entries are the libraries the executable itself links. What those libraries load in
    // turn is not listed, and is left to their own packages.
    for (const auto& line : linesOf(commandOutput({"objdump", "-p", binary}))) {
        std::smatch m;
        if (!std::regex_search(line, m, std::regex(R"(^\s*NEEDED\s+(\S+))"))) continue;
        // The library's file as the loader finds it, then the package that ships it.
        auto where = commandOutput(
            {"sh", "-c", "ldconfig -p | awk -v l=\"$0\" '$1 == l { print $NF; exit }'", m[1].str()});
        while (!where.empty() && where.back() == '\n') where.pop_back();
        // awk exits 0 even when nothing matched, so an unknown library shows only as empty output.
        ASSERT_FALSE(where.empty()) << m[1];
        // With /lib linked to /usr/lib, the loader may report /lib/x while the package database
        // records /usr/lib/x, hence the second try with /usr in front.
        auto owner = commandOutput({"sh", "-c", "dpkg -S \"$0\" 2>/dev/null || dpkg -S \"/usr$0\"", where});
        // dpkg -S prints "package:arch: path" or "package: path"; cutting at the first colon
        // leaves the bare package name in both cases.
        owner = owner.substr(0, owner.find(':'));
        owners.insert(owner);
        EXPECT_TRUE(depends.contains(owner))
            << m[1] << " from " << owner << " not in Depends: " << dependsField;
    }
    // Without this, the test would pass if the loop matched no NEEDED line. Owners form a set, so
    // two libraries from one package count once.
    EXPECT_GE(owners.size(), 5u);
}

TEST(Package, DesktopEntryValidatesAndStartsTheLauncherWithTheIcon) {
    const auto deb = packageFile();
    ASSERT_FALSE(deb.empty());
    scratch dir;
    commandOutput({"dpkg-deb", "-x", deb, dir.path.string()});
    const auto entry = dir.path / "usr/share/applications/moravine.desktop";
    auto check = runProcess({"desktop-file-validate", entry.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    // The validator can print warnings and still exit 0, so silence is checked separately.
    EXPECT_EQ(check.out + check.err, "");
    const auto text = commandOutput({"cat", entry.string()});
    // No argument starts the launcher; the icon is the packaged SVG by its theme name.
    EXPECT_NE(text.find("\nExec=moravine\n"), std::string::npos) << text;
    // The newlines on both sides make this a match of the whole line; "Icon=moravine-relay" would
    // not do.
    EXPECT_NE(text.find("\nIcon=moravine\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::exists(dir.path / "usr/share/icons/hicolor/scalable/apps/moravine.svg"));
}

TEST(Package, ManualPagesListEveryFlagOfTheirMode) {
    const auto deb = packageFile();
    ASSERT_FALSE(deb.empty());
    scratch dir;
    commandOutput({"dpkg-deb", "-x", deb, dir.path.string()});
    for (const std::string mode : {"relay", "agent", "send", "receive"}) {
        SCOPED_TRACE(mode);
        const auto page = dir.path / ("usr/share/man/man1/moravine-" + mode + ".1.gz");
        const auto text = commandOutput({"zcat", page.string()});
        // The help text is read from standard error, and its exit code is not checked here.
        auto help = runProcess({moravineBinary(), mode, "--help"});
        int flags = 0;
        for (const auto& line : linesOf(help.err)) {
            if (!line.starts_with("  -")) continue;
            // The name runs from after the dash to the next space, or to the end of the line for a
            // flag without a value. "  -some-flag VALUE" gives "some-flag", which the page must
            // hold as \fB\-\-some\-flag\fR.
            std::string name = line.substr(
                3, line.find(' ', 3) == std::string::npos ? std::string::npos : line.find(' ', 3) - 3);
            ++flags;
            // roff writes each hyphen as \-.
            EXPECT_NE(text.find("\\fB\\-\\-" + std::regex_replace(name, std::regex("-"), "\\-") + "\\fR"),
                      std::string::npos)
                << name;
        }
        // Catches a change in the help layout that would leave the loop with no flags to check.
        EXPECT_GE(flags, 2);
    }
}

TEST(Package, LintianFindsNoErrors) {
    const auto deb = packageFile();
    ASSERT_FALSE(deb.empty());
    // The 0 lifts the limit on how often one tag is printed, so repeated errors all show up.
    auto r = runProcess({"lintian", "--tag-display-limit", "0", deb}, std::chrono::seconds(240));
    std::vector<std::string> errors;
    for (const auto& line : linesOf(r.out)) {
        if (line.starts_with("E: ")) errors.push_back(line);
        // Warnings are kept in the test's output for the record.
        if (line.starts_with("W: ")) std::cout << line << "\n";
    }
    EXPECT_TRUE(errors.empty()) << r.out << r.err;
    // Errors are judged by the "E: " lines above; of the exit codes only -1 fails the test.
    EXPECT_NE(r.exitCode, -1) << "lintian did not finish";
}

}  // namespace
}  // namespace moravine::testing
