#pragma once
// The settings password (Argon2 hashes in PHC form), the pool tasks behind `unlock` and
// `set_password`, and the lock rules and challenge texts of guarded breaks.
//
// Hashing is slow on purpose: every function here that hashes blocks for tens of milliseconds
// and must run on the pool for blocking work (`run_blocking`), never on a worker thread.
// Nothing here writes a password, a hash or a challenge into a log line or an error text.

#include <optional>
#include <string>
#include <string_view>

#include "core/checked.hpp"
#include "core/model.hpp"

namespace wm {

// Length of a break challenge, and the characters it is drawn from: no 0/O, 1/l/I look-alikes.
inline constexpr size_t kBreakChallengeLength = 40;
inline constexpr std::string_view kBreakChallengeAlphabet =
    "23456789abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";

// Refusals of `check_break_lock`. The locked-settings text is also the unlock gate's.
inline constexpr std::string_view kSettingsLockedMessage =
    "settings are locked — unlock with your password to change configuration";
inline constexpr std::string_view kPasswordBreaksNeedPasswordMessage =
    "password-locked breaks need a settings password — set one in Settings";
inline constexpr std::string_view kChallengeMismatchMessage =
    "challenge response doesn't match — request a new challenge";

// Refusals of `set_password_blocking`.
inline constexpr std::string_view kCurrentPasswordRequiredMessage =
    "current password required to change it";
inline constexpr std::string_view kEmptyNewPasswordMessage = "new password cannot be empty";

// A new Argon2id hash of `password` (version 19, m=19456 KiB, t=2, p=1, a fresh 16-byte salt,
// 32-byte output) as a PHC string. Throws wm::Error whose message is the refusal text
// ("hashing failed: argon2 hash failed: {}" when the hashing library fails).
std::string hash_password(std::string_view password);

// True when `candidate` matches the stored PHC string. Accepts argon2id, argon2i and argon2d,
// version 19 or 16 (19 when absent) and the string's own parameters, so hashes made by older
// builds keep verifying. False in every other case; a string that is not PHC at all also logs a
// warning. Never throws.
bool verify_password(std::string_view stored_phc, std::string_view candidate) noexcept;

// The pool task of `unlock`: owns its arguments and wipes the typed password afterwards.
bool verify_password_blocking(std::string stored_phc, std::string password) noexcept;

// What `set_password` stores: a PHC string, or none to remove the password.
struct NewPasswordHash {
    std::optional<std::string> phc;
};

// The pool task of `set_password`. With a password stored the change needs the matching `old`
// or a live grant; `new_password` none removes the password, the empty text is refused, any
// other text is hashed. The result is the value to store or a refusal text.
Checked<NewPasswordHash, std::string> set_password_blocking(std::optional<std::string> stored,
                                                            std::optional<std::string> old,
                                                            std::optional<std::string> new_password,
                                                            bool grant_live);

// A new challenge text: 40 characters drawn uniformly from the alphabet with a cryptographically
// secure generator. Throws wm::Error when the generator fails.
std::string make_break_challenge();

// Whether a break on a running block with `lock_mode` may go on: nothing when it may, else the
// refusal text. `typed` is compared with surrounding white space removed, byte for byte.
std::optional<std::string> check_break_lock(std::optional<std::string_view> typed,
                                            std::optional<std::string_view> stored,
                                            LockMode lock_mode, bool password_set, bool grant_live);

}  // namespace wm
