#include "boot/random-seed.h"

#include "boot/assert.h"
#include "boot/efi-globals.h"
#include "boot/efivars.h"
#include "boot/log.h"
#include "boot/ownership.h"
#include "boot/part-discovery.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "efi/guids.h"
#include "efi/protocols/rng.h"
#include "efi/random_seed_table.h"
#include "efi/time.h"
#include "fundamental/sha256-fundamental.h"
#include "korvane/byte_view.h"

namespace {

// LoaderFeatures bit: the boot loader has refreshed the seed already.
constexpr uint64_t LOADER_FEATURE_RANDOM_SEED = 1 << 6;
constexpr char HASH_LABEL[] = "korvane-boot random seed label v1";
constexpr size_t HASH_LABEL_SIZE = sizeof HASH_LABEL - 1;
static_assert(HASH_LABEL_SIZE == 33);
constexpr size_t RANDOM_SEED_SIZE_MIN = 32;
constexpr size_t RANDOM_SEED_SIZE_MAX = 32 * 1024;
constexpr size_t SYSTEM_TOKEN_SIZE_MIN = 32;

// A pool buffer that holds a secret: zeroed before it is freed.
class SecretBuffer {
public:
    SecretBuffer() = default;
    ~SecretBuffer() { reset(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    uint8_t* get() const { return data_; }
    size_t size() const { return size_; }
    // Hands the buffer on, unwiped.
    void release()
    {
        data_ = nullptr;
        size_ = 0;
    }
    void reset(void* data = nullptr, size_t size = 0)
    {
        if (data_) {
            mem_fill(data_, 0, size_);
            BS->FreePool(data_);
        }
        data_ = static_cast<uint8_t*>(data);
        size_ = size;
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// The hash state and the values derived from it, in one buffer that is wiped when the
// refresh ends, however it ends.
struct seed_secrets {
    sha256_ctx hash;
    uint8_t digest[SHA256_DIGEST_SIZE];
    uint8_t seed[SHA256_DIGEST_SIZE];  // first the firmware's randomness, then the file's new seed
};

constexpr size_t TABLE_SEED_AT = offsetof(random_seed_table, bits);

uint32_t table_size_of(const void* table)
{
    uint32_t size;
    mem_copy(&size, table, sizeof size);
    return size;
}

uint8_t* table_seed(void* table)
{
    return static_cast<uint8_t*>(table) + TABLE_SEED_AT;
}

void hash_size(sha256_ctx* hash, uint64_t size)
{
    uint8_t word[8];
    for (size_t i = 0; i < sizeof word; i++)
        word[i] = static_cast<uint8_t>(size >> (8 * i));
    sha256_process_bytes(word, sizeof word, hash);
}

// SHA-256 of the digest followed by one byte, which tells the derived values apart.
void derive(const uint8_t digest[SHA256_DIGEST_SIZE], uint8_t which, uint8_t out[SHA256_DIGEST_SIZE],
            sha256_ctx* scratch)
{
    sha256_init(scratch);
    sha256_process_bytes(digest, SHA256_DIGEST_SIZE, scratch);
    sha256_process_bytes(&which, 1, scratch);
    sha256_final(scratch, out);
}

// A table an earlier boot stage installed, or NULL. Its size field is taken as it is,
// up to the largest seed file: a larger table is no seed of ours and is left alone.
void* previous_table()
{
    void* table = find_configuration_table(RANDOM_SEED_TABLE_GUID);
    if (!table || table_size_of(table) > RANDOM_SEED_SIZE_MAX)
        return nullptr;
    return table;
}

// Writes exactly n bytes at the file's position and flushes them; the messages name the
// failure.
bool write_and_flush(EFI_FILE_PROTOCOL* file, const void* data, size_t n)
{
    UINTN written = n;
    EFI_STATUS err = file->Write(file, &written, data);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to write random seed file: %m");
        return false;
    }
    if (written != n) {
        log_error("Short write on random seed file.");
        return false;
    }
    err = file->Flush(file);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to flush random seed file: %m");
        return false;
    }
    return true;
}

bool rewind(EFI_FILE_PROTOCOL* file)
{
    EFI_STATUS err = file->SetPosition(file, 0);
    if (err != EFI_SUCCESS)
        log_error_status(err, "Failed to seek to beginning of random seed file: %m");
    return err == EFI_SUCCESS;
}

// size bytes of the firmware's randomness. A missing protocol and EFI_UNSUPPORTED are
// silent; other failures are logged as a warning.
EFI_STATUS acquire_rng(uint8_t* buffer, size_t size)
{
    ASSERT(buffer);
    EFI_RNG_PROTOCOL* rng = nullptr;
    if (BS->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<void**>(&rng)) != EFI_SUCCESS || !rng)
        return EFI_NOT_FOUND;
    EFI_STATUS err = rng->GetRNG(rng, nullptr, size, buffer);
    if (err != EFI_SUCCESS && err != EFI_UNSUPPORTED)
        log_warning_status(err, "Failed to acquire RNG data, proceeding without: %m");
    return err;
}

// The boot loader's system token, in a new pool buffer; a failure to read it other than
// its absence, and a token of no bytes, are logged.
EFI_STATUS acquire_system_token(char** ret_token, size_t* ret_size)
{
    ASSERT(ret_token);
    ASSERT(ret_size);
    PoolPtr<char> token;
    size_t size = 0;
    EFI_STATUS err = efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, u"LoaderSystemToken", token.out(), &size);
    if (err != EFI_SUCCESS) {
        if (err != EFI_NOT_FOUND)
            log_error_status(err, "Failed to read LoaderSystemToken EFI variable: %m");
        return err;
    }
    if (size == 0) {
        log_error("System token too short, ignoring.");
        return EFI_NOT_FOUND;
    }
    *ret_token = token.release();
    *ret_size = size;
    return EFI_SUCCESS;
}

}  // namespace

void process_random_seed(EFI_FILE_PROTOCOL* root)
{
    ASSERT(root);

    SecretBuffer secrets_buffer;
    secrets_buffer.reset(xmalloc(sizeof(seed_secrets)), sizeof(seed_secrets));
    auto* s = reinterpret_cast<seed_secrets*>(secrets_buffer.get());
    sha256_ctx* hash = &s->hash;

    sha256_init(hash);
    sha256_process_bytes(HASH_LABEL, HASH_LABEL_SIZE, hash);

    void* previous = previous_table();
    bool seeded = false;
    if (previous) {
        uint32_t previous_size = table_size_of(previous);
        hash_size(hash, previous_size);
        sha256_process_bytes(table_seed(previous), previous_size, hash);
        seeded = previous_size >= RANDOM_SEED_SIZE_MIN;
    } else
        hash_size(hash, 0);

    if (acquire_rng(s->seed, sizeof s->seed) == EFI_SUCCESS) {
        seeded = true;
        hash_size(hash, sizeof s->seed);
        sha256_process_bytes(s->seed, sizeof s->seed, hash);
    } else {
        // Without any entropy so far, a Secure Boot machine keeps its old seed rather than
        // derive one from what an attacker may know.
        if (!seeded && secure_boot_is_enabled())
            return;
        hash_size(hash, 0);
    }

    {
        SecretBuffer token;
        char* token_data = nullptr;
        size_t token_size = 0;
        if (acquire_system_token(&token_data, &token_size) == EFI_SUCCESS)
            token.reset(token_data, token_size);
        if (token.size() < SYSTEM_TOKEN_SIZE_MIN && !seeded)
            return;
        hash_size(hash, token.size());
        sha256_process_bytes(token.get(), token.size(), hash);
    }

    FileHandle file;
    EFI_STATUS err = root->Open(root, file.out(), u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                                0);
    if (err == EFI_NOT_FOUND || err == EFI_WRITE_PROTECTED)
        return;
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to open random seed file: %m");
        return;
    }
    PoolPtr<EFI_FILE_INFO> info;
    err = get_file_info(file.get(), info.out());
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to get file info for random seed: %m");
        return;
    }
    uint64_t size = info.get()->FileSize;
    if (size < RANDOM_SEED_SIZE_MIN) {
        log_error("Random seed file is too short.");
        return;
    }
    if (size > RANDOM_SEED_SIZE_MAX) {
        log_error("Random seed file is too large.");
        return;
    }

    SecretBuffer contents;
    contents.reset(xmalloc(size), size);
    UINTN read = size;
    err = file.get()->Read(file.get(), &read, contents.get());
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to read random seed file: %m");
        return;
    }
    if (read != size) {
        log_error("Short read on random seed file.");
        return;
    }
    hash_size(hash, size);
    sha256_process_bytes(contents.get(), size, hash);
    // Zero from here on: what the file holds after the new seed.
    mem_fill(contents.get(), 0, size);

    if (!rewind(file.get()))
        return;

    uint64_t count = 0;
    err = BS->GetNextMonotonicCount(&count);
    if (err != EFI_SUCCESS) {
        if (!seeded) {
            log_error_status(err, "Failed to acquire UEFI monotonic counter: %m");
            return;
        }
        count = 0;
    }
    hash_size(hash, sizeof count);
    sha256_process_bytes(&count, sizeof count, hash);

    EFI_TIME now = {};
    if (RT->GetTime(&now, nullptr) == EFI_SUCCESS) {
        hash_size(hash, sizeof now);
        sha256_process_bytes(&now, sizeof now, hash);
    } else
        hash_size(hash, 0);

    sha256_final(hash, s->digest);

    // The new seed goes to the file before any table is published: a seed that could not
    // be replaced on disk must not be handed to the kernel as well.
    derive(s->digest, 0x00, s->seed, hash);
    if (size > RANDOM_SEED_SIZE_MIN) {
        err = file.get()->SetPosition(file.get(), RANDOM_SEED_SIZE_MIN);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to seek to offset of random seed file: %m");
            return;
        }
        if (!write_and_flush(file.get(), contents.get(), size - RANDOM_SEED_SIZE_MIN) || !rewind(file.get()))
            return;
    }
    if (!write_and_flush(file.get(), s->seed, sizeof s->seed))
        return;

    constexpr size_t table_size = TABLE_SEED_AT + SHA256_DIGEST_SIZE;
    void* table_pool = nullptr;
    err = BS->AllocatePool(EfiACPIReclaimMemory, table_size, &table_pool);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to allocate EFI table for random seed: %m");
        return;
    }
    SecretBuffer table;
    table.reset(table_pool, table_size);
    const uint32_t seed_size = SHA256_DIGEST_SIZE;
    mem_copy(table_pool, &seed_size, sizeof seed_size);
    derive(s->digest, 0x01, table_seed(table_pool), hash);

    err = BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table_pool);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to install EFI table for random seed: %m");
        return;
    }
    // The kernel's now.
    table.release();

    // The previous seed is spent: the table that held it is wiped and freed.
    if (previous) {
        mem_fill(table_seed(previous), 0, table_size_of(previous));
        mem_fill(previous, 0, TABLE_SEED_AT);
        BS->FreePool(previous);
    }
}

void refresh_random_seed(const EFI_LOADED_IMAGE_PROTOCOL* loaded_image)
{
    ASSERT(loaded_image);
    if (!loaded_image->DeviceHandle)
        return;

    PoolPtr<char> features;
    size_t features_size = 0;
    if (efivar_get_raw(&LOADER_INTERFACE_VENDOR_GUID, u"LoaderFeatures", features.out(), &features_size) ==
            EFI_SUCCESS &&
        features_size == sizeof(uint64_t)) {
        uint64_t value = 0;
        ByteView(features.get(), features_size).read(0, &value);
        if (value & LOADER_FEATURE_RANDOM_SEED)
            return;
    }

    FileHandle root;
    if (partition_open(loaded_image->DeviceHandle, root.out()) != EFI_SUCCESS)
        return;
    process_random_seed(root.get());
}
