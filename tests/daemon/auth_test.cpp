/*
 * Checks password hashing and verification, the rules for changing a password, and the challenge
 * texts and modes that guard breaking a lock. Hashes built by the Argon2 library serve as
 * independent input for verify_password, and string surgery on them yields the refused forms.
 * Those fall into two groups: well-formed but unusable strings give false silently, unparseable
 * ones give false with a warning. The rule tests are tables whose rows pair one set of arguments
 * with the expected refusal, where an empty optional means success.
 */
#include "daemon/auth/auth.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <regex>
#include <vector>

#include "support/log_capture.hpp"

namespace wm {
namespace {

// Each Argon2 evaluation with the new-hash parameters costs ~19 MiB and tens of milliseconds:
// the tests below keep their number small and use small costs for foreign hashes.

using support::LogCapture;

constexpr std::array<uint8_t, 16> kSalt{'s', 'o', 'm', 'e', 's', 'a', 'l', 't',
                                        's', 'o', 'm', 'e', 's', 'a', 'l', 't'};

// A PHC string made by the hashing library's own encoder.
std::string library_encoded(argon2_type type, uint32_t version, uint32_t m, uint32_t t, uint32_t p,
                            size_t hash_len, std::string_view password) {
    std::vector<char> encoded(512);
    // The library takes the time cost before the memory cost, the reverse of this helper's m, t
    // order. The null pointer skips the raw hash, so only the encoded text is produced.
    const int rc =
        argon2_hash(t, m, p, password.data(), password.size(), kSalt.data(), kSalt.size(), nullptr,
                    hash_len, encoded.data(), encoded.size(), type, version);
    EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
    // Converting from char* stops at the terminating zero, so the unused rest of the 512 bytes is
    // dropped.
    return encoded.data();
}

// Cuts out the first occurrence of the part. If it is absent, the check records a failure and
// erase then throws out_of_range, which ends the calling test.
std::string without(std::string text, std::string_view part) {
    const size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << text;
    return text.erase(at, part.size());
}

TEST(PasswordHash, NewHashIsArgon2idWithTheFixedParametersAndVerifies) {
    const std::string a = hash_password("correct horse");
    // regex_match must cover the whole string, so nothing may follow the hash. Unpadded Base64
    // needs 22 characters for a 16-byte salt and 43 for a 32-byte hash.
    EXPECT_TRUE(std::regex_match(
        a,
        std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
        << a;
    EXPECT_TRUE(verify_password(a, "correct horse"));
    EXPECT_FALSE(verify_password(a, "correct horse "));
    // The hashing library reads the string the same way.
    EXPECT_EQ(argon2id_verify(a.c_str(), "correct horse", 13), ARGON2_OK);

    // A fresh salt every time.
    const std::string b = hash_password("correct horse");
    // The salt starts at 31: 9 characters for "$argon2id", 5 for "$v=19", 16 for the costs and 1
    // for the next dollar sign. A change of the fixed costs can move this offset.
    EXPECT_NE(a.substr(31, 22), b.substr(31, 22));
}

TEST(PasswordHash, HashesWithOtherVariantsVersionsAndParametersVerify) {
    const std::string pw = "hunter2";
    // The library's version constants are hexadecimal, 0x13 and 0x10, but the string shows them in
    // decimal as 19 and 16.
    const std::string v19 = library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 32, pw);
    const std::string v16 = library_encoded(Argon2_id, ARGON2_VERSION_10, 64, 1, 1, 32, pw);
    ASSERT_NE(v16.find("$v=16$"), std::string::npos) << v16;
    // Variant, version, costs and output length have to be taken from the stored string, since
    // each row differs from what hash_password writes. Output lengths 10 and 64 are the accepted
    // ends of the range; the next test has 9 and 65 refused.
    const struct {
        const char* what;
        std::string stored;
    } cases[] = {
        {"argon2i of an older build",
         library_encoded(Argon2_i, ARGON2_VERSION_13, 65536, 3, 4, 32, pw)},
        {"argon2d", library_encoded(Argon2_d, ARGON2_VERSION_13, 64, 2, 2, 32, pw)},
        {"version 16", v16},
        {"no version section means 19", without(v19, "$v=19")},
        {"10-byte output", library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 10, pw)},
        {"64-byte output", library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 64, pw)},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(verify_password(c.stored, pw)) << c.what << ": " << c.stored;
        EXPECT_FALSE(verify_password(c.stored, "hunter3")) << c.what;
    }
    // Without its version section a version-16 hash is read as 19, and so no longer matches.
    EXPECT_FALSE(verify_password(without(v16, "$v=16"), pw));
}

TEST(PasswordHash, UnusableButWellFormedStringsGiveFalseQuietly) {
    const std::string pw = "hunter2";
    const std::string good = library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 32, pw);
    const std::string tail = good.substr(good.find("$m="));  // "$m=64,t=1,p=1$salt$hash"
    // The search starts at 1 to skip the dollar sign in front of "m=", which leaves "$salt$hash".
    const std::string salt_and_hash = tail.substr(tail.find('$', 1));
    // Rows keep the string's shape intact and spoil what it says. The library itself encodes the
    // 9-byte and 65-byte outputs without an error, so that limit belongs to verify_password. In
    // the last row the costs parse, but m=1 is below the 8 KiB per lane that Argon2 demands, so
    // the refusal comes from the library.
    const struct {
        const char* what;
        std::string stored;
    } cases[] = {
        {"other algorithm", "$scrypt$v=19" + tail},
        {"argon2 with a suffix", "$argon2ix$v=19" + tail},
        {"version 18", "$argon2id$v=18" + tail},
        {"version 20", "$argon2id$v=20" + tail},
        {"9-byte output", library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 9, pw)},
        {"65-byte output", library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 65, pw)},
        {"no hash", good.substr(0, good.rfind('$'))},
        {"no salt", "$argon2id$v=19$m=64,t=1,p=1"},
        {"missing cost", "$argon2id$v=19$m=64,t=1" + salt_and_hash},
        {"unknown parameter", "$argon2id$v=19$m=64,t=1,p=1,x=1" + salt_and_hash},
        {"non-decimal cost", "$argon2id$v=19$m=6a,t=1,p=1" + salt_and_hash},
        {"cost the library refuses", "$argon2id$v=19$m=1,t=1,p=1" + salt_and_hash},
    };
    LogCapture log;
    for (const auto& c : cases)
        EXPECT_FALSE(verify_password(c.stored, pw)) << c.what;
    // Comparing with an empty vector instead of checking the size makes a failure print the
    // unexpected lines.
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
}

TEST(PasswordHash, MalformedStringsGiveFalseAndWarnOncePerCall) {
    const std::string pw = "hunter2";
    const std::string good = library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 32, pw);
    // The inner find locates "$m=", and the + 1 steps past its dollar sign, so the outer one stops
    // at the salt's.
    const std::string salt_and_hash = good.substr(good.find('$', good.find("$m=") + 1));
    // These break the grammar itself, so each has to warn. On the trailing bits: 11 Base64
    // characters carry 66 bits, two more than 8 bytes need, and those two must be zero. A final Q
    // leaves them zero, a final R sets one.
    const std::vector<std::string> cases = {
        "",
        "hunter2",
        good.substr(1),                                  // no leading dollar sign
        good + "$",                                      // empty last field
        "$argon2id$$v=19$m=64,t=1,p=1" + salt_and_hash,  // empty field
        "$Argon2id$v=19$m=64,t=1,p=1" + salt_and_hash,   // upper case identifier
        "$argon2id$v=nineteen$m=64,t=1,p=1" + salt_and_hash,
        "$argon2id$v=19$m=64,t=1,m=64" + salt_and_hash,  // parameter given twice
        "$argon2id$v=19$m=64,t,p=1" + salt_and_hash,     // parameter without value
        "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ=" + salt_and_hash.substr(salt_and_hash.rfind('$')),
        "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$not*base64",
        "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHR$AAAAAAAAAAAAAAAA",  // stray trailing bits
        good + "$extra",
    };
    for (const std::string& stored : cases) {
        // A new capture for every string keeps the counts apart. The two calls must give two
        // lines, so a warning issued once per process or once per string would fail here.
        LogCapture log;
        EXPECT_FALSE(verify_password(stored, pw)) << stored;
        EXPECT_FALSE(verify_password(stored, pw)) << stored;
        const std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << stored;
        for (const std::string& line : lines) {
            EXPECT_NE(line.find(" WARN wrenmoored::auth: stored password hash is unparseable"),
                      std::string::npos)
                << line;
            EXPECT_NE(line.find(" error=\""), std::string::npos) << line;
            // The warning must not repeat the stored value. An empty string is found at position 0
            // of any line, so the check would fail for it without saying anything about the log.
            if (!stored.empty()) {
                EXPECT_EQ(line.find(stored), std::string::npos) << line;
            }
        }
    }
}

TEST(PasswordHash, VerifyingTaskOwnsItsArguments) {
    const std::string stored = library_encoded(Argon2_id, ARGON2_VERSION_13, 64, 1, 1, 32, "pw");
    EXPECT_TRUE(verify_password_blocking(stored, "pw"));
    EXPECT_FALSE(verify_password_blocking(stored, "px"));
}

class SetPassword : public ::testing::Test {
  protected:
    // One expensive hash is made for the whole suite and shared by its tests, which only read it.
    // gtest calls these two static functions once each, around the suite's tests.
    static void SetUpTestSuite() { stored_ = new std::string(hash_password("old secret")); }
    static void TearDownTestSuite() {
        delete stored_;
        stored_ = nullptr;
    }
    static std::string* stored_;
};
std::string* SetPassword::stored_ = nullptr;

using Opt = std::optional<std::string>;

TEST_F(SetPassword, RefusalsAndRemoval) {
    const Opt none;
    // The order of checks shows in the rows with an empty new password: with a wrong old one the
    // refusal asks for the current password, and only after a match or with a live grant does it
    // name the empty text. A grant replaces the old password altogether, and with nothing stored
    // neither is needed.
    const struct {
        const char* what;
        // For new_password, none and "" differ: none asks for removal, while "" is an attempt to
        // set an empty password and is refused.
        Opt stored, old, new_password;
        bool grant;
        Opt refusal;  // none: the password is removed
    } cases[] = {
        {"no old, no grant", *stored_, none, "new", false,
         std::string(kCurrentPasswordRequiredMessage)},
        {"wrong old before the empty check", *stored_, "wrong", "", false,
         std::string(kCurrentPasswordRequiredMessage)},
        {"wrong old, removal", *stored_, "wrong", none, false,
         std::string(kCurrentPasswordRequiredMessage)},
        {"matching old, empty new", *stored_, "old secret", "", false,
         std::string(kEmptyNewPasswordMessage)},
        {"live grant, empty new", *stored_, none, "", true, std::string(kEmptyNewPasswordMessage)},
        {"no password stored, empty new", none, "ignored", "", false,
         std::string(kEmptyNewPasswordMessage)},
        {"matching old removes", *stored_, "old secret", none, false, none},
        {"live grant ignores a wrong old", *stored_, "wrong", none, true, none},
        {"nothing stored, nothing set", none, none, none, false, none},
    };
    for (const auto& c : cases) {
        const Checked<NewPasswordHash, std::string> r =
            set_password_blocking(c.stored, c.old, c.new_password, c.grant);
        if (c.refusal) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.refusal) << c.what;
        } else {
            // The streamed part runs only when the assertion fails, so error() is not called on a
            // successful result.
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(r.value().phc, std::nullopt) << c.what;
        }
    }
}

TEST_F(SetPassword, NewPasswordsAreHashedAsTyped) {
    // With a live grant and no `old`, a password of spaces only is kept as it is.
    const Checked<NewPasswordHash, std::string> spaces =
        set_password_blocking(*stored_, std::nullopt, "   ", true);
    ASSERT_TRUE(spaces) << spaces.error();
    ASSERT_TRUE(spaces.value().phc);
    EXPECT_TRUE(verify_password(*spaces.value().phc, "   "));
    // Would succeed if the spaces had been trimmed away before hashing.
    EXPECT_FALSE(verify_password(*spaces.value().phc, ""));

    // The first password needs nothing; an `old` sent along is ignored.
    const Checked<NewPasswordHash, std::string> first =
        set_password_blocking(std::nullopt, "anything", "first", false);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first.value().phc);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(first.value().phc->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
    EXPECT_TRUE(verify_password(*first.value().phc, "first"));
}

TEST_F(SetPassword, AnUnparseableStoredHashNeedsAGrant) {
    LogCapture log;
    const Checked<NewPasswordHash, std::string> refused =
        set_password_blocking("garbage", "old secret", std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCurrentPasswordRequiredMessage);
    // The capture spans both calls, but at this point it holds just the refused one's warning.
    EXPECT_EQ(log.lines().size(), 1u);
    const Checked<NewPasswordHash, std::string> removed =
        set_password_blocking("garbage", std::nullopt, std::nullopt, true);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed.value().phc, std::nullopt);
    // Covers the lines of both calls: the typed password must not appear in the log.
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("old secret"), std::string::npos);
}

TEST(BreakChallenge, FortyCharactersOfTheAlphabetAndFresh) {
    const std::string a = make_break_challenge();
    const std::string b = make_break_challenge();
    EXPECT_EQ(kBreakChallengeAlphabet.size(), 56u);
    for (const std::string& text : {a, b}) {
        ASSERT_EQ(text.size(), 40u);
        EXPECT_EQ(text.find_first_not_of(kBreakChallengeAlphabet), std::string::npos) << text;
    }
    EXPECT_NE(a, b);
}

TEST(BreakChallenge, CharactersAreUniform) {
    // A draw that reduces bytes modulo 56 favours the first 32 characters by a quarter; the
    // chi-square statistic then lands in the thousands. Uniform draws stay near 55.
    std::map<char, size_t> counts;
    // 2000 challenges of 40 characters give 80000 draws, about 1428.6 expected for each of the 56
    // characters.
    constexpr size_t challenges = 2000;
    for (size_t i = 0; i < challenges; ++i)
        for (char c : make_break_challenge())
            ++counts[c];
    // A character that was never drawn has no map entry, so the sum below would leave out its
    // term; this check rules that out first.
    ASSERT_EQ(counts.size(), kBreakChallengeAlphabet.size());
    const double expected = double(challenges * kBreakChallengeLength) / 56.0;
    double chi2 = 0;
    for (const auto& [c, n] : counts)
        chi2 += (double(n) - expected) * (double(n) - expected) / expected;
    // With 55 degrees of freedom the standard deviation is about 10.5, so 130 lies some seven
    // deviations above the mean and chance failures are negligible.
    EXPECT_LT(chi2, 130.0);
}

TEST(BreakLock, PerLockMode) {
    const std::string challenge = "23456789abcdefghijkmnpqrstuvwxyzABCDEFGH";
    using T = std::optional<std::string_view>;
    const T none;
    const std::string need_password(kPasswordBreaksNeedPasswordMessage);
    const std::string locked(kSettingsLockedMessage);
    const std::string mismatch(kChallengeMismatchMessage);
    EXPECT_EQ(locked,
              "settings are locked \u2014 unlock with your password to change configuration");
    // U+3000 and U+00A0 take several bytes in UTF-8, so trimming byte by byte with isspace would
    // not remove them.
    const std::string spaced = "\u3000 \t" + challenge + "\n\u00a0";
    // The same 40 characters as the challenge except for letter case.
    const std::string upper = "23456789ABCDEFGHIJKMNPQRSTUVWXYZABCDEFGH";
    const std::string inner = challenge.substr(0, 20) + " " + challenge.substr(20);
    const std::string prefix = challenge.substr(0, 39);
    // In password mode a missing password is reported even with a live grant, so it is checked
    // before the grant. In challenge mode neither a set password nor a grant stands in for the
    // text, and the exact text needs neither.
    const struct {
        const char* what;
        LockMode mode;
        // These are views, so the strings behind them must outlive the table. That is why the
        // variants above are named locals: a substr result written directly in a row would be
        // destroyed before the loop reads it.
        T typed, stored;
        bool password_set, grant;
        std::optional<std::string> refusal;
    } cases[] = {
        {"normal always passes", LockMode::Normal, none, none, false, false, std::nullopt},
        {"normal ignores a wrong text", LockMode::Normal, "x", challenge, true, false,
         std::nullopt},
        {"password: none set", LockMode::PasswordBreaks, none, none, false, true, need_password},
        {"password: no grant", LockMode::PasswordBreaks, none, none, true, false, locked},
        {"password: grant", LockMode::PasswordBreaks, none, none, true, true, std::nullopt},
        {"password: a typed challenge does not help", LockMode::PasswordBreaks, challenge,
         challenge, true, false, locked},
        {"challenge: exact", LockMode::ChallengeBreaks, challenge, challenge, false, false,
         std::nullopt},
        {"challenge: Unicode white space around", LockMode::ChallengeBreaks, spaced, challenge,
         false, false, std::nullopt},
        {"challenge: nothing typed", LockMode::ChallengeBreaks, none, challenge, true, true,
         mismatch},
        {"challenge: nothing stored", LockMode::ChallengeBreaks, challenge, none, true, true,
         mismatch},
        {"challenge: letter case counts", LockMode::ChallengeBreaks, upper, challenge, false, false,
         mismatch},
        {"challenge: inner space", LockMode::ChallengeBreaks, inner, challenge, false, false,
         mismatch},
        {"challenge: prefix", LockMode::ChallengeBreaks, prefix, challenge, false, false, mismatch},
        {"challenge: empty", LockMode::ChallengeBreaks, "", challenge, false, false, mismatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_break_lock(c.typed, c.stored, c.mode, c.password_set, c.grant), c.refusal)
            << c.what;
}

}  // namespace
}  // namespace wm
