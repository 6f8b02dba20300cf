/*
 * Holds the terms-of-use text: a short statement of permitted use and a disclaimer, followed by
 * the notices for the two bundled libraries, LZ4 under the BSD 2-Clause licence and mbed TLS under
 * the Apache License 2.0.
 */
#include "resources/licence_terms.h"

namespace tavlink {

// One string built from adjacent literals, with embedded line feeds and a blank line between
// sections; unlike the usage pieces, it ends without a line feed.
const char* const kLicenceTerms =
    "Tavrel USB Server - terms of use\n"
    "\n"
    "This program shares the USB devices of the machine it runs on with client\n"
    "programs over the network. You may run it on machines you administer. It is\n"
    "provided as is, without warranty of any kind; in no event shall its authors be\n"
    "liable for any claim, damages or other liability arising from its use.\n"
    "\n"
    "The server includes the following libraries, each under its own licence:\n"
    "\n"
    "LZ4 - fast lossless compression (block format library)\n"
    "  Copyright (c) the LZ4 authors. Distributed under the BSD 2-Clause licence:\n"
    "  redistribution and use in source and binary forms, with or without\n"
    "  modification, are permitted provided that the copyright notice, the list of\n"
    "  conditions and the disclaimer are retained in source and reproduced in the\n"
    "  documentation of binary distributions. THIS SOFTWARE IS PROVIDED BY THE\n"
    "  COPYRIGHT HOLDERS AND CONTRIBUTORS \"AS IS\" AND ANY EXPRESS OR IMPLIED\n"
    "  WARRANTIES ARE DISCLAIMED.\n"
    "\n"
    "mbed TLS - TLS and cryptography library\n"
    "  Copyright The Mbed TLS Contributors. Licensed under the Apache License,\n"
    "  Version 2.0; you may not use it except in compliance with the License. You\n"
    "  may obtain a copy at http://www.apache.org/licenses/LICENSE-2.0. Software\n"
    "  distributed under the License is distributed on an \"AS IS\" BASIS, WITHOUT\n"
    "  WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied.";

}  // namespace tavlink
