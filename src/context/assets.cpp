/*
 * Serves the application's own pages from Brotli data held in constant memory. serve_asset turns a
 * request path into candidate keys and takes the first one that AssetProvider::get finds and
 * decodes. It picks a MIME type from that key's extension. For an .html key, it also widens the
 * release policy with the page's script hashes and a style nonce, and writes the nonce into the
 * body. Lookups are linear scans in stored order, and each one decodes anew.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <new>
#include <utility>

namespace quorel::context {
namespace {

constexpr std::string_view start_page_key = "/index.html";
constexpr std::string_view style_nonce_placeholder = "__SHELL_STYLE_NONCE__";

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// The buffer starts at the stored size or 64 bytes, whichever is larger, and doubles whenever the
// decoder runs out of room. For example, a 100-byte stream that decodes to 500 bytes grows to 200,
// 400 and 800 bytes, then is trimmed to 500.
std::optional<std::string> brotli_decode(std::span<const std::uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) throw std::bad_alloc();

    std::string out;
    out.resize(std::max<std::size_t>(stored.size(), 64));
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t produced = 0;
    for (;;) {
        std::size_t available_out = out.size() - produced;
        // This pointer is recomputed every round because the resize below may move the buffer.
        // produced is the offset of the first unwritten byte.
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        // A stream cut short asks for more input; bytes after its end are not part of it either.
        if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
        out.resize(produced);
        return out;
    }
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

// The first suffix in table order wins, compared case-sensitively, so "/A.HTML" falls through to
// application/octet-stream.
std::string mime_type_of(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".mjs", "text/javascript"},
        {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},    {".ico", "image/vnd.microsoft.icon"}, {".woff2", "font/woff2"},
    };
    for (const auto& [extension, type] : types) {
        if (key.ends_with(extension)) return std::string(type);
    }
    return "application/octet-stream";
}

// Adds sources to one directive of "name a b; name c;", or appends the directive when absent.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources) {
    // With no sources, the policy comes back unchanged, even when the directive is absent.
    std::string added;
    for (const auto& source : sources) added.append(" ").append(source);
    if (added.empty()) return std::string(policy);

    std::size_t start = 0;
    while (start < policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view entry = policy.substr(start, end - start);
        const std::size_t lead = entry.find_first_not_of(' ');
        if (lead != std::string_view::npos) {
            std::string_view body = entry.substr(lead);
            const std::string_view name = body.substr(0, body.find(' '));
            if (name == directive) {
                // Sources go after the entry's last non-space byte, before any trailing spaces and
                // its ';'. Only the first entry with this name is widened. For example,
                // "default-src 'self'; script-src 'self'" with script-src and 'sha256-A' becomes
                // "default-src 'self'; script-src 'self' 'sha256-A'".
                const std::size_t body_end = start + lead + body.find_last_not_of(' ') + 1;
                std::string result(policy.substr(0, body_end));
                result += added;
                result += policy.substr(body_end);
                return result;
            }
        }
        start = end + 1;
    }
    // When no entry names the directive, it is appended, with a ';' and a space put before it only
    // when the policy is non-empty. So "default-src 'self'" becomes "default-src 'self'; style-src
    // 'nonce-x';", and an empty policy becomes "style-src 'nonce-x';".
    std::string result(policy);
    if (!result.empty() && !result.ends_with(';')) result += ';';
    if (!result.empty()) result += ' ';
    result.append(directive).append(added).append(";");
    return result;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is never scanned again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

AssetProvider::AssetProvider(EmbeddedAssets assets)
    : assets_(std::make_unique<const EmbeddedAssets>(std::move(assets))) {}

// The first asset with exactly this path decides the answer. If it fails to decode, the result is
// none, with no search for a later duplicate.
std::optional<std::string> AssetProvider::get(std::string_view path) const {
    for (const EmbeddedAsset& asset : assets_->assets) {
        if (asset.path == path) return brotli_decode(asset.stored);
    }
    return std::nullopt;
}

std::span<const EmbeddedAsset> AssetProvider::iter() const { return assets_->assets; }

std::vector<ScriptHash> AssetProvider::script_hashes(std::string_view path) const {
    std::vector<ScriptHash> hashes(assets_->global_hashes.begin(), assets_->global_hashes.end());
    for (const PageHashes& page : assets_->page_hashes) {
        if (page.path == path) {
            hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
            break;
        }
    }
    return hashes;
}

// "about" gives "/about", "/about.html", "/about/index.html" and "/index.html". An empty path
// starts from "/index.html" and so also ends with that same key.
std::vector<std::string> asset_key_candidates(std::string_view request_path) {
    std::string key;
    if (request_path.empty()) {
        key = start_page_key;
    } else {
        if (!request_path.starts_with('/')) key = "/";
        key += request_path;
    }
    std::vector<std::string> candidates;
    candidates.reserve(4);
    candidates.push_back(key + ".html");
    candidates.push_back(key + "/index.html");
    candidates.emplace_back(start_page_key);
    // The key goes in front last, so the two derived keys above can be built from it before it is
    // moved.
    candidates.insert(candidates.begin(), std::move(key));
    return candidates;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view release_policy,
                                       std::string_view request_path, std::string_view style_nonce) {
    for (std::string& key : asset_key_candidates(request_path)) {
        std::optional<std::string> body = provider.get(key);
        if (!body) continue;

        ServedAsset served{.key = std::move(key), .mime_type = {}, .body = std::move(*body),
                           .content_security_policy = std::nullopt};
        // The type follows the key that was found, not the request, so "/about" served from
        // "/about.html" is text/html.
        served.mime_type = mime_type_of(served.key);
        if (ends_with_html(served.key)) {
            std::vector<std::string> script_sources;
            for (const ScriptHash& hash : provider.script_hashes(served.key)) script_sources.emplace_back(hash.source);
            const std::vector<std::string> style_sources{"'nonce-" + std::string(style_nonce) + "'"};
            // script-src is widened first, then style-src on that result. Assets other than pages
            // keep no policy and an unchanged body.
            served.content_security_policy = add_policy_sources(
                add_policy_sources(release_policy, "script-src", script_sources), "style-src", style_sources);
            replace_all(served.body, style_nonce_placeholder, style_nonce);
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace quorel::context
