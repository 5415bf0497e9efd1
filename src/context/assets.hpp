#pragma once
// The application's own pages, stored Brotli-compressed in constant data, and the provider
// that serves them with the script hashes their security policy must allow.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::context {

enum class CspHashKind { script };

// A content-security-policy hash source, quotes included: 'sha256-<base64>'.
struct ScriptHash {
    CspHashKind kind = CspHashKind::script;
    std::string_view source;
};

struct EmbeddedAsset {
    std::string_view path;                 // exact key, with its leading '/'
    std::span<const std::uint8_t> stored;  // Brotli stream
};

struct PageHashes {
    std::string_view path;
    std::span<const ScriptHash> hashes;
};

// Everything references constant data in place; nothing here owns bytes.
struct EmbeddedAssets {
    std::span<const EmbeddedAsset> assets;    // stored order
    std::span<const ScriptHash> global_hashes;
    std::span<const PageHashes> page_hashes;
};

class AssetProvider {
public:
    explicit AssetProvider(EmbeddedAssets assets);

    template <class Application>
    void setup(Application&) const {}

    // Decoded bytes stored under exactly this path; none when missing or undecodable.
    std::optional<std::string> get(std::string_view path) const;
    // Every stored pair, bytes as stored (compressed).
    std::span<const EmbeddedAsset> iter() const;
    // The global hashes, then the page's own.
    std::vector<ScriptHash> script_hashes(std::string_view path) const;

private:
    std::unique_ptr<const EmbeddedAssets> assets_;
};

// Keys tried for a request path, in order: the key itself (leading '/', "" = index page),
// then with ".html", then with "/index.html", last "/index.html".
std::vector<std::string> asset_key_candidates(std::string_view request_path);

struct ServedAsset {
    std::string key;
    std::string mime_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // pages only
};

// One request on the application's own origin. A path naming no stored asset yields the
// start page; none only when not even that is stored. For a page, the policy gets the page's
// script hashes in script-src and 'nonce-<style_nonce>' in style-src, and the nonce replaces
// the page's __SHELL_STYLE_NONCE__. The nonce must be base64 text drawn afresh per serve.
std::optional<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view release_policy,
                                       std::string_view request_path, std::string_view style_nonce);

}  // namespace quorel::context
