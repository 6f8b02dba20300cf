#pragma once
// How fast this build's daemon runs, for tests that scale their load to it or
// hold a figure only where it can be met.
namespace tavlink::test {

// The ARM build's tests run under user-mode emulation.
inline constexpr bool kEmulated = sizeof(TAVLINK_EMULATOR) > 1;
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif
// A native build without a sanitizer: its daemon takes a flood at full speed.
inline constexpr bool kFullSpeed = !kEmulated && !kSanitized;

}  // namespace tavlink::test
