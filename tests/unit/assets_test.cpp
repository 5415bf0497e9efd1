/*
 * Tests how embedded, Brotli-compressed web assets are looked up and served, and the build tool
 * that produces them. AssetProvider decodes a stored asset on get, hands out the stored bytes on
 * iter and returns a page's CSP script hashes. asset_key_candidates turns a request path into keys
 * to try. serve_asset walks those keys, falls back to the start page, and adds the page hash and a
 * per-request style nonce to the policy of HTML responses. The Generator fixture runs the
 * quorel-embed executable in a child process and checks its exit status, error output and
 * generated source.
 */
#include "context/assets.hpp"

#include "context/embedded.hpp"
#include "context/settings.hpp"
#include "quorel/build_settings.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quorel::context {
namespace {

// Reads the whole file as bytes; binary mode keeps line endings as they are.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains from is not
    // replaced again and the loop ends.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// dist/index.html as the build fills it in.
std::string expected_start_page() {
    // Fills the placeholders the way the build does, so tests compare against the page as served
    // rather than its source.
    std::string page = read_file(test::source_dir / "dist" / "index.html");
    const std::string clinic(build_settings::production_clinic);
    replace_all(page, "@PRODUCTION_CLINIC_WWW@", "https://www." + clinic.substr(8));
    replace_all(page, "@PRODUCTION_CLINIC@", clinic);
    return page;
}

std::vector<std::uint8_t> compress(std::string_view text) {
    // BrotliEncoderMaxCompressedSize bounds the output for this input, and 16 bytes are added as
    // slack. size goes in as the buffer's capacity and comes back as the compressed length.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    // Shrinks the buffer to the bytes the encoder wrote, so the stream has no trailing zeros.
    out.resize(size);
    return out;
}

std::string sha256_base64(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-256 gives 32 bytes. EVP_EncodeBlock writes them as 44 base64 characters plus a
    // terminating NUL and returns 44, well inside the 128-byte buffer.
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    unsigned char base64[128];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
    return std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(length));
}

std::string directive(const std::string& policy, const std::string& name) {
    // The trailing space makes the name match a whole directive name, not the start of a longer
    // one. The result runs up to the next ';' without including it, e.g. "style-src 'self'
    // 'nonce-x'"; an absent directive gives an empty string.
    const auto at = policy.find(name + " ");
    if (at == std::string::npos) return {};
    return policy.substr(at, policy.find(';', at) - at);
}

TEST(AssetProvider, GetsTheStartPageByteForByte) {
    const AssetProvider provider(embedded_assets());
    const auto page = provider.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, expected_start_page());
    // No "@PRODUCTION_CLINIC" prefix is left, so both placeholders were filled.
    EXPECT_EQ(page->find("@PRODUCTION_CLINIC"), std::string::npos);
}

TEST(AssetProvider, GetMatchesOnlyTheExactPath) {
    const AssetProvider provider(embedded_assets());
    // Keys are matched byte for byte. No leading slash is added, case is kept, and trailing
    // slashes, dot segments, doubled slashes and spaces are not normalised.
    for (std::string_view path : {"index.html", "/INDEX.HTML", "/Index.html", "/index.htm", "/index.html/", "",
                                  "/", "//index.html", "/./index.html", " /index.html"}) {
        EXPECT_FALSE(provider.get(path).has_value()) << path;
    }
    // The explicit length 12 keeps the NUL inside the view, so a key that only begins with
    // "/index.html" does not match.
    EXPECT_FALSE(provider.get(std::string_view("/index.html\0", 12)).has_value());
}

TEST(AssetProvider, StreamThatDoesNotDecodeGivesNoneNotAPartialPage) {
    // Each stream is the real start page damaged in one way: one byte short, half its length,
    // empty, or complete with one extra byte after the end.
    const auto stored = embedded_assets().assets.front().stored;
    std::vector<std::uint8_t> with_tail(stored.begin(), stored.end());
    with_tail.push_back(0);
    const std::vector<std::vector<std::uint8_t>> streams = {
        {stored.begin(), stored.end() - 1},
        {stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2)},
        {},
        with_tail,
    };
    for (const auto& stream : streams) {
        const EmbeddedAsset assets[] = {{"/index.html", stream}};
        // EmbeddedAssets takes the assets, the global script hashes and the per-page hashes, in
        // that order; here only the asset is given.
        const AssetProvider provider(EmbeddedAssets{assets, {}, {}});
        // A damaged stream must give no value at all, never the part that did decode.
        EXPECT_FALSE(provider.get("/index.html").has_value()) << stream.size() << " of " << stored.size();
    }
}

TEST(AssetProvider, IterYieldsTheStoredCompressedBytes) {
    const EmbeddedAssets record = embedded_assets();
    const AssetProvider provider(record);
    const auto pairs = provider.iter();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].path, "/index.html");
    // iter yields views into the record. The stored size is smaller than the decoded page because
    // the bytes are still compressed.
    EXPECT_EQ(pairs[0].stored.data(), record.assets[0].stored.data());  // referenced in place
    EXPECT_EQ(pairs[0].stored.size(), record.assets[0].stored.size());
    EXPECT_LT(pairs[0].stored.size(), provider.get("/index.html")->size());
}

TEST(AssetProvider, ScriptHashesAreGlobalThenThePagesOwn) {
    const AssetProvider provider(embedded_assets());
    const auto hashes = provider.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashKind::script);
    // 53 = 8 for "'sha256-" + 44 base64 characters of a SHA-256 digest + 1 for the closing quote.
    EXPECT_EQ(hashes[0].source.size(), 53u);
    EXPECT_TRUE(hashes[0].source.starts_with("'sha256-"));
    EXPECT_TRUE(hashes[0].source.ends_with("'"));
    // Page hashes are keyed by the exact path, so near misses get none.
    for (std::string_view path : {"index.html", "/INDEX.HTML", "/other.html", ""}) {
        EXPECT_TRUE(provider.script_hashes(path).empty()) << path;
    }

    const ScriptHash global[] = {{CspHashKind::script, "'sha256-global'"}};
    const ScriptHash own[] = {{CspHashKind::script, "'sha256-own'"}};
    const PageHashes pages[] = {{"/a.html", own}};
    // Global hashes come first, then the page's own; "/b.html" has none of its own but still gets
    // the one global hash.
    const AssetProvider with_global(EmbeddedAssets{{}, global, pages});
    const auto both = with_global.script_hashes("/a.html");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].source, "'sha256-global'");
    EXPECT_EQ(both[1].source, "'sha256-own'");
    ASSERT_EQ(with_global.script_hashes("/b.html").size(), 1u);
}

TEST(AssetProvider, StoredHashIsTheSha256OfThePagesInlineScript) {
    const std::string page = *AssetProvider(embedded_assets()).get("/index.html");
    const auto open = page.find("<script>");
    const auto close = page.find("</script>");
    ASSERT_NE(open, std::string::npos);
    ASSERT_NE(close, std::string::npos);
    // open + 8 skips "<script>", so script is the text between the tags, and the stored hash must
    // cover exactly that text.
    const std::string script = page.substr(open + 8, close - open - 8);
    EXPECT_EQ(AssetProvider(embedded_assets()).script_hashes("/index.html").at(0).source,
              "'sha256-" + sha256_base64(script) + "'");
}

TEST(AssetKeys, CandidatesInFallbackOrder) {
    struct Case {
        std::string path;
        std::vector<std::string> keys;
    };
    // The path gets a leading slash, and an empty path stands for "/index.html". The candidates
    // are then the path itself, the path plus ".html", the path plus "/index.html", and finally
    // "/index.html" for the start page. Nothing is collapsed, so "docs/" gives
    // "/docs//index.html".
    const Case cases[] = {
        {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"index.html", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"/index.html", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
        {"/", {"/", "/.html", "//index.html", "/index.html"}},
        {"/docs", {"/docs", "/docs.html", "/docs/index.html", "/index.html"}},
        {"docs/", {"/docs/", "/docs/.html", "/docs//index.html", "/index.html"}},
    };
    for (const auto& c : cases) EXPECT_EQ(asset_key_candidates(c.path), c.keys) << c.path;
}

class ServeAsset : public ::testing::Test {
protected:
    const std::string release_policy = "default-src 'self'; script-src 'self' https:; style-src 'self';";
    const std::vector<std::uint8_t> script = compress("console.log(1)");
    const std::vector<std::uint8_t> docs = compress("<p>docs</p>");
    const std::vector<std::uint8_t> guide = compress("<p>guide</p>");
    // Two bytes that do not decode, so serving "/broken.html" must pass over this asset.
    const std::vector<std::uint8_t> broken = {0x1b, 0x03};
    const EmbeddedAsset fixture_assets[5] = {
        {"/index.html", embedded_assets().assets[0].stored},
        {"/app.js", script},
        {"/docs/index.html", docs},
        {"/guide.html", guide},
        {"/broken.html", broken},
    };
    const AssetProvider embedded{embedded_assets()};
    // The fixture reuses the embedded page hashes, so its "/index.html" still has a script hash
    // while the other pages have none.
    const AssetProvider fixture{EmbeddedAssets{fixture_assets, {}, embedded_assets().page_hashes}};
};

TEST_F(ServeAsset, PagePolicyGetsTheHashAndTheNonceWhichAlsoReplacesThePlaceholder) {
    // The nonce argument is used as given: it goes into style-src as a nonce source and into the
    // body.
    const auto served = serve_asset(embedded, release_policy, "/index.html", "bm9uY2Ux");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    EXPECT_EQ(served->mime_type, "text/html");
    const std::string hash(embedded.script_hashes("/index.html")[0].source);
    ASSERT_TRUE(served->content_security_policy.has_value());
    const std::string& policy = *served->content_security_policy;
    // The page hash is appended at the end of script-src and the nonce at the end of style-src;
    // the rest of the policy stays as given.
    EXPECT_EQ(policy, "default-src 'self'; script-src 'self' https: " + hash +
                          "; style-src 'self' 'nonce-bm9uY2Ux';");

    std::string page = expected_start_page();
    // The body is the start page with every "__SHELL_STYLE_NONCE__" replaced by the request's
    // nonce.
    replace_all(page, "__SHELL_STYLE_NONCE__", "bm9uY2Ux");
    EXPECT_EQ(served->body, page);
    EXPECT_NE(served->body.find("<style nonce=\"bm9uY2Ux\">"), std::string::npos);
}

TEST_F(ServeAsset, EachServeCarriesItsOwnNonce) {
    const auto first = serve_asset(embedded, release_policy, "/index.html", "Zmlyc3Q=");
    const auto second = serve_asset(embedded, release_policy, "/index.html", "c2Vjb25k");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(directive(*first->content_security_policy, "style-src"), "style-src 'self' 'nonce-Zmlyc3Q='");
    EXPECT_EQ(directive(*second->content_security_policy, "style-src"), "style-src 'self' 'nonce-c2Vjb25k'");
    // The second body has none of the first call's nonce, so serve_asset carries no nonce from one
    // call to the next.
    EXPECT_EQ(second->body.find("Zmlyc3Q="), std::string::npos);
    EXPECT_NE(second->body.find("c2Vjb25k"), std::string::npos);
}

TEST_F(ServeAsset, ReleasePolicyChangesOnlyInScriptAndStyleSources) {
    const std::string release = release_security_policy();
    // An empty path is served as the start page.
    const auto served = serve_asset(embedded, release, "", "bm9uY2Ux");
    ASSERT_TRUE(served && served->content_security_policy);
    const std::string& policy = *served->content_security_policy;
    const std::string hash(embedded.script_hashes("/index.html")[0].source);
    EXPECT_EQ(directive(policy, "script-src"), directive(release, "script-src") + " " + hash);
    EXPECT_EQ(directive(policy, "style-src"), directive(release, "style-src") + " 'nonce-bm9uY2Ux'");
    for (const char* name : {"default-src", "frame-src", "img-src", "font-src", "connect-src"}) {
        EXPECT_EQ(directive(policy, name), directive(release, name)) << name;
    }
    // The length check shows nothing else was added: one space and the hash in script-src, and the
    // nonce source in style-src.
    EXPECT_EQ(policy.size(), release.size() + 1 + hash.size() + std::string(" 'nonce-bm9uY2Ux'").size());
}

TEST_F(ServeAsset, FallbacksAndTypes) {
    struct Case {
        std::string path, key, mime_type, body;
        bool page_policy;
    };
    const std::string start_page = expected_start_page();
    // Lookup follows asset_key_candidates. A bare name gains its slash, "/docs" resolves to its
    // index page and "/guide" to "/guide.html". Anything that does not resolve falls through to
    // "/index.html", including a stored asset that fails to decode and a path in the wrong case.
    const Case cases[] = {
        {"/app.js", "/app.js", "text/javascript", "console.log(1)", false},
        {"app.js", "/app.js", "text/javascript", "console.log(1)", false},
        {"/docs", "/docs/index.html", "text/html", "<p>docs</p>", true},
        {"/guide", "/guide.html", "text/html", "<p>guide</p>", true},
        {"/missing", "/index.html", "text/html", "", true},
        {"/broken.html", "/index.html", "text/html", "", true},  // undecodable: passed over
        {"/APP.JS", "/index.html", "text/html", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto served = serve_asset(fixture, release_policy, c.path, "bm9uY2Ux");
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->mime_type, c.mime_type);
        // An empty expected body stands for the start page, recognised by its doctype.
        if (!c.body.empty()) {
            EXPECT_EQ(served->body, c.body);
        } else {
            EXPECT_TRUE(served->body.starts_with("<!DOCTYPE html>"));
        }
        // Only HTML responses carry a policy; the script gets none.
        EXPECT_EQ(served->content_security_policy.has_value(), c.page_policy);
    }
    // A page without hashes of its own still gets the nonce; script-src stays as it was.
    const auto docs_page = serve_asset(fixture, release_policy, "/docs", "bm9uY2Ux");
    EXPECT_EQ(*docs_page->content_security_policy,
              "default-src 'self'; script-src 'self' https:; style-src 'self' 'nonce-bm9uY2Ux';");
}

TEST_F(ServeAsset, BadPathsGetTheStartPageAndNeverACrash) {
    const std::string long_path = "/" + std::string(64 * 1024, 'a');
    // Repeats "/.." until the path reaches 64 KiB, then ends it with "/etc/passwd".
    const std::string long_dots = [] {
        std::string path;
        while (path.size() < 64 * 1024) path += "/..";
        return path + "/etc/passwd";
    }();
    // Traversal, embedded NULs, bytes that are not valid UTF-8 and 64 KiB paths must all resolve
    // to the start page; "/docs/../app.js" is not resolved to "/app.js".
    const std::string cases[] = {
        "/../index.html", "../../etc/passwd", "/..", "..", "/docs/../app.js",
        std::string("/app.js\0.png", 12), std::string("\0", 1), "/\xff\xfe\xc3", "/\xed\xa0\x80.html",
        long_path, long_dots,
    };
    for (const auto& path : cases) {
        // Only the first 40 bytes are traced, so the long paths do not flood the output.
        SCOPED_TRACE(path.substr(0, 40));
        const auto served = serve_asset(fixture, release_policy, path, "bm9uY2Ux");
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, "/index.html");
        EXPECT_TRUE(served->body.starts_with("<!DOCTYPE html>"));
    }
}

TEST_F(ServeAsset, NoneWhenNotEvenTheStartPageIsStored) {
    const EmbeddedAsset only_script[] = {{"/app.js", script}};
    const AssetProvider provider(EmbeddedAssets{only_script, {}, {}});
    // When no candidate can be served, not even "/index.html", the result is empty, yet an exact
    // stored asset is still served.
    EXPECT_FALSE(serve_asset(provider, release_policy, "/index.html", "bm9uY2Ux").has_value());
    EXPECT_FALSE(serve_asset(provider, release_policy, "", "bm9uY2Ux").has_value());
    EXPECT_TRUE(serve_asset(provider, release_policy, "/app.js", "bm9uY2Ux").has_value());
}

// The generator is a build step: a page it cannot hash faithfully must fail the build.
class Generator : public ::testing::Test {
protected:
    // A fresh temporary directory for each test, so files from one test never reach another.
    quorel::test::TempDir temp_dir{"quorel-generator"};
    const std::filesystem::path dir = temp_dir.path();

    // Writes the page and a 4,096-byte icon, runs quorel-embed on them with the given clinic
    // origin, and returns its exit status. It returns -1 if the process could not be spawned or
    // did not exit normally.
    int run(const std::string& page, const std::string& clinic = "https://clinic.example.com") {
        std::ofstream(dir / "page.html") << page;
        std::ofstream(dir / "icon.rgba") << std::string(4096, '\x7f');
        const auto scripts = test::source_dir / "src" / "shell" / "scripts";
        const std::vector<std::string> args = {
            (test::binary_dir / "tools" / "quorel-embed").string(),
            "--page", (dir / "page.html").string(),
            "--clinic", clinic,
            "--shell-api", (scripts / "shell-api.js").string(),
            "--shell-open", (scripts / "shell-open.js").string(),
            "--shell-bridge", (scripts / "shell-bridge.js").string(),
            "--icon", (dir / "icon.rgba").string(),
            "--output", (dir / "out.cpp").string(),
        };
        std::vector<char*> argv;
        // posix_spawn takes non-const char pointers. args outlives the call, so the pointers stay
        // valid, and the list ends with the null entry that argv requires.
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard error (descriptor 2) goes to the error file, truncated on each run,
        // so error() shows only the last run's message.
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "error").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        // waitpid is retried when a signal interrupts it, so an interrupted wait does not lose the
        // exit status.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string error() const { return read_file(dir / "error"); }
    std::string output() const { return read_file(dir / "out.cpp"); }
};

TEST_F(Generator, HashesTheOneInlineScriptOfTheFilledInPage) {
    // The page uses both placeholders, a type attribute and an upper-case closing tag with a
    // space, and the generator must accept all of them.
    ASSERT_EQ(run("<p>@PRODUCTION_CLINIC_WWW@</p><script type=\"text/javascript\">var c = \"@PRODUCTION_CLINIC@\";"
                  "</SCRIPT >"),
              0)
        << error();
    // The hash covers the script text after the clinic is filled in, not the placeholder text.
    const std::string script = "var c = \"https://clinic.example.com\";";
    EXPECT_NE(output().find("'sha256-" + sha256_base64(script) + "'"), std::string::npos);
}

TEST_F(Generator, RefusesPagesWithoutExactlyOneInlineScriptAndUnsafeClinicSettings) {
    const std::pair<std::string, std::string> pages[] = {
        {"<p>no script</p>", "exactly one inline script"},
        {"<script>a</script><script>b</script>", "exactly one inline script"},
        {"<script>a</script></script>", "exactly one inline script"},
        {"<script src=\"x.js\"></script>", "must be inline"},
        {"<script>never closed", "exactly one inline script"},
    };
    for (const auto& [page, message] : pages) {
        EXPECT_EQ(run(page), 1) << page;
        EXPECT_NE(error().find(message), std::string::npos) << error();
        // A refused page must leave no output file; the temporary directory starts empty and every
        // run in this test fails.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.cpp"));
    }
    // The refused origins are another scheme, a trailing slash, quote and script text, upper case,
    // a port, and an empty host.
    for (const char* clinic : {"http://clinic.example.com", "https://clinic.example.com/", "https://a\";alert(1)//",
                               "https://Clinic.example.com", "https://clinic.example.com:8443", "https://"}) {
        EXPECT_EQ(run("<script>x</script>", clinic), 1) << clinic;
        EXPECT_NE(error().find("must be a lower-case https origin"), std::string::npos) << error();
    }
}

}  // namespace
}  // namespace quorel::context
