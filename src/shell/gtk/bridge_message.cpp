#include "shell/gtk/bridge_message.hpp"

#include "base/page_bounds.hpp"
#include "glib/glib_ptr.hpp"

#include <optional>

namespace quorel::shell::gtk {

namespace {

using Value = glib::Ref<JSCValue>;
using Bytes = glib::Owned<GBytes, g_bytes_unref>;

// The length of a script string in UTF-16 code units, without copying it out. The JSC GLib API
// has no call for it, so a one-line function does it; it is kept on the value's context, which
// serves every message (and lives as long as WebKit keeps it).
std::size_t string_length(JSCValue* string) {
    JSCContext* context = jsc_value_get_context(string);
    constexpr const char* name = "__quorelStringLength";
    auto length_of = Value::adopt(jsc_context_get_value(context, name));
    if (!length_of || !jsc_value_is_function(length_of.get())) {
        length_of = Value::adopt(jsc_context_evaluate(context, "(s) => s.length", -1));
        jsc_context_set_value(context, name, length_of.get());
    }
    auto length = Value::adopt(jsc_value_function_call(length_of.get(), JSC_TYPE_VALUE, string, G_TYPE_NONE));
    return length ? static_cast<std::size_t>(jsc_value_to_double(length.get())) : 0;
}

// A member that is a string, or none.
Value string_member(JSCValue* object, const char* name) {
    auto value = Value::adopt(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    return value;
}

// The UTF-8 text of a string of at most max_bytes bytes; none past it. A UTF-16 unit takes at
// least one UTF-8 byte, so a string with more units is over the bound without being copied.
std::optional<std::string> bounded_text(JSCValue* string, std::size_t max_bytes) {
    if (string_length(string) > max_bytes) return std::nullopt;
    // With its length: a NUL inside is kept, and refused later as not JSON.
    Bytes bytes(jsc_value_to_string_as_bytes(string));
    gsize size = 0;
    const auto* data = static_cast<const char*>(bytes ? g_bytes_get_data(bytes.get(), &size) : nullptr);
    if (size > max_bytes) return std::nullopt;
    return std::string(data ? data : "", size);
}

}  // namespace

BridgeMessage read_bridge_message(JSCValue* message, std::string_view invoke_key) {
    BridgeMessage read;
    if (!jsc_value_is_object(message)) return read;
    const auto key = string_member(message, "key");
    if (!key) return read;
    auto key_text = bounded_text(key.get(), invoke_key.size());
    if (!key_text) return read;
    read.key = std::move(*key_text);
    if (!invoke_keys_equal(read.key, invoke_key)) return read;

    const auto cmd = string_member(message, "cmd");
    auto cmd_text = cmd ? bounded_text(cmd.get(), bounds::max_argument_bytes) : std::nullopt;
    const auto args = string_member(message, "args");
    if (!cmd_text || !args) {
        read.malformed = true;
        return read;
    }
    read.cmd = std::move(*cmd_text);
    if (auto args_text = bounded_text(args.get(), bounds::max_argument_bytes)) read.args = std::move(*args_text);
    else read.args_too_large = true;
    return read;
}

}  // namespace quorel::shell::gtk
