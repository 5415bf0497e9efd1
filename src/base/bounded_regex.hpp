#pragma once
// The project's one regular-expression engine: JavaScript syntax with the "u" flag, matched
// with bounded work and a heap-held backtracking stack, so that neither a hostile pattern nor
// a hostile subject can hang a thread or overflow its stack. A bound that is hit is an error.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quorel {

class Regex {
public:
    // Refuses what JavaScript refuses under the "u" flag (unknown escapes such as \m or \-,
    // lone braces, octal escapes), with the engine's message and the offset.
    static std::expected<Regex, std::string> compile(std::string_view pattern);

    // The whole subject must match.
    std::expected<bool, std::string> match(std::string_view subject) const;
    // A match anywhere in the subject.
    std::expected<bool, std::string> search(std::string_view subject) const;

    struct Code;

private:
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::expected<bool, std::string> run(std::string_view subject, bool whole) const;

    std::shared_ptr<const Code> code_;  // compiled once, shared by copies, used from any thread
};

}  // namespace quorel
