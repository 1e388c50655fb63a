/*
 * Keeps the daemon's state in a file whose authenticity rests on an HMAC tag. Loading verifies the
 * tag over the raw body bytes before the JSON reader sees them, falls back to the older two-file
 * layout, and turns old ledger entries into break records. Saving writes tag and body to a
 * temporary file, flushes it and renames it over the old one, so a reader finds either the old
 * state or the new. The temporary name is fixed, so saves to one directory must not overlap.
 */
#include "daemon/context/state.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/model_json.hpp"
#include "daemon/base/file_io.hpp"
#include "daemon/base/log.hpp"
#include "daemon/base/unique_fd.hpp"

namespace wm {

namespace {

constexpr const char* kTarget = "wrenmoored::state";

// The debug form of an OS error for the store's log lines: kind, code and text.
std::string os_debug(int code) {
    return "Os { code: " + std::to_string(code) + ", message: " + log::quote(std::strerror(code)) +
           " }";
}

// The body of an authentic file; a failure is the store's own "unparseable" error over the
// reader's message.
State parse_body(std::string_view body) {
    try {
        return deserialize_state(body);
    } catch (Error& e) {
        // Sets the kind that error_is_unparseable_state looks for, so a caller can tell an
        // authentic but unreadable body from a failed verification.
        e.context(std::string(kUnparseableStateMessage), ErrorKind::UnparseableState);
        throw;
    }
}

// Older versions kept a per-day ledger; every entry becomes a break record of that day.
void carry_over_ledger(State& state) {
    // An entry with used_secs 300 becomes a record with the same block id and day, 300 in the
    // third field and 0 in the second. The ledger is then emptied, so a later save and load cannot
    // add the entry again.
    for (const AllowanceLedger& entry : state.allowance)
        state.breaks.push_back(BreakRecord{entry.block_id, 0, entry.used_secs, entry.day});
    state.allowance.clear();
}

}  // namespace

std::array<unsigned char, 32> state_hmac(std::string_view message, std::string_view key) {
    std::array<unsigned char, 32> tag{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), tag.data(), &len);
    return tag;
}

bool verify_state_hmac(std::string_view message, std::string_view key, std::string_view tag) {
    // CRYPTO_memcmp reads 32 bytes from both sides, so a shorter tag must be turned away first.
    if (tag.size() != 32) return false;
    const auto expected = state_hmac(message, key);
    return CRYPTO_memcmp(expected.data(), tag.data(), 32) == 0;
}

}  // namespace wm

namespace wm {

State load_state_from(const std::string& dir, std::string_view key) {
    const std::string path = dir + "/state.json";
    std::string file;
    try {
        file = read_file(path);
    } catch (Error& e) {
        e.context("reading state.json");
        throw;
    }

    State state;
    const std::string_view bytes(file);
    // A 100-byte file splits into a 32-byte tag and a 68-byte body. A file under 32 bytes or a
    // mismatch is tried as the older layout, where the whole file is the body.
    if (bytes.size() >= 32 && verify_state_hmac(bytes.substr(32), key, bytes.substr(0, 32))) {
        state = parse_body(bytes.substr(32));
    } else {
        std::string legacy_tag;
        try {
            legacy_tag = read_file(path + ".mac");
        } catch (const Error&) {
            throw Error("state.json failed HMAC verification (new and legacy formats)");
        }
        if (!verify_state_hmac(bytes, key, legacy_tag))
            throw Error("state.json failed HMAC verification (new and legacy formats)");
        try {
            state = parse_body(bytes);
        } catch (Error& e) {
            e.context("parsing legacy state.json");
            throw;
        }
    }
    carry_over_ledger(state);
    return state;
}

State load_state(std::string_view key) {
    return load_state_from(std::string(kStateDir), key);
}

void save_state_to(const std::string& dir, const State& state, std::string_view key) {
    const std::string body = serialize_state_pretty(state);
    const auto tag = state_hmac(body, key);
    const std::string path = dir + "/state.json";
    const std::string tmp = path + ".tmp";

    {
        // Never through a planted link; the mode is 0600 before the rename as well as after.
        UniqueFd fd(
            ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) throw Error::last_os();
        // The mode given to open applies only to a newly created file; a leftover temporary file
        // keeps its old mode until this call.
        if (::fchmod(fd.get(), 0600) != 0) throw Error::last_os();
        write_all(fd.get(),
                  std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size()));
        write_all(fd.get(), body);
        // Without this flush before the rename, a power loss could leave the final name on
        // incomplete content.
        fsync_retrying(fd.get());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw Error::last_os();
    if (::chmod(path.c_str(), 0600) != 0) throw Error::last_os();

    {
        // Helps the rename itself survive a power loss. A failure is only logged, because the new
        // state is already in place.
        UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int failed = 0;
        if (!dirfd) {
            failed = errno;
        } else {
            while (::fsync(dirfd.get()) != 0) {
                if (errno != EINTR) {
                    failed = errno;
                    break;
                }
            }
        }
        if (failed)
            WM_DEBUG(kTarget, "best-effort state directory fsync failed",
                     log::raw("e", os_debug(failed)));
    }

    // Removed only after the rename: until then an old-layout body still needs its separate tag to
    // verify.
    const std::string legacy = path + ".mac";
    if (::unlink(legacy.c_str()) != 0 && errno != ENOENT)
        WM_WARN(kTarget, "failed to remove legacy state.json.mac", log::raw("e", os_debug(errno)));
}

void save_state(const State& state, std::string_view key) {
    save_state_to(std::string(kStateDir), state, key);
}

bool error_is_not_found(const Error& e) {
    return e.has_os_code(ENOENT);
}

bool error_is_unparseable_state(const Error& e) {
    return e.has_kind(ErrorKind::UnparseableState);
}

}  // namespace wm
