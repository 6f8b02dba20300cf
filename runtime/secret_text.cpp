#include "runtime/secret_text.h"

#include <string.h>

namespace tavlink {

void wipeText(std::string& text) {
    // Growing to the capacity never reallocates, so it reaches every byte.
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

}  // namespace tavlink
