// The relay's --site-root: a folder of website files served on the coordinator's address,
// beside the coordinator's own routes, by the real executable.

#include "tests/support/http_test_client.hpp"
#include "tests/support/process.hpp"
#include "tests/support/transfer_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace moravine {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// One text fills .env, .git/config and outside.txt, so a single search of a reply body catches a
// leak from any of the three.
const std::string secret = "outside the site: never served";

// A site folder with pages, assets, a folder with and one without index.html, a hidden file,
// and links into and out of the folder; a secret file beside it.
fs::path makeSite(const scratchDir& dir) {
    // The root is a child of the scratch folder, which puts outside.txt exactly one "../" above
    // the site.
    const fs::path root = dir.path() / "site";
    fs::create_directories(root / "docs");
    fs::create_directories(root / "noindex");
    fs::create_directories(root / ".git");
    writeFile(root / "index.html", "<h1>home</h1>");
    writeFile(root / "app.js", "export const a = 1;");
    writeFile(root / "style.css", "body{}");
    writeFile(root / "logo.svg", "<svg/>");
    writeFile(root / "data.bin", "\x01\x02");
    writeFile(root / "docs" / "index.html", "<h1>docs</h1>");
    writeFile(root / "docs" / "guide.html", "<h1>guide</h1>");
    writeFile(root / "noindex" / "file.txt", "plain");
    writeFile(root / ".env", secret);
    writeFile(root / ".git" / "config", secret);
    writeFile(dir.path() / "outside.txt", secret);
    // The target comes first and the link second. A relative target would be resolved from the
    // link's own folder, so these links reach their files only if dir.path() is absolute.
    fs::create_symlink(dir.path() / "outside.txt", root / "link-out.txt");
    // This link leads to the root's parent, so /link-out-folder/outside.txt names the secret
    // without any dot-dot in the request. The parent also holds the site itself, so a walk that
    // followed links would go round in a circle.
    fs::create_symlink(dir.path(), root / "link-out-folder");
    fs::create_symlink(root / "index.html", root / "link-in.html");
    return root;
}

std::string hostPort(const relayProcess& relay) {
    return relay.coordinator().substr(std::string("http://").size());
}

// One request and what its reply must hold. An empty body is a real expectation, as in the HEAD
// row, while nullptr means the body is not compared.
struct siteCase {
    const char* name;
    const char* method;
    const char* target;
    int status;        // 0: refused, either 400 or 404
    const char* type;  // expected Content-Type, or "" to skip
    const char* body;  // expected body, or nullptr to skip
};

// The dot-dot rows are aimed at a file that exists: /docs/../../outside.txt climbs from docs to
// the site and then to the scratch folder. The row with /docs%2F..%2F..%2Foutside.txt decodes to
// that same path. An escaped slash must be refused even when the decoded path is a real page, as
// /docs%2fguide.html shows.
const siteCase siteCases[] = {
    {"root serves index.html", "GET", "/", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
    {"index.html by name", "GET", "/index.html", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
    {"script", "GET", "/app.js", 200, "text/javascript; charset=utf-8", "export const a = 1;"},
    {"style sheet", "GET", "/style.css", 200, "text/css; charset=utf-8", "body{}"},
    {"image", "GET", "/logo.svg", 200, "image/svg+xml", "<svg/>"},
    {"unknown extension", "GET", "/data.bin", 200, "application/octet-stream", "\x01\x02"},
    {"query ignored", "GET", "/app.js?v=3", 200, "text/javascript; charset=utf-8", nullptr},
    {"head", "HEAD", "/app.js", 200, "text/javascript; charset=utf-8", ""},
    {"folder serves its index", "GET", "/docs/", 200, "text/html; charset=utf-8", "<h1>docs</h1>"},
    {"file in folder", "GET", "/docs/guide.html", 200, "text/html; charset=utf-8", "<h1>guide</h1>"},
    {"folder without slash redirects", "GET", "/docs", 301, "", nullptr},
    {"file in folder without index", "GET", "/noindex/file.txt", 200, "text/plain; charset=utf-8", "plain"},
    {"folder without index: no listing", "GET", "/noindex/", 404, "", nullptr},
    {"missing file", "GET", "/missing.html", 404, "", nullptr},
    {"file path with a trailing slash", "GET", "/index.html/", 404, "", nullptr},
    {"hidden file", "GET", "/.env", 404, "", nullptr},
    {"hidden folder", "GET", "/.git/config", 404, "", nullptr},
    {"link to a file outside", "GET", "/link-out.txt", 404, "", nullptr},
    {"link to a folder outside", "GET", "/link-out-folder/outside.txt", 404, "", nullptr},
    {"link to a file inside", "GET", "/link-in.html", 200, "text/html; charset=utf-8", "<h1>home</h1>"},
    {"dot-dot", "GET", "/../outside.txt", 0, "", nullptr},
    {"dot-dot after a folder", "GET", "/docs/../../outside.txt", 0, "", nullptr},
    {"escaped dot-dot", "GET", "/%2e%2e/outside.txt", 0, "", nullptr},
    {"escaped slashes", "GET", "/docs%2F..%2F..%2Foutside.txt", 0, "", nullptr},
    {"escaped slash to a real file", "GET", "/docs%2fguide.html", 0, "", nullptr},
    {"escaped backslash", "GET", "/..%5Coutside.txt", 0, "", nullptr},
    {"escaped NUL", "GET", "/index.html%00", 0, "", nullptr},
    {"double slash", "GET", "//index.html", 0, "", nullptr},
    {"bad escape", "GET", "/%zz", 0, "", nullptr},
    {"coordinator health", "GET", "/health", 200, "application/json", "{\"ok\":true}\n"},
    {"POST to a site path", "POST", "/index.html", 405, "", nullptr},
};

TEST(relaySite, servesTheFolderBesideTheCoordinator) {
    scratchDir dir;
    const fs::path root = makeSite(dir);
    // The folder has to be complete before the relay starts, since a missing site root makes the
    // relay exit.
    relayProcess relay({"--site-root", root.string()});
    ASSERT_TRUE(relay.ready());
    const std::string address = hostPort(relay);
    for (const siteCase& c : siteCases) {
        SCOPED_TRACE(c.name);
        httpReply r = httpRequest(address, c.method, c.target);
        // Without a reply the checks below mean nothing, so a failed request ends the whole test
        // and not just this row.
        ASSERT_FALSE(r.err) << r.err.text();
        // Either status will do: the path may be rejected as malformed or looked up and not found.
        if (c.status == 0) {
            EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
        } else {
            EXPECT_EQ(r.status, c.status);
        }
        // Checked whatever the status, so a refusal whose body carried the file's content would
        // fail too.
        EXPECT_EQ(r.body.find(secret), std::string::npos);
        // Tests the first character, which is NUL for "", so rows without an expected type are
        // skipped.
        if (*c.type) {
            EXPECT_EQ(r.header("Content-Type"), c.type);
        }
        // Tests the pointer and not the text, so the HEAD row's "" is still compared and demands
        // an empty body.
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        // The header is asked only of the site's replies, and /health is the coordinator's. The
        // target becomes a std::string because == on two char pointers would compare addresses.
        if ((r.status == 200 || r.status == 404) && std::string(c.target) != "/health") {
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
        if (c.status == 301) {
            EXPECT_EQ(r.header("Location"), std::string(c.target) + "/");
        }
    }

    // The coordinator's API works as before: create, then claim once.
    httpReply created = httpRequest(
        address, "POST", "/v1/transfers",
        R"({"peerId":"12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN","addresses":["/ip4/127.0.0.1/tcp/1"],"name":"a.txt","size":1,"sha256":"","encoding":"identity","originalSize":1})",
        {{"Content-Type", "application/json"}});
    ASSERT_EQ(created.status, 201) << created.body;
    // The searched text is 8 characters long, so at + 8 is the first character of the code and the
    // next 6 are the code. The search expects no space after the colon.
    const size_t at = created.body.find("\"code\":\"");
    ASSERT_NE(at, std::string::npos) << created.body;
    const std::string code = created.body.substr(at + 8, 6);
    // A POST to /index.html gets 405, yet this POST must still reach the coordinator.
    EXPECT_EQ(httpRequest(address, "POST", "/v1/transfers/" + code + "/claim", "{}").status, 200);
    // A GET of an API path is the site's to answer: there is no such file.
    EXPECT_EQ(httpRequest(address, "GET", "/v1/transfers/" + code + "/claim").status, 404);
}

// Without the flag nothing but the coordinator answers, as it always has.
TEST(relaySite, withoutTheFlagOnlyTheCoordinatorAnswers) {
    relayProcess relay;
    ASSERT_TRUE(relay.ready());
    const std::string address = hostPort(relay);
    // Two rows differ from a relay with a site: POST /index.html is 404 here and 405 there, and a
    // GET of an API path is 405 here while the site answers it with 404.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* body;
    } cases[] = {
        {"GET", "/", 404, "404 page not found\n"},
        {"GET", "/index.html", 404, "404 page not found\n"},
        {"POST", "/index.html", 404, "404 page not found\n"},
        {"GET", "/health", 200, "{\"ok\":true}\n"},
        {"GET", "/v1/transfers", 405, "Method Not Allowed\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        httpReply r = httpRequest(address, c.method, c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
}

// A site root that cannot be served stops the relay at start, with the reason.
TEST(relaySite, refusesAFolderItCannotServe) {
    scratchDir dir;
    fs::create_directories(dir.path() / "big");
    std::ofstream(dir.path() / "big" / "huge.bin").close();
    // Grows the empty file to 2097153 bytes, one more than 2 MiB, without writing the content.
    fs::resize_file(dir.path() / "big" / "huge.bin", (2 << 20) + 1);
    // The root is a std::string because string() returns a temporary, and a char pointer into it
    // would dangle. The second row names the oversized file itself and still expects "is not a
    // folder", so that reason must win over the size.
    const struct {
        const char* name;
        std::string root;
        const char* message;
    } cases[] = {
        {"missing folder", (dir.path() / "nothing").string(), "is not a folder"},
        {"a file, not a folder", (dir.path() / "big" / "huge.bin").string(), "is not a folder"},
        {"a file over the size bound", (dir.path() / "big").string(), "is larger than 2 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Port 0 lets the system pick free ports, so the runs cannot clash with each other or with
        // another relay.
        auto run = runProcess({moravineBinary(), "relay", "--tcp", "0", "--udp", "0", "--http", "127.0.0.1:0",
                               "--key", dir / "relay.key", "--site-root", c.root},
                              std::chrono::seconds(60), dir.path().string());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The refusal must come before the coordinator's address is printed, so that whoever reads
        // the output is not sent to a relay that is about to exit.
        EXPECT_EQ(run.out.find("COORDINATOR="), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace moravine
