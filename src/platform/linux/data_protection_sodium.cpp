// Data protection on Linux: libsodium secretbox under a random per-user key kept in
// $XDG_DATA_HOME/korvana-printer/ (mode 0600 in a 0700 folder). Output: nonce, then the box.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/data_protection.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace kp::platform {

namespace {

// Name of the key file inside the folder from local_app_data_dir.
constexpr const char* kKeyFileName = "protection.key";

// Holds the secretbox key. Copies are deleted so the bytes live in one place. A move copies the
// bytes and then zeroes the source, and the destructor zeroes the bytes, so no key bytes stay
// behind in freed memory.
struct Key {
    std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept : bytes(other.bytes) {
        sodium_memzero(other.bytes.data(), other.bytes.size());
    }
    ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

Status sodium_ready() {
    // The static local runs sodium_init once per process, with thread-safe initialisation, and
    // every later call reuses its result, so a failure stays a failure for the rest of the run.
    static const int status = sodium_init();
    if (status < 0) return fail("The cryptography library could not be initialised");
    return {};
}

Result<std::string> protection_folder() {
    return local_app_data_dir();
}

// Parent folders are created with default modes, but the key folder itself is made by mkdir with
// mode 0700, which the umask can only narrow. A folder that already exists passes as it stands.
Status ensure_folder(const std::string& dir) {
    auto folder_error = [&](int err) {
        return fail(fmt::format("Could not create the data protection folder {}: {}", dir,
                                io_error_text(err)));
    };
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
    if (ec) return folder_error(ec.value());
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // An EEXIST with a non-folder at the path is reported as ENOTDIR, since "file exists" would
    // hide that the thing there is not a folder.
    return folder_error(err == EEXIST ? ENOTDIR : err);
}

// The key in the file; none when there is no file yet.
Result<std::optional<Key>> read_key_file(const std::string& path) {
    // ENOENT is the only open error that means "no key yet". Any other error, such as a permission
    // error, fails instead, so load_or_create_key never goes on to make a new key beside an
    // unreadable one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<Key>{};
        return fail(fmt::format("Could not read the data protection key {}: {}", path,
                                io_error_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(fmt::format("The data protection key {} is not a regular file", path));
    }
    Key key;
    // The buffer has room for one byte more than a key so that an oversized file shows. With
    // 32-byte keys, a 40-byte file stops after 33 bytes and is refused as having "more".
    std::array<unsigned char, crypto_secretbox_KEYBYTES + 1> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        // A read cut short by a signal is retried without counting anything.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            sodium_memzero(buf.data(), buf.size());
            return fail(fmt::format("Could not read the data protection key {}: {}", path,
                                    io_error_text(err)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A short file reports its exact size, for example "has 10 bytes instead of 32". Reaching
    // buf.size() means the file was longer than a key, and that case reports "more".
    if (got != key.bytes.size()) {
        sodium_memzero(buf.data(), buf.size());
        // Never replaced: values protected under the old key would be lost.
        return fail(fmt::format("The data protection key {} has {} bytes instead of {}", path,
                                got >= buf.size() ? std::string("more") : std::to_string(got),
                                key.bytes.size()));
    }
    std::copy_n(buf.begin(), key.bytes.size(), key.bytes.begin());
    sodium_memzero(buf.data(), buf.size());
    return std::optional<Key>(std::move(key));
}

// Writes a fresh key beside the final name and links it into place, so the name only ever
// holds a whole key and concurrent first uses (threads or processes) agree on one key.
Status publish_new_key(const std::string& dir, const std::string& path) {
    // The temporary name starts with a dot and lies in the same folder, so the later link() stays
    // on one filesystem.
    std::string tmp = dir + "/." + kKeyFileName + ".XXXXXX";
    // mkostemp fills in the XXXXXX and creates the file exclusively, so two publishers never share
    // a temporary file.
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0)
        return fail(fmt::format("Could not create the data protection key in {}: {}", dir,
                                io_error_text(errno)));
    Key key;
    randombytes_buf(key.bytes.data(), key.bytes.size());
    std::size_t put = 0;
    int err = 0;
    while (put < key.bytes.size()) {
        const ssize_t n = ::write(fd, key.bytes.data() + put, key.bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is taken as EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        put += static_cast<std::size_t>(n);
    }
    // The fsync comes before the link, so the final name never points at a key whose bytes are not
    // yet on disk.
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    ::close(fd);
    // Unlike rename, link fails with EEXIST instead of replacing. If another thread or process
    // published first, its key stays and this one is thrown away, and the caller then reads the
    // winner's key. The temporary name is unlinked on every path.
    if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) err = errno;
    ::unlink(tmp.c_str());
    if (err != 0)
        return fail(fmt::format("Could not create the data protection key {}: {}", path,
                                io_error_text(err)));
    // Syncing the folder makes the new name itself durable. A failure to open or sync the folder
    // is not reported, since the key is already in place by then.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

// The order is folder, then read, then publish only when there is no file, then read again. It
// reads again instead of using the key it just generated because a concurrent publisher may have
// won the link.
Result<Key> load_or_create_key() {
    auto dir = protection_folder();
    if (!dir) return fail(dir.error());
    if (auto made = ensure_folder(*dir); !made) return fail(made.error());
    const std::string path = *dir + "/" + kKeyFileName;
    auto existing = read_key_file(path);
    if (!existing) return fail(existing.error());
    if (*existing) return std::move(**existing);
    if (auto published = publish_new_key(*dir, path); !published) return fail(published.error());
    auto created = read_key_file(path);
    if (!created) return fail(created.error());
    // Reached when the file was removed between the link and this read.
    if (!*created) return fail(fmt::format("The data protection key {} disappeared", path));
    return std::move(**created);
}

}  // namespace

// The output is nonce, then MAC, then ciphertext. With libsodium's 24-byte nonce and 16-byte MAC,
// a 5-byte input gives 45 bytes. A fresh random nonce is drawn on every call, so the same text
// protects to different bytes each time.
Result<std::string> protect_for_current_user(std::string_view plain) {
    if (auto ready = sodium_ready(); !ready) return fail(ready.error());
    auto key = load_or_create_key();
    if (!key) return fail(key.error());
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    // The box (MAC and ciphertext) is written straight after the nonce in the same string, which
    // was sized for all three up front.
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->bytes.data());
    return out;
}

// Checks only the length: at least nonce plus MAC, 40 bytes with libsodium's sizes. An empty text
// protects to exactly that length.
bool has_protected_shape(std::string_view bytes) {
    return bytes.size() >= crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
}

// Explains after the fact why unprotect_for_current_user returned nothing. It only reads: an
// unusable folder, an unreadable key, or a missing key each get their own text, and any readable
// key gets the mismatch text.
std::string unprotect_failure_reason() {
    auto dir = protection_folder();
    if (!dir) return dir.error();
    const std::string path = *dir + "/" + kKeyFileName;
    auto key = read_key_file(path);
    if (!key) return key.error();
    if (!*key) return fmt::format("the key file {} is missing", path);
    return fmt::format("the key file {} is not the one it was sealed with", path);
}

std::optional<std::string> unprotect_for_current_user(std::string_view protected_bytes) {
    // The Status from sodium_ready converts to false on failure, so a failed library start returns
    // nullopt just as a too-short input does.
    if (!has_protected_shape(protected_bytes) || !sodium_ready()) return std::nullopt;
    constexpr std::size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    // Reading never creates a key: nothing can have been protected without one.
    auto dir = protection_folder();
    if (!dir) return std::nullopt;
    auto key = read_key_file(*dir + "/" + kKeyFileName);
    if (!key || !*key) return std::nullopt;
    const auto* nonce = reinterpret_cast<const unsigned char*>(protected_bytes.data());
    // The plain text is the total minus 40 bytes; for the 45-byte example above that is 5.
    std::string plain(protected_bytes.size() - kOverhead, '\0');
    // open_easy checks the MAC before it gives out any text. A wrong key and altered bytes both
    // fail that check, and both end as nullopt.
    if (crypto_secretbox_open_easy(
            reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
            protected_bytes.size() - crypto_secretbox_NONCEBYTES, nonce, (**key).bytes.data()) != 0)
        return std::nullopt;
    return plain;
}

}  // namespace kp::platform
