/*
 * Hashes and checks the settings password and decides whether a guarded break may go on. A stored
 * PHC string passes through parse_phc, argon2_variant and argon2_costs before Argon2 recomputes
 * the hash with the string's own settings; new hashes are written in the same form, so they can be
 * read back that way. set_password_blocking joins both halves and settles authorisation before it
 * hashes the new password. Challenge texts are made and compared here, with the stored text passed
 * in by the caller. The functions share no mutable state.
 */
#include "daemon/auth/auth.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "daemon/base/log.hpp"

namespace wm {
namespace {

constexpr std::string_view kAuthTarget = "wrenmoored::auth";

// Parameters of every new hash.
constexpr uint32_t kNewMemoryKib = 19456;
constexpr uint32_t kNewIterations = 2;
constexpr uint32_t kNewParallelism = 1;
constexpr size_t kNewSaltBytes = 16;
constexpr size_t kNewOutputBytes = 32;

// Output lengths accepted from stored hashes.
constexpr size_t kMinOutputBytes = 10;
constexpr size_t kMaxOutputBytes = 64;
constexpr size_t kOutputBytesWithoutHash = 32;

// Wipes a buffer that held a password or a derived hash when it goes out of scope.
class Wipe {
  public:
    // Keeps the address and size as they are now, so the buffer must not be resized or freed while
    // this object lives. Declare it after the buffer: locals are destroyed in reverse order, and
    // the wipe then runs on live memory.
    Wipe(void* data, size_t size) : data_(data), size_(size) {}
    explicit Wipe(std::string& s) : data_(s.data()), size_(s.size()) {}
    Wipe(const Wipe&) = delete;
    Wipe& operator=(const Wipe&) = delete;
    ~Wipe() {
        if (size_ != 0) OPENSSL_cleanse(data_, size_);
    }

  private:
    void* data_;
    size_t size_;
};

// Overwrites the characters in place; the optional stays engaged and the string keeps its length.
void wipe(std::optional<std::string>& s) {
    if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

// ---- PHC B64: the standard alphabet without padding ---------------------------------------

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string b64_encode(const uint8_t* data, size_t size) {
    std::string out;
    // Length without padding, rounded up: a 16-byte salt takes 22 characters and a 32-byte hash
    // takes 43.
    out.reserve((size * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
        out += kB64Alphabet[v & 63];
    }
    // One byte left over gives two characters and two bytes give three. The missing low bits are
    // zero, which b64_decode insists on.
    if (size - i == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
    } else if (size - i == 2) {
        const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
        out += kB64Alphabet[v >> 18];
        out += kB64Alphabet[(v >> 12) & 63];
        out += kB64Alphabet[(v >> 6) & 63];
    }
    return out;
}

// Strict decoding: no padding, no stray characters, unused trailing bits zero.
std::optional<std::vector<uint8_t>> b64_decode(std::string_view text) {
    // A single character beyond a group of four carries six bits, too few for a byte, so no
    // encoder produces this length.
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Bits not yet output wait in acc, fewer than eight after each round, so the shift can't
        // overflow. For "QUI" (16, 20, 8) the second character makes 1044, giving byte 65 and
        // remainder 4; the third makes 264, giving byte 66 and remainder 0.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // A nonzero remainder means unused bits were set: "QUJ" would give the same two bytes as "QUI"
    // but leaves 1, so it is refused. Each byte sequence thus has one accepted spelling.
    if (acc != 0) return std::nullopt;
    return out;
}

// ---- PHC strings ---------------------------------------------------------------------------

// `$id[$v=version][$param=value(,param=value)*][$salt[$hash]]`, read without interpreting the
// algorithm. Version, salt and hash are optional in the format itself.
struct PhcString {
    // The id and the parameter names and values are views into the text given to parse_phc, which
    // must outlive this struct. Salt and hash are decoded copies.
    std::string_view id;
    std::optional<uint32_t> version;
    std::vector<std::pair<std::string_view, std::string_view>> params;
    std::optional<std::vector<uint8_t>> salt;
    std::optional<std::vector<uint8_t>> hash;
};

bool is_symbol_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_symbol(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!is_symbol_char(c)) return false;
    return true;
}

bool is_param_value(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (b64_value(c) < 0 && c != '.' && c != '-') return false;
    return true;
}

std::optional<uint32_t> parse_decimal_u32(std::string_view s) {
    // Ten digits fit easily in 64 bits, so the sum can't wrap before it is compared with
    // UINT32_MAX. Leading zeros pass and count towards the ten.
    if (s.empty() || s.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return uint32_t(v);
}

// Keeps empty parts and returns at least one part, so "a$$b" gives "a", "" and "b". parse_phc
// relies on this to notice doubled or trailing separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        const size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

// The parser's messages describe the fault, never the stored text itself.
Checked<PhcString, std::string> parse_phc(std::string_view text) {
    if (text.empty() || text.front() != '$') return std::string("missing leading `$`");
    // The leading `$` is cut off first; otherwise the split would start with an empty field and
    // every string would be refused below.
    const std::vector<std::string_view> fields = split(text.substr(1), '$');
    for (std::string_view field : fields)
        if (field.empty()) return std::string("empty field");

    PhcString phc;
    size_t i = 0;
    phc.id = fields[i++];
    if (!is_symbol(phc.id)) return std::string("invalid algorithm identifier");

    if (i < fields.size() && fields[i].substr(0, 2) == "v=") {
        phc.version = parse_decimal_u32(fields[i].substr(2));
        if (!phc.version) return std::string("invalid version");
        ++i;
    }

    // Unpadded B64 has no `=`, so that character alone tells a parameter list from a salt when the
    // optional list is absent.
    if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
        for (std::string_view pair : split(fields[i], ',')) {
            const size_t eq = pair.find('=');
            if (eq == std::string_view::npos) return std::string("parameter without a value");
            const std::string_view name = pair.substr(0, eq);
            const std::string_view value = pair.substr(eq + 1);
            if (!is_symbol(name)) return std::string("invalid parameter name");
            if (!is_param_value(value)) return std::string("invalid parameter value");
            // Repeats are refused so that argon2_costs can't meet two values for one name and
            // silently keep the last.
            for (const auto& [seen, unused] : phc.params)
                if (seen == name) return std::string("duplicate parameter");
            phc.params.emplace_back(name, value);
        }
        ++i;
    }

    // What remains is read by position, salt first. A lone field is therefore a salt, and a hash
    // can't appear without one.
    if (i < fields.size()) {
        phc.salt = b64_decode(fields[i++]);
        if (!phc.salt) return std::string("invalid Base64 in salt");
    }
    if (i < fields.size()) {
        phc.hash = b64_decode(fields[i++]);
        if (!phc.hash) return std::string("invalid Base64 in hash");
    }
    if (i < fields.size()) return std::string("unexpected field after the hash");
    return phc;
}

std::optional<argon2_type> argon2_variant(std::string_view id) {
    if (id == "argon2id") return Argon2_id;
    if (id == "argon2i") return Argon2_i;
    if (id == "argon2d") return Argon2_d;
    return std::nullopt;
}

struct Argon2Costs {
    uint32_t memory_kib = 0;
    uint32_t iterations = 0;
    uint32_t parallelism = 0;
};

// The string's m, t and p, all three required; any other parameter is one this code would
// have to feed into the hash, so it cannot be ignored.
std::optional<Argon2Costs> argon2_costs(const PhcString& phc) {
    std::optional<uint32_t> m, t, p;
    for (const auto& [name, value] : phc.params) {
        // Points at the cost this name sets, so the parameters may come in any order; an unknown
        // name leaves it null.
        std::optional<uint32_t>* slot = name == "m"   ? &m
                                        : name == "t" ? &t
                                        : name == "p" ? &p
                                                      : nullptr;
        if (!slot) return std::nullopt;
        *slot = parse_decimal_u32(value);
        if (!*slot) return std::nullopt;
    }
    if (!m || !t || !p) return std::nullopt;
    return Argon2Costs{*m, *t, *p};
}

void fill_from_os(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues from what is already filled.
        const ssize_t n = getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error("hashing failed: reading the system's random source: " +
                        Error::os(errno).message());
        }
        done += size_t(n);
    }
}

}  // namespace

std::string hash_password(std::string_view password) {
    std::array<uint8_t, kNewSaltBytes> salt{};
    fill_from_os(salt.data(), salt.size());
    std::array<uint8_t, kNewOutputBytes> out{};
    Wipe wipe_out(out.data(), out.size());
    // Argon2 takes iterations before memory. The null buffer of size 0 turns off the library's own
    // encoded string; only the raw output is wanted, and the PHC text is built below.
    const int rc = argon2_hash(kNewIterations, kNewMemoryKib, kNewParallelism, password.data(),
                               password.size(), salt.data(), salt.size(), out.data(), out.size(),
                               nullptr, 0, Argon2_id, ARGON2_VERSION_13);
    if (rc != ARGON2_OK)
        throw Error("hashing failed: argon2 hash failed: " + std::string(argon2_error_message(rc)));
    // The costs and version go into the string because verify_password repeats the hash from them;
    // changing the constants above leaves stored hashes verifiable. The literal v=19 must agree
    // with ARGON2_VERSION_13, which is 0x13.
    return "$argon2id$v=19$m=" + std::to_string(kNewMemoryKib) +
           ",t=" + std::to_string(kNewIterations) + ",p=" + std::to_string(kNewParallelism) + "$" +
           b64_encode(salt.data(), salt.size()) + "$" + b64_encode(out.data(), out.size());
}

bool verify_password(std::string_view stored_phc, std::string_view candidate) noexcept {
    try {
        Checked<PhcString, std::string> parsed = parse_phc(stored_phc);
        if (!parsed) {
            WM_WARN(kAuthTarget, "stored password hash is unparseable",
                    log::field("error", parsed.error()));
            return false;
        }
        // Refers into `parsed`, whose views in turn refer to stored_phc; both live until the
        // function returns.
        const PhcString& phc = parsed.value();

        const std::optional<argon2_type> variant = argon2_variant(phc.id);
        if (!variant) return false;
        const uint32_t version = phc.version.value_or(ARGON2_VERSION_13);
        if (version != ARGON2_VERSION_13 && version != ARGON2_VERSION_10) return false;
        const std::optional<Argon2Costs> costs = argon2_costs(phc);
        if (!costs || !phc.salt) return false;
        // The recomputed hash must be as long as the stored one, since Argon2's output length is
        // part of its input and a longer result can't simply be cut.
        const size_t out_len = phc.hash ? phc.hash->size() : kOutputBytesWithoutHash;
        if (out_len < kMinOutputBytes || out_len > kMaxOutputBytes) return false;
        // Nothing to compare with: no candidate can match.
        if (!phc.hash) return false;

        std::vector<uint8_t> out(out_len);
        Wipe wipe_out(out.data(), out.size());
        const int rc =
            argon2_hash(costs->iterations, costs->memory_kib, costs->parallelism, candidate.data(),
                        candidate.size(), phc.salt->data(), phc.salt->size(), out.data(),
                        out.size(), nullptr, 0, *variant, version);
        if (rc != ARGON2_OK) return false;
        // Compares in a time that doesn't depend on where the first difference lies, which an
        // ordinary memcmp doesn't promise.
        return CRYPTO_memcmp(out.data(), phc.hash->data(), out_len) == 0;
    } catch (...) {
        // Allocation failures and the like: a password that cannot be checked does not match.
        return false;
    }
}

bool verify_password_blocking(std::string stored_phc, std::string password) noexcept {
    // The parameter itself is wiped on return; verify_password gets only a view of it, so no
    // second copy is made here.
    Wipe wipe_password(password);
    return verify_password(stored_phc, password);
}

Checked<NewPasswordHash, std::string> set_password_blocking(std::optional<std::string> stored,
                                                            std::optional<std::string> old,
                                                            std::optional<std::string> new_password,
                                                            bool grant_live) {
    // Holds references to the two parameters, so its destructor clears them on each way out,
    // refusals and exceptions included.
    struct WipeBoth {
        std::optional<std::string>& a;
        std::optional<std::string>& b;
        ~WipeBoth() {
            wipe(a);
            wipe(b);
        }
    } wipe_passwords{old, new_password};

    // With nothing stored there is nothing to prove, so a first password needs neither `old` nor a
    // grant.
    if (stored) {
        // The grant is checked first so that a live grant costs no hash of `old`.
        const bool authorised = grant_live || (old && verify_password(*stored, *old));
        if (!authorised) return std::string(kCurrentPasswordRequiredMessage);
    }
    // Removal comes after the authorisation above, so taking a password away needs the same proof
    // as replacing it.
    if (!new_password) return NewPasswordHash{std::nullopt};
    if (new_password->empty()) return std::string(kEmptyNewPasswordMessage);

    try {
        return NewPasswordHash{hash_password(*new_password)};
    } catch (const Error& e) {
        return e.message();
    }
}

std::string make_break_challenge() {
    // With 56 characters, 256 / 56 is 4 and the limit is 224. Bytes 0 to 223 hit each character
    // four times; without the limit, 224 to 255 would favour the first 32.
    constexpr size_t n = kBreakChallengeAlphabet.size();
    // The largest multiple of the alphabet's size that fits in a byte: bytes at or above it are
    // drawn again, so every character is equally likely.
    constexpr unsigned limit = 256 / n * n;
    std::string text;
    text.reserve(kBreakChallengeLength);
    std::array<unsigned char, 64> pool{};
    // On average 56 of the 64 bytes are usable, so one pool is normally enough for 40 characters;
    // an unlucky draw fills it again.
    while (text.size() < kBreakChallengeLength) {
        if (RAND_bytes(pool.data(), int(pool.size())) != 1)
            throw Error("the random generator failed to make a break challenge");
        for (unsigned char byte : pool) {
            if (byte >= limit) continue;
            text += kBreakChallengeAlphabet[byte % n];
            if (text.size() == kBreakChallengeLength) break;
        }
    }
    OPENSSL_cleanse(pool.data(), pool.size());
    return text;
}

std::optional<std::string> check_break_lock(std::optional<std::string_view> typed,
                                            std::optional<std::string_view> stored,
                                            LockMode lock_mode, bool password_set,
                                            bool grant_live) {
    switch (lock_mode) {
        case LockMode::Normal:
            return std::nullopt;
        case LockMode::PasswordBreaks:
            // Tested before the grant, so a user without any password is told to set one rather
            // than to unlock with it.
            if (!password_set) return std::string(kPasswordBreaksNeedPasswordMessage);
            if (!grant_live) return std::string(kSettingsLockedMessage);
            return std::nullopt;
        case LockMode::ChallengeBreaks: {
            if (!typed || !stored) return std::string(kChallengeMismatchMessage);
            const std::string_view answer = trim_white_space(*typed);
            // Lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
            // both sides. Only the typed text was trimmed; the stored one is taken as it is.
            if (answer.size() != stored->size() ||
                CRYPTO_memcmp(answer.data(), stored->data(), answer.size()) != 0)
                return std::string(kChallengeMismatchMessage);
            return std::nullopt;
        }
    }
    // Reached only by a lock mode outside the cases above, which is refused rather than let
    // through.
    return std::string(kChallengeMismatchMessage);
}

}  // namespace wm
