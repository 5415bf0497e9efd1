// Build-time generator: fills the build settings into the start page, compresses it with
// Brotli, hashes its one inline script for the page's security policy, and writes everything
// with the shell's script bundles and the window icon as constant data of a C++ source.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every check in the generator throws this type; main catches it through std::exception, prints
// the message and returns 1.
struct BuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Binary mode passes the bytes to the hash and the generated arrays with no newline translation; a
// path that cannot be opened throws.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BuildError(path + ": cannot read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Converting through unsigned char keeps bytes at or above 0x80 from reaching std::tolower as
// negative values. The length never changes, so offsets found in the lowered copy also index the
// original page.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A tag name ends at the end of the text, at '>', '/' or whitespace, so '<scripts' is not counted
// as a script tag.
bool is_tag_end(const std::string& text, std::size_t at) {
    return at >= text.size() || text[at] == '>' || text[at] == '/' || std::isspace(static_cast<unsigned char>(text[at]));
}

// Returns each offset where the tag text is followed by a tag end; '<script' never matches inside
// '</script' because there the slash follows the '<'.
std::vector<std::size_t> find_tags(const std::string& lowered, std::string_view tag) {
    std::vector<std::size_t> found;
    for (std::size_t at = lowered.find(tag); at != std::string::npos; at = lowered.find(tag, at + 1)) {
        if (is_tag_end(lowered, at + tag.size())) found.push_back(at);
    }
    return found;
}

// Attribute names of a start tag's text after its name; values skipped, quoted or not.
bool has_attribute(const std::string& attributes, std::string_view wanted) {
    std::size_t at = 0;
    const auto space = [&] { return std::isspace(static_cast<unsigned char>(attributes[at])) != 0; };
    while (at < attributes.size()) {
        while (at < attributes.size() && (space() || attributes[at] == '/')) ++at;
        const std::size_t name_start = at;
        while (at < attributes.size() && !space() && attributes[at] != '=' && attributes[at] != '/') ++at;
        // Example: for ' type=module data-x="src"' the names read are 'type' and 'data-x'; the
        // quoted value is skipped, so the result is false.
        if (std::string_view(attributes).substr(name_start, at - name_start) == wanted) return true;
        while (at < attributes.size() && space()) ++at;
        if (at < attributes.size() && attributes[at] == '=') {
            ++at;
            while (at < attributes.size() && space()) ++at;
            if (at < attributes.size() && (attributes[at] == '"' || attributes[at] == '\'')) {
                // A quoted value runs to the same quote character; if it never closes, the rest of
                // the text is taken as the value and the loop ends.
                const std::size_t close = attributes.find(attributes[at], at + 1);
                at = close == std::string::npos ? attributes.size() : close + 1;
            } else {
                while (at < attributes.size() && !space()) ++at;
            }
        }
    }
    return false;
}

// The exact bytes between the page's one <script ...> start tag and its </script> end tag.
std::string_view inline_script(const std::string& page, const std::string& path) {
    const std::string lowered = lower(page);
    const auto starts = find_tags(lowered, "<script");
    const auto ends = find_tags(lowered, "</script");
    // With exactly one start and one end tag, a page with no script or with two stops the build
    // instead of producing a partial hash.
    if (starts.size() != 1 || ends.size() != 1) {
        throw BuildError(path + ": the page must hold exactly one inline script (found " +
                         std::to_string(starts.size()) + " start tags and " + std::to_string(ends.size()) +
                         " end tags)");
    }
    // The first '>' after the start tag closes it; it must lie before the end tag.
    const std::size_t open_end = page.find('>', starts[0]);
    if (open_end == std::string::npos || open_end > ends[0]) throw BuildError(path + ": unterminated script start tag");
    // 7 is the length of '<script', so only the attribute text is checked. Example: '<script
    // defer>' at offset 100 with '>' at 113 gives substr(107, 6), which is ' defer'.
    if (has_attribute(lowered.substr(starts[0] + 7, open_end - starts[0] - 7), "src")) {
        throw BuildError(path + ": the page's script must be inline, not loaded from src");
    }
    // The view points into page, so page must stay alive and unchanged while it is used; run
    // hashes it right away.
    return std::string_view(page).substr(open_end + 1, ends[0] - open_end - 1);
}

// Produces a hash source for the page's security policy: SHA-256 of the exact script bytes,
// base64-encoded and wrapped as 'sha256-…' with the single quotes the policy syntax requires.
std::string script_hash_source(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(script.data(), script.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1) {
        throw BuildError("SHA-256 failed");
    }
    // Room for base64 of the largest digest plus the NUL EVP_EncodeBlock writes; a 32-byte digest
    // gives 4 * 11 = 44 characters, and the returned length excludes the NUL.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

std::string brotli_compress(std::string_view text) {
    // The buffer starts at the encoder's worst-case bound; BrotliEncoderCompress overwrites size
    // with the bytes actually written, and the resize below trims to that.
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw BuildError("Brotli compression failed");
    }
    out.resize(size);
    return out;
}

// The clinic origin goes into a script string and the page's origin filter: only a plain
// lower-case https origin, without port, path or trailing slash, may go there.
std::string checked_origin(const std::string& origin) {
    constexpr std::string_view scheme = "https://";
    // Taking the substring from min(size, 8) avoids out_of_range on short input, which starts_with
    // then rejects. A port's ':', a path's '/' or an upper-case letter fails the character test.
    const std::string_view host = std::string_view(origin).substr(std::min(origin.size(), scheme.size()));
    const bool valid = origin.starts_with(scheme) && !host.empty() && host.front() != '.' && host.back() != '.' &&
                       std::all_of(host.begin(), host.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
                       });
    if (!valid) {
        throw BuildError("production clinic \"" + origin +
                         "\" must be a lower-case https origin without port, path or trailing slash");
    }
    return origin;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that itself contains the
    // placeholder is not replaced again and the loop always ends.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Bytes as an array initialiser, with a trailing 0 so that empty inputs still make an array.
std::string byte_array(std::string_view type, std::string_view name, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 5 + 128);
    // The declared size counts the trailing 0: three bytes give an array of 4, the three values
    // followed by 0.
    out.append("constexpr ").append(type).append(" ").append(name).append("[").append(std::to_string(bytes.size() + 1));
    out.append("] = {");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out.append("\n    ");
        out.append(std::to_string(static_cast<unsigned char>(bytes[i]))).append(",");
    }
    out.append("\n    0};\n");
    return out;
}

// Only '"' and '\' are escaped; the one use below quotes the hash source, whose base64 characters
// and single quotes need nothing more.
std::string cpp_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

int run(const std::map<std::string, std::string>& args) {
    for (const char* name : {"--page", "--clinic", "--shell-api", "--shell-open", "--shell-bridge", "--icon", "--output"}) {
        if (!args.contains(name)) throw BuildError(std::string("missing argument ") + name);
    }
    const std::string clinic = checked_origin(args.at("--clinic"));
    const std::string clinic_www = "https://www." + clinic.substr(8);

    std::string page = read_file(args.at("--page"));
    // The longer placeholder first: it begins with the shorter one's text.
    replace_all(page, "@PRODUCTION_CLINIC_WWW@", clinic_www);
    replace_all(page, "@PRODUCTION_CLINIC@", clinic);
    // The hash is taken after the placeholders are filled, since the policy must match the script
    // bytes the page will actually hold; compression follows and leaves the hash over the
    // uncompressed script.
    const std::string hash = script_hash_source(inline_script(page, args.at("--page")));
    const std::string compressed = brotli_compress(page);

    const std::string shell_api = read_file(args.at("--shell-api"));
    const std::string shell_open = read_file(args.at("--shell-open"));
    const std::string shell_bridge = read_file(args.at("--shell-bridge"));
    const std::string icon = read_file(args.at("--icon"));
    // 32 * 32 * 4 is 4096: a 32 by 32 image with four bytes per pixel.
    if (icon.size() != 32 * 32 * 4) {
        throw BuildError(args.at("--icon") + ": expected 4096 bytes of 32x32 RGBA, found " +
                         std::to_string(icon.size()));
    }

    std::ostringstream out;
    // Each span and string_view gets the input's own size, so the trailing 0 from byte_array never
    // becomes part of the data.
    out << "// Generated at build time from the start page, the shell's script bundles and the window icon.\n"
        << "#include \"context/embedded.hpp\"\n\n#include <cstdint>\n\nnamespace quorel::context {\nnamespace {\n\n"
        << "// " << page.size() << " bytes of page, " << compressed.size() << " stored.\n"
        << byte_array("std::uint8_t", "index_html", compressed)
        << "constexpr ScriptHash index_html_hashes[] = {{CspHashKind::script, " << cpp_string(hash) << "}};\n"
        << "constexpr EmbeddedAsset assets[] = {{\"/index.html\", std::span(index_html, "
        << compressed.size() << ")}};\n"
        << "constexpr PageHashes page_hashes[] = {{\"/index.html\", index_html_hashes}};\n\n"
        << byte_array("char", "shell_api", shell_api) << byte_array("char", "shell_open", shell_open)
        << byte_array("char", "shell_bridge", shell_bridge)
        << byte_array("std::uint8_t", "icon_rgba", icon)
        << "\n}  // namespace\n\n"
        << "EmbeddedAssets embedded_assets() { return {assets, {}, page_hashes}; }\n\n"
        << "std::array<std::string_view, 2> global_script_bundles() {\n"
        << "    return {std::string_view(shell_api, " << shell_api.size() << "), std::string_view(shell_open, "
        << shell_open.size() << ")};\n}\n\n"
        << "std::string_view bridge_script() { return std::string_view(shell_bridge, " << shell_bridge.size()
        << "); }\n\n"
        << "WindowIcon default_window_icon() { return {32, 32, std::span(icon_rgba, " << icon.size() << ")}; }\n\n"
        << "}  // namespace quorel::context\n";

    const std::string output = args.at("--output");
    // Writing to a temporary file and renaming it means the output path never receives a partly
    // written file; a write error throws before the rename.
    const std::string temporary = output + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) throw BuildError(temporary + ": cannot write");
    }
    if (std::rename(temporary.c_str(), output.c_str()) != 0) throw BuildError(output + ": cannot write");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    // Arguments are read as name and value pairs: a last name without a value is dropped, and a
    // name given twice keeps its later value.
    for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
    try {
        return run(args);
    } catch (const std::exception& error) {
        std::cerr << "quorel-embed: " << error.what() << "\n";
        return 1;
    }
}
