#pragma once
// The remote-administration envelope: Blowfish in 64-bit cipher feedback
// mode over the whole payload, a fixed IV and the feedback offset at 0 for
// every message, so ciphertext and plaintext have the same length. Clients
// speak exactly this; it has no integrity check.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tavlink {

// The cipher takes 32 to 448 key bits.
inline constexpr std::size_t kAdminPasswordMax = 56;

// The password's bytes, zero-padded to 8 when shorter; wiped when it goes.
class AdminKey {
public:
    explicit AdminKey(std::string_view password);
    ~AdminKey();
    AdminKey(const AdminKey&) = delete;
    AdminKey& operator=(const AdminKey&) = delete;
    const std::uint8_t* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// One cipher context per call; in place (input == output) is allowed.
// False, with the output untouched, when the cipher refuses the key.
bool adminEncrypt(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* input, std::uint8_t* output,
                  std::size_t length);
bool adminDecrypt(const std::uint8_t* key, std::size_t keyLength, const std::uint8_t* input, std::uint8_t* output,
                  std::size_t length);

}  // namespace tavlink
