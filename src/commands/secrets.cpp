/*
 * Gives the app window limited access to stored secrets, which live in a keychain, where there is
 * one, and in a fallback file. Handlers that take a key pass it through window_key first, so a
 * name off the short list is refused before the secret manager is fetched. Reads try the keychain
 * and then the file. Clear text leaves only through get_auth_session; other reads answer with a
 * flag, names or a masked form.
 */
#include "commands/secrets.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "commands/args.hpp"
#include "secrets/secret_manager.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace tavvel_lib::commands::secrets {

using tavvel_lib::secrets::SecretManager;

namespace {

// The single list behind both the key check and list_secrets; adding a name here opens it to each
// command that takes a key.
constexpr std::array<std::string_view, 2> kWindowKeys = {"hf_token", "supabase_session"};

// Handlers should get their key from here and not from arg directly, since this is where the list
// is enforced.
Result<std::string> window_key(const shell::Invocation& inv) {
    auto key = TRY(arg<std::string>(inv, "key"));
    if (!is_window_key(key)) return fail("This secret is not accessible from the app window.");
    return key;
}

// The value to store. A value of the wrong type is refused without being quoted back: the
// usual argument message would show a number given as a secret.
Result<std::string> secret_value(const shell::Invocation& inv) {
    // Only a value that is present with the wrong type is handled here; a missing one falls
    // through to arg below, which reports it.
    const Json* v = TRY(detail::member(inv, "value"));
    if (v && !v->is_string()) {
        return fail(invalid_args(
            inv, "value", "invalid type: " + std::string(v->type_name()) + ", expected a string"));
    }
    return arg<std::string>(inv, "value");
}

// The keychain first (its errors dropped), then the fallback file (its error is the answer).
Result<std::optional<std::string>> read_value(SecretManager& manager, std::string_view key) {
    // The keychain pointer can be null, and a keychain that simply lacks the key also leads on to
    // the file.
    if (auto* keychain = manager.keychain()) {
        if (auto value = keychain->get(key); value && *value) return value;
    }
    return manager.fallback().get(key);
}

Result<Json> has_secret(const Services& svc, shell::Invocation& inv) {
    auto key = TRY(window_key(inv));
    auto manager = svc.secrets.get();
    if (auto* keychain = manager->keychain()) {
        // Unlike read_value, a keychain error ends this call, so the file is asked only after the
        // keychain has clearly said no.
        if (TRY(keychain->exists(key))) return Json(true);
    }
    return Json(TRY(manager->fallback().exists(key)));
}

Result<Json> set_secret(const Services& svc, shell::Invocation& inv) {
    auto key = TRY(window_key(inv));
    auto value = TRY(secret_value(inv));
    auto manager = svc.secrets.get();
    TRY(manager->set(key, value));
    return Json(nullptr);
}

Result<Json> list_secrets(const Services& svc, shell::Invocation& inv) {
    auto manager = svc.secrets.get();
    auto stored = manager->list();
    Json out = Json::array();
    // Walking the fixed list keeps the answer in its order and leaves out other stored names.
    for (auto key : kWindowKeys) {
        if (std::find(stored.begin(), stored.end(), key) != stored.end()) out.push_back(key);
    }
    return out;
}

Result<Json> delete_secret(const Services& svc, shell::Invocation& inv) {
    auto key = TRY(window_key(inv));
    auto manager = svc.secrets.get();
    if (auto* keychain = manager->keychain()) {
        // The fallback file decides the answer; the keychain's failure is only noted.
        if (auto removed = keychain->remove(key); !removed)
            log::debug("Keychain delete of '{}' failed: {}", key, removed.error().full_message());
    }
    // Runs whether or not the keychain removal worked, so a copy in the file is removed even when
    // the keychain fails.
    TRY(manager->fallback().remove(key));
    return Json(nullptr);
}

// Takes no key from the caller: the name is fixed, so this clear-text read can't be pointed at
// another secret. No stored session gives null.
Result<Json> get_auth_session(const Services& svc, shell::Invocation& inv) {
    auto manager = svc.secrets.get();
    auto value = TRY(read_value(*manager, tavvel_lib::secrets::kCriticalSessionKey));
    return value ? Json(*value) : Json(nullptr);
}

Result<Json> get_secret_masked(const Services& svc, shell::Invocation& inv) {
    auto key = TRY(window_key(inv));
    auto manager = svc.secrets.get();
    auto value = TRY(read_value(*manager, key));
    return value ? Json(masked(*value)) : Json(nullptr);
}

// Takes no arguments; the manager's result is returned as it is, and its failure becomes the
// command's error.
Result<Json> migrate_secrets_to_keychain(const Services& svc, shell::Invocation& inv) {
    auto manager = svc.secrets.get();
    return Json(TRY(manager->migrate_to_keychain()));
}

}  // namespace

bool is_window_key(std::string_view key) {
    return std::find(kWindowKeys.begin(), kWindowKeys.end(), key) != kWindowKeys.end();
}

std::string masked(std::string_view value) {
    // Character boundaries, so a mask never cuts a character in two.
    std::vector<std::size_t> starts;
    // Collects the byte offset at which each character begins, so the counts below are in
    // characters and not in bytes.
    for (std::size_t i = 0; i < value.size();) {
        starts.push_back(i);
        uint32_t cp = 0;
        std::size_t length = util::decode_utf8_at(value, i, cp);
        // A decoded length of 0 still moves on by one byte, and that byte counts as a character;
        // otherwise the loop would never end.
        i += length ? length : 1;
    }
    const std::size_t n = starts.size();
    // Short values show only their length. This also guarantees that the first four and last four
    // characters never overlap below.
    if (n <= 8) return std::string(n, '*');
    // For "abcdefghij" n is 10, starts[4] is 4 and starts[6] is 6, which gives "abcd...ghij".
    return std::string(value.substr(0, starts[4])) + "..." +
           std::string(value.substr(starts[n - 4]));
}

}  // namespace tavvel_lib::commands::secrets

namespace tavvel_lib::commands {

void register_secret_commands(CommandTable& table) {
    using namespace secrets;
    // The commands share one subsystem and one mode, so only name and body vary. A command that
    // needs another mode can't simply join this list.
    const std::pair<std::string_view, ServicesBody> commands[] = {
        {"has_secret", has_secret},
        {"set_secret", set_secret},
        {"list_secrets", list_secrets},
        {"delete_secret", delete_secret},
        {"get_auth_session", get_auth_session},
        {"get_secret_masked", get_secret_masked},
        {"migrate_secrets_to_keychain", migrate_secrets_to_keychain},
    };
    for (const auto& [name, body] : commands)
        table.add(name, Subsystem::Configuration, CommandMode::Sync, body);
}

}  // namespace tavvel_lib::commands
