#pragma once
// The server's Farlink identity: a 16-byte Id and a 4-byte PIN, kept in the
// configuration as base58 texts, created when missing and replaced when they
// do not decode.
#include "farlink/farlink_random.h"
#include "farlink/rendezvous_protocol.h"

namespace tavlink {

struct FarlinkIdentity {
    FarlinkIdBytes id{};
    FarlinkPinBytes pin{};
};

// Reads FarlinkId and FarlinkPin; stores new texts for missing or undecodable
// ones. An empty text stands for zero and is left alone.
FarlinkIdentity loadFarlinkIdentity(FarlinkRandom& random);

// A new PIN from the generator, never 0; falls back to the kernel's random
// source when the generator fails.
FarlinkPinBytes drawFarlinkPin(FarlinkRandom& random);

}  // namespace tavlink
