// The whole identity layer in one include: word lists, mnemonic and identity derivation, server key
// material, knock words and proofs, session keys, secure memory and the server identity.
#pragma once

#include "identity/knock_words.h"
#include "identity/mnemonic.h"
#include "identity/orvi_identity.h"
#include "identity/secure_memory.h"
#include "identity/server_identity.h"
#include "identity/server_keys.h"
#include "identity/session_keys.h"
#include "identity/wordlists.h"
#include "identity/words.h"
