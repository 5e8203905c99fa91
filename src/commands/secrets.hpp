#pragma once
// The secret commands: the app window reaches two keys only, and sees a clear value only
// for the authentication session.

#include <string>
#include <string_view>

#include "lib/command_table.hpp"

namespace tavvel_lib::commands::secrets {

// "hf_token" and "supabase_session", byte for byte.
bool is_window_key(std::string_view key);
// Up to 8 characters: one "*" each; longer: the first 4, "...", the last 4 (characters are
// Unicode scalar values).
std::string masked(std::string_view value);

}  // namespace tavvel_lib::commands::secrets

namespace tavvel_lib::commands {

// Adds has_secret, set_secret, list_secrets, delete_secret, get_auth_session,
// get_secret_masked and migrate_secrets_to_keychain.
void register_secret_commands(CommandTable& table);

}  // namespace tavvel_lib::commands
