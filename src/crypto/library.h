// How OpenSSL starts in a program.
#pragma once

#include "base/error.h"

namespace nurv::crypto {

// For a program that runs once per connection and exits (the client), called before any other use of
// OpenSSL: the system's openssl.cnf is not read (the algorithms used here are fixed, and parsing the
// file took 7% of a connection's CPU), and OpenSSL frees nothing at exit (its tables and random
// generator states go back to the system with the process; our own secrets are still wiped by their
// owners). Fails only when OpenSSL cannot start at all.
Status StartCryptoForShortRun();

}  // namespace nurv::crypto
