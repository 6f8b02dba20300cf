#pragma once
// Text that holds a secret, such as the administration password: the whole
// buffer of the string is overwritten, with a write the compiler keeps,
// before the memory is let go or reused.
#include <string>
#include <string_view>

namespace tavlink {

// Overwrites every byte the string's buffer holds, also those past its end
// that a longer earlier value or a move left there; the text is empty after.
void wipeText(std::string& text);

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : text_(text) {}
    // Takes the text over and wipes what the move left in the source.
    explicit SecretText(std::string&& text) : text_(std::move(text)) { wipeText(text); }
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { wipeText(other.text_); }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipeText(text_);
            text_ = std::move(other.text_);
            wipeText(other.text_);
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipeText(text_); }

    const std::string& text() const { return text_; }
    std::string& text() { return text_; }

private:
    std::string text_;
};

}  // namespace tavlink
